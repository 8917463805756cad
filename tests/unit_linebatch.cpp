// The batches of the send path and the cut of a coalesced read: which
// datagrams share one message of a sendmmsg() call, and which one
// segmented send; what reaches a real socket, each datagram with its own
// header byte and its own failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linebatch.h"
#include "testsupport.h"

namespace {

// A datagram of the plan: its socket, size, destination port and header byte.
struct Planned {
    int fd;
    size_t size;
    int port;
    int tos;
};

OutgoingDatagram outgoingOf(const Planned &s) {
    OutgoingDatagram d;
    memset(&d, 0, sizeof d);
    d.fd = s.fd;
    d.to.v4.sin_family = AF_INET;
    d.to.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d.to.v4.sin_port = htons(static_cast<uint16_t>(s.port));
    d.toLen = sizeof d.to.v4;
    d.size = s.size;
    // A header byte of 0 adds no control message and leaves controlLen at 0, so such a datagram
    // goes out with whatever the socket uses by default.
    if (s.tos != 0) {
        struct cmsghdr *c = reinterpret_cast<struct cmsghdr *>(d.control.room);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TOS;
        // The message's own length leaves out the padding after the int, while controlLen below
        // counts it: on 64-bit Linux 20 bytes against 24.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &s.tos, sizeof s.tos);
        d.controlLen = CMSG_SPACE(sizeof(int));
    }
    return d;
}

// The plan written as its messages: each one the indices it carries.
std::string planText(const std::vector<Planned> &planned, bool gso) {
    std::vector<OutgoingDatagram> d;
    for (const Planned &s : planned) {
        d.push_back(outgoingOf(s));
    }
    // Both arrays hold SEND_BATCH entries, so a plan may not have more datagrams than that.
    int order[SEND_BATCH];
    SendGroup groups[SEND_BATCH];
    // A byte limit of 0 stands for no segmentation; the cases without gso then expect one datagram
    // in each group.
    int n = planSends(d.data(), static_cast<int>(d.size()), gso ? GSO_MAX_BYTES : 0, order, groups);
    std::string text;
    for (int g = 0; g < n; ++g) {
        text += g == 0 ? "" : " ";
        text += "fd" + std::to_string(groups[g].fd) + ":";
        for (int k = 0; k < groups[g].count; ++k) {
            // A group's first is a position in order, not in d. With order 0,2,1, a group with
            // first 0 and count 2 prints as 0,2.
            text += (k == 0 ? "" : ",") + std::to_string(order[groups[g].first + k]);
        }
    }
    return text;
}

struct PlanCase {
    const char *name;
    std::vector<Planned> planned;
    bool gso;
    const char *plan;
};

class SendPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SendPlan, GroupsTheDatagramsAsTheKernelMayTakeThem) {
    EXPECT_EQ(planText(GetParam().planned, GetParam().gso), GetParam().plan);
}

// Socket, port and header byte are the same throughout, so only the count and the size can split
// the plan. The 3 is never used as a descriptor, as planText only prints.
std::vector<Planned> equal(int count, size_t size) {
    return std::vector<Planned>(static_cast<size_t>(count), Planned{3, size, 9000, 0});
}

// The end is left out: indices(0, 44) stops at 43.
std::string indices(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) {
        s += (i == from ? "" : ",") + std::to_string(i);
    }
    return s;
}

// PlanCase keeps only a pointer to its text, so these strings live at namespace scope and outlast
// the tests. The list of 64 indices also ties the whole-batch case to a SEND_BATCH of 64.
const std::string kSixtyFour = "fd3:" + indices(0, 64);
// 44 datagrams of 1472 bytes make 64768, while 45 would make 66240, more than the 65535 a UDP
// length field can hold. The last one, index 44, therefore gets a group of its own.
const std::string kFortyFive = "fd3:" + indices(0, 44) + " fd3:44";

