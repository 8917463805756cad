// Recorded-trace links through the real program on loopback: departures at
// the trace's opportunities as the log records them, a trace changed by set,
// a trace run once ending the drain, every refusal of a trace file, a real
// application held to a recorded capacity second by second, and a trace on
// the return link alone.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"
#include "twowayfixture.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using nlohmann::json;

namespace {

const std::string kConstTrace = std::string(TARVIC_SOURCE_DIR) + "/traces/const-12mbit.trace";
const std::string kLteTrace = std::string(TARVIC_SOURCE_DIR) + "/traces/lte-like.trace";

// The departures (µs) of the log's sent datagrams, in the order they were
// written; `link` "" for every link, else "forward" or "return".
std::vector<long long> departures(const std::string &path, const std::string &link = "") {
    std::vector<long long> out;
    for (const clitest::LogFields &row : clitest::logFields(path)) {
        const std::vector<std::string> &f = row.field;
        if (f.size() > 6 && f[6] == "sent" && (link.empty() || f[0] == link)) {
            out.push_back(std::stoll(f[4]));
        }
    }
    return out;
}

struct TraceRun {
    Outcome outcome;
    json report;
    std::vector<long long> departed;  // µs from the first
};

// The datagrams of `payloads` are sent while the link is down, so that all
// of them wait when it comes up: from then on only the trace decides when
// each leaves. `console` runs first (set commands).
TraceRun runDownThenUp(const std::vector<std::string> &link, const std::vector<size_t> &payloads,
                       const std::string &console = "") {
    Relay relay;
    testsupport::ScratchDir dir;
    std::vector<std::string> args = relay.args(link);
    args.push_back("--log=" + dir.file("run.csv"));
    args.push_back("--json=" + dir.file("run.json"));
    args.push_back("-v");
    TraceRun run;
    Program p(args);
    EXPECT_TRUE(p.waitServing());
    if (!console.empty()) {
        EXPECT_TRUE(p.write(console));
        EXPECT_TRUE(p.waitForOutput("!Link changed"));
    }
    EXPECT_TRUE(p.write("down\n"));
    EXPECT_TRUE(p.waitForOutput("!Link down"));
    for (size_t i = 0; i < payloads.size(); ++i) {
        relay.sender.sendTo(relay.ports.first, std::string(payloads[i], 'x'));
        if (i % 8 == 7) {
            clitest::sleepMs(2);  // the receive buffer is not the test's subject
        }
    }
    clitest::sleepMs(100);
    EXPECT_TRUE(p.write("up\n"));
    clitest::sleepMs(600);
    EXPECT_TRUE(p.write("quit\n"));
    run.outcome = p.finish(20000);
    run.report = json::parse(clitest::readFile(dir.file("run.json")), nullptr, false);
    std::vector<long long> at = departures(dir.file("run.csv"));
    for (long long a : at) {
        run.departed.push_back(a - at.front());
    }
    return run;
}

struct DepartureCase {
    const char *name;
    std::vector<size_t> payloads;
    std::vector<long long> expectedMs;  // after the first
};

// One opportunity of 1504 bytes a millisecond: the j-th 1500-byte datagram
// (1472 of payload) leaves at the opportunity of its last byte,
// ceil((j + 1) x 1500 / 1504) ms.
DepartureCase backToBack() {
    DepartureCase c{"BackToBackFullSize", std::vector<size_t>(400, 1472), {}};
    for (long long j = 0; j < 400; ++j) {
        c.expectedMs.push_back(((j + 1) * 1500 + 1503) / 1504 - 1);
    }
    return c;
}

class CliTraceDepartures : public testing::TestWithParam<DepartureCase> {};

TEST_P(CliTraceDepartures, EachLeavesAtTheOpportunityOfItsLastByte) {
    const DepartureCase &c = GetParam();
    TraceRun run = runDownThenUp({"--trace=" + kConstTrace}, c.payloads);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    ASSERT_EQ(run.departed.size(), c.expectedMs.size());
    // The log turns the monotonic clock into the wall clock by an offset
    // read afresh now and then: a microsecond either way, against the
    // millisecond the trace is counted in.
    for (size_t j = 0; j < c.expectedMs.size(); ++j) {
        ASSERT_NEAR(run.departed[j], c.expectedMs[j] * 1000, 1) << "datagram " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ConstantTrace, CliTraceDepartures,
    testing::Values(backToBack(),
                    // Ten of 100 wire bytes and 504 bytes of a 4028-byte one
                    // in the first; that one ends in the fourth, and the last
                    // small one takes the rest of it.
                    DepartureCase{"SmallShareLargeSpans",
                                  {72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 4000, 72},
                                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3}}),
    [](const testing::TestParamInfo<DepartureCase> &info) { return std::string(info.param.name); });

// A slow trace (an opportunity each 100 ms) changed by set to the constant
// one: the datagrams leave at the new one's pace; a bad file in set is
// refused with its line and the run goes on.
TEST(CliTrace, SetTraceMidRunTakesTheNewCapacity) {
    testsupport::ScratchDir dir;
    const std::string slow = dir.write("slow.trace", "100\n");
    const std::string bad = dir.write("bad.trace", "5\n3\n");
    TraceRun run = runDownThenUp({"--trace=" + slow}, std::vector<size_t>(5, 1472),
                                 "set --trace=" + bad + "\nset --trace=" + kConstTrace + "\n");
    ASSERT_TRUE(clitest::exitedWith(run.outcome, 0));
    EXPECT_EQ(run.outcome.err, "tarvic: set: " + bad + ":2: the time goes back\n");
    ASSERT_EQ(run.departed.size(), 5u);
    for (size_t j = 0; j < 5; ++j) {
        EXPECT_NEAR(run.departed[j], static_cast<long long>(j) * 1000, 1) << "datagram " << j;
    }
}

// Two opportunities, once: long past them the link is closed, and the drain
// does not wait for what can never leave: it is dropped and counted.
TEST(CliTrace, OnceTheTraceIsOverTheDrainDropsWhatWaits) {
    testsupport::ScratchDir dir;
    const std::string two = dir.write("two.trace", "1\n2\n");
    Relay relay;
    std::vector<std::string> args = relay.args({"--trace=" + two, "--trace-once"});
    args.push_back("--json=" + dir.file("run.json"));
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.waitForOutput("emulating speed  : trace " + two + " (12.03 Mb/s mean), once\n"));
    clitest::sleepMs(50);
    for (int i = 0; i < 3; ++i) {
        relay.sender.sendTo(relay.ports.first, std::string(1000, 'x'));
    }
    clitest::sleepMs(100);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;
    EXPECT_LT(p.endedAfterMs(), 3000);
    json report = json::parse(clitest::readFile(dir.file("run.json")), nullptr, false);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["links"][0]["sent"]["packets"], 0);
    EXPECT_EQ(report["links"][0]["congestion"]["packets"], 3);
    // The settings name the trace that gave the capacity, not a rate.
    const json &trace = report["links"][0]["settings"]["trace"];
    EXPECT_EQ(trace["file"], two);
    EXPECT_EQ(trace["period_ms"], 2);
    EXPECT_EQ(trace["once"], true);
    EXPECT_EQ(trace["mean_bps"], 12032000);
}

