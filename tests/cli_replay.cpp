// Runs that can be replayed and inspected: the seed, the line per datagram,
// the capture read back by tshark, the report for machines and the
// emulator's own lateness, each held against what really crossed loopback.
#include <gtest/gtest.h>

#include <dirent.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Report;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Files

using TempDir = clitest::ScratchDir;

bool allDigits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// ---------------------------------------------------------------------------
// The log

const char *const kLogHeader =
    "link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered,tos";

struct LogLine {
    std::string link;
    uint64_t seq = 0;
    size_t size = 0;
    long long arrival = 0;
    std::optional<long long> departure;
    std::optional<long long> sent;
    std::string fate;
    int bits = 0;
    bool reordered = false;
    int tos = 0;
    std::optional<uint32_t> flow;  // two-way runs: the client's flow
};

bool isLost(const std::string &fate) {
    return fate == "lost-random" || fate == "lost-two-state";
}

// The fates of datagrams that entered the buffer, and so got a departure.
bool leftTheBuffer(const std::string &fate) {
    return fate == "sent" || isLost(fate) || fate == "send-failed";
}

// Still in the buffer when a stop signal cut the run short.
bool leftUnsent(const std::string &fate) {
    return fate == "unsent";
}

bool isRefusal(const std::string &fate) {
    return fate == "congestion" || fate == "too-large" || fate == "rejected";
}

std::vector<std::string> splitCsv(const std::string &line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) {
        fields.push_back(field);
    }
    if (!line.empty() && line.back() == ',') {
        fields.push_back("");
    }
    return fields;
}

// One line of the log, each field in its exact form and the fields in
// agreement with the fate; nullopt when not.
std::optional<LogLine> parseLogLine(const std::string &text, bool flowColumn) {
    std::vector<std::string> f = splitCsv(text);
    if (f.size() != (flowColumn ? 11u : 10u) || (flowColumn && !f[10].empty() && !allDigits(f[10])) || (f[0] != "forward" && f[0] != "return") || !allDigits(f[1]) ||
        !allDigits(f[2]) || !allDigits(f[3]) || (!f[4].empty() && !allDigits(f[4])) ||
        (!f[5].empty() && !allDigits(f[5])) || !allDigits(f[7]) || (f[8] != "0" && f[8] != "1") ||
        !allDigits(f[9]) || f[9].size() > 3 || std::stoi(f[9]) > 255) {
        return std::nullopt;
    }
    LogLine l;
    l.link = f[0];
    l.seq = std::stoull(f[1]);
    l.size = std::stoul(f[2]);
    l.arrival = std::stoll(f[3]);
    if (!f[4].empty()) {
        l.departure = std::stoll(f[4]);
    }
    if (!f[5].empty()) {
        l.sent = std::stoll(f[5]);
    }
    l.fate = f[6];
    l.bits = std::stoi(f[7]);
    l.reordered = f[8] == "1";
    l.tos = std::stoi(f[9]);
    if (flowColumn && !f[10].empty()) {
        l.flow = static_cast<uint32_t>(std::stoul(f[10]));
    }
    bool entered = leftTheBuffer(l.fate) || leftUnsent(l.fate);
    if (!entered && !isRefusal(l.fate)) {
        return std::nullopt;
    }
    // In a two-way run whatever entered the buffer belongs to a flow.
    if (flowColumn && entered && (!l.flow.has_value() || *l.flow == 0)) {
        return std::nullopt;
    }
    // A departure exactly for what entered the buffer, a send time exactly
    // for what was sent, flipped bits only on what went out.
    if (l.departure.has_value() != entered ||
        l.sent.has_value() != (l.fate == "sent") ||
        (l.bits != 0 && l.fate != "sent" && l.fate != "send-failed") ||
        (l.reordered && !entered)) {
        return std::nullopt;
    }
    return l;
}

// The lines of the log at path; nullopt, with the reason in why, when the
// file is not exactly such a log.
std::optional<std::vector<LogLine>> readLog(const std::string &path, std::string *why) {
    std::ifstream in(path);
    std::string line;
    // The flow column follows in two-way runs.
    if (!std::getline(in, line) || (line != kLogHeader && line != std::string(kLogHeader) + ",flow")) {
        *why = "header: " + line;
        return std::nullopt;
    }
    bool flowColumn = line != kLogHeader;
    std::vector<LogLine> lines;
    while (std::getline(in, line)) {
        std::optional<LogLine> l = parseLogLine(line, flowColumn);
        if (!l) {
            *why = "line " + std::to_string(lines.size() + 2) + ": " + line;
            return std::nullopt;
        }
        lines.push_back(*l);
    }
    return lines;
}

std::vector<LogLine> ofLink(const std::vector<LogLine> &log, const std::string &link) {
    std::vector<LogLine> lines;
    for (const LogLine &l : log) {
        if (l.link == link) {
            lines.push_back(l);
        }
    }
    return lines;
}

std::vector<LogLine> withFate(const std::vector<LogLine> &log, const std::string &fate) {
    std::vector<LogLine> lines;
    for (const LogLine &l : log) {
        if (l.fate == fate) {
            lines.push_back(l);
        }
    }
    return lines;
}

std::vector<LogLine> bySeq(std::vector<LogLine> lines) {
    std::sort(lines.begin(), lines.end(),
              [](const LogLine &a, const LogLine &b) { return a.seq < b.seq; });
    return lines;
}

long countIf(const std::vector<LogLine> &log, bool (*pred)(const LogLine &)) {
    return static_cast<long>(std::count_if(log.begin(), log.end(), pred));
}

// ---------------------------------------------------------------------------
// Datagrams

// The scripted sender's datagrams: sizes from minSize to maxSize in a fixed
// pattern, and bytes that differ from one datagram to the next.
std::vector<std::string> script(int count, size_t minSize, size_t maxSize) {
    std::vector<std::string> datagrams;
    for (int i = 0; i < count; ++i) {
        size_t size = minSize + static_cast<size_t>(i) * 37 % (maxSize - minSize + 1);
        std::string d(size, '\0');
        for (size_t j = 0; j < size; ++j) {
            d[j] = static_cast<char>((static_cast<size_t>(i) * 131 + j * 7 + 1) & 0xff);
        }
        datagrams.push_back(d);
    }
    return datagrams;
}

// Bits in which a and b (of one size) differ.
int bitsApart(const std::string &a, const std::string &b) {
    int bits = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bits += __builtin_popcount(static_cast<unsigned char>(a[i] ^ b[i]));
    }
    return bits;
}

// Whether got is what the log implies of original: the same size, and no
// more bits changed than it says were flipped. A bit flipped twice is back
// as it was, so the difference may be smaller, but only by pairs.
testing::AssertionResult asTheLogSays(const std::string &original, const std::string &got,
                                      int flipped) {
    if (original.size() != got.size()) {
        return testing::AssertionFailure()
               << "size " << got.size() << ", sent with " << original.size();
    }
    int apart = bitsApart(original, got);
    if (apart > flipped || (flipped - apart) % 2 != 0) {
        return testing::AssertionFailure()
               << apart << " bits differ, the log says " << flipped << " were flipped";
    }
    return testing::AssertionSuccess();
}

// The datagram that the return link's far end sends back for one it got:
// its bytes in reverse, so the answers differ from what went out.
std::string answerTo(const std::string &d) {
    return std::string(d.rbegin(), d.rend());
}

// ---------------------------------------------------------------------------
// A recorded run

struct Records {
    bool log = true;
    bool pcap = false;
    bool json = true;
};

// One run of the program between a sender and a receiver of the test, with
// its records in a folder of their own. A second sender, which the relay
// does not accept, stands by. With echo, the receiver answers each datagram
// through the return link.
class RecordedRun {
   public:
    RecordedRun(const std::vector<std::string> &extra, Records records, bool echo = false)
        : echo_(echo) {
        std::vector<std::string> args = relay.args(extra);
        if (records.log) {
            args.push_back("--log=" + logPath());
        }
        if (records.pcap) {
            args.push_back("--pcap=" + pcapPath());
        }
        if (records.json) {
            args.push_back("--json=" + jsonPath());
        }
        program = std::make_unique<Program>(args);
    }

    std::string logPath() const {
        return dir.file("run.csv");
    }
    std::string pcapPath() const {
        return dir.file("run.pcap");
    }
    std::string jsonPath() const {
        return dir.file("run.json");
    }

