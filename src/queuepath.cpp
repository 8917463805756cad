#include "queuepath.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARVIC_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define TARVIC_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define TARVIC_POISON(at, size) ((void)(at), (void)(size))
#define TARVIC_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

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

// Records are recycled rather than handed back to the heap: at line rate a
// malloc() and a free() a datagram cost more than the rest of its way
// through the link. A record is taken with the room of its size class, and
// once freed it waits on that class's list for the next datagram that fits.
// What waits is bounded, so that the memory of a burst that is over goes
// back to the heap; a datagram larger than every class is taken and freed
// as it is. Under AddressSanitizer a waiting record, and the room past a
// datagram's bytes, are poisoned, so that a use after release or past the
// end is still caught.
namespace {
const size_t kRoomOf[] = {512, 2048, 9216, 65536};
enum { kRooms = sizeof kRoomOf / sizeof kRoomOf[0], kNoRoom = 0xff };
const size_t kRecycledBytesMax = size_t(8) << 20;

struct Recycled {
    Recycled *next;
};
Recycled *recycled[kRooms];
size_t recycledBytes = 0;

int roomFor(size_t len) {
    for (int r = 0; r < kRooms; ++r) {
        if (len <= kRoomOf[r]) {
            return r;
        }
    }
    return kNoRoom;
}

PathDatagram *takeRecord(size_t len, int *room) {
    *room = roomFor(len);
    if (*room == kNoRoom) {
        return static_cast<PathDatagram *>(malloc(sizeof(PathDatagram) + len));
    }
    const size_t whole = sizeof(PathDatagram) + kRoomOf[*room];
    PathDatagram *d = nullptr;
    Recycled *r = recycled[*room];
    if (r != nullptr) {
        recycled[*room] = r->next;
        recycledBytes -= kRoomOf[*room];
        d = reinterpret_cast<PathDatagram *>(r);
        TARVIC_UNPOISON(d, whole);
    } else {
        d = static_cast<PathDatagram *>(malloc(whole));
    }
    if (d != nullptr) {
        TARVIC_POISON(reinterpret_cast<char *>(d + 1) + len, kRoomOf[*room] - len);
    }
    return d;
}
}  // namespace

PathDatagram *newPathDatagram(const char *bytes, int len) {
    int room = kNoRoom;
    PathDatagram *d = takeRecord(size_t(len), &room);
    if (d == nullptr) {
        return nullptr;
    }
    memset(d, 0, sizeof *d);
    d->room = static_cast<uint8_t>(room);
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
    if (d == nullptr) {
        return;
    }
    if (d->room == kNoRoom) {
        free(d);
        return;
    }
    if (recycledBytes + kRoomOf[d->room] > kRecycledBytesMax) {
        TARVIC_UNPOISON(d, sizeof(PathDatagram) + kRoomOf[d->room]);
        free(d);
        return;
    }
    static_assert(sizeof(Recycled) <= sizeof(PathDatagram), "a record holds its list link");
    int room = d->room;
    const size_t whole = sizeof(PathDatagram) + kRoomOf[room];
    TARVIC_UNPOISON(d, whole);
    Recycled *r = reinterpret_cast<Recycled *>(d);
    r->next = recycled[room];
    recycled[room] = r;
    recycledBytes += kRoomOf[room];
    TARVIC_POISON(reinterpret_cast<char *>(r) + sizeof *r, whole - sizeof *r);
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
