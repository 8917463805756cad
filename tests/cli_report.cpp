// The end-of-run report against what really happened on the wire.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using clitest::Report;

namespace {

// An infinity, a not-a-number or a negative figure anywhere in a report.
bool mentionsNonNumber(std::string report) {
    size_t title = report.find("--- Statistics ---");
    if (title != std::string::npos) {
        report.erase(title, 18);
    }
    return report.find("inf") != std::string::npos || report.find("nan") != std::string::npos ||
           report.find('-') != std::string::npos;
}

// Sends the datagrams at a pace the relay can take without losing any to
// its buffer or its socket, and collects what reaches the receiver.
void sendPaced(const Relay &relay, const std::vector<std::string> &datagrams,
               std::vector<std::string> &got) {
    for (size_t i = 0; i < datagrams.size(); ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, datagrams[i]),
                  static_cast<long>(datagrams[i].size()));
        if (i % 10 == 9) {
            // Ten datagrams a millisecond at most stay below every link rate
            // the tests use: the link spaces a faster burst at its own rate,
            // and a backlog would fill the buffer.
            clitest::sleepMs(1);
            ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
            clitest::receiveAvailable(relay.receiver.fd, got);
        }
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
}

// After the end, whatever is still on its way to the receiver.
void receiveRest(const Relay &relay, std::vector<std::string> &got) {
    char buf[65536];
    long n;
    while ((n = testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 200)) >= 0) {
        got.emplace_back(buf, static_cast<size_t>(n));
    }
}

// Relays the datagrams, ends the run with the quit command and collects all
// that reaches the receiver, during the flush too.
void relayThenQuit(Program &p, const Relay &relay, const std::vector<std::string> &datagrams,
                   std::vector<std::string> *got, Outcome *r) {
    ASSERT_NO_FATAL_FAILURE(sendPaced(relay, datagrams, *got));
    ASSERT_TRUE(p.write("quit\n"));
    *r = p.finish(10000);
    receiveRest(relay, *got);
}

// count datagrams of size bytes, each starting with its number: "0:....".
std::vector<std::string> numbered(int count, size_t size) {
    std::vector<std::string> datagrams;
    for (int i = 0; i < count; ++i) {
        std::string text = std::to_string(i) + ":";
        text.resize(size, '.');
        datagrams.push_back(text);
    }
    return datagrams;
}

TEST(CliReport, LossRunAgreesWithTheReceiver) {
    Relay relay;
    const int count = 1000;
    const size_t size = 125;
    // A link fast enough that the buffer never fills at this pace.
    Program p(relay.args({"-L", "10", "-s", "50000", "-e", "2", "-q", "16384"}));
    ASSERT_TRUE(p.waitServing());
    std::vector<std::string> sent = numbered(count, size);
    std::vector<std::string> got;
    Outcome r;
    ASSERT_NO_FATAL_FAILURE(relayThenQuit(p, relay, sent, &got, &r));
    ASSERT_TRUE(clitest::endedCleanly(r));

    // What arrived is a part of what was sent, in order and unchanged.
    size_t next = 0;
    for (const std::string &g : got) {
        while (next < sent.size() && sent[next] != g) {
            ++next;
        }
        ASSERT_LT(next, sent.size()) << "not sent, or out of order: " << g.substr(0, 8);
        ++next;
    }
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    long k = static_cast<long>(got.size());
    long lost = count - k;
    EXPECT_EQ(rep->rPacket, count);
    EXPECT_EQ(rep->rBytes, count * size);
    EXPECT_EQ(rep->sPacket, k);
    EXPECT_EQ(rep->sBytes, static_cast<unsigned long>(k) * size);
    EXPECT_FALSE(rep->hasFailed);
    EXPECT_EQ(rep->rejPack, 0);
    EXPECT_EQ(rep->congPack, 0);
    ASSERT_TRUE(rep->hasErrors);
    EXPECT_EQ(rep->lost, lost);
    // About one in ten; these bounds lie more than five deviations out.
    EXPECT_GT(lost, 40);
    EXPECT_LT(lost, 180);
    // The share is taken over the datagrams that left the buffer, sent or
    // lost, to three significant digits and without an exponent.
    EXPECT_EQ(rep->lostShare.find_first_of("eE"), std::string::npos) << rep->lostShare;
    double share = static_cast<double>(lost) * 100.0 / static_cast<double>(count);
    EXPECT_NEAR(std::stod(rep->lostShare), share, share * 0.005) << rep->lostShare;
    EXPECT_EQ(rep->bits, 0);
    EXPECT_EQ(rep->bitShare, "0");
    EXPECT_EQ(rep->reordered, 0);
    EXPECT_EQ(rep->reorderShare, "0");
    double total = std::stod(rep->total);
    ASSERT_GT(total, 0.0);
    double average = static_cast<double>(k) * size * 8 / total / 1000;
    EXPECT_NEAR(std::stod(rep->average), average, average * 0.01 + 0.001);
    EXPECT_FALSE(mentionsNonNumber(r.out.substr(r.out.rfind("\n--- Statistics"))));
}

