// The flow table with real UDP sockets on loopback: which socket each client
// gets (the send socket, its own, one of a port range), the refusals, the
// idle order and what holds a flow open, rebinds and the sockets they
// retire, readiness through the one descriptor, the listing and the report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flows.h"
#include "testsupport.h"

namespace {

// All times handed to the table are nanoseconds. The tests pass the clock in as an argument, so
// ten seconds of idling take no real time.
constexpr int64_t kS = 1000000000LL;
constexpr int64_t kMs = 1000000LL;

// ---- sockets and endpoints ----

Endpoint loopbackOf(int family, in_port_t port) {
    // The port is expected in network byte order and stored as it comes, so callers with a plain
    // number use htons first. Port 0 leaves the choice to the system when the address is bound.
    Endpoint e;
    memset(&e, 0, sizeof e);
    if (family == AF_INET6) {
        e.v6.sin6_family = AF_INET6;
        e.v6.sin6_addr = in6addr_loopback;
        e.v6.sin6_port = port;
    } else {
        e.v4.sin_family = AF_INET;
        e.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        e.v4.sin_port = port;
    }
    return e;
}

// The emulator's opener in small: a loopback socket of the family on port.
int openLoopback(int family, in_port_t port) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    Endpoint at = loopbackOf(family, port);
    // The length must be that of the family's own address structure, not of the whole Endpoint,
    // for bind to get the size that belongs to the family.
    socklen_t len = family == AF_INET6 ? sizeof at.v6 : sizeof at.v4;
    if (bind(fd, &at.sa, len) != 0) {
        // close may overwrite errno, and the caller has to see why bind failed, for instance that
        // the port is in use.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Whether the next sockets can be had: false makes the opener fail as a
// process out of descriptors does.
bool openerWorks = true;
// Returns -1 with errno set, as a real opener does on failure. While openerWorks is true it
// behaves just like openLoopback.
int failingOpener(int family, in_port_t port) {
    if (!openerWorks) {
        errno = EMFILE;
        return -1;
    }
    return openLoopback(family, port);
}

// Sockets numbered above what select() can watch.
constexpr int kHighFd = 1500;
int highOpener(int family, in_port_t port) {
    int fd = openLoopback(family, port);
    if (fd < 0) {
        return -1;
    }
    // Gives the lowest free number from kHighFd up for the same socket. Closing the low number
    // afterwards leaves the socket open and bound through the duplicate. If the descriptor limit
    // doesn't reach that far, fcntl fails and -1 goes to the caller.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
    close(fd);
    return high;
}

// Asks the system which port was really bound, which is the only way to know after binding port 0.
// The result is in network byte order, like Flow::localPort, so the two compare directly; 0 stands
// for failure.
in_port_t portOfSocket(int fd) {
    Endpoint e;
    socklen_t len = sizeof e;
    if (getsockname(fd, &e.sa, &len) != 0) {
        return 0;
    }
    return e.sa.sa_family == AF_INET6 ? e.v6.sin6_port : e.v4.sin_port;
}

// Takes the port in host byte order and tries it by binding and closing at once. The answer is
// true for that moment only, since nothing keeps the port afterwards.
bool portFree(uint16_t port) {
    int fd = openLoopback(AF_INET, htons(port));
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// The first of count consecutive ports that nobody holds.
uint16_t freeRun(uint16_t count) {
    // Tries blocks side by side, so for a count of 3 first 42000 to 42002, then 42003 to 42005.
    // The sum is computed in 32 bits and can't wrap. A return of 0 means that no block was wholly
    // free.
    for (uint32_t base = 42000; base + count < 60000; base += count) {
        bool all = true;
        for (uint16_t i = 0; i < count && all; ++i) {
            all = portFree(static_cast<uint16_t>(base + i));
        }
        if (all) {
            return static_cast<uint16_t>(base);
        }
    }
    return 0;
}

// Takes the port in host byte order, unlike loopbackOf. The rest of the structure is zeroed so
// that no stray bytes end up in the address of a client.
Endpoint v4Client(const char *ip, uint16_t port) {
    Endpoint e;
    memset(&e, 0, sizeof e);
    e.v4.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &e.v4.sin_addr);
    e.v4.sin_port = htons(port);
    return e;
}

// The scope tells apart equal link-local addresses on different interfaces; 0 leaves it unset.
Endpoint v6Client(const char *ip, uint16_t port, uint32_t scope = 0) {
    Endpoint e;
    memset(&e, 0, sizeof e);
    e.v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &e.v6.sin6_addr);
    e.v6.sin6_port = htons(port);
    e.v6.sin6_scope_id = scope;
    return e;
}

// A client here is only an address handed to the table. No socket is opened at these ports, so
// hundreds of clients cost nothing by themselves.
Endpoint clientNo(int i) {
    return v4Client("127.0.0.1", static_cast<uint16_t>(30000 + i));
}

// F_GETFD changes nothing and fails on a number that isn't open, which makes it a harmless probe.
bool stillOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Sends one byte from a passing socket to whatever port fd is bound to. It returns void because
// the ASSERT macros need that; when one fails it leaves only this helper, not the test calling it.
void sendToSocket(int family, int fd) {
    int from = openLoopback(family, 0);
    ASSERT_GE(from, 0);
    Endpoint to = loopbackOf(family, portOfSocket(fd));
    socklen_t len = family == AF_INET6 ? sizeof to.v6 : sizeof to.v4;
    ASSERT_EQ(sendto(from, "x", 1, 0, &to.sa, len), 1);
    close(from);
}

std::vector<int> readyNow() {
    int fds[16];
    int n = flowsReady(fds, 16);
    // A negative count is treated like none, so the caller gets an empty list rather than a range
    // running backwards. At most 16 descriptors are asked for, ample for these tests.
    return std::vector<int>(fds, fds + (n > 0 ? n : 0));
}

bool readyFdReadable() {
    // A timeout of 0 makes poll report the present state without waiting. One descriptor stands
    // for all sockets of the table, so the caller has to watch no other.
    struct pollfd p = {flowsReadyFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Both ports left at 0 mean that the system picks them. The idle timeout of ten seconds underlies
// every expiry time worked out in the tests below.
FlowSettings settingsOf(uint32_t maxFlows, uint16_t low = 0, uint16_t high = 0) {
    FlowSettings s{};
    s.maxFlows = maxFlows;
    s.timeoutNs = 10 * kS;
    s.portLow = low;
    s.portHigh = high;
    return s;
}

// A table on a send socket of its own, opened at time 0.
class FlowTable : public ::testing::Test {
   protected:
    void SetUp() override {
        // The switch is global, so a test that ended early with it off would otherwise break the
        // next one.
        openerWorks = true;
    }
    void TearDown() override {
        // The table goes first, while the send socket it was given is still open. That socket
        // belongs to the fixture, which closes it afterwards; flowsClose leaves it alone.
        flowsClose();
        if (home >= 0) {
            close(home);
        }
    }

    void open(const FlowSettings &s, int fam = AF_INET, FlowSocketOpener opener = openLoopback) {
        family = fam;
        home = openLoopback(family, 0);
        ASSERT_GE(home, 0);
        // Kept in the fixture, so the settings passed by pointer outlive this call and the test
        // can open the table again with them.
        settings = s;
        ASSERT_TRUE(flowsOpen(&settings, home, family, opener, 0)) << strerror(errno);
    }

    Flow *flowFor(const Endpoint &client, int64_t now = 0) {
        // Starts as a refusal so that success has to write None itself; a value left untouched
        // would fail the check.
        FlowRefusal why = FlowRefusal::TooMany;
        Flow *f = flowOfClient(&client, now, &why);
        EXPECT_EQ(why, FlowRefusal::None);
        return f;
    }

    FlowRefusal refusalFor(const Endpoint &client) {
        // The other way round from flowFor: starting from None shows that the refusal really gave
        // its reason.
        FlowRefusal why = FlowRefusal::None;
        EXPECT_EQ(flowOfClient(&client, 0, &why), nullptr);
        return why;
    }

    FlowSettings settings{};
    int family = AF_INET;
    int home = -1;
};

// ---- which socket a client gets ----

TEST_F(FlowTable, FirstFlowTakesTheSendSocketAndEachLaterOneASocketOfItsOwn) {
    open(settingsOf(8));
    Flow *first = flowFor(clientNo(1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->fd, home);
    EXPECT_TRUE(first->home);
    EXPECT_EQ(first->localPort, portOfSocket(home));
    // -1 says that the flow has no retired socket, which holds until a rebind leaves one behind.
    EXPECT_EQ(first->retiredFd, -1);

    std::vector<Flow *> later;
    for (int i = 2; i <= 4; ++i) {
        Flow *f = flowFor(clientNo(i));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->id, static_cast<uint32_t>(i));
        EXPECT_FALSE(f->home);
        EXPECT_NE(f->fd, home);
        EXPECT_NE(f->localPort, 0);
        EXPECT_EQ(f->localPort, portOfSocket(f->fd));
        for (Flow *g : later) {
            EXPECT_NE(f->fd, g->fd);
        }
        later.push_back(f);
    }
    // A client seen before keeps its flow; the same port of another
    // address is another client.
    EXPECT_EQ(flowFor(clientNo(3)), later[1]);
    Flow *other = flowFor(v4Client("127.0.0.2", 30003));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, later[1]);
    EXPECT_EQ(flowsOpenCount(), 5u);
    EXPECT_EQ(flowTotals().opened, 5u);

    // Starts as true so that the lookups must write false for a socket in current use.
    bool retired = true;
    EXPECT_EQ(flowOfSocket(home, &retired), first);
    EXPECT_FALSE(retired);
    EXPECT_EQ(flowOfSocket(later[2]->fd, &retired), later[2]);
    EXPECT_FALSE(retired);
    // An open descriptor that isn't the table's, and below it a number that is no descriptor at
    // all: both give no flow rather than an error.
    EXPECT_EQ(flowOfSocket(STDIN_FILENO, &retired), nullptr);
    EXPECT_EQ(flowOfSocket(-1, &retired), nullptr);
    EXPECT_EQ(flowById(3), later[1]);
    EXPECT_EQ(flowById(99), nullptr);
}

TEST_F(FlowTable, ClientsBeyondTheLimitAreRefusedUntilOneCloses) {
    open(settingsOf(2));
    ASSERT_NE(flowFor(clientNo(1), 0), nullptr);
    ASSERT_NE(flowFor(clientNo(2), 5 * kS), nullptr);
    EXPECT_EQ(refusalFor(clientNo(3)), FlowRefusal::TooMany);
    EXPECT_EQ(refusalFor(clientNo(4)), FlowRefusal::TooMany);
    // Each refused attempt is counted, and neither takes up a place in the table.
    EXPECT_EQ(flowTotals().refusedTooMany, 2u);
    EXPECT_EQ(flowsOpenCount(), 2u);
    // The clients it has are still served.
    EXPECT_NE(flowFor(clientNo(1)), nullptr);

    // The first flow has been idle for exactly ten seconds and closes; the second was opened at 5
    // s and is due only at 15 s.
    EXPECT_EQ(flowsExpire(10 * kS), 1);
    Flow *third = flowFor(clientNo(3), 10 * kS);
    ASSERT_NE(third, nullptr);
    // The refused attempts used up no number, so the next flow is 3. It also gets the send socket
    // that the closed flow left free.
    EXPECT_EQ(third->id, 3u);
    EXPECT_TRUE(third->home);
}

// Each non-home client takes a port of the range; ports someone else holds
// are passed over; when none is left the client is refused, and a port
// handed back by a closed flow serves again.
struct RangeCase {
    const char *name;
    uint16_t size;
    std::vector<uint16_t> taken;  // offsets held by a socket outside the table
    std::vector<uint16_t> given;  // offsets the flows get, in order
};

class FlowPortRange : public FlowTable, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(FlowPortRange, GivesTheFreePortsInTurnThenRefuses) {
    const RangeCase &c = GetParam();
    uint16_t low = freeRun(c.size);
    ASSERT_NE(low, 0);
    std::vector<int> outside;
    for (uint16_t off : c.taken) {
        // Bound before the table opens and held until the end, so the table meets these ports as
        // taken.
        int fd = openLoopback(AF_INET, htons(static_cast<uint16_t>(low + off)));
        ASSERT_GE(fd, 0);
        outside.push_back(fd);
    }
    // The upper port is part of the range, hence the minus one. The limit of 64 flows lies far
    // above the number of ports, so the refusal below must come from the ports and not from the
    // limit.
    open(settingsOf(64, low, static_cast<uint16_t>(low + c.size - 1)));
    // The first client sits on the send socket and uses no port of the range, which is why the
    // counts below are one more than the ports given.
    Flow *first = flowFor(clientNo(0));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->home);
    for (size_t i = 0; i < c.given.size(); ++i) {
        Flow *f = flowFor(clientNo(static_cast<int>(i) + 1));
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(ntohs(f->localPort), low + c.given[i]) << i;
        EXPECT_EQ(f->localPort, portOfSocket(f->fd));
    }
    EXPECT_EQ(refusalFor(clientNo(100)), FlowRefusal::NoPort);
    EXPECT_EQ(flowTotals().refusedNoPort, 1u);
    EXPECT_EQ(flowsOpenCount(), 1 + c.given.size());

    // All flows were opened at time 0 and none was touched, so they fall due together.
    EXPECT_EQ(flowsExpire(settings.timeoutNs), static_cast<int>(1 + c.given.size()));
    // Runs one past the ports, with the send socket as the extra place. New clients use every
    // place once more, which works only if closing gave each port back.
    for (size_t i = 0; i <= c.given.size(); ++i) {
        EXPECT_NE(flowFor(clientNo(200 + static_cast<int>(i))), nullptr) << i;
    }
    for (int fd : outside) {
        close(fd);
    }
}

// With the only port taken, the first client is still served on the send socket and the second is
// refused at once.
INSTANTIATE_TEST_SUITE_P(Ranges, FlowPortRange,
                         ::testing::Values(RangeCase{"AllFree", 3, {}, {0, 1, 2}},
                                           RangeCase{"TakenPortSkipped", 3, {1}, {0, 2}},
                                           RangeCase{"FirstTwoTaken", 4, {0, 1}, {2, 3}},
                                           RangeCase{"OnlyPortTaken", 1, {0}, {}}),
                         testsupport::CaseName());

struct SocketFailureCase {
    const char *name;
    uint16_t rangeSize;  // 0: the system picks
};

class FlowSocketFailure : public FlowTable,
                          public ::testing::WithParamInterface<SocketFailureCase> {};

TEST_P(FlowSocketFailure, ARefusedSocketIsNoSocketAndCounted) {
    uint16_t size = GetParam().rangeSize;
    uint16_t low = size == 0 ? 0 : freeRun(size);
    open(settingsOf(8, low, size == 0 ? 0 : static_cast<uint16_t>(low + size - 1)), AF_INET,
         failingOpener);
    ASSERT_NE(flowFor(clientNo(1)), nullptr);
    openerWorks = false;
    // A failing opener gives a reason of its own, NoSocket, even when a port range is set. It goes
    // into the same counter as a range without a free port.
    EXPECT_EQ(refusalFor(clientNo(2)), FlowRefusal::NoSocket);
    EXPECT_EQ(flowTotals().refusedNoPort, 1u);
    EXPECT_EQ(flowsOpenCount(), 1u);
    openerWorks = true;
    Flow *f = flowFor(clientNo(2));
    ASSERT_NE(f, nullptr);
    // The failed attempt left neither a flow nor a used number behind, so the same client now
    // becomes flow 2.
    EXPECT_EQ(f->id, 2u);
}

INSTANTIATE_TEST_SUITE_P(Openers, FlowSocketFailure,
                         ::testing::Values(SocketFailureCase{"SystemPort", 0},
                                           SocketFailureCase{"Range", 4}),
                         testsupport::CaseName());

TEST_F(FlowTable, AClientOfNoFamilyIsRefusedUncounted) {
    open(settingsOf(8));
    // All zero bytes make the family AF_UNSPEC, which is neither IPv4 nor IPv6. Such a client is
    // refused without touching any counter.
    Endpoint none;
    memset(&none, 0, sizeof none);
    EXPECT_EQ(refusalFor(none), FlowRefusal::NoSocket);
    EXPECT_EQ(flowsOpenCount(), 0u);
    EXPECT_EQ(flowTotals().refusedNoPort, 0u);
    EXPECT_EQ(flowTotals().opened, 0u);
}

// ---- the idle order ----

TEST_F(FlowTable, IdleFlowsCloseOldestFirstAndABufferedDatagramHoldsOneOpen) {
    open(settingsOf(8));
    Flow *a = flowFor(clientNo(1), 0);
    Flow *b = flowFor(clientNo(2), 1 * kS);
    Flow *c = flowFor(clientNo(3), 2 * kS);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    EXPECT_EQ(flowsNextExpiryNs(), 10 * kS);
    // Activity at 5 s moves this flow behind the other two. The flow opened at 1 s is now the
    // oldest, so the next expiry is at 11 s.
    flowTouch(a, 5 * kS);
    EXPECT_EQ(flowsNextExpiryNs(), 11 * kS);

    // One nanosecond before the deadline nothing closes. The next call is half a second past it
    // and takes only flow 2, since flow 3 is due at 12 s.
    EXPECT_EQ(flowsExpire(11 * kS - 1), 0);
    EXPECT_EQ(flowsExpire(11 * kS + 500 * kMs), 1);
    EXPECT_EQ(flowById(2), nullptr);
    EXPECT_EQ(flowById(1), a);
    EXPECT_EQ(flowById(3), c);
    EXPECT_EQ(flowsNextExpiryNs(), 12 * kS);

    // Due, but a datagram of it is still buffered: it stays, as if active.
    flowHold(c);
    EXPECT_EQ(flowsExpire(12 * kS + 500 * kMs), 0);
    ASSERT_EQ(flowById(3), c);
    // The next one due is now flow 1, last active at 5 s. The held flow counts from the time of
    // this expiry call and has moved behind it.
    EXPECT_EQ(flowsNextExpiryNs(), 15 * kS);
    // Letting go of the datagram counts as activity too: flow 3 now runs from 13 s and is due at
    // 23 s.
    flowRelease(c, 13 * kS);
    EXPECT_EQ(c->inFlight, 0u);
    EXPECT_EQ(c->lastNs, 13 * kS);

    EXPECT_EQ(flowsExpire(15 * kS), 1);
    EXPECT_EQ(flowById(1), nullptr);
    EXPECT_EQ(flowsNextExpiryNs(), 23 * kS);
    EXPECT_EQ(flowsExpire(23 * kS), 1);
    // With no flow open there is no deadline, and -1 says so.
    EXPECT_EQ(flowsNextExpiryNs(), -1);
    EXPECT_EQ(flowsOpenCount(), 0u);
    EXPECT_EQ(flowTotals().closedIdle, 3u);
}

// Many clients in and out of the client table: the ones kept are still
// found after the others' slots were emptied around them.
TEST_F(FlowTable, ClientsStayFoundWhileOthersCloseAroundThem) {
    open(settingsOf(400));
    std::vector<Flow *> flows;
    for (int i = 0; i < 300; ++i) {
        flows.push_back(flowFor(clientNo(i), 0));
        ASSERT_NE(flows.back(), nullptr) << i;
    }
    // Touches flows 0, 3, 6 and so on, a hundred in all. The other two hundred keep time 0 and
    // fall due at 10 s.
    for (int i = 0; i < 300; i += 3) {
        flowTouch(flows[static_cast<size_t>(i)], 5 * kS);
    }
    EXPECT_EQ(flowsExpire(10 * kS), 200);
    for (int i = 0; i < 300; i += 3) {
        EXPECT_EQ(flowFor(clientNo(i), 10 * kS), flows[static_cast<size_t>(i)]) << i;
    }
    // Still 300: the hundred lookups above found their flows and opened no new ones. Client 1 was
    // among the closed, so it comes back below under a new number.
    EXPECT_EQ(flowTotals().opened, 300u);
    Flow *again = flowFor(clientNo(1), 10 * kS);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 301u);
}

