#include "serialiser.h"

#include <assert.h>

namespace {

const uint64_t kMillibitNsPerBit = 1000ULL * 1000 * 1000 * 1000;  // 10^9 ns x 10^3

// The next opportunity a waiting datagram can use: what is left of the
// last one touched, else the first untouched.
void noteTracedFree(Serialiser *s) {
    s->freeAtNs = s->tr.partialLeft > 0 ? s->tr.partialNs : traceCursorAt(&s->tr.next);
}

// The bytes go into the opportunities in order; the datagram's end is the
// opportunity that takes its last byte. A datagram the rest of a trace that
// ends cannot carry ends at kTraceEnded.
Serialisation serialiseTraced(Serialiser *s, int64_t arrivalNs, uint32_t wireBytes) {
    SerialiserTrace *tr = &s->tr;
    Serialisation out;
    uint32_t rest = wireBytes;
    if (tr->partialLeft > 0 && tr->partialNs >= arrivalNs) {
        const uint32_t take = rest < tr->partialLeft ? rest : tr->partialLeft;
        out.startNs = tr->partialNs;
        out.endNs = tr->partialNs;
        tr->partialLeft -= take;
        rest -= take;
    } else {
        tr->partialLeft = 0;
        traceCursorSeek(&tr->next, arrivalNs);
        out.startNs = traceCursorAt(&tr->next);
        out.endNs = out.startNs;
    }
    while (rest > 0 && traceCursorAt(&tr->next) != kTraceEnded) {
        const int64_t at = traceCursorAt(&tr->next);
        const uint32_t take = rest < kTraceOpportunityBytes ? rest : kTraceOpportunityBytes;
        rest -= take;
        tr->partialNs = at;
        tr->partialLeft = kTraceOpportunityBytes - take;
        out.endNs = at;
        traceCursorNext(&tr->next);
    }
    if (rest > 0) {
        out.endNs = kTraceEnded;
        tr->partialLeft = 0;
    } else {
        tr->lastEndNs = out.endNs;
    }
    noteTracedFree(s);
    return out;
}

}  // namespace

void serialiserInit(Serialiser *s, uint64_t millibitsPerSecond) {
    s->millibitsPerSecond = millibitsPerSecond;
    s->freeAtNs = 0;
    s->carry = 0;
    s->traced = false;
    s->tr = SerialiserTrace{};
}

Serialisation serialise(Serialiser *s, int64_t arrivalNs, uint32_t wireBytes) {
    assert(wireBytes < kSerialiserMaxWireBytes);
    if (s->traced) {
        return serialiseTraced(s, arrivalNs, wireBytes);
    }
    Serialisation out;
    if (arrivalNs > s->freeAtNs) {
        // An idle link starts afresh at the arrival: the fraction left by
        // the last busy spell belongs to a moment already past.
        s->freeAtNs = arrivalNs;
        s->carry = 0;
    }
    out.startNs = s->freeAtNs;
    // Below 2^23 bits x 10^12 plus a carry below 10^14: inside 64 bits.
    const uint64_t scaled = uint64_t(wireBytes) * 8 * kMillibitNsPerBit + s->carry;
    s->freeAtNs += static_cast<int64_t>(scaled / s->millibitsPerSecond);
    s->carry = scaled % s->millibitsPerSecond;
    out.endNs = s->freeAtNs;
    return out;
}

void serialiserSetRate(Serialiser *s, uint64_t millibitsPerSecond) {
    if (s->millibitsPerSecond != millibitsPerSecond) {
        s->millibitsPerSecond = millibitsPerSecond;
        s->carry = 0;
    }
}

void serialiserHoldUntil(Serialiser *s, int64_t untilNs) {
    if (s->traced) {
        // The trace's time runs on while the link is down: what it offered
        // then is gone.
        if (s->tr.partialNs < untilNs) {
            s->tr.partialLeft = 0;
        }
        traceCursorSeek(&s->tr.next, untilNs);
        noteTracedFree(s);
        return;
    }
    if (untilNs > s->freeAtNs) {
        s->freeAtNs = untilNs;
        s->carry = 0;
    }
}

void serialiserSetTrace(Serialiser *s, const Trace *t, int64_t startNs, bool once) {
    const int64_t busyUntil = s->traced ? s->tr.lastEndNs : s->freeAtNs;
    if (t == nullptr) {
        if (s->traced) {
            s->traced = false;
            s->freeAtNs = busyUntil;
            s->carry = 0;
        }
        return;
    }
    s->traced = true;
    s->tr = SerialiserTrace{};
    s->tr.lastEndNs = busyUntil;
    traceCursorInit(&s->tr.next, t, startNs, once);
    traceCursorSeek(&s->tr.next, busyUntil);
    noteTracedFree(s);
}

void serialiserSetTraceOnce(Serialiser *s, bool once) {
    s->tr.next.once = once;
}

void serialiserTracedArrival(Serialiser *s, int64_t nowNs) {
    if (s->tr.partialNs < nowNs) {
        s->tr.partialLeft = 0;
    }
    traceCursorSeek(&s->tr.next, nowNs);
    noteTracedFree(s);
}
