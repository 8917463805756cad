#include "queuepath.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "clock.h"
#include "linkfigures.h"
#include "netem.h"
#include "slot.h"
#include "runlog.h"
#include "tarvic.h"

namespace {

uint64_t millibitsOf(const Options *o) {
    // A trace's mean stands for its rate where a rate is read (the drain's
    // estimate); the serialiser follows the trace itself.
    if (o->trace != nullptr) {
        return traceMeanMillibits(o->trace);
    }
    // -s is in kb/s: 10^6 millibits each.
    return o->rateGiven ? o->rate.millibitsPerSecond : uint64_t(o->speed) * 1000 * 1000;
}

int64_t delayNsOf(const Options *o) {
    return nsOfTimeval(&o->delay);
}

// -O lets the jitter reorder as it lets the buffer model's draw, and
// --jitter-reorders lets it by name.
bool reorderOf(const Options *o) {
    return o->outOfOrder != 0 || o->jitterReorders;
}

void noteApplied(QueuePath *p, const Options *o) {
    p->millibits = millibitsOf(o);
    p->delayNs = delayNsOf(o);
    p->reorder = reorderOf(o);
    p->limitBytes = o->queue.limitBytes;
    p->limitPackets = o->queue.limitPackets;
    p->trace = o->trace;
    p->traceOnce = o->traceOnce;
}

bool sameSlot(const NetemSlot &a, const NetemSlot &b) {
    return a.kind == b.kind && a.minNs == b.minNs && a.maxNs == b.maxNs &&
           a.distribution == b.distribution && a.delayNs == b.delayNs &&
           a.jitterNs == b.jitterNs && a.packets == b.packets && a.bytes == b.bytes;
}

void closeSlot(QueuePath *p) {
    if (p->slot != nullptr) {
        slotGateClose(p->slot);
        delete p->slot;
        p->slot = nullptr;
    }
}

// A gate whose slots are as they were goes on with its current slot: a
// set that changes only the delay or the rate does not restart the slots.
// A gate that cannot be made (its table is gone) is said and left out.
void applySlot(QueuePath *p, const NetemSlot &slot, const char *argv0) {
    if (p->slot != nullptr && sameSlot(p->slot->settings, slot)) {
        return;
    }
    closeSlot(p);
    if (slot.kind == NetemSlotKind::None) {
        return;
    }
    SlotGate *g = new (std::nothrow) SlotGate();
    std::string why = "no memory for the slots";
    if (g == nullptr || !slotGateInit(g, slot, &why)) {
        fprintf(stderr, "%s: %s; the slots are left out\n", argv0, why.c_str());
        if (g != nullptr) {
            slotGateClose(g);
        }
        delete g;
        return;
    }
    slotGateSeed(g, p->slotSeed);
    p->slot = g;
}

// netem's rate costs, its limit and its slots; none without --netem.
void applyNetem(QueuePath *p, const Options *o) {
    const NetemSettings *n = o->netem;
    LinkCost cost{0, 0, 0};
    uint64_t limit = 0;
    if (n != nullptr) {
        cost = LinkCost{n->rate.packetOverhead, n->rate.cellSize, n->rate.cellOverhead};
        limit = n->limitPackets;
    }
    applySlot(p, n != nullptr ? n->slot : NetemSlot{}, o->argv0);
    queueModelSetNetem(&p->model, cost, limit, p->slot);
    p->netem = n;
}

int64_t clockNs() {
    struct timeval now;
    clockNow(&now);
    return nsOfTimeval(&now);
}

}  // namespace

struct timeval timevalBelow(int64_t ns) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ns / 1000000000);
    tv.tv_usec = static_cast<suseconds_t>(ns % 1000000000 / 1000);
    return tv;
}

QueuePath *openQueuePath(const Options *o) {
    QueuePath *p = static_cast<QueuePath *>(calloc(1, sizeof(QueuePath)));
    if (p == nullptr) {
        return nullptr;
    }
    QueueModelConfig config;
    config.queue = o->queue;
    config.millibitsPerSecond = millibitsOf(o);
    config.delayNs = delayNsOf(o);
    config.reorder = reorderOf(o);
    config.memoryCeiling = o->maxMemory != 0 ? o->maxMemory : kDefaultMaxMemory;
    queueModelInit(&p->model, config);
    if (o->trace != nullptr) {
        queueModelSetTrace(&p->model, o->trace, clockNs(), o->traceOnce);
    }
    noteApplied(p, o);
    p->linkTimerAtNs = -1;
    p->sojourn = new (std::nothrow) Lateness();
    if (p->sojourn == nullptr) {
        free(p);
        return nullptr;
    }
    applyNetem(p, o);
    return p;
}

