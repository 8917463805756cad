// The two-way link: replies of the destination come back to the sender
// through a second emulated link with settings of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clifixture.h"
#include "testsupport.h"
#include "twowayfixture.h"

using clitest::Clock;
using clitest::Endpoint;
using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Program;
using clitest::Report;
using twoway::Heard;
using twoway::Reports;
using twoway::TwoWay;

namespace {

// A datagram that finds its link idle leaves after the delay plus the
// transmission term: its time at the link speed less its time on the
// Ethernet, bytes * 8000 / speed - bytes * 8000 / ether microseconds.
double idleDepartureMs(size_t bytes, double speedKbs, double etherKbs, double delayMs) {
    double b = static_cast<double>(bytes);
    double transmission = speedKbs < etherKbs ? (b * 8000 / speedKbs - b * 8000 / etherKbs) : 0;
    return delayMs + transmission / 1000;
}

std::string payload(const std::string &tag, int i, size_t size) {
    std::string text = tag + std::to_string(i) + ":";
    text.resize(std::max(size, text.size()), '.');
    return text;
}

// Whether every element of part appears in whole, in the same order.
bool inOrderWithin(const std::vector<std::string> &part, const std::vector<std::string> &whole) {
    size_t next = 0;
    for (const std::string &p : part) {
        while (next < whole.size() && whole[next] != p) {
            ++next;
        }
        if (next == whole.size()) {
            return false;
        }
        ++next;
    }
    return true;
}

std::vector<std::string> dataOf(const std::vector<Heard> &heard) {
    std::vector<std::string> data;
    for (const Heard &h : heard) {
        data.push_back(h.data);
    }
    return data;
}

// Ends a run with the quit command and returns how it ended.
// How late the run says its departures were at most, in milliseconds, from
// its report for machines; a second when the report cannot be read, which
// the checks that use it then show.
double admittedLateMs(const std::string &jsonPath) {
    nlohmann::json j = nlohmann::json::parse(clitest::readFile(jsonPath), nullptr, false);
    if (!j.is_object() || !j.contains("lateness")) {
        return 1000;
    }
    return j["lateness"].value("max_us", 1e6) / 1000;
}

// Loopback and the wake-ups of the test's own threads, which stamp the
// arrivals, on a shared machine.
constexpr double kLoopbackMarginMs = 100;

Outcome quit(Program &p) {
    p.write("quit\n");
    return p.finish(10000);
}

// ---------------------------------------------------------------------------
// Request and response

struct Exchange {
    const char *name;
    std::vector<std::string> extra;
    size_t bytes;
    // forward and return: speed in kb/s and delay in ms, on a 10 Mb/s Ethernet
    double fwdSpeed, fwdDelayMs, retSpeed, retDelayMs;
};

void PrintTo(const Exchange &c, std::ostream *os) {
    *os << c.name;
}

class CliReturnExchange : public testing::TestWithParam<Exchange> {};

// Each request leaves after its forward departure, each reply after its
// return departure at the return link's own speed and delay, and the client
// hears the reply on its connected socket, so from the address it sent to.
TEST_P(CliReturnExchange, RoundTripIsBothDepartures) {
    const Exchange &c = GetParam();
    TwoWay tw;
    ASSERT_TRUE(tw.client.connected);
    clitest::ScratchDir dir;
    std::string report = dir.file("run.json");
    std::vector<std::string> extra = c.extra;
    extra.push_back("--json=" + report);
    Program p(tw.args(extra));
    ASSERT_TRUE(p.waitServing());
    const double fwdMs = idleDepartureMs(c.bytes, c.fwdSpeed, 10000, c.fwdDelayMs);
    const double retMs = idleDepartureMs(c.bytes, c.retSpeed, 10000, c.retDelayMs);
    const int rounds = 3;
    double bestFwd = 1e9;
    double bestRet = 1e9;
    double bestRtt = 1e9;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        std::string request = payload("q", i, c.bytes);
        Clock::time_point sent = Clock::now();
        ASSERT_EQ(tw.client.send(request), static_cast<long>(c.bytes));
        std::string reply(c.bytes + 1, '\0');
        long n = p.receiveWithin(tw.client.fd(), &reply[0], reply.size(), 5000);
        Clock::time_point back = Clock::now();
        ASSERT_EQ(n, static_cast<long>(c.bytes)) << "no reply on the connected socket";
        reply.resize(static_cast<size_t>(n));
        EXPECT_EQ(reply, request);
        std::vector<Heard> heard = tw.server.heard();
        ASSERT_EQ(heard.size(), static_cast<size_t>(i + 1));
        const Heard &h = heard.back();
        EXPECT_EQ(h.data, request);
        // The server hears tarvic's send port, and answers it.
        EXPECT_EQ(h.fromPort, tw.ports.second);
        double fwd = twoway::secondsBetween(h.at, sent) * 1000;
        double ret = twoway::secondsBetween(back, h.repliedAt) * 1000;
        double rtt = twoway::secondsBetween(back, sent) * 1000;
        // Never early: both clocks were read outside the times measured.
        EXPECT_GT(fwd, fwdMs - 0.5) << "forward left early";
        EXPECT_GT(ret, retMs - 0.5) << "reply left early";
        bestFwd = std::min(bestFwd, fwd);
        bestRet = std::min(bestRet, ret);
        bestRtt = std::min(bestRtt, rtt);
    }
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    // The best of the rounds, against the arithmetic; a wrong speed or delay
    // in either direction is off by tens of milliseconds or more. The test's
    // own threads stamp the times and may wake late on a shared machine;
    // beside that, the lateness the run admits, twice for the round trip.
    const double slack = 15 + 2 * admittedLateMs(report);
    EXPECT_LT(bestFwd, fwdMs + slack) << "forward departure " << fwdMs << " ms";
    EXPECT_LT(bestRet, retMs + slack) << "return departure " << retMs << " ms";
    EXPECT_GT(bestRtt, fwdMs + retMs - 1);
    EXPECT_LT(bestRtt, fwdMs + retMs + slack) << "forward " << fwdMs << " + return " << retMs;
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    for (const Report *one : {&*rep.forward, &*rep.back}) {
        EXPECT_EQ(one->rPacket, rounds);
        EXPECT_EQ(one->sPacket, rounds);
        EXPECT_EQ(one->rBytes, rounds * c.bytes);
        EXPECT_EQ(one->rejPack, 0);
        EXPECT_EQ(one->congPack, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, CliReturnExchange,
    testing::Values(Exchange{"Symmetric", {"-d", "0.05", "--return"}, 100, 1000, 50, 1000, 50},
                    Exchange{"SlowReturn",
                             {"-s", "1000", "-d", "0.05", "--return=-s 64 -d 0.2"},
                             1000,
                             1000,
                             50,
                             64,
                             200},
                    // The return link's zero delay replaces the copied one.
                    Exchange{"SlowForward",
                             {"-s", "64", "-d", "0.1", "--return=-s 1000 -d 0"},
                             500,
                             64,
                             100,
                             1000,
                             0}),
    testsupport::CaseName());

// With any source port accepted, each reply goes to the sender of the
// latest accepted datagram, and to no one else.
TEST(CliReturn, RepliesGoToTheLatestSender) {
    TwoWay tw;
    twoway::Client other(tw.ports.first);
    ASSERT_TRUE(tw.client.connected && other.connected);
    Program p(tw.args({"-i", "127.0.0.1:*", "--return"}));
    ASSERT_TRUE(p.waitServing());
    struct Turn {
        const twoway::Client *from;
        const twoway::Client *idle;
        std::string data;
    };
    const Turn turns[] = {{&tw.client, &other, "first from one"},
                          {&other, &tw.client, "then from the other"},
                          {&tw.client, &other, "one again"}};
    for (const Turn &t : turns) {
        SCOPED_TRACE(t.data);
        ASSERT_EQ(t.from->send(t.data), static_cast<long>(t.data.size()));
        char buf[64];
        long n = p.receiveWithin(t.from->fd(), buf, sizeof buf, 5000);
        ASSERT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0L))), t.data);
        EXPECT_EQ(p.receiveWithin(t.idle->fd(), buf, sizeof buf, 100), -1)
            << "the reply reached the other client too";
    }
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.back) << r.out;
    EXPECT_EQ(rep.back->sPacket, 3);
}

