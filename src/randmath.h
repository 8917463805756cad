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
} RandStream;

void randStreamSeed(RandStream *stream, unsigned seed);
// Draws from stream from now on; null: from the C library's rand().
void randUse(RandStream *stream);
// The next number of the series in use, 0..2147483647.
int randNext();

// A uniform deviate in [0, 1], 1 included. idum is not used.
float ran1(long *idum);
// ln Gamma(xx) for xx > 0, Lanczos approximation.
float gammln(float xx);
// Number of successes in n trials of probability pp. idum is not used.
int bnldev(float pp, int n, long *idum);
// One step of the two-state (Gilbert) loss model: 1 when the datagram is lost.
// pc: stay in the loss state; pa: enter it from the no-loss state.
int gilbRand(float pc, float pa);
// The same step on a model state of the caller's own (0 no loss, 1 loss), for
// a second link whose losses must not share the first one's bursts.
int gilbStep(int *state, float pc, float pa);

#endif
