// Links that change while the run goes on: the console's stats, show, set,
// down and up, and a schedule file of the same changes at their times. The
// real program on loopback, a scripted sender, and a receiver that takes the
// kernel's stamp of every arrival, so that a busy test process does not
// blur the times it compares.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childproc.h"
#include "clifixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using clitest::Report;

namespace {

// ---------------------------------------------------------------------------
// Files

using clitest::ScratchDir;

using clitest::readFile;

// ---------------------------------------------------------------------------
// What the program prints

// The link settings block of the banner, as `show` prints it too.
std::string linkBlock(const ExpectedBanner &b) {
    std::string whole = clitest::banner(b);
    return whole.substr(whole.find("emulating speed  : "));
}

// The two-state model's total as the banner shows it, worked out in single
// precision as the program does.
std::string gilbertTotal(float conditional, float unconditional) {
    float total = ((1.0f - conditional) * unconditional) / (1.0f - unconditional);
    char text[32];
    snprintf(text, sizeof text, "%f", static_cast<double>(total));
    return text;
}

// The report of a link that accepted nothing, under its heading.
std::string nothingUnder(const std::string &heading) {
    std::string text = clitest::reportOfNothing();
    return "\n" + heading + text.substr(text.find('\n', 1));
}

// One report block printed under heading: its figures, and the datagrams
// and bytes that its "buffered" line shows (zeros without the line).
struct Block {
    Report report;
    long bufferedPackets = 0;
    long bufferedBytes = 0;
};

// The first report block under heading in out, from its heading to its
// last line, read with the report's exact formats; nullopt when it is not
// whole there.
std::optional<Block> blockUnder(const std::string &out, const std::string &heading,
                                size_t from = 0) {
    size_t at = out.find("\n" + heading + "\n", from);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> lines = clitest::splitLines(out.substr(at + 1));
    Block block;
    std::vector<std::string> kept = {"--- Statistics ---"};
    size_t n = 1;
    // Heading, total, received, send; the optional lines; up to the second
    // blank line; then the errors and rates, nine lines, when there are any.
    int blanks = 0;
    while (n < lines.size() && blanks < 2) {
        const std::string &line = lines[n++];
        std::vector<std::string> f;
        if (clitest::scanLine(line, "      buffered: # packets with # bytes ", f)) {
            block.bufferedPackets = std::stol(f[0]);
            block.bufferedBytes = std::stol(f[1]);
            continue;
        }
        blanks += line.empty() ? 1 : 0;
        kept.push_back(line);
    }
    if (n < lines.size() && lines[n] == "Errors emulated:") {
        for (size_t end = n + 9; n < end && n < lines.size(); ++n) {
            kept.push_back(lines[n]);
        }
    }
    std::string rebuilt = "\n";
    for (const std::string &line : kept) {
        rebuilt += line + "\n";
    }
    std::optional<Report> report = clitest::parseReport(rebuilt);
    if (!report) {
        return std::nullopt;
    }
    block.report = *report;
    return block;
}

const char *const kSoFar = "--- Statistics so far (the run goes on) ---";
const char *const kSoFarReturn = "--- Statistics so far of the return link (the run goes on) ---";

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Traffic

// One datagram of a scripted sender: when it is sent, in seconds after the
// start of the run, and its size. Each carries its index in the script
// first, "12:......".
struct Shot {
    double at;
    size_t size;
};

void addBurst(std::vector<Shot> *script, double at, int count, size_t size) {
    for (int i = 0; i < count; ++i) {
        script->push_back(Shot{at, size});
    }
}

std::string payloadOf(size_t index, size_t size) {
    std::string text = std::to_string(index) + ":";
    text.resize(std::max(size, text.size()), '.');
    return text;
}

// What became of a script: when each datagram was sent and when it reached
// the receiver by the kernel's stamp, in seconds after the start (negative
// when it never came), and the order of the arrivals.
struct Traffic {
    std::vector<double> sent;
    std::vector<double> arrived;
    std::vector<size_t> order;
    int strays = 0;  // datagrams that are no part of the script, or came twice
};

void sleepUntilWall(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

using clitest::receiveStamped;
using clitest::stampArrivals;

// Sends the script from the relay's sender and records every arrival at its
// receiver, while the program runs, until `until` seconds after start.
Traffic drive(Program &p, const Relay &relay, double start, const std::vector<Shot> &script,
              double until) {
    Traffic t;
    t.sent.assign(script.size(), -1.0);
    t.arrived.assign(script.size(), -1.0);
    stampArrivals(relay.receiver.fd);
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        while (!stop.load()) {
            struct pollfd pfd = {relay.receiver.fd, POLLIN, 0};
            poll(&pfd, 1, 10);
            std::string payload;
            double at;
            while (receiveStamped(relay.receiver.fd, &payload, &at)) {
                size_t index = static_cast<size_t>(strtoul(payload.c_str(), nullptr, 10));
                if (index >= script.size() || payload != payloadOf(index, script[index].size) ||
                    t.arrived[index] >= 0) {
                    ++t.strays;
                    continue;
                }
                t.arrived[index] = at - start;
                t.order.push_back(index);
            }
        }
    });
    std::thread sender([&] {
        for (size_t i = 0; i < script.size(); ++i) {
            sleepUntilWall(start + script[i].at);
            t.sent[i] = clitest::wallSeconds() - start;
            relay.sender.sendTo(relay.ports.first, payloadOf(i, script[i].size));
        }
    });
    double left = start + until - clitest::wallSeconds();
    p.stillRunningAfter(std::max(0, static_cast<int>(left * 1000)));
    sender.join();
    stop = true;
    receiver.join();
    return t;
}

// The link's arithmetic for one datagram at a time, in seconds: it takes
// the link once the previous one's time on it has been added, or at its
// arrival when the link is idle; it leaves after the delay, and after its
// time at link speed less its time at Ethernet speed.
struct LinkModel {
    double free = -1;  // when the last datagram took the link; none before the first

    double depart(double arrival, size_t bytes, double kbps, double delay = 0,
                  double etherKbps = 10000) {
        double onLink = static_cast<double>(bytes) * 8 / (kbps * 1000);
        double onEther = static_cast<double>(bytes) * 8 / (etherKbps * 1000);
        double took = free < 0 ? arrival : std::max(free + onLink, arrival);
        free = took;
        return std::max(arrival + delay, took) + (onLink - onEther);
    }
};

// What the emulator's lateness cannot see, on a shared machine: loopback,
// the test's own sender between its stamp and its send, and the program's
// send after it took its figure. Each is a short window that a busy
// machine may widen by a time slice.
constexpr double kSharedMachineMargin = 0.005;

// How late the emulator says its departures were at most, in seconds, from
// its report for machines; a second when the report cannot be read. On a
// loaded machine a departure can leave some milliseconds late: the timing
// checks allow that much more, and no more.
double admittedLateness(const std::string &jsonPath) {
    nlohmann::json j = nlohmann::json::parse(readFile(jsonPath), nullptr, false);
    if (!j.is_object() || !j.contains("lateness")) {
        return 1.0;
    }
    return j["lateness"].value("max_us", 1e6) / 1e6;
}

