// The report per interval: a header, then a line per link and stretch of
// the run, whose columns add up to the report at the end; the option's
// refusals; and a timer that never holds the end of the run up.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clifixture.h"
#include "twowayfixture.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Report;
using twoway::Reports;
using twoway::TwoWay;

namespace {

const char kHeader[] =
    "interval        link          in   in bytes      out  out bytes   lost dropped      out rate "
    "  buffered   p99 us";

// One line of a stretch, read back.
struct Stretch {
    std::string from;  // the times as printed
    std::string to;
    std::string link;
    long inPackets = 0;
    long inBytes = 0;
    long outPackets = 0;
    long outBytes = 0;
    long lost = 0;
    long dropped = 0;
    double rateKbit = 0;  // the output rate, in kbit/s whichever unit it was shown in
    long buffered = 0;
    std::string p99;  // microseconds, or "-" when nothing was sent
};

// Every line of out that is a stretch's; lines of any other shape are left.
std::vector<Stretch> stretchesOf(const std::string &out) {
    static const std::regex line(
        R"(^([0-9]+\.[0-9]+)-([0-9]+\.[0-9]+) s +(forward|return) +([0-9]+) +([0-9]+) +([0-9]+))"
        R"( +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+\.[0-9]+) (kbit/s|Mbit/s) +([0-9]+) +([0-9]+|-)$)");
    std::vector<Stretch> found;
    for (const std::string &text : clitest::splitLines(out)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            continue;
        }
        Stretch s;
        s.from = m[1];
        s.to = m[2];
        s.link = m[3];
        s.inPackets = std::stol(m[4]);
        s.inBytes = std::stol(m[5]);
        s.outPackets = std::stol(m[6]);
        s.outBytes = std::stol(m[7]);
        s.lost = std::stol(m[8]);
        s.dropped = std::stol(m[9]);
        s.rateKbit = std::stod(m[10]) * (m[11] == "Mbit/s" ? 1000 : 1);
        s.buffered = std::stol(m[12]);
        s.p99 = m[13];
        found.push_back(s);
    }
    return found;
}

std::vector<Stretch> ofLink(const std::vector<Stretch> &all, const std::string &link) {
    std::vector<Stretch> mine;
    for (const Stretch &s : all) {
        if (s.link == link) {
            mine.push_back(s);
        }
    }
    return mine;
}

// The stretches of one link follow each other from 0 without a gap; all but
// the last are one interval long, and their rate is their bytes over it.
void expectContiguous(const std::vector<Stretch> &mine, double interval) {
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(std::stod(mine.front().from), 0.0);
    for (size_t i = 0; i < mine.size(); ++i) {
        SCOPED_TRACE("stretch " + std::to_string(i));
        double from = std::stod(mine[i].from);
        double to = std::stod(mine[i].to);
        if (i > 0) {
            EXPECT_EQ(mine[i].from, mine[i - 1].to);
        }
        EXPECT_GE(to, from);
        if (i + 1 < mine.size()) {
            // A tick the loop was late for by more than an interval makes
            // one stretch of several; it still ends on a multiple.
            double multiples = (to - from) / interval;
            EXPECT_NEAR(multiples, std::round(multiples), 1e-6);
            EXPECT_GE(std::round(multiples), 1);
            double kbit = static_cast<double>(mine[i].outBytes) * 8 / (to - from) / 1000;
            EXPECT_NEAR(mine[i].rateKbit, kbit, kbit >= 1000 ? 6 : 0.06);
        }
        // A lateness figure exactly when something left.
        EXPECT_EQ(mine[i].p99 == "-", mine[i].outPackets == 0);
    }
}

// The columns over every stretch of a link are the report's totals.
void expectSumsAre(const std::vector<Stretch> &mine, const Report &r) {
    Stretch sum;
    for (const Stretch &s : mine) {
        sum.inPackets += s.inPackets;
        sum.inBytes += s.inBytes;
        sum.outPackets += s.outPackets;
        sum.outBytes += s.outBytes;
        sum.lost += s.lost;
        sum.dropped += s.dropped;
    }
    EXPECT_EQ(sum.inPackets, r.rPacket);
    EXPECT_EQ(sum.inBytes, static_cast<long>(r.rBytes));
    EXPECT_EQ(sum.outPackets, r.sPacket);
    EXPECT_EQ(sum.outBytes, static_cast<long>(r.sBytes));
    EXPECT_EQ(sum.lost, r.lost);
    EXPECT_EQ(sum.dropped, r.congPack + r.rejPack);
}

Outcome quit(Program &p) {
    p.write("quit\n");
    return p.finish(10000);
}

