// Active queue management through the real program on loopback: CE marks
// that reach a real receiver in place of drops, drops for the datagrams
// that cannot take a mark, and the delay a sender that backs off on loss
// settles at under CoDel, PIE and a plain tail-drop queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using nlohmann::json;

namespace {

// The next datagram waiting on fd and the TOS byte it came with (-1 when
// none came); false when none is waiting.
bool receiveWithTos(int fd, std::string *payload, int *tos) {
    int seen = -1;
    bool got = clitest::receiveWithControl(fd, payload, [&seen](const struct cmsghdr *c) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
            seen = *CMSG_DATA(c);
        }
    });
    if (got) {
        *tos = seen;
    }
    return got;
}

struct LogLine {
    std::string fate;
    long long arrival;
    long long serialised;
    int tos;
};

std::vector<LogLine> readLog(const std::string &path) {
    std::vector<LogLine> lines;
    for (const clitest::LogFields &row : clitest::logFields(path)) {
        const std::vector<std::string> &f = row.field;
        if (f.size() != 11 || f[10].empty()) {
            ADD_FAILURE() << "line: " << row.line;
            continue;
        }
        lines.push_back(
            LogLine{f[6], std::stoll(f[3]), clitest::logNumber(f[9]), std::stoi(f[10])});
    }
    return lines;
}

struct AqmRun {
    Outcome outcome;
    json report;
    std::vector<LogLine> log;
};

AqmRun finishRun(Program &p, clitest::ScratchDir &dir) {
    AqmRun run;
    EXPECT_TRUE(p.write("quit\n"));
    run.outcome = p.finish(20000);
    run.report = json::parse(clitest::readFile(dir.file("run.json")), nullptr, false);
    run.log = readLog(dir.file("run.csv"));
    return run;
}

// ---------------------------------------------------------------------------
// Marks on the wire

// What the discipline's signals are: all marks, all drops, or marks until
// the probability passes 10% and drops from then on (PIE against a sender
// that does not slow down).
enum class Signals { Marks, Drops, MarksThenDrops };

struct MarkCase {
    const char *name;
    const char *queue;
    int tos;  // what the sender sends with
    Signals signals;
};

class CliAqmEcn : public testing::TestWithParam<MarkCase> {};