TEST_F(FlowTable, SendSocketServesTheNextFlowAfterItsFlowClosesAndOutlivesTheTable) {
    open(settingsOf(8));
    Flow *first = flowFor(clientNo(1), 0);
    Flow *second = flowFor(clientNo(2), 5 * kS);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_EQ(flowsExpire(10 * kS), 1);
    EXPECT_TRUE(stillOpen(home));
    // The second argument may be null when the caller doesn't care whether the socket is retired.
    EXPECT_EQ(flowOfSocket(home, nullptr), nullptr);
    // Unheld, it is still read: a stray reply there shows up.
    sendToSocket(family, home);
    EXPECT_EQ(readyNow(), std::vector<int>{home});
    char buf[8];
    ASSERT_EQ(recv(home, buf, sizeof buf, 0), 1);

    Flow *third = flowFor(clientNo(3), 10 * kS);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third->home);
    EXPECT_EQ(third->fd, home);
    EXPECT_EQ(flowOfSocket(home, nullptr), third);
    // A flow already open stays on its own socket when the send socket falls free; only a new flow
    // takes it over.
    EXPECT_FALSE(second->home);

    flowsClose();
    EXPECT_FALSE(flowsOn());
    // The table was lent this socket and must not close it along with its own.
    EXPECT_TRUE(stillOpen(home));
}