    // Sends d to the relay, from the accepted sender or from the other one.
    // Both reach the one socket in the order sent, so readOrder holds the
    // datagrams in the order of their numbers on the link.
    bool send(const std::string &d, bool accepted = true) {
        const clitest::Endpoint &from = accepted ? relay.sender : stranger;
        readOrder.push_back(d);
        fromStranger.push_back(!accepted);
        return from.sendTo(relay.ports.first, d) == static_cast<long>(d.size());
    }

    // Takes what reached the receiver and, with echo, answers it and takes
    // what came back to the sender.
    void collect() {
        size_t before = received.size();
        clitest::receiveAvailable(relay.receiver.fd, received);
        if (echo_) {
            for (size_t i = before; i < received.size(); ++i) {
                answers.push_back(answerTo(received[i]));
                relay.receiver.sendTo(relay.ports.second, answers.back());
            }
            clitest::receiveAvailable(relay.sender.fd, returned);
        }
    }

    // Collects until nothing has come for quietMs: every departure is over.
    void settle(int quietMs = 300) {
        size_t seen = received.size() + returned.size();
        clitest::Clock::time_point last = clitest::Clock::now();
        while (clitest::msSince(last) < quietMs) {
            program->stillRunningAfter(5);
            collect();
            if (received.size() + returned.size() != seen) {
                seen = received.size() + returned.size();
                last = clitest::Clock::now();
            }
        }
    }

    // Ends the run with the quit command once every datagram has had its
    // fate, so that the records hold them all.
    void quit() {
        clitest::waitAllRead(relay.ports.first);
        settle();
        program->write("quit\n");
        outcome = program->finish(15000);
        collect();
    }

    clitest::Relay relay;
    clitest::Endpoint stranger;
    TempDir dir;
    std::unique_ptr<Program> program;
    std::vector<std::string> readOrder;  // forward link, by number
    std::vector<bool> fromStranger;      // of each in readOrder
    std::vector<std::string> received;   // at the receiver, in order
    std::vector<std::string> answers;    // sent back by the receiver, in order
    std::vector<std::string> returned;   // back at the sender, in order
    Outcome outcome;

   private:
    bool echo_;
};

// How the scripted sender sends: at about one datagram a millisecond, slower
// than the delays of the tests drain, so that the buffer always holds a few
// and never fills; or all at once.
enum class Pace { Paced, Burst };

// Sends the datagrams to every run, one after the other.
void feed(const std::vector<RecordedRun *> &runs, const std::vector<std::string> &datagrams,
          const std::set<size_t> &fromStranger = {}, Pace pace = Pace::Paced) {
    for (size_t i = 0; i < datagrams.size(); ++i) {
        for (RecordedRun *r : runs) {
            ASSERT_TRUE(r->send(datagrams[i], fromStranger.count(i) == 0)) << i;
        }
        if (pace == Pace::Paced && i % 5 == 4) {
            clitest::sleepMs(5);
            for (RecordedRun *r : runs) {
                r->collect();
            }
        }
    }
}

std::optional<std::vector<LogLine>> logOf(const RecordedRun &r, std::string *why) {
    return readLog(r.logPath(), why);
}

std::optional<json> jsonOf(const RecordedRun &r) {
    json j = json::parse(clitest::readFile(r.jsonPath()), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return std::nullopt;
    }
    return j;
}

// ---------------------------------------------------------------------------
// Reports

// The text report of each link, forward first, each in the form that
// parseReport reads.
std::vector<std::optional<Report>> reportsOf(const std::string &out) {
    const std::string returnHeading = "\n--- Statistics of the return link ---\n";
    size_t at = out.find(returnHeading);
    if (at == std::string::npos) {
        return {clitest::parseReport(out)};
    }
    return {clitest::parseReport(out.substr(0, at)),
            clitest::parseReport("\n--- Statistics ---\n" + out.substr(at + returnHeading.size()))};
}

// The settings of each link as the banner shows them, by the banner's names.
struct ShownSettings {
    std::string speed, delay, ether, queue, randomLoss, bitError, outOfOrder, jitter;
    std::vector<std::string> gilbert;  // conditional, unconditional, total
};

std::vector<ShownSettings> bannerSettings(const std::string &out) {
    std::vector<ShownSettings> blocks;
    std::istringstream text(out.substr(0, out.find("\n--- Statistics")));
    for (std::string line; std::getline(text, line);) {
        std::vector<std::string> f;
        if (clitest::scanLine(line, "emulating speed  : # kb/s", f)) {
            blocks.emplace_back();
            blocks.back().speed = f[0];
            continue;
        }
        if (blocks.empty()) {
            continue;
        }
        ShownSettings &s = blocks.back();
        if (clitest::scanLine(line, "delay            : # sec", f)) {
            s.delay = f[0];
        } else if (clitest::scanLine(line, "Ethernet         : # Mb/s", f)) {
            s.ether = f[0];
        } else if (clitest::scanLine(line, "Queue buffersize : # bytes", f)) {
            s.queue = f[0];
        } else if (clitest::scanLine(line, "    Random packet loss: #%", f)) {
            s.randomLoss = f[0];
        } else if (clitest::scanLine(line, "         conditional: #  unconditional: #  total: #",
                                     f)) {
            s.gilbert = f;
        } else if (clitest::scanLine(line, "    Bit error         : # (1/100000 per bit)", f)) {
            s.bitError = f[0];
        } else if (clitest::scanLine(line, "    Out of order      : #%", f)) {
            s.outOfOrder = f[0];
        } else if (clitest::scanLine(line, "    Jitter            : #% of delay", f)) {
            s.jitter = f[0];
        }
    }
    return blocks;
}

std::string formatted(const char *format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// The seed that -z traced, or nullopt.
std::optional<unsigned long> tracedSeed(const std::string &out) {
    const std::string label = "option: seed: ";
    size_t at = out.find(label);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t end = out.find('\n', at);
    std::string number = out.substr(at + label.size(), end - at - label.size());
    if (!allDigits(number)) {
        return std::nullopt;
    }
    return std::stoul(number);
}

// ---------------------------------------------------------------------------
// The seed

// Every impairment at once, on a link fast enough that the delay alone sets
// the departures. The jittered delay is 35 to 65 ms, so at one datagram a
// millisecond the buffer holds some fifty and at most about 9 KB: with
// fewer than two datagrams buffered no reordering could happen, and a full
// buffer would drop by timing. The two-state model sees only the random
// draw's picks, so both rates are high enough to lose one datagram in ten.
const std::vector<std::string> kImpaired = {"-L", "50",   "-C", "0.5",   "-U", "0.3",
                                            "-B", "500",  "-O", "10",    "-J", "30",
                                            "-d", "0.05", "-s", "50000", "-q", "16384"};

// What must replay of a datagram: its fate, its flipped bits and its
// jittered delay (departure less arrival; -1 without one). Whether it was
// moved depends on what was buffered when a reordering struck.
struct Replayed {
    uint64_t seq;
    size_t size;
    std::string fate;
    int bits;
    long long delay;

    bool operator==(const Replayed &o) const {
        return seq == o.seq && size == o.size && fate == o.fate && bits == o.bits &&
               delay == o.delay;
    }
};

std::string describe(const Replayed &r) {
    return "seq " + std::to_string(r.seq) + " size " + std::to_string(r.size) + " " + r.fate +
           " bits " + std::to_string(r.bits) + " delay " + std::to_string(r.delay);
}

std::vector<Replayed> replayed(const std::vector<LogLine> &log) {
    std::vector<Replayed> rows;
    for (const LogLine &l : bySeq(log)) {
        rows.push_back({l.seq, l.size, l.fate, l.bits, l.departure ? *l.departure - l.arrival : -1});
    }
    return rows;
}

// The first datagram whose replay differs and how many do, or "" when none
// does.
std::string firstDifference(const std::vector<Replayed> &a, const std::vector<Replayed> &b) {
    if (a.size() != b.size()) {
        return std::to_string(a.size()) + " lines vs " + std::to_string(b.size());
    }
    std::string first;
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) {
            if (differ++ == 0) {
                first = describe(a[i]) + "  vs  " + describe(b[i]);
            }
        }
    }
    if (differ == 0) {
        return "";
    }
    return first + " (" + std::to_string(differ) + " of " + std::to_string(a.size()) +
           " datagrams differ)";
}

// What arrived of each datagram sent, by its number: the sent lines are in
// the order of sending, which is the order of arrival on loopback.
std::map<uint64_t, std::string> arrivedBySeq(const std::vector<LogLine> &log,
                                             const std::vector<std::string> &received) {
    std::map<uint64_t, std::string> bytes;
    std::vector<LogLine> sent = withFate(log, "sent");
    for (size_t k = 0; k < sent.size() && k < received.size(); ++k) {
        bytes[sent[k].seq] = received[k];
    }
    return bytes;
}

