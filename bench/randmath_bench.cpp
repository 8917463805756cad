// Cost of one binomial deviate as the send path draws it for a datagram of
// 1500 bytes (12000 bits), across bit-error probabilities. Means below 1
// (p = 1e-5) take the waiting-time method, means of 1 and more the rejection
// method; the mean is reported with each figure. Also the cost of a
// rejection-method call when n changes on every call (datagrams of varying
// length), which refills the ln(n!) cache each time, and of one step of the
// two-state loss model. Last, the generator against the C library's
// random_r() it replaced, side by side: the set-up of a datagram's own
// series and one uniform number.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>

#include "randmath.h"

namespace {

const int BITS = 8 * 1500;

void BM_BnldevPerDatagram(benchmark::State &state) {
    const float p = static_cast<float>(1.0 / static_cast<double>(state.range(0)));
    RandStream draws = {};
    randStreamSeed(&draws, 12345);
    long sum = 0;
    for (auto _ : state) {
        int k = bnldev(p, BITS, &draws);
        sum += k;
        benchmark::DoNotOptimize(k);
    }
    float mean = p * static_cast<float>(BITS);
    state.counters["mean"] = mean;
    state.counters["rejection"] = mean < 1.0f ? 0 : 1;
    state.counters["drawn_mean"] =
        static_cast<double>(sum) / static_cast<double>(state.iterations());
}
// The argument is 1/p: 1e-5, 1e-4, 1e-3, 1e-2, 0.1 and 0.5.
BENCHMARK(BM_BnldevPerDatagram)->Arg(100000)->Arg(10000)->Arg(1000)->Arg(100)->Arg(10)->Arg(2);

// Lengths alternate between two values, so every call misses the n cache.
void BM_BnldevVaryingLength(benchmark::State &state) {
    const float p = static_cast<float>(1.0 / static_cast<double>(state.range(0)));
    RandStream draws = {};
    randStreamSeed(&draws, 12345);
    int i = 0;
    for (auto _ : state) {
        int n = (i++ & 1) != 0 ? BITS : BITS - 8;
        int k = bnldev(p, n, &draws);
        benchmark::DoNotOptimize(k);
    }
    state.counters["mean"] = p * static_cast<float>(BITS);
}
BENCHMARK(BM_BnldevVaryingLength)->Arg(1000)->Arg(10);

void BM_GilbRandStep(benchmark::State &state) {
    RandStream draws = {};
    randStreamSeed(&draws, 12345);
    int stage = 0;
    for (auto _ : state) {
        int lost = gilbStep(&draws, &stage, 0.7f, 0.05f);
        benchmark::DoNotOptimize(lost);
    }
}
BENCHMARK(BM_GilbRandStep);

// A datagram's own series is seeded from its seed when it leaves, whenever
// bit errors or reordering are on. The seed changes on every call, as it
// does from one datagram to the next.
void BM_SeriesSetUp(benchmark::State &state) {
    RandStream draws = {};
    unsigned seed = 1;
    for (auto _ : state) {
        randStreamSeed(&draws, seed++);
        benchmark::DoNotOptimize(draws);
    }
}
BENCHMARK(BM_SeriesSetUp);

// The floor it replaced: initstate_r() on the 128-byte state, which runs
// the generator 310 steps to mix the seed in.
void BM_SeriesSetUpInitstateR(benchmark::State &state) {
    struct random_data data = {};
    char buffer[128] = {};
    unsigned seed = 1;
    for (auto _ : state) {
        initstate_r(seed++, buffer, sizeof buffer, &data);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SeriesSetUpInitstateR);

void BM_UniformNumber(benchmark::State &state) {
    RandStream draws = {};
    randStreamSeed(&draws, 12345);
    for (auto _ : state) {
        int r = randNext(&draws);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_UniformNumber);

void BM_UniformNumberRandomR(benchmark::State &state) {
    struct random_data data = {};
    char buffer[128] = {};
    initstate_r(12345, buffer, sizeof buffer, &data);
    for (auto _ : state) {
        int32_t r = 0;
        random_r(&data, &r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_UniformNumberRandomR);

}  // namespace
