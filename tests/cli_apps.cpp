// Real applications through the link's faults and netem's impairments, each
// started by the test in the test's own network: iperf2 counting the loss
// it was dealt, dig asking again for a query the drop list took, socat's
// datagrams on either side of an MTU, and iperf2 receiving every datagram
// twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"
#include "twowayfixture.h"

using clitest::Outcome;
using clitest::Program;
using nlohmann::json;

namespace {

std::string missingNote(const std::string &name) {
    return name + " is not installed; tools/setup.sh installs it";
}

Outcome quit(Program &p) {
    p.write("quit\n");
    return p.finish(10000);
}

json readJson(const std::string &path) {
    return json::parse(clitest::readFile(path), nullptr, false);
}

std::string portsArg(const std::pair<uint16_t, uint16_t> &ports) {
    return std::to_string(ports.first) + ":" + std::to_string(ports.second);
}

// What an iperf2 UDP server says of a test (-f B: bytes exactly): the bytes
// it received, its lost/total datagrams and those it saw out of order (0
// when it says nothing of them).
struct IperfServer {
    long long bytes = -1;
    long lost = -1;
    long total = -1;
    long outOfOrder = 0;
};

std::optional<IperfServer> iperfServer(const std::string &out) {
    static const std::regex summary(
        R"(sec\s+([0-9]+) Bytes\s+[0-9]+ Bytes/sec\s+[0-9.]+ ms\s+(-?[0-9]+)/\s*([0-9]+) )");
    static const std::regex disorder(R"(([0-9]+) datagrams received out-of-order)");
    std::smatch m;
    if (!std::regex_search(out, m, summary)) {
        return std::nullopt;
    }
    IperfServer s;
    s.bytes = std::stoll(m[1].str());
    s.lost = std::stol(m[2].str());
    s.total = std::stol(m[3].str());
    if (std::regex_search(out, m, disorder)) {
        s.outOfOrder = std::stol(m[1].str());
    }
    return s;
}

// An iperf2 server at a port of its own, a tarvic between a client and it
// with `link`, and the client sending `seconds` of `len`-byte datagrams at
// `rate`. The return link carries the server's report back, so the client
// ends as soon as it has it.
struct IperfRun {
    Outcome tarvic;
    std::string clientOut;
    std::string serverOut;
    int clientStatus = -1;
    std::string logPath;   // tarvic's --log
    std::string jsonPath;  // and --json
};

void runIperf(const twoway::TempDir &dir, const std::vector<std::string> &link,
              const std::string &rate, int len, const std::string &seconds, IperfRun *run) {
    const std::string iperf = twoway::findProgram("iperf");
    const uint16_t serverPort = loopnet::freeUdpPort();
    const std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    twoway::External server({iperf, "-s", "-u", "-f", "B", "-p", std::to_string(serverPort)},
                            dir.file("server.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(serverPort)) << clitest::readFile(dir.file("server.out"));
    run->logPath = dir.file("run.csv");
    run->jsonPath = dir.file("run.json");
    std::vector<std::string> args = {"-p",  portsArg(ports),
                                     "-i",  "127.0.0.1:*",
                                     "-o",  clitest::loopbackWithPort(serverPort),
                                     "--log=" + run->logPath, "--json=" + run->jsonPath};
    args.insert(args.end(), link.begin(), link.end());
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    twoway::External client({iperf, "-c", "127.0.0.1", "-u", "-f", "B", "-p",
                             std::to_string(ports.first), "-b", rate, "-l", std::to_string(len),
                             "-t", seconds},
                            dir.file("client.out"));
    ASSERT_TRUE(client.waitEndBeside(p, 20000, &run->clientStatus));
    run->tarvic = quit(p);
    server.stop();
    run->clientOut = clitest::readFile(dir.file("client.out"));
    run->serverOut = clitest::readFile(dir.file("server.out"));
}

// ---------------------------------------------------------------------------
// iperf2 counts the loss

struct LossCase {
    std::string name;
    std::vector<std::string> link;  // the forward link's loss; the return link's without it
    double share;                   // the loss expected of the link
    int maxRun;                     // the longest run of losses allowed; 0: any
};

class CliAppsIperfLoss : public testing::TestWithParam<LossCase> {};

// iperf2 numbers its datagrams, so its server counts exactly those that
// never came: the count must lie within the binomial's 99 % interval about
// the loss set, and be the very datagrams tarvic's log says it lost. The
// client sends its data first and then its closing datagrams (repeated
// until the server's report comes back), all through the link in the order
// sent, so the first `total` datagrams tarvic numbered are iperf's data.
TEST_P(CliAppsIperfLoss, TheServerCountsTheDatagramsTheLinkLost) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: an iperf server is started";
    }
    if (twoway::findProgram("iperf").empty()) {
        GTEST_SKIP() << missingNote("iperf");
    }
    const LossCase &c = GetParam();
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    IperfRun run;
    runIperf(dir, c.link, "2M", 500, "1.5", &run);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(clitest::endedCleanly(run.tarvic)) << run.tarvic.err;
    EXPECT_EQ(run.clientStatus, 0) << run.clientOut;
    EXPECT_NE(run.clientOut.find("Server Report:"), std::string::npos) << run.clientOut;
    std::optional<IperfServer> s = iperfServer(run.serverOut);
    ASSERT_TRUE(s.has_value()) << run.serverOut;
    // 2 Mb/s of 500 bytes for 1.5 s: 750 datagrams.
    ASSERT_GT(s->total, 650) << run.serverOut;

    // iperf's datagrams are numbered from 0 and its closing one carries
    // the count; tarvic numbers from 1, so the data are those numbered
    // below `total`, and from there on come the closing datagrams. A busy
    // machine may overflow the buffer now and then: iperf counts such a
    // drop too, but it is no draw of the loss.
    long lostData = 0, drawnData = 0, drawn = 0, lostAll = 0, congested = 0, forwardRows = 0;
    long lostInARow = 0, longest = 0;
    for (const clitest::LogFields &row : clitest::logFields(run.logPath)) {
        if (row.field.size() < 7 || row.field[0] != "forward") {
            continue;
        }
        ++forwardRows;
        const std::string &fate = row.field[6];
        const bool lost = fate != "sent";
        congested += fate == "congestion";
        lostAll += lost && fate != "congestion";
        if (std::stol(row.field[1]) < s->total) {
            lostData += lost;
            if (fate != "congestion") {
                drawn += 1;
                drawnData += lost;
                lostInARow = lost ? lostInARow + 1 : 0;
                longest = std::max(longest, lostInARow);
            }
        }
    }
    EXPECT_EQ(lostData, s->lost) << run.serverOut;
    ASSERT_GT(drawn, 600);
    const double n = static_cast<double>(drawn);
    EXPECT_NEAR(static_cast<double>(drawnData) / n, c.share,
                2.576 * sqrt(c.share * (1 - c.share) / n))
        << run.serverOut;
    if (c.maxRun != 0) {
        EXPECT_LE(longest, c.maxRun);
    }
    // At least one closing datagram crossed the link to the server; the
    // report counts what the log does.
    json report = readJson(run.jsonPath);
    ASSERT_TRUE(report.is_object()) << run.tarvic.out;
    const json &forward = report["links"][0];
    EXPECT_GE(forwardRows, s->total);
    EXPECT_EQ(forward["received"]["packets"].get<long>(), forwardRows - congested);
    EXPECT_EQ(forward["congestion"]["packets"].get<long>(), congested);
    EXPECT_EQ(forward["lost"]["packets"].get<long>(), lostAll);
    EXPECT_EQ(report["links"][1]["lost"]["packets"].get<long>(), 0) << run.tarvic.out;
}

// --max-loss-run=2 at 30 %: (p + p²)/(1 + p + p²).
const double kCutShare = (0.3 + 0.09) / (1 + 0.3 + 0.09);

INSTANTIATE_TEST_SUITE_P(
    Links, CliAppsIperfLoss,
    testing::Values(
        LossCase{"NetemDelayLoss",
                 {"-s", "20000", "-q", "16384", "--netem=delay 20ms loss 10%", "--seed=11",
                  "--return=--netem='delay 1ms'"},
                 0.10,
                 0},
        LossCase{"NetemRateQueueModel",
                 {"--netem=delay 20ms loss 10% rate 20mbit", "--seed=12",
                  "--return=--netem='delay 1ms'"},
                 0.10,
                 0},
        LossCase{"FineLossOnTheQueueModel",
                 {"--rate=20mbit", "--queue=packets=200", "--delay=20ms", "--loss=5%",
                  "--seed=13", "--return=--loss=0%"},
                 0.05,
                 0},
        LossCase{"LossRunsCut",
                 {"-s", "20000", "-q", "16384", "--delay=20ms", "--loss=30%", "--max-loss-run=2",
                  "--seed=14",
                  "--return=--loss=0% --max-loss-run=none"},
                 kCutShare,
                 2}),
    [](const testing::TestParamInfo<LossCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// dig asks again

struct DigCase {
    std::string name;
    std::string drop;                // --drop's list on the forward link
    std::vector<std::string> names;  // asked in turn
    size_t timeouts;                 // the tries dig sees go unanswered
    bool answered;                   // every name gets its answer
};

class CliAppsDig : public testing::TestWithParam<DigCase> {};

// dig asks each name in turn, three tries a name, a second apart. The drop
// list takes the forward link's datagrams by number: each one listed is a
// try that dig sees time out and ask again, and the next try is answered;
// three listed in a row are all of a name's tries, and dig gives up. The
// name server hears only the tries that were not dropped.
TEST_P(CliAppsDig, EachDroppedQueryIsAskedAgain) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: a name server is started";
    }
    const std::string dnsmasq = twoway::findProgram("dnsmasq");
    const std::string dig = twoway::findProgram("dig");
    if (dnsmasq.empty() || dig.empty()) {
        GTEST_SKIP() << missingNote(dnsmasq.empty() ? "dnsmasq" : "dig");
    }
    const DigCase &c = GetParam();
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    const uint16_t dnsPort = loopnet::freeUdpPort();
    const std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    // It answers for test.example alone, from the command line.
    twoway::External server(twoway::dnsmasqArgs(dnsmasq, dnsPort, dir, {"/test.example/10.1.2.3"}),
                            dir.file("dnsmasq.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(dnsPort)) << clitest::readFile(dir.file("dnsmasq.out"));
    // The return link copies the forward one's settings: its own drop list
    // is cleared, so that every answer comes back.
    Program p({"-p", portsArg(ports), "-i", "127.0.0.1:*", "-o",
               clitest::loopbackWithPort(dnsPort), "--drop=" + c.drop,
               "--return=--drop=none", "--json=" + dir.file("run.json")});
    ASSERT_TRUE(p.waitServing());
    std::vector<std::string> digArgs = {dig,         "-4",         "@127.0.0.1", "-p",
                                        std::to_string(ports.first), "+tries=3", "+timeout=1",
                                        "+short"};
    digArgs.insert(digArgs.end(), c.names.begin(), c.names.end());
    twoway::External client(digArgs, dir.file("dig.out"));
    int status = -1;
    ASSERT_TRUE(client.waitEndBeside(p, 15000, &status));
    Outcome r = quit(p);
    server.stop();
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;
    const std::string digOut = clitest::readFile(dir.file("dig.out"));
    EXPECT_EQ(twoway::countOf(digOut, "timed out"), c.timeouts) << digOut;
    EXPECT_EQ(twoway::linesEqualTo(digOut, "10.1.2.3"), c.answered ? c.names.size() : 0u)
        << digOut;
    // dig ends with 9 when no server answered a name.
    EXPECT_EQ(status, c.answered ? 0 : 9) << digOut;

    const size_t tries = twoway::countOf(digOut, "timed out") + (c.answered ? c.names.size() : 0);
    const size_t heard = twoway::countOf(clitest::readFile(dir.file("dnsmasq.log")), "query[A] ");
    json report = readJson(dir.file("run.json"));
    ASSERT_TRUE(report.is_object()) << r.out;
    const json &forward = report["links"][0];
    EXPECT_EQ(forward["received"]["packets"].get<size_t>(), tries) << r.out;
    EXPECT_EQ(forward["sent"]["packets"].get<size_t>(), heard) << r.out;
    EXPECT_EQ(heard, tries - c.timeouts);
    EXPECT_EQ(forward["faults"]["dropped_list"]["packets"].get<size_t>(), c.timeouts);
    EXPECT_EQ(forward["lost"]["packets"].get<long>(), 0) << r.out;
    EXPECT_NE(r.out.find("Faults to the datagram:\n  drop list: " + std::to_string(c.timeouts) +
                         " datagrams dropped\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(report["links"][1]["sent"]["packets"].get<size_t>(), heard) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Drops, CliAppsDig,
    testing::Values(DigCase{"FirstQuery", "1", {"one.test.example"}, 1, true},
                    DigCase{"FirstTryOfEachName", "1,3", {"one.test.example", "two.test.example"},
                            2, true},
                    DigCase{"EveryTry", "1-3", {"one.test.example"}, 3, false}),
    [](const testing::TestParamInfo<DigCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// socat's datagrams and the MTU

// socat sends one datagram a run, the whole of a file, from a port of its
// own. --mtu=1280 over IPv4 passes a payload of 1252 bytes and refuses one
// of 1253 on arrival: the receiver gets the small ones, in the order sent,
// and the report's MTU line and the JSON count the rest, none of them
// received by the link.
TEST(CliAppsMtu, OnlyDatagramsWithinTheMtuArrive) {
    const std::string socat = twoway::findProgram("socat");
    if (socat.empty()) {
        GTEST_SKIP() << missingNote("socat");
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    twoway::Server receiver(false);
    const std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Program p({"-p", portsArg(ports), "-i", "127.0.0.1:*", "-o",
               clitest::loopbackWithPort(receiver.port()), "--mtu=1280",
               "--json=" + dir.file("run.json")});
    ASSERT_TRUE(p.waitServing());
    const std::vector<size_t> sizes = {1200, 1252, 1253, 1400, 60, 8000, 1251};
    std::vector<std::string> passed;
    long long refusedBytes = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Each its own bytes, so the receiver's can be told apart.
        const std::string data(sizes[i], static_cast<char>('a' + i));
        const std::string file = dir.write("d" + std::to_string(i), data);
        twoway::External sender({socat, "-u", "OPEN:" + file,
                                 "UDP-SENDTO:127.0.0.1:" + std::to_string(ports.first)},
                                dir.file("socat.out"));
        int status = -1;
        ASSERT_TRUE(sender.waitEndBeside(p, 5000, &status));
        ASSERT_EQ(status, 0) << clitest::readFile(dir.file("socat.out"));
        if (sizes[i] + 28 <= 1280) {
            passed.push_back(data);
        } else {
            refusedBytes += static_cast<long long>(sizes[i]);
        }
    }
    ASSERT_TRUE(receiver.waitCount(passed.size(), 3000));
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;
    std::vector<std::string> got;
    for (const twoway::Heard &h : receiver.heard()) {
        got.push_back(h.data);
    }
    EXPECT_EQ(got, passed);
    const long refused = static_cast<long>(sizes.size() - passed.size());
    EXPECT_NE(r.out.find("Faults to the datagram:\n  mtu: " + std::to_string(refused) +
                         " datagrams above 1280 bytes dropped\n"),
              std::string::npos)
        << r.out;
    json report = readJson(dir.file("run.json"));
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["links"][0]["received"]["packets"].get<size_t>(), passed.size());
    EXPECT_EQ(report["links"][0]["sent"]["packets"].get<size_t>(), passed.size());
    EXPECT_EQ(report["links"][0]["faults"]["mtu"]["packets"].get<long>(), refused);
    EXPECT_EQ(report["links"][0]["faults"]["mtu"]["bytes"].get<long long>(), refusedBytes);
}

// ---------------------------------------------------------------------------
// iperf2 receives every datagram twice

// With duplicate 100 % each datagram leaves with its copy right after it:
// iperf's server counts no loss, twice the client's bytes, and each copy as
// a datagram out of order, the first one's perhaps excepted (the server
// takes its first datagram as the test's start).
TEST(CliAppsDuplicate, TheServerReceivesEveryDatagramTwice) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: an iperf server is started";
    }
    if (twoway::findProgram("iperf").empty()) {
        GTEST_SKIP() << missingNote("iperf");
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    IperfRun run;
    runIperf(dir,
             {"-s", "20000", "--netem=delay 20ms duplicate 100%",
              "--return=--netem='delay 1ms'"},
             "1M", 500, "1", &run);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(clitest::endedCleanly(run.tarvic)) << run.tarvic.err;
    EXPECT_EQ(run.clientStatus, 0) << run.clientOut;
    std::optional<IperfServer> s = iperfServer(run.serverOut);
    ASSERT_TRUE(s.has_value()) << run.serverOut;
    ASSERT_GT(s->total, 200) << run.serverOut;
    EXPECT_EQ(s->lost, 0) << run.serverOut;
    EXPECT_GE(s->bytes, (2 * s->total - 1) * 500) << run.serverOut;
    EXPECT_LE(s->bytes, 2 * s->total * 500) << run.serverOut;
    EXPECT_GE(s->outOfOrder, s->total - 1) << run.serverOut;
    EXPECT_LE(s->outOfOrder, s->total) << run.serverOut;
    // Every datagram the link took was copied, the closing ones too, and both
    // of each pair count as sent.
    json report = readJson(run.jsonPath);
    ASSERT_TRUE(report.is_object()) << run.tarvic.out;
    const long received = report["links"][0]["received"]["packets"].get<long>();
    EXPECT_GE(received, s->total);
    EXPECT_EQ(report["links"][0]["netem"]["duplicated"].get<long>(), received);
    EXPECT_EQ(report["links"][0]["sent"]["packets"].get<long>(), 2 * received);
    EXPECT_NE(run.tarvic.out.find("Netem:\n  duplicate: " + std::to_string(received) +
                                  " copies sent\n"),
              std::string::npos)
        << run.tarvic.out;
}

}  // namespace
