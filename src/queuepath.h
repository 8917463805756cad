// A link in the queue model: the model itself, the emulator's record of
// each datagram it holds, and the settings the model was last given. The
// link's receive and send paths (link.cpp) drive it; this file keeps the
// records and the settings.
#ifndef TARVIC_QUEUEPATH_H
#define TARVIC_QUEUEPATH_H

#include <stdint.h>
#include <sys/time.h>

#include "item.h"
#include "queuemodel.h"

struct options_s;
struct lateness_s;

// The largest UDP payload IPv4 carries: every datagram passes whole.
enum { QUEUE_MAX_DATAGRAM = 65507 };

// One datagram held by the model, its bytes in the same allocation: one
// malloc per datagram, as the buffer model's item costs.
struct PathDatagram {
    QueuedDatagram q;  // q.owner points back here
    Item meta;         // what the log and the send path need; meta.data points past the record
    struct timeval serialised;  // its serialisation began; zero until then
    bool held;                  // its time came while the link was down
    uint8_t room;               // its size class when recycled (see newPathDatagram)
};

// Memory-ceiling drops are said at most once a second, as a flood is.
struct CeilingNotice {
    struct timeval lastLine;
    uint64_t unsaid;
    bool said;
};

struct QueuePath {
    QueueModel model;
    // What the model was last given, to see a set or a schedule change.
    uint64_t millibits;
    int64_t delayNs;
    bool reorder;
    uint64_t limitBytes;
    uint64_t limitPackets;
    const struct Trace *trace;
    bool traceOnce;
    int64_t linkTimerAtNs;  // the link timer's due time; -1 when none is set
    uint64_t heldDown;      // datagrams whose time came while the link was down
    CeilingNotice ceiling;
    // Each datagram's time waiting for the link, taken when its
    // serialisation starts: the lateness record's histogram, reused.
    struct lateness_s *sojourn;
    // --netem's settings last applied, and the slot gate they asked for
    // (null: none), its series seeded from the run's seed.
    const struct NetemSettings *netem;
    struct SlotGate *slot;
    unsigned slotSeed;
};

inline int64_t nsOfTimeval(const struct timeval *tv) {
    return int64_t(tv->tv_sec) * 1000000000 + int64_t(tv->tv_usec) * 1000;
}

// The moment ns to the microsecond below: what the log shows of a start.
struct timeval timevalBelow(int64_t ns);

// The model as the settings o describe it; null when no memory.
QueuePath *openQueuePath(const struct options_s *o);
// Releases the model and every datagram it still holds.
void closeQueuePath(QueuePath *p);
// Gives the model the settings o now has, when they changed; a new trace
// starts at nowNs.
void retuneQueuePath(QueuePath *p, const struct options_s *o, int64_t nowNs);
// Time 0 of the link's trace, if it has one: the moment the banner is printed.
void startQueuePathTrace(QueuePath *p, int64_t zeroNs);

// The discipline's random series, from the run's seed.
void seedQueuePath(QueuePath *p, unsigned seed);
// s has started: its time waiting goes into the queue-delay figures.
void noteSojourn(QueuePath *p, const Start &s);

// A record holding a copy of the bytes; null when no memory.
PathDatagram *newPathDatagram(const char *bytes, int len);
void freePathDatagram(PathDatagram *d);
inline PathDatagram *pathDatagramOf(QueuedDatagram *q) {
    return static_cast<PathDatagram *>(q->owner);
}

// Datagrams and payload bytes held, waiting or in the delay line.
uint64_t queuePathPackets(const QueuePath *p);

// Every datagram held, oldest first: the delay line, then the waiting.
template <typename F>
void forEachHeld(const QueuePath *p, F f) {
    for (QueuedDatagram *q = p->model.line.held.head; q != nullptr; q = q->next) {
        f(pathDatagramOf(q));
    }
    for (QueuedDatagram *q = p->model.wait.waiting.head; q != nullptr; q = q->next) {
        f(pathDatagramOf(q));
    }
}

#endif
