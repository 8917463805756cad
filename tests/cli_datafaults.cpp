// Faults to the datagram on the real program, on both link models: what a
// receiver on loopback sees of --drop, --mtu, --max-loss-run, --loss,
// --jitter and the blackhole command, what the log and the report count,
// and that a seed replays every fate.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clifixture.h"
#include "datagramrun.h"
#include "testsupport.h"
#include "v6fixture.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using nlohmann::json;

using namespace datagramrun;

namespace {

class CliDataFaults : public testing::TestWithParam<Model> {};

// ---------------------------------------------------------------------------
// --drop

// The receiver misses exactly the numbers listed, the log names each of
// them and the report counts them, on a line of its own.
TEST_P(CliDataFaults, DropListIsExactlyWhatIsMissing) {
    Relay r;
    Seen s;
    ASSERT_TRUE(
        relayV4(r, joined(GetParam().args, {"--drop=15-20,3,1,38-45,17"}), payloadsOf(40, 20), &s));
    std::set<long> listed = {1, 3, 15, 16, 17, 18, 19, 20, 38, 39, 40};
    std::set<long> expected;
    for (long n = 1; n <= 40; ++n) {
        if (listed.count(n) == 0) {
            expected.insert(n);
        }
    }
    EXPECT_EQ(numbersReceived(s), expected);
    std::set<long> logged;
    for (const auto &f : fatesBySeq(s)) {
        if (f.second == "dropped-list") {
            logged.insert(f.first);
        }
    }
    EXPECT_EQ(logged, listed);
    EXPECT_EQ(s.report["links"][0]["faults"]["dropped_list"]["packets"], 11);
    EXPECT_EQ(s.report["links"][0]["faults"]["dropped_list"]["bytes"], 11 * 20);
    EXPECT_EQ(s.report["links"][0]["lost"]["packets"], 0) << "counted as random loss";
    EXPECT_EQ(s.report["links"][0]["settings"]["drop"], "1,3,15-20,38-45");
    EXPECT_NE(s.outcome.out.find("    Drop list         : 1,3,15-20,38-45\n"), std::string::npos);
    EXPECT_NE(s.outcome.out.find("Faults to the datagram:\n  drop list: 11 datagrams dropped\n"),
              std::string::npos)
        << s.outcome.out;
}

// ---------------------------------------------------------------------------
// --max-loss-run

// Under -L 90 the model would lose long runs: capped at 3, no receiver gap
// is longer than 3, and the share lost is the capped model's,
// (p + p^2 + p^3) / (1 + p + p^2 + p^3) = 70.9 % for p = 0.9.
TEST_P(CliDataFaults, LossRunsNeverLongerThanTheCap) {
    Relay r;
    Seen s;
    const long count = 2000;
    ASSERT_TRUE(relayV4(r, joined(GetParam().args, {"-L", "90", "--max-loss-run=3", "--seed=7"}),
                        payloadsOf(count, 10), &s));
    std::set<long> got = numbersReceived(s);
    long previous = 0;
    long longest = 0;
    for (long n : got) {
        longest = std::max(longest, n - previous - 1);
        previous = n;
    }
    longest = std::max(longest, count - previous);
    EXPECT_EQ(longest, 3) << "the longest run missing at the receiver";
    double lostShare = 1.0 - static_cast<double>(got.size()) / static_cast<double>(count);
    EXPECT_NEAR(lostShare, 2.439 / 3.439, 0.02);
    long cut = s.report["links"][0]["faults"]["loss_runs_cut"].get<long>();
    EXPECT_GT(cut, 0);
    EXPECT_EQ(
        s.report["links"][0]["lost"]["packets"].get<long>() + static_cast<long>(s.received.size()),
        count);
}

// ---------------------------------------------------------------------------
// --loss

// 1.5 % over 20000 datagrams: the share lost lies within the 99 % interval
// of the binomial, and the banner shows the share as given.
TEST_P(CliDataFaults, FineLossWithinTheBinomialInterval) {
    Relay r;
    Seen s;
    const long count = 20000;
    ASSERT_TRUE(relayV4(r, joined(GetParam().args, {"--loss=1.5%", "--seed=11"}),
                        payloadsOf(count, 6), &s));
    const json &link = s.report["links"][0];
    long received = link["received"]["packets"].get<long>();
    long lost = link["lost"]["packets"].get<long>();
    ASSERT_GT(received, count * 9 / 10) << "too few accepted to judge";
    double mean = 0.015 * static_cast<double>(received);
    EXPECT_NEAR(static_cast<double>(lost), mean, 2.576 * sqrt(mean * 0.985));
    EXPECT_EQ(countFate(s, "lost-random"), lost);
    EXPECT_EQ(link["settings"]["loss_percent"], 1.5);
    EXPECT_NE(s.outcome.out.find("    Random packet loss: 1.5%\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// --jitter

// With no delay the jitter still acts: the log's departures lie from 0 to
// 10 ms after the arrivals, about half of them at 0, and the receiver sees
// datagrams come late that a link without delay would pass at once. The
// datagrams come further apart than the jitter, so the queue model's order
// never holds one back for the one before.
TEST_P(CliDataFaults, JitterWithoutDelayIsSeen) {
    Relay r;
    Seen s;
    const long count = 80;
    ASSERT_TRUE(relayV4(r, joined(GetParam().args, {"-d", "0", "--jitter=10ms", "--seed=3"}),
                        payloadsOf(count, 30), &s, 12));
    long atOnce = 0;
    long late = 0;
    for (const v6test::LogRow &row : s.log) {
        ASSERT_EQ(row.at("fate"), "sent");
        long long held = strtoll(row.at("departure_us").c_str(), nullptr, 10) -
                         strtoll(row.at("arrival_us").c_str(), nullptr, 10);
        // A datagram of 30 bytes takes a few microseconds at 100 Mbit/s.
        EXPECT_GE(held, 0);
        EXPECT_LE(held, 10000 + 100);
        atOnce += held <= 100 ? 1 : 0;
        late += held >= 7500 ? 1 : 0;
    }
    EXPECT_GT(atOnce, count / 4);
    EXPECT_LT(atOnce, count * 3 / 4);
    EXPECT_GT(late, count / 20);
    ASSERT_EQ(s.received.size(), static_cast<size_t>(count));
    long seenLate = 0;
    for (size_t i = 0; i < s.received.size(); ++i) {
        double latency = s.arrivedAt[i] - s.sentAt[numberOf(s.received[i])];
        seenLate += latency >= 0.004 ? 1 : 0;
    }
    EXPECT_GT(seenLate, count / 8) << "datagrams 4 ms late or more at the receiver";
    EXPECT_EQ(s.report["links"][0]["settings"]["jitter_us"], 10000);
    EXPECT_NE(s.outcome.out.find("    Jitter            : 10ms either way, order kept\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// --seed

// Two runs of one seed give every datagram the same fate, with every fault
// at work together.
TEST_P(CliDataFaults, SeedReplaysEveryFate) {
    std::vector<std::string> payloads;
    for (long n = 1; n <= 300; ++n) {
        payloads.push_back(numbered(n, n % 7 == 0 ? 300 : 40));
    }
    std::vector<std::string> extra =
        joined(GetParam().args, {"--seed=99", "--loss=35%", "--max-loss-run=2", "-d", "0",
                                 "--jitter=2ms", "--drop=3,10-12,200", "--mtu=300"});
    std::vector<std::pair<long, std::string>> fates[2];
    for (auto &f : fates) {
        Relay r;
        Seen s;
        ASSERT_TRUE(relayV4(r, extra, payloads, &s));
        f = fatesBySeq(s);
        ASSERT_EQ(f.size(), payloads.size());
    }
    EXPECT_EQ(fates[0], fates[1]);
    std::map<std::string, long> kinds;
    for (const auto &f : fates[0]) {
        kinds[f.second] += 1;
    }
    EXPECT_EQ(kinds["mtu"], 300 / 7);
    EXPECT_GT(kinds["lost-random"], 0);
    EXPECT_GT(kinds["sent"], 0);
    EXPECT_GT(kinds["dropped-list"], 0);
}

// ---------------------------------------------------------------------------
// --mtu, over both families

struct MtuCase {
    const char *name;
    bool ipv6;
    const Model *model;
};

void PrintTo(const MtuCase &c, std::ostream *os) {
    *os << c.name;
}

class CliMtu : public testing::TestWithParam<MtuCase> {};

// A datagram whose IP packet is exactly the MTU passes, one byte more does
// not: 28 header bytes over IPv4, 48 over IPv6, by the client's family even
// when the destination is of the other.
TEST_P(CliMtu, AtTheLimitPassesAboveIsDropped) {
    const MtuCase &c = GetParam();
    size_t limit = c.ipv6 ? 1232 : 1252;
    std::vector<size_t> sizes = {100, limit, limit + 1, 1400, 100};
    std::vector<std::string> payloads;
    for (size_t i = 0; i < sizes.size(); ++i) {
        payloads.push_back(numbered(static_cast<long>(i + 1), sizes[i]));
    }
    Seen s;
    if (c.ipv6) {
        if (!v6test::ipv6Loopback()) {
            GTEST_SKIP() << "this network has no IPv6 loopback";
        }
        v6test::Socket sender("::1");
        clitest::Endpoint receiver;
        std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
        ASSERT_TRUE(sender.ok());
        std::vector<std::string> args = {"-p",        clitest::portPair(ports.first, ports.second),
                                         "-i",        "[::1]:" + std::to_string(sender.port()),
                                         "-o",        clitest::loopbackWithPort(receiver.port),
                                         "--mtu=1280"};
        Sender send = [&](const std::string &data) {
            return sender.sendTo("::1", ports.first, data);
        };
        ASSERT_TRUE(
            relay(joined(args, c.model->args), ports.first, send, receiver.fd, payloads, &s));
    } else {
        Relay r;
        ASSERT_TRUE(relayV4(r, joined(c.model->args, {"--mtu=1280"}), payloads, &s));
    }
    std::vector<size_t> got;
    for (const std::string &d : s.received) {
        got.push_back(d.size());
    }
    EXPECT_EQ(got, (std::vector<size_t>{100, limit, 100}));
    std::vector<std::pair<long, std::string>> fates = fatesBySeq(s);
    EXPECT_EQ(fates, (std::vector<std::pair<long, std::string>>{
                         {1, "sent"}, {2, "sent"}, {3, "mtu"}, {4, "mtu"}, {5, "sent"}}));
    const json &faults = s.report["links"][0]["faults"];
    EXPECT_EQ(faults["mtu"]["packets"], 2);
    EXPECT_EQ(faults["mtu"]["bytes"], limit + 1 + 1400);
    EXPECT_EQ(s.report["links"][0]["received"]["packets"], 3) << "an MTU drop is never accepted";
    EXPECT_NE(s.outcome.out.find("  mtu: 2 datagrams above 1280 bytes dropped\n"),
              std::string::npos)
        << s.outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Families, CliMtu,
                         testing::Values(MtuCase{"Ipv4Buffer", false, &kBuffer},
                                         MtuCase{"Ipv4Queue", false, &kQueue},
                                         MtuCase{"Ipv6Buffer", true, &kBuffer},
                                         MtuCase{"Ipv6Queue", true, &kQueue}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// The blackhole

struct HoleCase {
    const char *name;
    std::vector<std::string> args;  // a small buffer or queue, so a phase drops
};

void PrintTo(const HoleCase &c, std::ostream *os) {
    *os << c.name;
}

class CliBlackhole : public testing::TestWithParam<HoleCase> {};

// blackhole 0.3 0.3 2 typed into a datagram every 10 ms: the receiver sees
// two gaps of about 0.3 s and traffic between and after them; what the
// buffer could not hold meanwhile is dropped as congestion, as under down.
TEST_P(CliBlackhole, TwoOutagesSeenAsGaps) {
    Relay r;
    clitest::stampArrivals(r.receiver.fd);
    Program p(r.args(joined(GetParam().args, {"-v"})));
    ASSERT_TRUE(p.waitServing());
    std::vector<double> at;
    auto readAll = [&]() {
        std::string payload;
        double when = 0;
        while (clitest::receiveStamped(r.receiver.fd, &payload, &when)) {
            at.push_back(when);
        }
    };
    for (long n = 1; n <= 160; ++n) {
        if (n == 20) {
            ASSERT_TRUE(p.write("blackhole 0.3 0.3 2\n"));
        }
        ASSERT_EQ(r.sender.sendTo(r.ports.first, numbered(n, 100)), 100);
        p.collect(0);
        clitest::sleepMs(10);
        readAll();
    }
    ASSERT_TRUE(p.write("quit\n"));
    while (p.stillRunningAfter(5)) {
        readAll();
    }
    Outcome o = p.finish(5000);
    readAll();
    ASSERT_TRUE(clitest::endedCleanly(o)) << o.err;
    std::sort(at.begin(), at.end());
    std::vector<double> gaps;
    for (size_t i = 1; i < at.size(); ++i) {
        if (at[i] - at[i - 1] >= 0.2) {
            gaps.push_back(at[i] - at[i - 1]);
        }
    }
    ASSERT_EQ(gaps.size(), 2u) << "gaps of 0.2 s or more";
    for (double gap : gaps) {
        EXPECT_LT(gap, 0.6);
    }
    EXPECT_EQ(clitest::occurrences(o.out, "!Link down: forward (blackhole)\n"), 2u);
    EXPECT_EQ(clitest::occurrences(o.out, "!Link up: forward (blackhole)\n"), 2u);
    std::optional<clitest::Report> rep = clitest::parseReport(o.out);
    ASSERT_TRUE(rep.has_value()) << o.out;
    EXPECT_GT(rep->congPack, 0) << "nothing dropped while down";
    EXPECT_EQ(rep->sPacket + rep->congPack, 160);
}

INSTANTIATE_TEST_SUITE_P(Models, CliBlackhole,
                         testing::Values(HoleCase{"Buffer", {"-s", "10000", "-q", "800"}},
                                         HoleCase{"Queue", {"-s", "10000", "--queue=packets=8"}}),
                         testsupport::CaseName());

// A plain up ends a blackhole for ever: no phase follows it.
TEST(CliBlackholeEnds, AnUpCancelsIt) {
    Relay r;
    Program p(r.args({"-v"}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.write("blackhole 0.2 0.1\n"));
    ASSERT_TRUE(p.waitForOutput("!Link up: forward (blackhole)\n"));
    ASSERT_TRUE(p.write("up\n"));
    ASSERT_TRUE(p.waitForOutput("!Link up: forward (it was already)\n"));
    size_t after = p.outputSoFar().size();
    ASSERT_TRUE(p.stillRunningAfter(600));
    EXPECT_EQ(p.outputSoFar().find("(blackhole)", after), std::string::npos)
        << p.outputSoFar().substr(after);
    ASSERT_TRUE(p.write("quit\n"));
    ASSERT_TRUE(clitest::endedCleanly(p.finish(5000)));
}

// The return link has a blackhole of its own, phase by phase.
TEST(CliBlackholeEnds, OnTheReturnLink) {
    Relay r;
    Program p(r.args({"-v", "--return"}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.write("blackhole return 0.1 0.1 1\n"));
    ASSERT_TRUE(p.waitForOutput("!Link up: return (blackhole)\n"));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome o = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(o));
    EXPECT_EQ(clitest::occurrences(o.out, "!Link down: return (blackhole)\n"), 1u);
    EXPECT_EQ(clitest::occurrences(o.out, "(blackhole)"), 2u) << o.out;
}

// The end of the run ends a blackhole in its outage: what the link holds
// leaves at once, not after the outage.
TEST(CliBlackholeEnds, TheDrainBringsTheLinkUp) {
    Relay r;
    Program p(r.args({"-v"}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.write("blackhole 30 1\n"));
    ASSERT_TRUE(p.waitForOutput("!Link down: forward (blackhole)\n"));
    for (long n = 1; n <= 3; ++n) {
        ASSERT_EQ(r.sender.sendTo(r.ports.first, numbered(n, 20)), 20);
    }
    ASSERT_TRUE(clitest::waitAllRead(r.ports.first));
    ASSERT_TRUE(p.write("quit\n"));
    char buf[64];
    for (long n = 1; n <= 3; ++n) {
        ASSERT_EQ(p.receiveWithin(r.receiver.fd, buf, sizeof buf, 5000), 20) << "datagram " << n;
    }
    Outcome o = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(o));
}

INSTANTIATE_TEST_SUITE_P(Models, CliDataFaults, testing::Values(kBuffer, kQueue),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// The options in every place that takes link options

struct Place {
    const char *name;
    std::vector<std::string> args;
    std::string console;  // typed before quit
    std::string shown;    // a line the output must hold
};

void PrintTo(const Place &c, std::ostream *os) {
    *os << c.name;
}

class CliFaultOptionPlaces : public testing::TestWithParam<Place> {};

TEST_P(CliFaultOptionPlaces, TakenOrRefusedWithOneLine) {
    const Place &c = GetParam();
    expectTakenOrRefused(c.args, c.console, c.shown, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliFaultOptionPlaces,
    testing::Values(
        Place{"DelayBelowItsUnit",
              {"--delay=0.05s"},
              "",
              "tarvic: Invalid option: --delay=0.05s: less than 1s: write it as 50ms\n"},
        Place{"DelayLeadingPoint",
              {"--delay=.05"},
              "",
              "tarvic: Invalid option: --delay=.05: a digit must come before the point\n"},
        Place{"DelayTooLong",
              {"--delay=11s"},
              "",
              "tarvic: Invalid option: --delay=11s: a delay is below 11s, as -d takes it\n"},
        Place{"DropBackwards",
              {"--drop=20-15"},
              "",
              "tarvic: Invalid option: --drop=20-15: datagram numbers N and ranges A-B, by "
              "commas, or none: the range 20-15 runs backwards\n"},
        Place{"MtuInReturn",
              {"--return=--mtu=10"},
              "",
              "tarvic: Invalid option: --mtu=10: bytes of the IP packet, 68 to 65535, or none\n"},
        Place{"MaxLossRunZero",
              {"--max-loss-run=0"},
              "",
              "tarvic: Invalid option: --max-loss-run=0: datagrams lost in a row at most, 1 to "
              "1000000, or none\n"},
        Place{"ReturnTakesThem",
              {"--return=--mtu=576 --delay=250us"},
              "show",
              "Return link:\nemulating speed  : 1000 kb/s\ndelay            : 0.000250 sec\n"},
        Place{"SetTakesThem",
              {},
              "set --loss=2.5 --max-loss-run=4\nshow",
              "    Random packet loss: 2.5%\n"},
        Place{"SetRefusesThem",
              {},
              "set --loss=101",
              "tarvic: set: Invalid option: --loss=101: a percentage from 0 to 100\n"},
        Place{"LaterLossHolds", {"--loss=0.5", "-L", "3"}, "show", "    Random packet loss: 3%\n"},
        Place{"BlackholeWithoutReturn",
              {},
              "blackhole return 1 1",
              "tarvic: blackhole return: the return link is not on\n"},
        Place{"BlackholeBadWords",
              {},
              "blackhole 1",
              "tarvic: blackhole: takes ON and OFF seconds and a REPEAT count at most: "
              "blackhole [return] ON OFF [REPEAT]\n"}),
    testsupport::CaseName());

// A schedule's blackhole line is checked when the file is read.
TEST(CliFaultSchedule, BadBlackholeLineStopsTheStart) {
    clitest::ScratchDir dir;
    std::string path = dir.write("holes.txt", "0 blackhole 0.3 0.3 2\n1 blackhole 0 1\n");
    Relay r;
    Outcome o = clitest::run(r.args({"--schedule=" + path}));
    ASSERT_TRUE(clitest::exitedWith(o, 1));
    EXPECT_EQ(o.err, "tarvic: " + path +
                         ":2: ON and OFF are seconds, to the microsecond, more than 0 and at most "
                         "86400\n");
}

}  // namespace
