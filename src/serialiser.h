// The link's free time, kept exactly: a datagram of B wire bytes holds the
// link for B x 8 x 10^12 / rate nanoseconds (rate in millibits per second),
// and what the division leaves over is carried to the next datagram, so a
// busy link's output rate is the configured rate over any run, never drifted
// by rounding. 64-bit arithmetic suffices for a datagram below
// kSerialiserMaxWireBytes.
#ifndef TARVIC_SERIALISER_H
#define TARVIC_SERIALISER_H

#include <stdint.h>

#include "trace.h"

const uint32_t kSerialiserMaxWireBytes = 1U << 20;

// A link whose capacity is a recorded trace: a datagram takes its bytes
// from the trace's opportunities, in order; an opportunity that finds
// nothing waiting is lost, and what a datagram leaves of its last one may
// be taken by a datagram that was waiting at that opportunity's time.
struct SerialiserTrace {
    TraceCursor next;      // the first opportunity not touched yet
    int64_t partialNs;     // the opportunity the last datagram ended in
    uint32_t partialLeft;  // its bytes still free
    int64_t lastEndNs;     // the end of the last serialisation
};

struct Serialiser {
    uint64_t millibitsPerSecond;
    // Constant rate: the end of the last serialisation, whole nanoseconds.
    // Traced: the next opportunity a waiting datagram can use.
    int64_t freeAtNs;
    uint64_t carry;    // the fraction of a nanosecond past freeAtNs, in 1/rate
    bool traced;       // the capacity is tr's, not the rate's
    SerialiserTrace tr;
};

struct Serialisation {
    int64_t startNs;
    int64_t endNs;
};

// A link that has been free since time 0.
void serialiserInit(Serialiser *s, uint64_t millibitsPerSecond);

// Serialises wireBytes (below kSerialiserMaxWireBytes) that arrived at
// arrivalNs: it starts when both it and the link are there.
Serialisation serialise(Serialiser *s, int64_t arrivalNs, uint32_t wireBytes);

// A new rate applies from the next serialisation on; the fraction carried
// was a fraction of the old rate's unit, and is dropped.
void serialiserSetRate(Serialiser *s, uint64_t millibitsPerSecond);

// The link is held until untilNs (it was down): no serialisation starts
// before then, and the fraction carried belongs to a moment past.
void serialiserHoldUntil(Serialiser *s, int64_t untilNs);

// The capacity becomes trace t's, its time 0 at startNs, from the next
// serialisation on (none starts before the last one ends); null goes back
// to the constant rate. The opportunities of a trace before startNs, and the
// part of one a datagram left, are not carried over.
void serialiserSetTrace(Serialiser *s, const Trace *t, int64_t startNs, bool once);
// Whether the trace ends at its end (once) or starts again.
void serialiserSetTraceOnce(Serialiser *s, bool once);

// Traced: a datagram arrives at nowNs and the caller has started every
// serialisation due by then. When none waited, the opportunities before
// nowNs found nothing and are lost: the free time moves to the first one at
// or after nowNs. Costs nothing at a constant rate.
inline void serialiserArrival(Serialiser *s, int64_t nowNs);

inline int64_t serialiserFreeAt(const Serialiser *s) {
    return s->freeAtNs;
}

void serialiserTracedArrival(Serialiser *s, int64_t nowNs);
inline void serialiserArrival(Serialiser *s, int64_t nowNs) {
    if (s->traced && nowNs > s->freeAtNs) {
        serialiserTracedArrival(s, nowNs);
    }
}

#endif
