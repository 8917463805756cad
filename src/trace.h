// A recorded capacity of a link: the moments at which the link can carry
// 1504 bytes of IP packet, one "delivery opportunity" each.
//
// Two file formats:
//  - one whole number a line, a time in ms from the trace's start; each
//    line is one opportunity, several lines with one time several at that
//    millisecond. The last time is the trace's period.
//  - a first line "# tarvic-rate", then lines "MILLISECONDS RATE" (RATE as
//    --rate takes it): each line is a step that ends at its time and runs
//    at its rate since the previous line's time (0 for the first). Held as
//    steps, so a fast rate over a long step costs no memory; the cursor
//    makes one opportunity each time 1504 more bytes have passed at the
//    step's rate, exactly, the fraction carried across steps. What is left
//    of an opportunity at the period's end becomes one more opportunity at
//    that end, so the period repeats whole and converts to the first form.
//
// A cursor walks the opportunities in nanoseconds on the caller's clock; at
// the trace's end it starts again with every time shifted by the period,
// or, with once, it ends (its time is then INT64_MAX). The cursor is a small
// record of plain fields: copy it to walk ahead without moving the original.
#ifndef TARVIC_TRACE_H
#define TARVIC_TRACE_H

#include <stdint.h>

#include <string>

const uint32_t kTraceOpportunityBytes = 1504;
const int64_t kTraceEnded = INT64_MAX;

// A step of the rate form; the fields belong to trace.cpp.
struct TraceStep {
    int64_t startNs;        // from the period's start
    int64_t endNs;
    uint64_t millibits;     // per second
    uint64_t firstOpp;      // the index in the period of its first opportunity
    uint64_t endOpp;        // one past its last
    unsigned __int128 creditAtStart;  // bits x 10^12 passed before the step
};

// The fields belong to trace.cpp; read them through the functions below.
struct Trace {
    std::string path;          // as given, for the banner and error lines
    uint32_t *ms;              // the millisecond form: a time per line
    TraceStep *steps;          // the rate form
    uint64_t count;            // lines, or steps
    uint64_t opportunities;    // in a period
    int64_t periodNs;
};

struct TraceCursor {
    const Trace *trace;
    int64_t periodStartNs;  // the current period's time 0
    int64_t atNs;           // the current opportunity; kTraceEnded past the end
    uint64_t index;         // its index in the period
    uint64_t step;          // the rate form: the step that holds it
    bool once;
};

// Loading: null with *why set to "FILE:LINE: reason" for a bad line, or to
// "FILE: reason" with *unreadable set when the file cannot be read.
Trace *traceLoad(const char *path, std::string *why, bool *unreadable);
void traceFree(Trace *t);
// Loaded and kept until the process ends: the traces the settings point to,
// shared by copies of the settings. A path named again while its file is
// unchanged (device, inode, size, modification time) gives the same trace,
// not a second copy.
const Trace *traceLoadKept(const char *path, std::string *why, bool *unreadable);

inline int64_t tracePeriodNs(const Trace *t) {
    return t->periodNs;
}
inline uint64_t traceOpportunities(const Trace *t) {
    return t->opportunities;
}
// Millibits per second of IP packet over a period.
uint64_t traceMeanMillibits(const Trace *t);
// The time of opportunity i (0 <= i < traceOpportunities) from the period's start.
int64_t traceOpportunityNs(const Trace *t, uint64_t i);

// Time 0 of the trace is startNs; the cursor stands at its first opportunity.
void traceCursorInit(TraceCursor *c, const Trace *t, int64_t startNs, bool once);
inline int64_t traceCursorAt(const TraceCursor *c) {
    return c->atNs;
}
// To the next opportunity (several may share a time).
void traceCursorNext(TraceCursor *c);
// To the first opportunity at or after ns, never back: O(log n) within a
// period, whole periods skipped by division.
void traceCursorSeek(TraceCursor *c, int64_t ns);

#endif
