// The datagrams that wait for the link, in arrival order, under the limits
// of the queue settings. A discipline is a pair of functions: enqueue, which may
// drop, and dequeue, called when the link becomes free, which may drop too
// (a discipline that judges a datagram by its time spent waiting decides
// there). Every datagram is the caller's record, linked in place: nothing is
// allocated per datagram.
#ifndef TARVIC_WAITQUEUE_H
#define TARVIC_WAITQUEUE_H

#include <stdint.h>

#include "codel.h"
#include "pie.h"
#include "queuesettings.h"

// Embedded in (or pointed to by) the emulator's own record of a datagram.
struct QueuedDatagram {
    QueuedDatagram *next;  // the next newer one of whichever list holds it
    QueuedDatagram *prev;  // the next older one
    int64_t arrivalNs;
    int64_t departNs;       // set when its serialisation starts
    uint32_t wireBytes;     // what it costs on the link and under bytes=
    uint32_t payloadBytes;  // what it costs in memory
    void *owner;            // the emulator's record
    // Its TOS or traffic-class byte, copied in on arrival and sent with it:
    // a discipline with ECN marks congestion here (in the low two bits).
    uint8_t tos;
    bool aqmDropped;  // in a dropped chain: by the discipline's own judgement, not a limit
};

// Dropped datagrams handed back to the caller to release, oldest first.
struct DatagramChain {
    QueuedDatagram *head;
    QueuedDatagram *tail;
    uint32_t count;
};

void chainInit(DatagramChain *chain);
void chainAppend(DatagramChain *chain, QueuedDatagram *d);
// Takes d out from wherever it stands in the chain.
void chainRemove(DatagramChain *chain, QueuedDatagram *d);
QueuedDatagram *chainTake(DatagramChain *chain);

struct WaitQueueStats {
    uint64_t congestionPackets;  // dropped at the limits
    uint64_t congestionBytes;    // their wire bytes
    uint64_t peakBytes;          // wire bytes waiting, at most at once
    uint64_t peakPackets;
    uint64_t aqmPackets;  // dropped by the discipline's judgement (codel, pie)
    uint64_t aqmBytes;    // their wire bytes
    uint64_t aqmMarks;    // marked congestion-experienced instead
};

struct WaitQueue;

struct WaitQueueOps {
    // True when d now waits; otherwise d is in *dropped. Either way the
    // discipline may have put older datagrams in *dropped.
    bool (*enqueue)(WaitQueue *q, QueuedDatagram *d, int64_t nowNs, DatagramChain *dropped);
    // The datagram to serialise next, or null when none waits.
    QueuedDatagram *(*dequeue)(WaitQueue *q, int64_t nowNs, DatagramChain *dropped);
};

// The fields belong to waitqueue.cpp and the disciplines; read the counts
// through the functions below.
struct WaitQueue {
    const WaitQueueOps *ops;
    DatagramChain waiting;  // oldest at the head
    uint64_t bytes;
    uint64_t limitBytes;    // 0: no limit
    uint64_t limitPackets;  // 0: no limit
    WaitQueueStats stats;
    bool ecn;  // mark ECN-capable datagrams rather than drop them
    CodelState codel;
    PieState pie;
};

void waitQueueInit(WaitQueue *q, const QueueSettings &settings);
// The series of the disciplines that draw (pie), from the run's seed.
void waitQueueSeed(WaitQueue *q, unsigned seed);

// For the disciplines: the steps they are made of.
void waitQueueAppend(WaitQueue *q, QueuedDatagram *d);
QueuedDatagram *waitQueueTakeHead(WaitQueue *q);
bool waitQueueFits(const WaitQueue *q, const QueuedDatagram *d);
void waitQueueDropAtLimit(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped);
void waitQueueDropByAqm(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped);
// The discipline's congestion signal on d: with ECN on and d ECN-capable
// (ECT(0) or ECT(1)), d is marked CE and true is returned, d still the
// caller's; otherwise d is dropped into *dropped and false is returned.
bool waitQueueSignal(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped);

inline bool waitQueueEnqueue(WaitQueue *q, QueuedDatagram *d, int64_t nowNs,
                             DatagramChain *dropped) {
    return q->ops->enqueue(q, d, nowNs, dropped);
}

inline QueuedDatagram *waitQueueDequeue(WaitQueue *q, int64_t nowNs, DatagramChain *dropped) {
    return q->ops->dequeue(q, nowNs, dropped);
}

// New limits apply to the datagrams that arrive from now on: none already
// waiting is dropped for them, and while the backlog is above a smaller
// limit every arrival is refused, whatever the kind, until it drains.
void waitQueueSetLimits(WaitQueue *q, uint64_t limitBytes, uint64_t limitPackets);

inline uint64_t waitQueueBytes(const WaitQueue *q) {
    return q->bytes;
}
inline uint64_t waitQueuePackets(const WaitQueue *q) {
    return q->waiting.count;
}
inline bool waitQueueEmpty(const WaitQueue *q) {
    return q->waiting.head == nullptr;
}
inline const WaitQueueStats &waitQueueStats(const WaitQueue *q) {
    return q->stats;
}

#endif
