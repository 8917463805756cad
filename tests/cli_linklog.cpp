// --link-log: each link's arrivals, departures, drops and delivery
// opportunities in the link-trace text format, read back and held to the
// run's own records (--log and --json) of a real run on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clifixture.h"
#include "testsupport.h"
#include "twowayfixture.h"
#include "v6fixture.h"

using clitest::Outcome;
using clitest::Program;
using json = nlohmann::json;

namespace {

// One line of a link log.
struct Event {
    long long ms;
    char kind;  // '+', '-', '#' or 'd'
    long long a;
    long long b;  // the delay of a departure, the bytes of a drop
};

struct LinkLogFile {
    std::vector<std::string> header;
    long long initMs = -1;
    long long baseMs = -1;
    std::vector<Event> events;
    std::vector<std::string> bad;  // lines that are no event
};

LinkLogFile readLinkLog(const std::string &path) {
    LinkLogFile f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            f.header.push_back(line);
            sscanf(line.c_str(), "# init timestamp: %lld", &f.initMs);
            sscanf(line.c_str(), "# base timestamp: %lld", &f.baseMs);
            continue;
        }
        std::istringstream words(line);
        Event e{};
        std::string kind;
        std::string rest;
        if (!(words >> e.ms >> kind >> e.a) || kind.size() != 1) {
            f.bad.push_back(line);
            continue;
        }
        e.kind = kind[0];
        bool two = e.kind == '-' || e.kind == 'd';
        if ((two && !(words >> e.b)) || (words >> rest) ||
            std::string("+-#d").find(e.kind) == std::string::npos) {
            f.bad.push_back(line);
            continue;
        }
        f.events.push_back(e);
    }
    return f;
}

