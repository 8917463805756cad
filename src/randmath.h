// Random deviates behind the emulated impairments. Every deviate is built
// from 31-bit uniform numbers of a RandStream; the precision of each step is
// part of the result.
#ifndef TARVIC_RANDMATH_H
#define TARVIC_RANDMATH_H

#include <stdint.h>

// A random series of its own: xoshiro256** on 32 bytes of state. A link
// draws its send-side and its receive-side decisions from series of their
// own, so a datagram's fate depends on the seed and the order of the
// datagrams alone, not on how arrivals and departures happened to
// interleave. The generator has no linear relation between outputs at small
// lags (an additive lagged-Fibonacci one would tie each loss to the losses 3
// and 31 datagrams before), and seeding it costs four splitmix64 steps, so
// every datagram can have a series of its own.
typedef struct randstream_s {
    uint64_t s[4];
    // Where the numbers come from instead, when set: a test's script.
    // Seeding leaves it as it is.
    int (*source)();
} RandStream;

// Fills the state from seed through splitmix64, which never gives the
// all-zero state xoshiro256** cannot leave.
void randStreamSeed(RandStream *stream, unsigned seed);
// The next number of stream, 0..2147483647: the top 31 bits of the 64-bit
// output, the range every deviate below is scaled for.
int randNext(RandStream *stream);

// A uniform deviate in [0, 1], 1 included.
float ran1(RandStream *stream);
// ln Gamma(xx) for xx > 0, Lanczos approximation.
float gammln(float xx);
// Number of successes in n trials of probability pp.
int bnldev(float pp, int n, RandStream *stream);
// One step of the two-state (Gilbert) loss model on the model state *state
// (0 no loss, 1 loss): 1 when the datagram is lost. pc: stay in the loss
// state; pa: enter it from the no-loss state. Each link keeps its own state,
// so the two directions' bursts stay apart.
int gilbStep(RandStream *stream, int *state, float pc, float pa);

#endif