// Whether the datagrams first..last (indices) arrived `period` apart. On
// the grid of that period laid from the earliest of them, none may be later
// than the lateness `slack` that the emulator admits and the shared
// machine's margin; and the mean gap must be within 0.5 ms of the period,
// beyond what that lateness and margin at either end can make of it. One departure late makes one
// gap long and the next short; a wrong rate shifts them all.
testing::AssertionResult spacedBy(const Traffic &t, size_t first, size_t last, double period,
                                  double slack, const std::string &what) {
    double count = static_cast<double>(last - first);
    double mean = (t.arrived[last] - t.arrived[first]) / count;
    if (std::abs(mean - period) > 0.0005 + (slack + kSharedMachineMargin) / count) {
        return testing::AssertionFailure()
               << what << ": " << mean * 1000 << " ms apart, not " << period * 1000 << " ms";
    }
    double anchor = t.arrived[first];
    for (size_t i = first; i <= last; ++i) {
        anchor = std::min(anchor, t.arrived[i] - static_cast<double>(i - first) * period);
    }
    for (size_t i = first; i <= last; ++i) {
        double late = t.arrived[i] - static_cast<double>(i - first) * period - anchor;
        if (late > kSharedMachineMargin + slack) {
            return testing::AssertionFailure()
                   << what << ": datagram " << i << " is " << late * 1000 << " ms off the "
                   << period * 1000 << " ms grid";
        }
    }
    return testing::AssertionSuccess();
}

// The relay's arguments, and the schedule file among them.
std::vector<std::string> withSchedule(const Relay &relay, const std::string &path,
                                      std::vector<std::string> extra = {}) {
    extra.push_back("--schedule=" + path);
    return relay.args(extra);
}

// ---------------------------------------------------------------------------
// A speed step from the schedule

// The sender is slower than the fast link and faster than the slow one; it
// sends bursts, so that the receiver sees the link's own spacing and not
// the sender's. The buffer holds all that the slow link has yet to send.
TEST(CliSchedule, SpeedStepChangesTheSpacingAtItsTime) {
    ScratchDir dir;
    Relay relay;
    const double step = 1.0;
    std::string path = dir.write("step.txt", "# from 1000 to 100 kb/s\n1 set -s 100\n");
    std::string json = dir.file("report.json");
    Program p(withSchedule(relay, path, {"-q", "16384", "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    double start = clitest::wallSeconds();

    std::vector<Shot> script;
    std::vector<std::pair<size_t, size_t>> before;  // first and last index of each burst
    std::vector<std::pair<size_t, size_t>> after;
    for (double at = 0.2; at < 0.85; at += 0.1) {
        before.emplace_back(script.size(), script.size() + 3);
        addBurst(&script, at, 4, 1000);
    }
    // Accepted 40 ms before the step, three of these leave after it: their
    // departures are computed and stay at the old speed.
    before.emplace_back(script.size(), script.size() + 7);
    addBurst(&script, 0.96, 8, 1000);
    after.emplace_back(script.size(), script.size() + 7);
    addBurst(&script, 1.10, 4, 1000);
    addBurst(&script, 1.25, 4, 1000);
    Traffic t = drive(p, relay, start, script, 1.95);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));

    ASSERT_EQ(t.strays, 0);
    for (size_t i = 0; i < script.size(); ++i) {
        ASSERT_GE(t.arrived[i], 0) << "datagram " << i << " did not arrive";
    }
    double slack = admittedLateness(json);
    std::vector<size_t> inOrder(script.size());
    for (size_t i = 0; i < inOrder.size(); ++i) {
        inOrder[i] = i;
    }
    EXPECT_EQ(t.order, inOrder);

    // 1000 bytes take 8 ms at 1000 kb/s and 80 ms at 100 kb/s.
    for (const auto &b : before) {
        EXPECT_TRUE(spacedBy(t, b.first, b.second, 0.008, slack,
                             "burst at " + std::to_string(script[b.first].at)));
    }
    for (const auto &b : after) {
        EXPECT_TRUE(spacedBy(t, b.first, b.second, 0.080, slack, "after the step"));
    }
    // Each datagram leaves when the link's arithmetic says, at the speed in
    // force when it was accepted: the step falls at 1 s, not at the start,
    // and not on what was accepted before it.
    LinkModel model;
    for (size_t i = 0; i < script.size(); ++i) {
        double kbps = t.sent[i] < step ? 1000 : 100;
        double due = model.depart(t.sent[i], 1000, kbps);
        double late = t.arrived[i] - due;
        EXPECT_GT(late, -0.001) << "datagram " << i << " sent at " << t.sent[i];
        EXPECT_LT(late, kSharedMachineMargin + slack)
            << "datagram " << i << " sent at " << t.sent[i];
    }
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, static_cast<long>(script.size()));
    EXPECT_EQ(rep->sPacket, static_cast<long>(script.size()));
    EXPECT_EQ(rep->congPack, 0);
}

// ---------------------------------------------------------------------------
// An outage from the schedule

