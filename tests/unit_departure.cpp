// When each datagram leaves: the serialisation interval, the transmission
// delay behind the Ethernet, the delay with its jitter, and how the link's
// free time carries from one datagram to the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relayfixture.h"

namespace {

using relaytest::kRandHalf;
using relaytest::kRandOne;
using relaytest::kRandZero;
using relaytest::kStartSec;
using relaytest::microsOf;
using relaytest::RelayTest;
using relaytest::stdoutOf;
using relaytest::tvFromMicros;
using relaytest::tvOf;

// Start of the test time in microseconds, the zero that arrivals and expected departures are
// offset from. The checks compare differences from it, so a failure prints a small number such as
// 7200 instead of ten digits.
constexpr long long T = kStartSec * 1000000LL;

// ---------------------------------------------------------------------------
// One departure at a time

struct DepCase {
    const char *name;
    int bytes;
    // In kb/s, so a datagram's interval is bytes * 8 * 1000 / speed microseconds: 1000 bytes at
    // 1000 take 8000.
    uint32_t speed;
    // Speed of the Ethernet, in the same unit as speed. A transmission delay is expected only
    // where speed is below it.
    int ether;
    // 0 counts from the link's free time, 1 from the arrival alone.
    int calcMode;
    long long delayUs;
    long long linkFreeUs;  // fwdLink.stat.prvIntervled_tv before the call; 0: first datagram
    // Includes the transmission delay, which the link's free time leaves out: after a first
    // datagram of 1000 bytes the departure is T + 7200 but the link is free at T.
    long long deptUs;      // expected departure
    long long linkFreeAfterUs;
};

class Departure : public RelayTest, public ::testing::WithParamInterface<DepCase> {};

// A single call, with the link's earlier state planted by hand, so a wrong result points at one
// formula and not at what an earlier datagram left behind.
TEST_P(Departure, ComputedFromIntervalDelayAndTransmission) {
    const DepCase &c = GetParam();
    opts.ether = c.ether;
    opts.calcMode = c.calcMode;
    struct timeval delay = tvFromMicros(c.delayUs);
    struct timeval now = tvFromMicros(T);
    // A zero time is the mark of a link that has sent nothing yet. An idle link must therefore be
    // given a real past time, as the T - 1000000 case does, or it would count as a first datagram.
    fwdLink.stat.prvIntervled_tv = c.linkFreeUs == 0 ? tvOf(0, 0) : tvFromMicros(c.linkFreeUs);
    // An impossible time, so a call that leaves the result unwritten cannot pass the range checks
    // below.
    struct timeval dept = tvOf(-1, -1);
    calcDepTime(&dept, c.bytes, c.speed, &delay, &now, &fwdLink);
    EXPECT_EQ(microsOf(dept) - T, c.deptUs - T);
    EXPECT_GE(dept.tv_usec, 0);
    EXPECT_LT(dept.tv_usec, 1000000);
    // The call also updates the link, and the next datagram's departure is computed from this
    // value, so an error here would shift the ones that follow.
    EXPECT_EQ(microsOf(fwdLink.stat.prvIntervled_tv) - T, c.linkFreeAfterUs - T);
    // No draw is expected here; a stray one would use up a value that scripted tests count on.
    EXPECT_EQ(testsupport::randCalls(), 0u);
    // The arguments are inputs only.
    EXPECT_EQ(microsOf(now), T);
    EXPECT_EQ(microsOf(delay), c.delayUs);
}

// The expected transmission delay is worked out in whole numbers, in two steps: bits * (ether -
// speed) / ether, then * 1000 / speed. For 100 bytes at 3 with ether 10000, 800 * 9997 / 10000
// gives 799, and 799 * 1000 / 3 gives 266333. Multiplying before the first division would give
// 266586, so the order of the steps shows in the result. 10 bytes at 50000 with ether 100000 come
// to 40 * 1000 / 50000, which truncates to 0.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, Departure,
    ::testing::Values(
        // Serialisation intervals, seen in how far the link's free time moves.
        DepCase{"Interval1000BytesAt1000", 1000, 1000, 10000, 0, 0, T, T + 15200, T + 8000},
        DepCase{"Interval16384BytesAt1", 16384, 1, 10000, 0, 0, T, T + 262130000, T + 131072000},
        // Transmission delays, on a first datagram without delay.
        DepCase{"Trans50Bytes", 50, 1000, 10000, 0, 0, 0, T + 360, T},
        DepCase{"Trans1000Bytes", 1000, 1000, 10000, 0, 0, 0, T + 7200, T},
        DepCase{"TransTruncatesBeforeMultiplying", 100, 3, 10000, 0, 0, 0, T + 266333, T},
        DepCase{"TransOfSecondsKeepsMicroseconds", 1000, 1, 10000, 0, 0, 0, T + 7999000, T},
        DepCase{"TransGigabitEther", 1000, 1000, 1000000, 0, 0, 0, T + 7992, T},
        DepCase{"TransBeyond32Bits", 16384, 1, 1000000, 0, 0, 0, T + 131071000, T},
        DepCase{"TransWideDivisor", 16384, 50000, 100000, 0, 0, 0, T + 1310, T},
        DepCase{"TransFirstFormulaWideDivisor", 10, 50000, 100000, 0, 0, 0, T, T},
        DepCase{"NoTransAboveEther", 1000, 20000, 10000, 0, 0, 0, T, T},
        DepCase{"NoTransAtEther", 1000, 10000, 10000, 0, 0, 0, T, T},
        DepCase{"EmptyDatagram", 0, 1000, 10000, 0, 0, T, T, T},
        // The first datagram leaves at arrival + delay + transmission delay.
        DepCase{"FirstWhateverItsInterval", 16384, 1, 10000, 0, 500000, 0, T + 131558000, T},
        DepCase{"FirstWithDelay", 1000, 1000, 10000, 0, 100000, 0, T + 107200, T},
        // calcMode 0 after the first: the later of link free + interval and
        // arrival + delay.
        DepCase{"BusyLinkSpacesByInterval", 1000, 1000, 10000, 0, 0, T + 8000, T + 23200,
                T + 16000},
        // An idle link's free time is moved up to the arrival, never left
        // in the past.
        DepCase{"IdleLinkLeavesAtArrivalPlusDelay", 1000, 1000, 10000, 0, 100000, T - 1000000,
                T + 107200, T},
        DepCase{"DelayOutlastsBacklog", 1000, 1000, 10000, 0, 100000, T + 50000, T + 107200,
                T + 58000},
        DepCase{"BacklogOutlastsDelay", 1000, 1000, 10000, 0, 100000, T + 200000, T + 215200,
                T + 208000},
        // calcMode 1: arrival + the larger of interval and delay, whatever the
        // link's free time.
        DepCase{"ArrivalModeIntervalLarger", 1000, 1000, 10000, 1, 1000, T + 200000, T + 15200,
                T + 8000},
        DepCase{"ArrivalModeDelayLarger", 1000, 1000, 10000, 1, 100000, T + 200000, T + 107200,
                T + 8000},
        DepCase{"ArrivalModeFirst", 1000, 1000, 10000, 1, 0, 0, T + 15200, T + 8000}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Several datagrams in a row

using DepartureSeries = RelayTest;

// Departure offsets from T of datagrams of `bytes` arriving at the given
// offsets, computed one after the other as the receive path does.
static std::vector<long long> departures(int bytes, const std::vector<long long> &arrivals,
                                         long long delayUs) {
    // The link's free time lives in fwdLink and is not reset here, so a second call in the same
    // test carries on from where the first one left the link. The arrivals must be in time order,
    // as they would be on a running clock.
    std::vector<long long> out;
    struct timeval delay = tvFromMicros(delayUs);
    for (long long at : arrivals) {
        struct timeval now = tvFromMicros(T + at);
        struct timeval dept;
        // The speed comes from the options the link's queue points to. The expected series rest on
        // 1000 kb/s behind an Ethernet of 10000, which makes 8000 µs of interval and 7200 µs of
        // transmission delay for 1000 bytes.
        calcDepTime(&dept, bytes, fwdLink.uq.o->speed, &delay, &now, &fwdLink);
        out.push_back(microsOf(dept) - T);
    }
    return out;
}

// The first leaves after its transmission delay alone, 7200. The second finds the link free at 0,
// so it gets 0 + 8000 + 7200 = 15200, and the rest follow 8000 apart.
TEST_F(DepartureSeries, BurstFasterThanTheLinkIsSpacedByIntervals) {
    std::vector<long long> got = departures(1000, {0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(got, (std::vector<long long>{7200, 15200, 23200, 31200, 39200}));
}

TEST_F(DepartureSeries, SpacingHoldsWhileArrivalsComeFasterThanIntervals) {
    std::vector<long long> got = departures(1000, {0, 1000, 2000, 3000}, 0);
    // The third arrives at 2000 while the link's free time has moved to 8000 + 8000 = 16000. The
    // later of the two counts, so the arrival does not show in 16000 + 7200 = 23200.
    EXPECT_EQ(got, (std::vector<long long>{7200, 15200, 23200, 31200}));
}

TEST_F(DepartureSeries, AfterAnIdleSpellABurstIsSpacedAtTheLinkRate) {
    // 40 ms of silence is no credit: the first of the burst finds the link
    // idle and leaves as a lone datagram would, each one after it 8 ms later.
    std::vector<long long> got =
        departures(1000, {0, 40000, 40000, 40000, 40000, 40000, 40000, 40000}, 0);
    // At 40000 the old free time plus an interval is only 8000, so it is moved up to 40000 and the
    // departure is 47200. The next gets 40000 + 8000 + 7200 = 55200. Had the free time stayed at
    // 8000, the burst would have left bunched until the backlog caught up.
    EXPECT_EQ(got, (std::vector<long long>{7200, 47200, 55200, 63200, 71200, 79200, 87200, 95200}));
}

TEST_F(DepartureSeries, LinkFreeTimeIsNeverInThePastInArrivalModeEither) {
    // Arrival mode counts from each arrival anyway: the idle spell changes
    // nothing there.
    opts.calcMode = 1;
    std::vector<long long> got = departures(1000, {0, 40000, 40000}, 0);
    // Both late datagrams get 40000 + 8000 + 7200 = 55200: arriving together, they leave together.
    EXPECT_EQ(got, (std::vector<long long>{15200, 55200, 55200}));
}

TEST_F(DepartureSeries, DelayHidesSpacingUntilTheBacklogExceedsIt) {
    // 20 ms of delay covers two intervals of backlog, then spacing shows.
    std::vector<long long> got = departures(1000, {0, 0, 0, 0, 0}, 20000);
    // The free time runs 0, 8000, 16000, 24000, 32000. Up to 16000 the delay of 20000 is the later
    // one and gives 27200; from 24000 on the backlog is, giving 31200 and 39200.
    EXPECT_EQ(got, (std::vector<long long>{27200, 27200, 27200, 31200, 39200}));
}

TEST_F(DepartureSeries, ArrivalModeDoesNotSpaceDatagramsArrivingTogether) {
    opts.calcMode = 1;
    EXPECT_EQ(departures(1000, {0, 0, 0}, 0), (std::vector<long long>{15200, 15200, 15200}));
    initStat(&fwdLink);
    // The delay of 100000 is larger than the interval of 8000 and replaces it, it is not added to
    // it: 100000 + 7200 = 107200, and 5000 more for the last arrival.
    EXPECT_EQ(departures(1000, {0, 0, 0, 5000}, 100000),
              (std::vector<long long>{107200, 107200, 107200, 112200}));
}

// ---------------------------------------------------------------------------
// Jitter

struct JitterCase {
    // Largest change in percent of the delay, in either direction.
    int jitter;
    long long delayUs;
    // The scripted random value: kRandZero gives the low end of the range, kRandHalf the delay
    // itself, kRandOne the high end.
    int draw;
    long long jitteredUs;
};

class Jitter : public RelayTest, public ::testing::WithParamInterface<JitterCase> {};

TEST_P(Jitter, DelayVariesWithOneDrawWithinTheRate) {
    const JitterCase &c = GetParam();
    struct timeval delay = tvFromMicros(c.delayUs);
    struct timeval jittered = tvOf(-1, -1);
    testsupport::scriptRand({c.draw});
    // The count is cleared after the script is set, so that only draws made by the call below are
    // counted.
    testsupport::resetRandCalls();
    // The result is written through the pointer given, and that same pointer is returned.
    EXPECT_EQ(createjitter(relaytest::scriptedDraws(), &jittered, &delay, c.jitter, &fwdLink),
              &jittered);
    EXPECT_EQ(testsupport::randCalls(), 1u);
    EXPECT_EQ(microsOf(jittered), c.jitteredUs);
    EXPECT_GE(jittered.tv_usec, 0);
    EXPECT_LT(jittered.tv_usec, 1000000);
    EXPECT_EQ(microsOf(delay), c.delayUs);
    double low = static_cast<double>(c.delayUs) * (1.0 - c.jitter / 100.0);
    double high = static_cast<double>(c.delayUs) * (1.0 + c.jitter / 100.0);
    // The result is cut to whole microseconds, so it may lie up to one below the exact lower
    // bound: 1% of 10999999 is 109999.99 and comes out as 109999. Cutting never raises a value, so
    // the upper bound needs no such allowance.
    EXPECT_GE(static_cast<double>(microsOf(jittered)), low - 1.0);
    EXPECT_LE(static_cast<double>(microsOf(jittered)), high);
}

// The 10999999 cases carry whole seconds as well as microseconds through the scaling, and at 99%
// come close to zero and to double the delay. A draw of 1 still gives 90000, as its share of the
// range is lost in the cut to whole microseconds.
INSTANTIATE_TEST_SUITE_P(Draws, Jitter,
                         ::testing::Values(JitterCase{10, 100000, kRandZero, 90000},
                                           JitterCase{10, 100000, kRandHalf, 100000},
                                           JitterCase{10, 100000, kRandOne, 110000},
                                           JitterCase{10, 100000, 1, 90000},
                                           JitterCase{1, 1000000, kRandZero, 990000},
                                           JitterCase{1, 1000000, kRandOne, 1010000},
                                           JitterCase{99, 10999999, kRandZero, 109999},
                                           JitterCase{99, 10999999, kRandOne, 21889998}));

TEST_F(DepartureSeries, JitteredDelayStaysWithinTheRateOverManyDraws) {
    // A fixed seed keeps the rand() sequence the same on each run, so the spread checked at the
    // end does not vary by chance.
    srand(99);
    struct timeval delay = tvOf(0, 100000);
    // Above any jittered delay, as the 0 below is under any, so the first draw sets both.
    long long lowest = 1LL << 62;
    long long highest = 0;
    for (int i = 0; i < 5000; ++i) {
        struct timeval jittered;
        createjitter(relaytest::scriptedDraws(), &jittered, &delay, 10, &fwdLink);
        long long us = microsOf(jittered);
        lowest = us < lowest ? us : lowest;
        highest = us > highest ? us : highest;
    }
    EXPECT_GE(lowest, 90000);
    EXPECT_LE(highest, 110000);
    // The draws really spread over the range rather than sit at one point.
    EXPECT_LT(lowest, 91000);
    // The range is 20000 µs wide, so 1000 µs at either end is 5% of it. With 5000 evenly spread
    // draws, missing an end altogether is practically impossible.
    EXPECT_GT(highest, 109000);
}

TEST_F(DepartureSeries, DepartureUsesTheJitteredDelay) {
    opts.jitter = 10;
    struct timeval delay = tvOf(0, 100000);
    struct timeval now = tvFromMicros(T);
    struct timeval dept;
    testsupport::scriptRand({kRandZero, kRandOne});
    calcDepTime(&dept, 100, 1000, &delay, &now, &fwdLink);
    // 100 bytes make 800 bits, and 800 * 9000 / 10000 = 720 µs of transmission delay is added
    // after the jitter, unchanged by it.
    EXPECT_EQ(microsOf(dept) - T, 90000 + 720);
    now = tvFromMicros(T + 1000);
    calcDepTime(&dept, 100, 1000, &delay, &now, &fwdLink);
    // The first datagram left the link free at T, so the second's interval of 800 µs ends before
    // its arrival at T + 1000. The delay decides, this time from the second draw.
    EXPECT_EQ(microsOf(dept) - T, 1000 + 110000 + 720);
    EXPECT_EQ(testsupport::randCalls(), 2u);
    EXPECT_EQ(testsupport::randScriptLeft(), 0u);
}

struct NoDrawCase {
    int jitter;
    long long delayUs;
};

class NoJitterDraw : public RelayTest, public ::testing::WithParamInterface<NoDrawCase> {};

// Jitter needs both a rate and a delay to vary; with either at zero the result could not change,
// so no random number may be spent on it.
TEST_P(NoJitterDraw, DelayIsUsedAsSetWithoutARandomNumber) {
    const NoDrawCase &c = GetParam();
    opts.jitter = c.jitter;
    struct timeval delay = tvFromMicros(c.delayUs);
    struct timeval now = tvFromMicros(T);
    struct timeval dept;
    // With a rate of zero a draw would not change the departure, so the count of draws, not the
    // time, is what would show it.
    testsupport::scriptRand({kRandZero});
    calcDepTime(&dept, 100, 1000, &delay, &now, &fwdLink);
    EXPECT_EQ(testsupport::randCalls(), 0u);
    EXPECT_EQ(microsOf(dept) - T, c.delayUs + 720);
}

INSTANTIATE_TEST_SUITE_P(Settings, NoJitterDraw,
                         ::testing::Values(NoDrawCase{0, 100000}, NoDrawCase{10, 0},
                                           NoDrawCase{0, 0}, NoDrawCase{99, 0}));

// ---------------------------------------------------------------------------
// Through the receive path: the timer fires at the departure and not before

struct DueCase {
    const char *name;
    size_t bytes;
    uint32_t speed;
    int ether;
    long long delayUs;
    // Delay plus transmission delay, as these are first datagrams: 100000 + 7200 = 107200.
    long long offsetUs;  // departure minus arrival
};

class LeavesWhenDue : public RelayTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(LeavesWhenDue, NotAMicrosecondEarlier) {
    const DueCase &c = GetParam();
    opts.speed = c.speed;
    opts.ether = c.ether;
    opts.delay = tvFromMicros(c.delayUs);
    start();
    // The arrival is read from the clock at delivery, so it must be set before the datagram is
    // handed in. The odd 123 µs would show a departure rounded to a coarser step.
    relaytest::setClockMicros(T + 123);
    ASSERT_TRUE(deliverSize(c.bytes));
    fireAt(T + 123 + c.offsetUs - 1);
    EXPECT_TRUE(receiverIdle(20));
    EXPECT_EQ(fwdLink.stat.sPacket, 0);
    // Still held in the queue, which counts its payload bytes until the datagram is sent.
    EXPECT_EQ(fwdLink.uq.qUsed, static_cast<int>(c.bytes));
    fireAt(T + 123 + c.offsetUs);
    std::string got;
    ASSERT_TRUE(receiveOne(&got));
    EXPECT_EQ(got.size(), c.bytes);
    EXPECT_EQ(fwdLink.stat.sPacket, 1);
    // The send is stamped with the time of the departure itself, not of the earlier attempt.
    EXPECT_EQ(microsOf(fwdLink.stat.lasttime), T + 123 + c.offsetUs);
    EXPECT_EQ(timer_pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LeavesWhenDue,
    ::testing::Values(DueCase{"DelayAndTransmission", 1000, 1000, 10000, 100000, 107200},
                      DueCase{"TransmissionOnly", 50, 1000, 10000, 0, 360},
                      DueCase{"GigabitEther", 1000, 1000, 1000000, 0, 7992},
                      DueCase{"SlowLink", 100, 3, 10000, 0, 266333},
                      DueCase{"FastLinkDelayOnly", 1000, 20000, 10000, 20000, 20000}),
    testsupport::CaseName());

TEST_F(DepartureSeries, RefusedDatagramLeavesTheLinkFreeTimeAlone) {
    // 900 bytes fit, and 200 more would make 1100. The second must be refused without having
    // claimed its interval of 1600 µs, or later datagrams would wait for one that was never sent.
    opts.inQBufSize = 1000;
    start();
    ASSERT_TRUE(deliverSize(900));
    // Taken after the accepted datagram has moved it, so that only the refused one could change
    // it.
    struct timeval linkFree = fwdLink.stat.prvIntervled_tv;
    ASSERT_TRUE(deliverSize(200));  // no room
    EXPECT_EQ(fwdLink.stat.congPack, 1);
    EXPECT_EQ(microsOf(fwdLink.stat.prvIntervled_tv), microsOf(linkFree));
}

// ---------------------------------------------------------------------------
// The -z trace of the arithmetic

TEST_F(DepartureSeries, DebugTracePrintsEveryStepOfTheArithmetic) {
    opts.delay = tvOf(0, 100000);
    opts.jitter = 10;
    opts.verbose = 2;
    startScripted();
    debug = 1;
    // One draw for each of the two datagrams: the first delay falls to 90000, the second rises to
    // 110000.
    testsupport::scriptRand({kRandZero, kRandOne});
    // A failed ASSERT leaves only the lambda, not the test, so the comparison of the text still
    // runs after it. The previous interval in the text is 999.992, the arrival less the 8 ms
    // interval: a first datagram's link is set back so that adding the interval lands on the
    // arrival. The delay is printed as set, while the departure uses the jittered one: 1000 +
    // 0.090 + 0.0072.
    std::string first = stdoutOf([&] { ASSERT_TRUE(deliverSize(1000)); });
    EXPECT_EQ(first,
              "received: recv counter: 0  size: 1000 bytes\n"
              "  this is the first packet:\n"
              "  Interval time:\n"
              "    bytes: 1000  link speed: 1000(kb/s)\n"
              "    0.008000(sec)\n"
              "  Transmission Delay:\n"
              "    bytes: 1000  link speed: 1000(kb/s)  ether: 10000\n"
              "    0.007200(sec)\n"
              "  Jitter:\n"
              "    org delay: 100000  jitter rate: 10(%)\n"
              "    delay: 90000  actual jitter: -10(%)\n"
              "  Delay:\n"
              "    0.100000(sec)\n"
              "  prev interval:\n"
              "    999.992000(sec)\n"
              "  now:\n"
              "    1000.000000(sec)\n"
              "  Departure time:\n"
              "    1000.097200(sec)\n");
    relaytest::setClockMicros(T + 1000);
    // 500 bytes have an interval of 4000 µs, so the link is free at 1000.004, well before arrival
    // plus jittered delay at 1000.111. Adding 3600 µs of transmission delay gives 1000.114600.
    std::string second = stdoutOf([&] { ASSERT_TRUE(deliverSize(500)); });
    EXPECT_EQ(second,
              "received: recv counter: 1000  size: 500 bytes\n"
              "  Interval time:\n"
              "    bytes: 500  link speed: 1000(kb/s)\n"
              "    0.004000(sec)\n"
              "  Transmission Delay:\n"
              "    bytes: 500  link speed: 1000(kb/s)  ether: 10000\n"
              "    0.003600(sec)\n"
              "  Jitter:\n"
              "    org delay: 100000  jitter rate: 10(%)\n"
              "    delay: 110000  actual jitter: 10(%)\n"
              "  Delay:\n"
              "    0.100000(sec)\n"
              "  prev interval:\n"
              "    1000.000000(sec)\n"
              "  now:\n"
              "    1000.001000(sec)\n"
              "  Departure time:\n"
              "    1000.114600(sec)\n");
}

TEST_F(DepartureSeries, DebugTraceWithoutJitterHasNoJitterLines) {
    opts.speed = 20000;
    debug = 1;
    struct timeval delay = tvOf(2, 5);
    // Chosen so that the microseconds overflow: 999999 + 5 carries into the seconds and gives
    // 1003.000004. The link is faster than the Ethernet, so nothing is added for transmission, and
    // the interval of 6553.6 µs is printed cut to 0.006553.
    struct timeval now = tvOf(kStartSec, 999999);
    fwdLink.stat.prvIntervled_tv = tvOf(kStartSec, 500000);
    struct timeval dept;
    std::string out = stdoutOf([&] { calcDepTime(&dept, 16384, 20000, &delay, &now, &fwdLink); });
    EXPECT_EQ(out,
              "  Interval time:\n"
              "    bytes: 16384  link speed: 20000(kb/s)\n"
              "    0.006553(sec)\n"
              "  Transmission Delay:\n"
              "    bytes: 16384  link speed: 20000(kb/s)  ether: 10000\n"
              "    0.000000(sec)\n"
              "  Delay:\n"
              "    2.000005(sec)\n"
              "  prev interval:\n"
              "    1000.500000(sec)\n"
              "  now:\n"
              "    1000.999999(sec)\n"
              "  Departure time:\n"
              "    1003.000004(sec)\n");
}

TEST_F(DepartureSeries, JitterTraceShowsTheActualPercentage) {
    debug = 1;
    struct timeval delay = tvOf(10, 999999);
    struct timeval jittered;
    // The highest draw gives 21889998, which is 98.99999% above the delay. The percentage is cut
    // to a whole number, so the trace shows 98 although the rate is 99.
    testsupport::scriptRand({kRandOne});
    std::string out = stdoutOf(
        [&] { createjitter(relaytest::scriptedDraws(), &jittered, &delay, 99, &fwdLink); });
    EXPECT_EQ(out,
              "  Jitter:\n"
              "    org delay: 10999999  jitter rate: 99(%)\n"
              "    delay: 21889998  actual jitter: 98(%)\n");
}

}  // namespace
