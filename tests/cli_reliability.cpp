// The real program under load and at random moments: floods from the right
// and from wrong senders in every size a datagram can have, and the stop
// signals arriving whenever they do. Every datagram must stay accounted
// for, and the output whole. Each test is bounded in count and time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using clitest::Report;
using clitest::Stream;
using clitest::StreamPlan;
using clitest::StreamTotals;

namespace {

// Largest datagram read and relayed; the read cuts longer ones to this.
constexpr long kLargestRelayed = 16384;

// What reached the receiver.
struct Arrivals {
    long packets = 0;
    unsigned long long bytes = 0;
    char wrongTag = 'W';       // the first byte of every wrong sender's payload
    long fromWrongSender = 0;  // payloads that carry it
    long tooLarge = 0;         // longer than the program relays
};

// The receiver must lose nothing itself, or the comparison means nothing.
void roomyReceiver(int fd) {
    int big = 16 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
}

void take(Arrivals &a, const char *buf, long n) {
    a.packets += 1;
    a.bytes += static_cast<unsigned long long>(n);
    if (n > 0 && buf[0] == a.wrongTag) {
        a.fromWrongSender += 1;
    }
    if (n > kLargestRelayed) {
        a.tooLarge += 1;
    }
}

// Receives for at most ms milliseconds, keeping the program's output
// collected meanwhile.
void receiveFor(Program &p, int fd, Arrivals &a, int ms) {
    static char buf[65536];
    clitest::Clock::time_point start = clitest::Clock::now();
    while (clitest::msSince(start) < ms) {
        long n = p.receiveWithin(fd, buf, sizeof buf, 2);
        if (n >= 0) {
            take(a, buf, n);
        }
    }
}

// Receives until the program has ended, then what is still on its way.
void receiveToTheEnd(Program &p, int fd, Arrivals &a) {
    static char buf[65536];
    clitest::Clock::time_point start = clitest::Clock::now();
    while (p.running() && clitest::msSince(start) < 15000) {
        long n = p.receiveWithin(fd, buf, sizeof buf, 5);
        if (n >= 0) {
            take(a, buf, n);
        }
    }
    long n;
    while ((n = testsupport::receiveWithin(fd, buf, sizeof buf, 100)) >= 0) {
        take(a, buf, n);
    }
}

// The trace lines of -vv, each whole; counts of the ones that balance the
// report.
struct Traces {
    long received = 0;  // every datagram read
    long rejected = 0;
    long congested = 0;
    long sent = 0;  // every send, failed ones too
    long lost = 0;
    long corruptBits = 0;
    long reordered = 0;
    long firsts = 0;
    std::vector<std::string> strange;  // lines of no known form
};

void readTraces(const std::string &text, Traces &t) {
    static const char *const plain[] = {
        "  discarded packet: recv counter: #  size: # bytes",
        "!Packet is larger then the queueing buffer.",
        "  packet size: # bytes  buffer size: # bytes",
        "  discarded packet: send counter: #  size: # bytes",
        "  corrupted packet: send counter: #  size: # bytes",
        "  packet: send counter: #  size: # bytes",
    };
    for (const std::string &line : clitest::splitLines(text)) {
        std::vector<std::string> f;
        if (clitest::scanLine(line, "received: recv counter: #  size: # bytes", f)) {
            t.received += 1;
        } else if (clitest::scanLine(line, "send    : send counter: #  size: # bytes", f)) {
            t.sent += 1;
        } else if (clitest::scanLine(line, "!Packet from invalid host: #/#", f)) {
            t.rejected += 1;
        } else if (line == "!Congestion:") {
            t.congested += 1;
        } else if (line == "Packet loss:") {
            t.lost += 1;
        } else if (clitest::scanLine(line, "Bit error:  corrupt bits: #", f) &&
                   clitest::isFixed(f[0], 0)) {
            t.corruptBits += std::stol(f[0]);
        } else if (line == "Out of order:") {
            t.reordered += 1;
        } else if (line == "  this is the first packet:") {
            t.firsts += 1;
        } else {
            bool known = false;
            for (const char *pattern : plain) {
                f.clear();
                known = known || clitest::scanLine(line, pattern, f);
            }
            if (!known) {
                t.strange.push_back(line);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Conservation under flood

struct FloodRun {
    const char *name;
    std::vector<std::string> extra;
    bool traced;  // -vv: the trace lines balance the report too
};

void PrintTo(const FloodRun &c, std::ostream *os) {
    *os << c.name;
}

class CliConservation : public testing::TestWithParam<FloodRun> {};

// Whatever the senders sent is rejected, dropped as congestion, accepted or
// dropped by the kernel before the read; whatever was accepted is sent or
// lost; and what the receiver got is exactly what the program sent.
TEST_P(CliConservation, EveryDatagramIsAccountedFor) {
    const FloodRun &c = GetParam();
    Relay relay;
    roomyReceiver(relay.receiver.fd);
    clitest::Endpoint otherPort;
    uint16_t otherHostPort = 0;
    int otherHost = loopnet::udpSocketOn("127.0.0.2", 0, &otherHostPort);
    ASSERT_GE(otherHost, 0);
    Program p(relay.args(c.extra));
    ASSERT_TRUE(p.waitServing());

    // Every size there is, the extremes first; most of them small.
    std::vector<std::pair<size_t, size_t>> sizes = {
        {0, 0}, {1, 512}, {1, 512}, {513, 16384}, {16385, 65507}};
    StreamPlan right;
    right.fd = relay.sender.fd;
    right.to = relay.ports.first;
    right.perSecond = 3000;
    right.durationMs = 2000;
    right.first = {0, 65507, 16384, 16385, 1};
    right.bands = sizes;
    right.seed = 11;
    right.tag = 'R';
    StreamPlan wrongPort = right;
    wrongPort.fd = otherPort.fd;
    wrongPort.perSecond = 1000;
    wrongPort.seed = 12;
    wrongPort.tag = 'W';
    StreamPlan wrongHost = wrongPort;
    wrongHost.fd = otherHost;
    wrongHost.seed = 13;
    Stream s1(right);
    Stream s2(wrongPort);
    Stream s3(wrongHost);
    close(otherHost);
    ASSERT_TRUE(s1.started() && s2.started() && s3.started());

    Arrivals got;
    while (!(s1.done() && s2.done() && s3.done())) {
        receiveFor(p, relay.receiver.fd, got, 20);
    }
    std::optional<StreamTotals> t1 = s1.wait();
    std::optional<StreamTotals> t2 = s2.wait();
    std::optional<StreamTotals> t3 = s3.wait();
    ASSERT_TRUE(t1 && t2 && t3);
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first, 10000));
    // The flood is over and all of it read: the kernel's count is final.
    long kernelDrops = clitest::udpDrops(relay.ports.first);
    ASSERT_GE(kernelDrops, 0);
    p.interrupt();
    receiveToTheEnd(p, relay.receiver.fd, got);
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_EQ(clitest::udpDrops(relay.receiver.port), 0) << "the test's receiver lost some";

    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    long sent = t1->packets + t2->packets + t3->packets;
    SCOPED_TRACE("sent " + std::to_string(sent) + ", kernel drops " + std::to_string(kernelDrops));
    if (rep->hasKernelDrops) {
        EXPECT_EQ(rep->kernelDrops, kernelDrops);
    }
    EXPECT_EQ(sent, rep->rejPack + rep->congPack + rep->rPacket + kernelDrops);
    EXPECT_LE(rep->rejPack, t2->packets + t3->packets);
    EXPECT_GT(rep->rejPack, 0);
    EXPECT_GT(rep->congPack, 0) << "the link never filled";
    EXPECT_FALSE(rep->hasBuffered);
    EXPECT_FALSE(rep->hasFailed);
    EXPECT_EQ(rep->rPacket, rep->sPacket + rep->lost);
    EXPECT_EQ(got.packets, rep->sPacket);
    EXPECT_EQ(got.bytes, rep->sBytes);
    EXPECT_EQ(got.fromWrongSender, 0);
    EXPECT_EQ(got.tooLarge, 0);
    EXPECT_EQ(r.err, "");

    if (c.traced) {
        Traces traces;
        size_t reportAt = r.out.rfind("\n--- Statistics ---\n");
        readTraces(r.out.substr(0, reportAt), traces);
        EXPECT_EQ(traces.received, rep->rPacket + rep->rejPack + rep->congPack);
        EXPECT_EQ(traces.rejected, rep->rejPack);
        EXPECT_EQ(traces.sent, rep->sPacket);
        EXPECT_EQ(traces.lost, rep->lost);
        EXPECT_EQ(traces.firsts, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, CliConservation,
    testing::Values(
        FloodRun{"SlowLossyLink", {"-s", "1000", "-q", "16384", "-L", "10", "-d", "0.05"}, false},
        FloodRun{"TracedFastLink",
                 {"-s", "50000", "-e", "3", "-q", "16384", "-L", "10", "-d", "0.01", "-vv"},
                 true}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Signals at random moments

struct RandomStop {
    const char *name;
    int sig;
    std::string notice;
    bool flushes;  // the buffer is waited out before the report
};

void PrintTo(const RandomStop &c, std::ostream *os) {
    *os << c.name;
}

class CliSignalAtRandom : public testing::TestWithParam<RandomStop> {};

// Every impairment on and every datagram traced: whenever the signal comes,
// the notice is printed once and whole between whole lines, one report
// follows, and the counts balance each other and the receiver.
TEST_P(CliSignalAtRandom, OutputWholeAndCountsBalanced) {
    const RandomStop &c = GetParam();
    unsigned seed = std::random_device{}();
    std::mt19937 pick(seed);
    const int trials = 2;
    for (int trial = 0; trial < trials; ++trial) {
        int afterMs = std::uniform_int_distribution<int>(50, 900)(pick);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) +
                     ": signal after " + std::to_string(afterMs) + " ms");
        Relay relay;
        roomyReceiver(relay.receiver.fd);
        clitest::Endpoint wrong;
        Program p(relay.args({"-s", "2000", "-q", "16384", "-d", "0.05", "-J", "20", "-L", "5",
                              "-B", "200", "-O", "10", "-C", "0.3", "-U", "0.1", "-vv"}));
        ASSERT_TRUE(p.waitServing());
        StreamPlan plan;
        plan.fd = relay.sender.fd;
        plan.to = relay.ports.first;
        plan.perSecond = 1500;
        plan.durationMs = 5000;
        plan.bands = {{0, 1500}};
        plan.seed = seed + static_cast<unsigned>(trial);
        StreamPlan wrongPlan = plan;
        wrongPlan.fd = wrong.fd;
        wrongPlan.perSecond = 100;
        // Far in bits from the right sender's tag: bit errors do not turn
        // one into the other.
        wrongPlan.tag = static_cast<char>(~'R');
        Stream stream(plan);
        Stream other(wrongPlan);
        ASSERT_TRUE(stream.started() && other.started());

        Arrivals got;
        got.wrongTag = wrongPlan.tag;
        receiveFor(p, relay.receiver.fd, got, afterMs);
        p.sendSignal(c.sig);
        receiveToTheEnd(p, relay.receiver.fd, got);
        stream.stop();
        other.stop();
        Outcome r = p.finish(5000);
        ASSERT_TRUE(clitest::endedCleanly(r));

        EXPECT_EQ(clitest::occurrences(r.out, c.notice), 1u);
        EXPECT_EQ(clitest::occurrences(r.out, "!Terminated by"), 1u);
        EXPECT_EQ(clitest::occurrences(r.out, "Closing network emulation."), 1u);
        EXPECT_EQ(clitest::occurrences(r.out, "--- Statistics ---"), 1u);
        size_t noticeAt = r.out.find(c.notice);
        size_t reportAt = r.out.rfind("\n--- Statistics ---\n");
        size_t bannerEnd = r.out.find("% of delay\n\n");
        ASSERT_NE(noticeAt, std::string::npos);
        ASSERT_NE(reportAt, std::string::npos);
        ASSERT_NE(bannerEnd, std::string::npos);
        bannerEnd += 12;
        ASSERT_LE(bannerEnd, noticeAt);
        ASSERT_LE(noticeAt + c.notice.size(), reportAt);
        // The notice stands between whole lines.
        EXPECT_EQ(r.out[noticeAt - 1], '\n');

        Traces traces;
        readTraces(r.out.substr(bannerEnd, noticeAt - bannerEnd), traces);
        std::string after =
            r.out.substr(noticeAt + c.notice.size(), reportAt - noticeAt - c.notice.size());
        if (c.flushes && after.rfind(clitest::waitLine(), 0) == 0) {
            after.erase(0, strlen(clitest::waitLine()));
        }
        Traces flushed;
        readTraces(after, flushed);
        EXPECT_TRUE(traces.strange.empty()) << "'" << traces.strange.front() << "'";
        EXPECT_TRUE(flushed.strange.empty()) << "'" << flushed.strange.front() << "'";
        // Nothing is read after the notice.
        EXPECT_EQ(flushed.received, 0);
        if (!c.flushes) {
            EXPECT_EQ(after, "");
        }

        std::optional<Report> rep = clitest::parseReport(r.out);
        ASSERT_TRUE(rep.has_value()) << r.out.substr(reportAt);
        EXPECT_FALSE(rep->hasFailed);
        if (c.flushes) {
            EXPECT_FALSE(rep->hasBuffered) << "the flush left datagrams behind";
        }
        EXPECT_EQ(rep->rPacket, rep->sPacket + rep->lost + rep->bPacket);
        EXPECT_LE(rep->bBytes, 16384);
        EXPECT_EQ(traces.received, rep->rPacket + rep->rejPack + rep->congPack);
        EXPECT_EQ(traces.rejected, rep->rejPack);
        EXPECT_EQ(traces.congested, rep->congPack);
        EXPECT_EQ(traces.sent + flushed.sent, rep->sPacket);
        EXPECT_EQ(traces.lost + flushed.lost, rep->lost);
        EXPECT_EQ(traces.reordered + flushed.reordered, rep->reordered);
        EXPECT_EQ(traces.corruptBits + flushed.corruptBits, rep->bits);
        EXPECT_EQ(traces.firsts, rep->rPacket != 0 ? 1 : 0);
        EXPECT_EQ(got.packets, rep->sPacket);
        EXPECT_EQ(got.bytes, rep->sBytes);
        EXPECT_EQ(got.fromWrongSender, 0);
        EXPECT_EQ(clitest::udpDrops(relay.receiver.port), 0) << "the test's receiver lost some";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliSignalAtRandom,
    testing::Values(RandomStop{"CtrlC", SIGINT, clitest::interruptNotice(), true},
                    RandomStop{"Term", SIGTERM, clitest::stopNotice("SIGTERM"), false},
                    RandomStop{"HangUp", SIGHUP, clitest::stopNotice("SIGHUP"), false}),
    testsupport::CaseName());

}  // namespace
