// What happens to a datagram on its way out: random and two-state loss, bit
// errors confined to the datagram, reordering, and the bookkeeping that
// makes every accepted datagram end up sent or lost.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relayfixture.h"

namespace {

using relaytest::kRandOne;
using relaytest::kRandZero;
using relaytest::kStartSec;
using relaytest::patterned;
using relaytest::popcountDiff;
using relaytest::randFor;
using relaytest::RelayTest;
using relaytest::stdoutOf;
using relaytest::tvOf;

// Microseconds at which the scripted clock begins; expected departure times below are offsets from
// it. The LL factor makes the product 64 bits wide, since seconds times a million need not fit in
// an int.
constexpr long long T = kStartSec * 1000000LL;

// ---------------------------------------------------------------------------
// Loss

struct RateCase {
    int randomLoss;
};

class LossRate : public RelayTest, public ::testing::WithParamInterface<RateCase> {};

// The fixed seed makes the measured share the same on every run with the same rand, so the
// tolerance guards against a wrong rate and not against chance.
TEST_P(LossRate, RandomLossLosesThatShareWithOneDrawEach) {
    const int rate = GetParam().randomLoss;
    srand(4242);
    testsupport::resetRandCalls();
    const int n = 20000;
    int lost = 0;
    for (int i = 0; i < n; ++i) {
        lost += isPacketLoss(relaytest::scriptedDraws(), rate, &fwdLink) != 0 ? 1 : 0;
    }
    // With the two-state model off, a nonzero rate costs exactly one draw per datagram, whether or
    // not the datagram is lost.
    EXPECT_EQ(testsupport::randCalls(), static_cast<size_t>(n));
    double p = rate / 100.0;
    double share = static_cast<double>(lost) / n;
    // Standard deviation of a share over n independent draws. At 30% it is sqrt(0.3 * 0.7 /
    // 20000), about 0.0032, so the check allows roughly 0.016 either way.
    double sigma = sqrt(p * (1 - p) / n);
    EXPECT_NEAR(share, p, 5 * sigma) << lost << " of " << n << " lost at " << rate << "%";
}

INSTANTIATE_TEST_SUITE_P(Rates, LossRate,
                         ::testing::Values(RateCase{1}, RateCase{30}, RateCase{50}, RateCase{99}));

struct BoundaryCase {
    int randomLoss;
    // The raw value handed out by rand, not yet scaled to the range 0 to 1.
    int draw;
    bool lost;
};

class LossBoundary : public RelayTest, public ::testing::WithParamInterface<BoundaryCase> {};

// The comparison is strict: a draw that reaches the rate keeps the datagram. A rate of 30 loses at
// draw 0 and keeps at the highest draw.
TEST_P(LossBoundary, LostExactlyWhenTheDrawTimesHundredIsBelowTheRate) {
    const BoundaryCase &c = GetParam();
    testsupport::scriptRand({c.draw});
    EXPECT_EQ(isPacketLoss(relaytest::scriptedDraws(), c.randomLoss, &fwdLink) != 0, c.lost);
    EXPECT_EQ(testsupport::randCalls(), 1u);
}

// The close pairs are neighbouring single-precision values on either side of the limit. For 30%,
// 0.3 * 2147483647 is about 644245094, which lies between 644245056 (lost) and 644245120 (kept).
// For 99% the neighbours are 128 apart, for 1% only 2.
INSTANTIATE_TEST_SUITE_P(
    Draws, LossBoundary,
    ::testing::Values(BoundaryCase{30, kRandZero, true}, BoundaryCase{30, 644245056, true},
                      BoundaryCase{30, 644245120, false}, BoundaryCase{30, kRandOne, false},
                      BoundaryCase{99, 2126008704, true}, BoundaryCase{99, 2126008832, false},
                      BoundaryCase{1, 21474836, true}, BoundaryCase{1, 21474838, false}));

using Loss = RelayTest;

// With the rate at 0 and the model unset, the function must return before it draws; otherwise a
// link without loss would use up numbers that other impairments are scripted or seeded to receive.
TEST_F(Loss, NothingIsLostAndNothingDrawnWithoutLossSettings) {
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(isPacketLoss(relaytest::scriptedDraws(), 0, &fwdLink), 0);
    }
    EXPECT_EQ(testsupport::randCalls(), 0u);
}

