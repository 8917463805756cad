// The report per interval (--interval): while the run goes on, a line per
// link for each stretch of the given length, with what it took in, sent,
// lost and dropped, its output rate, what it held at the end and how late
// its departures were. The stretches count from the start of the relay at
// exact multiples, and the last one ends with the run, so that they add up
// to the report's totals.
#ifndef TARVIC_INTERVAL_H
#define TARVIC_INTERVAL_H

#include <stdint.h>

#include <string>

// --interval=SECONDS: decimal seconds, to the millisecond, more than 0 and
// at most 3600. False with the reason in *why when refused.
bool intervalOption(const char *arg, int64_t *intervalNs, std::string *why);

// The first stretch starts now: prints the header and sets the timer.
// Nothing happens without --interval.
void startIntervals();
// No more stretches end by the timer (the run drains or stops); what is
// left goes into the last one.
void stopIntervalTimer();
// The last stretch, from the last tick to now, at the end of the run.
void finishIntervals();

#endif