// Without --return the replies are never read: nothing reaches the client
// and the run prints what a forward-only run always printed.
TEST(CliReturn, WithoutItRepliesStayUnread) {
    TwoWay tw;
    Program p(tw.args());
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(tw.client.send("ping"), 4);
    ASSERT_TRUE(twoway::waitUntil(p, [&] { return tw.server.count() == 1; }));
    char buf[16];
    EXPECT_EQ(p.receiveWithin(tw.client.fd(), buf, sizeof buf, 300), -1);
    // The echo waits unread at the send port.
    EXPECT_GT(clitest::udpUnread(tw.ports.second), 0);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string head = clitest::banner(tw.banner()) + "Received the first packet:\n" +
                       clitest::commandNotice("quit\n") + "\n--- Statistics ---\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.find("eturn"), std::string::npos) << r.out;
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->sPacket, 1);
}

// ---------------------------------------------------------------------------
// Loss in one direction

struct OneWayLoss {
    const char *name;
    std::vector<std::string> extra;
    bool forwardLossy;  // which direction loses; the other must stay whole
};

void PrintTo(const OneWayLoss &c, std::ostream *os) {
    *os << c.name;
}

class CliReturnLoss : public testing::TestWithParam<OneWayLoss> {};

TEST_P(CliReturnLoss, LeavesTheOtherDirectionWhole) {
    const OneWayLoss &c = GetParam();
    TwoWay tw;
    std::vector<std::string> extra = c.extra;
    extra.push_back("-v");
    Program p(tw.args(extra));
    ASSERT_TRUE(p.waitServing());
    const int count = 200;
    std::vector<std::string> sent;
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) {
        sent.push_back(payload("d", i, 40));
        ASSERT_EQ(tw.client.send(sent.back()), 40);
        // Far below the link's rate: the buffer never fills.
        clitest::sleepMs(1);
        clitest::receiveAvailable(tw.client.fd(), got);
    }
    // Settled: both sockets read and nothing new for a while on either side.
    size_t lastHeard = 0;
    size_t lastGot = 0;
    Clock::time_point still = Clock::now();
    ASSERT_TRUE(twoway::waitUntil(
        p,
        [&] {
            clitest::receiveAvailable(tw.client.fd(), got);
            if (tw.server.count() != lastHeard || got.size() != lastGot ||
                clitest::udpUnread(tw.ports.first) != 0 ||
                clitest::udpUnread(tw.ports.second) != 0) {
                lastHeard = tw.server.count();
                lastGot = got.size();
                still = Clock::now();
            }
            return clitest::msSince(still) > 300;
        },
        8000));
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    clitest::receiveAvailable(tw.client.fd(), got);

    std::vector<std::string> heard = dataOf(tw.server.heard());
    long s = static_cast<long>(heard.size());
    long k = static_cast<long>(got.size());
    EXPECT_TRUE(inOrderWithin(heard, sent));
    EXPECT_TRUE(inOrderWithin(got, heard));
    if (c.forwardLossy) {
        EXPECT_EQ(got, heard) << "the return link lost or changed replies";
        // Half of 200; the bounds lie more than five deviations out.
        EXPECT_GT(s, 60);
        EXPECT_LT(s, 140);
    } else {
        EXPECT_EQ(heard, sent) << "the forward link lost or changed requests";
        EXPECT_GT(k, 60);
        EXPECT_LT(k, 140);
    }
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->rPacket, count);
    EXPECT_EQ(rep.forward->sPacket, s);
    EXPECT_EQ(rep.forward->lost, count - s);
    EXPECT_EQ(rep.back->rPacket, s);
    EXPECT_EQ(rep.back->sPacket, k);
    EXPECT_EQ(rep.back->lost, s - k);
    for (const Report *one : {&*rep.forward, &*rep.back}) {
        EXPECT_EQ(one->rejPack, 0);
        EXPECT_EQ(one->congPack, 0);
    }
    // Each loss has its notice, marked with the link that lost it.
    EXPECT_EQ(twoway::linesEqualTo(r.out, "Packet loss:"), static_cast<size_t>(count - s));
    EXPECT_EQ(twoway::linesEqualTo(r.out, "[return] Packet loss:"), static_cast<size_t>(s - k));
}

