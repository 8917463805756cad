// The disciplines that judge datagrams by their wait: CoDel's state machine
// row by row against a hand-worked sequence, its reciprocal square root,
// its drop spacing and first drop under a sender that never backs off;
// PIE's probability updates, burst allowance and seeded draws; ECN marks in
// place of drops for ECN-capable datagrams only.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "codel.h"
#include "pie.h"
#include "queuemodel.h"
#include "testsupport.h"
#include "waitqueue.h"

namespace {

const int64_t kMs = 1000 * 1000;
const uint8_t kNotEct = 0x00;
const uint8_t kEct0 = 0x02;
const uint8_t kEct1 = 0x01;
const uint8_t kCe = 0x03;

QueueSettings parsed(const char *text) {
    QueueSettings s{};
    std::string why;
    EXPECT_EQ(parseQueueSettings(text, &s, &why), 0) << why;
    return s;
}

double fraction(uint32_t q32) {
    return static_cast<double>(q32) / 4294967296.0;
}

// ---------------------------------------------------------------------------
// CoDel, row by row

// Before each row the queue is refilled with `waiting` datagrams of 1000
// wire bytes that all arrived `sojournMs` before the dequeue, so every head
// taken in the row has waited that long. The expected figures were worked
// out by hand from the published pseudocode with target 5 ms and interval
// 100 ms, the square roots by the same Newton steps in real numbers.
struct CodelRow {
    double atMs;
    double sojournMs;
    int waiting;
    bool dropping;
    uint32_t drops;
    uint32_t count;
    double dropNextMs;  // while dropping
};

class CodelSequence : public ::testing::Test {
   protected:
    void SetUp() override {
        waitQueueInit(&q, parsed("codel,packets=1000"));
        pool.resize(4096);
    }
    uint32_t run(const CodelRow &row) {
        while (waitQueueTakeHead(&q) != nullptr) {
        }
        const int64_t at = static_cast<int64_t>(row.atMs * kMs);
        for (int i = 0; i < row.waiting; ++i) {
            QueuedDatagram *d = &pool.at(used++);
            *d = QueuedDatagram{};
            d->arrivalNs = at - static_cast<int64_t>(row.sojournMs * kMs);
            d->wireBytes = 1000;
            d->tos = tos;
            DatagramChain none;
            chainInit(&none);
            EXPECT_TRUE(waitQueueEnqueue(&q, d, d->arrivalNs, &none));
        }
        DatagramChain dropped;
        chainInit(&dropped);
        sent = waitQueueDequeue(&q, at, &dropped);
        for (QueuedDatagram *d = dropped.head; d != nullptr; d = d->next) {
            EXPECT_TRUE(d->aqmDropped);
        }
        return dropped.count;
    }
    WaitQueue q;
    std::vector<QueuedDatagram> pool;
    size_t used = 0;
    uint8_t tos = kNotEct;
    QueuedDatagram *sent = nullptr;
};

TEST_F(CodelSequence, FollowsTheControlLawStepByStep) {
    const CodelRow rows[] = {
        {1, 1, 10, false, 0, 0, 0},          // below target
        {10, 10, 10, false, 0, 0, 0},        // above: dropping allowed from 110
        {109, 109, 10, false, 0, 0, 0},      // not yet an interval above
        {110, 110, 10, true, 1, 1, 210},     // a dropping state begins
        {209, 50, 10, true, 0, 1, 210},      // next drop not due
        {210, 50, 10, true, 1, 2, 260},      // 100 * 0.5 after the last
        {260, 50, 10, true, 1, 3, 316.25},   // 100 * 0.5625
        {400, 50, 10, true, 2, 5, 409.181636},  // two drops were due
        {405, 3, 10, false, 0, 5, 0},        // below target: the state ends
        {406, 20, 10, false, 0, 5, 0},       // above again
        {506, 20, 10, true, 1, 4, 555.014138},  // soon after: count goes on as 5 - 1
        {590, 20, 10, true, 1, 5, 599.097629},
        {800, 20, 10, true, 6, 11, 806.936885},
        {801, 3, 10, false, 0, 11, 0},
        {802, 20, 10, false, 0, 11, 0},
        {902, 20, 10, true, 1, 7, 937.582357},  // count goes on as 11 - 4
        {903, 20, 2, false, 0, 7, 0},        // a datagram's worth left: no drop, the state ends
        {5000, 3, 10, false, 0, 7, 0},
        {5001, 20, 10, false, 0, 7, 0},
        {5101, 20, 10, true, 1, 1, 5201},    // long after the last state: count starts afresh
    };
    for (const CodelRow &row : rows) {
        SCOPED_TRACE(testing::Message() << "at " << row.atMs << " ms");
        EXPECT_EQ(run(row), row.drops);
        EXPECT_NE(sent, nullptr);
        EXPECT_EQ(q.codel.dropping, row.dropping);
        EXPECT_EQ(q.codel.count, row.count);
        if (row.dropping) {
            EXPECT_NEAR(static_cast<double>(q.codel.dropNextNs) / kMs, row.dropNextMs, 1e-5);
        }
    }
    EXPECT_EQ(waitQueueStats(&q).aqmMarks, 0u);
}

struct EcnCase {
    const char *name;
    const char *settings;
    uint8_t tos;
    uint32_t drops;
    uint64_t marks;
    uint8_t sentTos;
};

class CodelEcn : public CodelSequence, public ::testing::WithParamInterface<EcnCase> {
   protected:
    void SetUp() override {
        waitQueueInit(&q, parsed(GetParam().settings));
        pool.resize(64);
        tos = GetParam().tos;
    }
};

// The first signal of a dropping state: a mark on the head itself for an
// ECN-capable datagram (the head then leaves, marked), a drop otherwise.
TEST_P(CodelEcn, MarksOnlyWhatCanTakeAMark) {
    run({10, 10, 10, false, 0, 0, 0});
    EXPECT_EQ(run({110, 110, 10, true, 0, 0, 0}), GetParam().drops);
    EXPECT_TRUE(q.codel.dropping);
    EXPECT_EQ(q.codel.count, 1u);
    EXPECT_EQ(waitQueueStats(&q).aqmMarks, GetParam().marks);
    EXPECT_EQ(waitQueueStats(&q).aqmPackets, GetParam().drops);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->tos, GetParam().sentTos);
}