// Every datagram accepted and every one lost: the figures that divide by
// what was sent stay plain zeros.
TEST(CliReport, AllLostGivesZeroFigures) {
    Relay relay;
    // Probabilities this close to 1 lose all but one datagram in a million.
    Program p(relay.args({"-C", "0.999999", "-U", "0.999999", "-d", "0.1"}));
    ASSERT_TRUE(p.waitServing());
    std::vector<std::string> got;
    Outcome r;
    ASSERT_NO_FATAL_FAILURE(relayThenQuit(p, relay, numbered(20, 50), &got, &r));
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_TRUE(got.empty());

    ExpectedBanner b = relay.banner();
    b.delay = "0.100000";
    float p999 = 0.999999f;
    char total[32];
    snprintf(total, sizeof total, "%f",
             static_cast<double>(((1.0f - p999) * p999) / (1.0f - p999)));
    b.gilbert = std::vector<std::string>{"0.999999", "0.999999", total};
    std::string head = clitest::banner(b) + "Received the first packet:\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    std::string report = r.out.substr(r.out.rfind("\n--- Statistics"));
    EXPECT_FALSE(mentionsNonNumber(report)) << report;
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << report;
    EXPECT_EQ(rep->total, "0.000000");
    EXPECT_EQ(rep->rPacket, 20);
    EXPECT_EQ(rep->rBytes, 1000u);
    EXPECT_EQ(rep->sPacket, 0);
    EXPECT_EQ(rep->sBytes, 0u);
    ASSERT_TRUE(rep->hasErrors);
    EXPECT_EQ(rep->lost, 20);
    EXPECT_EQ(rep->lostShare, "100");
    EXPECT_EQ(rep->bits, 0);
    EXPECT_EQ(rep->bitShare, "0");
    EXPECT_EQ(rep->reordered, 0);
    EXPECT_EQ(rep->reorderShare, "0");
    EXPECT_EQ(rep->average, "0.000");
}

// The loopback broadcast address, which a socket without SO_BROADCAST may
// not send to, makes every send fail: such datagrams are counted apart,
// neither sent nor lost.
TEST(CliReport, FailedSendsHaveTheirOwnLine) {
    Relay relay;
    std::vector<std::string> args = relay.args({"-o", "127.255.255.255:9"});
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    std::vector<std::string> got;
    Outcome r;
    ASSERT_NO_FATAL_FAILURE(relayThenQuit(
        p, relay, {std::string(40, 'a'), std::string(40, 'b'), std::string(30, 'c')}, &got, &r));
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    // The first failure in full; the two after it within the second are
    // said as a count at the end.
    EXPECT_EQ(r.err,
              "sendHandler(): sendto(): Permission denied\n"
              "tarvic: sendHandler(): sendto(): 2 more sends failed\n");
    ExpectedBanner b = relay.banner();
    b.dest = clitest::endpointText("127.255.255.255", 9);
    EXPECT_EQ(r.out.substr(0, clitest::banner(b).size()), clitest::banner(b));
    std::string report = r.out.substr(r.out.rfind("\n--- Statistics"));
    EXPECT_FALSE(mentionsNonNumber(report)) << report;
    EXPECT_NE(report.find("      send    : 0 packets with 0 bytes \n"
                          "      failed  : 3 packets with 110 bytes \n"
                          "Rejected from invalid host: 0 packets with 0 bytes\n"),
              std::string::npos)
        << report;
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << report;
    EXPECT_EQ(rep->total, "0.000000");
    EXPECT_EQ(rep->rPacket, 3);
    EXPECT_EQ(rep->rBytes, 110u);
    ASSERT_TRUE(rep->hasFailed);
    EXPECT_EQ(rep->fPacket, 3);
    EXPECT_EQ(rep->fBytes, 110);
    EXPECT_EQ(rep->lost, 0);
    EXPECT_EQ(rep->lostShare, "0");
    EXPECT_EQ(rep->average, "0.000");
}

