// CoDel: a queue that watches how long its head waited. Once the time
// spent waiting has stayed above the target for a whole interval, it drops
// (or, with ECN, marks) at dequeue, then again after interval/sqrt(count),
// count growing with every drop while the delay stays high. The square
// root is taken in integers, a Newton step per change of count, so a run
// gives the same drops on every machine.
#ifndef TARVIC_CODEL_H
#define TARVIC_CODEL_H

#include <stdint.h>

struct QueueSettings;
struct WaitQueue;
struct QueuedDatagram;
struct DatagramChain;

struct CodelState {
    int64_t targetNs;
    int64_t intervalNs;
    bool above;            // the head's wait has been above target since...
    int64_t firstAboveNs;  // ...and from this moment dropping is allowed
    bool dropping;
    int64_t dropNextNs;    // while dropping: the moment of the next drop
    uint32_t count;        // drops in this dropping state (or the one it took up again)
    uint32_t lastCount;    // count when the last dropping state began
    uint32_t invSqrt;      // 1/sqrt(count), 32 fraction bits; 0xffffffff stands for 1
};

void codelInit(CodelState *s, const QueueSettings &settings);

// One Newton step towards 1/sqrt(count) from the estimate invSqrt (both in
// 32 fraction bits). An estimate too far off to step from safely is first
// brought below the root, from which the steps converge.
uint32_t codelInvSqrtStep(uint32_t count, uint32_t invSqrt);

// t + interval/sqrt(count), with invSqrt the reciprocal root of count.
int64_t codelControlLaw(int64_t tNs, int64_t intervalNs, uint32_t invSqrt);

QueuedDatagram *codelDequeue(WaitQueue *q, int64_t nowNs, DatagramChain *dropped);

#endif
