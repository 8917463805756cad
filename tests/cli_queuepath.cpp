// The queue model through the real program on loopback: a paced sender
// below and above the link's rate, datagrams larger than the buffer model
// takes, and the memory ceiling.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using nlohmann::json;

namespace {

using testsupport::kAddressSanitizer;

constexpr size_t kPayload = 1472;  // 1500 bytes on the wire
constexpr double kRate = 10e6;
constexpr double kSerialise = 1500 * 8 / kRate;
constexpr double kDelay = 0.015;

struct Received {
    double sentAt;  // the sender's wall clock, carried in the payload
    double at;      // the receiver's stamp
    std::string payload;
};

// A datagram of the sender: its number and send time, then filler.
std::string stampedPayload(uint32_t seq, double at, size_t len) {
    std::string s(len, 'q');
    memcpy(&s[0], &seq, sizeof seq);
    memcpy(&s[sizeof seq], &at, sizeof at);
    return s;
}

void takeArrivals(int fd, std::map<uint32_t, Received> *got) {
    std::string payload;
    double at;
    while (clitest::receiveStamped(fd, &payload, &at)) {
        uint32_t seq;
        double sentAt;
        memcpy(&seq, payload.data(), sizeof seq);
        memcpy(&sentAt, payload.data() + sizeof seq, sizeof sentAt);
        (*got)[seq] = Received{sentAt, at, payload};
    }
}

// count datagrams at share of the link's rate, the receiver read all along.
void sendPaced(const Relay &relay, double share, int count, std::map<uint32_t, Received> *got) {
    clitest::stampArrivals(relay.receiver.fd);
    double gap = kSerialise / share;
    double start = clitest::wallSeconds();
    for (int i = 0; i < count; ++i) {
        while (clitest::wallSeconds() < start + i * gap) {
            takeArrivals(relay.receiver.fd, got);
        }
        relay.sender.sendTo(relay.ports.first,
                            stampedPayload(static_cast<uint32_t>(i), clitest::wallSeconds(), kPayload));
    }
}

struct LogLine {
    uint64_t seq;
    std::string fate;
    long long arrival;
    long long departure;
    long long serialised;
    int bits = 0;
};

std::vector<LogLine> readLog(const std::string &path, std::string *header) {
    std::vector<LogLine> lines;
    for (const clitest::LogFields &row : clitest::logFields(path, header)) {
        const std::vector<std::string> &f = row.field;
        if (f.size() != 11) {
            ADD_FAILURE() << "line: " << row.line;
            continue;
        }
        using clitest::logNumber;
        lines.push_back(LogLine{std::stoull(f[1]), f[6], logNumber(f[3]), logNumber(f[4]),
                                logNumber(f[9]), static_cast<int>(logNumber(f[7]))});
    }
    return lines;
}

struct LinkRun {
    Outcome outcome;
    json report;
    std::vector<LogLine> log;
    std::string logHeader;
    std::map<uint32_t, Received> got;
    long peakKiB = 0;  // the program's VmHWM just before it ended
};

long vmHwmKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A run of the link args, driven by send; ends with quit once the last
// datagram has had time to leave.
LinkRun runLink(const std::vector<std::string> &link, const std::function<void(Relay &, LinkRun &)> &send,
            int drainMs) {
    Relay relay;
    clitest::ScratchDir dir;
    LinkRun run;
    Program p(clitest::withRecords(relay, dir, link));
    EXPECT_TRUE(p.waitServing());
    send(relay, run);
    double until = clitest::wallSeconds() + drainMs / 1000.0;
    clitest::stampArrivals(relay.receiver.fd);
    while (clitest::wallSeconds() < until) {
        takeArrivals(relay.receiver.fd, &run.got);
        struct pollfd pfd = {relay.receiver.fd, POLLIN, 0};
        poll(&pfd, 1, 5);
    }
    takeArrivals(relay.receiver.fd, &run.got);
    run.peakKiB = vmHwmKiB(p.pid());
    EXPECT_TRUE(p.write("quit\n"));
    run.outcome = p.finish(20000);
    run.report = json::parse(clitest::readFile(dir.file("run.json")), nullptr, false);
    run.log = readLog(dir.file("run.csv"), &run.logHeader);
    return run;
}

const std::vector<std::string> kQuicLink = {"--rate=10mbit", "-d", "0.015", "--queue=packets=25"};

// Below the rate nothing waits long and nothing is lost: each datagram takes
// the delay, its serialisation and its time in the queue, as its log line
// says, within the program's own lateness.
TEST(CliQueuePath, BelowTheRateEachDatagramTakesDelaySerialisationAndItsWait) {
    const int count = 1500;
    LinkRun run = runLink(
        kQuicLink, [&](Relay &relay, LinkRun &r) { sendPaced(relay, 0.95, count, &r.got); }, 500);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    ASSERT_FALSE(run.report.is_discarded());
    const json &link = run.report["links"][0];
    EXPECT_EQ(link["congestion"]["packets"], 0);
    EXPECT_EQ(link["sent"]["packets"], count);
    ASSERT_EQ(run.got.size(), static_cast<size_t>(count));
    // Every departure's lateness is measured, none of them early.
    EXPECT_EQ(link["lateness"]["datagrams"], count);
    EXPECT_EQ(link["lateness"]["early"], 0);
    double lateness = link["lateness"]["max_us"].get<double>() * 1e-6;
    std::map<uint64_t, LogLine> bySeq;
    for (const LogLine &l : run.log) {
        bySeq[l.seq] = l;
    }
    for (const auto &[seq, r] : run.got) {
        const LogLine &l = bySeq[seq + 1];
        ASSERT_EQ(l.fate, "sent");
        double wait = static_cast<double>(l.serialised - l.arrival) * 1e-6;
        double expected = kDelay + kSerialise + wait;
        double oneWay = r.at - r.sentAt;
        EXPECT_GE(oneWay, expected - 1e-4) << "datagram " << seq;
        EXPECT_LE(oneWay, expected + lateness + 5e-4) << "datagram " << seq;
    }
}

// Above the rate the queue fills: the departures come exactly at the link's
// rate and what the queue cannot hold is counted as congestion.
TEST(CliQueuePath, AboveTheRateTheLinkLeavesAtItsRateAndDropsTheRest) {
    const int count = 2500;
    LinkRun run = runLink(
        kQuicLink, [&](Relay &relay, LinkRun &r) { sendPaced(relay, 1.2, count, &r.got); }, 500);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    EXPECT_EQ(run.logHeader,
              "link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered,"
              "serialised_us,tos");
    std::vector<long long> departures;
    long congested = 0;
    for (const LogLine &l : run.log) {
        if (l.fate == "sent") {
            departures.push_back(l.departure);
        } else if (l.fate == "congestion") {
            congested += 1;
        }
    }
    const json &link = run.report["links"][0];
    EXPECT_GT(congested, count / 10);
    EXPECT_EQ(link["congestion"]["packets"], congested);
    EXPECT_EQ(link["sent"]["packets"].get<long>() + congested, count);
    EXPECT_EQ(run.report["links"][0]["queue_model"]["peak_waiting_packets"], 25);
    // From the time the queue is full to the last departure.
    ASSERT_GT(departures.size(), 200u);
    std::sort(departures.begin(), departures.end());
    size_t from = 100;
    double span = static_cast<double>(departures.back() - departures[from]) * 1e-6;
    double rate = static_cast<double>(departures.size() - 1 - from) * 1500 * 8 / span;
    EXPECT_NEAR(rate, kRate, kRate * 0.001);
}

// The whole delay line of a long link is held, none of it lost.
TEST(CliQueuePath, LongDelayHoldsTheWholeBandwidthDelayProduct) {
    const int count = 2000;
    LinkRun run = runLink(
        {"--rate=10mbit", "-d", "0.75", "--queue=packets=25"},
        [&](Relay &relay, LinkRun &r) { sendPaced(relay, 0.99, count, &r.got); }, 1500);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    const json &link = run.report["links"][0];
    EXPECT_EQ(link["congestion"]["packets"], 0);
    EXPECT_EQ(run.got.size(), static_cast<size_t>(count));
    // 10 Mb/s for 750 ms, in payload bytes, at the share sent.
    double bdp = kRate / 8 * 0.75 * kPayload / 1500 * 0.99;
    EXPECT_GE(link["queue_model"]["peak_delay_line_bytes"].get<double>(), bdp * 0.99);
}

// Far larger than the buffer model takes, each passes whole.
TEST(CliQueuePath, DatagramsOfSixtyThousandBytesPassWhole) {
    std::vector<std::string> sent;
    for (uint32_t i = 0; i < 20; ++i) {
        sent.push_back(stampedPayload(i, 0, 60000));
    }
    LinkRun run = runLink(
        {"--rate=100mbit", "-d", "0.01", "--queue=bytes=2000000"},
        [&](Relay &relay, LinkRun &) {
            for (const std::string &s : sent) {
                relay.sender.sendTo(relay.ports.first, s);
            }
        },
        500);
    ASSERT_TRUE(clitest::endedCleanly(run.outcome)) << run.outcome.err;
    ASSERT_EQ(run.got.size(), sent.size());
    for (const auto &[seq, r] : run.got) {
        EXPECT_EQ(r.payload, sent[seq]) << "datagram " << seq;
    }
}

// A flood into a link that holds it for long reaches a small ceiling: the
// drops are counted apart and said, the run ends well, and the program's
// memory stays near the ceiling.
TEST(CliQueuePath, MemoryCeilingIsCountedSaidAndHolds) {
    const uint64_t ceiling = 1 << 20;
    LinkRun run = runLink(
        {"--rate=10mbit", "-d", "2", "--queue=bytes=100000000", "--max-memory=1M"},
        [&](Relay &relay, LinkRun &) {
            for (uint32_t i = 0; i < 3000; ++i) {
                relay.sender.sendTo(relay.ports.first, stampedPayload(i, 0, kPayload));
                if (i % 64 == 63) {
                    clitest::sleepMs(1);
                }
            }
        },
        200);
    ASSERT_TRUE(clitest::exitedWith(run.outcome, 0));
    EXPECT_NE(run.outcome.err.find("tarvic: memory ceiling of 1048576 bytes reached; datagrams "
                                   "dropped\n"),
              std::string::npos)
        << run.outcome.err;
    const json &drops = run.report["links"][0]["queue_model"]["memory_drops"];
    EXPECT_GT(drops["packets"].get<long>(), 0);
    EXPECT_NE(run.outcome.out.find("Dropped at the memory ceiling: " +
                                   std::to_string(drops["packets"].get<long>()) + " packets"),
              std::string::npos);
    EXPECT_EQ(run.report["links"][0]["congestion"]["packets"], 0);
    ASSERT_GT(run.peakKiB, 0);
    // The sanitizer's shadow memory and quarantine are no measure of the
    // program's own.
    if (kAddressSanitizer) {
        return;
    }
    EXPECT_LT(static_cast<uint64_t>(run.peakKiB) * 1024, ceiling + (16u << 20));
}

// ---------------------------------------------------------------------------
// The seed

// Every impairment the queue model draws for: loss, bit errors and a
// jittered delay of 14 to 26 ms.
const std::vector<std::string> kSeededQueueLink = {"--rate=10mbit", "-d", "0.02", "-J", "10",
                                                   "-L",           "10", "-B", "100",
                                                   "--queue=packets=50", "--seed=977"};

// What must replay of a datagram: its fate, its flipped bits and the delay
// computed for it after its serialisation began (departure less that start;
// -1 without a departure).
struct QueueReplayed {
    uint64_t seq;
    std::string fate;
    int bits;
    long long delay;
};

std::vector<QueueReplayed> queueReplayed(const std::vector<LogLine> &log) {
    std::vector<QueueReplayed> rows;
    for (const LogLine &l : log) {
        rows.push_back({l.seq, l.fate, l.bits, l.departure != 0 ? l.departure - l.serialised : -1});
    }
    std::sort(rows.begin(), rows.end(),
              [](const QueueReplayed &a, const QueueReplayed &b) { return a.seq < b.seq; });
    return rows;
}

// Two runs with one seed take the same datagrams side by side: every
// datagram has the same fate, the same flipped bits and the same computed
// delay. The datagrams come 13 ms apart, three times the jitter's span of
// 4 ms, so that even a sender a few milliseconds late on a busy machine
// holds no departure back behind an earlier one's, and the queue never
// fills: only the draws decide.
TEST(CliQueuePath, SameSeedAndInputReplayEveryDatagram) {
    const int count = 150;
    Relay ra;
    Relay rb;
    clitest::ScratchDir dir;
    std::vector<std::string> argsA = ra.args(kSeededQueueLink);
    argsA.push_back("--log=" + dir.file("a.csv"));
    std::vector<std::string> argsB = rb.args(kSeededQueueLink);
    argsB.push_back("--log=" + dir.file("b.csv"));
    Program a(argsA);
    Program b(argsB);
    ASSERT_TRUE(a.waitServing());
    ASSERT_TRUE(b.waitServing());
    double start = clitest::wallSeconds();
    for (int i = 0; i < count; ++i) {
        while (clitest::wallSeconds() < start + i * 0.013) {
            struct pollfd none = {-1, 0, 0};
            poll(&none, 0, 1);
        }
        std::string d = stampedPayload(static_cast<uint32_t>(i), 0, 16 + (i * 37) % 245);
        ra.sender.sendTo(ra.ports.first, d);
        rb.sender.sendTo(rb.ports.first, d);
    }
    struct pollfd none = {-1, 0, 0};
    poll(&none, 0, 200);
    EXPECT_TRUE(a.write("quit\n"));
    EXPECT_TRUE(b.write("quit\n"));
    Outcome oa = a.finish(20000);
    Outcome ob = b.finish(20000);
    ASSERT_TRUE(clitest::endedCleanly(oa)) << oa.err;
    ASSERT_TRUE(clitest::endedCleanly(ob)) << ob.err;
    std::string header;
    std::vector<QueueReplayed> logA = queueReplayed(readLog(dir.file("a.csv"), &header));
    std::vector<QueueReplayed> logB = queueReplayed(readLog(dir.file("b.csv"), &header));
    ASSERT_EQ(logA.size(), static_cast<size_t>(count));
    ASSERT_EQ(logB.size(), static_cast<size_t>(count));
    long lost = 0;
    long flipped = 0;
    std::set<long long> delays;
    for (size_t k = 0; k < logA.size(); ++k) {
        const QueueReplayed &x = logA[k];
        const QueueReplayed &y = logB[k];
        ASSERT_EQ(x.seq, y.seq);
        EXPECT_EQ(x.fate, y.fate) << "datagram " << x.seq;
        EXPECT_EQ(x.bits, y.bits) << "datagram " << x.seq;
        // The start and the departure are each rounded to the microsecond
        // from their own nanosecond.
        EXPECT_NEAR(x.delay, y.delay, 1) << "datagram " << x.seq;
        lost += x.fate == "lost-random" ? 1 : 0;
        flipped += x.bits > 0 ? 1 : 0;
        if (x.fate == "sent") {
            delays.insert(x.delay / 10);
        }
    }
    // The comparison means something only when every impairment struck.
    EXPECT_GT(lost, count / 40);
    EXPECT_GT(flipped, count / 10);
    EXPECT_GT(static_cast<long>(delays.size()), count / 4) << "the jitter did not vary the delays";
}

}  // namespace