// Order is kept within a socket, not between sockets. That is why, after 1472, 1472, 600, 1472,
// the last datagram may not join the first two: it would overtake the one of 600 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendPlan,
    ::testing::Values(
        PlanCase{"OneSocketEachItsOwnWithoutGso", {{3, 100, 9000, 0}, {3, 100, 9000, 0}}, false,
                 "fd3:0 fd3:1"},
        PlanCase{"SocketsApartEachInItsOrder",
                 {{3, 10, 9000, 0}, {4, 10, 9001, 0}, {3, 20, 9000, 0}, {4, 30, 9001, 0}},
                 false, "fd3:0 fd3:2 fd4:1 fd4:3"},
        PlanCase{"EqualSizesShareASegmentedSend", equal(3, 1472), true, "fd3:0,1,2"},
        PlanCase{"AnotherSizeGoesOnItsOwn",
                 {{3, 1472, 9000, 0}, {3, 1472, 9000, 0}, {3, 600, 9000, 0}, {3, 1472, 9000, 0}},
                 true, "fd3:0,1 fd3:2 fd3:3"},
        PlanCase{"AnotherHeaderByteGoesOnItsOwn",
                 {{3, 500, 9000, 0}, {3, 500, 9000, 0x20}, {3, 500, 9000, 0x20}}, true,
                 "fd3:0 fd3:1,2"},
        PlanCase{"AnotherDestinationGoesOnItsOwn",
                 {{3, 500, 9000, 0}, {3, 500, 9001, 0}, {3, 500, 9000, 0}}, true,
                 "fd3:0 fd3:1 fd3:2"},
        PlanCase{"AnotherSocketBetweenKeepsTheRunWhole",
                 {{3, 500, 9000, 0}, {4, 500, 9000, 0}, {3, 500, 9000, 0}}, true,
                 "fd3:0,2 fd4:1"},
        PlanCase{"EmptyDatagramsNeverSegmented", equal(2, 0), true, "fd3:0 fd3:1"},
        PlanCase{"AWholeBatchInOneSend", equal(SEND_BATCH, 100), true, kSixtyFour.c_str()},
        PlanCase{"AtMostOneUdpDatagramOfBytes", equal(45, 1472), true, kFortyFive.c_str()}),
    testsupport::CaseName());

TEST(SendPlan, FullBatchIsPlannedWhole) {
    std::vector<Planned> planned;
    for (int i = 0; i < SEND_BATCH; ++i) {
        // Every size differs, so no two datagrams can share a send even with gso on, and the plan
        // fills all SEND_BATCH groups. The sockets alternate, so the planner has to gather each
        // one's datagrams from across the batch.
        planned.push_back(Planned{3 + i % 2, static_cast<size_t>(10 + i), 9000, 0});
    }
    std::string plan = planText(planned, true);
    std::string even;
    std::string odd;
    for (int i = 0; i < SEND_BATCH; i += 2) {
        even += " fd3:" + std::to_string(i);
        odd += " fd4:" + std::to_string(i + 1);
    }
    // Each entry was written with a space in front; substr(1) drops the first one.
    EXPECT_EQ(plan, (even + odd).substr(1));
}

struct SplitCase {
    const char *name;
    size_t length;
    size_t segment;
    std::vector<size_t> lengths;
};

class CoalescedRead : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CoalescedRead, CutsIntoItsDatagramsInOrder) {
    const SplitCase &c = GetParam();
    ReadPiece pieces[64];
    int n = splitCoalesced(c.length, c.segment, pieces, 64);
    // Has to stop the test on a mismatch, because the loop indexes c.lengths by the returned
    // count.
    ASSERT_EQ(static_cast<size_t>(n), c.lengths.size());
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        // Pieces must lie end to end: for 2007 bytes cut by 1000 the offsets are 0, 1000 and 2000,
        // and the lengths add up to the whole read.
        EXPECT_EQ(pieces[i].offset, at) << i;
        EXPECT_EQ(pieces[i].length, c.lengths[static_cast<size_t>(i)]) << i;
        at += pieces[i].length;
    }
    EXPECT_EQ(at, c.length);
}

// A segment size of 0 means the read is one datagram, and an empty datagram still counts as one
// piece of length 0, not as none.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoalescedRead,
    ::testing::Values(SplitCase{"NotCoalesced", 1472, 0, {1472}},
                      SplitCase{"EmptyDatagram", 0, 0, {0}},
                      SplitCase{"EqualSegments", 3 * 1472, 1472, {1472, 1472, 1472}},
                      SplitCase{"LastShorter", 2 * 1000 + 7, 1000, {1000, 1000, 7}},
                      SplitCase{"OneSegmentOnly", 800, 1000, {800}},
                      SplitCase{"OneByteSegments", 3, 1, {1, 1, 1}}),
    testsupport::CaseName());

TEST(CoalescedRead, NeverWritesPastItsRoom) {
    ReadPiece pieces[4];
    // The 1000 bytes would make ten pieces, but there is room for four; the first four are given
    // and the count says so.
    EXPECT_EQ(splitCoalesced(10 * 100, 100, pieces, 4), 4);
    EXPECT_EQ(pieces[3].offset, 300u);
    EXPECT_EQ(splitCoalesced(100, 10, pieces, 0), 0);
}

