#include "waitqueue.h"

#include "intrusive.h"

namespace {

void append(WaitQueue *q, QueuedDatagram *d) {
    chainAppend(&q->waiting, d);
    q->bytes += d->wireBytes;
    if (q->bytes > q->stats.peakBytes) {
        q->stats.peakBytes = q->bytes;
    }
    if (q->waiting.count > q->stats.peakPackets) {
        q->stats.peakPackets = q->waiting.count;
    }
}

QueuedDatagram *takeHead(WaitQueue *q) {
    QueuedDatagram *d = chainTake(&q->waiting);
    if (d != nullptr) {
        q->bytes -= d->wireBytes;
    }
    return d;
}

void dropCongested(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped) {
    q->stats.congestionPackets += 1;
    q->stats.congestionBytes += d->wireBytes;
    d->aqmDropped = false;
    chainAppend(dropped, d);
}

// Whether `extra` more wire bytes in one more datagram stay within both
// limits, with `bytes` and `packets` already waiting.
bool fitsLimits(const WaitQueue *q, uint64_t bytes, uint64_t packets, uint64_t extra) {
    return (q->limitBytes == 0 || bytes + extra <= q->limitBytes) &&
           (q->limitPackets == 0 || packets + 1 <= q->limitPackets);
}

bool fits(const WaitQueue *q, const QueuedDatagram *d) {
    return fitsLimits(q, q->bytes, q->waiting.count, d->wireBytes);
}

bool overLimits(const WaitQueue *q) {
    return (q->limitBytes != 0 && q->bytes > q->limitBytes) ||
           (q->limitPackets != 0 && q->waiting.count > q->limitPackets);
}

bool droptailEnqueue(WaitQueue *q, QueuedDatagram *d, int64_t, DatagramChain *dropped) {
    if (!fits(q, d)) {
        dropCongested(q, d, dropped);
        return false;
    }
    append(q, d);
    return true;
}

// The oldest make room for the newest. The arrival is refused instead when
// no number of drops would let it in (it alone is above bytes=), and while
// a smaller limit than the backlog was set: that excess is not the
// arrival's to pay for.
bool dropheadEnqueue(WaitQueue *q, QueuedDatagram *d, int64_t, DatagramChain *dropped) {
    if (!fitsLimits(q, 0, 0, d->wireBytes) || overLimits(q)) {
        dropCongested(q, d, dropped);
        return false;
    }
    while (!fits(q, d)) {
        dropCongested(q, takeHead(q), dropped);
    }
    append(q, d);
    return true;
}

QueuedDatagram *fifoDequeue(WaitQueue *q, int64_t, DatagramChain *) {
    return takeHead(q);
}

const WaitQueueOps kDropTail = {droptailEnqueue, fifoDequeue};
const WaitQueueOps kDropHead = {dropheadEnqueue, fifoDequeue};
const WaitQueueOps kCodel = {droptailEnqueue, codelDequeue};
const WaitQueueOps kPie = {pieEnqueue, pieDequeue};

const WaitQueueOps *opsOf(QueueKind kind) {
    switch (kind) {
        case QueueKind::DropHead:
            return &kDropHead;
        case QueueKind::CoDel:
            return &kCodel;
        case QueueKind::Pie:
            return &kPie;
        case QueueKind::DropTail:
            break;
    }
    return &kDropTail;
}

// ECT(0) is 10, ECT(1) 01; 00 says the sender cannot take a mark, and 11
// is a mark already.
bool ecnCapable(uint8_t tos) {
    const uint8_t codepoint = tos & 3;
    return codepoint == 1 || codepoint == 2;
}

}  // namespace

void chainInit(DatagramChain *chain) {
    chain->head = nullptr;
    chain->tail = nullptr;
    chain->count = 0;
}

// Doubly linked, so that a list such as the delay line can let one go from
// anywhere; the lists that only ever take their oldest pay a pointer for it.
void chainAppend(DatagramChain *chain, QueuedDatagram *d) {
    linkAtEnd(&chain->tail, &chain->head, d, &QueuedDatagram::next, &QueuedDatagram::prev);
    chain->count += 1;
}

void chainRemove(DatagramChain *chain, QueuedDatagram *d) {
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

QueuedDatagram *chainTake(DatagramChain *chain) {
    QueuedDatagram *d = chain->head;
    if (d != nullptr) {
        chainRemove(chain, d);
    }
    return d;
}

void waitQueueInit(WaitQueue *q, const QueueSettings &settings) {
    *q = WaitQueue{};
    q->ops = opsOf(settings.kind);
    q->limitBytes = settings.limitBytes;
    q->limitPackets = settings.limitPackets;
    q->ecn = queueParamValue(settings, "ecn") != 0;
    if (settings.kind == QueueKind::CoDel) {
        codelInit(&q->codel, settings);
    }
    if (settings.kind == QueueKind::Pie) {
        pieInit(&q->pie, settings);
    }
}

void waitQueueSeed(WaitQueue *q, unsigned seed) {
    pieSeed(&q->pie, seed);
}

void waitQueueAppend(WaitQueue *q, QueuedDatagram *d) {
    append(q, d);
}

QueuedDatagram *waitQueueTakeHead(WaitQueue *q) {
    return takeHead(q);
}

bool waitQueueFits(const WaitQueue *q, const QueuedDatagram *d) {
    return fits(q, d);
}

void waitQueueDropAtLimit(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped) {
    dropCongested(q, d, dropped);
}

void waitQueueDropByAqm(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped) {
    q->stats.aqmPackets += 1;
    q->stats.aqmBytes += d->wireBytes;
    d->aqmDropped = true;
    chainAppend(dropped, d);
}

bool waitQueueSignal(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped) {
    if (q->ecn && ecnCapable(d->tos)) {
        d->tos |= 3;
        q->stats.aqmMarks += 1;
        return true;
    }
    waitQueueDropByAqm(q, d, dropped);
    return false;
}

void waitQueueSetLimits(WaitQueue *q, uint64_t limitBytes, uint64_t limitPackets) {
    q->limitBytes = limitBytes;
    q->limitPackets = limitPackets;
}
