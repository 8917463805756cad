// The link's free time, kept exactly: a datagram of B wire bytes holds the
// link for B x 8 x 10^12 / rate nanoseconds (rate in millibits per second),
// and what the division leaves over is carried to the next datagram, so a
// busy link's output rate is the configured rate over any run, never drifted
// by rounding. 64-bit arithmetic suffices for a datagram below
// kSerialiserMaxWireBytes.
#ifndef TARVIC_SERIALISER_H
#define TARVIC_SERIALISER_H

#include <stdint.h>

const uint32_t kSerialiserMaxWireBytes = 1U << 20;

struct Serialiser {
    uint64_t millibitsPerSecond;
    int64_t freeAtNs;  // the end of the last serialisation, whole nanoseconds
    uint64_t carry;    // the fraction of a nanosecond past freeAtNs, in 1/rate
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

inline int64_t serialiserFreeAt(const Serialiser *s) {
    return s->freeAtNs;
}

#endif