TEST(CliSchedule, DownHoldsTheBufferAndUpSendsItAtTheLinkRate) {
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("outage.txt", "1 down\n2.9 stats\n3 up\n");
    std::string json = dir.file("report.json");
    Program p(withSchedule(relay, path, {"--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    double start = clitest::wallSeconds();

    // 1000 bytes every 20 ms: 400 kb/s on a link of 1000 kb/s. Nothing is
    // sent within 10 ms of a change, where the test's clock is unsure, nor
    // just after `up`: the buffer is full until the first held one has left.
    std::vector<Shot> script;
    for (int k = 0; k < 170; ++k) {
        double at = 0.11 + 0.02 * k;
        if (at < 2.95 || at > 3.05) {
            script.push_back(Shot{at, 1000});
        }
    }
    Traffic t = drive(p, relay, start, script, 3.8);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    ASSERT_EQ(t.strays, 0);
    double slack = admittedLateness(json);

    size_t arrivals = 0;
    for (size_t i = 0; i < script.size(); ++i) {
        if (t.arrived[i] < 0) {
            continue;
        }
        ++arrivals;
        EXPECT_FALSE(t.arrived[i] > 1.005 && t.arrived[i] < 2.99)
            << "datagram " << i << " arrived at " << t.arrived[i] << " s, while the link was down";
    }
    // The default buffer of 8192 bytes holds eight: they leave first when the
    // link is up, oldest first, 8 ms apart.
    std::vector<size_t> afterUp;
    for (size_t index : t.order) {
        if (t.arrived[index] > 2.99) {
            afterUp.push_back(index);
        }
    }
    ASSERT_GE(afterUp.size(), 9u);
    for (size_t k = 1; k < 8; ++k) {
        EXPECT_EQ(afterUp[k], afterUp[0] + k);
    }
    EXPECT_TRUE(spacedBy(t, afterUp[0], afterUp[0] + 7, 0.008, slack, "after up"));
    EXPECT_GT(t.arrived[afterUp[0]], 2.999);
    // The schedule's own timer may be late as a departure may.
    EXPECT_LT(t.arrived[afterUp[0]], 3.0 + 0.008 + kSharedMachineMargin + 2 * slack);
    // The eight held are the oldest not yet delivered when the link went down.
    EXPECT_LT(t.sent[afterUp[0]], 1.0 + 0.02);
    EXPECT_GE(afterUp[0], 1u);
    EXPECT_LT(t.arrived[afterUp[0] - 1], 1.005);

    // At 2.9 s the buffer is full and the rest was refused as congestion.
    std::optional<Block> soFar = blockUnder(r.out, kSoFar);
    ASSERT_TRUE(soFar.has_value()) << r.out;
    size_t sentBefore = 0;
    size_t deliveredBefore = 0;
    for (size_t i = 0; i < script.size(); ++i) {
        sentBefore += script[i].at < 2.9 ? 1 : 0;
        deliveredBefore += t.arrived[i] >= 0 && t.arrived[i] < 2.9 ? 1 : 0;
    }
    EXPECT_EQ(soFar->bufferedPackets, 8);
    EXPECT_EQ(soFar->bufferedBytes, 8000);
    EXPECT_EQ(soFar->report.sPacket, static_cast<long>(deliveredBefore));
    EXPECT_EQ(soFar->report.rPacket, static_cast<long>(deliveredBefore) + 8);
    EXPECT_EQ(soFar->report.rPacket + soFar->report.congPack, static_cast<long>(sentBefore));
    // About a hundred datagrams came in while it was down.
    EXPECT_GT(soFar->report.congPack, 80);
    EXPECT_EQ(soFar->report.congBytes, soFar->report.congPack * 1000);

    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->sPacket, static_cast<long>(arrivals));
    EXPECT_EQ(rep->rPacket, static_cast<long>(arrivals));
    EXPECT_EQ(rep->rPacket + rep->congPack, static_cast<long>(script.size()));
    // Those sent between the stats and `up` found the buffer full too; none
    // after it.
    long lastDown = std::count_if(script.begin(), script.end(),
                                  [](const Shot &s) { return s.at > 2.9 && s.at < 3.0; });
    EXPECT_EQ(rep->congPack, soFar->report.congPack + lastDown);
}

// After `up`, what the link holds leaves at its rate from that moment,
// those still serving their delay too: no two datagrams leave closer than
// their time on the link, even where a timer set before the outage would
// have fallen in between.
TEST(CliSchedule, AfterUpNothingLeavesFasterThanTheLinkRate) {
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("outage.txt", "1 down\n1.2 up\n");
    double launched = clitest::wallSeconds();
    Program p(withSchedule(relay, path, {"-d", "0.5", "-q", "16384"}));
    ASSERT_TRUE(p.waitServing());
    double start = clitest::wallSeconds();
    std::vector<Shot> script;
    for (int k = 0; k < 33; ++k) {
        script.push_back(Shot{0.31 + 0.04 * k, 1000});
    }
    Traffic t = drive(p, relay, start, script, 2.4);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    // No departure comes before its place in that schedule: from `up` on,
    // each one at least 8 ms after the one before and none before its own
    // arrival plus delay. A timer never fires early, so a loaded machine can
    // only make them later; a timer of the old schedule firing in between
    // would be early by up to 8 ms. The schedule's clock starts after the
    // program was launched and no later than the moment the test saw it
    // serving: `up` comes no earlier than 1.2 s after the launch, and what
    // arrives from 1 s after the test saw it serving left after `down`.
    const double up = 1.2 - (start - launched);  // times here count from start
    double earliest = up;
    size_t after = 0;
    for (size_t idx : t.order) {
        if (t.arrived[idx] < 1.0) {
            continue;
        }
        earliest = std::max(earliest + 0.008, t.sent[idx] + 0.5);
        EXPECT_GT(t.arrived[idx], earliest - 0.0005)
            << "datagram " << idx << " left " << (earliest - t.arrived[idx]) * 1000
            << " ms before its place";
        ++after;
    }
    EXPECT_GT(after, 20u);
}

// ---------------------------------------------------------------------------
// `set` refused

// The settings of the runs below: every one of them off its default, so a
// change of any shows.
const std::vector<std::string> kSettings = {"-s", "64",  "-d",   "0.25", "-J", "20", "-e",
                                            "2",  "-q",  "4000", "-L",   "2",  "-C", "0.5",
                                            "-U", "0.1", "-B",   "10",   "-O", "3"};

// The banner of a run with every setting of kSettings.
ExpectedBanner expectedSettings(const Relay &relay) {
    ExpectedBanner b = relay.banner();
    b.speed = "64";
    b.delay = "0.250000";
    b.ether = "100";
    b.queue = "4000";
    b.randomLoss = "2";
    b.gilbert = std::vector<std::string>{"0.500000", "0.100000", gilbertTotal(0.5f, 0.1f)};
    b.bitError = "10";
    b.outOfOrder = "3";
    b.jitter = "20";
    return b;
}

struct Refused {
    const char *name;
    std::string line;
    std::string message;  // after "tarvic: "
    bool returnOn = false;
};

void PrintTo(const Refused &c, std::ostream *os) {
    *os << c.line;
}

class CliSetRefused : public testing::TestWithParam<Refused> {};

// What the report for machines says of every link's settings.
nlohmann::json settingsOf(const std::string &jsonPath) {
    nlohmann::json j = nlohmann::json::parse(readFile(jsonPath), nullptr, false);
    nlohmann::json settings = nlohmann::json::array();
    if (j.is_object() && j.contains("links")) {
        for (const nlohmann::json &link : j["links"]) {
            settings.push_back(link["settings"]);
        }
    }
    return settings;
}

TEST_P(CliSetRefused, SaysWhyOnOneLineAndChangesNothing) {
    const Refused &c = GetParam();
    ScratchDir dir;
    Relay relay;
    std::vector<std::string> extra = kSettings;
    if (c.returnOn) {
        extra.push_back("--return");
    }
    // The same run without the refused line shows what "unchanged" is, in
    // the report for machines too (it has -m, which the banner does not show).
    std::vector<std::string> reference = extra;
    reference.push_back("--json=" + dir.file("reference.json"));
    extra.push_back("--json=" + dir.file("refused.json"));
    Outcome plain = clitest::run(relay.args(reference), "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(plain));
    Outcome r = clitest::run(relay.args(extra), c.line + "\nshow\nquit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "tarvic: " + c.message + "\n");

    ExpectedBanner b = expectedSettings(relay);
    std::string links = linkBlock(b);
    std::string reports = clitest::reportOfNothing();
    if (c.returnOn) {
        links += "Return link:\n" + linkBlock(b);
        reports += nothingUnder("--- Statistics of the return link ---");
    }
    std::string bannerText = clitest::banner(b);
    if (c.returnOn) {
        bannerText += "Return link:\n" + linkBlock(b);
    }
    EXPECT_EQ(r.out, bannerText + links + clitest::commandNotice("quit\n") + reports);
    nlohmann::json before = settingsOf(dir.file("reference.json"));
    ASSERT_EQ(before.size(), c.returnOn ? 2u : 1u);
    EXPECT_EQ(settingsOf(dir.file("refused.json")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliSetRefused,
    testing::Values(
        Refused{"SpeedZero", "set -s 0", "set: Invalid option: -s 0"},
        Refused{"SpeedTooHigh", "set -s 50001", "set: Invalid option: -s 50001"},
        Refused{"SpeedNotANumber", "set -s abc", "set: Invalid option: -s abc"},
        // The first option alone would be taken: a refusal takes none.
        Refused{"GoodThenBadBuffer", "set -s 100 -q 0", "set: Invalid option: -q 0"},
        Refused{"ArrivalModeThenBadSpeed", "set -m -s 0", "set: Invalid option: -s 0"},
        Refused{"GoodThenBadSecondSpeed", "set -s 100 -s 0", "set: Invalid option: -s 0"},
        Refused{"BufferTooLarge", "set -q 16385", "set: Invalid option: -q 16385"},
        Refused{"DelayTooLong", "set -d 11", "set: Invalid option: -d 11"},
        Refused{"DelaySevenDigits", "set -d 0.1234567", "set: Invalid option: -d 0.1234567"},
        Refused{"DelayNegative", "set -d -1", "set: Invalid option: -d -1"},
        Refused{"JitterTooHigh", "set -J 100", "set: Invalid option: -J 100"},
        Refused{"EthernetCode", "set -e 4", "set: Invalid option: -e 4"},
        Refused{"LossTooHigh", "set -L 100", "set: Invalid option: -L 100"},
        Refused{"BitErrorsTooHigh", "set -B 100000", "set: Invalid option: -B 100000"},
        Refused{"ConditionalOne", "set -C 1", "set: Invalid option: -C 1"},
        Refused{"UnconditionalZero", "set -C 0.3 -U 0", "set: Invalid option: -U 0"},
        Refused{"ReorderNegative", "set -O -1", "set: Invalid option: -O -1"},
        Refused{"UnknownLetter", "set -x", "set: Invalid option: -x"},
        Refused{"MissingArgument", "set -s", "set: Invalid option: -s"},
        Refused{"StrayWord", "set -s 100 extra", "set: Invalid option: extra"},
        // Only the options that shape the link may change mid-run.
        Refused{"Ports", "set -p 5000:5001", "set: Invalid option: -p"},
        Refused{"Verbosity", "set -v", "set: Invalid option: -v"},
        Refused{"Trace", "set -z", "set: Invalid option: -z"},
        Refused{"ReturnWithoutReturnLink", "set return -s 100",
                "set return: the return link is not on"},
        Refused{"DownReturnWithoutReturnLink", "down return",
                "down return: the return link is not on"},
        Refused{"UpReturnWithoutReturnLink", "up return", "up return: the return link is not on"},
        Refused{"ReturnSpeedZero", "set return -s 0", "set: Invalid option: -s 0", true},
        Refused{"ReturnGoodThenBad", "set return -s 5 -q 16385", "set: Invalid option: -q 16385",
                true}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Commands taken: what they echo and what `show` prints

struct Taken {
    const char *name;
    std::vector<std::string> extra;  // after the relay's ports
    std::string input;               // the lines before quit
    // What the run prints between the banner and the end, from the banner's
    // settings.
    std::function<std::string(const ExpectedBanner &)> printed;
    std::string err = "";  // standard error
};

void PrintTo(const Taken &c, std::ostream *os) {
    *os << c.name;
}

class CliCommandTaken : public testing::TestWithParam<Taken> {};

ExpectedBanner with(ExpectedBanner b, const std::function<void(ExpectedBanner &)> &change) {
    change(b);
    return b;
}

std::string withReturn(const ExpectedBanner &forward, const ExpectedBanner &back) {
    return linkBlock(forward) + "Return link:\n" + linkBlock(back);
}

TEST_P(CliCommandTaken, EchoesAndShowsTheNewSettings) {
    const Taken &c = GetParam();
    Relay relay;
    Outcome r = clitest::run(relay.args(c.extra), c.input + "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, c.err);
    bool returnOn = std::find(c.extra.begin(), c.extra.end(), "--return") != c.extra.end();
    ExpectedBanner b = relay.banner();
    std::string bannerText = clitest::banner(b) + (returnOn ? "Return link:\n" + linkBlock(b) : "");
    std::string reports = clitest::reportOfNothing() +
                          (returnOn ? nothingUnder("--- Statistics of the return link ---") : "");
    EXPECT_EQ(r.out, bannerText + c.printed(b) + clitest::commandNotice("quit\n") + reports);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CliCommandTaken,
    testing::Values(
        Taken{"ShowUnchanged", {}, "show\n", [](const ExpectedBanner &b) { return linkBlock(b); }},
        Taken{"SpeedAndDelay",
              {"-v"},
              "set -s 64 -d 0.1\nshow\n",
              [](const ExpectedBanner &b) {
                  return "!Link changed: forward: -s 64 -d 0.1\n" +
                         linkBlock(with(b, [](ExpectedBanner &s) {
                             s.speed = "64";
                             s.delay = "0.100000";
                         }));
              }},
        Taken{"EveryImpairment",
              {"-v"},
              "set -e 3 -q 2000 -L 5 -B 7 -O 4 -J 30 -m\nshow\n",
              [](const ExpectedBanner &b) {
                  return "!Link changed: forward: -e 3 -q 2000 -L 5 -B 7 -O 4 -J 30 -m\n" +
                         linkBlock(with(b, [](ExpectedBanner &s) {
                             s.ether = "1000";
                             s.queue = "2000";
                             s.randomLoss = "5";
                             s.bitError = "7";
                             s.outOfOrder = "4";
                             s.jitter = "30";
                         }));
              }},
        Taken{"TwoStateLoss",
              {"-v"},
              "set -C 0.6 -U 0.05\nshow\n",
              [](const ExpectedBanner &b) {
                  return "!Link changed: forward: -C 0.6 -U 0.05\n" +
                         linkBlock(with(b, [](ExpectedBanner &s) {
                             s.gilbert = std::vector<std::string>{"0.600000", "0.050000",
                                                                  gilbertTotal(0.6f, 0.05f)};
                         }));
              }},
        // Changes add up; each set starts from the settings as they stand.
        Taken{"TwoSetsInTurn",
              {"-v"},
              "set -s 64\nset -d 0.2\nshow\n",
              [](const ExpectedBanner &b) {
                  return "!Link changed: forward: -s 64\n!Link changed: forward: -d 0.2\n" +
                         linkBlock(with(b, [](ExpectedBanner &s) {
                             s.speed = "64";
                             s.delay = "0.200000";
                         }));
              }},
        Taken{"TrailingTextWarned",
              {},
              "set -s 2M\nshow\n",
              [](const ExpectedBanner &b) {
                  return linkBlock(with(b, [](ExpectedBanner &s) { s.speed = "2"; }));
              },
              "tarvic: warning: -s 2M: text after 2 ignored\n"},
        Taken{"EmptySetChangesNothing",
              {},
              "set\nset   \nshow\n",
              [](const ExpectedBanner &b) { return linkBlock(b); }},
        Taken{"QuietWithoutVerbose",
              {},
              "down\nup\nset -s 5\n",
              [](const ExpectedBanner &) { return std::string(); }},
        Taken{"DownAndUpTwice",
              {"-v"},
              "down\ndown\nup\nup\n",
              [](const ExpectedBanner &) {
                  return std::string(
                      "!Link down: forward\n!Link down: forward (it was already)\n"
                      "!Link up: forward\n!Link up: forward (it was already)\n");
              }},
        Taken{"ShowWhileDown",
              {"-v"},
              "down\nshow\nup\nshow\n",
              [](const ExpectedBanner &b) {
                  return "!Link down: forward\n" + linkBlock(b) + "link is down\n\n" +
                         "!Link up: forward\n" + linkBlock(b);
              }},
        Taken{"SetReturn",
              {"-v", "--return"},
              "set return -s 32 -L 7\nshow\n",
              [](const ExpectedBanner &b) {
                  return "!Link changed: return: -s 32 -L 7\n" +
                         withReturn(b, with(b, [](ExpectedBanner &s) {
                                        s.speed = "32";
                                        s.randomLoss = "7";
                                    }));
              }},
        Taken{"SetForwardLeavesReturn",
              {"--return"},
              "set -s 32\nshow\n",
              [](const ExpectedBanner &b) {
                  return withReturn(with(b, [](ExpectedBanner &s) { s.speed = "32"; }), b);
              }},
        Taken{"ReturnDown",
              {"-v", "--return"},
              "down return\nshow\nup return\n",
              [](const ExpectedBanner &b) {
                  return "!Link down: return\n" + withReturn(b, b) + "link is down\n\n" +
                         "!Link up: return\n";
              }},
        // Anything else is no command: one line each says why.
        Taken{"OtherLinesRefused",
              {"-v"},
              "stats now\nshow all\nSet -s 5\n downtime\nupload\nhelp me\n",
              [](const ExpectedBanner &) { return std::string(); },
              "tarvic: stats: nothing may follow \"stats\"\n"
              "tarvic: show: nothing may follow \"show\"\n"
              "tarvic: unknown command \"Set\"; type help\n"
              "tarvic: unknown command \"downtime\"; type help\n"
              "tarvic: unknown command \"upload\"; type help\n"
              "tarvic: help: nothing may follow \"help\"\n"}),
    testsupport::CaseName());

// A word after "down" or "up" other than "return" is refused on the
// console as in a schedule, and the link stays as it was.
INSTANTIATE_TEST_SUITE_P(
    WordsAfterDownUp, CliCommandTaken,
    testing::Values(Taken{"WordAfterDown",
                          {"-v"},
                          "down now\nshow\n",
                          [](const ExpectedBanner &b) { return linkBlock(b); },
                          "tarvic: down: nothing may follow \"down\" but \"return\"\n"},
                    Taken{"WordAfterUp",
                          {"-v"},
                          "up up\n",
                          [](const ExpectedBanner &) { return std::string(); },
                          "tarvic: up: nothing may follow \"up\" but \"return\"\n"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// `set` taken: the departures

// The time from a send to the arrival of one datagram of `bytes`, sent from
// `from` to `port`, arriving on `to`; negative when it did not come.
double latencyOf(Program &p, const clitest::Endpoint &from, uint16_t port,
                 const clitest::Endpoint &to, size_t bytes) {
    stampArrivals(to.fd);
    std::string payload(bytes, 'd');
    double sent = clitest::wallSeconds();
    if (from.sendTo(port, payload) != static_cast<long>(bytes)) {
        return -1;
    }
    clitest::Clock::time_point start = clitest::Clock::now();
    while (clitest::msSince(start) < 3000) {
        std::string got;
        double at;
        if (receiveStamped(to.fd, &got, &at)) {
            return got == payload ? at - sent : -1;
        }
        p.stillRunningAfter(1);
    }
    return -1;
}

struct Departure {
    const char *name;
    std::string line;
    double latency;  // of a 1000-byte datagram on the changed link when it is idle
    bool onReturn = false;
};

void PrintTo(const Departure &c, std::ostream *os) {
    *os << c.line;
}

class CliSetDeparture : public testing::TestWithParam<Departure> {};

// The least of three: a busy machine's wake-ups add to a latency, never
// take from it. Each waits for the one before, so the link
// is idle for the next.
double leastLatencyOf(Program &p, const clitest::Endpoint &from, uint16_t port,
                      const clitest::Endpoint &to, size_t bytes) {
    double least = -1;
    for (int i = 0; i < 3; ++i) {
        double l = latencyOf(p, from, port, to, bytes);
        if (l > 0 && (least < 0 || l < least)) {
            least = l;
        }
    }
    return least;
}

// A latency measured against the one the link's arithmetic gives: never
// early, and late by no more than a loaded machine's wake-up.
testing::AssertionResult takes(double latency, double expected, double slack) {
    if (latency < expected - 0.0005 || latency > expected + kSharedMachineMargin + slack) {
        return testing::AssertionFailure()
               << "took " << latency * 1000 << " ms, not " << expected * 1000 << " ms";
    }
    return testing::AssertionSuccess();
}

// Before the change, 1000 bytes at 1000 kb/s on the 10 Mb/s Ethernet take
// 8 ms less 0.8 ms.
TEST_P(CliSetDeparture, ChangesTheLatencyOfWhatComesNext) {
    const Departure &c = GetParam();
    Relay relay;
    ScratchDir dir;
    std::string json = dir.file("report.json");
    Program p(relay.args({"-v", "--return", "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    const double before = 0.0072;
    double forward = leastLatencyOf(p, relay.sender, relay.ports.first, relay.receiver, 1000);
    double back = leastLatencyOf(p, relay.receiver, relay.ports.second, relay.sender, 1000);
    ASSERT_GT(forward, 0);
    ASSERT_GT(back, 0);
    std::vector<double> latencies = {forward, back};

    ASSERT_TRUE(p.write(c.line + "\n"));
    std::string echo = c.line.substr(4);
    std::string link = c.onReturn ? "return" : "forward";
    if (c.onReturn) {
        echo = echo.substr(7);
    }
    ASSERT_TRUE(p.waitForOutput("!Link changed: " + link + ": " + echo + "\n")) << p.outputSoFar();
    // The next datagram's time on the link counts from the start of the one
    // before, at the new speed: the link must be idle by that count too.
    ASSERT_TRUE(p.stillRunningAfter(250));
    // The link that was changed, and the other one as it was.
    forward = leastLatencyOf(p, relay.sender, relay.ports.first, relay.receiver, 1000);
    back = leastLatencyOf(p, relay.receiver, relay.ports.second, relay.sender, 1000);
    double changed = c.onReturn ? back : forward;
    double other = c.onReturn ? forward : back;
    ASSERT_GT(changed, 0);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    double slack = admittedLateness(json);
    EXPECT_TRUE(takes(latencies[0], before, slack)) << "forward, before";
    EXPECT_TRUE(takes(latencies[1], before, slack)) << "return, before";
    EXPECT_TRUE(takes(changed, c.latency, slack)) << "the link changed";
    EXPECT_TRUE(takes(other, before, slack)) << "the other link";
}

INSTANTIATE_TEST_SUITE_P(Changes, CliSetDeparture,
                         testing::Values(Departure{"Speed", "set -s 100", 0.0792},
                                         Departure{"Delay", "set -d 0.05", 0.0572},
                                         Departure{"SpeedAndDelay", "set -s 100 -d 0.1", 0.1792},
                                         // 16 ms at 500 kb/s less 8 µs on the 1000 Mb/s Ethernet.
                                         Departure{"SpeedAndEthernet", "set -s 500 -e 3", 0.015992},
                                         Departure{"ReturnDelay", "set return -d 0.05", 0.0572,
                                                   true}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// A smaller buffer

TEST(CliSet, SmallerBufferKeepsWhatItHoldsAndRefusesUntilThereIsRoom) {
    Relay relay;
    // 80 ms for each 1000 bytes, so the buffer drains slowly.
    Program p(relay.args({"-v", "-s", "100", "-q", "16384"}));
    ASSERT_TRUE(p.waitServing());
    stampArrivals(relay.receiver.fd);
    auto send = [&](const std::string &tag) {
        return relay.sender.sendTo(relay.ports.first, tag + std::string(1000 - tag.size(), '.'));
    };
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(send("held" + std::to_string(i)), 1000);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    ASSERT_TRUE(p.write("set -q 4000\n"));
    ASSERT_TRUE(p.waitForOutput("!Link changed: forward: -q 4000\n"));
    // 12000 bytes held in a buffer of 4000: no room for more.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send("early" + std::to_string(i)), 1000);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));

    std::vector<std::string> got;
    auto receiveUntil = [&](size_t count) {
        clitest::Clock::time_point start = clitest::Clock::now();
        while (got.size() < count && clitest::msSince(start) < 5000) {
            std::string payload;
            double at;
            if (receiveStamped(relay.receiver.fd, &payload, &at)) {
                got.push_back(payload.substr(0, payload.find('.')));
            } else {
                p.stillRunningAfter(1);
            }
        }
    };
    // Once nine have left, 3000 bytes remain: one more fits, the next not.
    receiveUntil(9);
    ASSERT_EQ(got.size(), 9u);
    ASSERT_EQ(send("fits"), 1000);
    ASSERT_EQ(send("full"), 1000);
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    receiveUntil(13);
    p.stillRunningAfter(200);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));

    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back("held" + std::to_string(i));
    }
    expected.push_back("fits");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(countOf(r.out, "!Congestion:\n"), 4u) << r.out;
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 13);
    EXPECT_EQ(rep->sPacket, 13);
    EXPECT_EQ(rep->congPack, 4);
    EXPECT_EQ(rep->congBytes, 4000);
}

// ---------------------------------------------------------------------------
// `stats` mid-run

TEST(CliStats, FiguresSoFarAndTheRunGoesOn) {
    Relay relay;
    // 200 bytes take 160 ms at 10 kb/s: the first stats finds all three
    // still in the buffer.
    ScratchDir dir;
    std::string json = dir.file("report.json");
    Program p(relay.args({"-s", "10", "-q", "16384", "--json=" + json}));
    ASSERT_TRUE(p.waitServing());
    stampArrivals(relay.receiver.fd);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, payloadOf(static_cast<size_t>(i), 200)),
                  200);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    ASSERT_TRUE(p.write("stats\n"));
    ASSERT_TRUE(p.waitForOutput(std::string(kSoFar) + "\n"));
    ASSERT_TRUE(p.waitForOutput("Out of order      : 0 packets = 0%\n"));

    std::vector<double> arrivals;
    clitest::Clock::time_point waitStart = clitest::Clock::now();
    while (arrivals.size() < 3 && clitest::msSince(waitStart) < 5000) {
        std::string payload;
        double at;
        if (receiveStamped(relay.receiver.fd, &payload, &at)) {
            EXPECT_EQ(payload, payloadOf(arrivals.size(), 200));
            arrivals.push_back(at);
        } else {
            p.stillRunningAfter(1);
        }
    }
    ASSERT_EQ(arrivals.size(), 3u);
    size_t firstEnd = p.outputSoFar().size();
    ASSERT_TRUE(p.write("stats\n"));
    ASSERT_TRUE(p.waitForOutput("Transfer speed", 5000, firstEnd));
    // Two more after the second stats, and the end.
    for (int i = 3; i < 5; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, payloadOf(static_cast<size_t>(i), 200)),
                  200);
    }
    std::vector<std::string> rest;
    waitStart = clitest::Clock::now();
    while (rest.size() < 2 && clitest::msSince(waitStart) < 5000) {
        std::string payload;
        double at;
        if (receiveStamped(relay.receiver.fd, &payload, &at)) {
            rest.push_back(payload);
        } else {
            p.stillRunningAfter(1);
        }
    }
    EXPECT_EQ(rest, (std::vector<std::string>{payloadOf(3, 200), payloadOf(4, 200)}));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));

    // The link went on at its rate through the stats.
    double slack = admittedLateness(json);
    EXPECT_NEAR(arrivals[1] - arrivals[0], 0.160, kSharedMachineMargin + slack);
    EXPECT_NEAR(arrivals[2] - arrivals[1], 0.160, kSharedMachineMargin + slack);
    std::optional<Block> first = blockUnder(r.out, kSoFar);
    ASSERT_TRUE(first.has_value()) << r.out;
    EXPECT_EQ(first->report.rPacket, 3);
    EXPECT_EQ(first->report.rBytes, 600u);
    EXPECT_EQ(first->report.sPacket, 0);
    EXPECT_EQ(first->bufferedPackets, 3);
    EXPECT_EQ(first->bufferedBytes, 600);
    EXPECT_EQ(first->report.total, "0.000000");
    std::optional<Block> second = blockUnder(r.out, kSoFar, firstEnd - 1);
    ASSERT_TRUE(second.has_value()) << r.out;
    EXPECT_EQ(second->report.rPacket, 3);
    EXPECT_EQ(second->report.sPacket, 3);
    EXPECT_EQ(second->report.sBytes, 600u);
    EXPECT_EQ(second->bufferedPackets, 0);
    EXPECT_EQ(second->report.congPack, 0);
    EXPECT_EQ(second->report.lost, 0);
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 5);
    EXPECT_EQ(rep->sPacket, 5);
    EXPECT_EQ(rep->sBytes, 1000u);
    // Only the end has the plain heading.
    EXPECT_EQ(countOf(r.out, "--- Statistics ---"), 1u);
    EXPECT_EQ(countOf(r.out, kSoFar), 2u);
}

TEST(CliStats, ReturnLinkHasItsOwnFigures) {
    Relay relay;
    Program p(relay.args({"--return"}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_GT(latencyOf(p, relay.sender, relay.ports.first, relay.receiver, 300), 0);
    ASSERT_GT(latencyOf(p, relay.receiver, relay.ports.second, relay.sender, 100), 0);
    ASSERT_GT(latencyOf(p, relay.receiver, relay.ports.second, relay.sender, 100), 0);
    ASSERT_TRUE(p.write("stats\n"));
    ASSERT_TRUE(p.waitForOutput(std::string(kSoFarReturn) + "\n"));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::optional<Block> forward = blockUnder(r.out, kSoFar);
    std::optional<Block> back = blockUnder(r.out, kSoFarReturn);
    ASSERT_TRUE(forward.has_value()) << r.out;
    ASSERT_TRUE(back.has_value()) << r.out;
    EXPECT_LT(r.out.find(kSoFar), r.out.find(kSoFarReturn));
    EXPECT_EQ(forward->report.sPacket, 1);
    EXPECT_EQ(forward->report.sBytes, 300u);
    EXPECT_EQ(back->report.sPacket, 2);
    EXPECT_EQ(back->report.sBytes, 200u);
}

// A stats from the schedule fires at its time: the -vv lines before it are
// those of the datagrams sent before 0.5 s.
TEST(CliSchedule, StatsFiresAtItsTimeAmongTheDatagrams) {
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("stats.txt", "0.5 stats\n");
    Program p(withSchedule(relay, path, {"-vv"}));
    ASSERT_TRUE(p.waitServing());
    double start = clitest::wallSeconds();
    std::vector<Shot> script;
    for (int k = 0; k < 40; ++k) {
        double at = 0.1 + 0.02 * k;
        if (std::abs(at - 0.5) > 0.015) {
            script.push_back(Shot{at, 100});
        }
    }
    Traffic t = drive(p, relay, start, script, 1.0);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    long before =
        std::count_if(script.begin(), script.end(), [](const Shot &s) { return s.at < 0.5; });
    ASSERT_EQ(before, 20);
    size_t at = r.out.find(kSoFar);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string head = r.out.substr(0, at);
    EXPECT_EQ(static_cast<long>(countOf(head, "received: recv counter: ")), before);
    EXPECT_EQ(static_cast<long>(countOf(head, "send    : send counter: ")), before);
    EXPECT_EQ(static_cast<long>(countOf(r.out, "received: recv counter: ")),
              static_cast<long>(script.size()));
    std::optional<Block> soFar = blockUnder(r.out, kSoFar);
    ASSERT_TRUE(soFar.has_value()) << r.out;
    EXPECT_EQ(soFar->report.rPacket, before);
    EXPECT_EQ(soFar->report.sPacket, before);
    for (size_t i = 0; i < script.size(); ++i) {
        EXPECT_GE(t.arrived[i], 0) << "datagram " << i;
    }
}

// ---------------------------------------------------------------------------
// `down` on the console, then the end

TEST(CliDown, WhatTheLinkHoldsLeavesInTheFlush) {
    Relay relay;
    Program p(relay.args({"-v"}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.write("down\n"));
    ASSERT_TRUE(p.waitForOutput("!Link down: forward\n"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, payloadOf(static_cast<size_t>(i), 500)),
                  500);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    char buf[2048];
    EXPECT_LT(p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 300), 0)
        << "sent while the link was down";
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::vector<std::string> got;
    clitest::receiveAvailable(relay.receiver.fd, got);
    EXPECT_EQ(got,
              (std::vector<std::string>{payloadOf(0, 500), payloadOf(1, 500), payloadOf(2, 500)}));
    EXPECT_NE(r.out.find(clitest::commandNotice("quit\n") + clitest::waitLine()), std::string::npos)
        << r.out;
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 3);
    EXPECT_EQ(rep->sPacket, 3);
}

// ---------------------------------------------------------------------------
// Schedule files: bad lines, unreadable files, accepted forms

struct BadLine {
    const char *name;
    std::string line;
    std::string reason;
    bool returnOn = false;
};

void PrintTo(const BadLine &c, std::ostream *os) {
    *os << c.line;
}

class CliScheduleBadLine : public testing::TestWithParam<BadLine> {};

// Six lines that are fine (a comment, an empty line, commands at 0.5 s),
// the bad one, and one more that is never read.
TEST_P(CliScheduleBadLine, StopsBeforeTheBannerWithItsNumber) {
    const BadLine &c = GetParam();
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("bad.txt",
                                 "# an outage\n"
                                 "\n"
                                 "0.5 down\n"
                                 "0.5 up\n"
                                 "   # indented comment\n"
                                 "0.5 stats\n" +
                                     c.line + "\n2 up\n");
    std::vector<std::string> extra;
    if (c.returnOn) {
        extra.push_back("--return");
    }
    Outcome r = clitest::run(withSchedule(relay, path, extra), "", 5000);
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvic: " + path + ":7: " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliScheduleBadLine,
    testing::Values(
        BadLine{"NotATime", "soon down", "\"soon\" is no time in seconds"},
        BadLine{"NegativeTime", "-1 down", "\"-1\" is no time in seconds"},
        BadLine{"SignedTime", "+1 down", "\"+1\" is no time in seconds"},
        BadLine{"Exponent", "1e1 down", "\"1e1\" is no time in seconds"},
        BadLine{"Hexadecimal", "0x10 down", "\"0x10\" is no time in seconds"},
        BadLine{"Comma", "1,5 down", "\"1,5\" is no time in seconds"},
        BadLine{"Infinity", "inf down", "\"inf\" is no time in seconds"},
        BadLine{"UnitAfterTime", "2s down", "\"2s\" is no time in seconds"},
        BadLine{"TimeGoesBack", "0.4 down", "the time goes back"},
        BadLine{"NoCommand", "1", "a command must follow the time"},
        BadLine{"UnknownCommand", "1 reboot",
                "unknown command \"reboot\" (set, down, up, blackhole, stats, show, flows, rebind, help or quit)"},
        BadLine{"CapitalCommand", "1 Show",
                "unknown command \"Show\" (set, down, up, blackhole, stats, show, flows, rebind, help or quit)"},
        BadLine{"WordAfterStats", "1 stats return", "nothing may follow \"stats\""},
        BadLine{"WordAfterShow", "1 show all", "nothing may follow \"show\""},
        BadLine{"WordAfterHelp", "1 help set", "nothing may follow \"help\""},
        BadLine{"WordAfterQuit", "1 quit now", "an end word stands alone on its line"},
        BadLine{"BlankAfterQuit", "1 stop ", "an end word stands alone on its line"},
        BadLine{"RefusedSpeed", "1 set -s 0", "Invalid option: -s 0"},
        BadLine{"RefusedPart", "1 set -s 100 -L 100", "Invalid option: -L 100"},
        BadLine{"RefusedLetter", "1 set -p 5000", "Invalid option: -p"},
        BadLine{"StrayWord", "1 set -s 100 fast", "Invalid option: fast"},
        BadLine{"SetReturnWithoutReturnLink", "1 set return -s 5", "the return link is not on"},
        BadLine{"DownReturnWithoutReturnLink", "1 down return", "the return link is not on"},
        BadLine{"RefusedReturnSet", "1 set return -d 11", "Invalid option: -d 11", true},
        BadLine{"WordAfterDown", "1 down now", "nothing may follow \"down\" but \"return\""},
        BadLine{"WordAfterUp", "1 up return now", "nothing may follow \"up\" but \"return\"",
                true}),
    testsupport::CaseName());

// The outcome of a run that cannot read its file as root: the run drops
// the capabilities that let root read any file, so a file without read
// permission is one for it too.
Outcome runWithoutReadOverride(const std::vector<std::string> &args) {
    Outcome result;
    ScratchDir dir;
    std::string outPath = dir.file("out");
    std::string errPath = dir.file("err");
    // Opened by the test, which keeps its capabilities: the directory is
    // root's own.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = -1;
    if (out >= 0 && err >= 0) {
        childproc::Plan plan;
        plan.path = TARVIC_BINARY;
        plan.argv.push_back(TARVIC_BINARY);
        plan.argv.insert(plan.argv.end(), args.begin(), args.end());
        plan.in.kind = childproc::Kind::DevNull;
        plan.out = {childproc::Kind::File, out};
        plan.err = {childproc::Kind::File, err};
        plan.beforeExec = [] {
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
            struct __user_cap_data_struct data[2] = {};
            if (syscall(SYS_capget, &header, data) == 0) {
                for (struct __user_cap_data_struct &d : data) {
                    d.inheritable = 0;
                }
                data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
                data[0].permitted &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
                syscall(SYS_capset, &header, data);
            }
            return true;
        };
        pid = childproc::start(plan).pid;
    }
    for (int fd : {out, err}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (pid < 0) {
        return result;
    }
    int status = 0;
    clitest::Clock::time_point start = clitest::Clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clitest::msSince(start) > 10000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        clitest::sleepMs(5);
    }
    result.exited = !result.timedOut && WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

struct Unreadable {
    const char *name;
    std::function<std::string(const ScratchDir &)> make;  // its path
    std::string reason;
};

void PrintTo(const Unreadable &c, std::ostream *os) {
    *os << c.name;
}

class CliScheduleUnreadable : public testing::TestWithParam<Unreadable> {};

TEST_P(CliScheduleUnreadable, StopsWithStatus255) {
    const Unreadable &c = GetParam();
    ScratchDir dir;
    Relay relay;
    std::string path = c.make(dir);
    Outcome r = runWithoutReadOverride(withSchedule(relay, path));
    ASSERT_TRUE(clitest::exitedWith(r, 255));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvic: --schedule=" + path + ": " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliScheduleUnreadable,
    testing::Values(Unreadable{"Missing", [](const ScratchDir &d) { return d.file("none.txt"); },
                               "No such file or directory"},
                    Unreadable{"Directory",
                               [](const ScratchDir &d) {
                                   std::string path = d.file("folder");
                                   mkdir(path.c_str(), 0755);
                                   return path;
                               },
                               "Is a directory"},
                    Unreadable{"NoPermission",
                               [](const ScratchDir &d) {
                                   std::string path = d.write("secret.txt", "1 down\n");
                                   chmod(path.c_str(), 0);
                                   return path;
                               },
                               "Permission denied"}),
    testsupport::CaseName());

struct Accepted {
    const char *name;
    std::string text;
};

void PrintTo(const Accepted &c, std::ostream *os) {
    *os << c.name;
}

class CliScheduleAccepted : public testing::TestWithParam<Accepted> {};

// These load and the run starts as any other; the changes lie far ahead.
TEST_P(CliScheduleAccepted, LoadsAndTheRunStarts) {
    const Accepted &c = GetParam();
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("good.txt", c.text);
    Outcome r = clitest::run(withSchedule(relay, path), "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_EQ(r.out, clitest::banner(relay.banner()) + clitest::commandNotice("quit\n") +
                         clitest::reportOfNothing());
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliScheduleAccepted,
    testing::Values(Accepted{"Empty", ""}, Accepted{"OnlyComments", "# nothing\n#\n\n\n"},
                    Accepted{"NoNewlineAtEnd", "100 down"},
                    Accepted{"CarriageReturns", "100 down\r\n200 up\r\n"},
                    Accepted{"TabsAndBlanks", "  100\tdown\n\t200   set\t-s  5\t\n"},
                    Accepted{"EqualTimes", "100 down\n100 up\n100 set -s 5\n"},
                    Accepted{"Fractions", "100.25 down\n100.250001 up\n"},
                    Accepted{"LeadingPoint", ".5 set -s 1000\n100 down\n"},
                    Accepted{"EmptySet", "100 set\n"},
                    // The console's commands all have their place in a schedule.
                    Accepted{"ShowAndHelp", "100 show\n100 help\n"},
                    Accepted{"EndWords", "100 quit\n101 q\n102 stop\n103 exit\r\n"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// A long schedule

// Milliseconds from now to a moment on the wall clock; none once it is past.
int msUntil(double wall) {
    return std::max(0, static_cast<int>((wall - clitest::wallSeconds()) * 1000));
}

// The speeds of the changes the run reported firing (-v), in the order
// they fired, up to offset `until` of the output.
std::vector<std::string> changesFired(const std::string &out, size_t until) {
    static const std::string mark = "!Link changed: forward: ";
    std::vector<std::string> fired;
    for (size_t at = out.find(mark); at < until; at = out.find(mark, at + 1)) {
        size_t from = at + mark.size();
        fired.push_back(out.substr(from, out.find('\n', from) - from));
    }
    return fired;
}

// 100000 changes over two seconds, each naming its own place in the file by
// the speed it sets. What the schedule promises is judged, not how fast the
// machine is: every change fires, in order; a `show` at 1 s has seen none
// that was not yet due, and has seen every one due a little before it, by
// no more than the emulator admits it ran late. Datagrams with a long delay
// keep departures pending throughout, so that any stall of the emulator's
// loop shows in its own lateness figure.
TEST(CliSchedule, LongScheduleRunsAndKeepsTime) {
    ScratchDir dir;
    Relay relay;
    const int lines = 100000;
    const double apart = 0.00002;
    std::string text;
    text.reserve(static_cast<size_t>(lines) * 24);
    char line[64];
    for (int i = 0; i < lines; ++i) {
        snprintf(line, sizeof line, "%.5f set -s %d\n", i * apart, i / 2 + 1);
        text += line;
    }
    text += "2.1 set -s 777 -d 0.01\n";
    std::string path = dir.write("long.txt", text);
    std::string json = dir.file("report.json");
    // The schedule cannot start before the program does.
    double launched = clitest::wallSeconds();
    Program p(withSchedule(relay, path, {"-v", "-d", "0.2", "-q", "16384", "--json=" + json}));
    ASSERT_TRUE(p.waitServing(30000));
    // Nor after its first change was seen.
    ASSERT_TRUE(p.waitForOutput("!Link changed: forward: -s 1\n", 30000));
    double started = clitest::wallSeconds();

    // A datagram every millisecond from 0.1 s, when the link is fast enough
    // to carry them, to the end.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        sleepUntilWall(started + 0.1);
        while (!stop.load()) {
            relay.sender.sendTo(relay.ports.first, std::string(20, 'k'));
            clitest::sleepMs(1);
        }
    });
    // The output is read all along, so the run never waits on its pipe.
    p.stillRunningAfter(msUntil(started + 1.0));
    size_t firstFrom = p.outputSoFar().size();
    double asked = clitest::wallSeconds();
    bool written = p.write("show\n");
    bool shown = written && p.waitForOutput("emulating speed  : ", 20000, firstFrom);
    double seen = clitest::wallSeconds();
    p.stillRunningAfter(msUntil(started + 2.4));
    size_t secondFrom = p.outputSoFar().size();
    bool ended = p.write("show\nquit\n");
    stop = true;
    sender.join();
    Outcome r = p.finish(30000);
    ASSERT_TRUE(written && shown && ended);
    ASSERT_TRUE(clitest::endedCleanly(r));
    double late = admittedLateness(json);

    std::vector<std::string> fired = changesFired(r.out, std::string::npos);
    ASSERT_EQ(fired.size(), static_cast<size_t>(lines) + 1);
    for (int i = 0; i < lines; ++i) {
        ASSERT_EQ(fired[static_cast<size_t>(i)], "-s " + std::to_string(i / 2 + 1))
            << "change " << i;
    }
    EXPECT_EQ(fired.back(), "-s 777 -d 0.01");

    size_t firstShow = r.out.find("emulating speed  : ", firstFrom);
    ASSERT_LT(firstShow, secondFrom) << r.out.substr(firstFrom, 2000);
    long before = static_cast<long>(changesFired(r.out, firstShow).size());
    ASSERT_GT(before, 0);
    // The show tells the speed of the last change fired before it.
    EXPECT_EQ(std::stol(r.out.substr(firstShow + 19)), (before - 1) / 2 + 1);
    // None early: the last change seen was due by the time the show came
    // back, counted from the earliest the schedule could have started.
    double lastDue = static_cast<double>(before - 1) * apart;
    EXPECT_LE(lastDue, seen - launched) << before << " changes before a show seen at "
                                        << seen - launched << " s";
    // None later than the lateness allows: the first change not seen was
    // not yet due when the show was asked for, counted from the latest the
    // schedule could have started, less what the emulator admits, and the
    // shared machine's margin for the show's own pass through the loop.
    double nextDue = static_cast<double>(before) * apart;
    EXPECT_GE(nextDue, asked - started - late - kSharedMachineMargin)
        << before << " changes before a show asked at " << asked - started << " s; late by up to "
        << late << " s";

    ExpectedBanner end = relay.banner();
    end.speed = "777";
    end.delay = "0.010000";
    end.queue = "16384";
    size_t secondShow = r.out.find("emulating speed  : ", secondFrom);
    ASSERT_NE(secondShow, std::string::npos) << r.out.substr(secondFrom, 2000);
    EXPECT_EQ(r.out.substr(secondShow, linkBlock(end).size()), linkBlock(end));
}

// ---------------------------------------------------------------------------
// The example schedules in the source tree

class CliScheduleExample : public testing::TestWithParam<const char *> {};

TEST_P(CliScheduleExample, LoadsAndRuns) {
    Relay relay;
    std::string path = std::string(TARVIC_SOURCE_DIR) + "/tools/schedules/" + GetParam();
    std::string text = readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    // Not only comments: at least one change.
    size_t changes = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t first = line.find_first_not_of(" \t");
        changes += first != std::string::npos && line[first] != '#' ? 1 : 0;
    }
    EXPECT_GT(changes, 2u);
    Outcome r = clitest::run(withSchedule(relay, path), "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_EQ(r.out.rfind(clitest::banner(relay.banner()), 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Files, CliScheduleExample, testing::Values("outage.txt", "fading.txt"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace

namespace {

// A schedule's change with text after a number warns once, when the file is
// read, not again when the change fires.
TEST(CliSchedule, TextAfterANumberWarnsOnceAtLoad) {
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("warn.txt", "0.1 set -s 2M\n");
    Program p(withSchedule(relay, path, {}));
    ASSERT_TRUE(p.waitServing());
    clitest::sleepMs(400);
    ASSERT_TRUE(p.write("show\nquit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "tarvic: warning: " + path + ":1: -s 2M: text after 2 ignored\n");
    EXPECT_NE(r.out.find("emulating speed  : 2 kb/s\n"), std::string::npos) << r.out;
}

}  // namespace