// Both links lose and drop: the forward link is offered some five times its
// rate into a small buffer, the return link three times its rate, and a
// stranger's datagrams are rejected. Some 50 datagrams leave the forward
// buffer and 15 the return one: a run without a loss on either is less
// likely than one in 10^4.
TEST(CliInterval, StretchesAddUpToTheReportOnBothLinks) {
    TwoWay tw;
    clitest::Endpoint stranger;
    Program p(tw.args(
        {"-s", "64", "-q", "2000", "-L", "30", "--interval=0.2", "--return=-s 16 -q 1000 -L 50"}));
    ASSERT_TRUE(p.waitServing());
    for (int i = 0; i < 250; ++i) {
        ASSERT_EQ(tw.client.send(std::string(200, 'a' + i % 26)), 200);
        if (i % 30 == 0) {
            ASSERT_EQ(stranger.sendTo(tw.ports.first, "not the source"), 14);
        }
        p.collect(4);
    }
    ASSERT_TRUE(clitest::waitAllRead(tw.ports.first));
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.out;

    EXPECT_EQ(twoway::linesEqualTo(r.out, kHeader), 1u) << r.out;
    std::vector<Stretch> all = stretchesOf(r.out);
    std::vector<Stretch> fwd = ofLink(all, "forward");
    std::vector<Stretch> back = ofLink(all, "return");
    // Each stretch has a line of each link, the forward link's first.
    ASSERT_EQ(fwd.size(), back.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].link, i % 2 == 0 ? "forward" : "return");
        EXPECT_EQ(all[i].from, all[i - i % 2].from);
        EXPECT_EQ(all[i].to, all[i - i % 2].to);
    }
    // The sending alone takes over half a second: some ticks came.
    EXPECT_GE(fwd.size(), 3u) << r.out;
    expectContiguous(fwd, 0.2);
    expectContiguous(back, 0.2);
    // The last stretch takes in the drain: nothing is left at its end.
    EXPECT_EQ(fwd.back().buffered, 0);
    EXPECT_EQ(back.back().buffered, 0);

    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    // What the sums are checked against has all of it: losses, congestion
    // and rejections on the forward link, losses and congestion behind it.
    EXPECT_GT(rep.forward->lost, 0);
    EXPECT_GT(rep.forward->congPack, 0);
    EXPECT_GT(rep.forward->rejPack, 0);
    EXPECT_GT(rep.back->lost, 0);
    EXPECT_GT(rep.back->congPack, 0);
    expectSumsAre(fwd, *rep.forward);
    expectSumsAre(back, *rep.back);
}

// The header comes at once and the timer runs on an idle link; however the
// run is ended, the timer does not hold it up, nor does it count as a
// departure that the drain would wait for.
struct Ending {
    const char *name;
    bool bySignal;
};

void PrintTo(const Ending &c, std::ostream *os) {
    *os << c.name;
}

class CliIntervalEnding : public testing::TestWithParam<Ending> {};

TEST_P(CliIntervalEnding, TimerDoesNotKeepTheRunAlive) {
    clitest::Relay relay;
    Program p(relay.args({"--interval=0.05"}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.waitOutput(std::string(kHeader) + "\n"));
    ASSERT_TRUE(p.waitOutput("0.15-0.20 s"));
    if (GetParam().bySignal) {
        p.interrupt();
    } else {
        p.write("quit\n");
    }
    Outcome r = p.finish(3000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.out;
    EXPECT_EQ(r.out.find(clitest::waitLine()), std::string::npos) << r.out;
    std::vector<Stretch> all = stretchesOf(r.out);
    expectContiguous(all, 0.05);
    for (const Stretch &s : all) {
        EXPECT_EQ(s.inPackets + s.outPackets + s.dropped, 0);
        EXPECT_EQ(s.link, "forward");
    }
    // The stretches come before the report.
    ASSERT_NE(r.out.rfind(" forward "), std::string::npos);
    EXPECT_LT(r.out.rfind(" forward "), r.out.find("--- Statistics ---"));
}

INSTANTIATE_TEST_SUITE_P(Endings, CliIntervalEnding,
                         testing::Values(Ending{"Quit", false}, Ending{"CtrlC", true}),
                         [](const testing::TestParamInfo<Ending> &i) { return i.param.name; });

// A run without the option prints no line of it.
TEST(CliInterval, OffWithoutTheOption) {
    clitest::Relay relay;
    Program p(relay.args());
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "one"), 3);
    ASSERT_TRUE(p.waitOutput("Received the first packet:"));
    p.collect(100);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_EQ(r.out.find("interval "), std::string::npos);
    EXPECT_TRUE(stretchesOf(r.out).empty());
}

// Accepted values: the times have as many decimals as the interval needs.
struct Accepted {
    const char *value;
    const char *firstFrom;
};

class CliIntervalAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(CliIntervalAccepted, TimesShowTheIntervalsDigits) {
    clitest::Relay relay;
    Program p(relay.args({std::string("--interval=") + GetParam().value}));
    ASSERT_TRUE(p.waitServing());
    p.collect(20);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::vector<Stretch> all = stretchesOf(r.out);
    ASSERT_FALSE(all.empty()) << r.out;
    EXPECT_EQ(all.front().from, GetParam().firstFrom);
}

INSTANTIATE_TEST_SUITE_P(Values, CliIntervalAccepted,
                         testing::Values(Accepted{"1", "0.0"}, Accepted{"3600", "0.0"},
                                         Accepted{"3600.000", "0.0"}, Accepted{".5", "0.0"},
                                         Accepted{"0.25", "0.00"}, Accepted{"0.001", "0.000"},
                                         Accepted{"001.5000", "0.0"}));

class CliIntervalRefused : public testing::TestWithParam<const char *> {};

TEST_P(CliIntervalRefused, OneLineAndTheUsage) {
    std::string value = GetParam();
    Outcome r = clitest::run({"--interval=" + value});
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, "tarvic: Invalid option: --interval=" + value +
                         ": seconds, more than 0 and at most 3600, to the millisecond\n\n");
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

INSTANTIATE_TEST_SUITE_P(Values, CliIntervalRefused,
                         testing::Values("", "0", "0.000", "0.0004", "0.0015", "-1", "+1", " 1",
                                         "1.", ".", "3600.001", "3601", "99999", "1e3", "0x10",
                                         "inf", "nan", "1s", "1,5"));

// Without its value getopt itself refuses it.
TEST(CliInterval, NeedsAValue) {
    Outcome r = clitest::run({"--interval"});
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_NE(r.err.find("--interval"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

}  // namespace