// ---- rebinds ----

TEST_F(FlowTable, RebindGivesANewPortAndReportsTheOldSocketAsRetired) {
    open(settingsOf(8));
    Flow *first = flowFor(clientNo(1));
    Flow *second = flowFor(clientNo(2));
    ASSERT_TRUE(first != nullptr && second != nullptr);
    int oldFd = second->fd;
    in_port_t oldPort = second->localPort;

    // The result is the number of flows given a new socket. The old one stays open as retired, so
    // replies still under way to the old port can be recognised and counted as rejected.
    EXPECT_EQ(flowsRebind(&second->client, 1 * kS), 1);
    EXPECT_NE(second->fd, oldFd);
    EXPECT_NE(second->localPort, oldPort);
    EXPECT_EQ(second->localPort, portOfSocket(second->fd));
    EXPECT_EQ(second->retiredFd, oldFd);
    bool retired = false;
    EXPECT_EQ(flowOfSocket(oldFd, &retired), second);
    EXPECT_TRUE(retired);
    EXPECT_EQ(flowOfSocket(second->fd, &retired), second);
    EXPECT_FALSE(retired);
    flowCountRejected(second);
    EXPECT_EQ(second->rejected, 1u);
    EXPECT_EQ(flowTotals().rejectedReplies, 1u);

    // A second rebind closes the first retired socket: its port is free.
    int midFd = second->fd;
    EXPECT_EQ(flowsRebind(&second->client, 2 * kS), 1);
    EXPECT_EQ(second->retiredFd, midFd);
    // A flow keeps one retired socket at most. Binding the first port again proves that its socket
    // was really closed and not merely forgotten.
    EXPECT_TRUE(portFree(ntohs(oldPort)));

    // The send socket is given up, not retired: it stays open and read,
    // for the next new flow.
    EXPECT_EQ(flowsRebind(&first->client, 3 * kS), 1);
    EXPECT_FALSE(first->home);
    EXPECT_NE(first->fd, home);
    // The send socket isn't the flow's to retire, so no old socket is noted for it.
    EXPECT_EQ(first->retiredFd, -1);
    EXPECT_EQ(flowOfSocket(home, &retired), nullptr);
    EXPECT_TRUE(stillOpen(home));
    Flow *third = flowFor(clientNo(3));
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third->home);

    Endpoint stranger = clientNo(9);
    // -1 marks a client the table doesn't know, as against 0 for a known one that couldn't be
    // moved. A null client means every flow, here all three, and so the third gives up the send
    // socket as well.
    EXPECT_EQ(flowsRebind(&stranger, 4 * kS), -1);
    EXPECT_EQ(flowsRebind(nullptr, 4 * kS), 3);
    EXPECT_FALSE(third->home);
    EXPECT_EQ(flowOfSocket(home, nullptr), nullptr);
}