std::vector<Event> eventsOf(const LinkLogFile &f, char kind) {
    std::vector<Event> out;
    for (const Event &e : f.events) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

// A line of --log: what the link log is checked against.
struct Row {
    std::string link;
    uint64_t seq;
    long long size;
    long long arrival;
    long long sent;
    std::string fate;
};

std::vector<Row> readRows(const std::string &path) {
    std::vector<Row> rows;
    for (const clitest::LogFields &row : clitest::logFields(path)) {
        const std::vector<std::string> &f = row.field;
        if (f.size() < 7) {
            ADD_FAILURE() << "log line: " << row.line;
            continue;
        }
        rows.push_back(Row{f[0], std::stoull(f[1]), std::stoll(f[2]), std::stoll(f[3]),
                           clitest::logNumber(f[5]), f[6]});
    }
    return rows;
}

// What a link of the test's own IPv4 run adds to a payload.
constexpr long long kHeaders = 28;

// The milliseconds of a wall-clock time in microseconds since the log's start.
long long sinceStartMs(long long us, const LinkLogFile &f) {
    return us / 1000 - f.initMs;
}

// The gaps between the opportunities, in the order written.
std::vector<long long> opportunityGaps(const LinkLogFile &f) {
    std::vector<Event> opp = eventsOf(f, '#');
    std::vector<long long> gaps;
    for (size_t i = 1; i < opp.size(); ++i) {
        gaps.push_back(opp[i].ms - opp[i - 1].ms);
    }
    return gaps;
}

// 1504 bytes' time at bits per second, in ms.
double stepMs(double bitsPerSecond) {
    return 1504.0 * 8 * 1000 / bitsPerSecond;
}

// Whether a gap is one step, as whole milliseconds rounded down show it.
bool oneStep(long long gap, double step) {
    return gap == static_cast<long long>(step) || gap == static_cast<long long>(step) + 1;
}

struct ModelCase {
    const char *name;
    std::vector<std::string> forward;
    std::string returnOpts;
    double forwardBps;
    double returnBps;
};

class CliLinkLog : public testing::TestWithParam<ModelCase> {};

// Both links of a two-way run lose datagrams at random and drop them for
// want of room: the sender offers twice the forward rate, and the server's
// echo is twice the return link's. Every line of both link logs is then
// held to --log and --json.
TEST_P(CliLinkLog, EveryEventOfBothLinksMatchesTheRunsRecords) {
    const ModelCase &c = GetParam();
    twoway::TwoWay tw;
    clitest::ScratchDir dir;
    std::vector<std::string> args = tw.args(c.forward);
    args.push_back("--return=" + c.returnOpts);
    args.push_back("--seed=11");
    args.push_back("--link-log=" + dir.file("run"));
    args.push_back("--log=" + dir.file("run.csv"));
    args.push_back("--json=" + dir.file("run.json"));
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    const int count = 160;
    const std::string datagram(372, 'x');  // 400 bytes as an IPv4 packet
    clitest::Clock::time_point start = clitest::Clock::now();
    for (int i = 0; i < count; ++i) {
        while (clitest::msSince(start) < i * 2) {
            clitest::sleepMs(1);
        }
        tw.client.send(datagram);
    }
    clitest::sleepMs(400);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(20000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;

    json report = json::parse(clitest::readFile(dir.file("run.json")), nullptr, false);
    ASSERT_FALSE(report.is_discarded());
    std::vector<Row> rows = readRows(dir.file("run.csv"));
    const char *names[] = {"forward", "return"};
    const double rates[] = {c.forwardBps, c.returnBps};
    for (int link = 0; link < 2; ++link) {
        SCOPED_TRACE(names[link]);
        LinkLogFile f = readLinkLog(dir.file(std::string("run.") + names[link]));
        EXPECT_TRUE(f.bad.empty()) << f.bad.front();
        ASSERT_GE(f.header.size(), 3u);
        EXPECT_NE(f.header[0].find("tarvic"), std::string::npos) << f.header[0];
        EXPECT_NE(f.header[0].find(names[link]), std::string::npos) << f.header[0];
        EXPECT_EQ(f.baseMs, 0);
        // The start is the banner's moment, within the run.
        EXPECT_NEAR(static_cast<double>(f.initMs), clitest::wallSeconds() * 1000, 30000);

        std::vector<Row> mine;
        for (const Row &row : rows) {
            if (row.link == names[link] && row.fate != "rejected") {
                mine.push_back(row);
            }
        }
        std::sort(mine.begin(), mine.end(),
                  [](const Row &a, const Row &b) { return a.seq < b.seq; });

        // Every datagram accepted arrives, in the order read, at its time.
        std::vector<Event> arrivals = eventsOf(f, '+');
        ASSERT_EQ(arrivals.size(), mine.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(arrivals[i].a, mine[i].size + kHeaders) << "arrival " << i;
            EXPECT_NEAR(arrivals[i].ms, sinceStartMs(mine[i].arrival, f), 2) << "arrival " << i;
        }

        // Every one sent departs, in the order sent, with its delay.
        std::vector<Row> sent;
        for (const Row &row : mine) {
            if (row.fate == "sent") {
                sent.push_back(row);
            }
        }
        // Datagrams that left in one batch share its send stamp; the log
        // writes them in the order they were queued, which is seq order.
        std::stable_sort(sent.begin(), sent.end(),
                         [](const Row &a, const Row &b) { return a.sent < b.sent; });
        std::vector<Event> departures = eventsOf(f, '-');
        ASSERT_EQ(departures.size(), sent.size());
        const json &figures = report["links"][link];
        EXPECT_EQ(static_cast<long long>(departures.size()),
                  figures["sent"]["packets"].get<long long>());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(departures[i].a, sent[i].size + kHeaders) << "departure " << i;
            EXPECT_NEAR(departures[i].ms, sinceStartMs(sent[i].sent, f), 2) << "departure " << i;
            EXPECT_NEAR(departures[i].b, (sent[i].sent - sent[i].arrival) / 1000.0, 1)
                << "departure " << i;
        }

        // Every one lost or dropped is a drop, and nothing else is.
        long long droppedPackets = 0;
        long long droppedBytes = 0;
        for (const Event &e : eventsOf(f, 'd')) {
            EXPECT_GT(e.a, 0);
            droppedPackets += e.a;
            droppedBytes += e.b;
        }
        long long expectPackets = 0;
        long long expectBytes = 0;
        for (const Row &row : mine) {
            if (row.fate != "sent" && row.fate != "unsent") {
                expectPackets += 1;
                expectBytes += row.size + kHeaders;
            }
        }
        long long lost = figures["lost"]["packets"].get<long long>();
        long long congested = figures["congestion"]["packets"].get<long long>();
        EXPECT_GT(lost, 0) << "the run should lose some";
        EXPECT_GT(congested, 0) << "the run should drop some for want of room";
        EXPECT_EQ(droppedPackets,
                  lost + congested + figures["send_failed"]["packets"].get<long long>());
        EXPECT_EQ(droppedPackets, expectPackets);
        EXPECT_EQ(droppedBytes, expectBytes);

        // Opportunities come one step of 1504 bytes at the rate apart while
        // the link is busy; a new busy stretch starts a step or more on.
        double step = stepMs(rates[link]);
        std::vector<long long> gaps = opportunityGaps(f);
        ASSERT_GE(gaps.size(), 8u);
        size_t steps = 0;
        for (long long gap : gaps) {
            EXPECT_GE(gap, static_cast<long long>(step));
            steps += oneStep(gap, step) ? 1 : 0;
        }
        EXPECT_GE(steps * 10, gaps.size() * 9) << "step " << step << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, CliLinkLog,
    testing::Values(ModelCase{"buffer",
                              {"-s", "800", "-d", "0.02", "-q", "3000", "-L", "10"},
                              "-s 400 -q 2000 -L 15",
                              800000,
                              400000},
                    ModelCase{"queue",
                              {"--rate=800kbit", "-d", "0.02", "--queue=packets=4", "-L", "10"},
                              "--rate=400kbit --queue=packets=4 -L 15",
                              800000,
                              400000}),
    [](const testing::TestParamInfo<ModelCase> &info) { return std::string(info.param.name); });

struct ChangeCase {
    const char *name;
    std::vector<std::string> link;
    std::vector<std::pair<int, std::string>> changes;  // before which datagram, which command
    double before;                                     // the rate before and after, bits/s
    double after;
    long long across;  // the least gap across the change, ms
};

class CliLinkLogChange : public testing::TestWithParam<ChangeCase> {};

// A set that changes the rate mid-run changes the opportunities' spacing
// from then on, and a link that is down has none; one gap spans the change.
TEST_P(CliLinkLogChange, OpportunitiesFollowTheLinkInForce) {
    const ChangeCase &c = GetParam();
    clitest::Relay relay;
    clitest::ScratchDir dir;
    std::vector<std::string> args = relay.args(c.link);
    args.push_back("--link-log=" + dir.file("run"));
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    const std::string datagram(472, 'x');
    clitest::Clock::time_point start = clitest::Clock::now();
    size_t next = 0;
    for (int i = 0; i < 240; ++i) {
        while (clitest::msSince(start) < i * 3) {
            clitest::sleepMs(1);
        }
        if (next < c.changes.size() && c.changes[next].first == i) {
            ASSERT_TRUE(p.write(c.changes[next++].second + "\n"));
        }
        relay.sender.sendTo(relay.ports.first, datagram);
    }
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(20000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;
    std::vector<long long> gaps = opportunityGaps(readLinkLog(dir.file("run.forward")));
    double before = stepMs(c.before);
    double after = stepMs(c.after);
    size_t across = gaps.size();
    for (size_t i = 0; i < gaps.size(); ++i) {
        if (!oneStep(gaps[i], before)) {
            across = i;
            break;
        }
    }
    ASSERT_GE(across, 10u) << "gaps before the change";
    ASSERT_GE(gaps.size(), across + 4) << "gaps after the change";
    EXPECT_GE(gaps[across], c.across);
    for (size_t i = across + 1; i < gaps.size(); ++i) {
        EXPECT_TRUE(oneStep(gaps[i], after)) << "gap " << i << ": " << gaps[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CliLinkLogChange,
    testing::Values(
        ChangeCase{
            "buffer_set", {"-s", "1000", "-q", "16384"}, {{100, "set -s 250"}}, 1e6, 2.5e5, 47},
        ChangeCase{"queue_set",
                   {"--rate=1mbit", "--queue=packets=1000"},
                   {{100, "set --rate=250kbit"}},
                   1e6,
                   2.5e5,
                   47},
        // Down for 150 ms: no opportunity meanwhile, the same
        // rate after.
        ChangeCase{"buffer_down",
                   {"-s", "1000", "-q", "16384"},
                   {{80, "down"}, {130, "up"}},
                   1e6,
                   1e6,
                   140},
        ChangeCase{"queue_down",
                   {"--rate=1mbit", "--queue=packets=1000"},
                   {{80, "down"}, {130, "up"}},
                   1e6,
                   1e6,
                   140}),
    [](const testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

// A datagram's size is its IP packet's in the family it arrived in: a
// client on ::1 sends to an IPv4 server, whose replies come back over IPv4.
TEST(CliLinkLogFamilies, SizeIsTheArrivingPacketsInItsFamily) {
    if (!v6test::ipv6Loopback()) {
        GTEST_SKIP() << "this network has no IPv6 loopback";
    }
    twoway::Server server(true);
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    v6test::Socket client("::1");
    ASSERT_TRUE(client.ok());
    clitest::ScratchDir dir;
    Program p({"-p", std::to_string(ports.first) + ":" + std::to_string(ports.second), "-i",
               "[::1]:*", "-o", clitest::loopbackWithPort(server.port()), "--return",
               "--link-log=" + dir.file("run")});
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    const std::string data(100, 'v');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.sendTo("::1", ports.first, data));
        ASSERT_TRUE(client.receive(5000, &p).has_value()) << "no reply " << i;
    }
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;
    const long long sizes[] = {100 + 48, 100 + 28};
    const char *names[] = {"forward", "return"};
    for (int link = 0; link < 2; ++link) {
        SCOPED_TRACE(names[link]);
        LinkLogFile f = readLinkLog(dir.file(std::string("run.") + names[link]));
        std::vector<Event> arrivals = eventsOf(f, '+');
        std::vector<Event> departures = eventsOf(f, '-');
        ASSERT_EQ(arrivals.size(), 3u);
        ASSERT_EQ(departures.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(arrivals[i].a, sizes[link]);
            EXPECT_EQ(departures[i].a, sizes[link]);
        }
    }
}

struct BadPathCase {
    const char *name;
    bool returnLink;
    const char *blocked;  // the file that cannot be made
};

class CliLinkLogRefused : public testing::TestWithParam<BadPathCase> {};

// A link log that cannot be created stops the start, before the banner,
// with a line that names the file and status 1.
TEST_P(CliLinkLogRefused, FileThatCannotBeMadeStopsTheStart) {
    const BadPathCase &c = GetParam();
    clitest::Relay relay;
    clitest::ScratchDir dir;
    // A directory in the way of the file, or a folder that is not there.
    std::string base = dir.file("run");
    std::string blocked = c.blocked[0] == '/' ? std::string(c.blocked) : base + c.blocked;
    if (c.blocked[0] != '/') {
        ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    } else {
        base = "/no/such/dir/run";
    }
    std::vector<std::string> args = relay.args({"--link-log=" + base});
    if (c.returnLink) {
        args.push_back("--return");
    }
    Outcome r = clitest::run(args);
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    std::string reason = c.blocked[0] == '/' ? "No such file or directory" : "Is a directory";
    EXPECT_EQ(r.err, "tarvic: --link-log=" + base + ": " + blocked + ": " + reason + "\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CliLinkLogRefused,
    testing::Values(BadPathCase{"missing_folder", false, "/no/such/dir/run.forward"},
                    BadPathCase{"forward_in_the_way", false, ".forward"},
                    BadPathCase{"return_in_the_way", true, ".return"}),
    [](const testing::TestParamInfo<BadPathCase> &info) { return std::string(info.param.name); });

// A write that fails is said once; the relay goes on and ends as it would.
TEST(CliLinkLogFull, FailedWriteIsSaidOnceAndTheRunGoesOn) {
    clitest::Relay relay;
    clitest::ScratchDir dir;
    std::string base = dir.file("run");
    ASSERT_EQ(symlink("/dev/full", (base + ".forward").c_str()), 0);
    Program p(relay.args({"-s", "50000", "--link-log=" + base}));
    ASSERT_TRUE(p.waitServing());
    const int count = 50;
    for (int i = 0; i < count; ++i) {
        relay.sender.sendTo(relay.ports.first, "datagram " + std::to_string(i));
    }
    std::vector<std::string> got;
    for (int waited = 0; waited < 2000 && got.size() < count; waited += 5) {
        clitest::receiveAvailable(relay.receiver.fd, got);
        clitest::sleepMs(5);
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(count));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "tarvic: --link-log: " + base +
                         ".forward: No space left on device; the link log stops here\n");
}

}  // namespace

namespace {

// The opportunities of a trace of three, at 2, 2 and 5 ms, repeated every
// 5 ms: the times the link log must show from time 0 on.
std::vector<long long> traceOpportunitiesUpTo(long long lastMs) {
    std::vector<long long> times;
    for (long long base = 0; base <= lastMs; base += 5) {
        for (long long t : {2LL, 2LL, 5LL}) {
            if (base + t <= lastMs) {
                times.push_back(base + t);
            }
        }
    }
    return times;
}

}  // namespace

// On a recorded trace every opportunity is the trace's, used or not, at
// the trace's own times from the banner's moment, and none while the link
// is down.
TEST(CliLinkLogTrace, OpportunitiesAreTheTracesOwn) {
    clitest::ScratchDir dir;
    {
        std::ofstream trace(dir.file("three.trace"));
        trace << "2\n2\n5\n";
    }
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    uint16_t sink = clitest::twoFreePorts().first;
    Program p({"-p", std::to_string(ports.first) + ":" + std::to_string(ports.second), "-i",
               "127.0.0.1:*", "-o", clitest::loopbackWithPort(sink), "--trace=" + dir.file("three.trace"),
               "--link-log=" + dir.file("run")});
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    v6test::Socket client("127.0.0.1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.sendTo("127.0.0.1", ports.first, std::string(100, 't')));
    clitest::sleepMs(150);
    ASSERT_TRUE(p.write("down\n"));
    clitest::sleepMs(100);
    ASSERT_TRUE(p.write("up\n"));
    clitest::sleepMs(100);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;

    LinkLogFile f = readLinkLog(dir.file("run.forward"));
    EXPECT_TRUE(f.bad.empty()) << f.bad.front();
    std::vector<Event> opportunities = eventsOf(f, '#');
    ASSERT_GE(opportunities.size(), 60u) << "a quarter of a second at 3 every 5 ms";
    std::vector<long long> expected = traceOpportunitiesUpTo(opportunities.back().ms);
    std::vector<long long> seen;
    for (const Event &e : opportunities) {
        EXPECT_EQ(e.a, 1504);
        seen.push_back(e.ms);
    }
    // The down stretch leaves a gap of its length in the trace's times;
    // the rest are the trace's, one for one.
    EXPECT_LT(seen.size(), expected.size() - 40) << "opportunities written while down";
    size_t k = 0;
    for (long long t : seen) {
        while (k < expected.size() && expected[k] < t) {
            ++k;
        }
        ASSERT_LT(k, expected.size()) << "an opportunity at " << t << " ms is none of the trace's";
        EXPECT_EQ(expected[k], t);
        ++k;
    }
    EXPECT_EQ(eventsOf(f, '+').size(), 1u);
    EXPECT_EQ(eventsOf(f, '-').size(), 1u);
}
