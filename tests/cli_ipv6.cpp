// Both address families end to end: real applications reaching the relay
// over ::1, replies from the address the client sent to, the capture and the
// log of a run that carries both families, DSCP and ECN kept in both
// directions, and the trace of a rejected IPv6 sender.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clifixture.h"
#include "nsfixture.h"
#include "testsupport.h"
#include "twowayfixture.h"
#include "v6fixture.h"

namespace {

using clitest::Outcome;
using clitest::Program;
using v6test::Datagram;
using v6test::Socket;

const Program::Helper kProbe{TOSPROBE_BINARY};

// The default source's port, where a client goes when -i is not given.
constexpr uint16_t kDefaultSourcePort = 41191;

Outcome quit(Program &p) {
    p.write("quit\n");
    return p.finish(10000);
}

std::string portPair(const std::pair<uint16_t, uint16_t> &ports) {
    return std::to_string(ports.first) + ":" + std::to_string(ports.second);
}

// A numeric host as -o and socat take it, IPv6 in brackets.
std::string bracketed(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string hostPort(const std::string &host, uint16_t port) {
    return bracketed(host) + ":" + std::to_string(port);
}

// An end as the banner names it: an IPv6 address in brackets, an IPv4 one
// by its name and address when the resolver knows it.
std::string shown(const std::string &host, uint16_t port) {
    if (host.find(':') == std::string::npos) {
        return clitest::endpointText(host.c_str(), port);
    }
    return "[" + host + "]/" + (port == 0 ? std::string("*****") : std::to_string(port));
}

std::string missing(const char *name) {
    return std::string(name) + " is not installed; tools/setup.sh installs it";
}

#define SKIP_WITHOUT_IPV6()                                      \
    do {                                                         \
        if (!v6test::ipv6Loopback()) {                           \
            GTEST_SKIP() << "this network has no IPv6 loopback"; \
        }                                                        \
    } while (0)

// A hosts file that names localhost on both loopbacks, as most machines'
// does, and the node on 127.0.0.1 so the banner asks no name server.
std::string dualHosts() {
    return "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + nstest::nodeName() + "\n";
}

// ---------------------------------------------------------------------------
// netcat over ::1

struct NcCase {
    const char *name;
    std::vector<std::string> source;  // the -i of the run, none for the default
    bool defaultPort;                 // nc sends from the default source's port
    bool accepted;
};

void PrintTo(const NcCase &c, std::ostream *os) {
    *os << c.name;
}

class CliIpv6Netcat : public testing::TestWithParam<NcCase> {};

// OpenBSD's nc, asked for localhost where localhost is both 127.0.0.1 and
// ::1, sends from ::1: a source that names localhost takes it, and the
// reply reaches nc on its connected socket; a source of 127.0.0.1 alone
// rejects it and says so with the IPv6 sender in brackets.
TEST_P(CliIpv6Netcat, ReachesTheServerOverIpv6) {
    const NcCase &c = GetParam();
    SKIP_WITHOUT_IPV6();
    if (!nstest::namespacesAvailable()) {
        GTEST_SKIP() << "needs a mount namespace for a hosts file of its own";
    }
    std::string nc = twoway::findProgram("nc.openbsd");
    if (nc.empty()) {
        GTEST_SKIP() << missing("netcat-openbsd");
    }
    nstest::NameWorld world({{"/etc/hosts", dualHosts()}});
    twoway::Server server(true);
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    uint16_t ncPort = c.defaultPort ? kDefaultSourcePort : loopnet::freeUdpPort();
    std::vector<std::string> args = {
        "-v", "-p", portPair(ports), "-o", clitest::loopbackWithPort(server.port()), "--return"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    Program p(args, clitest::Input::Pipe, TARVIC_BINARY, world.setup());
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();

    v6test::App client(
        {nc, "-u", "-p", std::to_string(ncPort), "localhost", std::to_string(ports.first)},
        world.setup());
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.write("hello over six\n"));
    std::string rejected = "!Packet from invalid host: [::1]/" + std::to_string(ncPort) + "\n";
    if (c.accepted) {
        EXPECT_TRUE(client.waitOutput("hello over six\n", 5000, &p))
            << "nc heard nothing back; nc said: " << client.err() << "\ntarvic: " << p.outSoFar();
    } else {
        EXPECT_TRUE(twoway::waitUntil(p, [&] {
            return p.outSoFar().find(rejected) != std::string::npos;
        })) << p.outSoFar();
        client.collect(200, &p);
        EXPECT_EQ(client.out(), "");
    }
    // The premise: nc's socket is an IPv6 one, not an IPv4 one.
    EXPECT_TRUE(v6test::inIpv6Table(ncPort));
    EXPECT_LT(clitest::udpUnreadIn("/proc/net/udp", ncPort), 0);
    client.stop();
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    twoway::Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    if (c.accepted) {
        EXPECT_EQ(rep.forward->sPacket, 1);
        EXPECT_EQ(rep.back->sPacket, 1);
        EXPECT_EQ(rep.forward->rejPack, 0);
        ASSERT_EQ(server.count(), 1u);
        EXPECT_EQ(server.heard()[0].data, "hello over six\n");
    } else {
        EXPECT_EQ(rep.forward->rPacket, 0);
        EXPECT_EQ(rep.forward->rejPack, 1);
        EXPECT_EQ(rep.forward->rejBytes, 15);
        EXPECT_EQ(server.count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CliIpv6Netcat,
    testing::Values(NcCase{"DefaultSource", {}, true, true},
                    NcCase{"LocalhostAnyPort", {"-i", "localhost:*"}, false, true},
                    // A port alone keeps the default host, both of its addresses.
                    NcCase{"PortOnly", {"-i", ":*"}, false, true},
                    NcCase{"Ipv4LoopbackOnly", {"-i", "127.0.0.1:*"}, false, false}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// socat over IPv6

struct SocatCase {
    const char *name;
    std::vector<std::string> source;
    const char *listen;      // socat's listening address, of one family
    const char *serverHost;  // where it listens, the only address it takes; as -o names it
    bool defaultPort;        // the client binds the default source's port
    const char *sourceHost;  // the source as the banner names it, and its port (0: any)
    uint16_t sourcePort;
};

void PrintTo(const SocatCase &c, std::ostream *os) {
    *os << c.name;
}

class CliIpv6Socat : public testing::TestWithParam<SocatCase> {};

// A socat client on ::1 through tarvic to a socat echo that listens on one
// family only, so that an echo back proves the family each leg used; the
// banner names the ends in brackets.
TEST_P(CliIpv6Socat, EchoesEveryLine) {
    const SocatCase &c = GetParam();
    SKIP_WITHOUT_IPV6();
    std::string socat = twoway::findProgram("socat");
    if (socat.empty()) {
        GTEST_SKIP() << missing("socat");
    }
    uint16_t serverPort = loopnet::freeUdpPort();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    v6test::App server({socat, "-T", "20",
                        std::string(c.listen) + ":" + std::to_string(serverPort) +
                            ",bind=" + bracketed(c.serverHost),
                        "PIPE"});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(serverPort)) << server.err();
    std::vector<std::string> args = {"-p", portPair(ports), "-o",
                                     hostPort(c.serverHost, serverPort), "--return"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    Program p(args);
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    std::string to = "UDP6:[::1]:" + std::to_string(ports.first);
    if (c.defaultPort) {
        to += ",sourceport=" + std::to_string(kDefaultSourcePort);
    }
    v6test::App client({socat, "-", to});
    ASSERT_TRUE(client.started());
    const std::vector<std::string> lines = {"first line\n", "second line\n", "third\n"};
    std::string all;
    for (const std::string &line : lines) {
        ASSERT_TRUE(client.write(line));
        all += line;
        EXPECT_TRUE(client.waitOutput(all, 5000, &p))
            << "socat heard: " << client.out() << client.err() << "\n"
            << p.outSoFar();
    }
    client.stop();
    server.stop();
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_NE(r.out.find("\n  " + shown(c.sourceHost, c.sourcePort) + " ->\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n          " + shown(c.serverHost, serverPort) + "\n"),
              std::string::npos)
        << r.out;
    twoway::Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->sPacket, 3);
    EXPECT_EQ(rep.back->sPacket, 3);
    EXPECT_EQ(rep.forward->rejPack + rep.back->rejPack, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliIpv6Socat,
    testing::Values(
        SocatCase{"Ipv6Throughout", {"-i", "[::1]:*"}, "UDP6-LISTEN", "::1", false, "::1", 0},
        // The default source has ::1 among its addresses.
        SocatCase{"Ipv6ClientIpv4Server",
                  {},
                  "UDP4-LISTEN",
                  "127.0.0.1",
                  true,
                  "127.0.0.1",
                  kDefaultSourcePort}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// The address replies leave from

struct ReplyCase {
    const char *name;
    const char *bind;    // the client's own address
    const char *sendTo;  // the address of this machine it sends to
};

void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class CliIpv6ReplySource : public testing::TestWithParam<ReplyCase> {};

// A client hears each reply from the very address and port it sent to, as
// a client whose socket is connected must; the relay's receive socket is
// bound to every address, so the kernel alone would pick another for all
// but 127.0.0.1.
TEST_P(CliIpv6ReplySource, ComesFromTheAddressSentTo) {
    const ReplyCase &c = GetParam();
    SKIP_WITHOUT_IPV6();
    twoway::Server server(true);
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Socket client(c.bind, kDefaultSourcePort);
    ASSERT_TRUE(client.ok());
    Program p({"-p", portPair(ports), "-o", clitest::loopbackWithPort(server.port()), "--return"});
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    for (int i = 0; i < 3; ++i) {
        std::string data = "request " + std::to_string(i);
        ASSERT_TRUE(client.sendTo(c.sendTo, ports.first, data));
        std::optional<Datagram> reply = client.receive(5000, &p);
        ASSERT_TRUE(reply.has_value()) << "no reply to " << data << "\n" << p.outSoFar();
        EXPECT_EQ(reply->data, data);
        EXPECT_EQ(reply->fromHost, c.sendTo);
        EXPECT_EQ(reply->fromPort, ports.first);
    }
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
}

INSTANTIATE_TEST_SUITE_P(Addresses, CliIpv6ReplySource,
                         testing::Values(ReplyCase{"Ipv4Loopback", "127.0.0.1", "127.0.0.1"},
                                         ReplyCase{"Ipv4Second", "127.0.0.1", "127.0.0.2"},
                                         ReplyCase{"Ipv4Far", "127.0.0.1", "127.254.3.4"},
                                         ReplyCase{"Ipv6Loopback", "::1", "::1"},
                                         // A socket of both families, reaching IPv4.
                                         ReplyCase{"Ipv4Mapped", "::", "::ffff:127.0.0.3"}),
                         testsupport::CaseName());

// Two clients at once, one of each family, on the same port: each hears
// its own replies alone, each from where it sent.
TEST(CliIpv6ReplySource, TwoFamiliesInOneRunStayApart) {
    SKIP_WITHOUT_IPV6();
    twoway::Server server(true);
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Socket four("127.0.0.1", kDefaultSourcePort);
    Socket six("::1", kDefaultSourcePort);
    ASSERT_TRUE(four.ok() && six.ok());
    Program p({"-p", portPair(ports), "-o", clitest::loopbackWithPort(server.port()), "--return"});
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    struct Turn {
        Socket *from;
        Socket *other;
        const char *to;
    };
    const Turn turns[] = {{&four, &six, "127.0.0.2"},
                          {&six, &four, "::1"},
                          {&four, &six, "127.0.0.2"},
                          {&six, &four, "::1"}};
    for (size_t i = 0; i < 4; ++i) {
        const Turn &t = turns[i];
        std::string data = "turn " + std::to_string(i);
        ASSERT_TRUE(t.from->sendTo(t.to, ports.first, data));
        std::optional<Datagram> reply = t.from->receive(5000, &p);
        ASSERT_TRUE(reply.has_value()) << data;
        EXPECT_EQ(reply->data, data);
        EXPECT_EQ(reply->fromHost, t.to);
        EXPECT_EQ(reply->fromPort, ports.first);
        EXPECT_FALSE(t.other->receive(50, &p).has_value()) << "the other client heard " << data;
    }
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    // One flow each: the server heard two ports of tarvic's.
    std::set<uint16_t> fromPorts;
    for (const twoway::Heard &h : server.heard()) {
        fromPorts.insert(h.fromPort);
    }
    EXPECT_EQ(fromPorts.size(), 2u);
}

// The flow list names each client by its address, an IPv6 one in
// brackets, and so does the notice of a client refused for want of a flow.
TEST(CliIpv6Flows, ListAndRefusalNameIpv6Clients) {
    SKIP_WITHOUT_IPV6();
    twoway::Server server(true);
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Socket four("127.0.0.1", kDefaultSourcePort);
    Socket six("::1", kDefaultSourcePort);
    Socket third("::1");
    ASSERT_TRUE(four.ok() && six.ok() && third.ok());
    Program p({"-v", "-p", portPair(ports), "-i", ":*", "-o",
               clitest::loopbackWithPort(server.port()), "--return", "--max-flows=2"});
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    for (Socket *s : {&four, &six}) {
        ASSERT_TRUE(s->sendTo(s == &four ? "127.0.0.1" : "::1", ports.first, "hello"));
        ASSERT_TRUE(s->receive(5000, &p).has_value());
    }
    ASSERT_TRUE(third.sendTo("::1", ports.first, "one too many"));
    std::string refused = "!Too many flows (--max-flows=2): client refused: [::1]/" +
                          std::to_string(third.port()) + "\n";
    EXPECT_TRUE(twoway::waitUntil(p, [&] {
        return p.outSoFar().find(refused) != std::string::npos;
    })) << p.outSoFar();
    size_t from = p.outSoFar().size();
    ASSERT_TRUE(p.write("flows\n"));
    ASSERT_TRUE(p.waitForOutput("flows: 2 open, at most 2\n", 5000, from)) << p.outSoFar();
    ASSERT_TRUE(p.waitForOutput("  flow 2  ", 5000, from));
    ASSERT_TRUE(p.waitForOutput("rejected 0\n", 5000, p.outSoFar().find("  flow 2  ", from)));
    std::string listing = p.outSoFar().substr(from);
    EXPECT_NE(
        listing.find("\n  flow 1  127.0.0.1/41191  port " + std::to_string(ports.second) + "  "),
        std::string::npos)
        << listing;
    EXPECT_NE(listing.find("\n  flow 2  [::1]/41191  port "), std::string::npos) << listing;
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
}

// ---------------------------------------------------------------------------
// A machine with IPv6 turned off

// IPv6 sockets can still be made there, so the receive socket is one of
// both families all the same: an IPv4 client must not notice. Its replies
// come from the address it sent to, with the byte it sent, and -o of an
// IPv6 address fails its sends, counted, without ending the run.
TEST(CliIpv6Disabled, Ipv4ClientsNoticeNothing) {
    std::optional<v6test::Findings> found = v6test::inNetworkWithoutIpv6([] {
        std::ostringstream wrong;
        v6test::TosEcho server("127.0.0.1");
        std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
        Socket client("127.0.0.1", kDefaultSourcePort);
        Program p(
            {"-p", portPair(ports), "-o", clitest::loopbackWithPort(server.port()), "--return"});
        if (!client.ok() || !p.waitServing()) {
            return "no run: " + p.errSoFar();
        }
        for (int tos : {0x00, 0xb9, 0x03}) {
            std::string data = "tos " + std::to_string(tos);
            client.sendTo("127.0.0.2", ports.first, data, tos);
            std::optional<Datagram> reply = client.receive(5000, &p);
            if (!reply) {
                wrong << "no reply to " << data << "\n";
            } else if (reply->data != data || reply->tos != tos || reply->fromHost != "127.0.0.2" ||
                       reply->fromPort != ports.first) {
                wrong << "reply to \"" << data << "\": \"" << reply->data << "\" with byte "
                      << reply->tos << " from " << reply->fromHost << "/" << reply->fromPort
                      << "\n";
            }
        }
        Outcome r = quit(p);
        if (!clitest::endedCleanly(r)) {
            wrong << "the run did not end cleanly: " << r.err;
        }

        std::pair<uint16_t, uint16_t> other = clitest::twoFreePorts();
        Program six({"-p", portPair(other), "-i", "127.0.0.1:*", "-o", "[::1]:9"});
        if (!six.waitServing()) {
            return wrong.str() + "no run to ::1: " + six.errSoFar();
        }
        client.sendTo("127.0.0.1", other.first, "nowhere to go");
        clitest::waitAllRead(other.first);
        Outcome sr = quit(six);
        std::optional<clitest::Report> rep = clitest::parseReport(sr.out);
        if (!clitest::exitedWith(sr, 0) || !rep || rep->rPacket != 1 || !rep->hasFailed ||
            rep->fPacket != 1) {
            wrong << "the run to ::1: " << sr.out << sr.err;
        }
        return wrong.str();
    });
    if (!found) {
        GTEST_SKIP() << "no network with IPv6 turned off to be had";
    }
    EXPECT_EQ(*found, "");
}

// ---------------------------------------------------------------------------
// Both families in one run: the wire, the capture and the log agree

struct MixedCase {
    const char *name;
    const char *serverHost;
    std::vector<std::string> extra;
};

void PrintTo(const MixedCase &c, std::ostream *os) {
    *os << c.name;
}

class CliIpv6Mixed : public testing::TestWithParam<MixedCase> {};

// Clients of both families take turns through an echo that keeps each
// datagram's header byte. Every datagram arrives with the byte it was sent
// with, both ways; the capture shows each packet in the family it left in,
// with the addresses and ports on the wire, good checksums, the bytes and
// the byte in the header; the log has the byte and the client's flow.
TEST_P(CliIpv6Mixed, WireCaptureAndLogAgree) {
    const MixedCase &c = GetParam();
    SKIP_WITHOUT_IPV6();
    clitest::ScratchDir dir;
    ASSERT_TRUE(dir.made());
    v6test::TosEcho server(c.serverHost);
    ASSERT_TRUE(server.ok());
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Socket four("127.0.0.1");
    Socket six("::1");
    ASSERT_TRUE(four.ok() && six.ok());
    std::vector<std::string> args = {"-p", portPair(ports), "-i", ":*", "--return"};
    args.push_back("-o");
    args.push_back(hostPort(c.serverHost, server.port()));
    args.push_back("--log=" + dir.file("run.csv"));
    args.push_back("--pcap=" + dir.file("run.pcap"));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Program p(args);
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();

    struct Turn {
        Socket *from;
        const char *to;  // the address of this machine it sends to
        int tos;
    };
    // The IPv4 client sends to a second address of loopback as well, and
    // back: each reply leaves from where its request went.
    const std::vector<Turn> turns = {{&four, "127.0.0.1", 0x00}, {&six, "::1", 0x02},
                                     {&four, "127.0.0.2", 0xb9}, {&six, "::1", 0xbb},
                                     {&four, "127.0.0.1", 0x03}, {&six, "::1", 0x00}};
    for (size_t i = 0; i < turns.size(); ++i) {
        const Turn &t = turns[i];
        SCOPED_TRACE("turn " + std::to_string(i));
        std::string data = "turn " + std::to_string(i) + " to " + t.to;
        ASSERT_TRUE(t.from->sendTo(t.to, ports.first, data, t.tos));
        std::optional<Datagram> reply = t.from->receive(5000, &p);
        ASSERT_TRUE(reply.has_value()) << p.outSoFar();
        EXPECT_EQ(reply->data, data);
        EXPECT_EQ(reply->tos, t.tos) << "the reply's byte";
        EXPECT_EQ(reply->fromHost, t.to);
    }
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::vector<Datagram> heard = server.heard();
    ASSERT_EQ(heard.size(), turns.size());

    std::string why;
    std::optional<std::vector<v6test::Packet>> packets =
        v6test::readCapture(dir.file("run.pcap"), dir, &why);
    ASSERT_TRUE(packets.has_value()) << why;
    ASSERT_EQ(packets->size(), 2 * turns.size());
    std::optional<std::vector<v6test::LogRow>> log = v6test::readLog(dir.file("run.csv"));
    ASSERT_TRUE(log.has_value());
    ASSERT_EQ(log->size(), 2 * turns.size());
    int serverFamily = std::string(c.serverHost) == "::1" ? 6 : 4;
    std::string flowOf[2];  // by the client's family
    for (size_t i = 0; i < turns.size(); ++i) {
        const Turn &t = turns[i];
        SCOPED_TRACE("turn " + std::to_string(i));
        int clientFamily = t.from == &six ? 6 : 4;
        std::string clientHost = t.from == &six ? "::1" : "127.0.0.1";
        std::string data = "turn " + std::to_string(i) + " to " + t.to;
        EXPECT_EQ(heard[i].data, data);
        EXPECT_EQ(heard[i].tos, t.tos) << "the forward datagram's byte";

        const v6test::Packet &fwd = (*packets)[2 * i];
        EXPECT_EQ(fwd.version, serverFamily);
        EXPECT_EQ(fwd.src, heard[i].fromHost);
        EXPECT_EQ(fwd.srcPort, heard[i].fromPort);
        EXPECT_EQ(fwd.dst, c.serverHost);
        EXPECT_EQ(fwd.dstPort, server.port());
        const v6test::Packet &back = (*packets)[2 * i + 1];
        EXPECT_EQ(back.version, clientFamily);
        EXPECT_EQ(back.src, t.to);
        EXPECT_EQ(back.srcPort, ports.first);
        EXPECT_EQ(back.dst, clientHost);
        EXPECT_EQ(back.dstPort, t.from->port());
        for (const v6test::Packet *pk : {&fwd, &back}) {
            EXPECT_EQ(pk->payload, data);
            EXPECT_EQ(pk->tos, t.tos);
            EXPECT_EQ(pk->udpChecksum, "1");
            EXPECT_EQ(pk->ipChecksum, pk->version == 4 ? "1" : "");
        }

        const v6test::LogRow &fwdRow = (*log)[2 * i];
        const v6test::LogRow &backRow = (*log)[2 * i + 1];
        EXPECT_EQ(fwdRow.at("link"), "forward");
        EXPECT_EQ(backRow.at("link"), "return");
        for (const v6test::LogRow *row : {&fwdRow, &backRow}) {
            EXPECT_EQ(row->at("fate"), "sent");
            EXPECT_EQ(row->at("tos"), std::to_string(t.tos));
            EXPECT_EQ(row->at("size"), std::to_string(data.size()));
            EXPECT_FALSE(row->at("flow").empty());
        }
        EXPECT_EQ(fwdRow.at("flow"), backRow.at("flow"));
        std::string &flow = flowOf[clientFamily == 6 ? 1 : 0];
        if (flow.empty()) {
            flow = fwdRow.at("flow");
        }
        EXPECT_EQ(fwdRow.at("flow"), flow) << "a client's datagrams are one flow";
    }
    EXPECT_NE(flowOf[0], flowOf[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, CliIpv6Mixed,
    testing::Values(MixedCase{"Ipv4Server", "127.0.0.1", {}}, MixedCase{"Ipv6Server", "::1", {}},
                    // Both links in the queue model, which keeps
                    // each datagram's record apart.
                    MixedCase{"Ipv6ServerQueueModel", "::1", {"--queue=packets=20"}}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// DSCP and ECN through the relay, by the TOS probe

// ECT(0), ECT(1) and CE alone, DSCP EF alone and with each, and nothing.
const std::vector<int> kTosValues = {0x02, 0x01, 0x03, 0xb8, 0xb9, 0xba, 0xbb, 0x00};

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

struct ProbeCase {
    const char *name;
    const char *from;    // the sender's family, by the address it sends to
    const char *source;  // -i
    const char *to;      // where tarvic sends
    bool receiverBothFamilies;
    std::vector<std::string> extra;
};

void PrintTo(const ProbeCase &c, std::ostream *os) {
    *os << c.name;
}

class CliIpv6Tos : public testing::TestWithParam<ProbeCase> {};

// Each datagram reaches the receiver with the byte it was sent with, in
// whichever family each leg uses, and the log and the capture say the same
// byte for it.
TEST_P(CliIpv6Tos, EveryByteCrossesTheRelay) {
    const ProbeCase &c = GetParam();
    SKIP_WITHOUT_IPV6();
    clitest::ScratchDir dir;
    ASSERT_TRUE(dir.made());
    std::vector<std::string> recvArgs = {"recv"};
    if (c.receiverBothFamilies) {
        recvArgs.push_back("--v6");
    }
    recvArgs.insert(recvArgs.end(), {"0", std::to_string(kTosValues.size()), "5000"});
    Program recv(kProbe, recvArgs);
    uint16_t recvPort = readyPort(recv);
    ASSERT_NE(recvPort, 0) << recv.errSoFar();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    std::vector<std::string> args = {"-p",
                                     portPair(ports),
                                     "-i",
                                     c.source,
                                     "-o",
                                     hostPort(c.to, recvPort),
                                     "--log=" + dir.file("run.csv"),
                                     "--pcap=" + dir.file("run.pcap")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Program p(args);
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    Program send(kProbe, {"send", c.from, std::to_string(ports.first), listOf(kTosValues)});
    Outcome sent = send.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(sent)) << sent.err;
    Outcome got = recv.finish(6000);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string expected;
    for (size_t i = 0; i < kTosValues.size(); ++i) {
        expected += std::to_string(i) + " " + std::to_string(kTosValues[i]) + "\n";
    }
    EXPECT_TRUE(clitest::exitedWith(got, 0)) << got.out << got.err;
    EXPECT_EQ(got.out, expected);

    std::optional<std::vector<v6test::LogRow>> log = v6test::readLog(dir.file("run.csv"));
    ASSERT_TRUE(log.has_value());
    std::string why;
    std::optional<std::vector<v6test::Packet>> packets =
        v6test::readCapture(dir.file("run.pcap"), dir, &why);
    ASSERT_TRUE(packets.has_value()) << why;
    ASSERT_EQ(log->size(), kTosValues.size());
    ASSERT_EQ(packets->size(), kTosValues.size());
    int family = std::string(c.to) == "::1" ? 6 : 4;
    for (size_t i = 0; i < kTosValues.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        EXPECT_EQ((*log)[i].at("seq"), std::to_string(i + 1));
        EXPECT_EQ((*log)[i].at("tos"), std::to_string(kTosValues[i]));
        const v6test::Packet &pk = (*packets)[i];
        EXPECT_EQ(pk.version, family);
        EXPECT_EQ(pk.tos, kTosValues[i]);
        EXPECT_EQ(pk.payload, "probe " + std::to_string(i));
        EXPECT_EQ(pk.udpChecksum, "1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, CliIpv6Tos,
    testing::Values(
        ProbeCase{"Ipv4ToIpv4", "127.0.0.1", "127.0.0.1:*", "127.0.0.1", false, {}},
        ProbeCase{"Ipv6ToIpv4", "::1", "[::1]:*", "127.0.0.1", false, {}},
        ProbeCase{"Ipv6ToIpv6", "::1", "[::1]:*", "::1", true, {}},
        ProbeCase{"Ipv4ToIpv6", "127.0.0.1", "127.0.0.1:*", "::1", true, {}},
        // The queue model's path, and a delay that holds
        // them all in its queue at once.
        ProbeCase{"Ipv6ToIpv6QueueModel",
                  "::1",
                  "[::1]:*",
                  "::1",
                  true,
                  {"--queue=packets=20", "-d", "0.05"}},
        ProbeCase{
            "Ipv4ToIpv4Delayed", "127.0.0.1", "127.0.0.1:*", "127.0.0.1", false, {"-d", "0.05"}}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Rejected senders under -v

struct StrangerCase {
    const char *name;
    const char *source;  // -i, with the port the stranger does not have
    const char *bind;    // the stranger's own address
    const char *sendTo;
    const char *shown;  // how the trace names the stranger, the port left out
};

void PrintTo(const StrangerCase &c, std::ostream *os) {
    *os << c.name;
}

class CliIpv6Stranger : public testing::TestWithParam<StrangerCase> {};

// The trace names a rejected sender by its address alone, never asking the
// resolver: an IPv6 one in brackets, an IPv4 one that reached the socket of
// both families as IPv4 as plain as ever.
TEST_P(CliIpv6Stranger, TraceNamesItByItsAddress) {
    const StrangerCase &c = GetParam();
    SKIP_WITHOUT_IPV6();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Socket stranger(c.bind);
    ASSERT_TRUE(stranger.ok());
    Program p({"-vv", "-p", portPair(ports), "-i", c.source, "-o", "127.0.0.1:9"});
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    ASSERT_TRUE(stranger.sendTo(c.sendTo, ports.first, "not for you"));
    std::string line = std::string("!Packet from invalid host: ") + c.shown + "/" +
                       std::to_string(stranger.port()) +
                       "\n  discarded packet: recv counter: 0  size: 11 bytes\n";
    EXPECT_TRUE(twoway::waitUntil(p, [&] { return p.outSoFar().find(line) != std::string::npos; }))
        << p.outSoFar();
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rejPack, 1);
    EXPECT_EQ(rep->rejBytes, 11);
    EXPECT_EQ(rep->rPacket, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, CliIpv6Stranger,
    testing::Values(StrangerCase{"Ipv6", "127.0.0.1:*", "::1", "::1", "[::1]"},
                    StrangerCase{"Ipv6WrongPort", "[::1]:1", "::1", "::1", "[::1]"},
                    StrangerCase{"Ipv4ToIpv6Source", "[::1]:*", "127.0.0.1", "127.0.0.1",
                                 "127.0.0.1"},
                    StrangerCase{"Ipv4Mapped", "[::1]:*", "::", "::ffff:127.0.0.4", "127.0.0.1"}),
    testsupport::CaseName());

}  // namespace