// A receiver that reports each datagram's header byte.
struct TosReceiver {
    int fd = -1;
    uint16_t port = 0;
    // Without IP_RECVTOS the kernel would not attach the header byte to a read. The two-second
    // limit turns a lost datagram into a failed comparison instead of a hang.
    TosReceiver() {
        fd = testsupport::boundUdpSocket(&port);
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        struct timeval limit = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~TosReceiver() { close(fd); }
    // "size/tos" of the next datagram; "" when none came.
    std::string next() {
        char data[65536];
        char control[256];
        struct iovec iov = {data, sizeof data};
        struct msghdr h;
        memset(&h, 0, sizeof h);
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &h, 0);
        if (got < 0) {
            return "";
        }
        // Stays -1 when no header byte was delivered, which the text then shows apart from a real
        // 0.
        int tos = -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
                // On receipt the value is a single byte, unlike the int that outgoingOf sends.
                tos = *CMSG_DATA(c);
            }
        }
        // The payload's first byte comes last and tells which datagram arrived: "300/72/d" is the
        // one filled with d, sent with 0x48.
        return std::to_string(got) + "/" + std::to_string(tos) + "/" + std::string(1, data[0]);
    }
};

class RealSends : public ::testing::TestWithParam<bool> {};

// Each datagram of a batch arrives as sent, with its own header byte, in its
// order, however the batch was cut into messages; one with nowhere to go
// fails alone.
TEST_P(RealSends, EachDatagramArrivesWithItsOwnHeaderByte) {
    TosReceiver a;
    TosReceiver b;
    uint16_t senderPort = 0;
    int sender = testsupport::boundUdpSocket(&senderPort);
    ASSERT_GE(sender, 0);
    std::vector<Planned> planned = {{sender, 300, a.port, 0},    {sender, 300, a.port, 0},
                               {sender, 300, b.port, 0x48}, {sender, 300, a.port, 0x48},
                               {sender, 300, a.port, 0x48}, {sender, 120, a.port, 0},
                               {sender, 300, a.port, 0}};
    std::vector<OutgoingDatagram> d;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < planned.size(); ++i) {
        payloads.push_back(std::string(planned[i].size, static_cast<char>('a' + i)));
    }
    // A second loop, so that pointers are taken only once payloads has stopped growing; growth
    // moves the strings they point into.
    for (size_t i = 0; i < planned.size(); ++i) {
        d.push_back(outgoingOf(planned[i]));
        d.back().bytes = payloads[i].data();
    }
    // Nowhere to go: fails by itself, without a call.
    OutgoingDatagram nowhere = outgoingOf(Planned{sender, 300, a.port, 0});
    nowhere.to.sa.sa_family = AF_UNSPEC;
    nowhere.bytes = payloads[0].data();
    // Lands between b and c, so c to g move to indices 3 to 7. It borrows the payload of a, and
    // would show up at the first receiver as an extra a if it were sent.
    d.insert(d.begin() + 2, nowhere);
    bool gso = GetParam();
    sendDatagrams(d.data(), static_cast<int>(d.size()), &gso);
    EXPECT_EQ(d[2].written, -1);
    EXPECT_EQ(d[2].error, EDESTADDRREQ);
    for (size_t i = 0; i < d.size(); ++i) {
        if (i != 2) {
            EXPECT_EQ(d[i].written, static_cast<ssize_t>(d[i].size)) << i;
        }
    }
    std::vector<std::string> atA;
    // Six of the seven go to this receiver; c goes to the other one.
    for (int i = 0; i < 6; ++i) {
        atA.push_back(a.next());
    }
    EXPECT_EQ(atA, (std::vector<std::string>{"300/0/a", "300/0/b", "300/72/d", "300/72/e",
                                             "120/0/f", "300/0/g"}));
    EXPECT_EQ(b.next(), "300/72/c");
    close(sender);
}

// A destination the socket may not send to: every datagram of the batch
// fails with the kernel's own error, and the others still go.
TEST_P(RealSends, RefusedSendsFailEachWithItsError) {
    TosReceiver a;
    uint16_t senderPort = 0;
    int sender = testsupport::boundUdpSocket(&senderPort);
    std::string payload(200, 'x');
    std::vector<OutgoingDatagram> d;
    for (int i = 0; i < 4; ++i) {
        d.push_back(outgoingOf(Planned{sender, 200, a.port, 0}));
        d.back().bytes = payload.data();
        if (i == 1 || i == 2) {
            d.back().to.v4.sin_addr.s_addr = htonl(0x7fffffff);  // broadcast, refused
        }
    }
    bool gso = GetParam();
    sendDatagrams(d.data(), 4, &gso);
    EXPECT_EQ(d[0].written, 200);
    EXPECT_EQ(d[1].written, -1);
    EXPECT_EQ(d[1].error, EACCES);
    EXPECT_EQ(d[2].written, -1);
    EXPECT_EQ(d[2].error, EACCES);
    EXPECT_EQ(d[3].written, 200);
    EXPECT_EQ(a.next(), "200/0/x");
    EXPECT_EQ(a.next(), "200/0/x");
    close(sender);
}

// The parameter is the gso flag handed to sendDatagrams, so both tests must give the same results
// in either mode.
INSTANTIATE_TEST_SUITE_P(Modes, RealSends, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Segmented" : "OneByOne");
                         });

}  // namespace
