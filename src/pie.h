// PIE: a queue that drops arrivals at random, with a probability steered
// every tupdate by how far the head's time spent waiting is from the target
// and how it moved since the last update. The steps scale with the
// probability itself (small while it is small), a burst allowance lets a
// short burst through untouched, and drops are spread out rather than left
// to chance alone (no drop before the probabilities summed since the last
// one reach 0.85, always one by 8.5).
//
// There is no timer: the probability is brought up to date at each arrival
// and dequeue, one update per tupdate passed. Between those events the
// queue does not change, so every update sees the head it would have seen
// at its own moment, and none costs a timer of the link.
#ifndef TARVIC_PIE_H
#define TARVIC_PIE_H

#include <stdint.h>

#include "randmath.h"

struct QueueSettings;
struct WaitQueue;
struct QueuedDatagram;
struct DatagramChain;

struct PieState {
    int64_t targetNs;
    int64_t tupdateNs;
    int64_t maxBurstNs;
    double alpha;  // per second of delay off the target
    double beta;   // per second of delay change
    double dropProb;
    double accuProb;       // probabilities summed since the last drop
    int64_t qdelayOldNs;   // the delay at the last update
    int64_t burstNs;       // allowance left; no random drop while above 0
    bool started;
    int64_t nextUpdateNs;
    RandStream draws;  // seeded from the run's seed, apart from the link's
};

void pieInit(PieState *s, const QueueSettings &settings);
void pieSeed(PieState *s, unsigned seed);

// One update of the probability for a delay of qdelayNs now.
void pieUpdate(PieState *s, int64_t qdelayNs);

bool pieEnqueue(WaitQueue *q, QueuedDatagram *d, int64_t nowNs, DatagramChain *dropped);
QueuedDatagram *pieDequeue(WaitQueue *q, int64_t nowNs, DatagramChain *dropped);

#endif