TEST_F(FlowTable, RebindTakesTheNextFreePortOfTheRangeAndKeepsItsSocketWhenNoneIsLeft) {
    uint16_t low = freeRun(4);
    ASSERT_NE(low, 0);
    open(settingsOf(8, low, static_cast<uint16_t>(low + 3)));
    ASSERT_NE(flowFor(clientNo(1)), nullptr);
    Flow *f = flowFor(clientNo(2));
    ASSERT_NE(f, nullptr);
    std::vector<int> offsets = {ntohs(f->localPort) - low};
    // Each round retires the port before it. The second closes offset 0 and moves to 2 while 1 is
    // retired; the fourth closes 2 and, past the end at 3, comes round to 0, which has been free
    // since.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(flowsRebind(&f->client, 0), 1) << i;
        offsets.push_back(ntohs(f->localPort) - low);
    }
    // The earlier retired socket closes before the new one is taken, and
    // the search goes on from the last port given.
    EXPECT_EQ(offsets, (std::vector<int>{0, 1, 2, 3, 0}));

    // Every port of the range held: the rebind fails and the flow keeps its socket.
    Flow *g = flowFor(clientNo(3));
    ASSERT_NE(g, nullptr);
    Flow *h = flowFor(clientNo(4));
    ASSERT_NE(h, nullptr);
    int fd = h->fd;
    int retiredFd = h->retiredFd;
    // 0 rather than -1: the client is known but there was no port to move to. Nothing about the
    // flow may change in that case, its retired socket included.
    EXPECT_EQ(flowsRebind(&h->client, 0), 0);
    EXPECT_EQ(h->fd, fd);
    EXPECT_EQ(h->retiredFd, retiredFd);
    EXPECT_EQ(flowOfSocket(fd, nullptr), h);
}

