// The queue model of a link: the wait for the link, serialisation then
// propagation, the limits of both kinds and the order of their drops, jitter
// that keeps the order, limits lowered mid-run, the memory ceiling, the
// peaks, and the long-run rate exact to the nanosecond.
#include <gtest/gtest.h>

#include <math.h>

#include <deque>
#include <string>
#include <vector>

#include "queuemodel.h"
#include "rate.h"
#include "testsupport.h"

namespace {

const int64_t kUs = 1000;
const int64_t kMs = 1000 * kUs;
const int64_t kSec = 1000 * kMs;
// At 8 mbit one wire byte holds the link for exactly one microsecond.
const uint64_t k8Mbit = 8000000ULL * 1000;

QueueSettings specOf(QueueKind kind, uint64_t bytes, uint64_t packets) {
    QueueSettings settings{};
    settings.kind = kind;
    settings.limitBytes = bytes;
    settings.limitPackets = packets;
    return settings;
}

// One link driven as the emulator drives it: a catch-up before and after
// each arrival, one jitter drawn per start, drops collected by index.
class ModelRun {
   public:
    ModelRun(const QueueSettings &settings, uint64_t millibits, int64_t delayNs, bool reorder = false,
             uint64_t memory = kDefaultMaxMemory, size_t capacity = 64)
        : pool_(capacity) {
        QueueModelConfig config{settings, millibits, delayNs, reorder, memory};
        queueModelInit(&model, config);
    }

    // Datagram n (in arrival order) of wire size `wire` and payload `payload`
    // (the wire size when 0) arrives at now.
    Arrival arrive(int64_t now, uint32_t wire, uint32_t payload = 0) {
        catchUp(now);
        QueuedDatagram *d = &pool_.at(next_++);
        *d = QueuedDatagram{};
        d->arrivalNs = now;
        d->wireBytes = wire;
        d->payloadBytes = payload != 0 ? payload : wire;
        DatagramChain chain;
        chainInit(&chain);
        Arrival result = queueModelArrive(&model, d, now, &chain);
        collect(&chain);
        catchUp(now);
        return result;
    }

    void catchUp(int64_t now) {
        DatagramChain chain;
        chainInit(&chain);
        while (queueModelCanStart(&model, now)) {
            int64_t jitter = 0;
            if (!jitters.empty()) {
                jitter = jitters.front();
                jitters.pop_front();
            }
            Start start;
            ASSERT_TRUE(queueModelStartNext(&model, now, jitter, &start, &chain));
            starts.push_back(start);
        }
        collect(&chain);
    }

    void deliver(int n) {
        queueModelDeliver(&model, &pool_.at(n));
    }

    int indexOf(const QueuedDatagram *d) const {
        return static_cast<int>(d - pool_.data());
    }

    std::vector<int> startedIndices() const {
        std::vector<int> out;
        for (const Start &s : starts) {
            out.push_back(indexOf(s.datagram));
        }
        return out;
    }

    QueueModel model;
    std::vector<int> dropped;  // in the order they were handed back
    std::vector<Start> starts;
    std::deque<int64_t> jitters;

   private:
    void collect(DatagramChain *chain) {
        while (QueuedDatagram *d = chainTake(chain)) {
            dropped.push_back(indexOf(d));
        }
    }