void closeQueuePath(QueuePath *p) {
    if (p == nullptr) {
        return;
    }
    // Collected first: freeing a record unlinks nothing, but its next
    // pointer lives in the record.
    QueuedDatagram *lists[2] = {p->model.line.held.head, p->model.wait.waiting.head};
    for (QueuedDatagram *q : lists) {
        while (q != nullptr) {
            QueuedDatagram *next = q->next;
            freePathDatagram(pathDatagramOf(q));
            q = next;
        }
    }
    delete p->sojourn;
    closeSlot(p);
    free(p);
}

void startQueuePathTrace(QueuePath *p, int64_t zeroNs) {
    if (p != nullptr && p->trace != nullptr) {
        queueModelSetTrace(&p->model, p->trace, zeroNs, p->traceOnce);
    }
}

void retuneQueuePath(QueuePath *p, const Options *o, int64_t nowNs) {
    if (p->trace != o->trace) {
        queueModelSetTrace(&p->model, o->trace, nowNs, o->traceOnce);
    } else if (p->traceOnce != o->traceOnce) {
        queueModelSetTraceOnce(&p->model, o->traceOnce);
    }
    if (p->millibits != millibitsOf(o) || p->delayNs != delayNsOf(o) ||
        p->reorder != reorderOf(o)) {
        queueModelRetune(&p->model, millibitsOf(o), delayNsOf(o), reorderOf(o));
    }
    if (p->limitBytes != o->queue.limitBytes || p->limitPackets != o->queue.limitPackets) {
        queueModelSetLimits(&p->model, o->queue.limitBytes, o->queue.limitPackets);
    }
    if (p->netem != o->netem) {
        applyNetem(p, o);
    }
    noteApplied(p, o);
}

void seedQueuePath(QueuePath *p, unsigned seed) {
    queueModelSeed(&p->model, seed);
    // A series of its own for the slots, apart from the discipline's, so
    // that a seed replays the slots and leaves every other draw as it was.
    p->slotSeed = seed ^ 0x5a5f1e75U;
    if (p->slot != nullptr) {
        slotGateSeed(p->slot, p->slotSeed);
    }
}

void noteSojourn(QueuePath *p, const Start &s) {
    const struct timeval arrived = timevalBelow(s.datagram->arrivalNs);
    const struct timeval started = timevalBelow(s.startNs);
    noteLateness(p->sojourn, &arrived, &started);
}

PathDatagram *newPathDatagram(const char *bytes, int len) {
    PathDatagram *d = static_cast<PathDatagram *>(malloc(sizeof(PathDatagram) + size_t(len)));
    if (d == nullptr) {
        return nullptr;
    }
    memset(d, 0, sizeof *d);
    d->meta.data = reinterpret_cast<char *>(d + 1);
    d->meta.bytes = len;
    if (len > 0) {
        memcpy(d->meta.data, bytes, size_t(len));
    }
    d->q.owner = d;
    d->q.payloadBytes = uint32_t(len);
    return d;
}

void freePathDatagram(PathDatagram *d) {
    free(d);
}

uint64_t queuePathPackets(const QueuePath *p) {
    return waitQueuePackets(&p->model.wait) + p->model.line.held.count;
}

bool queueModelFiguresOf(const Link *l, QueueModelFigures *out) {
    if (l->qpath == nullptr) {
        return false;
    }
    const QueueModel *m = &l->qpath->model;
    const WaitQueueStats &wait = queueModelWaitStats(m);
    const QueueModelStats &line = queueModelStats(m);
    out->peakWaitingBytes = wait.peakBytes;
    out->peakWaitingPackets = wait.peakPackets;
    out->peakDelayLineBytes = line.peakLineBytes;
    out->memoryDrops = line.memoryPackets;
    out->memoryDropBytes = line.memoryBytes;
    out->aqm = queueKindIsAqm(l->uq.o->queue.kind);
    out->aqmDrops = wait.aqmPackets;
    out->aqmDropBytes = wait.aqmBytes;
    out->aqmMarks = wait.aqmMarks;
    out->queueDelay = latenessOf(l->qpath->sojourn);
    return true;
}
