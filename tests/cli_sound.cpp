// The link and its sockets where users meet faults: ports that are not
// shared, bursts after an idle spell spaced at the link's rate, a foreign
// sender that costs no lookup, and -i/-o that set only the port.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clifixture.h"
#include "nsfixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Program;
using clitest::Relay;

namespace {

using clitest::portPair;

std::string refusedPortError(uint16_t port) {
    return "openUDPPort(): bind(): Address already in use\n"
           "tarvic: Error open UDP port: " +
           std::to_string(port) + ".\ntarvic: Initialize error.\n";
}

// ---------------------------------------------------------------------------
// Ports are not shared

struct PortClash {
    const char *name;
    bool firstRunning;  // a first run holds the relay's ports
    // The second run's ports and the one it must be refused, from the
    // relay's ports and a fresh pair.
    uint16_t (*receive)(std::pair<uint16_t, uint16_t> held, std::pair<uint16_t, uint16_t> fresh);
    uint16_t (*send)(std::pair<uint16_t, uint16_t> held, std::pair<uint16_t, uint16_t> fresh);
    uint16_t (*refused)(std::pair<uint16_t, uint16_t> held, std::pair<uint16_t, uint16_t> fresh);
};

void PrintTo(const PortClash &c, std::ostream *os) {
    *os << c.name;
}

using Ports = std::pair<uint16_t, uint16_t>;

class CliPortClash : public testing::TestWithParam<PortClash> {};

// The second run is refused before its banner, and the first one, if any,
// keeps every datagram: none went to the second.
TEST_P(CliPortClash, SecondHolderIsRefused) {
    const PortClash &c = GetParam();
    Relay relay;
    Ports fresh = clitest::twoFreePorts();
    ASSERT_NE(fresh.first, 0);
    std::optional<Program> first;
    if (c.firstRunning) {
        first.emplace(relay.args());
        ASSERT_TRUE(first->waitServing());
    }
    uint16_t r = c.receive(relay.ports, fresh);
    uint16_t w = c.send(relay.ports, fresh);
    Outcome second = clitest::run({"-p", portPair(r, w)}, "quit\n");
    ASSERT_TRUE(clitest::exitedWith(second, 255));
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, refusedPortError(c.refused(relay.ports, fresh)));
    if (!first) {
        return;
    }
    const int count = 10;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "datagram " + std::to_string(i)), 10);
    }
    char buf[64];
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(first->receiveWithin(relay.receiver.fd, buf, sizeof buf, 3000), 10)
            << "datagram " << i << " did not come through the first run";
    }
    ASSERT_TRUE(first->write("quit\n"));
    Outcome r1 = first->finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(r1));
    std::optional<clitest::Report> rep = clitest::parseReport(r1.out);
    ASSERT_TRUE(rep.has_value()) << r1.out;
    EXPECT_EQ(rep->rPacket, count);
    EXPECT_EQ(rep->sPacket, count);
}

INSTANTIATE_TEST_SUITE_P(
    Clashes, CliPortClash,
    testing::Values(
        PortClash{"SameReceivePort", true, [](Ports h, Ports) { return h.first; },
                  [](Ports, Ports f) { return f.second; }, [](Ports h, Ports) { return h.first; }},
        PortClash{"SameSendPort", true, [](Ports, Ports f) { return f.first; },
                  [](Ports h, Ports) { return h.second; }, [](Ports h, Ports) { return h.second; }},
        PortClash{"SamePorts", true, [](Ports h, Ports) { return h.first; },
                  [](Ports h, Ports) { return h.second; }, [](Ports h, Ports) { return h.first; }},
        // Both of one run's sockets on one port: the second bind
        // is refused like anyone else's.
        PortClash{"EqualPortsOfOneRun", false, [](Ports, Ports f) { return f.first; },
                  [](Ports, Ports f) { return f.first; }, [](Ports, Ports f) { return f.first; }}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Bursts after an idle spell

// One datagram with the kernel's time of its arrival at the socket, so the
// test's own scheduling plays no part in the measurement.
struct Stamped {
    long size = -1;
    double at = 0;  // wall clock, seconds
};

std::optional<Stamped> receiveStamped(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) {
        return std::nullopt;
    }
    char buf[65536];
    struct iovec iov = {buf, sizeof buf};
    char control[256];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
        return std::nullopt;
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            Stamped s;
            s.size = n;
            s.at = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
            return s;
        }
    }
    return std::nullopt;
}