// ---- readiness ----

TEST_F(FlowTable, ADatagramAtAFlowSocketMakesItsDescriptorReady) {
    open(settingsOf(8));
    ASSERT_NE(flowFor(clientNo(1)), nullptr);
    Flow *f = flowFor(clientNo(2));
    Flow *g = flowFor(clientNo(3));
    ASSERT_TRUE(f != nullptr && g != nullptr);
    EXPECT_TRUE(readyNow().empty());
    EXPECT_FALSE(readyFdReadable());

    sendToSocket(family, g->fd);
    EXPECT_TRUE(readyFdReadable());
    EXPECT_EQ(readyNow(), std::vector<int>{g->fd});
    // Level-triggered: still ready until it is read.
    EXPECT_EQ(readyNow(), std::vector<int>{g->fd});
    char buf[8];
    // Reading the datagram is what ends the readiness; asking for ready sockets alone doesn't.
    ASSERT_EQ(recv(g->fd, buf, sizeof buf, 0), 1);
    EXPECT_TRUE(readyNow().empty());

    int before = f->fd;
    ASSERT_EQ(flowsRebind(&f->client, 0), 1);
    sendToSocket(family, before);
    // A retired socket is still watched, otherwise a late reply to the old port would never be
    // noticed.
    EXPECT_EQ(readyNow(), std::vector<int>{before});
    ASSERT_EQ(recv(before, buf, sizeof buf, 0), 1);
}

