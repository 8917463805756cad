// The queue model from end to end: a real application through a rated link
// both ways, and what the drain says of the datagrams still waiting for the
// link.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"
#include "twowayfixture.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using twoway::Reports;

namespace {

// ---------------------------------------------------------------------------
// iperf2 through a 20 Mb/s link

struct ServerFigures {
    double mbits = -1;
    long lost = -1;
    long total = -1;
};

// The receiver's line of an iperf2 UDP server: its rate (in Mbits/sec, by
// -f m) and its lost/total datagrams.
std::optional<ServerFigures> serverFigures(const std::string &out) {
    static const std::regex line(
        R"(sec\s+[0-9.]+ MBytes\s+([0-9.]+) Mbits/sec\s+[0-9.]+ ms\s+(-?[0-9]+)/([0-9]+) )");
    std::smatch m;
    if (!std::regex_search(out, m, line)) {
        return std::nullopt;
    }
    ServerFigures f;
    f.mbits = std::stod(m[1].str());
    f.lost = std::stol(m[2].str());
    f.total = std::stol(m[3].str());
    return f;
}

// 19 Mb/s of iperf's default 1470-byte datagrams is 19.4 Mb/s on the wire,
// under the link's 20: nothing waits for long and nothing is lost, and
// what the server receives keeps the sender's rate. Each way is its own
// run: first the client beside tarvic's input and the server beside its
// output; then the roles swap, the client bound to the port the first
// server had (the only source the return link takes) and the server on
// the port the first client sent from (where the return link now sends).
// Each client's ending waits for its server's report, which crosses the
// other link.
TEST(CliQueueIperf, NineteenMegabitsBothWaysThroughTwentyWithoutLoss) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: iperf servers are started";
    }
    std::string iperf = twoway::findProgram("iperf");
    if (iperf.empty()) {
        GTEST_SKIP() << "iperf is not installed; tools/setup.sh installs it";
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    std::pair<uint16_t, uint16_t> far = loopnet::twoFreeUdpPorts();  // far side, near side
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    const std::string farPort = std::to_string(far.first);
    const std::string nearPort = std::to_string(far.second);
    Program p({"-p", std::to_string(ports.first) + ":" + std::to_string(ports.second), "-i",
               "127.0.0.1:*", "-o", clitest::loopbackWithPort(far.first), "--rate=20mbit", "-d",
               "0.05", "--queue=bytes=150000", "--return"});
    ASSERT_TRUE(p.waitServing());

    struct Way {
        const char *name;
        std::string serverPort;
        std::string bindPort;
        uint16_t toPort;
    };
    const Way ways[] = {{"forward", farPort, nearPort, ports.first},
                        {"return", nearPort, farPort, ports.second}};
    std::vector<std::string> serverOuts;
    for (const Way &w : ways) {
        SCOPED_TRACE(w.name);
        std::string serverLog = dir.file(std::string(w.name) + "-server.out");
        std::string clientLog = dir.file(std::string(w.name) + "-client.out");
        twoway::External server({iperf, "-s", "-u", "-f", "m", "-p", w.serverPort}, serverLog);
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(twoway::waitPortHeld(static_cast<uint16_t>(std::stoi(w.serverPort))))
            << twoway::readFile(serverLog);
        twoway::External client({iperf, "-c", "127.0.0.1", "-u", "-f", "m", "-p",
                                 std::to_string(w.toPort), "-B", "127.0.0.1:" + w.bindPort, "-b",
                                 "19000000", "-t", "3"},
                                clientLog);
        int status = -1;
        ASSERT_TRUE(client.waitEndBeside(p, 30000, &status));
        server.stop();
        std::string clientOut = twoway::readFile(clientLog);
        std::string serverOut = twoway::readFile(serverLog);
        EXPECT_EQ(status, 0) << clientOut;
        EXPECT_NE(clientOut.find("Server Report:"), std::string::npos) << clientOut;
        std::optional<ServerFigures> f = serverFigures(serverOut);
        ASSERT_TRUE(f.has_value()) << serverOut;
        EXPECT_GE(f->mbits, 18.9) << serverOut;
        EXPECT_EQ(f->lost, 0) << serverOut;
        // 3 s at 1616 datagrams a second.
        EXPECT_GT(f->total, 4500) << serverOut;
        serverOuts.push_back(serverOut);
    }
    p.write("quit\n");
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    for (const clitest::Report *link : {&*rep.forward, &*rep.back}) {
        EXPECT_GT(link->rPacket, 4500) << r.out;
        EXPECT_EQ(link->sPacket, link->rPacket) << r.out;
        EXPECT_EQ(link->congPack, 0) << r.out;
        EXPECT_EQ(link->rejPack, 0) << r.out;
        EXPECT_FALSE(link->hasKernelDrops && link->kernelDrops > 0) << r.out;
        EXPECT_FALSE(link->hasBuffered) << r.out;
    }
}