    std::vector<QueuedDatagram> pool_;
    size_t next_ = 0;
};

TEST(QueueModel, SerialisesThenPropagates) {
    ModelRun run(specOf(QueueKind::DropTail, 0, 10), k8Mbit, 10 * kMs);
    EXPECT_EQ(run.arrive(1 * kSec, 1000), Arrival::Queued);
    ASSERT_EQ(run.starts.size(), 1u);
    EXPECT_EQ(run.starts[0].startNs, 1 * kSec);
    EXPECT_EQ(run.starts[0].endNs, 1 * kSec + 1 * kMs);
    EXPECT_EQ(run.starts[0].departNs, 1 * kSec + 11 * kMs);
    EXPECT_EQ(run.starts[0].datagram->departNs, run.starts[0].departNs);
    EXPECT_EQ(queueModelLinkFreeAt(&run.model), 1 * kSec + 1 * kMs);
}

struct WaitCase {
    const char *name;
    std::vector<int64_t> arrivals;  // at 8 mbit, 1000 wire bytes each: 1 ms on the link
    std::vector<int64_t> startsAt;
};

class WaitForTheLink : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForTheLink, StartsWhenBothTheDatagramAndTheLinkAreThere) {
    ModelRun run(specOf(QueueKind::DropTail, 0, 100), k8Mbit, 5 * kMs);
    for (int64_t at : GetParam().arrivals) {
        ASSERT_EQ(run.arrive(at, 1000), Arrival::Queued);
    }
    // The link timer fires late, long after the last end: the waiting ones
    // still start at the link's exact free times.
    run.catchUp(100 * kSec);
    ASSERT_EQ(run.starts.size(), GetParam().startsAt.size());
    for (size_t i = 0; i < run.starts.size(); ++i) {
        EXPECT_EQ(run.starts[i].startNs, GetParam().startsAt[i]) << i;
        EXPECT_EQ(run.starts[i].endNs, GetParam().startsAt[i] + 1 * kMs) << i;
        EXPECT_EQ(run.starts[i].departNs, GetParam().startsAt[i] + 6 * kMs) << i;
        EXPECT_EQ(run.indexOf(run.starts[i].datagram), static_cast<int>(i));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, WaitForTheLink,
    ::testing::Values(
        WaitCase{"BackToBack", {kSec, kSec, kSec}, {kSec, kSec + kMs, kSec + 2 * kMs}},
        WaitCase{"MidSerialisation", {kSec, kSec + 300 * kUs}, {kSec, kSec + kMs}},
        WaitCase{"AtTheFreeTime", {kSec, kSec + kMs}, {kSec, kSec + kMs}},
        WaitCase{"AfterAnIdleSpell",
                 {kSec, kSec + 5 * kMs, kSec + 5 * kMs},
                 {kSec, kSec + 5 * kMs, kSec + 6 * kMs}}),
    testsupport::CaseName());

TEST(QueueModel, StartsNothingWhileTheLinkIsBusy) {
    ModelRun run(specOf(QueueKind::DropTail, 0, 10), k8Mbit, 0);
    run.arrive(0, 1000);
    run.arrive(0, 1000);
    Start start;
    DatagramChain chain;
    chainInit(&chain);
    EXPECT_FALSE(queueModelCanStart(&run.model, kMs - 1));
    EXPECT_FALSE(queueModelStartNext(&run.model, kMs - 1, 0, &start, &chain));
    EXPECT_EQ(waitQueuePackets(&run.model.wait), 1u);
    EXPECT_TRUE(queueModelStartNext(&run.model, kMs, 0, &start, &chain));
    EXPECT_EQ(start.startNs, kMs);
    EXPECT_FALSE(queueModelStartNext(&run.model, 5 * kMs, 0, &start, &chain));
}

struct LimitCase {
    const char *name;
    QueueKind kind;
    uint64_t bytes;
    uint64_t packets;
    std::vector<uint32_t> sizes;  // all arriving at 0; the first takes the link at once
    std::vector<int> dropped;     // in the order handed back
    std::vector<int> started;     // the order of serialisation, to the end
};

class LimitDrops : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitDrops, DropWhatDoesNotFitInTheirKindsOrder) {
    const LimitCase &c = GetParam();
    ModelRun run(specOf(c.kind, c.bytes, c.packets), k8Mbit, 0);
    uint64_t droppedBytes = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        run.arrive(0, c.sizes[i]);
    }
    for (int n : c.dropped) {
        droppedBytes += c.sizes[static_cast<size_t>(n)];
    }
    EXPECT_EQ(run.dropped, c.dropped);
    const WaitQueueStats &stats = queueModelWaitStats(&run.model);
    EXPECT_EQ(stats.congestionPackets, c.dropped.size());
    EXPECT_EQ(stats.congestionBytes, droppedBytes);
    EXPECT_EQ(queueModelStats(&run.model).memoryPackets, 0u);
    run.catchUp(100 * kSec);
    EXPECT_EQ(run.startedIndices(), c.started);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitDrops,
    ::testing::Values(
        LimitCase{
            "TailPackets", QueueKind::DropTail, 0, 2, {100, 100, 100, 100, 100}, {3, 4}, {0, 1, 2}},
        // Exactly at bytes= is in; a smaller one still fits after a refusal.
        LimitCase{"TailBytes",
                  QueueKind::DropTail,
                  2500,
                  0,
                  {1000, 1000, 1000, 1500, 500},
                  {3},
                  {0, 1, 2, 4}},
        LimitCase{"TailBothPacketsFirst",
                  QueueKind::DropTail,
                  10000,
                  2,
                  {10, 10, 10, 10},
                  {3},
                  {0, 1, 2}},
        LimitCase{"TailBothBytesFirst", QueueKind::DropTail, 150, 10, {100, 100, 100}, {2}, {0, 1}},
        LimitCase{
            "HeadPackets", QueueKind::DropHead, 0, 2, {100, 100, 100, 100, 100}, {1, 2}, {0, 3, 4}},
        // The oldest go, one by one, until the newest fits.
        LimitCase{"HeadBytesSeveral",
                  QueueKind::DropHead,
                  3000,
                  0,
                  {1000, 1000, 1000, 1000, 2500},
                  {1, 2, 3},
                  {0, 4}},
        LimitCase{"HeadBytesOne",
                  QueueKind::DropHead,
                  3000,
                  0,
                  {1000, 1000, 1000, 1000, 1000},
                  {1},
                  {0, 2, 3, 4}},
        // No number of drops lets it in: it alone goes.
        LimitCase{"HeadTooLargeAlone",
                  QueueKind::DropHead,
                  3000,
                  0,
                  {1000, 1000, 3001, 500},
                  {2},
                  {0, 1, 3}}),
    testsupport::CaseName());