TEST_F(FlowTable, SocketsNumberedAboveWhatSelectWatchesAreServed) {
    struct rlimit r;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    // Room for two sockets per flow, the current and the retired one, for 1000 flows, and 64
    // descriptors besides. Where the hard limit is lower the test can't be run.
    const rlim_t wanted = 2 * 1000 + 64;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < wanted) {
        GTEST_SKIP() << "the hard limit on descriptors is " << r.rlim_max;
    }
    open(settingsOf(1000), AF_INET, highOpener);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    // Opening a table for this many flows must itself raise the soft limit; the test never sets
    // it.
    EXPECT_GE(r.rlim_cur, wanted);
    ASSERT_NE(flowFor(clientNo(1)), nullptr);
    Flow *f = flowFor(clientNo(2));
    ASSERT_NE(f, nullptr);
    EXPECT_GE(f->fd, kHighFd);
    // select handles descriptors below FD_SETSIZE, 1024 on Linux. The one descriptor for readiness
    // has to stay under that even when the sockets behind it lie above.
    EXPECT_LT(flowsReadyFd(), 1024);
    sendToSocket(family, f->fd);
    EXPECT_TRUE(readyFdReadable());
    EXPECT_EQ(readyNow(), std::vector<int>{f->fd});
    EXPECT_EQ(flowOfSocket(f->fd, nullptr), f);
}

// ---- what the console and the report show ----

