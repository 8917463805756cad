#include "waitqueue.h"

namespace {

void append(WaitQueue *q, QueuedDatagram *d) {
    waitQueueAppend(q, d);
}

QueuedDatagram *takeHead(WaitQueue *q) {
    return waitQueueTakeHead(q);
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

}  // namespace

void chainInit(DatagramChain *chain) {
    chain->head = nullptr;
    chain->tail = nullptr;
    chain->count = 0;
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

void waitQueueDropAtLimit(WaitQueue *q, QueuedDatagram *d, DatagramChain *dropped) {
    dropCongested(q, d, dropped);
}

void waitQueueSetLimits(WaitQueue *q, uint64_t limitBytes, uint64_t limitPackets) {
    q->limitBytes = limitBytes;
    q->limitPackets = limitPackets;
}
