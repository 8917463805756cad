/*
 * Small stateless helpers for timing, buffer splitting, result lines and process setup; only
 * pinning and signal handling change the process itself. recordLine and findRecord are two ends of
 * one text format, so a change to either must be matched in the other, and keys must hold no
 * spaces or equals signs. Likewise lengthOf relies on the sizes splitSegments has already
 * normalised.
 */
#include "lineratekit.h"

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <sstream>

namespace linerate {

static long long clockNs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long monotonicNs() {
    return clockNs(CLOCK_MONOTONIC);
}

long long realtimeOffsetNs() {
    // The monotonic reading halved around the wall one, so the pair is as
    // close to one moment as two calls allow.
    long long a = clockNs(CLOCK_MONOTONIC);
    long long wall = clockNs(CLOCK_REALTIME);
    long long b = clockNs(CLOCK_MONOTONIC);
    // Readings of 100 and 110 around a wall time of 1105 give 1105 - 105 = 1000.
    return wall - (a + (b - a) / 2);
}

Segments splitSegments(size_t len, size_t segment) {
    Segments s;
    s.len = len;
    // An empty buffer leaves segment at 0, which the next line must test before dividing.
    s.segment = segment == 0 || segment > len ? len : segment;
    // Rounds up: 3000 bytes in segments of 1472 make 3 datagrams, of 1472, 1472 and 56 bytes.
    s.count = s.segment == 0 ? 0 : (len + s.segment - 1) / s.segment;
    return s;
}

size_t Segments::lengthOf(size_t i) const {
    if (i >= count) {
        return 0;
    }
    return i + 1 < count ? segment : len - segment * (count - 1);
}

std::string recordLine(const char *what, const Record &r) {
    std::string line = what;
    char value[64];
    for (const auto &kv : r) {
        // Seventeen significant digits let strtod in findRecord restore the exact double.
        snprintf(value, sizeof value, "%.17g", kv.second);
        line += " " + kv.first + "=" + value;
    }
    return line + "\n";
}

Record findRecord(const std::string &text, const char *what) {
    Record r;
    std::istringstream lines(text);
    std::string line;
    const std::string prefix = std::string(what) + " ";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // A later match replaces the earlier record whole, so no stale keys survive from it.
        r.clear();
        std::istringstream words(line.substr(prefix.size()));
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos && eq > 0) {
                r[word.substr(0, eq)] = strtod(word.c_str() + eq + 1, nullptr);
            }
        }
    }
    return r;
}

double valueOf(const Record &r, const char *key, double fallback) {
    auto it = r.find(key);
    return it == r.end() ? fallback : it->second;
}

double cpuSecondsSelf() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool pinToCore(int core) {
    // CPU_SET needs an index within the fixed-size set.
    if (core < 0 || core >= CPU_SETSIZE) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool readToolArgs(int argc, char **argv, std::string *mode, const TakeOption &take) {
    if (argc < 2) {
        return false;
    }
    *mode = argv[1];
    for (int i = 2; i < argc;) {
        int used = take(argv[i], i + 1 < argc ? argv[i + 1] : nullptr);
        // Stopping here also guarantees that i advances on every pass.
        if (used <= 0) {
            return false;
        }
        i += used;
    }
    return true;
}

void catchStop(void (*onStop)(int)) {
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace linerate