// The same rule over the whole path from arrival to departure: neither a plain nor an empty
// datagram may draw, even when a fixed delay makes it wait in the queue.
TEST_F(Loss, DatagramWithoutImpairmentsCostsNoRandomNumber) {
    opts.delay = tvOf(0, 20000);
    start();
    ASSERT_TRUE(deliverSize(300));
    ASSERT_TRUE(deliverSize(0));
    runAllTimers();
    EXPECT_EQ(receiveN(2).size(), 2u);
    EXPECT_EQ(testsupport::randCalls(), 0u);
}

// The rate passed in is 0 here, so each result comes from the model alone, at one draw per
// datagram.
TEST_F(Loss, TwoStateModelAloneDecidesEveryDatagram) {
    opts.gilCondLoss = 0.5f;
    opts.gilUncondLoss = 0.2f;
    start(777);
    // The chance of entering the loss state from the other one, derived at start from the two
    // settings: 0.2 * (1 - 0.5) / (1 - 0.2) = 0.125. It balances: 0.8 * 0.125 + 0.2 * 0.5 gives
    // the overall 0.2 again.
    EXPECT_FLOAT_EQ(fwdLink.gilOverAllLoss, 0.125f);
    const int n = 40000;
    int lost = 0;
    int lostAfterLoss = 0;
    int afterLoss = 0;
    bool previous = false;
    for (int i = 0; i < n; ++i) {
        bool now = isPacketLoss(relaytest::scriptedDraws(), 0, &fwdLink) != 0;
        lost += now ? 1 : 0;
        // Only datagrams whose predecessor was lost enter this second tally, so its quotient
        // estimates the conditional loss of 0.5 while the plain tally estimates the unconditional
        // 0.2.
        if (previous) {
            afterLoss += 1;
            lostAfterLoss += now ? 1 : 0;
        }
        previous = now;
    }
    EXPECT_EQ(testsupport::randCalls(), static_cast<size_t>(n));
    EXPECT_NEAR(static_cast<double>(lost) / n, 0.2, 0.015);
    // Guards the division below, which has no meaning if nothing was lost.
    ASSERT_GT(afterLoss, 0);
    EXPECT_NEAR(static_cast<double>(lostAfterLoss) / afterLoss, 0.5, 0.03);
}

// A datagram is lost only if the first draw is below the rate and the model, stepped with a second
// draw, is then in its loss state. The steps share one model state, so their order matters and
// none can be run alone.
TEST_F(Loss, RateAndModelTogetherConsultTheModelOnlyBelowTheRate) {
    opts.randomLoss = 30;
    opts.gilCondLoss = 0.5f;
    // Once the model leaves its loss state it never comes back, so any step
    // of the model that should not have happened shows in later results.
    fwdLink.gilOverAllLoss = 0.0f;
    testsupport::scriptRand({kRandZero});
    // With both probabilities at 1 any state leads to loss, so the starting point does not depend
    // on what the model held before.
    ASSERT_EQ(gilbStep(relaytest::scriptedDraws(), &fwdLink.gilStage, 1.0f, 1.0f), 1);  // the model now in its loss state
    testsupport::resetRandCalls();

    struct Step {
        const char *what;
        // The first draw meets the rate, the second the model. When the first is not below 0.3 the
        // second stays unused, and the next step's script replaces it.
        std::vector<int> draws;
        bool lost;
    } steps[] = {
        {"draw at the rate's half: kept, model untouched", {randFor(0.5), randFor(0.9)}, false},
        {"draw below, model stays in loss", {randFor(0.125), randFor(0.375)}, true},
        {"draw at 0.3 or above: kept", {randFor(0.3125), randFor(0.9)}, false},
        {"still in loss after the kept ones", {randFor(0.25), randFor(0.25)}, true},
        {"below, the model leaves its loss state", {randFor(0.125), randFor(0.75)}, false},
        {"below, but the model stays out", {randFor(0.0), randFor(0.0)}, false},
    };
    for (const Step &step : steps) {
        testsupport::scriptRand({step.draws[0], step.draws[1]});
        testsupport::resetRandCalls();
        // Tells how many draws to expect: one when the rate alone keeps the datagram, two when the
        // model is asked as well. The draw of 0.3125 is the nearest miss, 0.25 still counts as
        // below.
        bool below = step.draws[0] < randFor(0.3);
        EXPECT_EQ(isPacketLoss(relaytest::scriptedDraws(), 30, &fwdLink) != 0, step.lost)
            << step.what;
        EXPECT_EQ(testsupport::randCalls(), below ? 2u : 1u) << step.what;
    }
    testsupport::clearRandScript();
}