std::vector<std::string> fateColumn(const std::vector<LogLine> &log) {
    std::vector<std::string> fates;
    for (const LogLine &l : bySeq(log)) {
        fates.push_back(l.fate);
    }
    return fates;
}

std::vector<bool> reorderedColumn(const std::vector<LogLine> &log) {
    std::vector<bool> moved;
    for (const LogLine &l : bySeq(log)) {
        moved.push_back(l.reordered);
    }
    return moved;
}

std::vector<int> bitsColumn(const std::vector<LogLine> &log) {
    std::vector<int> bits;
    for (const LogLine &l : bySeq(log)) {
        bits.push_back(l.bits);
    }
    return bits;
}

struct ReplayCase {
    const char *name;
    int count;
    Pace pace;
    bool movesRepeat;  // every send finds the same datagrams buffered
};

void PrintTo(const ReplayCase &c, std::ostream *os) {
    *os << c.name;
}

class CliReplayed : public testing::TestWithParam<ReplayCase> {};

// Two runs with one seed and one input give every datagram the same fate,
// the same flipped bits and the same delay, and the receiver the same
// bytes; another seed gives another sequence. The three runs take the same
// input side by side, so their timing differs while their input does not.
TEST_P(CliReplayed, SameSeedAndInputReplayEveryDatagram) {
    const ReplayCase &c = GetParam();
    std::vector<std::string> first = kImpaired;
    first.push_back("--seed=4242");
    std::vector<std::string> other = kImpaired;
    other.push_back("--seed=4243");
    RecordedRun a(first, Records());
    RecordedRun b(first, Records());
    RecordedRun o(other, Records());
    ASSERT_TRUE(a.program->waitServing());
    ASSERT_TRUE(b.program->waitServing());
    ASSERT_TRUE(o.program->waitServing());
    ASSERT_NO_FATAL_FAILURE(feed({&a, &b, &o}, script(c.count, 16, 260), {}, c.pace));
    for (RecordedRun *r : {&a, &b, &o}) {
        r->quit();
        ASSERT_TRUE(clitest::endedCleanly(r->outcome));
    }
    std::string why;
    std::optional<std::vector<LogLine>> logA = logOf(a, &why);
    ASSERT_TRUE(logA.has_value()) << why;
    std::optional<std::vector<LogLine>> logB = logOf(b, &why);
    ASSERT_TRUE(logB.has_value()) << why;
    std::optional<std::vector<LogLine>> logO = logOf(o, &why);
    ASSERT_TRUE(logO.has_value()) << why;
    ASSERT_EQ(logA->size(), static_cast<size_t>(c.count));

    EXPECT_EQ(firstDifference(replayed(*logA), replayed(*logB)), "");
    std::map<uint64_t, std::string> bytesA = arrivedBySeq(*logA, a.received);
    std::map<uint64_t, std::string> bytesB = arrivedBySeq(*logB, b.received);
    EXPECT_EQ(bytesA.size(), withFate(*logA, "sent").size());
    EXPECT_TRUE(bytesA == bytesB) << "the receiver got other bytes";
    if (c.movesRepeat) {
        EXPECT_EQ(reorderedColumn(*logA), reorderedColumn(*logB));
    }

    // The comparison means something only when every impairment struck.
    long n = c.count;
    EXPECT_GT(static_cast<long>(withFate(*logA, "sent").size()), n / 2);
    EXPECT_GT(static_cast<long>(withFate(*logA, "lost-two-state").size()), n / 50);
    EXPECT_GT(countIf(*logA, [](const LogLine &l) { return l.bits > 0; }), n / 2);
    EXPECT_GT(countIf(*logA, [](const LogLine &l) { return l.reordered; }), n / 50);
    std::set<long long> delays;
    for (const Replayed &r : replayed(*logA)) {
        delays.insert(r.delay);
    }
    EXPECT_GT(static_cast<long>(delays.size()), n / 3) << "the jitter did not vary the delays";

    EXPECT_NE(fateColumn(*logA), fateColumn(*logO));
    EXPECT_NE(bitsColumn(*logA), bitsColumn(*logO));

    // The seed given stands on a line of its own after the settings.
    clitest::ExpectedBanner expected = a.relay.banner();
    expected.speed = "50000";
    expected.delay = "0.050000";
    expected.queue = "16384";
    expected.randomLoss = "50";
    expected.bitError = "500";
    expected.outOfOrder = "10";
    expected.jitter = "30";
    float cond = 0.5f;
    float uncond = 0.3f;
    expected.gilbert = std::vector<std::string>{
        "0.500000", "0.300000",
        formatted("%f", static_cast<double>(((1.0f - cond) * uncond) / (1.0f - uncond)))};
    std::string head = clitest::banner(expected) + "random seed      : 4242\n\n";
    EXPECT_EQ(a.outcome.out.substr(0, head.size()), head);
    std::optional<json> j = jsonOf(a);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["seed"], 4242u);
    EXPECT_EQ((*j)["seed_given"], true);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CliReplayed,
                         testing::Values(
                             // Sent before the first departure (13.7 KB): every send finds the
                             // same datagrams buffered.
                             ReplayCase{"AllBufferedBeforeTheFirstDeparture", 100, Pace::Burst, true},
                             // Arrivals among the departures: which datagrams are buffered when
                             // one leaves is a matter of timing, and must not change any fate,
                             // though it changes which datagrams a reordering moves.
                             ReplayCase{"ArrivingAmongTheDepartures", 300, Pace::Paced, false}),
                         testsupport::CaseName());

// Two runs without a seed, started in the same second, draw different seeds
// and so different impairments for the same input.
TEST(CliReplay, UnseededRunsStartedTogetherDiffer) {
    std::unique_ptr<RecordedRun> a;
    std::unique_ptr<RecordedRun> b;
    bool sameSecond = false;
    for (int attempt = 0; attempt < 3 && !sameSecond; ++attempt) {
        // Start early in a second, so that both draw their seeds within it.
        double now = clitest::wallSeconds();
        if (now - floor(now) > 0.5) {
            clitest::sleepMs(static_cast<int>((ceil(now) - now) * 1000) + 10);
        }
        double second = floor(clitest::wallSeconds());
        a = std::make_unique<RecordedRun>(kImpaired, Records());
        b = std::make_unique<RecordedRun>(kImpaired, Records());
        ASSERT_TRUE(a->program->waitServing());
        ASSERT_TRUE(b->program->waitServing());
        sameSecond = floor(clitest::wallSeconds()) == second;
    }
    ASSERT_TRUE(sameSecond) << "the two runs never started within one second";
    ASSERT_NO_FATAL_FAILURE(feed({a.get(), b.get()}, script(300, 16, 260)));
    a->quit();
    b->quit();
    ASSERT_TRUE(clitest::endedCleanly(a->outcome));
    ASSERT_TRUE(clitest::endedCleanly(b->outcome));
    std::optional<json> ja = jsonOf(*a);
    std::optional<json> jb = jsonOf(*b);
    ASSERT_TRUE(ja.has_value() && jb.has_value());
    EXPECT_EQ((*ja)["seed_given"], false);
    EXPECT_EQ((*jb)["seed_given"], false);
    EXPECT_NE((*ja)["seed"], (*jb)["seed"]);
    // A drawn seed is not shown in the banner.
    EXPECT_EQ(a->outcome.out.find("random seed"), std::string::npos);

    std::string why;
    std::optional<std::vector<LogLine>> logA = logOf(*a, &why);
    ASSERT_TRUE(logA.has_value()) << why;
    std::optional<std::vector<LogLine>> logB = logOf(*b, &why);
    ASSERT_TRUE(logB.has_value()) << why;
    ASSERT_EQ(logA->size(), 300u);
    ASSERT_EQ(logB->size(), 300u);
    EXPECT_NE(fateColumn(*logA), fateColumn(*logB));
    EXPECT_NE(bitsColumn(*logA), bitsColumn(*logB));
}

