// A sender's segmented sends (UDP_SEGMENT) reach tarvic whole, as one
// coalesced read each: every datagram of one is received, judged and sent
// on its own, in order, with the fate it would have had if it had come
// alone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

namespace {

using clitest::Outcome;
using clitest::Program;

enum { BURSTS = 6, PER_BURST = 16, SIZE = 400 };

std::string payloadOf(int seq) {
    char head[16];
    snprintf(head, sizeof head, "%05d", seq);
    std::string p(SIZE, '.');
    memcpy(&p[0], head, 5);
    return p;
}

// One burst as one segmented send, or as datagrams one by one.
bool sendBurst(int fd, uint16_t to, int first, bool segmented) {
    std::string all;
    for (int k = 0; k < PER_BURST; ++k) {
        all += payloadOf(first + k);
    }
    if (!segmented) {
        for (int k = 0; k < PER_BURST; ++k) {
            if (testsupport::sendTo(fd, to, all.data() + k * SIZE, SIZE) != SIZE) {
                return false;
            }
        }
        return true;
    }
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(to);
    struct iovec iov = {&all[0], all.size()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    struct msghdr h;
    memset(&h, 0, sizeof h);
    h.msg_name = &dst;
    h.msg_namelen = sizeof dst;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segment = SIZE;
    memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return sendmsg(fd, &h, 0) == static_cast<ssize_t>(all.size());
}

struct RunResult {
    std::vector<std::string> fates;     // the log's, by sequence number
    std::vector<std::string> received;  // the first five bytes of each, as they came
    long reportedReceived = -1;
};

RunResult runThrough(bool segmented, const std::vector<std::string> &link) {
    RunResult res;
    clitest::ScratchDir dir;
    if (!dir.made()) {
        return res;
    }
    clitest::Relay relay;
    std::vector<std::string> args = {"-d", "0.01", "-L", "30", "--seed=7",
                                     "--log=" + dir.file("run.csv")};
    args.insert(args.end(), link.begin(), link.end());
    Program p(relay.args(args));
    if (!p.waitServing()) {
        ADD_FAILURE() << p.errSoFar();
        return res;
    }
    for (int b = 0; b < BURSTS; ++b) {
        EXPECT_TRUE(sendBurst(relay.sender.fd, relay.ports.first, b * PER_BURST, segmented));
        EXPECT_TRUE(clitest::waitAllRead(relay.ports.first));
        // Each burst through the buffer before the next comes.
        clitest::sleepMs(40);
    }
    std::string got;
    double at = 0;
    while (clitest::receiveStamped(relay.receiver.fd, &got, &at)) {
        res.received.push_back(got.substr(0, 5));
    }
    EXPECT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    EXPECT_TRUE(clitest::exitedWith(r, 0)) << r.err;
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    if (rep.has_value()) {
        res.reportedReceived = rep->rPacket;
    }
    std::vector<std::string> lines = clitest::splitLines(clitest::readFile(dir.file("run.csv")));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t comma; (comma = lines[i].find(',', from)) != std::string::npos;
             from = comma + 1) {
            f.push_back(lines[i].substr(from, comma - from));
        }
        if (f.size() >= 7) {
            res.fates.push_back(f[1] + ":" + f[2] + ":" + f[6]);
        }
    }
    return res;
}

struct LinkCase {
    const char *name;
    std::vector<std::string> link;
};

class CliCoalesced : public ::testing::TestWithParam<LinkCase> {};

// At 10 Gbit/s a burst's datagrams are due within microseconds of each
// other, so tarvic's own sends of them are batched and segmented too.
TEST_P(CliCoalesced, SegmentedSendsGetTheFatesOfDatagramsSentAlone) {
    RunResult alone = runThrough(false, GetParam().link);
    RunResult coalesced = runThrough(true, GetParam().link);
    ASSERT_EQ(alone.fates.size(), static_cast<size_t>(BURSTS * PER_BURST));
    EXPECT_EQ(coalesced.reportedReceived, BURSTS * PER_BURST);
    EXPECT_EQ(coalesced.fates, alone.fates);
    // What was sent arrived, in order: the log's sent ones, one for one.
    std::vector<std::string> sent;
    for (size_t i = 0; i < alone.fates.size(); ++i) {
        if (alone.fates[i].size() > 5 &&
            alone.fates[i].compare(alone.fates[i].size() - 5, 5, ":sent") == 0) {
            sent.push_back(payloadOf(static_cast<int>(i)).substr(0, 5));
        }
    }
    EXPECT_LT(sent.size(), alone.fates.size()) << "the seed lost nothing: the fates prove little";
    EXPECT_EQ(coalesced.received, sent);
    EXPECT_EQ(alone.received, sent);
}

INSTANTIATE_TEST_SUITE_P(
    Models, CliCoalesced,
    ::testing::Values(LinkCase{"BufferModel", {"-s", "50000", "-q", "16384"}},
                      LinkCase{"QueueModelAt10Gbit", {"--rate=10gbit", "--queue=packets=1000"}}),
    testsupport::CaseName());

}  // namespace