// The fate is drawn on arrival but takes effect at departure: the lost datagram occupies the queue
// and has its own timer like any other, and only then is it reported and discarded.
TEST_F(Loss, LostDatagramGivesItsBytesBackAndIsNotSent) {
    opts.randomLoss = 50;
    opts.verbose = 2;
    startScripted();
    // The losses are drawn as the datagrams are accepted.
    testsupport::scriptRand({kRandOne, kRandZero});
    // The capture swallows what is printed on arrival, so that the text compared below holds the
    // departures only.
    stdoutOf([&] {
        ASSERT_TRUE(deliverSize(40));
        ASSERT_TRUE(deliverSize(60));
    });
    std::string out = stdoutOf([] { runAllTimers(); });
    EXPECT_EQ(out,
              "send    : send counter: 0  size: 40 bytes\n"
              "Packet loss:\n"
              "  discarded packet: send counter: 40  size: 60 bytes\n");
    EXPECT_EQ(fwdLink.stat.randomLoss, 1);
    EXPECT_EQ(fwdLink.stat.sPacket, 1);
    // Only the 40 bytes of the kept datagram count as sent, which is also why the discard line
    // above reports a send counter of 40.
    EXPECT_EQ(fwdLink.sUdpC, 40u);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    // The last send time is the kept datagram's departure (its transmission
    // delay after the arrival), not the lost one's.
    EXPECT_EQ(relaytest::microsOf(fwdLink.stat.lasttime), T + 288);
    // The clock has moved past the kept datagram's departure at T + 288 because the lost one's
    // timer had to run too.
    EXPECT_EQ(relaytest::clockMicros(), T + 912);
    // Asks for two although one is expected, so that a lost datagram sent by mistake would show
    // up.
    std::vector<std::string> got = receiveN(2, 200);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 40u);
}

// ---------------------------------------------------------------------------
// Bit errors

struct BitCase {
    const char *name;
    int wBytes;
    int positionDraw;
    int byteNum;
    unsigned mask;
};

class BitPosition : public RelayTest, public ::testing::WithParamInterface<BitCase> {};

// The position draw is scaled to the number of bits, counted from the lowest bit of byte 0
// upwards. The whole buffer is compared, so a second changed bit or a wrong byte fails as well.
TEST_P(BitPosition, OneInversionLandsOnTheDrawnBit) {
    const BitCase &c = GetParam();
    // Room after the datagram shows any write beyond its end.
    std::string original = patterned(static_cast<size_t>(c.wBytes) + 64, 11);
    std::string buf = original;
    // Deviates 1 then 0 make the binomial count 1 at this low rate; the third
    // draw picks the bit.
    testsupport::scriptRand({kRandOne, kRandZero, c.positionDraw});
    EXPECT_EQ(isBitError(relaytest::scriptedDraws(), &buf[0], c.wBytes, 1), 1);
    EXPECT_EQ(testsupport::randCalls(), 3u);
    for (size_t i = 0; i < buf.size(); ++i) {
        unsigned diff = static_cast<unsigned char>(buf[i] ^ original[i]);
        unsigned expected = static_cast<int>(i) == c.byteNum ? c.mask : 0u;
        EXPECT_EQ(diff, expected) << "byte " << i;
    }
}

// 1744830464 is 13/16 of 2^31, so of 16 bits it picks bit 13: byte 1, bit 5, mask 0x20. 603979776
// is 9/32, so of 32 bits bit 9: byte 1, mask 0x02. A draw of exactly 1 would point one past the
// end and has to land on the last bit instead.
INSTANTIATE_TEST_SUITE_P(
    Bits, BitPosition,
    ::testing::Values(BitCase{"FirstBitIsLowestOfByteZero", 2, kRandZero, 0, 0x01},
                      BitCase{"BitThirteenIsMask20OfByteOne", 2, 1744830464, 1, 0x20},
                      BitCase{"BitNineOfFourBytes", 4, 603979776, 1, 0x02},
                      BitCase{"MiddleOfALargeDatagram", 12000, 1073741824, 6000, 0x01},
                      BitCase{"DrawOfOneTakesTheLastBit", 2, kRandOne, 1, 0x80},
                      BitCase{"DrawOfOneOnOneByte", 1, kRandOne, 0, 0x80},
                      BitCase{"DrawOfOneOnThreeBytes", 3, kRandOne, 2, 0x80}),
    testsupport::CaseName());