// -z traces the seed in use, given or drawn, and it is the report's seed.
TEST(CliReplay, TraceShowsTheSeedInUse) {
    struct Case {
        std::vector<std::string> extra;
        std::optional<unsigned long> given;
    };
    for (const Case &c : {Case{{"--seed=77"}, 77UL}, Case{{"--seed=0"}, 0UL},
                          Case{{"--seed=4294967295"}, 4294967295UL}, Case{{}, std::nullopt}}) {
        SCOPED_TRACE(c.extra.empty() ? "drawn" : c.extra[0]);
        std::vector<std::string> extra = c.extra;
        extra.push_back("-z");
        RecordedRun r(extra, Records{false, false, true});
        ASSERT_TRUE(r.program->waitServing());
        r.program->write("quit\n");
        r.outcome = r.program->finish();
        ASSERT_TRUE(clitest::endedCleanly(r.outcome));
        std::optional<unsigned long> traced = tracedSeed(r.outcome.out);
        ASSERT_TRUE(traced.has_value()) << r.outcome.out;
        // Traced among the options, before the banner.
        EXPECT_LT(r.outcome.out.find("option: seed: "), r.outcome.out.find("\nTarvic\n"));
        std::optional<json> j = jsonOf(r);
        ASSERT_TRUE(j.has_value());
        EXPECT_EQ((*j)["seed"], *traced);
        EXPECT_EQ((*j)["seed_given"], c.given.has_value());
        if (c.given) {
            EXPECT_EQ(*traced, *c.given);
            EXPECT_NE(
                r.outcome.out.find("\nrandom seed      : " + std::to_string(*c.given) + "\n\n"),
                std::string::npos);
        }
    }
}

// A seed is a 32-bit unsigned number in decimal and nothing else.
TEST(CliReplay, SeedOutsideItsRangeIsRefused) {
    for (const char *seed :
         {"4294967296", "-1", "12x", "", "+5", " 7", "0x10", "1e3", "99999999999999999999"}) {
        std::string option = std::string("--seed=") + seed;
        SCOPED_TRACE(option);
        Outcome r = clitest::run({option});
        ASSERT_TRUE(clitest::exitedWith(r, 1));
        EXPECT_EQ(r.err, "tarvic: Invalid option: " + option + "\n\n");
        EXPECT_EQ(r.out, clitest::usageText("tarvic"));
    }
}

// ---------------------------------------------------------------------------
// The log against the receiver and the report

struct LogCase {
    const char *name;
    std::vector<std::string> extra;
    int count;
    size_t minSize, maxSize;
    std::set<size_t> fromStranger;     // indexes sent by a sender not accepted
    size_t queue;                      // the buffer's size
    std::vector<std::string> mustSee;  // fates the run must show
};

void PrintTo(const LogCase &c, std::ostream *os) {
    *os << c.name;
}

class CliLog : public testing::TestWithParam<LogCase> {};

// Every datagram read has one line; every one the log calls sent arrived,
// in the log's order, with the bytes it implies, and nothing else arrived;
// the fates add up to the report's counters.
TEST_P(CliLog, AgreesWithTheReceiverAndTheReport) {
    const LogCase &c = GetParam();
    RecordedRun run(c.extra, Records{true, false, false});
    ASSERT_TRUE(run.program->waitServing());
    ASSERT_NO_FATAL_FAILURE(feed({&run}, script(c.count, c.minSize, c.maxSize), c.fromStranger));
    run.quit();
    ASSERT_TRUE(clitest::endedCleanly(run.outcome));
    std::string why;
    std::optional<std::vector<LogLine>> log = logOf(run, &why);
    ASSERT_TRUE(log.has_value()) << why;

    // One line per datagram read, numbered in the order read.
    std::vector<LogLine> lines = bySeq(*log);
    ASSERT_EQ(lines.size(), run.readOrder.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const LogLine &l = lines[i];
        SCOPED_TRACE("seq " + std::to_string(l.seq));
        ASSERT_EQ(l.seq, i + 1);
        EXPECT_EQ(l.link, "forward");
        EXPECT_EQ(l.size, run.readOrder[i].size());
        EXPECT_EQ(l.fate == "rejected", static_cast<bool>(run.fromStranger[i])) << l.fate;
        if (!run.fromStranger[i]) {
            EXPECT_EQ(l.fate == "too-large", l.size > c.queue) << l.fate;
        }
        if (l.departure) {
            EXPECT_GE(*l.departure, l.arrival);
        }
        if (l.sent) {
            EXPECT_GE(*l.sent, l.arrival);
        }
        // The test's senders leave the byte as the system sets it.
        EXPECT_EQ(l.tos, 0);
    }

    // The sent lines in the log's order are the datagrams that arrived, in
    // the order they arrived.
    std::vector<LogLine> sent = withFate(*log, "sent");
    ASSERT_EQ(run.received.size(), sent.size()) << "datagrams arrived that the log did not send";
    long long highest = 0;
    uint64_t highestSeq = 0;
    for (size_t k = 0; k < sent.size(); ++k) {
        const LogLine &l = sent[k];
        SCOPED_TRACE("arrival " + std::to_string(k) + ", seq " + std::to_string(l.seq));
        EXPECT_TRUE(asTheLogSays(run.readOrder[l.seq - 1], run.received[k], l.bits));
        // A line is written when its fate is known: the sends in time order.
        EXPECT_GE(*l.sent, highest);
        highest = *l.sent;
        // Only a datagram marked as moved can arrive after a later one.
        if (!l.reordered) {
            EXPECT_GT(l.seq, highestSeq) << "arrived after a later one, not marked reordered";
        }
        highestSeq = std::max(highestSeq, l.seq);
    }

    for (const std::string &fate : c.mustSee) {
        EXPECT_FALSE(withFate(*log, fate).empty()) << "no datagram was " << fate;
    }

    std::optional<Report> rep = clitest::parseReport(run.outcome.out);
    ASSERT_TRUE(rep.has_value()) << run.outcome.out;
    auto bytesOf = [](const std::vector<LogLine> &v) {
        unsigned long bytes = 0;
        for (const LogLine &l : v) {
            bytes += l.size;
        }
        return bytes;
    };
    std::vector<LogLine> entered;
    std::vector<LogLine> congested;
    long lost = 0;
    long bits = 0;
    long moved = 0;
    for (const LogLine &l : *log) {
        if (leftTheBuffer(l.fate)) {
            entered.push_back(l);
        }
        if (l.fate == "congestion" || l.fate == "too-large") {
            congested.push_back(l);
        }
        lost += isLost(l.fate) ? 1 : 0;
        bits += l.bits;
        moved += l.reordered ? 1 : 0;
    }
    EXPECT_EQ(rep->rPacket, static_cast<long>(entered.size()));
    EXPECT_EQ(rep->rBytes, bytesOf(entered));
    EXPECT_EQ(rep->sPacket, static_cast<long>(sent.size()));
    EXPECT_EQ(rep->sBytes, bytesOf(sent));
    EXPECT_FALSE(rep->hasFailed);
    EXPECT_EQ(rep->rejPack, static_cast<long>(withFate(*log, "rejected").size()));
    EXPECT_EQ(rep->rejBytes, static_cast<long>(bytesOf(withFate(*log, "rejected"))));
    EXPECT_EQ(rep->congPack, static_cast<long>(congested.size()));
    EXPECT_EQ(rep->congBytes, static_cast<long>(bytesOf(congested)));
    ASSERT_TRUE(rep->hasErrors);
    EXPECT_EQ(rep->lost, lost);
    EXPECT_EQ(rep->bits, bits);
    // The report counts moves; a datagram moved twice is one line.
    EXPECT_LE(moved, rep->reordered);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliLog,
    testing::Values(LogCase{"EveryImpairmentAndAStranger",
                            kImpaired,
                            300,
                            0,
                            260,
                            {3, 40, 41, 150, 299},
                            16384,
                            {"sent", "lost-two-state", "rejected"}},
                    // Random loss alone, and a buffer that refuses the largest datagrams
                    // outright and the others when it is full.
                    LogCase{"SmallBuffer",
                            {"-L", "20", "-d", "0.003", "-s", "50000", "-q", "900"},
                            200,
                            8,
                            1000,
                            {},
                            900,
                            {"sent", "lost-random", "too-large", "congestion"}}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// The capture

struct Packet {
    long long stampUs = 0;
    std::string src, dst;
    unsigned srcPort = 0, dstPort = 0;
    std::string ipChecksum, udpChecksum;  // tshark's status: 1 is good
    std::string payload;
};

std::optional<std::string> fromHex(const std::string &hex) {
    std::string bytes;
    std::string digits;
    for (char ch : hex) {
        if (ch != ':') {
            digits += ch;
        }
    }
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Seconds with nine decimals, as tshark prints them, to whole microseconds;
// nullopt when the stamp is not on a microsecond.
std::optional<long long> stampMicros(const std::string &text) {
    size_t point = text.find('.');
    if (point == std::string::npos || !allDigits(text.substr(0, point)) ||
        !allDigits(text.substr(point + 1))) {
        return std::nullopt;
    }
    std::string fraction = text.substr(point + 1);
    fraction.resize(9, '0');
    long long ns = std::stoll(fraction);
    if (ns % 1000 != 0) {
        return std::nullopt;
    }
    return std::stoll(text.substr(0, point)) * 1000000LL + ns / 1000;
}

// The capture at path as tshark reads it, with the checksums checked;
// nullopt, with the reason in why, when tshark could not read it.
std::optional<std::vector<Packet>> readCapture(const std::string &path, const TempDir &dir,
                                               std::string *why) {
    std::string errPath = dir.file("tshark.err");
    std::string command = "tshark -n -r '" + path +
                          "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields"
                          " -e frame.time_epoch -e ip.src -e ip.dst -e udp.srcport -e udp.dstport"
                          " -e ip.checksum.status -e udp.checksum.status -e udp.payload 2>'" +
                          errPath + "'";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *why = "popen failed";
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) {
        text.append(chunk, n);
    }
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "tshark ended with status " + std::to_string(WEXITSTATUS(status)) +
               " (is Debian's tshark installed? tools/setup.sh installs it): " +
               clitest::readFile(errPath);
        return std::nullopt;
    }
    std::vector<Packet> packets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            f.push_back(field);
        }
        if (f.size() == 7) {
            f.push_back("");  // an empty payload
        }
        std::optional<long long> stamp = f.size() == 8 ? stampMicros(f[0]) : std::nullopt;
        std::optional<std::string> payload = f.size() == 8 ? fromHex(f[7]) : std::nullopt;
        if (!stamp || !payload || !allDigits(f[3]) || !allDigits(f[4])) {
            *why = "unexpected line from tshark: " + line;
            return std::nullopt;
        }
        Packet pk;
        pk.stampUs = *stamp;
        pk.src = f[1];
        pk.dst = f[2];
        pk.srcPort = static_cast<unsigned>(std::stoul(f[3]));
        pk.dstPort = static_cast<unsigned>(std::stoul(f[4]));
        pk.ipChecksum = f[5];
        pk.udpChecksum = f[6];
        pk.payload = *payload;
        packets.push_back(pk);
    }
    return packets;
}

