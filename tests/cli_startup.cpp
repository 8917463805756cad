// Start-up and output where users meet faults: standard descriptors closed
// at exec, a machine whose names do not resolve, output that reaches a pipe
// or a file while the run goes on, and the warnings and refusals of numbers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <fstream>
#include <functional>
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

using Ports = std::pair<uint16_t, uint16_t>;

using clitest::portPair;

std::string fdTarget(pid_t pid, int fd) {
    char target[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Standard descriptors closed at exec

struct Closed {
    const char *name;
    std::vector<int> fds;
};

void PrintTo(const Closed &c, std::ostream *os) {
    *os << c.name;
}

class CliClosedDescriptor : public testing::TestWithParam<Closed> {};

// The closed ones become /dev/null before any socket can take their place:
// the run serves datagrams until Ctrl-C and then ends as usual.
TEST_P(CliClosedDescriptor, RunServesUntilCtrlC) {
    const Closed &c = GetParam();
    std::vector<int> fds = c.fds;
    Relay relay;
    Program p(relay.args(), clitest::Input::Pipe, TARVIC_BINARY, [fds]() {
        for (int fd : fds) {
            close(fd);
        }
        return true;
    });
    ASSERT_TRUE(p.waitServing());
    for (int fd : c.fds) {
        EXPECT_EQ(fdTarget(p.pid(), fd), "/dev/null") << "descriptor " << fd;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(fdTarget(p.pid(), fd).rfind("socket:", 0), std::string::npos)
            << "a socket took descriptor " << fd;
    }
    ASSERT_TRUE(p.stillRunningAfter(300)) << "the run ended by itself";
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "served"), 6);
    char buf[64];
    EXPECT_EQ(p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 3000), 6);
    p.interrupt();
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    bool outClosed = std::find(c.fds.begin(), c.fds.end(), 1) != c.fds.end();
    if (outClosed) {
        EXPECT_EQ(r.out, "");
        return;
    }
    std::string head = clitest::banner(relay.banner()) + "Received the first packet:\n" +
                       clitest::interruptNotice();
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 1);
    EXPECT_EQ(rep->sPacket, 1);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, CliClosedDescriptor,
                         testing::Values(Closed{"Input", {0}}, Closed{"Output", {1}},
                                         Closed{"Error", {2}}, Closed{"InputAndError", {0, 2}},
                                         Closed{"AllThree", {0, 1, 2}}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// A machine whose names do not resolve

struct Names {
    const char *name;
    std::string hosts;     // the whole hosts file; {NODE} is the node name
    bool ownNodeName;      // a node name that no file knows
    std::string absent;    // a name the world must not resolve
    std::string source;    // banner texts; {NODE} as above
    std::string nodeAddr;  // the node's address in the banner
    std::string dest;
};

void PrintTo(const Names &c, std::ostream *os) {
    *os << c.name;
}

std::string withNode(std::string text, const std::string &node) {
    size_t at;
    while ((at = text.find("{NODE}")) != std::string::npos) {
        text.replace(at, 6, node);
    }
    return text;
}

class CliMachineNames : public testing::TestWithParam<Names> {};

// "localhost" is 127.0.0.1 wherever the files forget it, and a node name
// without an address only costs the banner its address.
TEST_P(CliMachineNames, RunStartsOnTheDefaults) {
    const Names &c = GetParam();
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "the default ports could be held by someone else";
    }
    if (!nstest::namespacesAvailable()) {
        GTEST_SKIP() << "no mount or UTS namespace to be had";
    }
    std::string node =
        c.ownNodeName ? "tarvic-unnamed-" + std::to_string(getpid()) : nstest::nodeName();
    // Only the files answer: no name server, and no module that knows the
    // machine's own names by itself.
    nstest::NameWorld world({{"/etc/hosts", withNode(c.hosts, node)},
                             {"/etc/nsswitch.conf", nstest::nsswitchWithHosts("files")}},
                            c.ownNodeName ? node : "");
    clitest::ChildSetup setup = world.setup();
    std::string absent = withNode(c.absent, node);
    ASSERT_EQ(nstest::reap(nstest::spawn({"/usr/bin/getent", "hosts", absent}, setup), 5000), 2)
        << absent << " still resolves in the test's world";

    // The defaults: from 127.0.0.1:41191 to 127.0.0.1:41194.
    uint16_t bound = 0;
    int sender = loopnet::udpSocketOn("127.0.0.1", 41191, &bound);
    int receiver = loopnet::udpSocketOn("127.0.0.1", 41194, &bound);
    ASSERT_GE(sender, 0);
    ASSERT_GE(receiver, 0);
    Ports ports = clitest::twoFreePorts();
    Program p({"-p", portPair(ports.first, ports.second)}, clitest::Input::Pipe, TARVIC_BINARY,
              setup);
    bool serving = p.waitServing();
    if (serving) {
        testsupport::sendTo(sender, ports.first, "defaults", 8);
    }
    char buf[64];
    long n = serving ? p.receiveWithin(receiver, buf, sizeof buf, 3000) : -1;
    close(sender);
    close(receiver);
    p.write("quit\n");
    Outcome r = p.finish(5000);
    ASSERT_TRUE(serving) << r.err;
    EXPECT_EQ(n, 8);
    ASSERT_TRUE(clitest::endedCleanly(r));
    ExpectedBanner b;
    b.source = withNode(c.source, node);
    b.dest = withNode(c.dest, node);
    b.readPort = ports.first;
    b.writPort = ports.second;
    b.node = std::make_pair(node, c.nodeAddr);
    std::string head = clitest::banner(b) + "Received the first packet:\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
}