struct Burst {
    const char *name;
    std::vector<std::string> extra;
    int idleMs;        // quiet between the lone datagram and the burst
    bool fromEach;     // each departure counted from its own arrival, not the first's
    double gapMs;      // between consecutive departures of the burst
    double latencyMs;  // of a datagram that finds the link idle
};

void PrintTo(const Burst &c, std::ostream *os) {
    *os << c.name;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// How late the run says its departures were at most, in milliseconds, from
// its report for machines; a second when it cannot be read, which the
// checks that use it then show.
double admittedLateMs(const std::string &jsonPath) {
    nlohmann::json j = nlohmann::json::parse(clitest::readFile(jsonPath), nullptr, false);
    if (!j.is_object() || !j.contains("lateness")) {
        return 1000;
    }
    return j["lateness"].value("max_us", 1e6) / 1000;
}

class CliBurst : public testing::TestWithParam<Burst> {};

// At 64 kb/s a datagram of 1000 bytes takes 125 ms on the link; an idle
// spell before the burst must not let it leave faster than that.
//
// A timer never fires early, but on a loaded machine it fires late, and a
// late one shortens the gap after it. So each departure is held to its
// schedule from below with only the clocks' rounding, from above with the
// lateness the run admits and a margin for loopback, and the gaps in their
// median to within that lateness.
TEST_P(CliBurst, SpacedAtTheLinkRateWhateverCameBefore) {
    const Burst &c = GetParam();
    Relay relay;
    int on = 1;
    ASSERT_EQ(setsockopt(relay.receiver.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    std::vector<std::string> extra = {"-s", "64", "-q", "16384"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    clitest::ScratchDir dir;
    std::string report = dir.file("run.json");
    extra.push_back("--json=" + report);
    Program p(relay.args(extra));
    ASSERT_TRUE(p.waitServing());
    const std::string payload(1000, 'b');

    double loneSent = clitest::wallSeconds();
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, payload), 1000);
    std::optional<Stamped> lone = receiveStamped(relay.receiver.fd, 3000);
    ASSERT_TRUE(lone.has_value());
    clitest::sleepMs(c.idleMs);

    const int count = 8;
    std::vector<double> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back(clitest::wallSeconds());
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, payload), 1000);
    }
    std::vector<Stamped> got;
    for (int i = 0; i < count; ++i) {
        std::optional<Stamped> s = receiveStamped(relay.receiver.fd, 3000);
        ASSERT_TRUE(s.has_value()) << "datagram " << i << " of the burst never came";
        got.push_back(*s);
    }
    ASSERT_TRUE(p.write("quit\n"));
    ASSERT_TRUE(clitest::endedCleanly(p.finish(5000)));

    const double earlyMs = 0.5;  // microsecond rounding of the schedule
    // The emulator's own lateness, and loopback with the reading of each
    // datagram, which its figure cannot see, on a shared machine.
    const double admittedMs = admittedLateMs(report);
    const double lateMs = admittedMs + 100.0;
    double loneMs = (lone->at - loneSent) * 1000;
    EXPECT_GE(loneMs, c.latencyMs - earlyMs);
    EXPECT_LE(loneMs, c.latencyMs + lateMs);
    // The first of the burst finds the link idle too and leaves as the lone
    // one did; each one after it a gap later.
    for (int i = 0; i < count; ++i) {
        size_t k = static_cast<size_t>(i);
        double from = c.fromEach ? sent[k] : sent[0];
        double dueMs = c.latencyMs + (c.fromEach ? 0.0 : i * c.gapMs);
        double tookMs = (got[k].at - from) * 1000;
        EXPECT_GE(tookMs, dueMs - earlyMs) << "datagram " << i << " left before its time";
        EXPECT_LE(tookMs, dueMs + lateMs) << "datagram " << i << " left long after its time";
    }
    // Each gap is off by at most the lateness of its two ends; counted from
    // each arrival, the gaps are those of the sends.
    std::vector<double> gapErrors;
    for (size_t k = 1; k < got.size(); ++k) {
        double expected = c.fromEach ? (sent[k] - sent[k - 1]) * 1000 : c.gapMs;
        gapErrors.push_back((got[k].at - got[k - 1].at) * 1000 - expected);
    }
    EXPECT_NEAR(median(gapErrors), 0.0, 1.0 + admittedMs) << "admitted lateness " << admittedMs;
}

