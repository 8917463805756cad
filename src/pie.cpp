#include "pie.h"

#include "queuesettings.h"
#include "waitqueue.h"

namespace {

// With less than two datagrams of this size waiting, a drop would idle the
// link for nothing.
const uint64_t kPieMeanPacketBytes = 1500;
// Above this probability an ECN-capable sender that keeps the queue full is
// dropped all the same: marks it ignores would let it hold the queue.
const double kPieMarkCeiling = 0.1;
// After a long idle or hold, older updates than these are skipped: the
// probability has long decayed to nothing, and the catch-up stays bounded.
const int64_t kPieMaxCatchUp = 2048;

// Small probabilities move in small steps, so that a queue that is only just
// above target does not drop a flow at once.
double scaledStep(double p, double dropProb) {
    if (dropProb < 0.000001) {
        return p / 2048;
    }
    if (dropProb < 0.00001) {
        return p / 512;
    }
    if (dropProb < 0.0001) {
        return p / 128;
    }
    if (dropProb < 0.001) {
        return p / 32;
    }
    if (dropProb < 0.01) {
        return p / 8;
    }
    if (dropProb < 0.1) {
        return p / 2;
    }
    return p;
}

int64_t headDelay(const WaitQueue *q, int64_t atNs) {
    const QueuedDatagram *head = q->waiting.head;
    if (head == nullptr || atNs < head->arrivalNs) {
        return 0;
    }
    return atNs - head->arrivalNs;
}

void catchUp(WaitQueue *q, int64_t nowNs) {
    PieState *s = &q->pie;
    if (!s->started) {
        s->started = true;
        s->nextUpdateNs = nowNs + s->tupdateNs;
        return;
    }
    if (nowNs < s->nextUpdateNs) {
        return;
    }
    const int64_t due = (nowNs - s->nextUpdateNs) / s->tupdateNs + 1;
    if (due > kPieMaxCatchUp) {
        s->nextUpdateNs += (due - kPieMaxCatchUp) * s->tupdateNs;
    }
    for (; s->nextUpdateNs <= nowNs; s->nextUpdateNs += s->tupdateNs) {
        pieUpdate(s, headDelay(q, s->nextUpdateNs));
    }
}

double uniform(PieState *s) {
    return static_cast<double>(randNext(&s->draws)) / 2147483648.0;
}

bool dropEarly(WaitQueue *q) {
    PieState *s = &q->pie;
    if (s->burstNs > 0) {
        return false;
    }
    if (s->qdelayOldNs < s->targetNs / 2 && s->dropProb < 0.2) {
        return false;
    }
    if (waitQueueBytes(q) <= 2 * kPieMeanPacketBytes) {
        return false;
    }
    if (s->dropProb == 0) {
        s->accuProb = 0;
    }
    s->accuProb += s->dropProb;
    if (s->accuProb < 0.85) {
        return false;
    }
    if (s->accuProb >= 8.5 || uniform(s) < s->dropProb) {
        s->accuProb = 0;
        return true;
    }
    return false;
}

}  // namespace

void pieInit(PieState *s, const QueueSettings &settings) {
    *s = PieState{};
    s->targetNs = queueParamValue(settings, "target") * 1000;
    s->tupdateNs = queueParamValue(settings, "tupdate") * 1000;
    s->maxBurstNs = queueParamValue(settings, "max_burst") * 1000;
    s->alpha = static_cast<double>(queueParamValue(settings, "alpha")) / 1000.0;
    s->beta = static_cast<double>(queueParamValue(settings, "beta")) / 1000.0;
    s->burstNs = s->maxBurstNs;
    randStreamSeed(&s->draws, 0);
}

void pieSeed(PieState *s, unsigned seed) {
    randStreamSeed(&s->draws, seed);
}

void pieUpdate(PieState *s, int64_t qdelayNs) {
    // alpha and beta are per second; the delays are in nanoseconds.
    const double off = static_cast<double>(qdelayNs - s->targetNs);
    const double moved = static_cast<double>(qdelayNs - s->qdelayOldNs);
    double p = scaledStep((s->alpha * off + s->beta * moved) * 1e-9, s->dropProb);
    // Once it is high, it climbs by at most 2% an update.
    if (s->dropProb >= 0.1 && p > 0.02) {
        p = 0.02;
    }
    s->dropProb += p;
    if (qdelayNs == 0 && s->qdelayOldNs == 0) {
        s->dropProb *= 0.98;
    }
    s->dropProb = s->dropProb < 0 ? 0 : (s->dropProb > 1 ? 1 : s->dropProb);
    s->burstNs = s->burstNs > s->tupdateNs ? s->burstNs - s->tupdateNs : 0;
    if (s->dropProb == 0 && qdelayNs < s->targetNs / 2 && s->qdelayOldNs < s->targetNs / 2) {
        s->burstNs = s->maxBurstNs;
    }
    s->qdelayOldNs = qdelayNs;
}

bool pieEnqueue(WaitQueue *q, QueuedDatagram *d, int64_t nowNs, DatagramChain *dropped) {
    catchUp(q, nowNs);
    if (!waitQueueFits(q, d)) {
        waitQueueDropAtLimit(q, d, dropped);
        return false;
    }
    if (dropEarly(q)) {
        if (q->pie.dropProb > kPieMarkCeiling) {
            waitQueueDropByAqm(q, d, dropped);
            return false;
        }
        if (!waitQueueSignal(q, d, dropped)) {
            return false;
        }
    }
    waitQueueAppend(q, d);
    return true;
}

QueuedDatagram *pieDequeue(WaitQueue *q, int64_t nowNs, DatagramChain *) {
    catchUp(q, nowNs);
    return waitQueueTakeHead(q);
}
