// Figures for long schedule files (--schedule), the real program run as a
// child:
//
//   1. start-up time, from the fork to the banner on standard output, and
//      peak resident memory, for schedules of N/100, N/10 and N lines whose
//      changes all lie far ahead, beside the floor of an empty schedule;
//   2. a run whose N changes all fire within two seconds, one timer each,
//      and one whose N changes all fire at once at 1 s, beside a run as long
//      without them: the CPU time the changes cost, and how late the last
//      one came (a `stats` at 2 s, seen on standard output).
//
// Usage: schedule_probe [lines [repeats]] (defaults 100000 and 5). Each
// figure is the median of the repeats, the sizes taking turns; the range is
// printed beside it, as the machine is shared.
//
// Everything runs in a network namespace of its own when one can be made.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "childproc.h"
#include "loopnet.h"

namespace {

long long monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::pair<double, double> rangeOf(const std::vector<double> &v) {
    if (v.empty()) {
        return {0.0, 0.0};
    }
    return {*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// A schedule of `lines` changes from `first` seconds on, `apart` seconds
// from each other, as a trace would give them: speed, delay and loss each
// time; `tail` is appended as it is.
void writeSchedule(const std::string &path, long lines, double first, double apart,
                   const std::string &tail) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        perror(path.c_str());
        exit(2);
    }
    fprintf(f, "# generated: %ld changes\n", lines);
    for (long i = 0; i < lines; ++i) {
        fprintf(f, "%.6f set -s %ld -d 0.%03ld -L %ld\n", first + static_cast<double>(i) * apart,
                100 + i % 4900, i % 1000, i % 10);
    }
    fputs(tail.c_str(), f);
    fclose(f);
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // kept open: the program would otherwise see end of input
    int out = -1;  // its standard output
    long long forkedNs = 0;
    std::string output;
};

Child spawn(const std::string &schedule) {
    Child c;
    std::pair<uint16_t, uint16_t> ports = loopnet::twoFreeUdpPorts();
    std::string portArg = std::to_string(ports.first) + ":" + std::to_string(ports.second);
    childproc::Plan plan;
    plan.path = TARVIC_BINARY;
    plan.argv = {"tarvic", "-p", portArg, "--schedule=" + schedule};
    plan.in.kind = childproc::Kind::Pipe;
    plan.out.kind = childproc::Kind::Pipe;
    plan.err.kind = childproc::Kind::DevNull;
    c.forkedNs = monotonicNs();
    childproc::Started started = childproc::start(plan);
    c.pid = started.pid;
    c.in = started.in;
    c.out = started.out;
    return c;
}

// Reads the child's output until it holds text; the monotonic time it came,
// or -1 when it did not come within timeoutMs.
long long waitForText(Child &c, const std::string &text, int timeoutMs) {
    long long deadline = monotonicNs() + static_cast<long long>(timeoutMs) * 1000000LL;
    while (c.output.find(text) == std::string::npos) {
        long long left = deadline - monotonicNs();
        if (left <= 0) {
            return -1;
        }
        struct pollfd p = {c.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left / 1000000 + 1)) <= 0) {
            continue;
        }
        char buf[65536];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) {
            return -1;
        }
        c.output.append(buf, static_cast<size_t>(n));
    }
    return monotonicNs();
}

struct Ended {
    double cpuSec = -1;
    double maxRssMiB = -1;
    bool ok = false;
};

// Ends the run with SIGTERM (at once, without a flush) and takes its CPU
// time and peak memory from the kernel's accounting.
Ended stop(Child &c) {
    Ended e;
    if (c.pid <= 0) {
        return e;
    }
    kill(c.pid, SIGTERM);
    int status = 0;
    struct rusage usage = {};
    long long deadline = monotonicNs() + 10000000000LL;
    pid_t got = 0;
    while ((got = wait4(c.pid, &status, WNOHANG, &usage)) == 0 && monotonicNs() < deadline) {
        char buf[65536];
        if (read(c.out, buf, sizeof buf) <= 0) {
            usleep(1000);
        }
    }
    if (got != c.pid) {
        kill(c.pid, SIGKILL);
        wait4(c.pid, &status, 0, &usage);
    }
    close(c.in);
    close(c.out);
    e.cpuSec = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    e.maxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    e.ok = got == c.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return e;
}

