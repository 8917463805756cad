// The flows of a two-way run, end to end: each client the forward link
// accepts gets a socket of its own toward the destination and only its own
// replies; the flow options, the console's flows and rebind, the records,
// and real applications whose clients use several ports at once.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clifixture.h"
#include "flowfixture.h"
#include "testsupport.h"
#include "twowayfixture.h"

using clitest::Clock;
using clitest::Endpoint;
using clitest::Outcome;
using clitest::Program;
using flowtest::Crowd;
using flowtest::FlowRun;
using flowtest::Listing;
using twoway::Heard;
using twoway::Reports;

namespace {

Outcome quit(Program &p) {
    p.write("quit\n");
    return p.finish(10000);
}

// The port the server heard data from; 0 when it never heard it.
uint16_t portHeard(const twoway::Server &server, const std::string &data) {
    for (const Heard &h : server.heard()) {
        if (h.data == data) {
            return h.fromPort;
        }
    }
    return 0;
}

// The client sends data and waits for the echo: the port the server heard
// it from, or 0 when the echo did not come back whole.
uint16_t exchange(Program &p, const FlowRun &run, const twoway::Client &client,
                  const std::string &data) {
    if (client.send(data) != static_cast<long>(data.size())) {
        return 0;
    }
    char buf[2048];
    long n = p.receiveWithin(client.fd(), buf, sizeof buf, 5000);
    if (n != static_cast<long>(data.size()) || std::string(buf, static_cast<size_t>(n)) != data) {
        return 0;
    }
    return portHeard(run.server, data);
}

// Nothing reaches the client within ms, tarvic's output collected meanwhile.
bool nothingReaches(Program &p, const twoway::Client &client, int ms = 150) {
    char buf[2048];
    return p.receiveWithin(client.fd(), buf, sizeof buf, ms) < 0;
}

std::string missingNote(const std::string &name) {
    return name + " is not installed; tools/setup.sh installs it";
}

// n ports that no socket holds now, all below the range the kernel hands
// out for port 0, so that no socket bound meanwhile (a flow's, say) can
// take one of them; empty when they cannot be had.
std::vector<uint16_t> portsBelowAutobind(size_t n) {
    unsigned low = 0;
    unsigned high = 0;
    FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (range != nullptr) {
        if (fscanf(range, "%u %u", &low, &high) != 2) {
            low = 0;
        }
        fclose(range);
    }
    std::vector<uint16_t> ports;
    for (unsigned port = low > 0 ? low - 1 : 0; port > 1024 && ports.size() < n; --port) {
        uint16_t bound = 0;
        int fd = loopnet::udpSocketOn("0.0.0.0", static_cast<uint16_t>(port), &bound);
        if (fd >= 0) {
            close(fd);
            ports.push_back(static_cast<uint16_t>(port));
        }
    }
    if (ports.size() < n) {
        ports.clear();
    }
    return ports;
}

// ---------------------------------------------------------------------------
// Replies to their own client

struct Pair {
    const char *name;
    std::vector<std::string> extra;
    std::string back;  // the return link's options
};

void PrintTo(const Pair &c, std::ostream *os) {
    *os << c.name;
}

class CliFlowsPair : public testing::TestWithParam<Pair> {};

// The first client's reply leaves tarvic after the second client has sent: it
// still goes to the first, and the second hears only its own.
TEST_P(CliFlowsPair, EachReplyReachesItsOwnClient) {
    const Pair &c = GetParam();
    FlowRun run;
    Crowd crowd(run.receivePort(), 2);
    ASSERT_TRUE(crowd.connected());
    Program p(run.args(c.extra, c.back));
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(crowd[0].send("from A"), 6);
    clitest::sleepMs(10);
    ASSERT_EQ(crowd[1].send("from B"), 6);
    ASSERT_TRUE(twoway::waitUntil(p, [&] {
        crowd.collect();
        return crowd.total() >= 2;
    }));
    // A reply gone astray would come as soon as the right one.
    p.stillRunningAfter(100);
    crowd.collect();
    EXPECT_EQ(crowd.got(0), std::vector<std::string>{"from A"});
    EXPECT_EQ(crowd.got(1), std::vector<std::string>{"from B"});
    // Each came to the server from a socket of its own, the first by the
    // send port.
    EXPECT_EQ(portHeard(run.server, "from A"), run.sendPort());
    uint16_t second = portHeard(run.server, "from B");
    EXPECT_NE(second, 0);
    EXPECT_NE(second, run.sendPort());
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.back->sPacket, 2);
    EXPECT_EQ(rep.back->rejPack, 0);
}

INSTANTIATE_TEST_SUITE_P(Delays, CliFlowsPair,
                         testing::Values(Pair{"DelayedForward", {"-d", "0.05"}, "-d 0"},
                                         Pair{"DelayedReturn", {}, "-d 0.05"},
                                         Pair{"DelayedBoth", {"-d", "0.03"}, ""}),
                         testsupport::CaseName());

