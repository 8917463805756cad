// The TOS probe on its own, straight over loopback: every TOS or
// traffic-class byte it sends arrives as sent and is reported as such, on
// IPv4, IPv6, and IPv4 into a socket that takes both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

namespace {

using clitest::Outcome;
using clitest::Program;

const Program::Helper kProbe{TOSPROBE_BINARY};

// Each ECN codepoint alone, DSCP EF alone and with each, other DSCPs, and
// every bit set.
const std::vector<int> kTosValues = {0x00, 0x02, 0x01, 0x03, 0xb8, 0xba, 0xb9,
                                     0xbb, 0x28, 0x04, 0xfc, 0xff};

std::string listOf(const std::vector<int> &values) {
    std::string list;
    for (int v : values) {
        list += (list.empty() ? "" : ",") + std::to_string(v);
    }
    return list;
}

// The port a receiver said it is ready on; 0 when it did not say.
uint16_t readyPort(Program &recv) {
    if (!recv.waitErrorOutput("\n")) {
        return 0;
    }
    unsigned port = 0;
    if (sscanf(recv.errSoFar().c_str(), "ready %u\n", &port) != 1 || port > 65535) {
        return 0;
    }
    return static_cast<uint16_t>(port);
}

struct LoopCase {
    const char *name;
    bool v6Receiver;  // recv --v6: bound to ::, taking IPv4 too
    const char *host;
};

void PrintTo(const LoopCase &c, std::ostream *os) {
    *os << c.name;
}

class TosProbeLoopback : public testing::TestWithParam<LoopCase> {};

// One line per datagram, in order, each with the byte it was sent with:
// loopback carries DSCP and ECN alike untouched.
TEST_P(TosProbeLoopback, EveryByteArrivesAsSent) {
    const LoopCase &c = GetParam();
    std::vector<std::string> recvArgs = {"recv"};
    if (c.v6Receiver) {
        recvArgs.push_back("--v6");
    }
    recvArgs.insert(recvArgs.end(), {"0", std::to_string(kTosValues.size()), "5000"});
    Program recv(kProbe, recvArgs);
    uint16_t port = readyPort(recv);
    ASSERT_NE(port, 0) << recv.errSoFar();
    Program send(kProbe, {"send", c.host, std::to_string(port), listOf(kTosValues)});
    Outcome sent = send.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(sent)) << sent.err;
    Outcome got = recv.finish(6000);
    ASSERT_TRUE(clitest::exitedWith(got, 0)) << got.out << got.err;
    std::string expected;
    for (size_t i = 0; i < kTosValues.size(); ++i) {
        expected += std::to_string(i) + " " + std::to_string(kTosValues[i]) + "\n";
    }
    EXPECT_EQ(got.out, expected);
    EXPECT_EQ(got.err, "ready " + std::to_string(port) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Families, TosProbeLoopback,
                         testing::Values(LoopCase{"V4", false, "127.0.0.1"},
                                         LoopCase{"V6", true, "::1"},
                                         LoopCase{"V4IntoDualStack", true, "127.0.0.1"}),
                         testsupport::CaseName());

struct BatchCase {
    const char *name;
    std::vector<std::string> link;
};

class TosThroughABatch : public testing::TestWithParam<BatchCase> {};

// tarvic stopped until every datagram it holds is past its departure: all
// leave in one pass, in one batch, and each still carries its own byte, in
// its order.
TEST_P(TosThroughABatch, EveryByteKeptWhenAllLeaveInOnePass) {
    Program recv(kProbe, {"recv", "0", std::to_string(kTosValues.size()), "5000"});
    uint16_t recvPort = readyPort(recv);
    ASSERT_NE(recvPort, 0) << recv.errSoFar();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    std::vector<std::string> args = {
        "-p", std::to_string(ports.first) + ":" + std::to_string(ports.second), "-i",
        "127.0.0.1:*", "-o", "127.0.0.1:" + std::to_string(recvPort), "-d", "0.2"};
    args.insert(args.end(), GetParam().link.begin(), GetParam().link.end());
    Program p(args);
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    Program send(kProbe, {"send", "127.0.0.1", std::to_string(ports.first), listOf(kTosValues)});
    Outcome sent = send.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(sent)) << sent.err;
    ASSERT_TRUE(clitest::waitAllRead(ports.first));
    p.sendSignal(SIGSTOP);
    clitest::sleepMs(300);
    p.sendSignal(SIGCONT);
    Outcome got = recv.finish(6000);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0)) << r.err;
    std::string expected;
    for (size_t i = 0; i < kTosValues.size(); ++i) {
        expected += std::to_string(i) + " " + std::to_string(kTosValues[i]) + "\n";
    }
    EXPECT_TRUE(clitest::exitedWith(got, 0)) << got.out << got.err;
    EXPECT_EQ(got.out, expected) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Models, TosThroughABatch,
                         testing::Values(BatchCase{"BufferModel", {"-s", "50000", "-q", "16384"}},
                                         BatchCase{"QueueModel",
                                                   {"--rate=1gbit", "--queue=packets=100"}}),
                         testsupport::CaseName());

// --from-port sets the port the probes leave from, and each payload names
// its index.
TEST(TosProbe, SendsFromTheGivenPort) {
    uint16_t at = 0;
    int fd = testsupport::boundUdpSocket(&at);
    ASSERT_GE(fd, 0);
    uint16_t from = testsupport::freeUdpPort();
    Program send(kProbe, {"send", "127.0.0.1", std::to_string(at), "0,184", "--from-port",
                          std::to_string(from)});
    Outcome sent = send.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(sent)) << sent.err;
    for (int i = 0; i < 2; ++i) {
        char buf[64];
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&peer), &len);
        ASSERT_GT(n, 0) << "datagram " << i;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "probe " + std::to_string(i));
        EXPECT_EQ(ntohs(peer.sin_port), from);
    }
    close(fd);
}

// Nothing comes: the receiver gives up at its time with status 1, having
// printed nothing.
TEST(TosProbe, ReceiverTimesOut) {
    Program recv(kProbe, {"recv", "0", "1", "200"});
    Outcome got = recv.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(got, 1)) << got.err;
    EXPECT_EQ(got.out, "");
}

struct BadArgs {
    const char *name;
    std::vector<std::string> args;
};

// A command line it cannot carry out exactly is refused with status 2
// before anything is sent.
TEST(TosProbe, RefusesBadCommandLines) {
    const BadArgs cases[] = {
        {"NoMode", {}},
        {"TosTooLarge", {"send", "127.0.0.1", "9", "0,256"}},
        {"TosHexTooLarge", {"send", "127.0.0.1", "9", "0x100"}},
        {"EmptyTos", {"send", "127.0.0.1", "9", "1,,2"}},
        {"NegativeTos", {"send", "127.0.0.1", "9", "-1"}},
        {"NameNotAddress", {"send", "localhost", "9", "0"}},
        {"PortZero", {"send", "127.0.0.1", "0", "0"}},
        {"FromPortMissing", {"send", "127.0.0.1", "9", "0", "--from-port"}},
        {"RecvNoTimeout", {"recv", "0", "1"}},
        {"RecvCountNotANumber", {"recv", "0", "x", "100"}},
    };
    for (const BadArgs &c : cases) {
        SCOPED_TRACE(c.name);
        Program p(kProbe, c.args);
        Outcome r = p.finish(5000);
        EXPECT_TRUE(clitest::exitedWith(r, 2));
        EXPECT_EQ(r.err.rfind("tosprobe: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: tosprobe send"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