const char *const kBannerEnd = "% of delay\n\n";

struct Startup {
    std::vector<double> ms;
    std::vector<double> rssMiB;
    std::vector<double> cpuSec;
};

bool measureStartup(const std::string &schedule, Startup *into) {
    Child c = spawn(schedule);
    long long seen = waitForText(c, kBannerEnd, 120000);
    Ended e = stop(c);
    if (seen < 0 || !e.ok) {
        return false;
    }
    into->ms.push_back(static_cast<double>(seen - c.forkedNs) / 1e6);
    into->rssMiB.push_back(e.maxRssMiB);
    into->cpuSec.push_back(e.cpuSec);
    return true;
}

struct Firing {
    std::vector<double> cpuSec;
    std::vector<double> lastLateMs;
};

// The run's schedule ends with a stats at 2 s; the run is ended 300 ms
// after it came.
bool measureFiring(const std::string &schedule, Firing *into) {
    Child c = spawn(schedule);
    long long banner = waitForText(c, kBannerEnd, 120000);
    long long stats = banner < 0 ? -1 : waitForText(c, "--- Statistics so far", 30000);
    if (stats >= 0) {
        usleep(300000);
    }
    Ended e = stop(c);
    if (stats < 0 || !e.ok) {
        return false;
    }
    into->cpuSec.push_back(e.cpuSec);
    into->lastLateMs.push_back(static_cast<double>(stats - banner) / 1e6 - 2000.0);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    long lines = argc > 1 ? strtol(argv[1], nullptr, 10) : 100000;
    long repeats = argc > 2 ? strtol(argv[2], nullptr, 10) : 5;
    if (lines < 100 || repeats <= 0) {
        fprintf(stderr, "usage: %s [lines (at least 100) [repeats]]\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    bool isolated = loopnet::enterPrivateNetwork();
    printf("schedule probe: %s, %ld lines, %ld repeats, %u cores\n",
           isolated ? "private network namespace" : "host loopback (no private namespace)", lines,
           repeats, static_cast<unsigned>(std::thread::hardware_concurrency()));
    printf("program: %s\n\n", TARVIC_BINARY);

    char dirName[] = "/tmp/tarvic-schedule-probe-XXXXXX";
    if (mkdtemp(dirName) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    std::string dir = dirName;

    // 1. Loading: changes from 100000 s on, so none fires while measured.
    const long sizes[] = {0, lines / 100, lines / 10, lines};
    std::vector<std::string> files;
    for (long size : sizes) {
        std::string path = dir + "/load-" + std::to_string(size) + ".txt";
        writeSchedule(path, size, 100000.0, 0.001, "");
        files.push_back(path);
    }
    std::vector<Startup> startup(files.size());
    bool ok = true;
    for (long r = 0; r < repeats; ++r) {
        for (size_t k = 0; k < files.size(); ++k) {
            ok = measureStartup(files[k], &startup[k]) && ok;
        }
    }
    printf("1. Start-up (fork to banner) and peak memory; the empty schedule is the floor\n");
    printf("%9s %10s %10s %15s %9s %9s %11s %8s %10s\n", "lines", "file MiB", "start ms", "(range)",
           "x floor", "CPU ms", "us/line", "RSS MiB", "bytes/line");
    double floorMs = median(startup[0].ms);
    double floorCpu = median(startup[0].cpuSec);
    double floorRss = median(startup[0].rssMiB);
    for (size_t k = 0; k < files.size(); ++k) {
        FILE *f = fopen(files[k].c_str(), "r");
        double fileMiB = 0;
        if (f != nullptr) {
            fseek(f, 0, SEEK_END);
            fileMiB = static_cast<double>(ftell(f)) / (1024.0 * 1024.0);
            fclose(f);
        }
        double ms = median(startup[k].ms);
        double cpu = median(startup[k].cpuSec);
        double rss = median(startup[k].rssMiB);
        std::pair<double, double> range = rangeOf(startup[k].ms);
        double perLineUs =
            sizes[k] > 0 ? (cpu - floorCpu) * 1e6 / static_cast<double>(sizes[k]) : 0;
        double perLineBytes =
            sizes[k] > 0 ? (rss - floorRss) * 1024 * 1024 / static_cast<double>(sizes[k]) : 0;
        printf("%9ld %10.2f %10.1f %7.1f-%-7.1f %9.2f %9.1f %11.2f %8.1f %10.0f\n", sizes[k],
               fileMiB, ms, range.first, range.second, floorMs > 0 ? ms / floorMs : 0.0, cpu * 1000,
               perLineUs, rss, perLineBytes);
    }
    printf(
        "(us/line and bytes/line: above the floor, per line; in proportion when they stay\n"
        " the same from one size to the next)\n\n");

    // 2. Firing: all changes within 2 s, then a stats at 2 s; the floor has
    // the stats alone.
    std::string firing = dir + "/fire.txt";
    std::string together = dir + "/together.txt";
    std::string quiet = dir + "/quiet.txt";
    writeSchedule(firing, lines, 0.0, 1.999 / static_cast<double>(lines), "2 stats\n");
    writeSchedule(together, lines, 1.0, 0.0, "2 stats\n");
    writeSchedule(quiet, 0, 0.0, 0.0, "2 stats\n");
    Firing fired;
    Firing atOnce;
    Firing idle;
    for (long r = 0; r < repeats; ++r) {
        ok = measureFiring(quiet, &idle) && ok;
        ok = measureFiring(firing, &fired) && ok;
        ok = measureFiring(together, &atOnce) && ok;
    }
    double loadCpu = median(startup.back().cpuSec);
    double firedCpu = median(fired.cpuSec);
    double idleCpu = median(idle.cpuSec);
    double atOnceCpu = median(atOnce.cpuSec);
    printf("2. %ld changes fired, beside a run as long without them\n", lines);
    printf("%-22s %9s %11s %16s\n", "run", "CPU ms", "x floor", "last change late");
    printf("%-22s %9.1f %11.2f %13.2f ms\n", "stats at 2 s only", idleCpu * 1000, 1.0,
           median(idle.lastLateMs));
    printf("%-22s %9.1f %11.2f %13.2f ms\n", "spread over 2 s", firedCpu * 1000,
           idleCpu > 0 ? firedCpu / idleCpu : 0.0, median(fired.lastLateMs));
    printf("%-22s %9.1f %11.2f %13.2f ms\n", "all at once at 1 s", atOnceCpu * 1000,
           idleCpu > 0 ? atOnceCpu / idleCpu : 0.0, median(atOnce.lastLateMs));
    printf("CPU per change, less the load of the same file: %.2f us spread out, %.2f us at once\n",
           (firedCpu - loadCpu) * 1e6 / static_cast<double>(lines),
           (atOnceCpu - loadCpu) * 1e6 / static_cast<double>(lines));
    std::pair<double, double> lateRange = rangeOf(fired.lastLateMs);
    printf("last change late, range over the repeats: %.2f-%.2f ms\n", lateRange.first,
           lateRange.second);

    for (const std::string &f : files) {
        unlink(f.c_str());
    }
    unlink(firing.c_str());
    unlink(together.c_str());
    unlink(quiet.c_str());
    rmdir(dir.c_str());
    if (!ok) {
        printf("\nsome runs failed; their figures are left out\n");
        return 1;
    }
    return 0;
}