// Fifty clients at once through loss both ways: whatever comes back to a
// client is its own, once, and every count of the run adds up to what the
// clients sent and the server heard.
TEST(CliFlows, FiftyClientsThroughLossGetOnlyTheirOwnReplies) {
    FlowRun run;
    const size_t n = 50;
    const int rounds = 4;
    Crowd crowd(run.receivePort(), n);
    ASSERT_TRUE(crowd.connected());
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    // A buffer that holds all the requests at once: none is refused for
    // want of room.
    Program p(run.args({"-d", "0.02", "-L", "10", "-q", "16384", "--seed=11", "--json=" + json},
                       "-L 10"));
    ASSERT_TRUE(p.waitServing());
    std::vector<std::vector<std::string>> sent(n);
    std::vector<uint64_t> sentBytes(n, 0);
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < n; ++i) {
            std::string data =
                flowtest::tagged(i, r, 20 + (i * 7 + static_cast<size_t>(r) * 13) % 60);
            ASSERT_EQ(crowd[i].send(data), static_cast<long>(data.size()));
            sent[i].push_back(data);
            sentBytes[i] += data.size();
        }
        clitest::sleepMs(5);
        crowd.collect();
    }
    ASSERT_TRUE(flowtest::settle(p, [&] {
        crowd.collect();
        return std::make_pair(run.server.count(), crowd.total());
    }));
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    crowd.collect();

    std::vector<Heard> heard = run.server.heard();
    std::map<std::string, int> heardTimes;
    for (const Heard &h : heard) {
        heardTimes[h.data] += 1;
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        std::set<std::string> distinct(crowd.got(i).begin(), crowd.got(i).end());
        EXPECT_EQ(distinct.size(), crowd.got(i).size()) << "a reply came twice";
        for (const std::string &g : crowd.got(i)) {
            EXPECT_EQ(flowtest::clientOf(g), static_cast<long>(i)) << "another's reply: " << g;
            EXPECT_EQ(std::count(sent[i].begin(), sent[i].end(), g), 1) << g;
            EXPECT_EQ(heardTimes[g], 1) << "a reply the server never sent: " << g;
        }
    }
    const long total = static_cast<long>(n) * rounds;
    const long s = static_cast<long>(heard.size());
    const long k = static_cast<long>(crowd.total());
    // The seed loses some each way: otherwise the checks above see no loss.
    EXPECT_LT(s, total);
    EXPECT_LT(k, s);
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->rPacket, total);
    EXPECT_EQ(rep.forward->sPacket, s);
    EXPECT_EQ(rep.forward->lost, total - s);
    EXPECT_EQ(rep.back->rPacket, s);
    EXPECT_EQ(rep.back->sPacket, k);
    EXPECT_EQ(rep.back->lost, s - k);
    for (const clitest::Report *one : {&*rep.forward, &*rep.back}) {
        EXPECT_EQ(one->rejPack, 0);
        EXPECT_EQ(one->congPack, 0);
    }

    // The report's flows: one a client, each with what its client sent and
    // what the server answered it, on a socket of its own.
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    const nlohmann::json &f = j["flows"];
    EXPECT_EQ(f["open"], n);
    EXPECT_EQ(f["opened"], n);
    EXPECT_EQ(f["closed_idle"], 0);
    EXPECT_EQ(f["refused_too_many"], 0);
    EXPECT_EQ(f["refused_no_port"], 0);
    EXPECT_EQ(f["rejected_replies"], 0);
    ASSERT_EQ(f["flows"].size(), n);
    std::set<uint16_t> localPorts;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const nlohmann::json *one = flowtest::jsonFlowOf(j, crowd[i].port());
        ASSERT_NE(one, nullptr);
        EXPECT_EQ((*one)["client"]["address"], "127.0.0.1");
        EXPECT_EQ((*one)["forward"]["packets"], rounds);
        EXPECT_EQ((*one)["forward"]["bytes"], sentBytes[i]);
        uint16_t local = (*one)["local_port"];
        localPorts.insert(local);
        long answered = 0;
        uint64_t answeredBytes = 0;
        for (const Heard &h : heard) {
            if (flowtest::clientOf(h.data) == static_cast<long>(i)) {
                EXPECT_EQ(h.fromPort, local) << h.data;
                answered += 1;
                answeredBytes += h.data.size();
            }
        }
        EXPECT_EQ((*one)["replies"]["packets"], answered);
        EXPECT_EQ((*one)["replies"]["bytes"], answeredBytes);
        EXPECT_EQ((*one)["rejected"], 0);
        if ((*one)["id"] == 1) {
            EXPECT_EQ(local, run.sendPort());
        }
    }
    EXPECT_EQ(localPorts.size(), n);
}

// With --any-server-port a datagram from another port of the destination
// host is a reply of the flow whose socket it reached, and that flow's next
// datagrams go to that port; the other flows keep theirs. Without it, the
// datagram is a stranger's.
class CliFlowsAnyPort : public testing::TestWithParam<bool> {};

TEST_P(CliFlowsAnyPort, AReplyFromAnotherPortMovesOnlyItsFlow) {
    bool any = GetParam();
    FlowRun run;
    twoway::Server other(false);
    Crowd crowd(run.receivePort(), 2);
    ASSERT_TRUE(crowd.connected());
    std::vector<std::string> extra = {"-v"};
    if (any) {
        extra.push_back("--any-server-port");
    }
    Program p(run.args(extra));
    ASSERT_TRUE(p.waitServing());
    uint16_t portA = exchange(p, run, crowd[0], "a1");
    uint16_t portB = exchange(p, run, crowd[1], "b1");
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);
    // The other server answers A's flow from its own port.
    ASSERT_EQ(testsupport::sendTo(other.fd(), portA, "moved", 5), 5);
    char buf[64];
    long n = p.receiveWithin(crowd[0].fd(), buf, sizeof buf, any ? 5000 : 200);
    if (any) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0L))), "moved");
    } else {
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(p.waitForOutput("[return] !Packet from invalid host: 127.0.0.1/" +
                                    std::to_string(other.port()) + "\n"))
            << p.outputSoFar();
    }
    EXPECT_TRUE(nothingReaches(p, crowd[1]));
    ASSERT_EQ(crowd[0].send("a2"), 2);
    ASSERT_EQ(crowd[1].send("b2"), 2);
    twoway::Server &aGoesTo = any ? other : run.server;
    EXPECT_TRUE(twoway::waitUntil(p, [&] { return portHeard(aGoesTo, "a2") != 0; }));
    EXPECT_TRUE(twoway::waitUntil(p, [&] { return portHeard(run.server, "b2") != 0; }));
    EXPECT_EQ(portHeard(aGoesTo, "a2"), portA);
    EXPECT_EQ(portHeard(any ? run.server : other, "a2"), 0) << "it went both ways";
    EXPECT_EQ(portHeard(run.server, "b2"), portB);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.back) << r.out;
    EXPECT_EQ(rep.back->rejPack, any ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, CliFlowsAnyPort, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "AnyServerPort" : "OnlyItsPort");
                         });

// ---------------------------------------------------------------------------
// The flow timeout

