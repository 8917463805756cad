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
#include "intrusive.h"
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

// Doubly linked, so that a list such as the delay line can let one go from
// anywhere; the lists that only ever take their oldest pay a pointer for it.
// Inline: every discipline's file takes and appends on its hot path.
inline void chainAppend(DatagramChain *chain, QueuedDatagram *d) {
    linkAtEnd(&chain->tail, &chain->head, d, &QueuedDatagram::next, &QueuedDatagram::prev);
    chain->count += 1;
}

// Takes d out from wherever it stands in the chain.
inline void chainRemove(DatagramChain *chain, QueuedDatagram *d) {
    if (d->prev != nullptr) {
        d->prev->next = d->next;
    } else {
        chain->head = d->next;
    }
    if (d->next != nullptr) {
        d->next->prev = d->prev;
    } else {
        chain->tail = d->prev;
    }
    d->next = nullptr;
    d->prev = nullptr;
    chain->count -= 1;
}

inline QueuedDatagram *chainTake(DatagramChain *chain) {
    QueuedDatagram *d = chain->head;
    if (d != nullptr) {
        chainRemove(chain, d);
    }
    return d;
}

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
inline void waitQueueAppend(WaitQueue *q, QueuedDatagram *d) {
    chainAppend(&q->waiting, d);
    q->bytes += d->wireBytes;
    if (q->bytes > q->stats.peakBytes) {
        q->stats.peakBytes = q->bytes;
    }
    if (q->waiting.count > q->stats.peakPackets) {
        q->stats.peakPackets = q->waiting.count;
    }
}

inline QueuedDatagram *waitQueueTakeHead(WaitQueue *q) {
    QueuedDatagram *d = chainTake(&q->waiting);
    if (d != nullptr) {
        q->bytes -= d->wireBytes;
    }
    return d;
}

// Whether d fits within both limits beside what waits.
inline bool waitQueueFits(const WaitQueue *q, const QueuedDatagram *d) {
    return (q->limitBytes == 0 || q->bytes + d->wireBytes <= q->limitBytes) &&
           (q->limitPackets == 0 || q->waiting.count + 1 <= q->limitPackets);
}
void waitQueueDropAtLimit(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped);

inline void waitQueueDropByAqm(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped) {
    q->stats.aqmPackets += 1;
    q->stats.aqmBytes += d->wireBytes;
    d->aqmDropped = true;
    chainAppend(dropped, d);
}

// ECT(0) is 10, ECT(1) 01; 00 says the sender cannot take a mark, and 11
// is a mark already.
inline bool ecnCapable(uint8_t tos) {
    const uint8_t codepoint = tos & 3;
    return codepoint == 1 || codepoint == 2;
}

// The discipline's congestion signal on d: with ECN on and d ECN-capable
// (ECT(0) or ECT(1)), d is marked CE and true is returned, d still the
// caller's; otherwise d is dropped into *dropped and false is returned.
inline bool waitQueueSignal(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped) {
    if (q->ecn && ecnCapable(d->tos)) {
        d->tos |= 3;
        q->stats.aqmMarks += 1;
        return true;
    }
    waitQueueDropByAqm(q, d, dropped);
    return false;
}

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
