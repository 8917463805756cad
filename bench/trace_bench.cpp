// A link on a trace against the same link at a constant rate, per datagram
// of the queue model's hot path (arrive, start, deliver), side by side in
// one run: BM_LinkAtRate is the floor, BM_LinkOnTrace / BM_LinkAtRate the
// figure. Then the load of a 1,000,000-line trace, with the bytes it holds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "queuemodel.h"
#include "trace.h"

namespace {

const uint64_t k100Mbit = 100000000ULL * 1000;

// 60 s at 100 Mb/s in the millisecond form: an opportunity each time
// 12032 more bits have passed, the fraction carried.
std::string writeTrace100Mbit() {
    std::string path = "/tmp/tarvic-bench-" + std::to_string(getpid()) + ".trace";
    std::ofstream out(path);
    uint64_t credit = 0;
    for (int ms = 1; ms <= 60000; ++ms) {
        credit += 100000;
        while (credit >= 12032) {
            out << ms << '\n';
            credit -= 12032;
        }
    }
    out << 60000 << '\n';
    return path;
}

void runLink(benchmark::State &state, const Trace *trace) {
    QueueSettings settings{};
    QueueModel model;
    queueModelInit(&model, QueueModelConfig{settings, k100Mbit, 10000000, false, uint64_t(1) << 40});
    if (trace != nullptr) {
        queueModelSetTrace(&model, trace, 0, false);
    }
    QueuedDatagram d{};
    DatagramChain dropped;
    chainInit(&dropped);
    Start start{};
    uint32_t seed = 1;
    for (auto _ : state) {
        seed = seed * 1664525u + 1013904223u;
        // Each arrives as the link comes free: a busy link, never idle.
        const int64_t now = queueModelLinkFreeAt(&model);
        d.arrivalNs = now;
        d.payloadBytes = 64 + (seed >> 8) % 1400;
        d.wireBytes = wireBytes(d.payloadBytes, false, 0);
        queueModelArrive(&model, &d, now, &dropped);
        if (!queueModelStartNext(&model, now, 0, &start, &dropped)) {
            state.SkipWithError("no start");
            break;
        }
        queueModelDeliver(&model, &d);
        benchmark::DoNotOptimize(start.departNs);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LinkAtRate(benchmark::State &state) {
    runLink(state, nullptr);
}
BENCHMARK(BM_LinkAtRate);

void BM_LinkOnTrace(benchmark::State &state) {
    static const std::string path = writeTrace100Mbit();
    std::string why;
    bool unreadable = false;
    Trace *t = traceLoad(path.c_str(), &why, &unreadable);
    if (t == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["mean_mbit"] = static_cast<double>(traceMeanMillibits(t)) * 1e-9;
    runLink(state, t);
    traceFree(t);
}
BENCHMARK(BM_LinkOnTrace);

long maxRssKiB() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A million lines, four to a millisecond; the peak resident size after the
// first load against the one before it is the memory the load took.
void BM_LoadMillionLines(benchmark::State &state) {
    const std::string path = "/tmp/tarvic-bench-big-" + std::to_string(getpid()) + ".trace";
    {
        std::ofstream out(path);
        for (int i = 1; i <= 1000000; ++i) {
            out << i / 4 + 1 << '\n';
        }
    }
    // The framework calls this more than once: the peak before the first.
    static const long before = maxRssKiB();
    long after = before;
    for (auto _ : state) {
        std::string why;
        bool unreadable = false;
        Trace *t = traceLoad(path.c_str(), &why, &unreadable);
        if (t == nullptr) {
            state.SkipWithError(why.c_str());
            break;
        }
        after = maxRssKiB();
        benchmark::DoNotOptimize(t->count);
        traceFree(t);
    }
    unlink(path.c_str());
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(after - before);
    state.counters["held_KiB"] = 1000000.0 * 4 / 1024;
}
BENCHMARK(BM_LoadMillionLines)->Unit(benchmark::kMillisecond);

}  // namespace