// A flow idle for the timeout closes: the listing loses it, a reply to its
// port afterwards is rejected and counted, and its client's next datagram
// opens a new flow on the send port.
TEST(CliFlows, AnIdleFlowClosesAndALateReplyIsRejected) {
    FlowRun run;
    Crowd crowd(run.receivePort(), 1);
    ASSERT_TRUE(crowd.connected());
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    Program p(run.args({"-v", "--flow-timeout=0.5", "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(exchange(p, run, crowd[0], "hello"), run.sendPort());
    // The flow is active until the echo has reached tarvic, after the
    // server sent it.
    Clock::time_point replied = run.server.heard().at(0).repliedAt;
    std::optional<Listing> l = flowtest::listFlows(p);
    ASSERT_TRUE(l.has_value()) << p.outputSoFar();
    ASSERT_EQ(l->open, 1u);
    ASSERT_EQ(l->flows.size(), 1u);
    EXPECT_EQ(l->flows[0].id, 1u);
    EXPECT_EQ(l->flows[0].clientPort, crowd[0].port());
    EXPECT_EQ(l->flows[0].port, run.sendPort());
    EXPECT_EQ(l->flows[0].forwardPackets, 1u);
    EXPECT_EQ(l->flows[0].forwardBytes, 5u);
    EXPECT_EQ(l->flows[0].replyPackets, 1u);
    EXPECT_EQ(l->flows[0].replyBytes, 5u);
    EXPECT_LE(l->flows[0].idle, l->flows[0].age);

    // Listed until it closes, then no more.
    bool closed = false;
    int closedAfterMs = 0;
    while (!closed && clitest::msSince(replied) < 5000) {
        p.stillRunningAfter(30);
        std::optional<Listing> now = flowtest::listFlows(p);
        ASSERT_TRUE(now.has_value()) << p.outputSoFar();
        closed = now->open == 0;
        closedAfterMs = clitest::msSince(replied);
    }
    ASSERT_TRUE(closed) << p.outputSoFar();
    // Idle from the echo on: it cannot have closed before its time.
    EXPECT_GE(closedAfterMs, 500);

    ASSERT_EQ(run.serverSends(run.sendPort(), "late"), 4);
    ASSERT_TRUE(clitest::waitAllRead(run.sendPort()));
    EXPECT_TRUE(nothingReaches(p, crowd[0]));
    EXPECT_TRUE(p.waitForOutput("[return] !Reply for no open flow: 127.0.0.1/" +
                                std::to_string(run.server.port()) + "\n"))
        << p.outputSoFar();

    // The same client again: a new flow, which takes the send port back.
    EXPECT_EQ(exchange(p, run, crowd[0], "again"), run.sendPort());
    l = flowtest::listFlows(p);
    ASSERT_TRUE(l.has_value()) << p.outputSoFar();
    ASSERT_EQ(l->flows.size(), 1u);
    EXPECT_EQ(l->flows[0].id, 2u);
    EXPECT_EQ(l->flows[0].forwardPackets, 1u);

    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.back) << r.out;
    EXPECT_EQ(rep.back->rejPack, 1);
    EXPECT_EQ(rep.back->rejBytes, 4);
    EXPECT_EQ(rep.back->sPacket, 2);
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    EXPECT_EQ(j["flows"]["opened"], 2);
    EXPECT_EQ(j["flows"]["closed_idle"], 1);
    EXPECT_EQ(j["flows"]["rejected_replies"], 1);
    EXPECT_EQ(j["links"][1]["rejected"]["packets"], 1);
    ASSERT_EQ(j["flows"]["flows"].size(), 2u);
    EXPECT_EQ(j["flows"]["flows"][0]["id"], 1);
    EXPECT_EQ(j["flows"]["flows"][0]["open"], false);
    EXPECT_EQ(j["flows"]["flows"][0]["forward"]["packets"], 1);
    EXPECT_EQ(j["flows"]["flows"][1]["id"], 2);
    EXPECT_EQ(j["flows"]["flows"][1]["open"], true);
}

// A datagram either way is activity: a flow busier than its timeout stays
// the one flow, whichever side keeps it busy.
class CliFlowsActivity : public testing::TestWithParam<bool> {};

TEST_P(CliFlowsActivity, KeepsTheFlowOpen) {
    bool serverPushes = GetParam();
    FlowRun run;
    Crowd crowd(run.receivePort(), 1);
    ASSERT_TRUE(crowd.connected());
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    Program p(run.args({"--flow-timeout=0.6", "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(exchange(p, run, crowd[0], "open"), run.sendPort());
    // Twice the timeout in all, a sixth of it between two datagrams.
    const int beats = 12;
    for (int i = 0; i < beats; ++i) {
        p.stillRunningAfter(100);
        std::string data = "beat" + std::to_string(i);
        if (serverPushes) {
            ASSERT_EQ(run.serverSends(run.sendPort(), data), static_cast<long>(data.size()));
            char buf[64];
            long n = p.receiveWithin(crowd[0].fd(), buf, sizeof buf, 5000);
            ASSERT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0L))), data);
        } else {
            ASSERT_EQ(exchange(p, run, crowd[0], data), run.sendPort());
        }
    }
    std::optional<Listing> l = flowtest::listFlows(p);
    ASSERT_TRUE(l.has_value()) << p.outputSoFar();
    ASSERT_EQ(l->flows.size(), 1u);
    EXPECT_EQ(l->flows[0].id, 1u);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    EXPECT_EQ(j["flows"]["opened"], 1);
    EXPECT_EQ(j["flows"]["closed_idle"], 0);
    EXPECT_EQ(j["flows"]["rejected_replies"], 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, CliFlowsActivity, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "ServerPushes" : "ClientSends");
                         });

// ---------------------------------------------------------------------------
// Clients refused