INSTANTIATE_TEST_SUITE_P(
    Worlds, CliMachineNames,
    testing::Values(Names{"LocalhostUnknown", "127.0.1.1 {NODE}\n", false, "localhost",
                          "127.0.0.1/41191", "127.0.1.1", "127.0.0.1/41194"},
                    Names{"NodeNameUnknown", "127.0.0.1 localhost\n", true, "{NODE}",
                          "localhost(127.0.0.1)/41191", "0.0.0.0", "localhost(127.0.0.1)/41194"},
                    Names{"NothingKnown", "", true, "localhost", "127.0.0.1/41191", "0.0.0.0",
                          "127.0.0.1/41194"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// The banner cases on machines that do and do not know their node name

struct HostsVariant {
    const char *name;
    std::string hosts;  // {NODE} is the node name
    int nodeLookup;     // getent's status for the node name there: 0 found, 2 not
};

void PrintTo(const HostsVariant &c, std::ostream *os) {
    *os << c.name;
}

// Where the nested run leaves its results.
std::string resultsPath() {
    return testing::TempDir() + "/tarvic-banner-" + std::to_string(getpid()) + ".json";
}

class CliBannerHosts : public testing::TestWithParam<HostsVariant> {};

// The expected banner follows what the resolver says of the node name, so
// the suite's banner cases pass on a machine whose /etc/hosts names it and
// on a minimal one whose /etc/hosts does not. Each world is a mount
// namespace of the nested test run's own.
TEST_P(CliBannerHosts, BannerCasesPass) {
    const HostsVariant &c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a mount namespace with its own /etc/hosts";
    }
    std::string node = nstest::nodeName();
    nstest::NameWorld world({{"/etc/hosts", withNode(c.hosts, node)},
                             {"/etc/nsswitch.conf", nstest::nsswitchWithHosts("files")}});
    clitest::ChildSetup setup = world.setup();
    ASSERT_EQ(nstest::reap(nstest::spawn({"/usr/bin/getent", "hosts", node}, setup), 5000),
              c.nodeLookup)
        << "the node name " << node << " in the world " << c.name;

    std::string results = resultsPath();
    unlink(results.c_str());
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The nested run is a run of its own, whole: a shard of the suite that
    // this test runs in must not shard it again.
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    pid_t pid = nstest::spawn({self, "--gtest_filter=CliBanner.*:*/CliAccepted.*:*/CliReturnBanner.*",
                               "--gtest_output=json:" + results},
                              setup);
    int status = nstest::reap(pid, 240000);
    std::ifstream in(results);
    std::stringstream text;
    text << in.rdbuf();
    unlink(results.c_str());
    nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "no results from the nested run (status " << status << ")";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(j.value("failures", -1), 0);
    int ran = 0;
    for (const nlohmann::json &suite : j["testsuites"]) {
        for (const nlohmann::json &t : suite["testsuite"]) {
            std::string id = suite.value("name", "") + "." + t.value("name", "");
            EXPECT_EQ(t.value("result", ""), "COMPLETED") << id << " did not run to its end";
            EXPECT_FALSE(t.contains("failures")) << id << " failed";
            ++ran;
        }
    }
    // The default banner and a case per option at the least.
    EXPECT_GT(ran, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Worlds, CliBannerHosts,
    testing::Values(HostsVariant{"NodeNamed", "127.0.0.1 localhost\n127.0.1.1 {NODE}\n", 0},
                    HostsVariant{"NodeUnnamed", "127.0.0.1 localhost\n", 2}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Live output

struct Live {
    const char *name;
    bool toFile;  // standard output to a file instead of a pipe
    std::string level;
    std::string firstLines;  // what the first datagram prints
};

void PrintTo(const Live &c, std::ostream *os) {
    *os << c.name;
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CliLiveOutput : public testing::TestWithParam<Live> {};

// Each line can be read while the run goes on, not only once it has ended.
TEST_P(CliLiveOutput, EachLineIsOutWhileTheRunGoesOn) {
    const Live &c = GetParam();
    char path[] = "/tmp/tarvic-live-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    std::string out = path;
    Relay relay;
    clitest::Endpoint other;
    clitest::ChildSetup setup = nullptr;
    if (c.toFile) {
        setup = [out]() {
            int fd = open(out.c_str(), O_WRONLY | O_TRUNC);
            return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
        };
    }
    Program p(relay.args({c.level, "-d", "0.2"}), clitest::Input::Pipe, TARVIC_BINARY, setup);
    ASSERT_TRUE(p.waitServing());
    // Seen by the reader of the pipe or of the file, with the run going on.
    auto seen = [&](const std::string &text) {
        for (int waited = 0; waited < 3000; waited += 10) {
            std::string now = c.toFile ? fileText(out) : p.outSoFar();
            if (now.find(text) != std::string::npos) {
                return p.running();
            }
            if (!p.stillRunningAfter(10)) {
                return false;
            }
        }
        return false;
    };
    ExpectedBanner b = relay.banner();
    b.delay = "0.200000";
    std::string expected = clitest::banner(b);
    EXPECT_TRUE(seen(expected)) << "the banner stayed in a buffer";
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "first"), 5);
    expected += c.firstLines;
    EXPECT_TRUE(seen(expected)) << "the first datagram's lines stayed in a buffer:\n"
                                << (c.toFile ? fileText(out) : p.outSoFar());
    ASSERT_EQ(other.sendTo(relay.ports.first, "other"), 5);
    std::string rejected = "!Packet from invalid host: 127.0.0.1/" + std::to_string(other.port) +
                           "\n  discarded packet: recv counter: 5  size: 5 bytes\n";
    EXPECT_TRUE(seen(rejected)) << "the rejection stayed in a buffer";
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    unlink(path);
    ASSERT_TRUE(clitest::endedCleanly(r));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CliLiveOutput,
    testing::Values(Live{"PipeV", false, "-v", "Received the first packet:\n"},
                    Live{"PipeVV", false, "-vv",
                         "received: recv counter: 0  size: 5 bytes\n  this is the first packet:\n"},
                    Live{"FileV", true, "-v", "Received the first packet:\n"},
                    Live{
                        "FileVV", true, "-vv",
                        "received: recv counter: 0  size: 5 bytes\n  this is the first packet:\n"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Text after a number: taken, with a warning

struct Trailing {
    const char *name;
    std::vector<std::string> args;
    std::string warnings;  // all of standard error
    std::function<void(ExpectedBanner &)> adjust;
};

void PrintTo(const Trailing &c, std::ostream *os) {
    *os << c.name;
}

class CliTrailingText : public testing::TestWithParam<Trailing> {};

TEST_P(CliTrailingText, WarnsAndShowsTheValueTaken) {
    const Trailing &c = GetParam();
    ExpectedBanner expected;
    std::vector<std::string> args = clitest::onOwnPorts(c.args, &expected);
    if (c.adjust) {
        c.adjust(expected);
    }
    Outcome r = clitest::run(args, "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, c.warnings);
    EXPECT_EQ(r.out, clitest::banner(expected) + clitest::commandNotice("quit\n") +
                         clitest::reportOfNothing());
}

std::string warn(const std::string &text) {
    return "tarvic: warning: " + text + "\n";
}

std::vector<std::string> gilbert(const char *c, const char *u, const char *total) {
    return {c, u, total};
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, CliTrailingText,
    testing::Values(
        Trailing{"SpeedSuffix",
                 {"-s", "2M"},
                 warn("-s 2M: text after 2 ignored"),
                 [](ExpectedBanner &b) { b.speed = "2"; }},
        Trailing{"SpeedExponent",
                 {"-s", "1e3"},
                 warn("-s 1e3: text after 1 ignored"),
                 [](ExpectedBanner &b) { b.speed = "1"; }},
        Trailing{"QueueSuffix",
                 {"-q", "8k"},
                 warn("-q 8k: text after 8 ignored"),
                 [](ExpectedBanner &b) { b.queue = "8"; }},
        Trailing{"QueueHexSuffix",
                 {"-q", "0x10k"},
                 warn("-q 0x10k: text after 0x10 ignored"),
                 [](ExpectedBanner &b) { b.queue = "16"; }},
        Trailing{"LossFraction",
                 {"-L", "5.5"},
                 warn("-L 5.5: text after 5 ignored"),
                 [](ExpectedBanner &b) { b.randomLoss = "5"; }},
        Trailing{"BitErrorSuffix",
                 {"-B", "7z"},
                 warn("-B 7z: text after 7 ignored"),
                 [](ExpectedBanner &b) { b.bitError = "7"; }},
        Trailing{"ReorderPercentSign",
                 {"-O", "3%"},
                 warn("-O 3%: text after 3 ignored"),
                 [](ExpectedBanner &b) { b.outOfOrder = "3"; }},
        Trailing{"JitterPercentSign",
                 {"-J", "10%"},
                 warn("-J 10%: text after 10 ignored"),
                 [](ExpectedBanner &b) { b.jitter = "10"; }},
        Trailing{"EtherSuffix",
                 {"-e", "2x"},
                 warn("-e 2x: text after 2 ignored"),
                 [](ExpectedBanner &b) { b.ether = "100"; }},
        Trailing{
            "ConditionalExponentSuffix",
            {"-C", "1e-1x"},
            warn("-C 1e-1x: text after 1e-1 ignored"),
            [](ExpectedBanner &b) { b.gilbert = gilbert("0.100000", "0.000000", "0.000000"); }},
        Trailing{
            "UnconditionalSuffix",
            {"-C", "0.5", "-U", "0.2x"},
            warn("-U 0.2x: text after 0.2 ignored"),
            [](ExpectedBanner &b) { b.gilbert = gilbert("0.500000", "0.200000", "0.125000"); }},
        // The number is named as written, leading blank and all; the text
        // taken is the number without it.
        Trailing{"LeadingBlank",
                 {"-s", " 2M"},
                 warn("-s  2M: text after 2 ignored"),
                 [](ExpectedBanner &b) { b.speed = "2"; }},
        Trailing{"EachOptionItsLine",
                 {"-s", "2M", "-q", "8k"},
                 warn("-s 2M: text after 2 ignored") + warn("-q 8k: text after 8 ignored"),
                 [](ExpectedBanner &b) {
                     b.speed = "2";
                     b.queue = "8";
                 }},
        // The model needs both: -U alone is said to do nothing, once, after
        // the whole line was read.
        Trailing{"UnconditionalWithTextAndAlone",
                 {"-U", "0.2x"},
                 warn("-U 0.2x: text after 0.2 ignored") + warn("-U needs -C"),
                 nullptr},
        Trailing{
            "UnconditionalTwiceAlone", {"-U", "0.2", "-U", "0.3"}, warn("-U needs -C"), nullptr},
        Trailing{
            "UnconditionalBeforeConditional",
            {"-U", "0.2", "-C", "0.5"},
            "",
            [](ExpectedBanner &b) { b.gilbert = gilbert("0.500000", "0.200000", "0.125000"); }},
        Trailing{"WholeNumbersSayNothing",
                 {"-s", "64", "-q", "100", "-L", "5", "-e", "3"},
                 "",
                 [](ExpectedBanner &b) {
                     b.speed = "64";
                     b.queue = "100";
                     b.randomLoss = "5";
                     b.ether = "1000";
                 }}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Probabilities of the two-state model outside 0 < p < 1

struct Probability {
    std::string name;
    std::string letter;
    std::string value;
};

void PrintTo(const Probability &c, std::ostream *os) {
    *os << c.name;
}

class CliProbabilityRefused : public testing::TestWithParam<Probability> {};

TEST_P(CliProbabilityRefused, PrintsTheReasonAndTheUsage) {
    const Probability &c = GetParam();
    Outcome r = clitest::run({"-" + c.letter, c.value});
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, "tarvic: Invalid option: -" + c.letter + " " + c.value + "\n\n");
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

std::vector<Probability> refusedProbabilities() {
    const std::pair<const char *, const char *> values[] = {
        {"One", "1"},
        {"OnePointZero", "1.0"},
        {"AboveOne", "1.5"},
        {"Negative", "-0.2"},
        {"NotANumber", "nan"},
        {"Infinite", "inf"},
        {"NegativeInfinite", "-inf"},
        // Below the least float: it reads as 0.
        {"UnderflowsToZero", "1e-50"},
        {"Zero", "0"},
        // Nearer 1 than float can tell: it reads as 1.
        {"RoundsToOne", "0.99999999"},
        // Refused as a value: no warning comes first.
        {"OneWithText", "1x"},
    };
    std::vector<Probability> cases;
    for (const char *letter : {"C", "U"}) {
        for (const auto &[name, value] : values) {
            cases.push_back(Probability{
                std::string(letter == std::string("C") ? "Conditional" : "Unconditional") + name,
                letter, value});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Values, CliProbabilityRefused, testing::ValuesIn(refusedProbabilities()),
                         testsupport::CaseName());

}  // namespace