INSTANTIATE_TEST_SUITE_P(Directions, CliReturnLoss,
                         testing::Values(OneWayLoss{"Forward", {"-L", "50", "--return=-L 0"}, true},
                                         OneWayLoss{"Return", {"--return=-L 50"}, false}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// Senders the return link turns away

enum class Who { Client, Server, Other };
enum class To { ReceivePort, SendPort };

struct Datagram {
    Who who;
    To to;
    size_t size;
};

// Runs in which the return link accepts nothing: the whole output is known.
struct Refusal {
    const char *name;
    std::vector<std::string> extra;
    std::vector<Datagram> datagrams;
    std::vector<std::string> traces;  // {S}: the server's port, {O}: the other's
    std::string queue;                // the banner's buffer size, both links
    int fwdRej, fwdRejBytes, fwdCong, fwdCongBytes;
    int retRej, retRejBytes;
};

void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class CliReturnRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(CliReturnRefusal, CountsAndRelaysNothing) {
    const Refusal &c = GetParam();
    TwoWay tw(false);
    Endpoint other;
    std::vector<std::string> extra = c.extra;
    extra.push_back("--return");
    Program p(tw.args(extra));
    ASSERT_TRUE(p.waitServing());
    for (const Datagram &d : c.datagrams) {
        uint16_t port = d.to == To::ReceivePort ? tw.ports.first : tw.ports.second;
        std::string data(d.size, 'r');
        long sent = d.who == Who::Client ? tw.client.send(data)
                    : d.who == Who::Server
                        ? testsupport::sendTo(tw.server.fd(), port, data.data(), data.size())
                        : other.sendTo(port, data);
        ASSERT_EQ(sent, static_cast<long>(d.size));
        // One at a time, so that the notices come in this order.
        ASSERT_TRUE(clitest::waitAllRead(port));
    }
    char buf[128];
    EXPECT_EQ(p.receiveWithin(tw.client.fd(), buf, sizeof buf, 200), -1);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_EQ(tw.server.count(), 0u);

    ExpectedBanner b = tw.banner();
    if (!c.queue.empty()) {
        b.queue = c.queue;
    }
    std::string traces;
    for (std::string t : c.traces) {
        for (auto [mark, port] : {std::pair<const char *, uint16_t>{"{S}", tw.server.port()},
                                  std::pair<const char *, uint16_t>{"{O}", other.port}}) {
            size_t at = t.find(mark);
            if (at != std::string::npos) {
                t.replace(at, 3, "127.0.0.1/" + std::to_string(port));
            }
        }
        traces += t + "\n";
    }
    EXPECT_EQ(r.out,
              clitest::banner(b) + twoway::returnBlock(b) + traces +
                  clitest::commandNotice("quit\n") +
                  clitest::reportOfNothing(c.fwdRej, c.fwdRejBytes, c.fwdCong, c.fwdCongBytes) +
                  twoway::returnReportOfNothing(c.retRej, c.retRejBytes));
}

const char kNowhere[] = "[return] !Reply before any datagram, nowhere to send it: {S}";

INSTANTIATE_TEST_SUITE_P(
    Senders, CliReturnRefusal,
    testing::Values(Refusal{"ReplyBeforeAnyDatagram",
                            {"-v"},
                            {{Who::Server, To::SendPort, 25}},
                            {kNowhere,
                             "[return]   discarded packet: recv counter: 0  size: 25 bytes"},
                            "",
                            0,
                            0,
                            0,
                            0,
                            1,
                            25},
                    Refusal{"ForeignPortBeforeAnyDatagram",
                            {"-v"},
                            {{Who::Other, To::SendPort, 30}},
                            {"[return] !Packet from invalid host: {O}",
                             "[return]   discarded packet: recv counter: 0  size: 30 bytes"},
                            "",
                            0,
                            0,
                            0,
                            0,
                            1,
                            30},
                    // A datagram turned away on the forward link names no one to reply to.
                    Refusal{"ReplyAfterARejectedDatagram",
                            {"-v"},
                            {{Who::Other, To::ReceivePort, 10}, {Who::Server, To::SendPort, 25}},
                            {"!Packet from invalid host: {O}",
                             "  discarded packet: recv counter: 0  size: 10 bytes", kNowhere,
                             "[return]   discarded packet: recv counter: 0  size: 25 bytes"},
                            "",
                            1,
                            10,
                            0,
                            0,
                            1,
                            25},
                    Refusal{"ReplyAfterAnOversizedDatagram",
                            {"-v", "-q", "100"},
                            {{Who::Client, To::ReceivePort, 101}, {Who::Server, To::SendPort, 20}},
                            {"!Packet is larger then the queueing buffer.",
                             "  packet size: 101 bytes  buffer size: 100 bytes",
                             "  discarded packet: recv counter: 0  size: 101 bytes", kNowhere,
                             "[return]   discarded packet: recv counter: 0  size: 20 bytes"},
                            "100",
                            0,
                            0,
                            1,
                            101,
                            1,
                            20},
                    // Counted without -v, and said nowhere.
                    Refusal{"QuietWithoutV",
                            {},
                            {{Who::Server, To::SendPort, 25}, {Who::Other, To::SendPort, 5}},
                            {},
                            "",
                            0,
                            0,
                            0,
                            0,
                            2,
                            30}),
    testsupport::CaseName());

// Once replies have a place to go, a second socket on the server's host is
// still a stranger: its datagrams are counted and reach no one, while the
// server's own replies go on arriving.
TEST(CliReturn, ForeignRepliesAfterTrafficAreRejected) {
    TwoWay tw;
    Endpoint foreign;
    Program p(tw.args({"-v", "--return"}));
    ASSERT_TRUE(p.waitServing());
    char buf[128];
    ASSERT_EQ(tw.client.send("ping"), 4);
    ASSERT_EQ(p.receiveWithin(tw.client.fd(), buf, sizeof buf, 5000), 4);
    ASSERT_EQ(foreign.sendTo(tw.ports.second, std::string(30, 'f')), 30);
    ASSERT_TRUE(clitest::waitAllRead(tw.ports.second));
    ASSERT_EQ(foreign.sendTo(tw.ports.second, std::string(20, 'g')), 20);
    ASSERT_TRUE(clitest::waitAllRead(tw.ports.second));
    EXPECT_EQ(p.receiveWithin(tw.client.fd(), buf, sizeof buf, 200), -1);
    ASSERT_EQ(tw.client.send("pong!"), 5);
    long n = p.receiveWithin(tw.client.fd(), buf, sizeof buf, 5000);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0L))), "pong!");
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));

    std::string from = "127.0.0.1/" + std::to_string(foreign.port);
    std::string notices = "[return] !Packet from invalid host: " + from +
                          "\n[return]   discarded packet: recv counter: 4  size: 30 bytes\n"
                          "[return] !Packet from invalid host: " +
                          from + "\n[return]   discarded packet: recv counter: 4  size: 20 bytes\n";
    EXPECT_NE(r.out.find(notices), std::string::npos) << r.out;
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->rejPack, 0);
    EXPECT_EQ(rep.back->rejPack, 2);
    EXPECT_EQ(rep.back->rejBytes, 50);
    EXPECT_EQ(rep.back->rPacket, 2);
    EXPECT_EQ(rep.back->rBytes, 9u);
    EXPECT_EQ(rep.back->sPacket, 2);
}