using BitErrors = RelayTest;

TEST_F(BitErrors, SameBitDrawnTwiceIsInvertedTwiceAndCountedTwice) {
    std::string original = patterned(8, 3);
    std::string buf = original;
    testsupport::scriptRand({kRandOne, kRandOne, kRandZero, randFor(0.5), randFor(0.5)});
    EXPECT_EQ(isBitError(relaytest::scriptedDraws(), &buf[0], 8, 1), 2);
    EXPECT_TRUE(buf == original);
    // All five scripted draws were used: three for the count and two for the positions.
    EXPECT_EQ(testsupport::randScriptLeft(), 0u);
}

TEST_F(BitErrors, NearlyEveryBitInvertedAndAllInsideTheDatagram) {
    srand(31337);
    const int wBytes = 100;
    // Gathered over all runs, since a single run may leave a byte as it was, either by missing it
    // or by hitting its bits an even number of times.
    std::vector<bool> touched(wBytes, false);
    for (int run = 0; run < 30; ++run) {
        std::string original = patterned(wBytes + 32, static_cast<unsigned>(run + 1));
        std::string buf = original;
        int corrupt = isBitError(relaytest::scriptedDraws(), &buf[0], wBytes, 99999);
        // The count is what comes close to all 800 bits; far fewer actually differ, because
        // repeated positions cancel each other.
        EXPECT_GE(corrupt, 8 * wBytes - 3);
        EXPECT_LE(corrupt, 8 * wBytes);
        int changed = popcountDiff(buf, original);
        // Every inversion flips one bit: what changed is at most the count
        // and of the same parity.
        EXPECT_LE(changed, corrupt);
        EXPECT_EQ(changed % 2, corrupt % 2);
        EXPECT_TRUE(buf.compare(wBytes, 32, original, wBytes, 32) == 0)
            << "bytes after the datagram were changed";
        for (int i = 0; i < wBytes; ++i) {
            touched[static_cast<size_t>(i)] =
                touched[static_cast<size_t>(i)] || buf[i] != original[i];
        }
    }
    for (int i = 0; i < wBytes; ++i) {
        EXPECT_TRUE(touched[static_cast<size_t>(i)]) << "byte " << i << " never hit";
    }
}

TEST_F(BitErrors, CorruptedDatagramArrivesWithTheDrawnBitInverted) {
    opts.bitError = 1;
    startScripted();
    std::string payload = patterned(2, 5);
    ASSERT_TRUE(deliver(payload));
    // Scripted after the delivery because bit errors are drawn as the datagram leaves, unlike
    // random loss.
    testsupport::scriptRand({kRandOne, kRandZero, 1744830464});
    runAllTimers();
    std::string got;
    ASSERT_TRUE(receiveOne(&got));
    std::string expected = payload;
    expected[1] = static_cast<char>(expected[1] ^ 0x20);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(fwdLink.stat.biterror, 1);
    EXPECT_EQ(fwdLink.stat.sPacket, 1);
}

// Even at the highest rate used here a datagram of no bytes has no bits to invert: it is counted
// as sent, not as corrupted, and prints no bit error message.
TEST_F(BitErrors, EmptyDatagramIsSentUntouchedWithoutATrace) {
    opts.bitError = 99999;
    opts.verbose = 1;
    start();
    std::string out = stdoutOf([&] {
        ASSERT_TRUE(deliver(""));
        runAllTimers();
    });
    EXPECT_EQ(out, "Received the first packet:\n");
    // Starts out non-empty, so that the comparison proves the receive call really stored an empty
    // datagram.
    std::string got = "x";
    ASSERT_TRUE(receiveOne(&got));
    EXPECT_EQ(got, "");
    EXPECT_EQ(fwdLink.stat.biterror, 0);
    EXPECT_EQ(fwdLink.stat.sPacket, 1);
}

