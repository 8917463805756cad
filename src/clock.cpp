#include "clock.h"

#include <time.h>

static long long microsOf(const struct timespec &ts) {
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

static long long microsOf(const struct timeval *tv) {
    return static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec;
}

static void setMicros(struct timeval *tv, long long us) {
    long long sec = us / 1000000;
    long long rest = us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        sec -= 1;
    }
    tv->tv_sec = static_cast<time_t>(sec);
    tv->tv_usec = static_cast<suseconds_t>(rest);
}

struct ClockPair {
    long long monoUs;
    long long wallUs;
};

// Both clocks, read one right after the other: the offset between them is
// then off by the few tens of nanoseconds between the two reads. A reader
// taken off its core between them would put that whole pause into the
// offset, and every time converted with it: so the monotonic clock is read
// again after, and of a few tries the one whose reads lie closest together
// is kept. That costs a third read, and another try only when one was held
// up for a microsecond.
static ClockPair readBoth() {
    enum { TRIES = 4, CLOSE_NS = 1000 };
    ClockPair best = {0, 0};
    long long bestSpan = -1;
    for (int i = 0; i < TRIES; ++i) {
        struct timespec mono;
        struct timespec wall;
        struct timespec after;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &after);
        long long span = (static_cast<long long>(after.tv_sec) - mono.tv_sec) * 1000000000LL +
                         (after.tv_nsec - mono.tv_nsec);
        if (bestSpan < 0 || span < bestSpan) {
            bestSpan = span;
            best = ClockPair{microsOf(mono), microsOf(wall)};
        }
        if (span < CLOSE_NS) {
            break;
        }
    }
    return best;
}

void clockNow(struct timeval *tv) {
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    setMicros(tv, microsOf(mono));
}

// The offset is read at each conversion, not once at start: a printed time
// then is the wall time a reader compares with other logs of the machine,
// steps and all. It costs two reads of the clock (no system call on Linux).
long long wallOffsetUs() {
    ClockPair now = readBoth();
    return now.wallUs - now.monoUs;
}

void wallTimeOf(const struct timeval *mono, struct timeval *wall) {
    setMicros(wall, microsOf(mono) + wallOffsetUs());
}

static long long nanosOf(const struct timespec &ts) {
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Whole microseconds at or after ns: a stamp rounded down would let its
// datagram leave up to a microsecond before its delay is up.
static long long microsUp(long long ns) {
    long long us = ns / 1000;
    return us * 1000 < ns ? us + 1 : us;
}

// The offset is the one at the read, not at the arrival, which is unknown.
// A step of the wall clock between a datagram's arrival and its read moves
// only that datagram's stamp, by the step: one back puts it in the future,
// where the clamp sets it to now, late by no more than its wait in the
// socket; one forward dates it earlier, so it may leave before its delay is
// up. Only datagrams waiting in the socket at the moment of the step are hit.
// The wall clock is read first and the result kept in nanoseconds, so that
// the time between the two reads, and the rounding, can only date a stamp
// later than it was, never earlier.
void monoTimeOfStamp(const struct timeval *wall, struct timeval *mono) {
    struct timespec wallNow;
    struct timespec monoNow;
    clock_gettime(CLOCK_REALTIME, &wallNow);
    clock_gettime(CLOCK_MONOTONIC, &monoNow);
    long long offsetNs = nanosOf(wallNow) - nanosOf(monoNow);
    long long us = microsUp(microsOf(wall) * 1000 - offsetNs);
    long long nowUs = microsUp(nanosOf(monoNow));
    setMicros(mono, us < nowUs ? us : nowUs);
}