// One client more than --max-flows is refused, every datagram of it counted
// as rejected, and said at most once a second; the flows open go on.
TEST(CliFlows, AClientBeyondMaxFlowsIsRefused) {
    FlowRun run;
    Crowd crowd(run.receivePort(), 3);
    ASSERT_TRUE(crowd.connected());
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    Program p(run.args({"-v", "--max-flows=2", "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_NE(exchange(p, run, crowd[0], "a1"), 0);
    ASSERT_NE(exchange(p, run, crowd[1], "b1"), 0);
    const std::string said = "!Too many flows (--max-flows=2): client refused: 127.0.0.1/" +
                             std::to_string(crowd[2].port()) + "\n";
    long refusedBytes = 0;
    for (int i = 0; i < 5; ++i) {
        std::string data = flowtest::tagged(2, i);
        ASSERT_EQ(crowd[2].send(data), static_cast<long>(data.size()));
        refusedBytes += static_cast<long>(data.size());
    }
    ASSERT_TRUE(clitest::waitAllRead(run.receivePort()));
    EXPECT_TRUE(nothingReaches(p, crowd[2]));
    EXPECT_TRUE(p.waitForOutput(said));
    EXPECT_EQ(twoway::countOf(p.outputSoFar(), said), 1u) << p.outputSoFar();
    // A second later it is said again.
    p.stillRunningAfter(1100);
    std::string last = flowtest::tagged(2, 5);
    ASSERT_EQ(crowd[2].send(last), static_cast<long>(last.size()));
    refusedBytes += static_cast<long>(last.size());
    ASSERT_TRUE(clitest::waitAllRead(run.receivePort()));
    EXPECT_TRUE(p.waitForOutput(said, 5000, p.outputSoFar().find(said) + 1));
    EXPECT_EQ(twoway::countOf(p.outputSoFar(), said), 2u) << p.outputSoFar();
    EXPECT_NE(exchange(p, run, crowd[0], "a2"), 0);
    EXPECT_NE(exchange(p, run, crowd[1], "b2"), 0);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    for (const Heard &h : run.server.heard()) {
        EXPECT_NE(flowtest::clientOf(h.data), 2) << "the refused client got through";
    }
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward) << r.out;
    EXPECT_EQ(rep.forward->rejPack, 6);
    EXPECT_EQ(rep.forward->rejBytes, refusedBytes);
    EXPECT_EQ(rep.forward->sPacket, 4);
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    EXPECT_EQ(j["flows"]["refused_too_many"], 6);
    EXPECT_EQ(j["flows"]["opened"], 2);
    EXPECT_EQ(j["flows"]["max"], 2);
    EXPECT_EQ(flowtest::jsonFlowOf(j, crowd[2].port()), nullptr);
}

// ---------------------------------------------------------------------------
// Rebind

// After a rebind the server hears each flow from a new port; what it sends
// to a port a flow left reaches no one and is counted. A named client's
// flow alone moves; a client with no flow is said to have none.
TEST(CliFlows, RebindMovesFlowsToNewPorts) {
    FlowRun run;
    Crowd crowd(run.receivePort(), 2);
    ASSERT_TRUE(crowd.connected());
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    Program p(run.args({"-v", "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    uint16_t a1 = exchange(p, run, crowd[0], "a1");
    uint16_t b1 = exchange(p, run, crowd[1], "b1");
    ASSERT_EQ(a1, run.sendPort());
    ASSERT_NE(b1, 0);

    ASSERT_TRUE(flowtest::command(p, "rebind", "rebound 2 flows\n")) << p.outputSoFar();
    uint16_t a2 = exchange(p, run, crowd[0], "a2");
    uint16_t b2 = exchange(p, run, crowd[1], "b2");
    ASSERT_NE(a2, 0);
    ASSERT_NE(b2, 0);
    EXPECT_EQ((std::set<uint16_t>{a1, b1, a2, b2}.size()), 4u);

    // The send port, left by the first flow, is no one's now; the second
    // flow's old socket still counts what reaches it.
    ASSERT_EQ(run.serverSends(a1, "old-a"), 5);
    ASSERT_EQ(run.serverSends(b1, "old-b"), 5);
    ASSERT_TRUE(clitest::waitAllRead(a1));
    ASSERT_TRUE(clitest::waitAllRead(b1));
    EXPECT_TRUE(nothingReaches(p, crowd[0]));
    EXPECT_TRUE(nothingReaches(p, crowd[1], 10));
    std::string server = "127.0.0.1/" + std::to_string(run.server.port()) + "\n";
    EXPECT_TRUE(p.waitForOutput("[return] !Reply for no open flow: " + server)) << p.outputSoFar();
    EXPECT_TRUE(p.waitForOutput("[return] !Reply to a port its flow left: " + server))
        << p.outputSoFar();
    std::optional<Listing> l = flowtest::listFlows(p);
    ASSERT_TRUE(l.has_value()) << p.outputSoFar();
    const flowtest::ListedFlow *fa = flowtest::listedClient(*l, crowd[0].port());
    const flowtest::ListedFlow *fb = flowtest::listedClient(*l, crowd[1].port());
    ASSERT_TRUE(fa != nullptr && fb != nullptr) << p.outputSoFar();
    EXPECT_EQ(fa->port, a2);
    EXPECT_EQ(fa->rejected, 0u);
    EXPECT_EQ(fb->port, b2);
    EXPECT_EQ(fb->rejected, 1u);

    // One client by name, in either spelling: only its flow moves.
    ASSERT_TRUE(flowtest::command(p, "rebind 127.0.0.1:" + std::to_string(crowd[1].port()),
                                  "rebound 1 flow\n"))
        << p.outputSoFar();
    EXPECT_EQ(exchange(p, run, crowd[0], "a3"), a2);
    uint16_t b3 = exchange(p, run, crowd[1], "b3");
    EXPECT_NE(b3, 0);
    EXPECT_EQ((std::set<uint16_t>{a1, b1, a2, b2, b3}.size()), 5u);
    ASSERT_TRUE(flowtest::command(p, "rebind 127.0.0.1/" + std::to_string(crowd[0].port()),
                                  "rebound 1 flow\n"))
        << p.outputSoFar();
    uint16_t a4 = exchange(p, run, crowd[0], "a4");
    EXPECT_NE(a4, 0);
    EXPECT_NE(a4, a2);
    EXPECT_EQ(exchange(p, run, crowd[1], "b4"), b3);

    ASSERT_TRUE(flowtest::command(p, "rebind 1.2.3.4:9", "rebind: no flow of 1.2.3.4/9\n"))
        << p.outputSoFar();
    ASSERT_TRUE(flowtest::command(p, "rebind [::1]:9", "rebind: no flow of [::1]/9\n"))
        << p.outputSoFar();
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.back) << r.out;
    EXPECT_EQ(rep.back->rejPack, 2);
    EXPECT_EQ(rep.back->rejBytes, 10);
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    EXPECT_EQ(j["flows"]["rejected_replies"], 2);
    EXPECT_EQ(j["flows"]["opened"], 2);
    const nlohmann::json *jb = flowtest::jsonFlowOf(j, crowd[1].port());
    ASSERT_NE(jb, nullptr);
    EXPECT_EQ((*jb)["rejected"], 1);
    EXPECT_EQ((*jb)["local_port"], b3);
}

// ---------------------------------------------------------------------------
// --flow-ports

struct PortRange {
    const char *name;
    uint16_t size;                // ports in the range
    std::vector<uint16_t> taken;  // of them, held by a socket of the test's
    size_t clients;
    size_t refused;  // the last ones, for want of a port
};

void PrintTo(const PortRange &c, std::ostream *os) {
    *os << c.name;
}

class CliFlowsPorts : public testing::TestWithParam<PortRange> {};

// The first flow has the send port and each later one a port of the range
// not held elsewhere; a client for whom none is left is refused and counted,
// and the flows already open go on.
TEST_P(CliFlowsPorts, LaterFlowsTakeTheRange) {
    const PortRange &c = GetParam();
    FlowRun run;
    Crowd crowd(run.receivePort(), c.clients);
    ASSERT_TRUE(crowd.connected());
    uint16_t low = flowtest::freePortRun(c.size);
    ASSERT_NE(low, 0);
    uint16_t high = static_cast<uint16_t>(low + c.size - 1);
    std::vector<std::unique_ptr<flowtest::HeldPort>> holders;
    std::set<uint16_t> held;
    for (uint16_t k : c.taken) {
        uint16_t port = static_cast<uint16_t>(low + k);
        holders.push_back(std::make_unique<flowtest::HeldPort>(port));
        ASSERT_TRUE(holders.back()->held());
        held.insert(port);
    }
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    Program p(run.args({"-v", "--flow-ports=" + std::to_string(low) + "-" + std::to_string(high),
                        "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    const size_t accepted = c.clients - c.refused;
    std::set<uint16_t> ranged;
    for (size_t i = 0; i < c.clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        std::string data = flowtest::tagged(i, 0);
        if (i >= accepted) {
            ASSERT_EQ(crowd[i].send(data), static_cast<long>(data.size()));
            ASSERT_TRUE(clitest::waitAllRead(run.receivePort()));
            EXPECT_TRUE(nothingReaches(p, crowd[i]));
            EXPECT_TRUE(p.waitForOutput("!No port left for a new flow: client refused: 127.0.0.1/" +
                                        std::to_string(crowd[i].port()) + "\n"))
                << p.outputSoFar();
            continue;
        }
        uint16_t port = exchange(p, run, crowd[i], data);
        if (i == 0) {
            EXPECT_EQ(port, run.sendPort());
            continue;
        }
        EXPECT_GE(port, low);
        EXPECT_LE(port, high);
        EXPECT_EQ(held.count(port), 0u) << "a port held elsewhere";
        ranged.insert(port);
    }
    EXPECT_EQ(ranged.size(), accepted - 1);
    // The relay goes on for the flows it has.
    for (size_t i = 0; i < accepted; ++i) {
        EXPECT_NE(exchange(p, run, crowd[i], flowtest::tagged(i, 1)), 0) << "client " << i;
    }
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.forward->rejPack, static_cast<long>(c.refused));
    EXPECT_EQ(rep.back->sPacket, static_cast<long>(2 * accepted));
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    EXPECT_EQ(j["flows"]["opened"], accepted);
    EXPECT_EQ(j["flows"]["refused_no_port"], c.refused);
}

INSTANTIATE_TEST_SUITE_P(Ranges, CliFlowsPorts,
                         testing::Values(PortRange{"ThreeFlowsInARangeOfThree", 3, {}, 4, 0},
                                         PortRange{"AHeldPortIsPassedOver", 2, {0}, 2, 0},
                                         PortRange{"OnePortForThreeClients", 1, {}, 3, 1}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// Bad input

struct BadFlowOption {
    const char *name;
    std::string option;  // the option refused, as given
    std::string reason;  // what the "Invalid option" line says of it
    std::vector<std::string> others = {};
};

void PrintTo(const BadFlowOption &c, std::ostream *os) {
    *os << c.name;
}

class CliFlowsBadOption : public testing::TestWithParam<BadFlowOption> {};

TEST_P(CliFlowsBadOption, PrintsTheReasonAndTheUsage) {
    const BadFlowOption &c = GetParam();
    std::vector<std::string> args = c.others;
    args.insert(args.begin(), c.option);
    args.push_back("--return");
    Outcome r = clitest::run(args, "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, "tarvic: Invalid option: " + c.option + ": " + c.reason + "\n\n");
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

const char kSeconds[] = "seconds, more than 0 and at most 86400";
const char kWhole[] = "a whole number of flows, 1 to 1000000";
const char kTwoPorts[] = "two ports LOW-HIGH, each 1 to 65535";
const char kHoldsPort[] = "holds a port of -p";

INSTANTIATE_TEST_SUITE_P(
    Options, CliFlowsBadOption,
    testing::Values(
        BadFlowOption{"TimeoutZero", "--flow-timeout=0", kSeconds},
        // Kept to the millisecond: less than half of one is none.
        BadFlowOption{"TimeoutBelowAMillisecond", "--flow-timeout=0.0004", kSeconds},
        BadFlowOption{"TimeoutNegative", "--flow-timeout=-1", kSeconds},
        BadFlowOption{"TimeoutAboveADay", "--flow-timeout=86400.5", kSeconds},
        BadFlowOption{"TimeoutWithUnit", "--flow-timeout=2s", kSeconds},
        BadFlowOption{"TimeoutEmpty", "--flow-timeout=", kSeconds},
        BadFlowOption{"TimeoutNotANumber", "--flow-timeout=nan", kSeconds},
        BadFlowOption{"MaxFlowsZero", "--max-flows=0", "at least one flow"},
        BadFlowOption{"MaxFlowsNegative", "--max-flows=-3", kWhole},
        BadFlowOption{"MaxFlowsTooMany", "--max-flows=1000001", kWhole},
        BadFlowOption{"MaxFlowsEmpty", "--max-flows=", kWhole},
        // Nothing may follow the number, not even what a C library would
        // stop at.
        BadFlowOption{"MaxFlowsFraction", "--max-flows=2.5", kWhole},
        BadFlowOption{"MaxFlowsTrailing", "--max-flows=8x", kWhole},
        BadFlowOption{"MaxFlowsSpaced", "--max-flows= 8", kWhole},
        BadFlowOption{"PortsUpsideDown", "--flow-ports=5000-4000",
                      "the first port is above the last"},
        BadFlowOption{"PortsOneNumber", "--flow-ports=5000", kTwoPorts},
        BadFlowOption{"PortsFromZero", "--flow-ports=0-10", kTwoPorts},
        BadFlowOption{"PortsBeyond", "--flow-ports=65535-65536", kTwoPorts},
        BadFlowOption{"PortsNoHigh", "--flow-ports=5000-", kTwoPorts},
        BadFlowOption{"PortsWords", "--flow-ports=low-high", kTwoPorts},
        BadFlowOption{"PortsFraction", "--flow-ports=5000.5-6000", kTwoPorts},
        BadFlowOption{"PortsTrailing", "--flow-ports=5000-6000x", kTwoPorts},
        BadFlowOption{"PortsSpaced", "--flow-ports=5000 - 6000", kTwoPorts},
        // The run's own ports cannot be a flow's, -p given after it or not at all.
        BadFlowOption{
            "PortsHoldTheReceivePort", "--flow-ports=4990-5000", kHoldsPort, {"-p", "5000:5001"}},
        BadFlowOption{"PortsHoldTheSendPort",
                      "--flow-ports=5001-5010",
                      kHoldsPort,
                      {"-v", "-p", "5000:5001"}},
        BadFlowOption{"PortsHoldTheDefaultPorts", "--flow-ports=41190-41199", kHoldsPort}),
    testsupport::CaseName());

// A flow option without --return changes nothing, and says so.
TEST(CliFlows, FlowOptionsWithoutReturnAreIgnored) {
    clitest::Relay relay;
    for (const char *option : {"--max-flows=5", "--any-server-port"}) {
        SCOPED_TRACE(option);
        std::string name = std::string(option).substr(2, std::string(option).find('=') - 2);
        Outcome r = clitest::run(relay.args({option}), "quit\n");
        ASSERT_TRUE(clitest::exitedWith(r, 0));
        EXPECT_EQ(r.err,
                  "tarvic: warning: --" + name + ": a run has flows only with --return; ignored\n");
        EXPECT_EQ(r.out, clitest::banner(relay.banner()) + clitest::commandNotice("quit\n") +
                             clitest::reportOfNothing());
    }
}

struct Refused {
    const char *name;
    bool withReturn;
    std::string line;
    std::string said;  // on standard error, after "tarvic: "
};

void PrintTo(const Refused &c, std::ostream *os) {
    *os << c.name;
}

class CliFlowsRefusedCommand : public testing::TestWithParam<Refused> {};

// A console line not taken says why in one line and the run goes on.
TEST_P(CliFlowsRefusedCommand, SaysWhyInOneLine) {
    const Refused &c = GetParam();
    FlowRun run(false);
    std::vector<std::string> args = run.args();
    if (!c.withReturn) {
        args.erase(std::find(args.begin(), args.end(), "--return"));
    }
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.write(c.line + "\n"));
    EXPECT_TRUE(p.waitErrorOutput("\n")) << p.errSoFar();
    // Still running: the help comes after it.
    ASSERT_TRUE(flowtest::command(p, "help", "help                  this list\n"));
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "tarvic: " + c.said + "\n");
    EXPECT_EQ(r.out.find("flows: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rebound"), std::string::npos) << r.out;
}

const char kOnlyWithReturn[] = "there are flows only with --return";

INSTANTIATE_TEST_SUITE_P(
    Lines, CliFlowsRefusedCommand,
    testing::Values(
        Refused{"FlowsWithoutReturn", false, "flows", std::string("flows: ") + kOnlyWithReturn},
        Refused{"RebindWithoutReturn", false, "rebind", std::string("rebind: ") + kOnlyWithReturn},
        Refused{"RebindOneWithoutReturn", false, "rebind 127.0.0.1:5000",
                std::string("rebind: ") + kOnlyWithReturn},
        Refused{"FlowsWithAWord", true, "flows all", "flows: nothing may follow \"flows\""},
        Refused{"RebindTwoClients", true, "rebind 127.0.0.1:5000 127.0.0.1:5001",
                "rebind: rebind takes one client at most"},
        Refused{"RebindAName", true, "rebind localhost:5000",
                "rebind: not a client address with its port: localhost:5000"},
        Refused{"RebindNoPort", true, "rebind 127.0.0.1",
                "rebind: not a client address with its port: 127.0.0.1"},
        Refused{"RebindPortZero", true, "rebind 127.0.0.1:0",
                "rebind: not a client address with its port: 127.0.0.1:0"},
        Refused{"RebindIpv6WithoutBrackets", true, "rebind ::1:5000",
                "rebind: not a client address with its port: ::1:5000"}),
    testsupport::CaseName());

// A schedule may list and rebind the flows of a two-way run; in a run
// without them the file is refused before the run starts.
TEST(CliFlows, ScheduleListsFlowsOnlyWithReturn) {
    clitest::ScratchDir dir;
    std::string path = dir.write("flows.txt", "0.05 flows\n0.06 rebind\n");
    FlowRun run(false);
    Program p(run.args({"--schedule=" + path, "--max-flows=7"}));
    ASSERT_TRUE(p.waitServing());
    EXPECT_TRUE(p.waitForOutput("flows: 0 open, at most 7\nrebound 0 flows\n")) << p.outputSoFar();
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));

    clitest::Relay relay;
    Outcome refused = clitest::run(relay.args({"--schedule=" + path}), "quit\n");
    ASSERT_TRUE(clitest::exitedWith(refused, 1));
    EXPECT_EQ(refused.err, "tarvic: " + path + ":1: " + kOnlyWithReturn + "\n");
}

// ---------------------------------------------------------------------------
// The records

// The report's flows block and the log's flow column for a small run, every
// value against what was sent; a datagram of no flow has an empty column.
TEST(CliFlows, ReportAndLogNameEachDatagramsFlow) {
    FlowRun run;
    Crowd crowd(run.receivePort(), 2);
    Endpoint stranger;
    ASSERT_TRUE(crowd.connected());
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    std::string log = dir.file("run.csv");
    Program p(run.args({"--json=" + json, "--log=" + log}));
    ASSERT_TRUE(p.waitServing());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(exchange(p, run, crowd[0], std::string(10, static_cast<char>('a' + i))),
                  run.sendPort());
    }
    uint16_t second = 0;
    for (int i = 0; i < 2; ++i) {
        second = exchange(p, run, crowd[1], std::string(20, static_cast<char>('p' + i)));
        ASSERT_NE(second, 0);
    }
    // A stranger at the send port: rejected, of no flow.
    ASSERT_EQ(stranger.sendTo(run.sendPort(), "who?"), 4);
    ASSERT_TRUE(clitest::waitAllRead(run.sendPort()));
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));

    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    const nlohmann::json &f = j["flows"];
    EXPECT_EQ(f["open"], 2);
    EXPECT_EQ(f["max"], 1024);
    EXPECT_EQ(f["opened"], 2);
    EXPECT_EQ(f["closed_idle"], 0);
    EXPECT_EQ(f["refused_too_many"], 0);
    EXPECT_EQ(f["refused_no_port"], 0);
    EXPECT_EQ(f["rejected_replies"], 0);
    EXPECT_EQ(f["not_listed"], 0);
    ASSERT_EQ(f["flows"].size(), 2u);
    struct Expected {
        uint16_t client;
        uint16_t local;
        int packets;
        int bytes;
    };
    const Expected want[] = {{crowd[0].port(), run.sendPort(), 3, 30},
                             {crowd[1].port(), second, 2, 40}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("flow " + std::to_string(i + 1));
        const nlohmann::json &one = f["flows"][i];
        EXPECT_EQ(one["id"], i + 1);
        EXPECT_EQ(one["client"]["address"], "127.0.0.1");
        EXPECT_EQ(one["client"]["port"], want[i].client);
        EXPECT_EQ(one["local_port"], want[i].local);
        EXPECT_EQ(one["open"], true);
        EXPECT_EQ(one["forward"]["packets"], want[i].packets);
        EXPECT_EQ(one["forward"]["bytes"], want[i].bytes);
        EXPECT_EQ(one["replies"]["packets"], want[i].packets);
        EXPECT_EQ(one["replies"]["bytes"], want[i].bytes);
        EXPECT_EQ(one["rejected"], 0);
        EXPECT_GE(one["opened_s"].get<double>(), 0.0);
        EXPECT_GE(one["last_s"].get<double>(), one["opened_s"].get<double>());
    }
    // The second client came after the first's last reply.
    EXPECT_GE(f["flows"][1]["opened_s"].get<double>(), f["flows"][0]["last_s"].get<double>());

    std::optional<flowtest::LogTable> t = flowtest::readLog(log);
    ASSERT_TRUE(t.has_value()) << clitest::readFile(log);
    ASSERT_FALSE(t->columns.empty());
    EXPECT_EQ(t->columns.back(), "flow");
    ASSERT_EQ(t->rows.size(), 11u) << clitest::readFile(log);
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> sizes;
    for (size_t i = 0; i < t->rows.size(); ++i) {
        if (t->at(i, "fate") == "rejected") {
            EXPECT_EQ(t->at(i, "link"), "return");
            EXPECT_EQ(t->at(i, "flow"), "");
            EXPECT_EQ(t->at(i, "size"), "4");
            continue;
        }
        EXPECT_EQ(t->at(i, "fate"), "sent");
        sizes[{t->at(i, "link"), t->at(i, "flow")}].push_back(t->at(i, "size"));
    }
    using Sizes = std::vector<std::string>;
    EXPECT_EQ((sizes[{"forward", "1"}]), (Sizes{"10", "10", "10"}));
    EXPECT_EQ((sizes[{"return", "1"}]), (Sizes{"10", "10", "10"}));
    EXPECT_EQ((sizes[{"forward", "2"}]), (Sizes{"20", "20"}));
    EXPECT_EQ((sizes[{"return", "2"}]), (Sizes{"20", "20"}));
    EXPECT_EQ(sizes.size(), 4u);
}

// Without --return there are no flows: no block in the report, no column
// in the log.
TEST(CliFlows, OneWayRunHasNoFlowRecords) {
    clitest::Relay relay;
    clitest::ScratchDir dir;
    std::string json = dir.file("run.json");
    std::string log = dir.file("run.csv");
    Program p(relay.args({"--json=" + json, "--log=" + log}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "one"), 3);
    char buf[16];
    ASSERT_EQ(p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 5000), 3);
    Outcome r = quit(p);
    ASSERT_TRUE(clitest::endedCleanly(r));
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object()) << clitest::readFile(json);
    EXPECT_FALSE(j.contains("flows"));
    std::optional<flowtest::LogTable> t = flowtest::readLog(log);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->has("flow"));
    EXPECT_EQ(t->rows.size(), 1u);
}