// The link time of 1000 bytes at 64 kb/s less their time on 10 Mb/s
// Ethernet, to the microsecond: 124.187 ms.
INSTANTIATE_TEST_SUITE_P(
    Modes, CliBurst,
    testing::Values(Burst{"AfterIdleAtTheLinkRate", {}, 3000, false, 125.0, 124.187},
                    // Counted from each arrival, the link time delays every
                    // datagram alike and spaces nothing: unchanged.
                    Burst{"ArrivalModeUnchanged", {"-m"}, 1000, true, 0.0, 125.0 + 124.187}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// A foreign sender under -v costs no lookup

// A name server that takes queries and never answers, on an address of the
// private network; what it was asked is counted.
struct SilentResolver {
    int fd = -1;
    SilentResolver() {
        uint16_t port = 0;
        fd = loopnet::udpSocketOn("127.0.0.53", 53, &port);
    }
    ~SilentResolver() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Queries received within timeoutMs of the first; all are drained.
    int queries(int timeoutMs) const {
        int n = 0;
        char buf[2048];
        while (testsupport::receiveWithin(fd, buf, sizeof buf, n == 0 ? timeoutMs : 0) >= 0) {
            ++n;
        }
        return n;
    }
};

TEST(CliForeignSender, SilentResolverDelaysNoDeparture) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own for the name server";
    }
    if (!nstest::namespacesAvailable()) {
        GTEST_SKIP() << "no mount namespace to be had";
    }
    SilentResolver resolver;
    ASSERT_GE(resolver.fd, 0);
    // The files answer for every name the banner looks up; the node's name
    // is among them. 127.0.0.2 is in no file, so naming it asks the server.
    std::string node = nstest::nodeName();
    nstest::NameWorld world(
        {{"/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:2 attempts:1\n"},
         {"/etc/nsswitch.conf", nstest::nsswitchWithHosts("files dns")},
         {"/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + node + "\n"}});
    clitest::ChildSetup setup = world.setup();

    // The premise: in this world a reverse lookup of the foreign sender
    // goes to the server and hangs there.
    pid_t probe = nstest::spawn({"/usr/bin/getent", "hosts", "127.0.0.2"}, setup);
    ASSERT_GT(probe, 0);
    int asked = resolver.queries(3000);
    kill(probe, SIGKILL);
    nstest::reap(probe, 1000);
    ASSERT_GT(asked, 0) << "the lookup of 127.0.0.2 never reached the silent server";

    Relay relay;
    uint16_t foreignPort = 0;
    int foreign = loopnet::udpSocketOn("127.0.0.2", 0, &foreignPort);
    ASSERT_GE(foreign, 0);
    Program p(relay.args({"-v", "-d", "0.05"}), clitest::Input::Pipe, TARVIC_BINARY, setup);
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();

    double sentAt = clitest::wallSeconds();
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "due at 50 ms"), 12);
    clitest::sleepMs(5);
    struct sockaddr_in to = loopnet::loopbackAddress(relay.ports.first);
    ASSERT_EQ(sendto(foreign, "foreign", 7, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
              7);
    char buf[64];
    long n = p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 5000);
    double late = clitest::wallSeconds() - (sentAt + 0.05);
    close(foreign);
    ASSERT_EQ(n, 12);
    EXPECT_GE(late, -0.002);
    // Generous: the fault held it for the server's whole timeout.
    EXPECT_LT(late, 0.5) << "the buffered datagram waited for the name server";

    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_NE(r.out.find("!Packet from invalid host: 127.0.0.2/" + std::to_string(foreignPort) +
                         "\n  discarded packet: recv counter: 12  size: 7 bytes\n"),
              std::string::npos)
        << r.out;
    // Nothing of the run asked the server: the datagram path names by number.
    EXPECT_EQ(resolver.queries(0), 0);
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rejPack, 1);
    EXPECT_EQ(rep->sPacket, 1);
}

// ---------------------------------------------------------------------------
// A leading separator in -i and -o sets only the port

struct PortOnly {
    const char *name;
    std::vector<std::string> args;  // after -p with the test's ports
    std::string trace;              // the -z line
    std::function<void(ExpectedBanner &)> adjust;
    bool privateOnly;  // a reverse lookup could leave the machine otherwise
};

void PrintTo(const PortOnly &c, std::ostream *os) {
    *os << c.name;
}

class CliPortOnly : public testing::TestWithParam<PortOnly> {};

