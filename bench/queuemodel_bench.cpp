// Cost per datagram of the queue model's hot path, arrive and startNext,
// with a steady number of datagrams held in the delay line: each one
// arrives when the link is free, starts at once, and the oldest held one
// departs, so the depth stays put. A FIFO delay line costs the same at any
// depth; a sorted one would grow with it.
#include <benchmark/benchmark.h>

#include <vector>

#include "queuemodel.h"

namespace {

const uint64_t k10Gbit = 10000000000ULL * 1000;

// Argument: the number of datagrams held in the delay line.
void BM_QueueModelArriveStart(benchmark::State &state) {
    const size_t depth = static_cast<size_t>(state.range(0));
    QueueSettings settings{};
    settings.kind = QueueKind::DropTail;
    settings.limitPackets = 1000;
    QueueModel model;
    // A delay far longer than the run: nothing leaves on its own.
    queueModelInit(&model,
                   QueueModelConfig{settings, k10Gbit, int64_t(1) << 60, false, uint64_t(1) << 40});
    std::vector<QueuedDatagram> pool(depth + 1);
    DatagramChain dropped;
    chainInit(&dropped);
    Start start{};
    uint32_t seed = 1;
    auto admit = [&](QueuedDatagram *d) {
        seed = seed * 1664525u + 1013904223u;
        const int64_t now = queueModelLinkFreeAt(&model);
        d->arrivalNs = now;
        d->payloadBytes = 64 + (seed >> 8) % 1400;
        d->wireBytes = wireBytes(d->payloadBytes, false, 0);
        queueModelArrive(&model, d, now, &dropped);
        queueModelStartNext(&model, now, 0, &start, &dropped);
    };
    for (size_t i = 0; i < depth; ++i) {
        admit(&pool[i]);
    }
    QueuedDatagram *spare = &pool[depth];
    for (auto _ : state) {
        admit(spare);
        spare = model.line.held.head;
        queueModelDeliver(&model, spare);
        benchmark::DoNotOptimize(start.departNs);
    }
    if (dropped.count != 0) {
        state.SkipWithError("a datagram was dropped");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QueueModelArriveStart)->Arg(100)->Arg(100000);

// The serialiser alone: the exact free time with its carried remainder.
void BM_Serialise(benchmark::State &state) {
    Serialiser link;
    serialiserInit(&link, k10Gbit);
    uint32_t seed = 1;
    for (auto _ : state) {
        seed = seed * 1664525u + 1013904223u;
        benchmark::DoNotOptimize(serialise(&link, 0, 92 + (seed >> 8) % 1400));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Serialise);

}  // namespace