struct CaptureCase {
    const char *name;
    std::vector<std::string> extra;
    bool echo;
};

void PrintTo(const CaptureCase &c, std::ostream *os) {
    *os << c.name;
}

class CliCapture : public testing::TestWithParam<CaptureCase> {};

// tshark reads the capture back: one packet per datagram sent, each at the
// log's send time to the microsecond, in order, with the addresses and
// ports it left with, good checksums and the bytes that arrived.
TEST_P(CliCapture, ReadBackByTshark) {
    const CaptureCase &c = GetParam();
    RecordedRun run(c.extra, Records{true, true, false}, c.echo);
    ASSERT_TRUE(run.program->waitServing());
    ASSERT_NO_FATAL_FAILURE(feed({&run}, script(150, 0, 260)));
    run.quit();
    ASSERT_TRUE(clitest::endedCleanly(run.outcome));
    std::string why;
    std::optional<std::vector<LogLine>> log = logOf(run, &why);
    ASSERT_TRUE(log.has_value()) << why;
    std::optional<std::vector<Packet>> packets = readCapture(run.pcapPath(), run.dir, &why);
    ASSERT_TRUE(packets.has_value()) << why;

    std::vector<LogLine> sent = withFate(*log, "sent");
    ASSERT_EQ(packets->size(), sent.size());
    std::vector<std::optional<Report>> reports = reportsOf(run.outcome.out);
    ASSERT_EQ(reports.size(), c.echo ? 2u : 1u);
    long total = 0;
    for (const std::optional<Report> &rep : reports) {
        ASSERT_TRUE(rep.has_value()) << run.outcome.out;
        total += rep->sPacket;
    }
    EXPECT_EQ(static_cast<long>(packets->size()), total);

    // Each link's datagrams as they arrived at its far end.
    const std::vector<std::string> *arrived[2] = {&run.received, &run.returned};
    size_t next[2] = {0, 0};
    bool changedOnTheWay = false;
    for (size_t k = 0; k < sent.size(); ++k) {
        const LogLine &l = sent[k];
        const Packet &p = (*packets)[k];
        SCOPED_TRACE("packet " + std::to_string(k) + ": " + l.link + " seq " +
                     std::to_string(l.seq));
        int link = l.link == "return" ? 1 : 0;
        EXPECT_EQ(p.stampUs, *l.sent);
        if (k > 0) {
            EXPECT_GE(p.stampUs, (*packets)[k - 1].stampUs);
        }
        EXPECT_EQ(p.src, "127.0.0.1");
        EXPECT_EQ(p.dst, "127.0.0.1");
        // Forward: from the send port to the receiver; back: from the
        // receive port to the sender.
        EXPECT_EQ(p.srcPort, link == 0 ? run.relay.ports.second : run.relay.ports.first);
        EXPECT_EQ(p.dstPort, link == 0 ? run.relay.receiver.port : run.relay.sender.port);
        EXPECT_EQ(p.ipChecksum, "1");
        EXPECT_EQ(p.udpChecksum, "1");
        ASSERT_LT(next[link], arrived[link]->size());
        EXPECT_TRUE(p.payload == (*arrived[link])[next[link]])
            << "the capture's bytes are not those that arrived";
        const std::string &original = link == 0 ? run.readOrder[l.seq - 1] : run.answers[l.seq - 1];
        changedOnTheWay = changedOnTheWay || p.payload != original;
        next[link] += 1;
    }
    EXPECT_EQ(next[0], run.received.size());
    EXPECT_EQ(next[1], run.returned.size());
    EXPECT_TRUE(changedOnTheWay) << "no datagram in the capture shows its flipped bits";
    if (c.echo) {
        EXPECT_FALSE(ofLink(sent, "return").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, CliCapture,
                         testing::Values(CaptureCase{"Forward", kImpaired, false},
                                         CaptureCase{
                                             "BothDirections",
                                             {"-L", "10", "-B", "300", "-O", "10", "-d", "0.02",
                                              "-J", "30", "-s", "50000", "-q", "16384", "--return"},
                                             true}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// The report for machines

struct JsonCase {
    const char *name;
    std::vector<std::string> extra;
    bool echo;
    std::set<size_t> fromStranger;
    size_t maxSize;
};

void PrintTo(const JsonCase &c, std::ostream *os) {
    *os << c.name;
}

class CliJson : public testing::TestWithParam<JsonCase> {};

// Every figure of the text report, link by link, and the settings of the
// banner, are in the JSON document with the same values.
TEST_P(CliJson, FiguresEqualTheTextReport) {
    const JsonCase &c = GetParam();
    RecordedRun run(c.extra, Records{false, false, true}, c.echo);
    ASSERT_TRUE(run.program->waitServing());
    ASSERT_NO_FATAL_FAILURE(feed({&run}, script(200, 8, c.maxSize), c.fromStranger));
    run.quit();
    ASSERT_TRUE(clitest::endedCleanly(run.outcome));
    std::optional<json> doc = jsonOf(run);
    ASSERT_TRUE(doc.has_value()) << clitest::readFile(run.jsonPath());
    const json &j = *doc;
    std::vector<std::optional<Report>> reports = reportsOf(run.outcome.out);
    std::vector<ShownSettings> shown = bannerSettings(run.outcome.out);
    ASSERT_EQ(j["links"].size(), reports.size());
    ASSERT_EQ(shown.size(), reports.size());
    EXPECT_EQ(j["seed_given"], false);
    EXPECT_TRUE(j["seed"].is_number_unsigned());
    EXPECT_EQ(j["log_incomplete"], false);
    EXPECT_EQ(j["capture_incomplete"], false);

    uint64_t allSent = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "forward" : "return");
        ASSERT_TRUE(reports[i].has_value()) << run.outcome.out;
        const Report &r = *reports[i];
        const json &l = j["links"][i];
        EXPECT_EQ(l["direction"], i == 0 ? "forward" : "return");
        EXPECT_EQ(formatted("%f", l["total_time_s"].get<double>()), r.total);
        EXPECT_EQ(l["received"]["packets"], r.rPacket);
        EXPECT_EQ(l["received"]["bytes"], r.rBytes);
        EXPECT_EQ(l["sent"]["packets"], r.sPacket);
        EXPECT_EQ(l["sent"]["bytes"], r.sBytes);
        EXPECT_EQ(l["send_failed"]["packets"], r.fPacket);
        EXPECT_EQ(l["send_failed"]["bytes"], r.fBytes);
        EXPECT_EQ(l["buffered"]["packets"], 0);
        EXPECT_EQ(l["rejected"]["packets"], r.rejPack);
        EXPECT_EQ(l["rejected"]["bytes"], r.rejBytes);
        EXPECT_EQ(l["congestion"]["packets"], r.congPack);
        EXPECT_EQ(l["congestion"]["bytes"], r.congBytes);
        EXPECT_EQ(l["kernel_drops"], 0);
        ASSERT_TRUE(r.hasErrors);
        EXPECT_EQ(l["lost"]["packets"], r.lost);
        // The text shows three significant digits of the share.
        double lostShare = l["lost"]["percent"].get<double>();
        EXPECT_NEAR(std::stod(r.lostShare), lostShare, lostShare * 0.005) << r.lostShare;
        EXPECT_EQ(l["bit_errors"]["bits"], r.bits);
        EXPECT_EQ(formatted("%0.2g", l["bit_errors"]["per_100000"].get<double>()), r.bitShare);
        EXPECT_EQ(l["out_of_order"]["packets"], r.reordered);
        EXPECT_EQ(formatted("%0.2g", l["out_of_order"]["percent"].get<double>()), r.reorderShare);
        EXPECT_EQ(formatted("%.3f", l["receive_kbps"]["min"].get<double>()), r.minRate);
        EXPECT_EQ(formatted("%.3f", l["receive_kbps"]["max"].get<double>()), r.maxRate);
        EXPECT_EQ(formatted("%.3f", l["send_average_kbps"].get<double>()), r.average);
        EXPECT_EQ(l["lateness"]["datagrams"], r.sPacket);
        allSent += static_cast<uint64_t>(r.sPacket);

        const ShownSettings &s = shown[i];
        const json &set = l["settings"];
        EXPECT_EQ(set["speed_kbps"], std::stol(s.speed));
        EXPECT_EQ(formatted("%.6f", set["delay_s"].get<double>()), s.delay);
        EXPECT_EQ(set["ethernet_mbps"], std::stol(s.ether));
        EXPECT_EQ(set["buffer_bytes"], std::stol(s.queue));
        EXPECT_EQ(set["random_loss_percent"], std::stol(s.randomLoss));
        EXPECT_EQ(set["bit_errors_per_100000"], std::stol(s.bitError));
        EXPECT_EQ(set["out_of_order_percent"], std::stol(s.outOfOrder));
        EXPECT_EQ(set["jitter_percent"], std::stol(s.jitter));
        const json &two = set["two_state"];
        EXPECT_EQ(two["on"], !s.gilbert.empty());
        if (!s.gilbert.empty()) {
            EXPECT_EQ(formatted("%f", two["conditional"].get<double>()), s.gilbert[0]);
            EXPECT_EQ(formatted("%f", two["unconditional"].get<double>()), s.gilbert[1]);
            EXPECT_EQ(formatted("%f", two["total"].get<double>()), s.gilbert[2]);
        }
    }
    EXPECT_EQ(j["lateness"]["datagrams"], allSent);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliJson,
    testing::Values(JsonCase{"EveryImpairmentAndAStranger", kImpaired, false, {5, 6, 70}, 260},
                    JsonCase{"SmallBuffer",
                             {"-L", "20", "-B", "50", "-d", "0.003", "-s", "50000", "-q", "900"},
                             false,
                             {},
                             1000},
                    // The return link with settings of its own.
                    JsonCase{"BothDirections",
                             {"-L", "5", "-B", "200", "-O", "10", "-d", "0.02", "-s", "50000", "-q",
                              "16384", "--return=-L 20 -B 40 -C 0.4 -U 0.2 -d 0.01"},
                             true,
                             {},
                             260}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Files that cannot be written

struct BadPath {
    const char *name;
    const char *option;
    bool directory;  // the path is a folder; otherwise a file in a missing one
};

void PrintTo(const BadPath &c, std::ostream *os) {
    *os << c.name;
}

class CliRecordPath : public testing::TestWithParam<BadPath> {};

// A record that cannot be opened stops the start: no banner, no relay.
TEST_P(CliRecordPath, UnwritableStopsTheStart) {
    const BadPath &c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.dir().empty());
    std::string path = c.directory ? dir.dir() : dir.file("missing/records");
    clitest::Relay relay;
    Outcome r = clitest::run(relay.args({std::string("--") + c.option + "=" + path}), "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 255));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("tarvic: --") + c.option + "=" + path + ": " +
                         strerror(c.directory ? EISDIR : ENOENT) + "\ntarvic: Initialize error.\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, CliRecordPath,
                         testing::Values(BadPath{"LogDirectory", "log", true},
                                         BadPath{"LogMissingFolder", "log", false},
                                         BadPath{"PcapDirectory", "pcap", true},
                                         BadPath{"PcapMissingFolder", "pcap", false},
                                         BadPath{"JsonDirectory", "json", true},
                                         BadPath{"JsonMissingFolder", "json", false}),
                         testsupport::CaseName());

struct FullDisk {
    const char *name;
    const char *option;
    int count;
    size_t size;
    std::string err;   // all of standard error
    std::string line;  // the report's last line, or ""
    int status;
};

void PrintTo(const FullDisk &c, std::ostream *os) {
    *os << c.name;
}

class CliFullDisk : public testing::TestWithParam<FullDisk> {};

// A record that fills the disk is said once; the relay goes on, and the
// report says the record is incomplete.
TEST_P(CliFullDisk, RunGoesOnAndTheReportSaysSo) {
    const FullDisk &c = GetParam();
    TempDir dir;
    std::string jsonPath = dir.file("run.json");
    std::vector<std::string> extra = {"-s", "50000", "-q", "16384",
                                      std::string("--") + c.option + "=/dev/full"};
    if (std::string(c.option) != "json") {
        extra.push_back("--json=" + jsonPath);
    }
    clitest::Relay relay;
    Program p(relay.args(extra));
    ASSERT_TRUE(p.waitServing());
    std::vector<std::string> datagrams = script(c.count, c.size, c.size);
    std::vector<std::string> got;
    // In bursts of at most 4 KB, each read and given a millisecond (the
    // link takes 4 KB in 0.7 ms) before the next, so that the buffer never
    // fills.
    size_t burst = std::min<size_t>(100, 4096 / c.size);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, datagrams[i]), static_cast<long>(c.size));
        if (i % burst == burst - 1 || i + 1 == datagrams.size()) {
            ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
            clitest::sleepMs(1);
            clitest::receiveAvailable(relay.receiver.fd, got);
        }
    }
    clitest::sleepMs(50);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(20000);
    clitest::receiveAvailable(relay.receiver.fd, got);
    ASSERT_TRUE(clitest::exitedWith(r, c.status));
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(got == datagrams) << got.size() << " of " << datagrams.size() << " arrived";
    // The report's own line comes last, after the figures.
    std::string out = r.out;
    if (!c.line.empty()) {
        std::string last = c.line + "\n";
        bool ends = out.size() >= last.size() && out.substr(out.size() - last.size()) == last;
        EXPECT_TRUE(ends) << "the report does not end with: " << c.line << "\n"
                          << out.substr(out.rfind("\n--- Statistics"));
        if (ends) {
            out.resize(out.size() - last.size());
        }
    }
    std::optional<Report> rep = clitest::parseReport(out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->sPacket, c.count);
    if (std::string(c.option) != "json") {
        json j = json::parse(clitest::readFile(jsonPath), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        EXPECT_EQ(j["log_incomplete"], std::string(c.option) == "log");
        EXPECT_EQ(j["capture_incomplete"], std::string(c.option) == "pcap");
    }
}

const std::string kLogFull =
    "tarvic: --log: No space left on device; it is incomplete from here on\n";
const std::string kPcapFull =
    "tarvic: --pcap: No space left on device; it is incomplete from here on\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, CliFullDisk,
    testing::Values(
        // Short runs: the records fit in their buffers, so the write fails
        // only when they are flushed at the end.
        FullDisk{"LogShortRun", "log", 50, 100, kLogFull,
                 "The log in /dev/full is incomplete: a write to it failed.", 0},
        FullDisk{"PcapShortRun", "pcap", 50, 100, kPcapFull,
                 "The capture in /dev/full is incomplete: a write to it failed.", 0},
        FullDisk{"Json", "json", 50, 100, "tarvic: --json=/dev/full: No space left on device\n", "",
                 255},
        // Long runs: more than a megabyte of records, so writes fail while
        // the relay runs, and go on failing.
        FullDisk{"LogLongRun", "log", 16000, 8, kLogFull,
                 "The log in /dev/full is incomplete: a write to it failed.", 0},
        FullDisk{"PcapLongRun", "pcap", 2500, 512, kPcapFull,
                 "The capture in /dev/full is incomplete: a write to it failed.", 0}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// The emulator's own lateness

// Lateness of each datagram sent, in µs, from the log: with neither jitter
// nor reordering each datagram leaves on its own timer, due at its
// departure.
std::vector<long long> latenessFromLog(const std::vector<LogLine> &log) {
    std::vector<long long> late;
    for (const LogLine &l : withFate(log, "sent")) {
        late.push_back(*l.sent - *l.departure);
    }
    std::sort(late.begin(), late.end());
    return late;
}

// The warning's exact text for the figures of the report for machines.
std::string warningFor(const json &lateness) {
    char text[200];
    snprintf(text, sizeof text,
             "Warning: the emulator did not keep time: departures p99 %.3f ms, max %.3f ms late",
             lateness["p99_us"].get<double>() / 1000.0, lateness["max_us"].get<double>() / 1000.0);
    return text;
}

// p is one of the log's figures at the ranks next to share (conventions
// differ in the rounding); above 10 ms the figures are kept to the
// millisecond only.
testing::AssertionResult percentileOf(double p, const std::vector<long long> &late, double share) {
    double rank = share * static_cast<double>(late.size() - 1);
    double low = static_cast<double>(late[static_cast<size_t>(floor(rank))]);
    double high = static_cast<double>(late[static_cast<size_t>(ceil(rank))]);
    if (low >= 10000.0) {
        low -= 1000.0;
    }
    if (p < low || p > high) {
        return testing::AssertionFailure() << p << " not within " << low << ".." << high;
    }
    return testing::AssertionSuccess();
}

// Reordering on a delayed link: no datagram leaves before its own departure,
// which is never before its arrival and the delay; a moved datagram leaves
// after at least one that arrived after it, the others keep their order, and
// the log, the receiver and the report agree.
TEST(CliReorder, NoDatagramLeavesBeforeItsDeparture) {
    RecordedRun run({"-O", "20", "-d", "0.02", "-s", "50000", "-q", "16384", "--seed=7"},
                    Records());
    ASSERT_TRUE(run.program->waitServing());
    const int count = 400;
    ASSERT_NO_FATAL_FAILURE(feed({&run}, script(count, 16, 200)));
    run.quit();
    ASSERT_TRUE(clitest::endedCleanly(run.outcome));
    std::string why;
    std::optional<std::vector<LogLine>> log = logOf(run, &why);
    ASSERT_TRUE(log.has_value()) << why;
    ASSERT_EQ(log->size(), static_cast<size_t>(count));
    // The sent lines stand in the order of sending.
    std::vector<LogLine> sent = withFate(*log, "sent");
    ASSERT_EQ(sent.size(), static_cast<size_t>(count));
    EXPECT_EQ(run.received.size(), sent.size());
    long moved = 0;
    uint64_t lastInOrder = 0;
    for (size_t k = 0; k < sent.size(); ++k) {
        const LogLine &l = sent[k];
        EXPECT_GE(*l.departure, l.arrival + 20000) << "seq " << l.seq;
        EXPECT_GE(*l.sent, *l.departure) << "seq " << l.seq << " left early";
        if (l.reordered) {
            moved += 1;
            bool passed = std::any_of(sent.begin(), sent.begin() + static_cast<long>(k),
                                      [&](const LogLine &e) { return e.seq > l.seq; });
            EXPECT_TRUE(passed) << "seq " << l.seq << " was moved behind none";
        } else {
            EXPECT_GT(l.seq, lastInOrder) << "an unmoved datagram left out of its order";
            lastInOrder = l.seq;
        }
        if (k < run.received.size()) {
            EXPECT_EQ(run.received[k].size(), l.size) << "seq " << l.seq;
        }
    }
    EXPECT_GT(moved, count / 20);
    std::optional<Report> rep = clitest::parseReport(run.outcome.out);
    ASSERT_TRUE(rep.has_value()) << run.outcome.out;
    EXPECT_EQ(rep->rPacket, count);
    EXPECT_EQ(rep->sPacket, count);
    // One datagram may be moved more than once.
    EXPECT_GE(rep->reordered, moved);
}

// A stop signal cuts the run short with datagrams still buffered: each has
// its line, unsent, and the log's lines add up to the report's counts.
TEST(CliLog, StopSignalLeavesEveryBufferedDatagramUnsent) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // 10 kb/s: a 200-byte datagram takes 160 ms on the link.
        RecordedRun run({"-s", "10", "-q", "16384"}, Records());
        ASSERT_TRUE(run.program->waitServing());
        const int count = 30;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(run.send(std::string(200, static_cast<char>('a' + i % 26))));
        }
        ASSERT_TRUE(clitest::waitAllRead(run.relay.ports.first));
        ASSERT_TRUE(run.program->waitOutput("Received the first packet:\n"));
        clitest::sleepMs(400);
        run.program->sendSignal(sig);
        run.outcome = run.program->finish(10000);
        ASSERT_TRUE(clitest::exitedWith(run.outcome, 0));
        std::string why;
        std::optional<std::vector<LogLine>> log = logOf(run, &why);
        ASSERT_TRUE(log.has_value()) << why;
        std::optional<Report> rep = clitest::parseReport(run.outcome.out);
        ASSERT_TRUE(rep.has_value()) << run.outcome.out;
        ASSERT_TRUE(rep->hasBuffered) << run.outcome.out;
        long unsent = static_cast<long>(withFate(*log, "unsent").size());
        long sentLines = static_cast<long>(withFate(*log, "sent").size());
        EXPECT_EQ(unsent, rep->bPacket);
        long unsentBytes = 0;
        for (const LogLine &l : withFate(*log, "unsent")) {
            unsentBytes += static_cast<long>(l.size);
        }
        EXPECT_EQ(unsentBytes, rep->bBytes);
        EXPECT_EQ(sentLines, rep->sPacket);
        EXPECT_EQ(sentLines + unsent, rep->rPacket);
        EXPECT_EQ(static_cast<long>(log->size()), count);
        EXPECT_EQ(rep->rPacket, count);
        EXPECT_GT(unsent, 0);
        for (const LogLine &l : withFate(*log, "unsent")) {
            EXPECT_FALSE(l.sent.has_value());
            EXPECT_TRUE(l.departure.has_value());
        }
    }
}