// ---------------------------------------------------------------------------
// Real applications

std::string missingNote(const char *name) {
    return std::string(name) + " is not installed; tools/setup.sh installs it";
}

// dig asks a name server through a lossy, delayed link in both directions;
// every query that is lost, or whose answer is lost, is asked again, and
// the answers arrive in the end.
TEST(CliReturnApp, DigGetsItsAnswersThroughLoss) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: a name server is started";
    }
    std::string dnsmasq = twoway::findProgram("dnsmasq");
    std::string dig = twoway::findProgram("dig");
    if (dnsmasq.empty() || dig.empty()) {
        GTEST_SKIP() << missingNote(dnsmasq.empty() ? "dnsmasq" : "dig");
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    uint16_t dnsPort = loopnet::freeUdpPort();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    // No file of the machine is read, no other server is asked: it answers
    // for test.example and its names alone, from the command line.
    twoway::External server(twoway::dnsmasqArgs(dnsmasq, dnsPort, dir, {"/test.example/10.1.2.3"}),
                            dir.file("dnsmasq.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(dnsPort)) << twoway::readFile(dir.file("dnsmasq.out"));
    // 20 % each way: a try fails about one time in three, ten tries all in
    // about one run of 30000.
    Program p({"-p", std::to_string(ports.first) + ":" + std::to_string(ports.second), "-i",
               "127.0.0.1:*", "-o", clitest::loopbackWithPort(dnsPort), "-d", "0.05", "-L", "20",
               "--return=-L 20"});
    ASSERT_TRUE(p.waitServing());
    const std::vector<std::string> names = {"one.test.example", "two.test.example",
                                            "three.test.example"};
    std::vector<std::string> digArgs = {
        dig,         "-4",         "@127.0.0.1", "-p", std::to_string(ports.first),
        "+tries=10", "+timeout=1", "+short"};
    digArgs.insert(digArgs.end(), names.begin(), names.end());
    twoway::External client(digArgs, dir.file("dig.out"));
    int status = -1;
    ASSERT_TRUE(client.waitEndBeside(p, 40000, &status));
    Outcome r = quit(p);
    server.stop();
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string digOut = twoway::readFile(dir.file("dig.out"));
    EXPECT_EQ(status, 0) << digOut;
    EXPECT_EQ(twoway::linesEqualTo(digOut, "10.1.2.3"), names.size()) << digOut;

    // Every try went through tarvic, every query that reached the server
    // was answered through the return link, and one answer a name came back.
    std::string log = twoway::readFile(dir.file("dnsmasq.log"));
    size_t tries = names.size() + twoway::countOf(digOut, "timed out");
    size_t queries = twoway::countOf(log, "query[A] ");
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->rPacket, static_cast<long>(tries)) << digOut;
    EXPECT_EQ(rep.forward->sPacket, static_cast<long>(queries)) << log;
    EXPECT_EQ(rep.back->rPacket, static_cast<long>(queries));
    EXPECT_EQ(rep.back->sPacket, static_cast<long>(names.size()));
    EXPECT_EQ(rep.back->rejPack, 0);
}

class CliReturnIperf : public testing::TestWithParam<bool> {};

// iperf2's client ends a UDP test by waiting for the server's report: it
// arrives through the return link, and without one it never does.
TEST_P(CliReturnIperf, ServerReportReachesTheClientOnlyWithReturn) {
    bool withReturn = GetParam();
    std::string iperf = twoway::findProgram("iperf");
    if (iperf.empty()) {
        GTEST_SKIP() << missingNote("iperf");
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    uint16_t serverPort = loopnet::freeUdpPort();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    twoway::External server({iperf, "-s", "-u", "-p", std::to_string(serverPort)},
                            dir.file("server.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(serverPort)) << twoway::readFile(dir.file("server.out"));
    std::vector<std::string> args = {
        "-p", std::to_string(ports.first) + ":" + std::to_string(ports.second),
        "-i", "127.0.0.1:*",
        "-o", clitest::loopbackWithPort(serverPort),
        "-d", "0.05"};
    if (withReturn) {
        args.push_back("--return");
    }
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    twoway::External client({iperf, "-c", "127.0.0.1", "-u", "-p", std::to_string(ports.first),
                             "-b", "200K", "-t", "2"},
                            dir.file("client.out"));
    int status = -1;
    ASSERT_TRUE(client.waitEndBeside(p, 20000, &status));
    Outcome r = quit(p);
    server.stop();
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string clientOut = twoway::readFile(dir.file("client.out"));
    std::string serverOut = twoway::readFile(dir.file("server.out"));
    // The server saw the test either way.
    EXPECT_NE(serverOut.find("Lost/Total Datagrams"), std::string::npos) << serverOut;
    if (withReturn) {
        size_t at = clientOut.find("Server Report:");
        ASSERT_NE(at, std::string::npos) << clientOut;
        EXPECT_EQ(clientOut.find("did not receive ack"), std::string::npos) << clientOut;
        Reports rep = twoway::parseReports(r.out);
        ASSERT_TRUE(rep.back) << r.out;
        EXPECT_GT(rep.back->sPacket, 0);
        EXPECT_EQ(rep.back->rejPack, 0);
    } else {
        EXPECT_EQ(clientOut.find("Server Report:"), std::string::npos) << clientOut;
        EXPECT_NE(clientOut.find("did not receive ack"), std::string::npos) << clientOut;
        EXPECT_EQ(r.out.find("eturn"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, CliReturnIperf, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "WithReturn" : "WithoutReturn");
                         });

// ---------------------------------------------------------------------------
// The options of the return link

struct BadOpts {
    const char *name;
    std::vector<std::string> args;
    std::string named;  // what the "Invalid option" line names
};

void PrintTo(const BadOpts &c, std::ostream *os) {
    *os << c.name;
}

class CliReturnBadOpts : public testing::TestWithParam<BadOpts> {};

TEST_P(CliReturnBadOpts, PrintsTheReasonAndTheUsage) {
    const BadOpts &c = GetParam();
    Outcome r = clitest::run(c.args, "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, "tarvic: Invalid option: " + c.named + "\n\n");
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

INSTANTIATE_TEST_SUITE_P(
    Opts, CliReturnBadOpts,
    testing::Values(
        // Options of the whole run, not of one link.
        BadOpts{"Ports", {"--return=-p 5000:5001"}, "-p"},
        BadOpts{"Source", {"--return=-i 127.0.0.1:*"}, "-i"},
        BadOpts{"Destination", {"--return=-o 127.0.0.1:5000"}, "-o"},
        BadOpts{"Verbose", {"--return=-v"}, "-v"}, BadOpts{"Trace", {"--return=-z"}, "-z"},
        BadOpts{"Help", {"--return=-h"}, "-h"},
        BadOpts{"AfterAGoodOne", {"--return=-s 64 -v"}, "-v"},
        // Words that are no option.
        BadOpts{"StrayWord", {"--return=-s 64 extra"}, "extra"},
        BadOpts{"BareNumber", {"--return=64"}, "64"},
        // Values that the command line refuses, refused here as well.
        BadOpts{"SpeedZero", {"--return=-s 0"}, "-s 0"},
        BadOpts{"LossOf100", {"--return=-L 100"}, "-L 100"},
        BadOpts{"ConditionalOne", {"--return=-C 1"}, "-C 1"},
        BadOpts{"QueueZero", {"--return=-q 0"}, "-q 0"},
        BadOpts{"DelayAbove10", {"--return=-d 11"}, "-d 11"},
        BadOpts{"EtherCode4", {"--return=-e 4"}, "-e 4"},
        BadOpts{"JitterOf100", {"--return=-J 100"}, "-J 100"},
        // An option then takes the next word, whatever it is.
        BadOpts{"OptionAsValue", {"--return=-s -L 5"}, "-s -L"},
        // A missing argument.
        BadOpts{"MissingSpeed", {"--return=-s"}, "-s"},
        BadOpts{"MissingDelay", {"-d", "0.1", "--return=-L 5 -d"}, "-d"},
        // Good forward options do not save bad return ones.
        BadOpts{"AmongGoodOptions", {"-s", "500", "--return=-s 50001", "-d", "0.1"}, "-s 50001"}),
    testsupport::CaseName());

struct ReturnBanner {
    const char *name;
    std::vector<std::string> extra;
    ExpectedBanner forward;
    ExpectedBanner back;
};

void PrintTo(const ReturnBanner &c, std::ostream *os) {
    *os << c.name;
}

class CliReturnBanner : public testing::TestWithParam<ReturnBanner> {};

// The return link starts as a copy of the forward link's final settings
// and OPTS change the copy; the forward block stays as it always was.
TEST_P(CliReturnBanner, ShowsBothLinks) {
    const ReturnBanner &c = GetParam();
    TwoWay tw(false);
    Outcome r = clitest::run(tw.args(c.extra), "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(r));
    ExpectedBanner fwd = c.forward;
    ExpectedBanner back = c.back;
    ExpectedBanner places = tw.banner();
    for (ExpectedBanner *b : {&fwd, &back}) {
        b->source = places.source;
        b->dest = places.dest;
        b->readPort = places.readPort;
        b->writPort = places.writPort;
    }
    EXPECT_EQ(r.out, clitest::banner(fwd) + twoway::returnBlock(back) +
                         clitest::commandNotice("quit\n") + clitest::reportOfNothing() +
                         twoway::returnReportOfNothing());
}

ExpectedBanner settingsOf(std::string speed, std::string delay) {
    ExpectedBanner b;
    b.speed = speed;
    b.delay = delay;
    return b;
}

ExpectedBanner withGilbert(ExpectedBanner b, const char *cond, const char *uncond, float c,
                           float u) {
    char total[32];
    snprintf(total, sizeof total, "%f", static_cast<double>(((1.0f - c) * u) / (1.0f - u)));
    b.gilbert = std::vector<std::string>{cond, uncond, total};
    return b;
}

ExpectedBanner everySetting() {
    ExpectedBanner b = settingsOf("1000", "1.500000");
    b.randomLoss = "0";
    b.ether = "100";
    b.queue = "4000";
    b.bitError = "10";
    b.outOfOrder = "3";
    b.jitter = "0";
    return withGilbert(b, "0.600000", "0.200000", 0.6f, 0.2f);
}

ExpectedBanner forwardOfEverySetting() {
    ExpectedBanner b = settingsOf("1000", "0.200000");
    b.randomLoss = "5";
    b.jitter = "10";
    return withGilbert(b, "0.300000", "0.200000", 0.3f, 0.2f);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CliReturnBanner,
    testing::Values(ReturnBanner{"Alone", {"--return"}, ExpectedBanner(), ExpectedBanner()},
                    ReturnBanner{"EmptyOpts", {"--return="}, ExpectedBanner(), ExpectedBanner()},
                    ReturnBanner{"SlowReturn",
                                 {"-s", "500", "-d", "0.1", "--return=-s 64"},
                                 settingsOf("500", "0.100000"),
                                 settingsOf("64", "0.100000")},
                    // The copy is taken once the whole command line has been read.
                    ReturnBanner{"BeforeTheForwardOptions",
                                 {"--return=-s 64", "-s", "500", "-d", "0.1"},
                                 settingsOf("500", "0.100000"),
                                 settingsOf("64", "0.100000")},
                    // A delay given whole is the whole delay, not the copy's fraction
                    // behind new seconds.
                    ReturnBanner{"WholeDelayReplacesTheCopiedOne",
                                 {"-d", "0.5", "--return=-d 1"},
                                 settingsOf("1000", "0.500000"),
                                 settingsOf("1000", "1.000000")},
                    ReturnBanner{
                        "TwoStateLossOnlyBack",
                        {"--return=-C 0.5 -U 0.25"},
                        ExpectedBanner(),
                        withGilbert(ExpectedBanner(), "0.500000", "0.250000", 0.5f, 0.25f)},
                    ReturnBanner{"EverySetting",
                                 {"-L", "5", "-J", "10", "-d", "0.2", "-C", "0.3", "-U", "0.2",
                                  "--return=-L 0 -e 2 -q 4000 -B 10 -O 3 -J 0 -d 1.5 -C 0.6"},
                                 forwardOfEverySetting(),
                                 everySetting()}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Traces, the drain and the timers of both links

// The return link's trace lines carry its mark, and its departure
// arithmetic uses its own speed.
TEST(CliReturn, TraceLinesOfTheReturnLinkAreMarked) {
    TwoWay tw;
    Program p(tw.args({"-vv", "--return=-s 64"}));
    ASSERT_TRUE(p.waitServing());
    char buf[16];
    ASSERT_EQ(tw.client.send("hello"), 5);
    ASSERT_EQ(p.receiveWithin(tw.client.fd(), buf, sizeof buf, 5000), 5);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    ExpectedBanner b = tw.banner();
    ExpectedBanner back = b;
    back.speed = "64";
    std::string head = clitest::banner(b) + twoway::returnBlock(back) +
                       "received: recv counter: 0  size: 5 bytes\n"
                       "  this is the first packet:\n"
                       "send    : send counter: 0  size: 5 bytes\n"
                       "[return] received: recv counter: 0  size: 5 bytes\n"
                       "[return]   this is the first packet:\n"
                       "[return] send    : send counter: 0  size: 5 bytes\n" +
                       clitest::commandNotice("quit\n");
    EXPECT_EQ(r.out.substr(0, head.size()), head);

    TwoWay traced;
    Program z(traced.args({"-z", "--return=-s 64"}));
    ASSERT_TRUE(z.waitServing());
    ASSERT_EQ(traced.client.send("hello"), 5);
    ASSERT_EQ(z.receiveWithin(traced.client.fd(), buf, sizeof buf, 5000), 5);
    Outcome rz = quit(z);
    ASSERT_TRUE(clitest::endedCleanly(rz));
    EXPECT_NE(rz.out.find("\n  Interval time:\n    bytes: 5  link speed: 1000(kb/s)\n"
                          "    0.000040(sec)\n"),
              std::string::npos)
        << rz.out;
    EXPECT_NE(rz.out.find("\n[return]   Interval time:\n[return]     bytes: 5  link speed: "
                          "64(kb/s)\n[return]     0.000625(sec)\n"),
              std::string::npos)
        << rz.out;
    // Every line of the return link's arithmetic is marked.
    std::istringstream lines(rz.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("link speed: 64(kb/s)") != std::string::npos) {
            EXPECT_EQ(line.rfind("[return] ", 0), 0u) << line;
        }
    }
}

// Ctrl-C while datagrams wait in both directions: each leaves at its own
// due time, then the run ends with both reports.
TEST(CliReturn, CtrlCDrainsBothDirections) {
    TwoWay tw;
    clitest::ScratchDir dir;
    std::string report = dir.file("run.json");
    Program p(tw.args({"-d", "1", "--return", "--json=" + report}));
    ASSERT_TRUE(p.waitServing());
    Clock::time_point firstSent = Clock::now();
    ASSERT_EQ(tw.client.send("first"), 5);
    // The first request reaches the server after its second; the server
    // answers at once, and a second request follows right then.
    ASSERT_TRUE(twoway::waitUntil(
        p, [&] { return tw.server.count() == 1; }, 5000));
    Clock::time_point secondSent = Clock::now();
    ASSERT_EQ(tw.client.send("second"), 6);
    ASSERT_TRUE(clitest::waitAllRead(tw.ports.first));
    ASSERT_TRUE(clitest::waitAllRead(tw.ports.second));
    // Both wait in their buffers now: the reply for a second, the request too.
    p.interrupt();
    char buf[16];
    long n = p.receiveWithin(tw.client.fd(), buf, sizeof buf, 3000);
    Clock::time_point replyAt = Clock::now();
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0L))), "first");
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(r));

    EXPECT_TRUE(tw.server.waitCount(2)) << "the second request did not leave";
    std::vector<Heard> heard = tw.server.heard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].data, "first");
    EXPECT_EQ(heard[1].data, "second");
    double firstMs = twoway::secondsBetween(heard[0].at, firstSent) * 1000;
    double replyMs = twoway::secondsBetween(replyAt, heard[0].repliedAt) * 1000;
    double secondMs = twoway::secondsBetween(heard[1].at, secondSent) * 1000;
    // Not let out early by the interrupt, nor held after their time longer
    // than the run admits it was late.
    double lateMs = admittedLateMs(report);
    for (double ms : {firstMs, replyMs, secondMs}) {
        EXPECT_GT(ms, 999.5);
        EXPECT_LT(ms, 1000 + lateMs + kLoopbackMarginMs) << "admitted lateness " << lateMs;
    }
    ExpectedBanner b = tw.banner();
    b.delay = "1.000000";
    std::string head = clitest::banner(b) + twoway::returnBlock(b) +
                       "Received the first packet:\n[return] Received the first packet:\n" +
                       clitest::interruptNotice() + clitest::waitLine() + "\n--- Statistics ---\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->rPacket, 2);
    EXPECT_EQ(rep.forward->sPacket, 2);
    // The echo of the second request came after reading had stopped.
    EXPECT_EQ(rep.back->rPacket, 1);
    EXPECT_EQ(rep.back->sPacket, 1);
    EXPECT_EQ(r.out.find("buffered:"), std::string::npos) << r.out;
}

// Many datagrams wait in both directions at once, with the same byte totals
// and the same counts of empty datagrams on both links: the timer of each
// is its own, and every one of them leaves.
TEST(CliReturn, TimersOfBothDirectionsStayApart) {
    TwoWay tw(false);
    // Long enough that a busy machine still gets both directions filled
    // before the first request may leave.
    const int delayMs = 3000;
    Program p(tw.args({"-d", "3", "--return"}));
    ASSERT_TRUE(p.waitServing());
    const int count = 200;
    std::vector<std::string> requests;
    std::vector<std::string> replies;
    for (int i = 0; i < count; ++i) {
        // Every fourth one empty, the others all of one size on both links.
        bool empty = i % 4 == 3;
        requests.push_back(empty ? "" : payload("f", i, 20));
        replies.push_back(empty ? "" : payload("r", i, 20));
    }
    Clock::time_point start = Clock::now();
    for (const std::string &d : requests) {
        ASSERT_EQ(tw.client.send(d), static_cast<long>(d.size()));
    }
    // Accepted requests name where the replies go.
    ASSERT_TRUE(clitest::waitAllRead(tw.ports.first));
    for (const std::string &d : replies) {
        ASSERT_EQ(testsupport::sendTo(tw.server.fd(), tw.ports.second, d.data(), d.size()),
                  static_cast<long>(d.size()));
    }
    ASSERT_TRUE(clitest::waitAllRead(tw.ports.second));
    ASSERT_EQ(tw.server.count(), 0u) << "the requests left before the replies came";
    // No request can leave before the delay from the first send: all
    // replies read by then means both directions waited at once.
    ASSERT_LT(clitest::msSince(start), delayMs) << "too slow to have both directions waiting";

    std::vector<std::string> got;
    EXPECT_TRUE(twoway::waitUntil(
        p,
        [&] {
            clitest::receiveAvailable(tw.client.fd(), got);
            return got.size() >= replies.size() && tw.server.count() >= requests.size();
        },
        10000));  // a bound on a hang only: they are due within the delay
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    clitest::receiveAvailable(tw.client.fd(), got);
    EXPECT_EQ(dataOf(tw.server.heard()), requests);
    EXPECT_EQ(got, replies);
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->sPacket, count);
    EXPECT_EQ(rep.back->sPacket, count);
    EXPECT_EQ(r.out.find("buffered:"), std::string::npos) << r.out;
}

}  // namespace
