// Cost of buffering one datagram in the packet queue: one addQueue and one
// getQueue, at a steady depth of queued datagrams. Once with the item record
// and its bytes taken and released per datagram as the relay does (malloc of
// the record and of a buffer of the datagram's length, the copy in, the copy
// out, both freed), once with items made in advance, which leaves the
// queue's own node allocation alone.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "queue.h"

namespace {

QItems *newItem(const char *bytes, int len) {
    QItems *item = static_cast<QItems *>(malloc(sizeof(QItems)));
    item->data = static_cast<char *>(malloc(static_cast<size_t>(len)));
    memcpy(item->data, bytes, static_cast<size_t>(len));
    item->bytes = len;
    return item;
}

// Arguments: datagram length, number of datagrams already queued.
void BM_QueueDatagramWithItem(benchmark::State &state) {
    const int len = static_cast<int>(state.range(0));
    const int depth = static_cast<int>(state.range(1));
    std::vector<char> datagram(static_cast<size_t>(len), 'x');
    std::vector<char> out(static_cast<size_t>(len));
    Queue *queue = openQueue();
    for (int i = 0; i < depth; ++i) {
        addQueue(queue, newItem(datagram.data(), len));
    }
    for (auto _ : state) {
        addQueue(queue, newItem(datagram.data(), len));
        QItems *item = nullptr;
        getQueue(queue, &item);
        memcpy(out.data(), item->data, static_cast<size_t>(item->bytes));
        benchmark::DoNotOptimize(out.data());
        free(item->data);
        free(item);
    }
    closeQueue(queue);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueueDatagramWithItem)
    ->Args({64, 0})
    ->Args({1472, 0})
    ->Args({1472, 100})
    ->Args({1472, 2000});

void BM_QueueDatagramNodeOnly(benchmark::State &state) {
    const int depth = static_cast<int>(state.range(0));
    std::vector<QItems> items(static_cast<size_t>(depth) + 1);
    Queue *queue = openQueue();
    for (int i = 0; i < depth; ++i) {
        addQueue(queue, &items[static_cast<size_t>(i)]);
    }
    QItems *next = &items[static_cast<size_t>(depth)];
    for (auto _ : state) {
        addQueue(queue, next);
        getQueue(queue, &next);
        benchmark::DoNotOptimize(next);
    }
    // The items are the benchmark's own: empty the queue before closing it.
    QItems *item = nullptr;
    while (countQueue(queue) > 0) {
        getQueue(queue, &item);
    }
    closeQueue(queue);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueueDatagramNodeOnly)->Arg(0)->Arg(100)->Arg(2000);

}  // namespace