// A loss is labelled by the model that drew it when the datagram arrived,
// not by the settings it leaves under: with a one-second delay, every
// datagram of the first batch is still buffered when the console turns the
// two-state model on, and those lost among them are random losses.
TEST(CliLog, LossIsLabelledByTheModelInForceAtArrival) {
    RecordedRun run({"-d", "1", "-s", "50000", "-q", "16384", "-L", "50", "--seed=31"},
                    Records{true, false, false});
    ASSERT_TRUE(run.program->waitServing());
    const int batch = 40;
    for (int i = 0; i < batch; ++i) {
        ASSERT_TRUE(run.send(std::string(32, static_cast<char>('a' + i % 26))));
    }
    ASSERT_TRUE(clitest::waitAllRead(run.relay.ports.first));
    // The statistics are printed after the set took effect: the console
    // runs its lines in order.
    ASSERT_TRUE(run.program->write("set -C 0.5 -U 0.5\nstats\n"));
    ASSERT_TRUE(run.program->waitForOutput("--- Statistics so far (the run goes on) ---\n"));
    // Later than the set: what departs after this left under the new settings.
    const long long setBy = static_cast<long long>(clitest::wallSeconds() * 1e6);
    for (int i = 0; i < batch; ++i) {
        ASSERT_TRUE(run.send(std::string(32, static_cast<char>('A' + i % 26))));
    }
    ASSERT_TRUE(clitest::waitAllRead(run.relay.ports.first));
    clitest::sleepMs(1500);
    run.quit();
    ASSERT_TRUE(clitest::endedCleanly(run.outcome));
    std::string why;
    std::optional<std::vector<LogLine>> log = logOf(run, &why);
    ASSERT_TRUE(log.has_value()) << why;
    ASSERT_EQ(log->size(), static_cast<size_t>(2 * batch));
    for (const LogLine &l : *log) {
        ASSERT_TRUE(l.departure.has_value());
        EXPECT_GT(*l.departure, setBy) << l.seq << " left before the set";
    }
    int randomBefore = 0;
    int twoStateAfter = 0;
    for (const LogLine &l : *log) {
        SCOPED_TRACE(l.seq);
        bool before = l.seq <= static_cast<uint64_t>(batch);
        if (l.fate == "lost-random") {
            EXPECT_TRUE(before) << "lost at random though drawn under the two-state model";
            randomBefore += 1;
        } else if (l.fate == "lost-two-state") {
            EXPECT_FALSE(before) << "lost by the two-state model though drawn before it was on";
            twoStateAfter += 1;
        } else {
            EXPECT_EQ(l.fate, "sent");
        }
    }
    // Both labels must occur for the check to mean anything.
    EXPECT_GT(randomBefore, 0);
    EXPECT_GT(twoStateAfter, 0);
}
// On a quiet link the figures hang together and agree with the log, no
// timer fires early, and the warning shows exactly when the figures call
// for it.
TEST(CliLateness, FiguresAgreeWithTheLog) {
    RecordedRun run({"-d", "0.01", "-s", "50000", "-q", "16384"}, Records{true, false, true});
    ASSERT_TRUE(run.program->waitServing());
    ASSERT_NO_FATAL_FAILURE(feed({&run}, script(200, 16, 200)));
    run.quit();
    ASSERT_TRUE(clitest::endedCleanly(run.outcome));
    std::optional<json> j = jsonOf(run);
    ASSERT_TRUE(j.has_value());
    std::string why;
    std::optional<std::vector<LogLine>> log = logOf(run, &why);
    ASSERT_TRUE(log.has_value()) << why;
    ASSERT_EQ(run.received.size(), 200u);
    const json &late = (*j)["lateness"];
    EXPECT_EQ(late, (*j)["links"][0]["lateness"]);
    EXPECT_EQ(late["datagrams"], 200);
    EXPECT_EQ(late["early"], 0);
    double p50 = late["p50_us"].get<double>();
    double p99 = late["p99_us"].get<double>();
    double max = late["max_us"].get<double>();
    EXPECT_GE(p50, 0.0);
    EXPECT_LE(p50, p99);
    EXPECT_LE(p99, max);
    std::vector<long long> fromLog = latenessFromLog(*log);
    ASSERT_EQ(fromLog.size(), 200u);
    EXPECT_EQ(max, static_cast<double>(fromLog.back()));
    EXPECT_TRUE(percentileOf(p50, fromLog, 0.50));
    EXPECT_TRUE(percentileOf(p99, fromLog, 0.99));
    bool late1 = p99 > 1000.0 || max > 10000.0;
    EXPECT_EQ(run.outcome.lateWarning, late1 ? warningFor(late) + "\n" : "");
}