// ---------------------------------------------------------------------------
// Real applications, each client with ports of its own

// Twenty resolvers at once through a delayed link: each query reaches the
// name server from a socket of its own flow, and each answer comes back to
// the resolver that asked.
TEST(CliFlowsApp, TwentyDigsAtOnceEachGetTheirOwnAnswer) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: a name server is started";
    }
    std::string dnsmasq = twoway::findProgram("dnsmasq");
    std::string dig = twoway::findProgram("dig");
    if (dnsmasq.empty() || dig.empty()) {
        GTEST_SKIP() << missingNote(dnsmasq.empty() ? "dnsmasq" : "dig");
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    const size_t n = 20;
    auto nameOf = [](size_t i) { return "n" + std::to_string(i) + ".flows.example"; };
    auto addressOf = [](size_t i) { return "10.7.0." + std::to_string(i + 1); };
    uint16_t dnsPort = loopnet::freeUdpPort();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    // Each dig from a port of its own. dig asks for port 0 with
    // SO_REUSEPORT set, and the kernel then hands out ports that another
    // such socket of the same user holds: now and then two digs would share
    // a client port, and so rightly one flow. Ports given here tell every
    // client apart, and tie each name to its client's flow.
    std::vector<uint16_t> clientPorts = portsBelowAutobind(n);
    ASSERT_EQ(clientPorts.size(), n);
    // It answers each name from the command line alone, and logs each
    // query with the port it came from.
    std::vector<std::string> answers;
    for (size_t i = 0; i < n; ++i) {
        answers.push_back("/" + nameOf(i) + "/" + addressOf(i));
    }
    twoway::External server(
        twoway::dnsmasqArgs(dnsmasq, dnsPort, dir, answers, "--log-queries=extra"),
        dir.file("dnsmasq.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(dnsPort)) << twoway::readFile(dir.file("dnsmasq.out"));
    std::string json = dir.file("run.json");
    Program p({"-p", clitest::portPair(ports.first, ports.second), "-i", "127.0.0.1:*", "-o",
               clitest::loopbackWithPort(dnsPort), "-d", "0.02", "--return", "--json=" + json});
    ASSERT_TRUE(p.waitServing());
    std::vector<std::unique_ptr<twoway::External>> digs;
    for (size_t i = 0; i < n; ++i) {
        digs.push_back(std::make_unique<twoway::External>(
            std::vector<std::string>{dig, "-4", "-b", "127.0.0.1#" + std::to_string(clientPorts[i]),
                                     "@127.0.0.1", "-p", std::to_string(ports.first), "+tries=2",
                                     "+timeout=2", "+short", nameOf(i)},
            dir.file("dig" + std::to_string(i) + ".out")));
        ASSERT_TRUE(digs.back()->started());
    }
    size_t retries = 0;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(nameOf(i));
        int status = -1;
        ASSERT_TRUE(digs[i]->waitEndBeside(p, 20000, &status));
        std::string out = twoway::readFile(dir.file("dig" + std::to_string(i) + ".out"));
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(twoway::linesEqualTo(out, addressOf(i)), 1u) << out;
        retries += twoway::countOf(out, "timed out");
    }
    Outcome r = quit(p);
    server.stop();
    ASSERT_TRUE(clitest::endedCleanly(r));

    // Every query came from a port of tarvic's flows, one name a port.
    std::string log = twoway::readFile(dir.file("dnsmasq.log"));
    std::regex query(R"(127\.0\.0\.1/(\d+) query\[A\] (\S+) from 127\.0\.0\.1)");
    std::map<uint16_t, std::set<std::string>> namesOfPort;
    std::set<std::string> names;
    size_t queries = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), query), end; it != end; ++it) {
        uint16_t port = static_cast<uint16_t>(std::stoul((*it)[1]));
        namesOfPort[port].insert((*it)[2]);
        names.insert((*it)[2]);
        queries += 1;
    }
    EXPECT_EQ(queries, n + retries) << log;
    EXPECT_EQ(names.size(), n) << log;
    for (const auto &[port, asked] : namesOfPort) {
        EXPECT_EQ(asked.size(), 1u) << "port " << port << " carried queries of several clients";
    }
    EXPECT_EQ(namesOfPort.count(ports.second), 1u) << "the first flow is on the send port";
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    std::set<uint16_t> flowPorts;
    std::map<uint16_t, uint16_t> flowPortOfClient;
    for (const nlohmann::json &f : j["flows"]["flows"]) {
        flowPorts.insert(f["local_port"].get<uint16_t>());
        flowPortOfClient[f["client"]["port"].get<uint16_t>()] = f["local_port"].get<uint16_t>();
    }
    std::set<uint16_t> logPorts;
    for (const auto &entry : namesOfPort) {
        logPorts.insert(entry.first);
    }
    EXPECT_EQ(flowPorts, logPorts);
    // A dig asks again from the port it asked from: one flow a client.
    EXPECT_EQ(logPorts.size(), n);
    for (size_t i = 0; i < n; ++i) {
        auto flow = flowPortOfClient.find(clientPorts[i]);
        ASSERT_NE(flow, flowPortOfClient.end()) << "no flow for client port " << clientPorts[i];
        EXPECT_EQ(namesOfPort[flow->second], std::set<std::string>{nameOf(i)})
            << "client port " << clientPorts[i] << " through flow port " << flow->second;
    }
    EXPECT_EQ(j["flows"]["rejected_replies"], 0);
}

