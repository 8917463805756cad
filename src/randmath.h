// Random deviates behind the emulated impairments. Every deviate comes from
// the C library's rand(); the precision of each step is part of the result.
#ifndef TARVIC_RANDMATH_H
#define TARVIC_RANDMATH_H

#include <stdlib.h>

// A random series of its own: the generator behind rand(), with its own
// state. A link draws its send-side and its receive-side decisions from
// series of their own, so a datagram's fate depends on the seed and the
// order of the datagrams alone, not on how arrivals and departures happened
// to interleave.
typedef struct randstream_s {
    struct random_data data;
    char state[128];
    // Where the numbers come from instead, when set: a test's script.
    // Seeding leaves it as it is.
    int (*source)();
} RandStream;

void randStreamSeed(RandStream *stream, unsigned seed);
// The next number of stream, 0..2147483647.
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