struct Refusal {
    const char *name;
    std::vector<std::string> args;  // {FILE} stands for a bad trace file
    std::string err;                // the same, its first line
    int status;
};

class CliTraceRefused : public testing::TestWithParam<Refusal> {};

TEST_P(CliTraceRefused, BeforeTheRunWithOneLine) {
    testsupport::ScratchDir dir;
    const std::string file = dir.write("bad.trace", "1\n2\n\n");
    auto fill = [&](std::string s) {
        size_t at = s.find("{FILE}");
        return at == std::string::npos ? s : s.replace(at, 6, file);
    };
    Relay relay;
    std::vector<std::string> extra;
    for (const std::string &a : GetParam().args) {
        extra.push_back(fill(a));
    }
    Outcome r = clitest::run(relay.args(extra));
    EXPECT_TRUE(clitest::exitedWith(r, GetParam().status));
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), fill(GetParam().err));
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Every, CliTraceRefused,
    testing::Values(
        Refusal{"BadLine", {"--trace={FILE}"}, "tarvic: {FILE}:3: an empty line\n", 1},
        Refusal{"BadLineOnReturn", {"--return=--trace={FILE}"},
                "tarvic: --return: {FILE}:3: an empty line\n", 1},
        Refusal{"Unreadable", {"--trace=/nonexistent/up.trace"},
                "tarvic: /nonexistent/up.trace: No such file or directory\n", 255},
        Refusal{"BesideRate", {"--rate=1mbit", "--trace=" + kConstTrace},
                "tarvic: Invalid option: --trace sets the link's capacity: it cannot go with "
                "--rate\n",
                1},
        Refusal{"BesideSpeedAndArrival", {"-s", "100", "-m", "--trace=" + kConstTrace},
                "tarvic: Invalid option: --trace sets the link's capacity: it cannot go with -s, "
                "-m\n",
                1},
        Refusal{"OnceAlone", {"--trace-once"},
                "tarvic: Invalid option: --trace-once needs --trace\n", 1}),
    [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A real application on a recorded capacity

// One link log's events by the trace's seconds (its times count from the
// banner's moment, the trace's time 0).
struct LinkLogSeconds {
    std::map<long, long long> leftBytes;      // IP bytes of the departures
    std::map<long, long> opportunities;
    long firstDepartureMs = -1;
    std::vector<long> departureMs;
};

LinkLogSeconds readLinkLog(const std::string &path) {
    LinkLogSeconds out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream f(line);
        long ms = -1;
        std::string kind;
        long long size = 0;
        f >> ms >> kind >> size;
        if (kind == "-") {
            out.leftBytes[ms / 1000] += size;
            out.departureMs.push_back(ms);
            if (out.firstDepartureMs < 0) {
                out.firstDepartureMs = ms;
            }
        } else if (kind == "#") {
            out.opportunities[ms / 1000] += 1;
        }
    }
    return out;
}