TEST_P(CliPortOnly, KeepsTheHost) {
    const PortOnly &c = GetParam();
    if (c.privateOnly && !testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own";
    }
    ExpectedBanner expected;
    std::vector<std::string> args = clitest::onOwnPorts(c.args, &expected);
    c.adjust(expected);
    Outcome r = clitest::run(args, "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string seed = clitest::seedTrace(r.out);
    EXPECT_FALSE(seed.empty()) << r.out;
    EXPECT_EQ(r.out, c.trace + "\n" + seed + clitest::banner(expected) +
                         clitest::commandNotice("quit\n") + clitest::reportOfNothing());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliPortOnly,
    testing::Values(
        PortOnly{"DestinationColonPort",
                 {"-z", "-o", ":9000"},
                 "option: IP and Port: 127.0.0.1(0x100007F):9000",
                 [](ExpectedBanner &b) { b.dest = clitest::endpointText("127.0.0.1", 9000); },
                 false},
        PortOnly{"DestinationSlashPort",
                 {"-z", "-o", "/9000"},
                 "option: IP and Port: 127.0.0.1(0x100007F):9000",
                 [](ExpectedBanner &b) { b.dest = clitest::endpointText("127.0.0.1", 9000); },
                 false},
        PortOnly{"DestinationKeepsAnEarlierHost",
                 {"-o", "127.0.0.2:5000", "-z", "-o", ":9000"},
                 "option: IP and Port: 127.0.0.2(0x200007F):9000",
                 [](ExpectedBanner &b) { b.dest = clitest::endpointText("127.0.0.2", 9000); },
                 true},
        PortOnly{"SourceColonAnyPort",
                 {"-z", "-i", ":*"},
                 "option: IP and Port: 127.0.0.1(0x100007F):0",
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.1", 0); },
                 false},
        PortOnly{"SourceSlashAnyPort",
                 {"-z", "-i", "/*"},
                 "option: IP and Port: 127.0.0.1(0x100007F):0",
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.1", 0); },
                 false},
        PortOnly{"SourceColonPort",
                 {"-z", "-i", ":6000"},
                 "option: IP and Port: 127.0.0.1(0x100007F):6000",
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.1", 6000); },
                 false},
        PortOnly{"SourceKeepsAnEarlierHost",
                 {"-i", "127.0.0.2/7000", "-z", "-i", ":*"},
                 "option: IP and Port: 127.0.0.2(0x200007F):0",
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.2", 0); },
                 true}),
    testsupport::CaseName());

struct PortOnlyRefused {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const PortOnlyRefused &c, std::ostream *os) {
    *os << c.name;
}

class CliPortOnlyRefused : public testing::TestWithParam<PortOnlyRefused> {};

// The port after the separator is read as any port is.
TEST_P(CliPortOnlyRefused, PrintsTheReasonAndTheUsage) {
    const PortOnlyRefused &c = GetParam();
    Outcome r = clitest::run(c.args);
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, "tarvic: Invalid option: " + c.args[0] + " " + c.args[1] + "\n\n");
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliPortOnlyRefused,
    testing::Values(PortOnlyRefused{"DestinationPortNotANumber", {"-o", ":port"}},
                    PortOnlyRefused{"DestinationPortAbove65535", {"-o", "/65536"}},
                    PortOnlyRefused{"SourcePortNegative", {"-i", ":-1"}}),
    testsupport::CaseName());

// "-i :*" takes any port of the host already set, and only that host;
// "-o :PORT" sends to the host already set.
TEST(CliPortOnlyRelay, AnyPortOfTheKeptHost) {
    Relay relay;
    clitest::Endpoint otherPort;
    uint16_t foreignPort = 0;
    int foreign = loopnet::udpSocketOn("127.0.0.2", 0, &foreignPort);
    ASSERT_GE(foreign, 0);
    Program p({"-p", portPair(relay.ports.first, relay.ports.second), "-v", "-i", ":*", "-o",
               ":" + std::to_string(relay.receiver.port)});
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "one"), 3);
    ASSERT_EQ(otherPort.sendTo(relay.ports.first, "two!"), 4);
    struct sockaddr_in to = loopnet::loopbackAddress(relay.ports.first);
    ASSERT_EQ(sendto(foreign, "three", 5, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
              5);
    std::vector<std::string> got;
    char buf[64];
    for (int i = 0; i < 2; ++i) {
        long n = p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 3000);
        ASSERT_GT(n, 0) << "datagram " << i;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    EXPECT_EQ(p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 200), -1)
        << "the other host's datagram was relayed";
    close(foreign);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two!"}));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_NE(
        r.out.find("!Packet from invalid host: 127.0.0.2/" + std::to_string(foreignPort) + "\n"),
        std::string::npos)
        << r.out;
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 2);
    EXPECT_EQ(rep->rejPack, 1);
    EXPECT_EQ(rep->rejBytes, 5);
}

}  // namespace