TEST_F(FlowTable, ListingHasAHeaderAndALinePerOpenFlowInIdOrder) {
    open(settingsOf(16));
    Flow *a = flowFor(clientNo(1), 1 * kS);
    // An IPv6 client in a table whose sockets are IPv4: the family of the client doesn't have to
    // match that of the sockets.
    Flow *b = flowFor(v6Client("::1", 5000), 2 * kS);
    Flow *gone = flowFor(clientNo(3), 2 * kS);
    ASSERT_TRUE(a != nullptr && b != nullptr && gone != nullptr);
    a->forward = FlowCounts{10, 1000};
    a->replies = FlowCounts{4, 420};
    b->forward = FlowCounts{1, 64};
    b->rejected = 2;
    // The listing is taken at 13.3 s. Flow 1 was opened at 1 s and active at 13.1 s, so age 12.3
    // and idle 0.2; flow 2 comes to 11.3 and 0.4.
    flowTouch(a, 13 * kS + 100 * kMs);
    flowTouch(b, 12 * kS + 900 * kMs);
    // The untouched third flow, last active at 2 s, is just due. It must be missing from the
    // listing, which shows open flows only.
    EXPECT_EQ(flowsExpire(12 * kS), 1);

    std::string want = "flows: 2 open, at most 16\n";
    want += "  flow 1  127.0.0.1/30001  port " + std::to_string(ntohs(a->localPort)) +
            "  age 12.3 s  idle 0.2 s  forward 10 packets 1000 bytes  replies 4 packets 420 "
            "bytes  rejected 0\n";
    want += "  flow 2  [::1]/5000  port " + std::to_string(ntohs(b->localPort)) +
            "  age 11.3 s  idle 0.4 s  forward 1 packets 64 bytes  replies 0 packets 0 bytes  "
            "rejected 2\n";
    EXPECT_EQ(flowsListing(13 * kS + 300 * kMs), want);
}

TEST_F(FlowTable, ReportHasTheTotalsAndEveryFlowOpenOrClosedInIdOrder) {
    open(settingsOf(2));
    Flow *a = flowFor(clientNo(1), 1 * kS);
    Flow *b = flowFor(v6Client("::1", 5000), 2 * kS);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // Copied while the flow is open, because the report is checked after it has closed and the
    // pointer is no longer to be used then.
    in_port_t aPort = a->localPort;
    a->forward = FlowCounts{3, 300};
    a->replies = FlowCounts{2, 200};
    a->rejected = 1;
    EXPECT_EQ(refusalFor(clientNo(3)), FlowRefusal::TooMany);
    flowTouch(b, 4 * kS + 250 * kMs);
    // Counts a rejected reply in the totals without charging it to a flow. The field set by hand
    // above doesn't reach the totals, so they come to 1.
    flowsCountRejectedReply();
    // Flow 1 was last active at 1 s and closes; the touch at 4.25 s keeps flow 2. That makes room
    // for a third flow under the limit of two.
    EXPECT_EQ(flowsExpire(11 * kS), 1);
    Flow *c = flowFor(clientNo(4), 12 * kS);
    ASSERT_NE(c, nullptr);

    nlohmann::json j = flowsJson(13 * kS);
    EXPECT_EQ(j["open"], 2);
    EXPECT_EQ(j["max"], 2);
    EXPECT_EQ(j["opened"], 3);
    EXPECT_EQ(j["closed_idle"], 1);
    EXPECT_EQ(j["refused_too_many"], 1);
    EXPECT_EQ(j["refused_no_port"], 0);
    EXPECT_EQ(j["rejected_replies"], 1);
    EXPECT_EQ(j["not_listed"], 0);
    ASSERT_EQ(j["flows"].size(), 3u);
    const nlohmann::json &closed = j["flows"][0];
    EXPECT_EQ(closed["id"], 1);
    EXPECT_EQ(closed["client"]["address"], "127.0.0.1");
    EXPECT_EQ(closed["client"]["port"], 30001);
    EXPECT_EQ(closed["local_port"], ntohs(aPort));
    EXPECT_EQ(closed["opened_s"], 1.0);
    EXPECT_EQ(closed["last_s"], 1.0);
    EXPECT_EQ(closed["open"], false);
    EXPECT_EQ(closed["forward"], (nlohmann::json{{"packets", 3}, {"bytes", 300}}));
    EXPECT_EQ(closed["replies"], (nlohmann::json{{"packets", 2}, {"bytes", 200}}));
    EXPECT_EQ(closed["rejected"], 1);
    const nlohmann::json &v6 = j["flows"][1];
    EXPECT_EQ(v6["id"], 2);
    EXPECT_EQ(v6["client"]["address"], "::1");
    EXPECT_EQ(v6["client"]["port"], 5000);
    // Times are given in seconds since the table was opened at 0. 4.25 is exact in binary, so
    // comparing for equality is sound.
    EXPECT_EQ(v6["last_s"], 4.25);
    EXPECT_EQ(v6["open"], true);
    EXPECT_EQ(j["flows"][2]["id"], 3);
    EXPECT_EQ(j["flows"][2]["opened_s"], 12.0);
}

TEST_F(FlowTable, ReportKeepsTheFirstClosedFlowsAndCountsTheRest) {
    open(settingsOf(8));
    // Each flow in turn on the send socket alone: no socket per flow.
    const int flows = 4100;
    for (int i = 0; i < flows; ++i) {
        int64_t t = static_cast<int64_t>(i) * settings.timeoutNs;
        ASSERT_NE(flowFor(clientNo(i % 20000), t), nullptr) << i;
        // The flow is closed exactly at its deadline, which is also the time the next one starts.
        // So there is one flow open at a time, and each finds the send socket free.
        ASSERT_EQ(flowsExpire(t + settings.timeoutNs), 1) << i;
    }
    nlohmann::json j = flowsJson(0);
    ASSERT_EQ(j["flows"].size(), 4096u);
    // Of 4100 closed flows the report keeps 4096 and only counts the other four. The last entry is
    // number 4096, so it's the earliest that are kept.
    EXPECT_EQ(j["not_listed"], flows - 4096);
    EXPECT_EQ(j["closed_idle"], flows);
    EXPECT_EQ(j["flows"][4095]["id"], 4096);
}