struct JitterCase {
    const char *name;
    bool reorder;
    std::vector<int64_t> jitters;  // one per datagram, 1000 wire bytes each at 0
    std::vector<int64_t> departs;
};

class JitteredDepartures : public ::testing::TestWithParam<JitterCase> {};

TEST_P(JitteredDepartures, KeepTheOrderUnlessReorderingIsOn) {
    const JitterCase &c = GetParam();
    ModelRun run(specOf(QueueKind::DropTail, 0, 100), k8Mbit, 10 * kMs, c.reorder);
    run.jitters.assign(c.jitters.begin(), c.jitters.end());
    for (size_t i = 0; i < c.jitters.size(); ++i) {
        run.arrive(0, 1000);
    }
    run.catchUp(100 * kSec);
    ASSERT_EQ(run.starts.size(), c.departs.size());
    for (size_t i = 0; i < c.departs.size(); ++i) {
        EXPECT_EQ(run.starts[i].departNs, c.departs[i]) << i;
        // Jitter moves the departure, never the serialisation.
        EXPECT_EQ(run.starts[i].endNs, static_cast<int64_t>(i + 1) * kMs) << i;
    }
}

// Ends at 1, 2, 3, 4, 5 ms; the delay is 10 ms.
INSTANTIATE_TEST_SUITE_P(
    Jitter, JitteredDepartures,
    ::testing::Values(JitterCase{"Ordered",
                                 false,
                                 {5 * kMs, -5 * kMs, 0, -9 * kMs, 1 * kMs},
                                 {16 * kMs, 16 * kMs, 16 * kMs, 16 * kMs, 16 * kMs}},
                      JitterCase{"OrderedCatchesUp",
                                 false,
                                 {2 * kMs, 0, -1 * kMs, 3 * kMs},
                                 {13 * kMs, 13 * kMs, 13 * kMs, 17 * kMs}},
                      JitterCase{"Reordering",
                                 true,
                                 {5 * kMs, -5 * kMs, 0, -9 * kMs, 1 * kMs},
                                 {16 * kMs, 7 * kMs, 13 * kMs, 5 * kMs, 16 * kMs}},
                      // A draw below minus the delay propagates for no time, not less.
                      JitterCase{
                          "NeverBeforeTheEnd", true, {-20 * kMs, -11 * kMs}, {1 * kMs, 2 * kMs}}),
    testsupport::CaseName());