// Runs in which nothing was taken into the buffer: the first block only,
// with a total time of zero.
struct Untaken {
    const char *name;
    std::vector<std::string> extra;
    struct Datagram {
        size_t size;
        bool fromSource;  // from the configured source port, or another one
    };
    std::vector<Datagram> datagrams;
    std::vector<std::string> traces;  // {P}: the other sender's port
    std::string queue;
    int rejPack, rejBytes, congPack, congBytes;
};

void PrintTo(const Untaken &c, std::ostream *os) {
    *os << c.name;
}

class CliReportUntaken : public testing::TestWithParam<Untaken> {};

TEST_P(CliReportUntaken, ShowsOnlyTheCounts) {
    const Untaken &c = GetParam();
    Relay relay;
    clitest::Endpoint other;
    Program p(relay.args(c.extra));
    ASSERT_TRUE(p.waitServing());
    for (const Untaken::Datagram &d : c.datagrams) {
        const clitest::Endpoint &from = d.fromSource ? relay.sender : other;
        ASSERT_EQ(from.sendTo(relay.ports.first, std::string(d.size, 'u')),
                  static_cast<long>(d.size));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    ExpectedBanner b = relay.banner();
    if (!c.queue.empty()) {
        b.queue = c.queue;
    }
    std::string traces;
    for (std::string t : c.traces) {
        size_t at = t.find("{P}");
        if (at != std::string::npos) {
            // Senders on the datagram path are named by number only.
            t.replace(at, 3, "127.0.0.1/" + std::to_string(other.port));
        }
        traces += t + "\n";
    }
    EXPECT_EQ(r.out, clitest::banner(b) + traces + clitest::commandNotice("quit\n") +
                         clitest::reportOfNothing(c.rejPack, c.rejBytes, c.congPack, c.congBytes));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliReportUntaken,
    testing::Values(Untaken{"NoTraffic", {}, {}, {}, "", 0, 0, 0, 0},
                    Untaken{"FromAnotherPort",
                            {"-v"},
                            {{30, false}, {20, false}},
                            {"!Packet from invalid host: {P}",
                             "  discarded packet: recv counter: 0  size: 30 bytes",
                             "!Packet from invalid host: {P}",
                             "  discarded packet: recv counter: 0  size: 20 bytes"},
                            "",
                            2,
                            50,
                            0,
                            0},
                    Untaken{"LargerThanTheBuffer",
                            {"-q", "100", "-v"},
                            {{101, true}},
                            {"!Packet is larger then the queueing buffer.",
                             "  packet size: 101 bytes  buffer size: 100 bytes",
                             "  discarded packet: recv counter: 0  size: 101 bytes"},
                            "100",
                            0,
                            0,
                            1,
                            101},
                    // The sender is checked before the size.
                    Untaken{"LargeAndFromAnotherPort",
                            {"-q", "100"},
                            {{200, false}, {150, true}},
                            {},
                            "100",
                            1,
                            200,
                            1,
                            150}),
    testsupport::CaseName());

}  // namespace
