// netem's rate, slots and limit through the real program on loopback: the
// departures its log gives and the arrivals an independent receiver sees.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clifixture.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using nlohmann::json;

namespace {

struct LogLine {
    std::string fate;
    long long arrival;
    long long departure;
    long long serialised;
};

// link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered,serialised_us,tos
std::vector<LogLine> readLog(const std::string &path) {
    std::vector<LogLine> lines;
    for (const clitest::LogFields &row : clitest::logFields(path)) {
        const std::vector<std::string> &f = row.field;
        if (f.size() < 10) {
            ADD_FAILURE() << "line: " << row.line;
            continue;
        }
        lines.push_back(LogLine{f[6], clitest::logNumber(f[3]), clitest::logNumber(f[4]),
                                clitest::logNumber(f[9])});
    }
    return lines;
}

struct NetemRun {
    Outcome outcome;
    json report;
    std::vector<LogLine> log;
    std::vector<double> arrivals;  // the receiver's stamps, in order
};

void takeArrivals(int fd, std::vector<double> *at) {
    std::string payload;
    double stamp;
    while (clitest::receiveStamped(fd, &payload, &stamp)) {
        at->push_back(stamp);
    }
}

// count datagrams of `payload` bytes, `gap` seconds apart (0: at once),
// then the receiver is read for drainMs more before quit.
NetemRun runNetem(const std::vector<std::string> &link, int count, size_t payload, double gap,
             int drainMs) {
    Relay relay;
    clitest::ScratchDir dir;
    NetemRun run;
    Program p(clitest::withRecords(relay, dir, link));
    EXPECT_TRUE(p.waitServing());
    clitest::stampArrivals(relay.receiver.fd);
    const double start = clitest::wallSeconds();
    for (int i = 0; i < count; ++i) {
        while (clitest::wallSeconds() < start + i * gap) {
            takeArrivals(relay.receiver.fd, &run.arrivals);
        }
        relay.sender.sendTo(relay.ports.first, std::string(payload, 'n'));
    }
    const double until = clitest::wallSeconds() + drainMs / 1000.0;
    while (clitest::wallSeconds() < until) {
        takeArrivals(relay.receiver.fd, &run.arrivals);
        struct pollfd pfd = {relay.receiver.fd, POLLIN, 0};
        poll(&pfd, 1, 5);
    }
    EXPECT_TRUE(p.write("quit\n"));
    run.outcome = p.finish(20000);
    run.report = json::parse(clitest::readFile(dir.file("run.json")), nullptr, false);
    run.log = readLog(dir.file("run.csv"));
    return run;
}

// The distinct departures of the datagrams sent, in order.
std::vector<long long> slotStarts(const std::vector<LogLine> &log) {
    std::vector<long long> d;
    for (const LogLine &l : log) {
        if (l.fate == "sent") {
            d.push_back(l.departure);
        }
    }
    std::sort(d.begin(), d.end());
    // The log's microseconds of one moment may differ by one.
    std::vector<long long> starts;
    for (long long at : d) {
        if (starts.empty() || at - starts.back() > 2) {
            starts.push_back(at);
        }
    }
    return starts;
}

// A steady sender at 1000 datagrams a second through slots of 20 ms: the
// log puts every departure on a slot start, 20 ms apart, and the receiver
// sees the datagrams in bursts, one every slot.
TEST(CliNetemSlot, SteadyTrafficLeavesInBurstsAtSlotStarts) {
    const int count = 300;
    NetemRun run = runNetem({"--netem=rate 100mbit slot 20ms"}, count, 100, 0.001, 300);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    std::vector<long long> starts = slotStarts(run.log);
    ASSERT_GE(starts.size(), 10u);
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_NEAR(starts[i] - starts[i - 1], 20000, 2) << "slot " << i;
    }
    ASSERT_EQ(run.arrivals.size(), static_cast<size_t>(count));
    // Bursts: arrivals more than 5 ms after the one before start one.
    std::vector<double> bursts = {run.arrivals[0]};
    std::vector<int> sizes = {1};
    for (size_t i = 1; i < run.arrivals.size(); ++i) {
        if (run.arrivals[i] - run.arrivals[i - 1] > 0.005) {
            bursts.push_back(run.arrivals[i]);
            sizes.push_back(0);
        }
        sizes.back() += 1;
    }
    EXPECT_EQ(bursts.size(), starts.size());
    double span = bursts.back() - bursts.front();
    EXPECT_NEAR(span / static_cast<double>(bursts.size() - 1), 0.020, 0.002);
    // A full slot holds about 20 datagrams.
    EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), 15);
}