struct LoweredCase {
    const char *name;
    QueueKind kind;
    Arrival atTheLimit;        // an arrival with the backlog back at the new limit
    std::vector<int> dropped;  // in the order handed back
    std::vector<int> started;
};

class LoweredLimit : public ::testing::TestWithParam<LoweredCase> {};

TEST_P(LoweredLimit, DropsNothingHeldAndRefusesWhileOverIt) {
    const LoweredCase &c = GetParam();
    ModelRun run(specOf(c.kind, 0, 10), k8Mbit, 0);
    for (int i = 0; i < 6; ++i) {
        run.arrive(0, 1000);  // 0 on the link, 1..5 waiting
    }
    queueModelSetLimits(&run.model, 0, 2);
    EXPECT_TRUE(run.dropped.empty());
    EXPECT_EQ(waitQueuePackets(&run.model.wait), 5u);
    // Over the new limit: the arrival is refused, whatever the kind, and
    // none of the five waiting pays for the lowered limit.
    EXPECT_EQ(run.arrive(10, 1000), Arrival::Congestion);
    EXPECT_EQ(run.dropped, std::vector<int>{6});
    // 1, 2 and 3 leave for the link; 4 and 5 wait, at the limit: from here
    // on each kind drops as it always does.
    run.catchUp(3 * kMs);
    EXPECT_EQ(run.arrive(3 * kMs, 1000), c.atTheLimit);
    run.catchUp(4 * kMs);
    EXPECT_EQ(run.arrive(4 * kMs, 1000), Arrival::Queued);
    run.catchUp(100 * kSec);
    EXPECT_EQ(run.startedIndices(), c.started);
    EXPECT_EQ(run.dropped, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LoweredLimit,
    ::testing::Values(
        LoweredCase{
            "DropTail", QueueKind::DropTail, Arrival::Congestion, {6, 7}, {0, 1, 2, 3, 4, 5, 8}},
        LoweredCase{
            "DropHead", QueueKind::DropHead, Arrival::Queued, {6, 4}, {0, 1, 2, 3, 5, 7, 8}}),
    testsupport::CaseName());

TEST(MemoryCeiling, CountsAllHeldAndDropsNewcomersApart) {
    // 3000 payload bytes of memory; a long delay keeps what was sent held.
    ModelRun run(specOf(QueueKind::DropTail, 0, 100), k8Mbit, 1 * kSec, false, 3000);
    EXPECT_EQ(run.arrive(0, 1028, 1000), Arrival::Queued);  // 0 in the delay line
    EXPECT_EQ(run.arrive(0, 1028, 1000), Arrival::Queued);  // 1 waiting
    EXPECT_EQ(run.arrive(0, 1028, 1000), Arrival::Queued);  // exactly at the ceiling
    EXPECT_EQ(run.arrive(0, 29, 1), Arrival::Memory);
    EXPECT_EQ(queueModelHeldBytes(&run.model), 3000u);
    run.catchUp(10 * kMs);  // all three in the delay line now
    EXPECT_EQ(queueModelLineBytes(&run.model), 3000u);
    EXPECT_EQ(run.arrive(10 * kMs, 528, 500), Arrival::Memory);
    run.deliver(0);
    EXPECT_EQ(run.arrive(10 * kMs, 1028, 1000), Arrival::Queued);
    EXPECT_EQ(run.arrive(10 * kMs, 29, 1), Arrival::Memory);
    const QueueModelStats &stats = queueModelStats(&run.model);
    EXPECT_EQ(stats.memoryPackets, 3u);
    EXPECT_EQ(stats.memoryBytes, 502u);
    EXPECT_EQ(stats.admitted, 4u);
    EXPECT_EQ(queueModelWaitStats(&run.model).congestionPackets, 0u);
    EXPECT_EQ(run.dropped, (std::vector<int>{3, 4, 6}));
}

TEST(MemoryCeiling, CongestionDropsGiveTheirMemoryBack) {
    ModelRun run(specOf(QueueKind::DropHead, 0, 1), k8Mbit, 0, false, 3000);
    run.arrive(0, 1000);                              // on the link
    run.arrive(0, 1000);                              // waiting
    EXPECT_EQ(run.arrive(0, 1000), Arrival::Queued);  // drops 1 to wait
    EXPECT_EQ(queueModelHeldBytes(&run.model), 2000u);
    // Were 1's bytes still counted, this one would meet the ceiling.
    EXPECT_EQ(run.arrive(0, 1000), Arrival::Queued);  // drops 2
    EXPECT_EQ(run.dropped, (std::vector<int>{1, 2}));
    EXPECT_EQ(queueModelHeldBytes(&run.model), 2000u);
    ModelRun tail(specOf(QueueKind::DropTail, 0, 1), k8Mbit, 0, false, 3000);
    tail.arrive(0, 1000);
    tail.arrive(0, 1000);
    EXPECT_EQ(tail.arrive(0, 1000), Arrival::Congestion);
    EXPECT_EQ(queueModelHeldBytes(&tail.model), 2000u);
    EXPECT_EQ(tail.arrive(0, 1000), Arrival::Congestion);  // not Memory
}

TEST(QueueModelPeaks, KeepTheLargestWaitingAndHeldInTheLine) {
    ModelRun run(specOf(QueueKind::DropTail, 0, 100), k8Mbit, 3 * kMs);
    run.arrive(0, 1000);
    run.arrive(0, 500);
    run.arrive(0, 700);    // waiting: 1200 bytes, 2 packets
    run.catchUp(2 * kMs);  // 1 left the queue at 1 ms, 2 at 1.5 ms
    run.deliver(0);        // departs at 4 ms; here early, to shrink the line
    run.catchUp(100 * kSec);
    run.arrive(200 * kSec, 300);
    const WaitQueueStats &wait = queueModelWaitStats(&run.model);
    EXPECT_EQ(wait.peakBytes, 1200u);
    EXPECT_EQ(wait.peakPackets, 2u);
    const QueueModelStats &model = queueModelStats(&run.model);
    EXPECT_EQ(model.peakLineBytes, 2200u);
    EXPECT_EQ(model.peakLinePackets, 3u);
}

struct WireCase {
    const char *name;
    uint32_t payload;
    bool ipv6;
    int overhead;
    uint32_t wire;
};

class WireSize : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireSize, AddsHeadersAndOverhead) {
    EXPECT_EQ(wireBytes(GetParam().payload, GetParam().ipv6, GetParam().overhead), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WireSize,
                         ::testing::Values(WireCase{"Ipv4", 1000, false, 0, 1028},
                                           WireCase{"Ipv6", 1000, true, 0, 1048},
                                           WireCase{"Empty", 0, false, 0, 28},
                                           WireCase{"HeadersTakenBack", 0, false, -28, 0},
                                           WireCase{"Ipv6LessIpv4Headers", 1000, true, -28, 1020},
                                           WireCase{"Overhead", 100, false, 1024, 1152}),
                         testsupport::CaseName());

struct TimevalCase {
    const char *name;
    int64_t ns;
    long sec;
    long usec;
};

class DepartureTimeval : public ::testing::TestWithParam<TimevalCase> {};

TEST_P(DepartureTimeval, RoundsUpToTheMicrosecond) {
    struct timeval tv = departureTimeval(GetParam().ns);
    EXPECT_EQ(tv.tv_sec, GetParam().sec);
    EXPECT_EQ(tv.tv_usec, GetParam().usec);
}

INSTANTIATE_TEST_SUITE_P(
    Edge, DepartureTimeval,
    ::testing::Values(TimevalCase{"Zero", 0, 0, 0}, TimevalCase{"OneNs", 1, 0, 1},
                      TimevalCase{"WholeUs", 1000, 0, 1}, TimevalCase{"JustOver", 1001, 0, 2},
                      TimevalCase{"IntoTheNextSecond", 1999999001, 2, 0},
                      TimevalCase{"Seconds", 12 * kSec + 345678 * kUs, 12, 345678}),
    testsupport::CaseName());

// Ten million datagrams under the sanitizers take minutes; a million still
// crosses every carry pattern of the mixed sizes many times.
#if defined(TARVIC_UNDER_SANITIZERS) || defined(__SANITIZE_ADDRESS__)
const int kLongRun = 1000000;
#else
const int kLongRun = 10000000;
#endif

struct RateCase {
    const char *name;
    const char *rate;
};

class LongRunRate : public ::testing::TestWithParam<RateCase> {};

// The link kept busy by a backlog, the link timer firing at each free time
// rounded up to the microsecond as the event loop would: the total time is
// the total bits over the rate, to the nanosecond.
TEST_P(LongRunRate, IsExactToTheNanosecond) {
    Rate rate{};
    std::string why;
    ASSERT_EQ(parseRate(GetParam().rate, &rate, &why), 0) << why;
    // More than one microsecond's worth of the smallest datagrams at 100 gbit,
    // so a catch-up never runs the backlog dry.
    const int backlog = 1024;
    QueueModel model;
    queueModelInit(&model, QueueModelConfig{specOf(QueueKind::DropTail, 0, 2 * backlog),
                                            rate.millibitsPerSecond, 0, false, kDefaultMaxMemory});
    std::vector<QueuedDatagram> pool(2 * backlog + 2);
    std::vector<QueuedDatagram *> spare;
    for (QueuedDatagram &d : pool) {
        spare.push_back(&d);
    }
    uint32_t seed = 12345;
    unsigned __int128 bits = 0;
    int sent = 0;
    int arrived = 0;
    DatagramChain dropped;
    chainInit(&dropped);
    auto arriveOne = [&](int64_t now) {
        seed = seed * 1664525u + 1013904223u;
        QueuedDatagram *d = spare.back();
        spare.pop_back();
        *d = QueuedDatagram{};
        d->arrivalNs = now;
        d->payloadBytes = (seed >> 8) % 1473;  // 0..1472
        d->wireBytes = wireBytes(d->payloadBytes, (seed & 1) != 0, 0);
        bits += d->wireBytes * 8u;
        ASSERT_EQ(queueModelArrive(&model, d, now, &dropped), Arrival::Queued);
        ++arrived;
    };
    for (int i = 0; i < backlog; ++i) {
        arriveOne(0);
    }
    int64_t now = 0;
    int64_t lastEnd = 0;
    while (sent < kLongRun) {
        int started = 0;
        while (queueModelCanStart(&model, now)) {
            Start start;
            ASSERT_TRUE(queueModelStartNext(&model, now, 0, &start, &dropped));
            ASSERT_EQ(start.startNs, lastEnd) << "the link idled at datagram " << sent;
            lastEnd = start.endNs;
            queueModelDeliver(&model, start.datagram);
            spare.push_back(start.datagram);
            ++started;
            ++sent;
        }
        for (int i = 0; i < started && arrived < kLongRun; ++i) {
            arriveOne(now);
        }
        const struct timeval due = departureTimeval(queueModelLinkFreeAt(&model));
        now = (static_cast<int64_t>(due.tv_sec) * 1000000 + due.tv_usec) * kUs;
    }
    ASSERT_EQ(dropped.count, 0u);
    const unsigned __int128 expected = bits * 1000000000000ULL / rate.millibitsPerSecond;
    EXPECT_EQ(static_cast<unsigned __int128>(queueModelLinkFreeAt(&model)), expected);
    const long double seconds = static_cast<long double>(queueModelLinkFreeAt(&model)) / 1e9L;
    const long double rateOut = static_cast<long double>(bits) / seconds;
    const long double rateSet = static_cast<long double>(rate.millibitsPerSecond) / 1000.0L;
    EXPECT_LT(fabsl(rateOut - rateSet) / rateSet, 1e-4L);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LongRunRate,
    ::testing::Values(RateCase{"OneKbit", "1kbit"}, RateCase{"TwentyMbit", "20mbit"},
                      RateCase{"TenGbit", "10gbit"}, RateCase{"HundredGbit", "100gbit"},
                      RateCase{"IecDecimal", "1.5kibit"}, RateCase{"OddMillibits", "12345.678bit"}),
    testsupport::CaseName());

}  // namespace
