// Recorded-trace links through the real program on loopback: departures at
// the trace's opportunities as the log records them, a trace changed by set,
// a trace run once ending the drain, and every refusal of a trace file.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using nlohmann::json;

namespace {

const std::string kConstTrace = std::string(TARVIC_SOURCE_DIR) + "/traces/const-12mbit.trace";

// The departures (µs) of the log's sent datagrams, in order of their number.
std::vector<long long> departures(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<long long> out;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) {
            f.push_back(field);
        }
        if (f.size() > 6 && f[6] == "sent") {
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

}  // namespace