std::vector<long long> slotGaps(unsigned seed) {
    // All at once, ten a slot: the link is never idle past a slot's end,
    // which would start the next slot afresh at the next datagram's moment,
    // so each gap is a drawn length, whatever the machine's load.
    NetemRun run = runNetem(
        {"--netem=rate 100mbit slot 5ms 15ms packets 10", "--seed=" + std::to_string(seed)}, 120,
        100, 0, 300);
    EXPECT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    std::vector<long long> starts = slotStarts(run.log);
    std::vector<long long> gaps;
    for (size_t i = 1; i < starts.size() && gaps.size() < 8; ++i) {
        gaps.push_back(starts[i] - starts[i - 1]);
    }
    return gaps;
}

// The largest difference between two runs' gaps, slot by slot.
long long farthest(const std::vector<long long> &a, const std::vector<long long> &b) {
    long long most = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        most = std::max(most, std::llabs(a[i] - b[i]));
    }
    return most;
}

// Each gap between slot starts is a slot's drawn length, to the log's
// microsecond (which may be one off at either end).
TEST(CliNetemSlot, SeedReplaysTheSlotLengths) {
    std::vector<long long> a = slotGaps(11);
    ASSERT_EQ(a.size(), 8u);
    std::vector<long long> again = slotGaps(11);
    ASSERT_EQ(again.size(), 8u);
    EXPECT_LE(farthest(a, again), 2);
    std::vector<long long> other = slotGaps(12);
    ASSERT_EQ(other.size(), 8u);
    EXPECT_GT(farthest(a, other), 100);
    for (long long g : a) {
        EXPECT_GE(g, 5000 - 2);
        EXPECT_LE(g, 15000 + 2);
    }
}

// rate 1mbit 20 100 5: a payload of 472 is 500 bytes on the wire, 520 with
// the overhead, six cells of 105 bytes: 630 bytes, 5040 us at 1 mbit.
TEST(CliNetemRate, BackToBackStartsAreTheCellArithmeticApart) {
    const int count = 12;
    NetemRun run = runNetem({"--netem=rate 1mbit 20 100 5"}, count, 472, 0, 120);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    std::vector<long long> starts;
    for (const LogLine &l : run.log) {
        ASSERT_EQ(l.fate, "sent");
        starts.push_back(l.serialised);
    }
    ASSERT_EQ(starts.size(), static_cast<size_t>(count));
    // The first may find the link idle; the rest wait back to back. Each
    // start is shown to the microsecond on the wall clock, whose offset from
    // the link's own clock may move by one between lines; over the whole run
    // no error adds up.
    for (size_t i = 2; i < starts.size(); ++i) {
        EXPECT_NEAR(starts[i] - starts[i - 1], 5040, 1) << i;
    }
    EXPECT_NEAR(starts.back() - starts[1], 5040 * static_cast<long long>(count - 2), 1);
    // The banner writes netem's rate as tc would show it.
    EXPECT_NE(run.outcome.out.find("emulating speed  : 1mbit (1000000 bit/s)\n"), std::string::npos)
        << run.outcome.out;
    EXPECT_EQ(run.arrivals.size(), static_cast<size_t>(count));
    EXPECT_EQ(run.report["links"][0]["settings"]["model"], "queue");
}