// ---------------------------------------------------------------------------
// Reordering

using Reordering = RelayTest;

TEST_F(Reordering, ThirdDatagramOvertakesTheSecond) {
    opts.outOfOrder = 50;
    startScripted();
    std::string a = patterned(10, 1), b = patterned(20, 2), c = patterned(30, 3);
    ASSERT_TRUE(deliver(a));
    ASSERT_TRUE(deliver(b));
    ASSERT_TRUE(deliver(c));
    // The datagrams' own seeds were drawn as they came in; these are the
    // draws as they leave.
    testsupport::resetRandCalls();
    // One draw per departure. The 0 as a leaves moves the next one, b, behind c; the 1s for c and
    // b cause no further move.
    testsupport::scriptRand({kRandZero, kRandOne, kRandOne});
    runAllTimers();
    std::vector<std::string> got = receiveN(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == a);
    EXPECT_TRUE(got[1] == c);
    EXPECT_TRUE(got[2] == b);
    EXPECT_EQ(fwdLink.stat.outOfOrder, 1);
    EXPECT_EQ(testsupport::randCalls(), 3u);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
}

// The move goes to the end of the queue as it stands at that moment; it is not a lasting change of
// rank, so a datagram that arrives afterwards still queues behind the moved one.
TEST_F(Reordering, MovedDatagramLeavesBehindThoseItPassedAndBeforeLaterOnes) {
    opts.outOfOrder = 50;
    opts.delay = tvOf(0, 10000);
    opts.speed = 50000;
    startScripted();
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 4; ++i) {
        sent.push_back(patterned(10 + i, i + 1));
        ASSERT_TRUE(deliver(sent.back()));
        // Arrivals 1 ms apart under a fixed delay give due times 1 ms apart, so at T + 10000 only
        // the first is due.
        relaytest::setClockMicros(relaytest::clockMicros() + 1000);
    }
    testsupport::scriptRand({kRandZero});
    fireAt(T + 10000);  // the first leaves and the second moves behind the fourth
    ASSERT_EQ(fwdLink.stat.sPacket, 1);
    EXPECT_EQ(fwdLink.stat.outOfOrder, 1);
    sent.push_back(patterned(99, 9));  // arrives after the move
    ASSERT_TRUE(deliver(sent.back()));
    // One draw for each of the four remaining departures, all too high to cause another move.
    testsupport::scriptRand({kRandOne, kRandOne, kRandOne, kRandOne});
    runAllTimers();
    std::vector<std::string> got = receiveN(5);
    ASSERT_EQ(got.size(), 5u);
    // Indices into sent in the order of arrival at the receiver: datagram 1 comes after 2 and 3
    // but before 4.
    const int order[] = {0, 2, 3, 1, 4};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(got[static_cast<size_t>(i)] == sent[static_cast<size_t>(order[i])])
            << "position " << i;
    }
}

struct TooSmallCase {
    const char *name;
    // Counts the datagram that is about to leave too, so 2 means that one other remains behind it.
    int queued;
    int debugFlag;
    const char *expected;
};

class TooSmall : public RelayTest, public ::testing::WithParamInterface<TooSmallCase> {};