// iperf2 runs parallel streams from sockets of their own; each stream's
// server report comes back to that stream through its flow.
TEST(CliFlowsApp, IperfParallelStreamsEachGetTheirServerReport) {
    std::string iperf = twoway::findProgram("iperf");
    if (iperf.empty()) {
        GTEST_SKIP() << missingNote("iperf");
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    uint16_t serverPort = loopnet::freeUdpPort();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    twoway::External server({iperf, "-s", "-u", "-p", std::to_string(serverPort)},
                            dir.file("server.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(serverPort)) << twoway::readFile(dir.file("server.out"));
    std::string json = dir.file("run.json");
    // Room for a burst of every stream at once: no stream loses a datagram.
    Program p({"-p", clitest::portPair(ports.first, ports.second), "-i", "127.0.0.1:*", "-o",
               clitest::loopbackWithPort(serverPort), "-d", "0.02", "-q", "16384", "--return",
               "--json=" + json});
    ASSERT_TRUE(p.waitServing());
    const int streams = 4;
    twoway::External client({iperf, "-c", "127.0.0.1", "-u", "-p", std::to_string(ports.first),
                             "-b", "100K", "-l", "500", "-t", "1", "-P", std::to_string(streams)},
                            dir.file("client.out"));
    int status = -1;
    ASSERT_TRUE(client.waitEndBeside(p, 20000, &status));
    Outcome r = quit(p);
    server.stop();
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string clientOut = twoway::readFile(dir.file("client.out"));
    std::string serverOut = twoway::readFile(dir.file("server.out"));
    EXPECT_EQ(status, 0) << clientOut;

    std::regex connected(
        R"(\[ *(\d+)\] local 127\.0\.0\.1 port (\d+) connected with 127\.0\.0\.1 port (\d+))");
    auto connections = [&](const std::string &text) {
        std::map<std::string, std::pair<uint16_t, uint16_t>> byStream;
        for (std::sregex_iterator it(text.begin(), text.end(), connected), end; it != end; ++it) {
            byStream[(*it)[1]] = {static_cast<uint16_t>(std::stoul((*it)[2])),
                                  static_cast<uint16_t>(std::stoul((*it)[3]))};
        }
        return byStream;
    };
    auto clientStreams = connections(clientOut);
    auto serverStreams = connections(serverOut);
    ASSERT_EQ(clientStreams.size(), static_cast<size_t>(streams)) << clientOut;
    ASSERT_EQ(serverStreams.size(), static_cast<size_t>(streams)) << serverOut;
    for (const auto &[id, where] : clientStreams) {
        EXPECT_EQ(
            twoway::countOf(clientOut, "[" + std::string(id.size() < 3 ? 3 - id.size() : 0, ' ') +
                                           id + "] Server Report:"),
            1u)
            << "stream " << id << "\n"
            << clientOut;
    }
    EXPECT_EQ(twoway::countOf(clientOut, "Server Report:"), static_cast<size_t>(streams))
        << clientOut;
    EXPECT_EQ(clientOut.find("did not receive ack"), std::string::npos) << clientOut;
    // The server saw each stream from a flow's socket of its own.
    std::set<uint16_t> heardFrom;
    for (const auto &entry : serverStreams) {
        heardFrom.insert(entry.second.second);
    }
    EXPECT_EQ(heardFrom.size(), static_cast<size_t>(streams)) << serverOut;
    EXPECT_EQ(heardFrom.count(ports.second), 1u);
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    EXPECT_EQ(j["flows"]["opened"], streams);
    std::set<uint16_t> flowPorts;
    std::set<uint16_t> flowClients;
    for (const nlohmann::json &f : j["flows"]["flows"]) {
        flowPorts.insert(f["local_port"].get<uint16_t>());
        flowClients.insert(f["client"]["port"].get<uint16_t>());
        EXPECT_GE(f["replies"]["packets"], 1) << f.dump();
    }
    EXPECT_EQ(flowPorts, heardFrom);
    std::set<uint16_t> clientPorts;
    for (const auto &entry : clientStreams) {
        clientPorts.insert(entry.second.first);
    }
    EXPECT_EQ(flowClients, clientPorts);
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    EXPECT_EQ(rep.back->rejPack, 0);
    EXPECT_EQ(rep.forward->congPack, 0);
}

class CliFlowsTftp : public testing::TestWithParam<bool> {};

// A TFTP server answers from a new port of its own: the transfer goes
// through only when a reply from any port of the server is taken for the
// flow, and then the file arrives whole.
TEST_P(CliFlowsTftp, GetNeedsAnyServerPort) {
    bool anyPort = GetParam();
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own: a TFTP server listens on every address";
    }
    std::string tftpd = twoway::findProgram("in.tftpd");
    std::string tftp = twoway::findProgram("tftp");
    if (tftpd.empty() || tftp.empty()) {
        GTEST_SKIP() << missingNote(tftpd.empty() ? "in.tftpd" : "tftp");
    }
    twoway::TempDir dir;
    ASSERT_TRUE(dir.made());
    std::string root = dir.file("srv");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Every byte value, line ends among them, over 39 whole blocks and a
    // part of one.
    std::string content(20000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 7 + i / 256) % 256);
    }
    dir.write("srv/file.bin", content);
    std::string got = dir.file("got.bin");
    uint16_t tftpPort = loopnet::freeUdpPort();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    // In the foreground, on every address: in a network of loopback alone
    // the resolver finds no IPv4 address for 127.0.0.1 to bind to. It
    // sends again after a fifth of a second, so that a transfer it cannot
    // finish ends soon after the test.
    twoway::External server({tftpd, "-L", "-4", "-s", root, "-a", ":" + std::to_string(tftpPort),
                             "-u", twoway::userName(), "-T", "200000"},
                            dir.file("tftpd.out"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(twoway::waitPortHeld(tftpPort)) << twoway::readFile(dir.file("tftpd.out"));
    std::string json = dir.file("run.json");
    std::vector<std::string> args = {"-p",
                                     clitest::portPair(ports.first, ports.second),
                                     "-i",
                                     "127.0.0.1:*",
                                     "-o",
                                     clitest::loopbackWithPort(tftpPort),
                                     "-v",
                                     "--return",
                                     "--json=" + json};
    if (anyPort) {
        args.push_back("--any-server-port");
    }
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    // The client's commands come on its standard input: a short total
    // timeout where the transfer cannot go through.
    std::string commands = std::string("mode binary\nrexmt 1\ntimeout ") + (anyPort ? "5" : "1") +
                           "\nget file.bin " + got + "\nquit\n";
    twoway::External client(
        {"/bin/sh", "-c",
         "printf '%s' \"$1\" | exec " + tftp + " 127.0.0.1 " + std::to_string(ports.first), "sh",
         commands},
        dir.file("tftp.out"));
    int status = -1;
    ASSERT_TRUE(client.waitEndBeside(p, 15000, &status));
    Outcome r = quit(p);
    server.stop();
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string clientOut = twoway::readFile(dir.file("tftp.out"));
    Reports rep = twoway::parseReports(r.out);
    ASSERT_TRUE(rep.forward && rep.back) << r.out;
    nlohmann::json j = flowtest::readJson(json);
    ASSERT_TRUE(j.is_object() && j.contains("flows")) << clitest::readFile(json);
    if (anyPort) {
        EXPECT_EQ(clientOut.find("timed out"), std::string::npos) << clientOut;
        std::string arrived = clitest::readFile(got);
        EXPECT_EQ(arrived.size(), content.size());
        EXPECT_TRUE(arrived == content) << "the file arrived changed";
        EXPECT_EQ(rep.back->rejPack, 0);
        // A request and an acknowledgement a block one way, the 40 blocks
        // the other, all in the client's one flow.
        EXPECT_EQ(j["flows"]["opened"], 1);
        const nlohmann::json &f = j["flows"]["flows"][0];
        EXPECT_GE(f["forward"]["packets"], 41);
        EXPECT_GE(f["replies"]["packets"], 40);
        EXPECT_GE(f["replies"]["bytes"], content.size() + 40 * 4);
    } else {
        EXPECT_NE(clientOut.find("Transfer timed out"), std::string::npos) << clientOut;
        EXPECT_NE(clitest::readFile(got), content);
        // The first block came from the server's new port, and no one took it.
        EXPECT_NE(r.out.find("[return] !Packet from invalid host: 127.0.0.1/"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("[return] !Packet from invalid host: 127.0.0.1/" +
                             std::to_string(tftpPort) + "\n"),
                  std::string::npos);
        EXPECT_GE(rep.forward->sPacket, 1);
        EXPECT_GE(rep.back->rejPack, 1);
        EXPECT_EQ(rep.back->rPacket, 0);
        EXPECT_EQ(j["flows"]["flows"][0]["replies"]["packets"], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CliFlowsTftp, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "AnyServerPort" : "OnlyItsPort");
                         });

}  // namespace
