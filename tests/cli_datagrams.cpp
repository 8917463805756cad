// Datagrams at the edges of the relay: ones too long to read whole, and a
// destination that refuses every send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;

namespace {

// size bytes, each one telling this datagram from any other of that size.
std::string filled(size_t size, char mark) {
    std::string d(size, mark);
    for (size_t i = 0; i < size; i += 97) {
        d[i] = static_cast<char>('a' + (i / 97) % 26);
    }
    return d;
}

void receiveRest(const Relay &relay, std::vector<std::string> &got) {
    char buf[65536];
    long n;
    while ((n = testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 200)) >= 0) {
        got.emplace_back(buf, static_cast<size_t>(n));
    }
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Longer than the relay reads, refused whole as too large: none of their
// bytes reaches the receiver, the report counts them with the too-large
// drops and -v says each; one of exactly the buffer's size still passes.
TEST(CliDatagrams, LongerThanTheBufferAreRefusedWhole) {
    Relay relay;
    Program p(relay.args({"-v", "-q", "16384", "-s", "50000", "-d", "0.01"}));
    ASSERT_TRUE(p.waitServing());
    const std::vector<std::string> sent = {filled(20000, 'x'), filled(65507, 'y'),
                                           filled(16384, 'z')};
    for (const std::string &d : sent) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, d), static_cast<long>(d.size()));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    std::vector<std::string> got;
    receiveRest(relay, got);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    receiveRest(relay, got);
    ASSERT_TRUE(clitest::endedCleanly(r));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == sent[2]);
    for (const char *size : {"20000", "65507"}) {
        EXPECT_NE(r.out.find("!Packet is larger then the queueing buffer.\n"
                             "  packet size: " +
                             std::string(size) + " bytes  buffer size: 16384 bytes\n"),
                  std::string::npos)
            << size << "\n"
            << r.out;
    }
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 1);
    EXPECT_EQ(rep->rBytes, 16384u);
    EXPECT_EQ(rep->sPacket, 1);
    EXPECT_EQ(rep->congPack, 2);
    EXPECT_EQ(rep->congBytes, 20000 + 65507);
}

// A destination that refuses every send: the first failure is said in full,
// the rest as counts at most once a second and once more at the end, and
// every failed datagram is counted.
TEST(CliDatagrams, FailedSendsAreSaidAsAFlood) {
    Relay relay;
    // A broadcast address that tarvic's socket may not send to.
    Program p(relay.args({"-o", "127.255.255.255:9", "-s", "50000", "-q", "16384"}));
    ASSERT_TRUE(p.waitServing());
    const int count = 3000;
    clitest::Clock::time_point start = clitest::Clock::now();
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, filled(50, 'f')), 50);
        // Some three seconds of failures, so that counts are said mid-run.
        if (i % 10 == 9) {
            clitest::sleepMs(10);
            ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
        }
    }
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(20000);
    int seconds = clitest::msSince(start) / 1000 + 1;
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    std::vector<std::string> lines = clitest::splitLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "sendHandler(): sendto(): Permission denied");
    // A line a second, the end's line, and one for a second begun.
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds + 3)) << r.err;
    EXPECT_GE(lines.size(), 3u) << "no count was said mid-run\n" << r.err;
    EXPECT_EQ(occurrences(r.err, "Permission denied"), 1u) << r.err;
    const std::string head = "tarvic: sendHandler(): sendto(): ";
    const std::string tail = " more sends failed";
    long told = 1;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        ASSERT_EQ(l.compare(0, head.size(), head), 0) << l;
        ASSERT_GT(l.size(), head.size() + tail.size()) << l;
        ASSERT_EQ(l.compare(l.size() - tail.size(), tail.size(), tail), 0) << l;
        told += std::stol(l.substr(head.size(), l.size() - head.size() - tail.size()));
    }
    EXPECT_EQ(told, count);
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, count);
    ASSERT_TRUE(rep->hasFailed);
    EXPECT_EQ(rep->fPacket, count);
    EXPECT_EQ(rep->sPacket, 0);
}

}  // namespace