// ---------------------------------------------------------------------------
// The drain's length with datagrams waiting for the link

const char *kDrainLine = "# packets, the last leaves in # s; Ctrl-C again to stop now";

// Ctrl-C, then the line that follows the drain's wait line, then a second
// Ctrl-C that cuts the drain: these tests are about its first line.
void drainLineOfCtrlC(Program &p, std::string *line, Outcome *r) {
    p.interrupt();
    ASSERT_TRUE(p.waitOutput(" Ctrl-C again to stop now\n")) << p.outSoFar();
    std::string out = p.outSoFar();
    size_t at = out.find(clitest::waitLine());
    ASSERT_NE(at, std::string::npos) << out;
    at += strlen(clitest::waitLine());
    *line = out.substr(at, out.find('\n', at) - at);
    p.interrupt();
    *r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(*r)) << r->out;
}

// The drain line counts `packets` and gives a time of at least the backlog's
// serialisation and at most that plus the one-second delay (and a margin
// for the tenths it is written in).
void expectDrainLine(const std::string &line, const char *packets, double backlogSeconds) {
    std::vector<std::string> fields;
    ASSERT_TRUE(clitest::scanLine(line, kDrainLine, fields)) << line;
    EXPECT_EQ(fields[0], packets) << line;
    ASSERT_TRUE(clitest::isFixed(fields[1], 1)) << fields[1];
    double s = std::stod(fields[1]);
    EXPECT_GE(s, backlogSeconds) << line;
    EXPECT_LE(s, backlogSeconds + 1.0 + 0.05) << line;
}

// 20 datagrams of 1000 bytes (1028 on the wire) on a 100 kb/s link:
// 82 ms each, 1.64 s for the backlog, then the delay. None has left when
// Ctrl-C comes: the first leaves a second after it arrived. The send
// timers alone know only the one datagram serialising.
TEST(CliQueueDrain, LengthCountsTheBacklogStillWaitingForTheLink) {
    Relay relay;
    Program p(relay.args({"--rate=100kbit", "--queue=packets=100", "-d", "1"}));
    ASSERT_TRUE(p.waitServing());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, std::string(1000, 'w')), 1000);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    std::string line;
    Outcome r;
    ASSERT_NO_FATAL_FAILURE(drainLineOfCtrlC(p, &line, &r));

    ASSERT_NO_FATAL_FAILURE(expectDrainLine(line, "20", 20 * 1028 * 8 / 100e3));
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 20);
}

// Both links hold a backlog: the count is of both, the time the later one's.
TEST(CliQueueDrain, LengthCountsBothLinks) {
    clitest::Relay relay;
    Program p(relay.args({"--rate=100kbit", "--queue=packets=100", "-d", "1",
                          "--return=--rate=50kbit -d 1"}));
    ASSERT_TRUE(p.waitServing());
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, std::string(1000, 'f')), 1000);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(relay.receiver.sendTo(relay.ports.second, std::string(1000, 'r')), 1000);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.second));
    std::string line;
    Outcome r;
    ASSERT_NO_FATAL_FAILURE(drainLineOfCtrlC(p, &line, &r));

    // The return link's 10 datagrams at 50 kb/s: 1.64 s.
    ASSERT_NO_FATAL_FAILURE(expectDrainLine(line, "20", 10 * 1028 * 8 / 50e3));
}

}  // namespace
