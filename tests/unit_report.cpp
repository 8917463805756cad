// The figures of the report from counters set by hand: the loss share over
// what left the buffer, the receive rates of a run without samples, counts
// far past 32 bits, and the lines shown only when their count is not zero.
// Then the receive path with a byte total past 2^32.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "queue.h"
#include "relayfixture.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

using relaytest::kStartSec;
using relaytest::RelayTest;
using relaytest::stdoutOf;
using relaytest::tvOf;

constexpr uint64_t kTwo32 = uint64_t{1} << 32;

// A link record of the test's own: every count zero, no queue.
Link blankLink() {
    return freshLink(FORWARD_LINK);
}

std::string reportOf(Link &l) {
    return stdoutOf([&] { printLinkReport(&l, "--- Statistics ---"); });
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// The loss share

struct LossShare {
    const char *name;
    uint64_t sent;
    uint64_t lost;
    const char *shown;
};

void PrintTo(const LossShare &c, std::ostream *os) {
    *os << c.name;
}

class ReportLossShare : public ::testing::TestWithParam<LossShare> {};

// Over the datagrams that left the buffer, sent or lost, to three
// significant digits and never with an exponent.
TEST_P(ReportLossShare, OverWhatLeftTheBuffer) {
    const LossShare &c = GetParam();
    Link l = blankLink();
    // One more accepted than left, still buffered.
    l.stat.rPacket = c.sent + c.lost + 1;
    l.stat.sPacket = c.sent;
    l.stat.randomLoss = c.lost;
    l.rUdpC = (c.sent + c.lost + 1) * 100;
    l.sUdpC = c.sent * 100;
    std::string out = reportOf(l);
    EXPECT_TRUE(contains(out, "    Random packet loss: " + std::to_string(c.lost) +
                                  " packets = " + c.shown + "% of packets\n"))
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    Shares, ReportLossShare,
    ::testing::Values(LossShare{"AllOfFive", 0, 5, "100"},
                      LossShare{"HalfOfTwoHundred", 100, 100, "50"},
                      LossShare{"ThirtyNineBesideSixHundredTwentyNine", 629, 39, "5.84"},
                      LossShare{"OneOfTwoThousand", 1999, 1, "0.05"},
                      LossShare{"JustOverHalf", 99, 101, "50.5"}, LossShare{"NoneLost", 10, 0, "0"},
                      LossShare{"OneOfThree", 2, 1, "33.3"}, LossShare{"TwoOfThree", 1, 2, "66.7"},
                      LossShare{"AllButOneOfAThousand", 1, 999, "99.9"},
                      // Three digits of 99.95 are 100.
                      LossShare{"RoundsUpToAHundred", 5, 9995, "100"},
                      LossShare{"OneInAMillion", 999999, 1, "0.0001"},
                      LossShare{"OneInThreeMillion", 2999999, 1, "0.0000333"},
                      // Everything still buffered: nothing left, no share.
                      LossShare{"NothingLeftYet", 0, 0, "0"},
                      LossShare{"PastThirtyTwoBits", 3000000000u, 1000000000u, "25"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// The receive rates

struct Rates {
    const char *name;
    uint64_t samples;
    uint32_t minSp;
    uint32_t maxSp;
    const char *line;
};

void PrintTo(const Rates &c, std::ostream *os) {
    *os << c.name;
}

class ReportRates : public ::testing::TestWithParam<Rates> {};

// Without a sample the stored rates mean nothing and are not shown.
TEST_P(ReportRates, ShownOnlyOnceSampled) {
    const Rates &c = GetParam();
    Link l = blankLink();
    l.stat.rPacket = 3;
    l.rUdpC = 300;
    l.stat.rateSamples = c.samples;
    l.stat.minSp = c.minSp;
    l.stat.maxSp = c.maxSp;
    std::string out = reportOf(l);
    EXPECT_TRUE(contains(out, std::string("Transfer speed\n") + c.line + "\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, ReportRates,
    ::testing::Values(
        Rates{"NoSample", 0, 50000, 70000, "    receive: min 0.000 kb/s   max 0.000 kb/s"},
        Rates{"OneSample", 1, 123456, 123456, "    receive: min 123.456 kb/s   max 123.456 kb/s"},
        Rates{"Extremes", 5, 1, 4294967295u, "    receive: min 0.001 kb/s   max 4294967.295 kb/s"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Whole reports

// Five accepted, five lost, none sampled: every line, exactly.
TEST(ReportFigures, AllLostLineForLine) {
    Link l = blankLink();
    l.stat.rPacket = 5;
    l.rUdpC = 500;
    l.stat.randomLoss = 5;
    l.stat.startime = tvOf(kStartSec, 0);
    EXPECT_EQ(reportOf(l),
              "\n--- Statistics ---\n"
              "Total time    : 0.000000 sec\n"
              "      received: 5 packets with 500 bytes \n"
              "      send    : 0 packets with 0 bytes \n"
              "Rejected from invalid host: 0 packets with 0 bytes\n"
              "\n"
              "Dropped by congestion: 0 packets) with 0 bytes\n"
              "\n"
              "Errors emulated:\n"
              "    Random packet loss: 5 packets = 100% of packets\n"
              "    Bit error         : 0 bits    = 0 (1/100000 per bit)\n"
              "    Out of order      : 0 packets = 0%\n"
              "\n"
              "Transfer speed\n"
              "    receive: min 0.000 kb/s   max 0.000 kb/s\n"
              "    send   : average 0.000 kb/s\n"
              "\n");
}

// Empty datagrams only: no byte was accepted, but datagrams were, and what
// befell them is shown like that of any other.
TEST(ReportFigures, EmptyDatagramsLostAndReordered) {
    Link l = blankLink();
    l.stat.rPacket = 10;
    l.stat.sPacket = 6;
    l.stat.randomLoss = 4;
    l.stat.outOfOrder = 3;
    l.stat.startime = tvOf(kStartSec, 0);
    l.stat.lasttime = tvOf(kStartSec, 500000);
    std::string out = reportOf(l);
    EXPECT_TRUE(contains(out,
                         "      received: 10 packets with 0 bytes \n"
                         "      send    : 6 packets with 0 bytes \n"))
        << out;
    EXPECT_TRUE(contains(out,
                         "Errors emulated:\n"
                         "    Random packet loss: 4 packets = 40% of packets\n"
                         "    Bit error         : 0 bits    = 0 (1/100000 per bit)\n"
                         "    Out of order      : 3 packets = 50%\n"
                         "\n"
                         "Transfer speed\n"
                         "    receive: min 0.000 kb/s   max 0.000 kb/s\n"
                         "    send   : average 0.000 kb/s\n"))
        << out;
}

// Nothing accepted, only refused: no errors were emulated, so none are shown.
TEST(ReportFigures, NoErrorsBlockWithoutADatagramAccepted) {
    Link l = blankLink();
    l.stat.rejPack = 3;
    l.stat.rejBytes = 30;
    l.stat.congPack = 2;
    l.stat.congBytes = 0;
    std::string out = reportOf(l);
    EXPECT_FALSE(contains(out, "Errors emulated")) << out;
    EXPECT_FALSE(contains(out, "Transfer speed")) << out;
}

// Counts past 2^31 and byte totals past 2^32, in every line, print exactly,
// and the average is taken over the whole byte total.
TEST(ReportFigures, CountsPastThirtyTwoBitsPrintExactly) {
    Link l = blankLink();
    l.stat.rPacket = 3000000000u;
    l.rUdpC = 5000000000u;
    l.stat.sPacket = 2999999000u;
    l.sUdpC = 4999999990u;
    l.stat.sendFailed = kTwo32 + 1;
    l.stat.sendFailedBytes = 6000000000u;
    l.stat.rejPack = kTwo32 + 5;
    l.stat.rejBytes = 1000000000000u;
    l.stat.congPack = 2147483648u;
    l.stat.congBytes = 8589934592u;
    l.stat.kernelDrops = 3000000001u;
    l.stat.randomLoss = 1000;
    l.stat.biterror = 5000000000u;
    l.stat.outOfOrder = 2500000000u;
    l.stat.rateSamples = 2;
    l.stat.minSp = 8000;
    l.stat.maxSp = 16000;
    l.stat.startime = tvOf(kStartSec, 0);
    l.stat.lasttime = tvOf(kStartSec + 100, 0);
    std::string out = reportOf(l);
    for (const char *line : {
             "Total time    : 100.000000 sec\n",
             "      received: 3000000000 packets with 5000000000 bytes \n"
             "      send    : 2999999000 packets with 4999999990 bytes \n"
             "      failed  : 4294967297 packets with 6000000000 bytes \n"
             "Rejected from invalid host: 4294967301 packets with 1000000000000 bytes\n",
             "Dropped by congestion: 2147483648 packets) with 8589934592 bytes\n"
             "Dropped by the kernel: 3000000001 packets (before the link saw them)\n\n",
             "    Random packet loss: 1000 packets = 0.0000333% of packets\n",
             "    Bit error         : 5000000000 bits    = ",
             "    Out of order      : 2500000000 packets = ",
             // 39999999920 bits over 100 s.
             "    send   : average 399999.999 kb/s\n",
         }) {
        EXPECT_TRUE(contains(out, line)) << "missing:\n" << line << "\nin:\n" << out;
    }
}

// Datagrams still in the buffer are counted right after the send line, and
// only when there are any; likewise the kernel's drops.
TEST(ReportFigures, BufferedAndKernelLinesOnlyWhenNotZero) {
    Link l = blankLink();
    l.stat.rPacket = 5;
    l.rUdpC = 100;
    l.stat.sPacket = 2;
    l.sUdpC = 40;
    std::string out = reportOf(l);
    EXPECT_FALSE(contains(out, "buffered:")) << out;
    EXPECT_FALSE(contains(out, "Dropped by the kernel")) << out;

    l.uq.queue = openQueue();
    ASSERT_NE(l.uq.queue, nullptr);
    for (int bytes : {10, 20, 30}) {
        QItems *item = assembleItem(const_cast<char *>("012345678901234567890123456789"), bytes);
        ASSERT_NE(addQueue(l.uq.queue, item), nullptr);
    }
    l.uq.qUsed = 60;
    l.stat.kernelDrops = 4;
    out = reportOf(l);
    closeQueue(l.uq.queue);
    EXPECT_TRUE(contains(out,
                         "      send    : 2 packets with 40 bytes \n"
                         "      buffered: 3 packets with 60 bytes \n"
                         "Rejected from invalid host: 0 packets with 0 bytes\n"
                         "\n"
                         "Dropped by congestion: 0 packets) with 0 bytes\n"
                         "Dropped by the kernel: 4 packets (before the link saw them)\n"
                         "\n"
                         "Errors emulated:\n"))
        << out;
}

// printStatistics reports the forward link, and the return link only when
// it is on.
TEST(ReportFigures, StatisticsOfTheForwardLinkAlone) {
    Link saved = fwdLink;
    bool savedReturn = returnOn;
    fwdLink = blankLink();
    fwdLink.stat.rPacket = 3000000000u;
    fwdLink.rUdpC = 5000000000u;
    returnOn = false;
    std::string out = stdoutOf([] { printStatistics(); });
    fwdLink = saved;
    returnOn = savedReturn;
    EXPECT_EQ(out.rfind("\n--- Statistics ---\n", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "      received: 3000000000 packets with 5000000000 bytes \n"))
        << out;
    EXPECT_FALSE(contains(out, "return link")) << out;
}

// ---------------------------------------------------------------------------
// The receive path past 2^32 bytes

using ReportRun = RelayTest;

struct FirstCase {
    const char *name;
    uint64_t startBytes;
    uint64_t startPackets;
    std::vector<const char *> printed;  // for a datagram of 100, then one of 10
};

void PrintTo(const FirstCase &c, std::ostream *os) {
    *os << c.name;
}

class FirstByCount : public RelayTest, public ::testing::WithParamInterface<FirstCase> {};

// A datagram that takes the byte total to exactly 2^32, and the next one,
// are not the first; the first by count is, whatever the total.
TEST_P(FirstByCount, NotByTheByteTotal) {
    const FirstCase &c = GetParam();
    start();
    fwdLink.rUdpC = c.startBytes;
    fwdLink.stat.rPacket = c.startPackets;
    fwdLink.stat.startime = tvOf(kStartSec - 50, 0);
    struct timeval firstStart = fwdLink.stat.startime;
    const size_t sizes[] = {100, 10};
    for (size_t i = 0; i < 2; ++i) {
        testsupport::advanceClock(1000);
        struct timeval now = relaytest::tvFromMicros(relaytest::clockMicros());
        std::string out = stdoutOf([&] { ASSERT_TRUE(deliverSize(sizes[i])); });
        EXPECT_EQ(out, c.printed[i]) << "datagram " << i;
        if (*c.printed[i] != '\0') {
            firstStart = now;
        }
        EXPECT_TRUE(relaytest::sameTime(fwdLink.stat.startime, firstStart)) << "datagram " << i;
    }
    EXPECT_EQ(fwdLink.rUdpC, kTwo32 + 10);
    EXPECT_EQ(fwdLink.stat.rPacket, c.startPackets + 2);
    std::string out = reportOf(fwdLink);
    EXPECT_TRUE(contains(out, "      received: " + std::to_string(c.startPackets + 2) +
                                  " packets with 4294967306 bytes \n"))
        << out;
    runAllTimers();
    EXPECT_EQ(fwdLink.stat.sPacket, 2u);
    EXPECT_EQ(receiveN(2).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Totals, FirstByCount,
    ::testing::Values(
        FirstCase{"TotalLandsOnTwoToThe32", kTwo32 - 100, 5, {"", ""}},
        FirstCase{"FirstWithALargeTotal", kTwo32 - 100, 0, {"Received the first packet:\n", ""}}),
    testsupport::CaseName());

// Keys stay the byte total in 64 bits: a datagram whose total passes 2^32
// by exactly that of a datagram still pending does not take its timer.
TEST_F(ReportRun, TimerKeysPastTwoToThe32StayUnique) {
    opts.inQBufSize = 16384;
    start();
    ASSERT_TRUE(deliverSize(40));  // key 40
    fwdLink.rUdpC = kTwo32 - 60;
    ASSERT_TRUE(deliverSize(100));  // key 2^32 + 40
    ASSERT_TRUE(deliverSize(100));  // key 2^32 + 140
    ASSERT_EQ(countQueue(fwdLink.uq.queue), 3);
    runAllTimers();
    EXPECT_EQ(fwdLink.stat.sPacket, 3u);
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 0);
    std::vector<std::string> got = receiveN(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 40u);
    EXPECT_EQ(got[1].size(), 100u);
    EXPECT_EQ(got[2].size(), 100u);
    EXPECT_TRUE(receiverIdle());
}

// One accepted datagram gives no rate sample: the report shows none; the
// second one gives both rates.
TEST_F(ReportRun, RatesOfOneAndOfTwoDatagrams) {
    start();
    ASSERT_TRUE(deliverSize(100));
    EXPECT_TRUE(contains(reportOf(fwdLink), "    receive: min 0.000 kb/s   max 0.000 kb/s\n"));
    testsupport::advanceClock(10000);
    ASSERT_TRUE(deliverSize(100));
    EXPECT_TRUE(contains(reportOf(fwdLink), "    receive: min 80.000 kb/s   max 80.000 kb/s\n"));
}

}  // namespace
