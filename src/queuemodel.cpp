/*
 * Carries a datagram through its stages: arrival puts it in the wait queue, a start takes the head
 * through the serialiser into the delay line, and delivery takes it out again. The count of held
 * bytes spans waiting and delay line alike, so it rises once at admission and falls wherever a
 * datagram leaves, by drop or by delivery. The code here reads no clock and frees no datagram:
 * times are passed in, and drops go back to the caller on a chain.
 */
#include "queuemodel.h"

#include "slot.h"

namespace {

void lineAppend(DelayLine *line, QueuedDatagram *d) {
    chainAppend(&line->held, d);
    line->bytes += d->payloadBytes;
}

// d must be in the line: the byte count is unsigned and would wrap if a datagram were taken off
// twice.
void lineRemove(DelayLine *line, QueuedDatagram *d) {
    chainRemove(&line->held, d);
    line->bytes -= d->payloadBytes;
}

void notePeaks(QueueModel *m) {
    if (m->line.bytes > m->stats.peakLineBytes) {
        m->stats.peakLineBytes = m->line.bytes;
    }
    if (m->line.held.count > m->stats.peakLinePackets) {
        m->stats.peakLinePackets = m->line.held.count;
    }
}

// Dropped datagrams no longer count against memory. Only the ones this
// call added are walked: the chain may hold earlier ones of the caller.
void releaseDropped(QueueModel *m, QueuedDatagram *firstNew) {
    for (QueuedDatagram *d = firstNew; d != nullptr; d = d->next) {
        m->heldBytes -= d->payloadBytes;
    }
}

// tailBefore is the chain's tail noted before the call that may drop. When it was null the chain
// was empty, so everything on it is new.
QueuedDatagram *firstAdded(const DatagramChain *dropped, QueuedDatagram *tailBefore) {
    return tailBefore != nullptr ? tailBefore->next : dropped->head;
}

int64_t propagation(const QueueModel *m, int64_t jitterNs) {
    // Jitter may be negative: a 10 ms delay with -15 ms of jitter gives 0, so no departure
    // precedes the end of serialisation.
    const int64_t delay = m->delayNs + jitterNs;
    return delay > 0 ? delay : 0;
}

// Without reordering a datagram never leaves before the one serialised
// before it, however the jitter falls.
int64_t keepOrder(QueueModel *m, int64_t departNs) {
    // With the last departure at 50 ms, one that works out at 45 ms is moved to 50 ms.
    if (!m->reorder && departNs < m->lastDepartNs) {
        departNs = m->lastDepartNs;
    }
    m->lastDepartNs = departNs;
    return departNs;
}

}  // namespace

uint32_t wireBytes(uint32_t payload, bool ipv6, int overhead) {
    const int64_t headers = ipv6 ? 48 : 28;
    // Signed 64-bit arithmetic lets a negative overhead subtract without wrapping: 100 bytes over
    // IPv4 at -28 come to 100.
    const int64_t wire = int64_t(payload) + headers + overhead;
    return wire > 0 ? static_cast<uint32_t>(wire) : 0;
}

uint32_t linkBytes(uint32_t wire, const LinkCost &cost) {
    int64_t bytes = int64_t(wire) + cost.packetOverhead;
    if (bytes > 0 && cost.cellSize != 0) {
        // Rounds up: 100 bytes in cells of 48 with 5 of overhead take 3 cells, 159 bytes.
        const int64_t cells = (bytes + cost.cellSize - 1) / cost.cellSize;
        bytes = cells * (int64_t(cost.cellSize) + cost.cellOverhead);
    }
    const int64_t most = int64_t(kSerialiserMaxWireBytes) - 1;
    return static_cast<uint32_t>(bytes < 0 ? 0 : bytes > most ? most : bytes);
}

void queueModelInit(QueueModel *m, const QueueModelConfig &config) {
    *m = QueueModel{};
    waitQueueInit(&m->wait, config.queue);
    serialiserInit(&m->link, config.millibitsPerSecond);
    m->delayNs = config.delayNs;
    m->reorder = config.reorder;
    m->memoryCeiling = config.memoryCeiling;
}

Arrival queueModelArrive(QueueModel *m, QueuedDatagram *d, int64_t nowNs, DatagramChain *dropped) {
    // Reaching the ceiling exactly is allowed: with 900 of 1000 bytes held, 100 more fit and 101
    // do not.
    if (m->heldBytes + d->payloadBytes > m->memoryCeiling) {
        m->stats.memoryPackets += 1;
        m->stats.memoryBytes += d->payloadBytes;
        chainAppend(dropped, d);
        return Arrival::Memory;
    }
    // netem's limit: every datagram held counts, the delay line's too.
    if (m->heldLimit != 0 && m->wait.waiting.count + m->line.held.count >= m->heldLimit) {
        waitQueueDropAtLimit(&m->wait, d, dropped);
        return Arrival::Congestion;
    }
    QueuedDatagram *tailBefore = dropped->tail;
    // Counted before the enqueue, because d itself may land on the dropped chain and
    // releaseDropped then takes its bytes off again.
    m->heldBytes += d->payloadBytes;
    const bool queued = waitQueueEnqueue(&m->wait, d, nowNs, dropped);
    releaseDropped(m, firstAdded(dropped, tailBefore));
    if (!queued) {
        return Arrival::Congestion;
    }
    m->stats.admitted += 1;
    serialiserArrival(&m->link, nowNs);
    return Arrival::Queued;
}

