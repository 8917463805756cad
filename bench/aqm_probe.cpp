// What active queue management costs the queue model per datagram, beside
// a tail-drop queue on the same load: CoDel, CoDel with ECN and PIE, each
// as a ratio to droptail measured in the same run.
//  overload: arrivals at twice a 10 Mb/s link's rate, so half of them are
//    dropped (at the tail, at dequeue by CoDel, at arrival by PIE) and the
//    disciplines judge every datagram.
//  underload: at half the rate: nothing waits long, every datagram passes.
// The kinds take turns, repeat after repeat, and each figure is the median
// of its repeats, so that a burst of load on the machine falls on all.
//
// Usage: aqm_probe [--repeats N] [--datagrams N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "queuemodel.h"

namespace {

const uint64_t k10Mbit = 10000000ULL * 1000;
// 1000-byte payloads: 1028 wire bytes, 822.4 µs on the link.
const int64_t kSlotNs = 822400;

struct Kind {
    const char *name;
    const char *queue;
};

const Kind kKinds[] = {
    {"droptail", "droptail,packets=200"},
    {"codel", "codel,packets=200"},
    {"codel,ecn", "codel,ecn,packets=200"},
    {"pie", "pie,packets=200"},
};

double cpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Pool {
    std::vector<QueuedDatagram> all;
    std::vector<QueuedDatagram *> free;
    explicit Pool(size_t n) : all(n) {
        for (QueuedDatagram &d : all) {
            free.push_back(&d);
        }
    }
    void giveBack(DatagramChain *chain) {
        while (QueuedDatagram *d = chainTake(chain)) {
            free.push_back(d);
        }
    }
};

// Nanoseconds of CPU per arrival, and the datagrams that passed.
struct Figure {
    double nsPerDatagram;
    uint64_t passed;
};

Figure runOnce(const char *queue, int64_t gapNs, uint64_t datagrams) {
    QueueSettings settings{};
    std::string why;
    if (parseQueueSettings(queue, &settings, &why) != 0) {
        fprintf(stderr, "aqm_probe: %s: %s\n", queue, why.c_str());
        exit(2);
    }
    QueueModel m;
    queueModelInit(&m, QueueModelConfig{settings, k10Mbit, 0, false, uint64_t(1) << 40});
    queueModelSeed(&m, 1);
    Pool pool(512);
    DatagramChain dropped;
    chainInit(&dropped);
    uint64_t passed = 0;
    // ECT(0) for every datagram: the ECN run marks where the others drop.
    const uint8_t tos = 0x02;
    const double start = cpuSeconds();
    for (uint64_t i = 0; i < datagrams; ++i) {
        const int64_t now = static_cast<int64_t>(i) * gapNs;
        Start s;
        while (queueModelCanStart(&m, now)) {
            if (!queueModelStartNext(&m, now, 0, &s, &dropped)) {
                break;
            }
            queueModelDeliver(&m, s.datagram);
            pool.free.push_back(s.datagram);
            passed += 1;
        }
        pool.giveBack(&dropped);
        QueuedDatagram *d = pool.free.back();
        pool.free.pop_back();
        *d = QueuedDatagram{};
        d->arrivalNs = now;
        d->payloadBytes = 1000;
        d->wireBytes = wireBytes(1000, false, 0);
        d->tos = tos;
        queueModelArrive(&m, d, now, &dropped);
        pool.giveBack(&dropped);
    }
    const double spent = cpuSeconds() - start;
    return Figure{spent * 1e9 / static_cast<double>(datagrams), passed};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void scenario(const char *name, int64_t gapNs, int repeats, uint64_t datagrams) {
    const size_t kinds = sizeof kKinds / sizeof kKinds[0];
    std::vector<std::vector<double>> ns(kinds);
    std::vector<uint64_t> passed(kinds);
    for (int r = 0; r < repeats; ++r) {
        for (size_t k = 0; k < kinds; ++k) {
            Figure f = runOnce(kKinds[k].queue, gapNs, datagrams);
            ns[k].push_back(f.nsPerDatagram);
            passed[k] = f.passed;
        }
    }
    const double floor = median(ns[0]);
    printf("%s: %llu arrivals a run, median of %d\n", name, static_cast<unsigned long long>(datagrams),
           repeats);
    printf("  %-10s %10s %8s %10s\n", "kind", "ns/arrival", "ratio", "passed");
    bool met = true;
    for (size_t k = 0; k < kinds; ++k) {
        const double ratio = median(ns[k]) / floor;
        met = met && ratio <= 1.2;
        printf("  %-10s %10.1f %8.2f %10llu\n", kKinds[k].name, median(ns[k]), ratio,
               static_cast<unsigned long long>(passed[k]));
    }
    printf("  target: every ratio <= 1.2: %s\n", met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 7;
    uint64_t datagrams = 2000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--repeats") == 0) {
            repeats = std::max(1, atoi(argv[i + 1]));
        } else if (strcmp(argv[i], "--datagrams") == 0) {
            datagrams = std::max(1000ULL, strtoull(argv[i + 1], nullptr, 10));
        } else {
            fprintf(stderr, "usage: aqm_probe [--repeats N] [--datagrams N]\n");
            return 2;
        }
    }
    scenario("overload (twice the rate)", kSlotNs / 2, repeats, datagrams);
    scenario("underload (half the rate)", kSlotNs * 2, repeats, datagrams);
    return 0;
}
