#pragma once

#include <sys/time.h>

// Every time the program schedules by (departures, timers, arrivals, the
// schedule's clock) is on the monotonic clock, so that a step of the wall
// clock (a time server, a resumed laptop, a hand-set date) neither stalls
// nor bursts what is pending. What is printed or logged is turned into wall
// time at the moment it is written.

// Now, on the monotonic clock.
void clockNow(struct timeval *tv);

// Wall time less monotonic time, in microseconds, as it stands now.
long long wallOffsetUs();

// The wall time of a moment on the monotonic clock, by the offset between
// the two clocks as it stands now.
void wallTimeOf(const struct timeval *mono, struct timeval *wall);

// A wall-clock stamp of a past moment (the kernel's arrival stamp) on the
// monotonic clock, never later than now.
void monoTimeOfStamp(const struct timeval *wall, struct timeval *mono);