// An emulator stopped while departures are due sends them late, says so at
// the end of its report, and the report for machines has the figure.
TEST(CliLateness, StoppedEmulatorWarns) {
    RecordedRun run({"-d", "0.05", "-s", "50000", "-q", "16384"}, Records{true, false, true});
    ASSERT_TRUE(run.program->waitServing());
    std::vector<std::string> datagrams = script(5, 40, 80);
    for (const std::string &d : datagrams) {
        ASSERT_TRUE(run.send(d));
    }
    // Stopped 80 ms from now, the last datagram, due 50 ms after it came,
    // leaves at least 30 ms late.
    ASSERT_EQ(kill(run.program->pid(), SIGSTOP), 0);
    clitest::sleepMs(80);
    ASSERT_EQ(kill(run.program->pid(), SIGCONT), 0);
    run.quit();
    ASSERT_TRUE(clitest::endedCleanly(run.outcome));
    EXPECT_TRUE(run.received == datagrams);
    std::optional<json> j = jsonOf(run);
    ASSERT_TRUE(j.has_value());
    const json &late = (*j)["lateness"];
    EXPECT_EQ(late["datagrams"], 5);
    EXPECT_EQ(late["early"], 0);
    EXPECT_GT(late["max_us"].get<double>(), 30000.0);
    EXPECT_EQ(run.outcome.lateWarning, warningFor(late) + "\n");
    std::string why;
    std::optional<std::vector<LogLine>> log = logOf(run, &why);
    ASSERT_TRUE(log.has_value()) << why;
    std::vector<long long> fromLog = latenessFromLog(*log);
    ASSERT_EQ(fromLog.size(), 5u);
    EXPECT_EQ(late["max_us"].get<double>(), static_cast<double>(fromLog.back()));
}

