// Cost of one timer set and fired through the timer queue while other timers
// wait far in the future: the list walks of timer_set (client look-up,
// insertion point) and the invariant walks of timer_check grow with them.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include "multimer.h"

namespace {

long fired = 0;

Notify_value onTimer(Notify_client) {
    fired += 1;
    return NOTIFY_DONE;
}

// Keys of the waiting timers; the measured timer uses key 0.
constexpr Notify_client kFirstWaiting = 1;

void setWaiting(long count) {
    struct timeval far = {2000000000L, 0};
    for (long i = 0; i < count; ++i) {
        timer_set(&far, onTimer, kFirstWaiting + static_cast<Notify_client>(i), 0);
    }
}

void cancelWaiting(long count) {
    for (long i = 0; i < count; ++i) {
        timer_set(nullptr, onTimer, kFirstWaiting + static_cast<Notify_client>(i), 0);
    }
}

// One timer set for due and fired at once, over and over: timer_set puts it
// at the head, timer_get fires it and reports the time until the first
// waiting timer. due is relative or absolute as relative says.
void BM_SetAndFire(benchmark::State &state, struct timeval due, int relative) {
    const long waiting = state.range(0);
    setWaiting(waiting);
    fired = 0;
    struct timeval timeout;
    for (auto _ : state) {
        timer_set(&due, onTimer, 0, relative);
        benchmark::DoNotOptimize(timer_get(&timeout));
        benchmark::ClobberMemory();
    }
    if (fired != static_cast<long>(state.iterations())) {
        state.SkipWithError("a timer did not fire");
    }
    cancelWaiting(waiting);
    state.counters["waiting"] = static_cast<double>(waiting);
}
// A relative timer of zero is due at once.
BENCHMARK_CAPTURE(BM_SetAndFire, DueNow, timeval{0, 0}, 1)->Arg(1)->Arg(64)->Arg(256)->Arg(2048);
// An absolute due time already past: no clock reading in timer_set, so the
// difference from the one above is the cost of gettimeofday().
BENCHMARK_CAPTURE(BM_SetAndFire, AbsolutePast, timeval{1, 0}, 0)
    ->Arg(1)
    ->Arg(64)
    ->Arg(256)
    ->Arg(2048);

}  // namespace