// The opportunities of a trace file in the millisecond form that fall in
// [fromMs, toMs).
long opportunitiesIn(const std::vector<long> &traceMs, double fromMs, double toMs) {
    long n = 0;
    for (long t : traceMs) {
        n += t >= fromMs && t < toMs;
    }
    return n;
}

std::vector<long> traceTimes(const std::string &path) {
    std::vector<long> out;
    std::ifstream in(path);
    for (long t; in >> t;) {
        out.push_back(t);
    }
    return out;
}

// An iperf2 server's interval lines (-i 1): each interval's start and end
// (s from its first datagram) and the datagrams it received in it.
struct Interval {
    double from;
    double to;
    long received;
};

std::vector<Interval> serverIntervals(const std::string &out) {
    static const std::regex line(
        R"(\] +([0-9.]+)-([0-9.]+) sec .* (-?[0-9]+)/ *([0-9]+) \()");
    std::vector<Interval> got;
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m) {
        Interval i{std::stod((*m)[1].str()), std::stod((*m)[2].str()),
                   std::stol((*m)[4].str()) - std::stol((*m)[3].str())};
        if (i.to - i.from < 1.01) {  // not the summary of the whole test
            got.push_back(i);
        }
    }
    return got;
}

// iperf2 offers 80 Mb/s of 1470-byte datagrams, above anything the first
// seconds of the trace carry (3 to 12 Mb/s), into a queue that 80 Mb/s
// refills in a few ms: the link is never idle, so what leaves in each second
// of the trace is what its opportunities carry, 1504 bytes each, in
// datagrams of 1498 IP bytes. Seconds 1 to 6 are counted in tarvic's link
// log, whose times count from the trace's time 0; the server's own seconds
// start at its first datagram, whose moment the link log gives, and each is
// held to the opportunities of its own second.
TEST(CliTraceIperf, TheServerReceivesTheRecordedCapacityEachSecond) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: an iperf server is started";
    }
    const std::string iperf = twoway::findProgram("iperf");
    if (iperf.empty()) {
        GTEST_SKIP() << "iperf is not installed; tools/setup.sh installs it";
    }
    testsupport::ScratchDir dir;
    const uint16_t serverPort = loopnet::freeUdpPort();
    const std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    twoway::External server(
        {iperf, "-s", "-u", "-i", "1", "-f", "k", "-p", std::to_string(serverPort)},
        dir.file("server.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(serverPort)) << twoway::readFile(dir.file("server.out"));
    Program p({"-p", std::to_string(ports.first) + ":" + std::to_string(ports.second), "-i",
               "127.0.0.1:*", "-o", clitest::loopbackWithPort(serverPort), "--trace=" + kLteTrace,
               "--queue=bytes=150000", "--link-log=" + dir.file("run")});
    ASSERT_TRUE(p.waitServing());
    twoway::External client({iperf, "-c", "127.0.0.1", "-u", "-p", std::to_string(ports.first),
                             "-b", "80M", "-l", "1470", "-t", "6.8"},
                            dir.file("client.out"));
    int status = -1;
    ASSERT_TRUE(client.waitEndBeside(p, 30000, &status)) << twoway::readFile(dir.file("client.out"));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    server.stop();
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;

    const std::vector<long> trace = traceTimes(kLteTrace);
    const LinkLogSeconds log = readLinkLog(dir.file("run.forward"));
    for (long second = 1; second <= 6; ++second) {
        const long opportunities = opportunitiesIn(trace, second * 1000.0, second * 1000.0 + 1000);
        const double capacity = 1504.0 * static_cast<double>(opportunities);
        ASSERT_GT(opportunities, 100) << second;
        // The log's opportunities are the file's, from the same time 0.
        EXPECT_EQ(log.opportunities.count(second) ? log.opportunities.at(second) : 0,
                  opportunities)
            << "second " << second;
        const long long left = log.leftBytes.count(second) ? log.leftBytes.at(second) : 0;
        EXPECT_NEAR(static_cast<double>(left), capacity, 0.02 * capacity) << "second " << second;
    }

    const std::string serverOut = twoway::readFile(dir.file("server.out"));
    const std::vector<Interval> seconds = serverIntervals(serverOut);
    ASSERT_GE(seconds.size(), 6u) << serverOut;
    ASSERT_GE(log.firstDepartureMs, 0);
    for (size_t k = 1; k < 6; ++k) {
        const Interval &i = seconds[k];
        const double from = static_cast<double>(log.firstDepartureMs) + i.from * 1000;
        const double capacity =
            1504.0 * static_cast<double>(opportunitiesIn(trace, from, from + (i.to - i.from) * 1000));
        EXPECT_NEAR(1498.0 * static_cast<double>(i.received), capacity, 0.02 * capacity)
            << "the server's second " << i.from << "\n"
            << serverOut;
    }
}

// ---------------------------------------------------------------------------
// A trace on the return link alone

// The client sends 20 full-size datagrams at once through a forward link of
// 8 Mb/s: they leave it 1.5 ms apart and are echoed as they come. The return
// link has an opportunity each 3 ms: the echoes wait for it, and each leaves
// at one of its opportunities, one after the other.
TEST(CliTraceReturn, TheReturnLinkFollowsItsTraceTheForwardItsRate) {
    testsupport::ScratchDir dir;
    const std::string slow = dir.write("three.trace", "3\n");
    twoway::TwoWay w;
    Program p(w.args({"--rate=8mbit", "--queue=packets=100", "--return=--trace=" + slow,
                      "--log=" + dir.file("run.csv"), "--link-log=" + dir.file("run")}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.waitForOutput("emulating speed  : trace " + slow + " (4.01 Mb/s mean)\n"));
    ASSERT_TRUE(w.client.connected);
    const int n = 20;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(w.client.send(std::string(1472, 'x')), 1472);
    }
    ASSERT_TRUE(w.server.waitCount(n, 3000));
    std::vector<std::string> echoes;
    for (int i = 0; i < 100 && echoes.size() < size_t(n); ++i) {
        clitest::sleepMs(5);
        clitest::receiveAvailable(w.client.fd(), echoes);
    }
    EXPECT_EQ(echoes.size(), size_t(n));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;

    // The log's departure times: 1500 wire bytes at 8 Mb/s, 1.5 ms, on the
    // forward link; on the return link an opportunity each 3 ms, a
    // microsecond either way for the log's wall clock.
    const std::vector<long long> forward = departures(dir.file("run.csv"), "forward");
    const std::vector<long long> back = departures(dir.file("run.csv"), "return");
    ASSERT_EQ(forward.size(), size_t(n));
    ASSERT_EQ(back.size(), size_t(n));
    for (size_t j = 1; j < forward.size(); ++j) {
        EXPECT_NEAR(forward[j] - forward[j - 1], 1500, 1) << "forward " << j;
    }
    // Each echo takes an opportunity of its own: the gaps are whole
    // periods of 3 ms. Mostly one, but an echo that the busy test's server
    // sends late finds its opportunity gone and takes a later one.
    int backToBack = 0;
    for (size_t j = 1; j < back.size(); ++j) {
        const long long gap = back[j] - back[j - 1];
        const long long periods = (gap + 1500) / 3000;
        EXPECT_GE(periods, 1) << "return " << j << ": " << gap;
        EXPECT_NEAR(gap, periods * 3000, 1) << "return " << j;
        backToBack += periods == 1 ? 1 : 0;
    }
    EXPECT_GT(backToBack, 0);
    // Each is due at a multiple of 3 ms from the trace's time 0, the
    // banner's moment, which the link log's header gives as a wall-clock
    // millisecond, rounded down: so each due time lies 0 to 1 ms past a
    // multiple of 3 from it, however late the machine sent it. A trace
    // started anywhere else would put most at another phase.
    const LinkLogSeconds returnLog = readLinkLog(dir.file("run.return"));
    ASSERT_EQ(returnLog.departureMs.size(), size_t(n));
    const std::string returnHeader = clitest::readFile(dir.file("run.return"));
    long long initMs = -1;
    const size_t at = returnHeader.find("# init timestamp: ");
    ASSERT_NE(at, std::string::npos);
    initMs = std::stoll(returnHeader.substr(at + 18));
    for (long long due : back) {
        const long long phase = (due - initMs * 1000) % 3000;
        EXPECT_LE(phase, 1001) << due;
    }
    const std::string forwardHeader = clitest::readFile(dir.file("run.forward"));
    EXPECT_NE(forwardHeader.find("at the link's rate"), std::string::npos) << forwardHeader;
}

}  // namespace