// ---- both families ----

TEST_F(FlowTable, IPv6ClientsAreTheirOwnAndAnIPv6TableHasIPv6Sockets) {
    if (!machineHasIpv6()) {
        GTEST_SKIP() << "no IPv6 here";
    }
    int probe = openLoopback(AF_INET6, 0);
    if (probe < 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    close(probe);
    open(settingsOf(8), AF_INET6);
    // Each pair differs in one point only: the same port under IPv6 and IPv4, the same address
    // with another port, and the same link-local address and port under scopes 1 and 2.
    const Endpoint clients[] = {v6Client("::1", 5000), v4Client("127.0.0.1", 5000),
                                v6Client("::1", 5001), v6Client("fe80::1", 5000, 1),
                                v6Client("fe80::1", 5000, 2)};
    std::vector<Flow *> got;
    for (const Endpoint &c : clients) {
        got.push_back(flowFor(c));
        ASSERT_NE(got.back(), nullptr);
    }
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->id, i + 1);
        // Looked up only after all five are open, so that a client mistaken for another would show
        // as the wrong flow.
        EXPECT_EQ(flowFor(clients[i]), got[i]);
    }
    // Not the first flow, which sits on the send socket, but one whose IPv6 socket the table
    // opened itself.
    Flow *own = got[2];
    EXPECT_FALSE(own->home);
    EXPECT_EQ(own->localPort, portOfSocket(own->fd));
    sendToSocket(AF_INET6, own->fd);
    EXPECT_EQ(readyNow(), std::vector<int>{own->fd});
    EXPECT_NE(flowsListing(0).find("  flow 1  [::1]/5000  port "), std::string::npos);
}

// ---- opening and closing ----

struct RefusedSettingsCase {
    const char *name;
    FlowSettings settings;
};

class FlowSettingsRefused : public ::testing::TestWithParam<RefusedSettingsCase> {};

TEST_P(FlowSettingsRefused, OpenFailsWithEinvalAndLeavesTheTableShut) {
    // Cleared first so that EINVAL can only come from the call under test.
    errno = 0;
    EXPECT_FALSE(flowsOpen(&GetParam().settings, -1, AF_INET, openLoopback, 0));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(flowsOn());
    EXPECT_EQ(flowsReadyFd(), -1);
}

// The third and fourth values are the port range. Both at 0 mean no range and are accepted
// elsewhere; one alone at 0, or a low port above the high one, is refused.
INSTANTIATE_TEST_SUITE_P(
    Settings, FlowSettingsRefused,
    ::testing::Values(RefusedSettingsCase{"NoFlows", {0, 10 * kS, 0, 0, false}},
                      RefusedSettingsCase{"NoTimeout", {8, 0, 0, 0, false}},
                      RefusedSettingsCase{"RangeUpsideDown", {8, 10 * kS, 5001, 5000, false}},
                      RefusedSettingsCase{"RangeWithoutLow", {8, 10 * kS, 0, 5000, false}},
                      RefusedSettingsCase{"RangeWithoutHigh", {8, 10 * kS, 5000, 0, false}}),
    testsupport::CaseName());

TEST_F(FlowTable, OpensAgainAfterClosingWithNothingLeftOfBefore) {
    open(settingsOf(8));
    // A second open while the table is in use fails with EBUSY and must leave it working, as the
    // flows taken next show.
    EXPECT_FALSE(flowsOpen(&settings, home, family, openLoopback, 0));
    EXPECT_EQ(errno, EBUSY);
    ASSERT_NE(flowFor(clientNo(1)), nullptr);
    Flow *f = flowFor(clientNo(2));
    ASSERT_NE(f, nullptr);
    in_port_t port = f->localPort;
    flowsClose();
    EXPECT_TRUE(portFree(ntohs(port)));

    // No send socket this time: every flow has a socket of its own.
    ASSERT_TRUE(flowsOpen(&settings, -1, family, openLoopback, 0));
    EXPECT_EQ(flowsOpenCount(), 0u);
    EXPECT_EQ(flowTotals().opened, 0u);
    Flow *again = flowFor(clientNo(2));
    ASSERT_NE(again, nullptr);
    // Numbering starts again from 1, and the report lists just this flow: neither the numbers nor
    // the records of closed flows carry over.
    EXPECT_EQ(again->id, 1u);
    EXPECT_FALSE(again->home);
    EXPECT_NE(again->fd, home);
    EXPECT_EQ(flowsJson(0)["flows"].size(), 1u);
}

}  // namespace