// A move needs at least two datagrams behind the departing one, for with a single one there is
// nothing to overtake it. The draw is made before the queue length is looked at, so a short queue
// uses up the same random numbers as a long one.
TEST_P(TooSmall, NothingMovesButTheDrawIsUsed) {
    const TooSmallCase &c = GetParam();
    opts.outOfOrder = 50;
    opts.speed = 50000;  // the first leaves on arrival, the second 1 µs later
    startScripted();
    std::vector<std::string> sent;
    for (int i = 0; i < c.queued; ++i) {
        sent.push_back(patterned(8, static_cast<unsigned>(i + 1)));
        ASSERT_TRUE(deliver(sent.back()));
    }
    // Set only after the deliveries, so that no trace from the arrivals gets into the captured
    // text.
    debug = c.debugFlag;
    testsupport::resetRandCalls();
    testsupport::scriptRand({kRandZero});
    std::string out = stdoutOf([] { fireDue(); });
    // The next timer is due in the future yet: only the first has run.
    EXPECT_EQ(fwdLink.stat.sPacket, 1);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(fwdLink.stat.outOfOrder, 0);
    EXPECT_EQ(testsupport::randCalls(), 1u);
    testsupport::scriptRand({kRandOne});
    runAllTimers();
    std::vector<std::string> got = receiveN(sent.size());
    EXPECT_EQ(got, sent);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, TooSmall,
    ::testing::Values(
        TooSmallCase{"OneOtherQueuedTraced", 2, 1, "Queue is too small to make out of order\n"},
        TooSmallCase{"OneOtherQueuedQuiet", 2, 0, ""},
        TooSmallCase{"NoneOtherQueuedTraced", 1, 1, "Queue is too small to make out of order\n"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Jitter and order

using JitterOrder = RelayTest;

// A later datagram's timer that comes first finds the older one at the head,
// not yet due: nothing leaves before its own time, and both leave in order
// once the older one is due.
TEST_F(JitterOrder, EarlierDepartureOfALaterDatagramWaitsForTheOlderOne) {
    opts.speed = 50000;
    opts.delay = tvOf(1, 0);
    opts.jitter = 99;
    startScripted();
    std::string a = patterned(100, 1), b = patterned(100, 2);
    testsupport::scriptRand({kRandOne, kRandZero});  // a: 1.99 s, b: 0.01 s
    ASSERT_TRUE(deliver(a));
    relaytest::setClockMicros(T + 1000);
    ASSERT_TRUE(deliver(b));
    fireAt(T + 11000);  // b's timer: the oldest datagram, a, is not due yet
    EXPECT_TRUE(receiverIdle(20));
    // The early timer must leave both datagrams in the queue: b may not pass a, and must not be
    // dropped for having used its timer.
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 2);
    fireAt(T + 1990000 - 1);
    EXPECT_TRUE(receiverIdle(20));
    // a is due now and b has been overdue since T + 11000, so both leave at this one instant.
    fireAt(T + 1990000);
    std::string got;
    ASSERT_TRUE(receiveOne(&got));
    EXPECT_TRUE(got == a);
    ASSERT_TRUE(receiveOne(&got));
    EXPECT_TRUE(got == b);
    EXPECT_EQ(fwdLink.stat.sPacket, 2);
    // No timer is left over, although b's own timer ran long before b was sent.
    EXPECT_FALSE(timer_pending());
}

// Arrivals lie 1 ms apart while the delays range from 0.01 s to 1.99 s, so timers come up far out
// of order. The 60 payloads add up to 4770 bytes, well below the buffer size, so a gap in the
// result cannot come from a full buffer.
TEST_F(JitterOrder, LargeJitterNeverChangesTheOrder) {
    opts.speed = 50000;
    opts.delay = tvOf(1, 0);
    opts.jitter = 99;
    opts.inQBufSize = 16384;
    start(2024);
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 60; ++i) {
        sent.push_back(patterned(50 + i, i + 1));
        ASSERT_TRUE(deliver(sent.back()));
        relaytest::setClockMicros(relaytest::clockMicros() + 1000);
    }
    runAllTimers();
    std::vector<std::string> got = receiveN(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(got[i] == sent[i]) << "position " << i;
    }
}

// ---------------------------------------------------------------------------
// Conservation under every impairment at once

// Bytes held by the queued items, walked from the oldest.
static long long queuedBytes() {
    long long bytes = 0;
    for (QueueNode *n = fwdLink.uq.queue->last; n != nullptr; n = n->prev) {
        bytes += n->items->bytes;
    }
    return bytes;
}

using Conservation = RelayTest;

TEST_F(Conservation, EveryAcceptedDatagramIsSentOrLost) {
    opts.inQBufSize = 16384;
    opts.speed = 20000;
    opts.delay = tvOf(0, 5000);
    opts.jitter = 50;
    // Used together with the model, the rate only decides which datagrams step it. About 20% do,
    // and the model loses about 30% of those, so some 6% of the accepted datagrams are lost.
    opts.randomLoss = 20;
    opts.gilCondLoss = 0.6f;
    opts.gilUncondLoss = 0.3f;
    opts.bitError = 50;
    opts.outOfOrder = 20;
    start(8);

    std::mt19937 gen(12345);
    // Lengths serve as identity, because bit errors change the contents and reordering changes the
    // sequence. A multiset is needed since lengths repeat, the empty ones for certain.
    std::multiset<size_t> accepted;
    std::multiset<size_t> received;
    uint64_t acceptedBytes = 0;
    uint64_t receivedBytes = 0;
    int congested = 0;
    auto drain = [&](int waitMs) {
        std::string got;
        while (receiveOne(&got, waitMs)) {
            received.insert(got.size());
            receivedBytes += got.size();
        }
    };
    for (int i = 0; i < 400; ++i) {
        // Mostly small datagrams in bursts, so that the buffer holds enough
        // of them to reorder; now and then a large one, an empty one, and a
        // pause that lets the buffer run dry.
        size_t len = gen() % 4 == 0 ? gen() % 16385 : gen() % 1500;
        // Tested first, so datagram 0, a multiple of both numbers, is an empty one; 97, 194, 291
        // and 388 are the large ones.
        if (i % 23 == 0) {
            len = 0;
        } else if (i % 97 == 0) {
            len = 16384;
        }
        long long gap = i % 10 == 0 ? 20000 + gen() % 10000 : gen() % 300;
        relaytest::setClockMicros(relaytest::clockMicros() + gap);
        // deliverSize reports success for a datagram dropped at a full buffer too, so the change
        // of this counter is the only sign here that it was not accepted.
        uint64_t congBefore = fwdLink.stat.congPack;
        ASSERT_TRUE(deliverSize(len, static_cast<unsigned>(i + 1)));
        if (fwdLink.stat.congPack != congBefore) {
            congested += 1;
        } else {
            accepted.insert(len);
            acceptedBytes += len;
        }
        fireDue();
        // Checked in every round and not just at the end, where an empty queue could hide a
        // passing mismatch between the counter and the items really held.
        ASSERT_EQ(fwdLink.uq.qUsed, queuedBytes()) << "after datagram " << i;
        ASSERT_LE(fwdLink.uq.qUsed, fwdLink.uq.qBufSize);
        // Emptying the receiver in every round keeps datagrams from piling up there, where an
        // overflow would look like a loss in the link.
        drain(0);
    }
    runAllTimers();
    // Gives late arrivals time to come in, but for a limited number of rounds, so that a missing
    // datagram fails the checks below instead of hanging the test.
    for (int i = 0; i < 50 && received.size() < static_cast<size_t>(fwdLink.stat.sPacket); ++i) {
        drain(100);
    }

    EXPECT_EQ(timer_pending(), 0);
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 0);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    EXPECT_EQ(fwdLink.stat.sendFailed, 0);
    EXPECT_EQ(fwdLink.stat.congPack, congested);
    EXPECT_EQ(fwdLink.stat.rPacket, static_cast<int>(accepted.size()));
    // Datagrams turned away at a full buffer are in neither side of this sum; they are counted in
    // congPack alone.
    EXPECT_EQ(fwdLink.stat.rPacket, fwdLink.stat.sPacket + fwdLink.stat.randomLoss);
    EXPECT_EQ(fwdLink.rUdpC, static_cast<uint32_t>(acceptedBytes));
    EXPECT_EQ(received.size(), static_cast<size_t>(fwdLink.stat.sPacket));
    EXPECT_EQ(fwdLink.sUdpC, static_cast<uint32_t>(receivedBytes));
    // What did not arrive was accepted and lost, length for length.
    EXPECT_TRUE(std::includes(accepted.begin(), accepted.end(), received.begin(), received.end()));
    // With the inclusion above, this makes the difference exactly the lost datagrams: none
    // vanished uncounted and none arrived twice.
    EXPECT_EQ(accepted.size() - received.size(), static_cast<size_t>(fwdLink.stat.randomLoss));
    // Every impairment really took part.
    EXPECT_GT(fwdLink.stat.randomLoss, 0);
    EXPECT_GT(fwdLink.stat.biterror, 0);
    EXPECT_GT(fwdLink.stat.outOfOrder, 0);
    EXPECT_GT(congested, 0);
    // Keeps the run meaningful: the sums above would also hold if nearly everything had been
    // turned away or lost.
    EXPECT_GT(fwdLink.stat.sPacket, 100);
}

}  // namespace