bool queueModelStartNext(QueueModel *m, int64_t nowNs, int64_t jitterNs, Start *start,
                         DatagramChain *dropped) {
    if (serialiserFreeAt(&m->link) > nowNs) {
        return false;
    }
    // The discipline judges at the moment the link took the head up, not
    // when the emulator came round to it: the same drops however late a
    // timer fires.
    int64_t atNs = serialiserFreeAt(&m->link);
    const QueuedDatagram *head = m->wait.waiting.head;
    // A link free at 5 ms whose head arrived at 8 ms took it up at 8 ms, even if this call comes
    // at 12 ms.
    if (head != nullptr && head->arrivalNs > atNs) {
        atNs = head->arrivalNs;
    }
    atNs = atNs < nowNs ? atNs : nowNs;
    QueuedDatagram *tailBefore = dropped->tail;
    QueuedDatagram *d = waitQueueDequeue(&m->wait, atNs, dropped);
    releaseDropped(m, firstAdded(dropped, tailBefore));
    // The discipline may have dropped all that waited, leaving nothing to start.
    if (d == nullptr) {
        return false;
    }
    const Serialisation s = serialise(&m->link, d->arrivalNs, linkBytes(d->wireBytes, m->cost));
    if (s.endNs == kTraceEnded) {
        // What is left of a trace that ends cannot carry it: it never leaves.
        m->heldBytes -= d->payloadBytes;
        // releaseDropped ran before d joined the chain, so its bytes were taken off separately.
        chainAppend(dropped, d);
        return false;
    }
    d->departNs = keepOrder(m, s.endNs + propagation(m, jitterNs));
    if (m->slot != nullptr) {
        d->departNs = slotGateDepart(m->slot, d->departNs, d->wireBytes);
        // A gated departure moves the floor for later datagrams: if the gate turns 50 ms into 60
        // ms, the next in order leaves no earlier than 60 ms.
        m->lastDepartNs = d->departNs > m->lastDepartNs ? d->departNs : m->lastDepartNs;
    }
    lineAppend(&m->line, d);
    notePeaks(m);
    *start = Start{d, s.startNs, s.endNs, d->departNs};
    return true;
}

void queueModelDeliver(QueueModel *m, QueuedDatagram *d) {
    lineRemove(&m->line, d);
    m->heldBytes -= d->payloadBytes;
}

// lastDepartNs is kept, so after a cut in delay new datagrams still queue behind earlier
// departures unless reordering is on.
void queueModelRetune(QueueModel *m, uint64_t millibitsPerSecond, int64_t delayNs, bool reorder) {
    serialiserSetRate(&m->link, millibitsPerSecond);
    m->delayNs = delayNs;
    m->reorder = reorder;
}

void queueModelSetTrace(QueueModel *m, const Trace *t, int64_t startNs, bool once) {
    serialiserSetTrace(&m->link, t, startNs, once);
}

void queueModelSetTraceOnce(QueueModel *m, bool once) {
    serialiserSetTraceOnce(&m->link, once);
}

void queueModelDropWaiting(QueueModel *m, DatagramChain *dropped) {
    while (QueuedDatagram *d = chainTake(&m->wait.waiting)) {
        // The wait queue counts wire bytes, the memory ceiling payload bytes, so each total falls
        // by its own measure.
        m->wait.bytes -= d->wireBytes;
        m->heldBytes -= d->payloadBytes;
        chainAppend(dropped, d);
    }
}

void queueModelSetNetem(QueueModel *m, const LinkCost &cost, uint64_t heldLimit, SlotGate *slot) {
    m->cost = cost;
    m->heldLimit = heldLimit;
    // Only the pointer is stored: the caller must keep the gate alive until another call replaces
    // it.
    m->slot = slot;
}

void queueModelHoldLink(QueueModel *m, int64_t untilNs) {
    serialiserHoldUntil(&m->link, untilNs);
}

void queueModelSetLimits(QueueModel *m, uint64_t limitBytes, uint64_t limitPackets) {
    waitQueueSetLimits(&m->wait, limitBytes, limitPackets);
}

struct timeval departureTimeval(int64_t ns) {
    // Rounding comes before the split so that it carries into the seconds: 1999999500 ns becomes
    // 2000000 us, which is 2 s and 0 us.
    const int64_t us = ns / 1000 + (ns % 1000 > 0 ? 1 : 0);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}