// Twice the link's rate for 0.8 s: the queue's delay is above target long
// enough for the discipline to signal. What it marks arrives CE at the
// receiver, as many as the report counts; what cannot take a mark is
// dropped, and the log says so.
TEST_P(CliAqmEcn, MarksReachTheReceiverDropsAreCounted) {
    const MarkCase &c = GetParam();
    Relay relay;
    clitest::ScratchDir dir;
    int on = 1;
    ASSERT_EQ(setsockopt(relay.receiver.fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    ASSERT_EQ(setsockopt(relay.sender.fd, IPPROTO_IP, IP_TOS, &c.tos, sizeof c.tos), 0);
    Program p(
        clitest::withRecords(relay, dir, {"--rate=2mbit", "--queue=" + std::string(c.queue)}));
    ASSERT_TRUE(p.waitServing());
    const std::string payload(472, 'e');  // 500 bytes on the wire: 2 ms at 2 Mb/s
    int ce = 0;
    int received = 0;
    auto drain = [&] {
        std::string got;
        int tos;
        while (receiveWithTos(relay.receiver.fd, &got, &tos)) {
            received += 1;
            ce += (tos & 3) == 3 ? 1 : 0;
        }
    };
    const double start = clitest::wallSeconds();
    for (int i = 0; i < 800; ++i) {
        while (clitest::wallSeconds() < start + i * 0.001) {
            drain();
        }
        relay.sender.sendTo(relay.ports.first, payload);
    }
    const double until = clitest::wallSeconds() + 1.5;
    while (clitest::wallSeconds() < until) {
        drain();
        struct pollfd pfd = {relay.receiver.fd, POLLIN, 0};
        poll(&pfd, 1, 5);
    }
    drain();
    AqmRun run = finishRun(p, dir);
    ASSERT_TRUE(clitest::exitedWith(run.outcome, 0)) << run.outcome.err;
    ASSERT_FALSE(run.report.is_discarded());
    const json &aqm = run.report["links"][0]["queue_model"]["aqm"];
    const uint64_t marked = aqm["marked"];
    const uint64_t dropped = aqm["dropped"]["packets"];
    size_t aqmLines = 0;
    for (const LogLine &l : run.log) {
        aqmLines += l.fate == "aqm" ? 1 : 0;
    }
    EXPECT_EQ(aqmLines, dropped);
    EXPECT_EQ(static_cast<uint64_t>(ce), marked);
    if (c.signals == Signals::Marks) {
        EXPECT_GT(marked, 5u);
        EXPECT_EQ(dropped, 0u);
    } else if (c.signals == Signals::Drops) {
        EXPECT_EQ(marked, 0u);
        EXPECT_GT(dropped, 5u);
    } else {
        // The log's byte is the one the datagram left with: CE once marked.
        long long firstMark = -1;
        long long firstDrop = -1;
        for (const LogLine &l : run.log) {
            if (firstMark < 0 && l.fate == "sent" && (l.tos & 3) == 3) {
                firstMark = l.arrival;
            }
            if (firstDrop < 0 && l.fate == "aqm") {
                firstDrop = l.arrival;
            }
        }
        EXPECT_GT(marked, 0u);
        EXPECT_GT(dropped, 0u);
        EXPECT_GE(firstMark, 0);
        EXPECT_LT(firstMark, firstDrop);
    }
    const std::string line = "  aqm: " + std::to_string(dropped) + " dropped, " +
                             std::to_string(marked) + " marked (" +
                             std::string(aqm["kind"]) + ")\n";
    EXPECT_NE(run.outcome.out.find(line), std::string::npos) << run.outcome.out;
    EXPECT_EQ(received + static_cast<int>(dropped) +
                  static_cast<int>(run.report["links"][0]["congestion"]["packets"]),
              800);
}

INSTANTIATE_TEST_SUITE_P(
    Codepoints, CliAqmEcn,
    testing::Values(MarkCase{"CodelEct0", "codel,ecn,packets=1000", 0x02, Signals::Marks},
                    MarkCase{"CodelEct1WithDscp", "codel,ecn,packets=1000", 0xb9, Signals::Marks},
                    MarkCase{"CodelNotEct", "codel,ecn,packets=1000", 0x00, Signals::Drops},
                    MarkCase{"CodelEctWithoutEcn", "codel,packets=1000", 0x02, Signals::Drops},
                    MarkCase{"PieEct0", "pie,ecn,packets=1000,max_burst=0", 0x02,
                             Signals::MarksThenDrops},
                    MarkCase{"PieNotEct", "pie,ecn,packets=1000,max_burst=0", 0x00, Signals::Drops}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// A sender that backs off

// As a reliable stream's sender would: a window of datagrams in flight,
// halved at a loss (once a round trip), grown by one datagram a round trip,
// and sent at most at twice the link's rate. The receiver is the test
// itself, so a gap in the sequence numbers is its loss signal; a silence of
// 200 ms takes whatever was in flight as lost.
void backOffSender(const Relay &relay, double seconds, double linkBps, size_t payloadBytes) {
    const double minGap = static_cast<double>(payloadBytes + 28) * 8 / (2 * linkBps);
    double window = 4;
    uint32_t next = 0;      // the next sequence number to send
    uint32_t expected = 0;  // the next one the receiver awaits
    uint32_t recoverAt = 0; // losses of datagrams sent before this were already answered
    double lastSend = 0;
    double lastHeard = clitest::wallSeconds();
    const double end = lastHeard + seconds;
    std::string payload(payloadBytes, 'b');
    for (double now = clitest::wallSeconds(); now < end; now = clitest::wallSeconds()) {
        std::string got;
        int tos;
        while (receiveWithTos(relay.receiver.fd, &got, &tos)) {
            uint32_t seq;
            memcpy(&seq, got.data(), sizeof seq);
            lastHeard = now;
            if (seq < expected) {
                continue;
            }
            if (seq > expected && expected >= recoverAt) {
                window = std::max(2.0, window / 2);
                recoverAt = next;
            }
            expected = seq + 1;
            window += 1 / window;
        }
        if (now - lastHeard > 0.2) {
            window = std::max(2.0, window / 2);
            expected = next;
            recoverAt = next;
            lastHeard = now;
        }
        if (next - expected < static_cast<uint32_t>(window) && now - lastSend >= minGap) {
            memcpy(&payload[0], &next, sizeof next);
            relay.sender.sendTo(relay.ports.first, payload);
            next += 1;
            lastSend = now;
            continue;
        }
        struct pollfd pfd = {relay.receiver.fd, POLLIN, 0};
        poll(&pfd, 1, 0);
    }
}

struct SettleCase {
    const char *name;
    const char *queue;
    double lowMs;   // the median wait after the first second lies between these
    double highMs;
};

class CliAqmBackOff : public testing::TestWithParam<SettleCase> {};

TEST_P(CliAqmBackOff, QueueDelaySettlesWhereTheDisciplineHoldsIt) {
    Relay relay;
    clitest::ScratchDir dir;
    Program p(clitest::withRecords(
        relay, dir, {"--rate=10mbit", "-d", "0.002", "--queue=" + std::string(GetParam().queue)}));
    ASSERT_TRUE(p.waitServing());
    backOffSender(relay, 4.0, 10e6, 1000);
    AqmRun run = finishRun(p, dir);
    ASSERT_TRUE(clitest::exitedWith(run.outcome, 0)) << run.outcome.err;
    ASSERT_FALSE(run.log.empty());
    const long long settled = run.log.front().arrival + 1000000;
    std::vector<long long> waits;
    for (const LogLine &l : run.log) {
        if (l.fate == "sent" && l.arrival >= settled) {
            waits.push_back(l.serialised - l.arrival);
        }
    }
    ASSERT_GT(waits.size(), 1000u);
    std::sort(waits.begin(), waits.end());
    const double median = static_cast<double>(waits[waits.size() / 2]) / 1000.0;
    RecordProperty("median_wait_us", static_cast<int>(median * 1000));
    EXPECT_GE(median, GetParam().lowMs);
    EXPECT_LE(median, GetParam().highMs);
    const json &delay = run.report["links"][0]["queue_model"]["queue_delay_ms"];
    EXPECT_GT(static_cast<double>(delay["max"]), 0.0);
    EXPECT_LE(static_cast<double>(delay["p50"]), static_cast<double>(delay["p99"]));
}

// 200 datagrams of 1028 wire bytes are 164 ms at 10 Mb/s: the tail-drop
// queue stands between half full and full, a halving after each overflow.
INSTANTIATE_TEST_SUITE_P(
    Queues, CliAqmBackOff,
    testing::Values(SettleCase{"Codel", "codel,packets=200", 2, 15},
                    SettleCase{"Pie", "pie,packets=200", 5, 35},
                    SettleCase{"DropTail", "droptail,packets=200", 40, 170}),
    testsupport::CaseName());

}  // namespace
