// Helpers of the event core tests: a clean-up for recycled timer entries.
#ifndef TARVIC_TESTS_EVENTSUPPORT_H
#define TARVIC_TESTS_EVENTSUPPORT_H

#include <stddef.h>
#include <sys/time.h>

#include "multimer.h"

namespace eventsupport {

inline Notify_value scrubNothing(Notify_client) {
    return NOTIFY_DONE;
}

// An entry on the timer queue's free stack keeps the period it had, so one
// left by a repeating timer would make the next one-shot timer repeat. Takes
// the top depth entries off the stack, clears their periods and puts them
// back. Call with no timer of the keys 0x5C0000.. pending.
inline void scrubFreeTimers(size_t depth) {
    const Notify_client scratch = 0x5C0000;
    struct timeval far;
    far.tv_sec = 2000000000L;
    far.tv_usec = 0;
    for (size_t i = 0; i < depth; ++i) {
        struct timeval *period = timer_set(&far, scrubNothing, scratch + i, 0);
        if (period != nullptr) {
            period->tv_sec = 0;
            period->tv_usec = 0;
        }
    }
    for (size_t i = 0; i < depth; ++i) {
        timer_set(nullptr, scrubNothing, scratch + i, 0);
    }
}

}  // namespace eventsupport

#endif