// netem's limit counts the delay line: with 200 ms of delay and a fast link
// nothing waits, yet the eleventh datagram in flight is dropped.
TEST(CliNetemLimit, TheEleventhInFlightIsDropped) {
    NetemRun run = runNetem({"--netem=delay 200ms limit 10 rate 100mbit"}, 15, 100, 0.001, 350);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    // The log's lines come in the order of the datagrams' ends: the drops first.
    std::vector<std::string> fates;
    for (const LogLine &l : run.log) {
        fates.push_back(l.fate);
    }
    std::vector<std::string> expected(5, "congestion");
    expected.resize(15, "sent");
    EXPECT_EQ(fates, expected);
    EXPECT_EQ(run.arrivals.size(), 10u);
    EXPECT_EQ(run.report["links"][0]["congestion"]["packets"], 5);
    // None waited long enough for a second to queue behind it. A sender held
    // up on a busy machine sends what it owes back to back, and those may
    // rightly wait behind each other: the bound is the longest run of
    // arrivals a tenth of the gap apart, a hundred times their serialisation.
    std::vector<long long> arrived;
    for (const LogLine &l : run.log) {
        arrived.push_back(l.arrival);
    }
    std::sort(arrived.begin(), arrived.end());
    size_t together = 1;
    size_t longest = 1;
    for (size_t i = 1; i < arrived.size(); ++i) {
        together = arrived[i] - arrived[i - 1] < 100 ? together + 1 : 1;
        longest = std::max(longest, together);
    }
    EXPECT_LE(run.report["links"][0]["queue_model"]["peak_waiting_packets"], longest);
}

// The banner's queue line names netem's limit only when the netem line
// gives one, beside the queue's own limits, and says what it counts; the
// later --netem holds, and a return link shows its own.
struct LimitLine {
    std::string name;
    std::vector<std::string> args;
    std::string queue;  // the queue line's settings, up to the wire overhead
    size_t lines;       // the banner's queue lines that show them
};

class CliNetemLimitBanner : public testing::TestWithParam<LimitLine> {};

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_P(CliNetemLimitBanner, TheQueueLineShowsTheLimitGiven) {
    const LimitLine &c = GetParam();
    clitest::Relay relay;
    clitest::Outcome r = clitest::run(relay.args(c.args), "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0)) << r.err;
    const std::string line =
        "Queue            : " + c.queue + ", wire overhead 0 bytes, memory ceiling ";
    EXPECT_EQ(countOf(r.out, "\n" + line), c.lines) << r.out;
    // No other block names a limit it was not given.
    const bool given = c.queue.find("netem limit") != std::string::npos;
    EXPECT_EQ(countOf(r.out, "netem limit"), given ? c.lines : 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliNetemLimitBanner,
    testing::Values(
        LimitLine{"Given",
                  {"--netem=delay 200ms limit 10 rate 100mbit"},
                  "droptail (waiting for the link), netem limit 10 (every datagram held)",
                  1},
        LimitLine{"DefaultWritten",
                  {"--netem=rate 10mbit limit 1000"},
                  "droptail (waiting for the link), netem limit 1000 (every datagram held)",
                  1},
        LimitLine{"BesideTheQueuesOwn",
                  {"--queue=packets=50", "--netem=limit 20"},
                  "droptail, packets=50 (waiting for the link), netem limit 20 (every datagram held)",
                  1},
        LimitLine{"NotGiven", {"--netem=rate 10mbit"}, "droptail (waiting for the link)", 1},
        LimitLine{"LaterNetemWithout",
                  {"--netem=limit 20", "--netem=rate 10mbit"},
                  "droptail (waiting for the link)",
                  1},
        LimitLine{"OnTheReturnLinkAlone",
                  {"--queue=packets=50", "--return=--netem='limit 7'"},
                  "droptail, packets=50 (waiting for the link), netem limit 7 (every datagram held)",
                  1}),
    [](const testing::TestParamInfo<LimitLine> &info) { return info.param.name; });

}  // namespace
