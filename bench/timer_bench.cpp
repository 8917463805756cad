// Cost of one timer set and one fired through the timer queue with other
// timers pending. The relay's own pattern comes first: each datagram's timer
// goes in at or near the tail and the head fires. Then one timer set in front
// of timers waiting far off and fired at once. The run with 1 pending is the
// floor of each row: the queue should cost the same at every depth.
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <time.h>

#include <vector>

#include "multimer.h"

// The queue reads the monotonic clock through clock_gettime(), which this
// program takes over with the linker's --wrap: the relay-pattern runs move
// time by hand, a millisecond a round, so that each timer_get finds the head
// due; everywhere else, and for the benchmark library's own clocks, it is
// the system's clock.
static bool handClock = false;
static struct timeval handTime;

extern "C" int __real_clock_gettime(clockid_t id, struct timespec *ts);

extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec *ts) {
    if (handClock && id == CLOCK_MONOTONIC) {
        ts->tv_sec = handTime.tv_sec;
        ts->tv_nsec = handTime.tv_usec * 1000L;
        return 0;
    }
    return __real_clock_gettime(id, ts);
}

namespace {

long fired = 0;

Notify_value onTimer(Notify_client) {
    fired += 1;
    return NOTIFY_DONE;
}

struct timeval later(struct timeval t, long usec) {
    t.tv_usec += usec;
    while (t.tv_usec > 999999) {
        t.tv_usec -= 1000000;
        t.tv_sec += 1;
    }
    while (t.tv_usec < 0) {
        t.tv_usec += 1000000;
        t.tv_sec -= 1;
    }
    return t;
}

// How far before the last departure each new timer goes, 0..maxJitter
// microseconds, from a fixed generator so that every run sees the same.
std::vector<long> jitterTable(long maxJitter) {
    std::vector<long> table(4096, 0);
    unsigned long x = 12345;
    for (long &j : table) {
        x = x * 6364136223846793005UL + 1442695040888963407UL;
        j = maxJitter == 0 ? 0 : static_cast<long>((x >> 33) % (maxJitter + 1));
    }
    return table;
}

// The relay: depth timers pending a millisecond apart, keyed like running
// byte totals. Each round sets a new client's timer a millisecond behind the
// last departure, less the round's jitter (a jitter of up to 3 ms puts it
// before up to three pending ones), and moves the clock on a millisecond, so
// that timer_get fires the head (now and then none or two, with jitter).
void BM_RelayPattern(benchmark::State &state, long maxJitter) {
    const long depth = state.range(0);
    const std::vector<long> jitter = jitterTable(maxJitter);
    handClock = true;
    handTime = {1000, 0};
    Notify_client client = 0;
    struct timeval last = handTime;
    for (long i = 0; i < depth; ++i) {
        client += 64;
        last = later(last, 1000);
        timer_set(&last, onTimer, client, 0);
    }
    fired = 0;
    size_t round = 0;
    struct timeval timeout;
    for (auto _ : state) {
        client += 64;
        last = later(last, 1000);
        struct timeval due = later(last, -jitter[round++ % jitter.size()]);
        timer_set(&due, onTimer, client, 0);
        handTime = later(handTime, 1000);
        benchmark::DoNotOptimize(timer_get(&timeout));
        benchmark::ClobberMemory();
    }
    // Whatever is left fires now, and the count must add up.
    long rounds = static_cast<long>(state.iterations());
    handTime = later(last, 1);
    timer_get(&timeout);
    handClock = false;
    if (fired != depth + rounds || timer_pending()) {
        state.SkipWithError("a timer was lost or fired twice");
    }
    state.counters["pending"] = static_cast<double>(depth);
}
BENCHMARK_CAPTURE(BM_RelayPattern, Tail, 0L)->Arg(1)->Arg(64)->Arg(256)->Arg(2048);
BENCHMARK_CAPTURE(BM_RelayPattern, Jitter3ms, 3000L)->Arg(1)->Arg(64)->Arg(256)->Arg(2048);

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
// waiting timer. due is relative or absolute as relative says. The system's
// clock.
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
// difference from the one above is the cost of reading the clock.
BENCHMARK_CAPTURE(BM_SetAndFire, AbsolutePast, timeval{1, 0}, 0)
    ->Arg(1)
    ->Arg(64)
    ->Arg(256)
    ->Arg(2048);

}  // namespace