INSTANTIATE_TEST_SUITE_P(
    Codepoints, CodelEcn,
    ::testing::Values(EcnCase{"Ect0Marked", "codel,ecn,packets=100", kEct0, 0, 1, kCe},
                      EcnCase{"Ect1Marked", "codel,ecn,packets=100", kEct1, 0, 1, kCe},
                      EcnCase{"DscpKeptWithTheMark", "codel,ecn,packets=100", 0xb8 | kEct0, 0, 1,
                              0xb8 | kCe},
                      EcnCase{"NotEctDropped", "codel,ecn,packets=100", kNotEct, 1, 0, kNotEct},
                      EcnCase{"CeAlreadyDropped", "codel,ecn,packets=100", kCe, 1, 0, kCe},
                      EcnCase{"EctWithoutEcnDropped", "codel,packets=100", kEct0, 1, 0, kEct0}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// CoDel's square root

class InvSqrt : public ::testing::TestWithParam<uint32_t> {};

// Repeated steps at one count settle on the root, from the usual start and
// from one far above it.
TEST_P(InvSqrt, StepsSettleOnTheReciprocalRoot) {
    const uint32_t count = GetParam();
    const double root = 1.0 / sqrt(static_cast<double>(count));
    for (uint32_t start : {UINT32_MAX, UINT32_MAX / 2, 1u << 20}) {
        uint32_t x = start;
        for (int i = 0; i < 64; ++i) {
            x = codelInvSqrtStep(count, x);
        }
        EXPECT_NEAR(fraction(x), root, 1e-8) << "from " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, InvSqrt, ::testing::Values(2u, 3u, 4u, 100u, 65536u, 4000000000u));

TEST(CodelControlLaw, AddsIntervalTimesTheRootWithoutOverflow) {
    // Ten seconds in nanoseconds is beyond 32 bits.
    const int64_t interval = 10000 * kMs;
    EXPECT_EQ(codelControlLaw(7, interval, UINT32_MAX), 7 + interval - 3);
    EXPECT_NEAR(static_cast<double>(codelControlLaw(0, interval, 1u << 31)), interval / 2.0, 1.0);
    EXPECT_EQ(codelInvSqrtStep(1, 12345), UINT32_MAX);
}

// ---------------------------------------------------------------------------
// Under a load that never backs off

const uint64_t k10Mbit = 10000000ULL * 1000;

struct LoadResult {
    std::vector<int64_t> aqmDrops;  // moments of the discipline's drops
    std::vector<int64_t> sojourns;  // per start
    std::vector<int64_t> starts;
    uint64_t marks;
    uint64_t limitDrops;
    std::vector<uint8_t> sentTos;
};

// 1000-byte datagrams (1040 on the wire: 0.832 ms on a 10 Mb/s link) every
// gapNs for durationNs, then the queue drains.
LoadResult load(const char *settings, int64_t gapNs, int64_t durationNs, uint8_t tos = kNotEct,
                unsigned seed = 1) {
    QueueModel m;
    QueueModelConfig config{parsed(settings), k10Mbit, 0, false, kDefaultMaxMemory};
    queueModelInit(&m, config);
    queueModelSeed(&m, seed);
    const size_t n = static_cast<size_t>(durationNs / gapNs) + 1;
    std::vector<QueuedDatagram> pool(n);
    LoadResult r{};
    auto collect = [&r](DatagramChain *dropped, int64_t at) {
        while (QueuedDatagram *d = chainTake(dropped)) {
            if (d->aqmDropped) {
                r.aqmDrops.push_back(at);
            } else {
                r.limitDrops += 1;
            }
        }
    };
    auto catchUp = [&](int64_t now) {
        while (queueModelCanStart(&m, now)) {
            DatagramChain dropped;
            chainInit(&dropped);
            Start s;
            const int64_t at = queueModelLinkFreeAt(&m);
            const bool started = queueModelStartNext(&m, now, 0, &s, &dropped);
            collect(&dropped, at);
            if (!started) {
                break;
            }
            r.sojourns.push_back(s.startNs - s.datagram->arrivalNs);
            r.starts.push_back(s.startNs);
            r.sentTos.push_back(s.datagram->tos);
            queueModelDeliver(&m, s.datagram);
        }
    };
    for (size_t i = 0; i < n; ++i) {
        const int64_t now = static_cast<int64_t>(i) * gapNs;
        catchUp(now);
        QueuedDatagram *d = &pool[i];
        *d = QueuedDatagram{};
        d->arrivalNs = now;
        d->wireBytes = wireBytes(1000, false, 0);
        d->payloadBytes = 1000;
        d->tos = tos;
        DatagramChain dropped;
        chainInit(&dropped);
        queueModelArrive(&m, d, now, &dropped);
        collect(&dropped, now);
        catchUp(now);
    }
    catchUp(durationNs + 100000 * kMs);
    r.marks = queueModelWaitStats(&m).aqmMarks;
    return r;
}

// Twice the link's rate: a datagram every 0.416 ms.
const int64_t kTwiceTheRate = 416000;

TEST(CodelUnderLoad, FirstDropOnlyAfterAnIntervalAboveTarget) {
    const LoadResult r = load("codel,packets=100000", kTwiceTheRate, 3000 * kMs);
    ASSERT_FALSE(r.aqmDrops.empty());
    int64_t firstAbove = -1;
    for (size_t i = 0; i < r.sojourns.size(); ++i) {
        if (r.sojourns[i] >= 5 * kMs) {
            firstAbove = r.starts[i];
            break;
        }
    }
    ASSERT_GE(firstAbove, 0);
    EXPECT_GE(r.aqmDrops.front(), firstAbove + 100 * kMs);
    // ...and not much later: the next dequeue an interval on drops.
    EXPECT_LE(r.aqmDrops.front(), firstAbove + 102 * kMs);
    EXPECT_EQ(r.limitDrops, 0u);
}

// With the delay held above target the drops come ever closer, each
// interval/sqrt(count) after the last (count: the drops so far), to within
// one serialisation (a drop waits for a dequeue) once the root's first
// rough steps are past.
TEST(CodelUnderLoad, SpacesDropsByIntervalOverRootOfCount) {
    const LoadResult r = load("codel,packets=100000", kTwiceTheRate, 3000 * kMs);
    ASSERT_GT(r.aqmDrops.size(), 40u);
    const double slot = 0.832;
    for (size_t k = 16; k < 40; ++k) {
        const double gap = static_cast<double>(r.aqmDrops[k] - r.aqmDrops[k - 1]) / kMs;
        const double ideal = 100.0 / sqrt(static_cast<double>(k));
        EXPECT_NEAR(gap, ideal, slot + ideal * 0.01) << "drop " << k + 1;
    }
}

TEST(CodelUnderLoad, EcnCapableLoadIsMarkedNotDropped) {
    const LoadResult r = load("codel,ecn,packets=100000", kTwiceTheRate, 1000 * kMs, kEct0);
    EXPECT_TRUE(r.aqmDrops.empty());
    EXPECT_GT(r.marks, 10u);
    uint64_t ce = 0;
    for (uint8_t tos : r.sentTos) {
        ce += tos == kCe ? 1 : 0;
    }
    EXPECT_EQ(ce, r.marks);
}

// ---------------------------------------------------------------------------
// PIE

struct PieUpdateCase {
    const char *name;
    double prob;
    double oldMs;
    double qdelayMs;
    double expected;
};

class PieUpdate : public ::testing::TestWithParam<PieUpdateCase> {};

// Defaults: target 15 ms, alpha 0.125, beta 1.25. Worked by hand:
// p = alpha (qdelay - target) + beta (qdelay - old), in seconds, divided by
// the step of the probability's decade.
TEST_P(PieUpdate, StepsByDelayAndItsChangeScaledByTheProbability) {
    PieState s;
    pieInit(&s, parsed("pie,packets=10"));
    s.dropProb = GetParam().prob;
    s.qdelayOldNs = static_cast<int64_t>(GetParam().oldMs * kMs);
    pieUpdate(&s, static_cast<int64_t>(GetParam().qdelayMs * kMs));
    EXPECT_NEAR(s.dropProb, GetParam().expected, 1e-12);
    EXPECT_EQ(s.qdelayOldNs, static_cast<int64_t>(GetParam().qdelayMs * kMs));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PieUpdate,
    ::testing::Values(
        PieUpdateCase{"FromZeroByOver2048", 0, 0, 30, 0.039375 / 2048},
        PieUpdateCase{"BelowOneIn10000By128", 0.00005, 15, 25, 0.00005 + 0.01375 / 128},
        PieUpdateCase{"SteadyAtTargetStays", 0.0005, 15, 15, 0.0005},
        PieUpdateCase{"BelowOneIn10By2", 0.05, 20, 25, 0.05 + 0.0075 / 2},
        PieUpdateCase{"HighClimbsAtMost2Percent", 0.5, 10, 100, 0.52},
        PieUpdateCase{"HighFallsInFull", 0.5, 100, 20, 0.5 + 0.125 * 0.005 - 1.25 * 0.08},
        PieUpdateCase{"IdleDecays", 0.3, 0, 0, (0.3 - 0.001875) * 0.98},
        PieUpdateCase{"HeldAtZero", 0.001, 40, 0, 0},
        PieUpdateCase{"HeldAtOne", 0.99, 100, 200, 1}),
    testsupport::CaseName());

TEST(PieBurst, AllowanceFallsByTupdateAndComesBackWhenQuiet) {
    PieState s;
    pieInit(&s, parsed("pie,packets=10"));
    EXPECT_EQ(s.burstNs, 150 * kMs);
    pieUpdate(&s, 40 * kMs);
    EXPECT_EQ(s.burstNs, 135 * kMs);
    for (int i = 0; i < 20; ++i) {
        pieUpdate(&s, 40 * kMs);
    }
    EXPECT_EQ(s.burstNs, 0);
    // Quiet, and the probability decayed to nothing: the allowance is back.
    s.dropProb = 0;
    s.qdelayOldNs = 0;
    pieUpdate(&s, 0);
    EXPECT_EQ(s.burstNs, 150 * kMs);
}

TEST(PieUnderLoad, ShortBurstPassesLongOverloadIsDropped) {
    // 100 ms at twice the rate: a queue of 50 ms, well above target, but
    // within the allowance.
    const LoadResult burst = load("pie,packets=100000", kTwiceTheRate, 100 * kMs);
    EXPECT_TRUE(burst.aqmDrops.empty());
    const LoadResult overload = load("pie,packets=100000", kTwiceTheRate, 3000 * kMs);
    ASSERT_FALSE(overload.aqmDrops.empty());
    EXPECT_GE(overload.aqmDrops.front(), 150 * kMs);
}

// Holding a queue at twice the rate takes half the arrivals: the
// probability settles where the delay stays near the target.
TEST(PieUnderLoad, HoldsTheDelayNearTarget) {
    const LoadResult r = load("pie,packets=100000", kTwiceTheRate, 8000 * kMs);
    std::vector<int64_t> late(r.sojourns.begin() + static_cast<long>(r.sojourns.size() / 2),
                              r.sojourns.end());
    std::sort(late.begin(), late.end());
    const double median = static_cast<double>(late[late.size() / 2]) / kMs;
    EXPECT_GT(median, 5.0);
    EXPECT_LT(median, 40.0);
    EXPECT_EQ(r.limitDrops, 0u);
}

TEST(PieUnderLoad, TheSeedReplaysTheDrops) {
    const LoadResult a = load("pie,packets=100000", kTwiceTheRate, 2000 * kMs, kNotEct, 7);
    const LoadResult b = load("pie,packets=100000", kTwiceTheRate, 2000 * kMs, kNotEct, 7);
    const LoadResult c = load("pie,packets=100000", kTwiceTheRate, 2000 * kMs, kNotEct, 8);
    ASSERT_FALSE(a.aqmDrops.empty());
    EXPECT_EQ(a.aqmDrops, b.aqmDrops);
    EXPECT_NE(a.aqmDrops, c.aqmDrops);
}

TEST(PieUnderLoad, MarksEcnCapableWhileTheProbabilityIsLow) {
    // A little over the rate: the probability stays low, every signal a mark.
    const LoadResult r = load("pie,ecn,packets=100000", 800000, 4000 * kMs, kEct1);
    EXPECT_GT(r.marks, 0u);
    const LoadResult plain = load("pie,ecn,packets=100000", 800000, 4000 * kMs, kNotEct);
    EXPECT_EQ(plain.marks, 0u);
    EXPECT_FALSE(plain.aqmDrops.empty());
}

}  // namespace
