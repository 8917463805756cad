#include "codel.h"

#include "queuesettings.h"
#include "waitqueue.h"

namespace {

// Below a datagram's worth waiting the link would run dry if one more were
// dropped, whatever the delay says.
const uint64_t kCodelMtuBytes = 1500;

struct Head {
    QueuedDatagram *d;
    bool okToDrop;
};

// Takes the head and says whether its wait allows a drop: above target,
// and so since at least an interval.
Head takeJudged(WaitQueue *q, int64_t nowNs) {
    CodelState *s = &q->codel;
    QueuedDatagram *d = waitQueueTakeHead(q);
    if (d == nullptr) {
        s->above = false;
        return Head{nullptr, false};
    }
    const int64_t sojourn = nowNs - d->arrivalNs;
    if (sojourn < s->targetNs || waitQueueBytes(q) <= kCodelMtuBytes) {
        s->above = false;
        return Head{d, false};
    }
    if (!s->above) {
        s->above = true;
        s->firstAboveNs = nowNs + s->intervalNs;
        return Head{d, false};
    }
    return Head{d, nowNs >= s->firstAboveNs};
}

// count * x^2 with 32 fraction bits: count * x first, exact in 64 bits,
// then times x in two halves, so that a large count keeps every bit of x.
uint64_t countTimesSquare(uint32_t count, uint32_t x) {
    const uint64_t cx = uint64_t(count) * x;
    return (cx >> 32) * x + (((cx & 0xffffffffULL) * x) >> 32);
}

// 2^-ceil(bits/2) for a count of `bits` bits: at most the root, and at
// least half of it.
uint32_t belowTheRoot(uint32_t count) {
    int bits = 0;
    while (bits < 32 && (count >> bits) != 0) {
        ++bits;
    }
    return 1u << (32 - (bits + 1) / 2);
}

void countOneMore(CodelState *s) {
    s->count += 1;
    s->invSqrt = codelInvSqrtStep(s->count, s->invSqrt);
}

}  // namespace

void codelInit(CodelState *s, const QueueSettings &settings) {
    *s = CodelState{};
    s->targetNs = queueParamValue(settings, "target") * 1000;
    s->intervalNs = queueParamValue(settings, "interval") * 1000;
    s->invSqrt = UINT32_MAX;
}

uint32_t codelInvSqrtStep(uint32_t count, uint32_t invSqrt) {
    if (count <= 1) {
        return UINT32_MAX;
    }
    const uint64_t three = 3ULL << 32;
    uint64_t scaled = countTimesSquare(count, invSqrt);
    if (scaled > (2ULL << 32)) {
        // From this far above the root a step would overshoot towards 0.
        // The power of two just below the root is a start from which the
        // steps converge in a few.
        invSqrt = belowTheRoot(count);
        scaled = countTimesSquare(count, invSqrt);
    }
    // x' = x (3 - count x^2) / 2, the factor taken down two bits first so
    // that the product stays inside 64 bits.
    const uint64_t factor = (three - scaled) >> 2;
    const uint64_t next = (uint64_t(invSqrt) * factor) >> 31;
    return next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
}

int64_t codelControlLaw(int64_t tNs, int64_t intervalNs, uint32_t invSqrt) {
    // interval * invSqrt / 2^32 in two halves: an interval of seconds in
    // nanoseconds times 32 bits would not fit in 64.
    const uint64_t interval = static_cast<uint64_t>(intervalNs);
    const uint64_t high = (interval >> 32) * invSqrt;
    const uint64_t low = ((interval & 0xffffffffULL) * invSqrt) >> 32;
    return tNs + static_cast<int64_t>(high + low);
}

// The state machine: outside a dropping state, a head allowed to drop
// starts one (count taken up again when the last one ended lately); inside,
// every drop due by now is made while the heads stay above target.
QueuedDatagram *codelDequeue(WaitQueue *q, int64_t nowNs, DatagramChain *dropped) {
    CodelState *s = &q->codel;
    Head h = takeJudged(q, nowNs);
    if (h.d == nullptr) {
        s->dropping = false;
        return nullptr;
    }
    if (s->dropping) {
        if (!h.okToDrop) {
            s->dropping = false;
        }
        while (s->dropping && nowNs >= s->dropNextNs) {
            const bool marked = waitQueueSignal(q, h.d, dropped);
            countOneMore(s);
            if (marked) {
                s->dropNextNs = codelControlLaw(s->dropNextNs, s->intervalNs, s->invSqrt);
                return h.d;
            }
            h = takeJudged(q, nowNs);
            if (!h.okToDrop) {
                s->dropping = false;
            } else {
                s->dropNextNs = codelControlLaw(s->dropNextNs, s->intervalNs, s->invSqrt);
            }
        }
        return h.d;
    }
    if (h.okToDrop) {
        if (!waitQueueSignal(q, h.d, dropped)) {
            h = takeJudged(q, nowNs);
        }
        s->dropping = true;
        // A dropping state that ended a short while ago goes on from about
        // where it left off, rather than from one drop an interval.
        const uint32_t delta = s->count - s->lastCount;
        if (delta > 1 && nowNs - s->dropNextNs < 16 * s->intervalNs) {
            s->count = delta;
            s->invSqrt = codelInvSqrtStep(s->count, s->invSqrt);
        } else {
            s->count = 1;
            s->invSqrt = UINT32_MAX;
        }
        s->lastCount = s->count;
        s->dropNextNs = codelControlLaw(nowNs, s->intervalNs, s->invSqrt);
    }
    return h.d;
}
