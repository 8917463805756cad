// The queue model of a link: a datagram waits in the queue of its kind,
// is serialised at the link's rate when the link is free, then propagates
// for the delay (jittered) and departs. The limits bound only what waits;
// datagrams serialising or propagating (the delay line) are bounded by the
// memory ceiling alone, which counts every payload byte held.
//
// How the emulator drives one link (all times in monotonic nanoseconds):
//  - Catching up at now: while queueModelCanStart(now), draw a jitter and
//    call queueModelStartNext(now, jitter); arm the send timer of each
//    datagram it starts at departureTimeval(departNs). Each starts at the
//    exact free time of the link, not at now, so a late timer delays no
//    datagram's start and the rate does not sag.
//  - An arrival: catch up, queueModelArrive, catch up again; release every
//    datagram left in the dropped chain.
//  - One link timer per link, armed at queueModelLinkFreeAt() whenever
//    datagrams still wait after a catch-up; when it fires, catch up.
//  - A send timer: queueModelDeliver(datagram), then send it.
#ifndef TARVIC_QUEUEMODEL_H
#define TARVIC_QUEUEMODEL_H

#include <stdint.h>
#include <sys/time.h>

#include "queuesettings.h"
#include "serialiser.h"
#include "waitqueue.h"

// What a datagram of `payload` bytes costs on the wire: its IP and UDP
// headers and the per-datagram overhead of the link (a negative overhead
// takes part of the headers back, down to a bare IPv4 payload).
const int kOverheadMin = -28;
const int kOverheadMax = 1024;
uint32_t wireBytes(uint32_t payload, bool ipv6, int overhead);

// What netem's rate adds to a datagram's wire bytes: a link-layer header of
// its own (it may be negative), then with a cell size the bytes rounded up
// to whole cells, each cell costing its size and a cell header.
struct LinkCost {
    int32_t packetOverhead;
    uint32_t cellSize;  // 0: no cells
    int32_t cellOverhead;
};
// The bytes a datagram of `wire` bytes holds the link for: at least 0 and
// below kSerialiserMaxWireBytes, however the overheads fall (no real cell
// layout comes near either end).
uint32_t linkBytes(uint32_t wire, const LinkCost &cost);

struct SlotGate;

struct QueueModelConfig {
    QueueSettings queue;
    uint64_t millibitsPerSecond;
    int64_t delayNs;
    bool reorder;            // jitter may let a datagram overtake
    uint64_t memoryCeiling;  // payload bytes held, waiting or in the delay line
};

struct QueueModelStats {
    uint64_t admitted;
    uint64_t memoryPackets;  // dropped at the memory ceiling
    uint64_t memoryBytes;    // their payload bytes
    uint64_t peakLineBytes;  // payload bytes serialising or propagating, at most at once
    uint64_t peakLinePackets;
};

// Datagrams whose serialisation began, oldest first; doubly linked so that
// with reordering a datagram leaves from anywhere in O(1).
struct DelayLine {
    DatagramChain held;  // in order of departure, unless reordering is on
    uint64_t bytes;
};

// The fields belong to queuemodel.cpp.
struct QueueModel {
    WaitQueue wait;
    Serialiser link;
    DelayLine line;
    int64_t delayNs;
    bool reorder;
    int64_t lastDepartNs;
    uint64_t memoryCeiling;
    uint64_t heldBytes;  // payload bytes waiting or in the delay line
    QueueModelStats stats;
    LinkCost cost;
    uint64_t heldLimit;  // datagrams held, waiting or in the delay line; 0: no limit
    SlotGate *slot;      // the caller's; null: departures are not gated
};

enum class Arrival { Queued, Congestion, Memory };

struct Start {
    QueuedDatagram *datagram;
    int64_t startNs;   // its serialisation begins
    int64_t endNs;     // and ends; the link is free again
    int64_t departNs;  // it leaves the far end of the link
};

void queueModelInit(QueueModel *m, const QueueModelConfig &config);

// d (arrivalNs, wireBytes and payloadBytes filled in) arrives at nowNs.
// Whatever is dropped, d or older datagrams, is appended to *dropped. The
// memory ceiling is checked first: at the ceiling even drophead refuses the
// newcomer, so that the bytes held never exceed it, not even for a moment.
Arrival queueModelArrive(QueueModel *m, QueuedDatagram *d, int64_t nowNs, DatagramChain *dropped);

// Starts the next serialisation when the link is free by nowNs and a
// datagram waits: true and *start filled in. jitterNs is added to the delay
// (the sum is held at 0 or more). Dequeue-time drops go to *dropped.
bool queueModelStartNext(QueueModel *m, int64_t nowNs, int64_t jitterNs, Start *start,
                         DatagramChain *dropped);

// The moment the link is free; the link timer's due time while datagrams wait.
inline int64_t queueModelLinkFreeAt(const QueueModel *m) {
    return serialiserFreeAt(&m->link);
}
inline bool queueModelWaiting(const QueueModel *m) {
    return !waitQueueEmpty(&m->wait);
}
// Whether queueModelStartNext(nowNs) would dequeue: the one check to make
// before drawing a jitter.
inline bool queueModelCanStart(const QueueModel *m, int64_t nowNs) {
    return queueModelWaiting(m) && queueModelLinkFreeAt(m) <= nowNs;
}

// d has departed: it leaves the delay line and is the caller's again.
void queueModelDeliver(QueueModel *m, QueuedDatagram *d);

// Changed settings, from the next serialisation on: what is in the delay
// line keeps the departure it was given.
void queueModelRetune(QueueModel *m, uint64_t millibitsPerSecond, int64_t delayNs, bool reorder);

// The capacity becomes trace t's (null: the rate's again), its time 0 at
// startNs; see serialiserSetTrace. On a trace the link's free time is the
// next opportunity the head can use: kTraceEnded once a trace with once
// has ended, when no timer is to be set. A datagram the rest of such a
// trace cannot carry is dropped when it would start (in *dropped).
void queueModelSetTrace(QueueModel *m, const Trace *t, int64_t startNs, bool once);
void queueModelSetTraceOnce(QueueModel *m, bool once);
// Every waiting datagram into *dropped, oldest first: those a link that
// will never be free again still holds at the run's end.
void queueModelDropWaiting(QueueModel *m, DatagramChain *dropped);

// netem's settings: the link cost, the limit on every datagram held and the
// slot gate (null: none), from the next arrival and serialisation on.
void queueModelSetNetem(QueueModel *m, const LinkCost &cost, uint64_t heldLimit, SlotGate *slot);

// No serialisation starts before untilNs (the link was down until then).
void queueModelHoldLink(QueueModel *m, int64_t untilNs);

// The discipline's random series (pie), from the run's seed.
inline void queueModelSeed(QueueModel *m, unsigned seed) {
    waitQueueSeed(&m->wait, seed);
}

// See waitQueueSetLimits: nothing already held is dropped.
void queueModelSetLimits(QueueModel *m, uint64_t limitBytes, uint64_t limitPackets);

inline const QueueModelStats &queueModelStats(const QueueModel *m) {
    return m->stats;
}
inline const WaitQueueStats &queueModelWaitStats(const QueueModel *m) {
    return waitQueueStats(&m->wait);
}
inline uint64_t queueModelHeldBytes(const QueueModel *m) {
    return m->heldBytes;
}
inline uint64_t queueModelLineBytes(const QueueModel *m) {
    return m->line.bytes;
}

// A departure on the event loop's clock, rounded up to the microsecond so
// that no datagram leaves before the link would deliver it. Only the timer
// sees the rounding; the model keeps nanoseconds.
struct timeval departureTimeval(int64_t ns);

#endif