// ---------------------------------------------------------------------------
// The recorded fates

// Settings that make every kind of draw, each run with a table of seeds on a
// fixed input. The input comes in one burst and every datagram waits half a
// second, so the buffer holds all of them while they leave: what a datagram
// meets (reordering needs two buffered) does not depend on the machine's
// pace, and the fates are the seed's alone.
struct FateCase {
    const char *name;
    std::vector<std::string> extra;
    bool echo;
};

const std::vector<FateCase> kFateCases = {
    {"loss-jitter", {"-L", "30", "-J", "40"}, false},
    {"two-state", {"-L", "50", "-C", "0.6", "-U", "0.2"}, false},
    {"bits-reorder", {"-B", "2000", "-O", "20"}, false},
    {"return", {"-L", "20", "-B", "500", "--return=-L 30 -C 0.5 -U 0.3 -B 1000 -O 15 -J 30"}, true},
};

const unsigned kFateSeeds[] = {1, 2, 42, 777, 4242, 65535, 1000003, 4294967295u};

const char *const kFateHeader = "case,seed,link,seq,fate,bits,reordered,delay";

std::string fateRow(const std::string &name, unsigned seed, const LogLine &l) {
    return name + "," + std::to_string(seed) + "," + l.link + "," + std::to_string(l.seq) + "," +
           l.fate + "," + std::to_string(l.bits) + "," + (l.reordered ? "1" : "0") + "," +
           std::to_string(l.departure ? *l.departure - l.arrival : -1);
}

// The rows of one case, every seed's datagrams by link and number.
void runFateCase(const FateCase &c, std::vector<std::string> *rows) {
    std::vector<std::unique_ptr<RecordedRun>> runs;
    std::vector<RecordedRun *> fed;
    for (unsigned seed : kFateSeeds) {
        std::vector<std::string> extra = {"-d", "0.5", "-s", "50000", "-q", "16384"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        extra.push_back("--seed=" + std::to_string(seed));
        runs.push_back(std::make_unique<RecordedRun>(extra, Records{true, false, false}, c.echo));
        ASSERT_TRUE(runs.back()->program->waitServing());
        fed.push_back(runs.back().get());
    }
    ASSERT_NO_FATAL_FAILURE(feed(fed, script(150, 16, 60), {}, Pace::Burst));
    // Past every departure (both ways with echo) before the first quit.
    clitest::Clock::time_point start = clitest::Clock::now();
    while (clitest::msSince(start) < (c.echo ? 1800 : 1000)) {
        clitest::sleepMs(5);
        for (RecordedRun *r : fed) {
            r->collect();
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        RecordedRun &r = *runs[i];
        r.quit();
        ASSERT_TRUE(clitest::endedCleanly(r.outcome));
        std::string why;
        std::optional<std::vector<LogLine>> log = logOf(r, &why);
        ASSERT_TRUE(log.has_value()) << why;
        for (const char *link : {"forward", "return"}) {
            for (const LogLine &l : bySeq(ofLink(*log, link))) {
                rows->push_back(fateRow(c.name, kFateSeeds[i], l));
            }
        }
    }
}

std::string fatesFixturePath() {
    return std::string(TARVIC_SOURCE_DIR) + "/tests/fixtures/fates.csv";
}

// Every seed of the table gives each datagram the fate, the flipped bits,
// the move and the delay that tests/fixtures/fates.csv recorded for it
// (written by tests/fixtures/fates.sh). With TARVIC_WRITE_FATES set to a
// path, the table is written there instead.
TEST(CliFates, SeedsGiveTheRecordedFates) {
    std::vector<std::string> rows;
    for (const FateCase &c : kFateCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(runFateCase(c, &rows));
    }
    const char *writeTo = getenv("TARVIC_WRITE_FATES");
    if (writeTo != nullptr) {
        std::ofstream out(writeTo);
        out << kFateHeader << "\n";
        for (const std::string &r : rows) {
            out << r << "\n";
        }
        ASSERT_TRUE(out.good()) << writeTo;
        return;
    }
    std::ifstream in(fatesFixturePath());
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << fatesFixturePath();
    ASSERT_EQ(line, kFateHeader);
    std::vector<std::string> expected;
    while (std::getline(in, line)) {
        expected.push_back(line);
    }
    ASSERT_EQ(rows.size(), expected.size());
    size_t differ = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] != expected[i] && differ++ < 5) {
            ADD_FAILURE() << "got " << rows[i] << ", recorded " << expected[i];
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << rows.size() << " datagrams";
}

}  // namespace
