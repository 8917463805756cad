// How a run ends: the drain of the buffer after Ctrl-C or an end word, what
// it says of its length, how a second Ctrl-C or end word cuts it; and a
// reader of standard output that falls behind, which must never hold up the
// relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using clitest::Report;

namespace {

const char *kDrainLine = "packets, the last leaves in # s; Ctrl-C again to stop now";

// The line after the wait line, if there is one that tells the drain's length.
std::optional<std::string> drainLengthLine(const std::string &out) {
    size_t at = out.find(clitest::waitLine());
    if (at == std::string::npos) {
        return std::nullopt;
    }
    at += strlen(clitest::waitLine());
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::vector<std::string> fields;
    std::string pattern = std::string("# ") + kDrainLine;
    if (!clitest::scanLine(line, pattern.c_str(), fields)) {
        return std::nullopt;
    }
    return line;
}

// Sends sizes from the relay's sender and waits until the program read them.
void sendAll(const Relay &relay, const std::vector<size_t> &sizes) {
    for (size_t size : sizes) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, std::string(size, 'd')),
                  static_cast<long>(size));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
}

// ---------------------------------------------------------------------------
// The drain's length

struct Length {
    const char *name;
    std::vector<std::string> extra;
    std::vector<size_t> sizes;
    bool byCommand;
    bool said;         // the length line is printed
    long packets;      // the count it gives
    double atLeastS;   // the time it gives, at least and at most
    double atMostS;
};

void PrintTo(const Length &c, std::ostream *os) {
    *os << c.name;
}

class CliDrainLength : public testing::TestWithParam<Length> {};

// A drain of more than a second tells how many datagrams wait and when the
// last leaves; a short one says nothing more than the wait line.
TEST_P(CliDrainLength, SaidOnlyForALongDrain) {
    const Length &c = GetParam();
    Relay relay;
    Program p(relay.args(c.extra));
    ASSERT_TRUE(p.waitServing());
    sendAll(relay, c.sizes);
    if (c.byCommand) {
        ASSERT_TRUE(p.write("quit\n"));
    } else {
        p.interrupt();
    }
    ASSERT_TRUE(p.waitOutput(clitest::waitLine()));
    // The length comes with the wait line or not at all; a short drain is
    // over, report and all, before anything is judged.
    p.collect(200);
    std::optional<std::string> line = drainLengthLine(p.outSoFar());
    if (line.has_value()) {
        // Cut the long drain short: the test is about its first line.
        p.interrupt();
    }
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    ASSERT_EQ(line.has_value(), c.said) << r.out;
    if (!c.said) {
        size_t wait = r.out.find(clitest::waitLine());
        EXPECT_EQ(r.out.find("\n--- Statistics ---\n"), wait + strlen(clitest::waitLine()))
            << r.out;
        return;
    }
    std::vector<std::string> fields;
    std::string pattern = std::string("# ") + kDrainLine;
    ASSERT_TRUE(clitest::scanLine(*line, pattern.c_str(), fields));
    EXPECT_EQ(fields[0], std::to_string(c.packets));
    EXPECT_TRUE(clitest::isFixed(fields[1], 1)) << fields[1];
    double s = std::stod(fields[1]);
    EXPECT_GE(s, c.atLeastS);
    EXPECT_LE(s, c.atMostS);
}

INSTANTIATE_TEST_SUITE_P(
    Drains, CliDrainLength,
    testing::Values(
        // 4 datagrams of 250 bytes on a 1 kb/s link: 2 s each, 8 s in all.
        Length{"SlowLinkCtrlC", {"-s", "1"}, {250, 250, 250, 250}, false, true, 4, 5.0, 8.1},
        Length{"SlowLinkQuit", {"-s", "1"}, {250, 250, 250, 250}, true, true, 4, 5.0, 8.1},
        // A long delay alone: everything waits 5 s.
        Length{"LongDelay", {"-d", "5"}, {10, 20}, false, true, 2, 4.0, 5.0},
        Length{"ShortDelay", {"-d", "0.5"}, {10, 20, 30}, false, false, 0, 0, 0},
        Length{"ShortDelayQuit", {"-d", "0.5"}, {10}, true, false, 0, 0, 0}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Cutting the drain

enum class Cut { CtrlC, Quit, Q, Stop, Exit };

struct CutCase {
    const char *name;
    Cut cut;
    bool startByCommand;
};

void PrintTo(const CutCase &c, std::ostream *os) {
    *os << c.name;
}

class CliDrainCut : public testing::TestWithParam<CutCase> {};

// A drain of 8 s is ended at once by a second Ctrl-C or by an end word: the
// report follows one line that counts what stays unsent, counts it again as
// buffered, and the status is 0.
TEST_P(CliDrainCut, EndsAtOnceAndTheReportCountsTheBuffer) {
    const CutCase &c = GetParam();
    Relay relay;
    Program p(relay.args({"-s", "1"}));
    ASSERT_TRUE(p.waitServing());
    sendAll(relay, {250, 250, 250, 250});
    if (c.startByCommand) {
        ASSERT_TRUE(p.write("stop\n"));
    } else {
        p.interrupt();
    }
    ASSERT_TRUE(p.waitOutput(" Ctrl-C again to stop now\n"));
    // The first datagram leaves some 2 s into the drain; cut before it.
    ASSERT_TRUE(p.stillRunningAfter(300)) << "the drain did not wait";
    size_t before = p.outSoFar().size();
    clitest::Clock::time_point cutAt = clitest::Clock::now();
    const char *words[] = {"", "quit\n", "q\n", "stop\n", "exit\n"};
    if (c.cut == Cut::CtrlC) {
        p.interrupt();
    } else {
        ASSERT_TRUE(p.write(words[static_cast<int>(c.cut)]));
    }
    Outcome r = p.finish(10000);
    int tookMs = clitest::msSince(cutAt);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.out;
    EXPECT_LT(tookMs, 1500) << "the drain went on";
    char buf[512];
    EXPECT_EQ(testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 100), -1)
        << "a datagram left after the cut";

    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 4);
    EXPECT_EQ(rep->sPacket, 0);
    ASSERT_TRUE(rep->hasBuffered) << r.out;
    EXPECT_EQ(rep->bPacket, 4);
    EXPECT_EQ(rep->bBytes, 1000);
    // After the length line: the cut's one line, then the report at once.
    std::string cutLine =
        std::string(c.cut == Cut::CtrlC ? "\n" : "") + "!Drain cut: 4 packets left unsent.\n";
    EXPECT_EQ(r.out.substr(before, cutLine.size()), cutLine) << r.out;
    EXPECT_EQ(r.out.find("\n--- Statistics ---\n"), before + cutLine.size()) << r.out;
    // The first ending's notice stays the only one.
    EXPECT_EQ(clitest::occurrences(r.out, "Closing network emulation."), 1u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cuts, CliDrainCut,
                         testing::Values(CutCase{"SecondCtrlC", Cut::CtrlC, false},
                                         CutCase{"QuitAfterCtrlC", Cut::Quit, false},
                                         CutCase{"QAfterCtrlC", Cut::Q, false},
                                         CutCase{"ExitAfterStop", Cut::Exit, true},
                                         CutCase{"CtrlCAfterStop", Cut::CtrlC, true},
                                         CutCase{"StopAfterStop", Cut::Stop, true}),
                         testsupport::CaseName());

// Console commands other than the end words are still served during the
// drain, and the drain then runs to its end: every datagram leaves.
TEST(CliDrain, ConsoleIsReadAndTheDrainRunsOut) {
    Relay relay;
    Program p(relay.args({"-d", "1.5"}));
    ASSERT_TRUE(p.waitServing());
    sendAll(relay, {10, 20, 30});
    p.interrupt();
    ASSERT_TRUE(p.waitOutput(" Ctrl-C again to stop now\n"));
    size_t before = p.outSoFar().size();
    // A cut of the link is refused then: it would strand what is buffered.
    ASSERT_TRUE(p.write("down\nstats\n"));
    ASSERT_TRUE(p.waitForOutput("Transfer speed", 3000, before)) << p.outSoFar();
    std::vector<std::string> got;
    char buf[64];
    for (int i = 0; i < 3; ++i) {
        long n = p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 5000);
        ASSERT_GT(n, 0) << "datagram " << i;
    }
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->sPacket, 3);
    EXPECT_FALSE(rep->hasBuffered);
    EXPECT_EQ(r.out.find("!Drain cut"), std::string::npos);
    EXPECT_EQ(r.err, "tarvic: down: the run is ending; what is buffered still leaves\n");
}

// ---------------------------------------------------------------------------
// A reader of standard output that falls behind

// A small buffer for standard output, so that a few seconds of traces fill it.
class OutputBufferSize {
   public:
    explicit OutputBufferSize(const char *bytes) {
        setenv("TARVIC_OUTPUT_BUFFER", bytes, 1);
    }
    ~OutputBufferSize() {
        unsetenv("TARVIC_OUTPUT_BUFFER");
    }
};

struct Reading {
    int pauseMs;       // standard output is not read at all for this long
    int everyMs;       // then, and throughout when no pause, one read per this
};

struct ReaderRun {
    Outcome r;
    long streamed = 0;
    double p99Us = -1;
    double maxUs = -1;
};

// 4 s of datagrams at 1000/s through a -vv run whose standard output is read
// as `how` says; the run is ended by Ctrl-C once all has left.
ReaderRun runWithReader(const Reading &how) {
    ReaderRun run;
    Relay relay;
    clitest::ScratchDir dir;
    std::string json = dir.file("report.json");
    Program p(relay.args({"-vv", "-d", "0.05", "--json=" + json}));
    if (!p.waitServing()) {
        ADD_FAILURE() << "the program did not start";
        return run;
    }
    clitest::StreamPlan plan;
    plan.fd = relay.sender.fd;
    plan.to = relay.ports.first;
    plan.perSecond = 1000;
    plan.durationMs = 4000;
    plan.bands = {{40, 80}};
    clitest::Stream stream(plan);
    clitest::Clock::time_point start = clitest::Clock::now();
    // Not a byte is taken from the pipe while paused: the program's writes
    // find it full.
    clitest::sleepMs(how.pauseMs);
    while (!stream.done() && clitest::msSince(start) < 15000) {
        p.collect(0);
        clitest::sleepMs(how.everyMs);
    }
    std::optional<clitest::StreamTotals> sent = stream.wait();
    if (!sent.has_value()) {
        ADD_FAILURE() << "the stream did not end";
        return run;
    }
    run.streamed = sent->packets;
    clitest::waitAllRead(relay.ports.first);
    // Every departure is 50 ms after its arrival; then nothing is pending.
    clitest::sleepMs(300);
    p.collect(0);
    p.interrupt();
    run.r = p.finish(20000);
    nlohmann::json j = nlohmann::json::parse(clitest::readFile(json), nullptr, false);
    if (j.is_object() && j.contains("lateness")) {
        run.p99Us = j["lateness"].value("p99_us", -1.0);
        run.maxUs = j["lateness"].value("max_us", -1.0);
    }
    return run;
}

std::vector<std::string> droppedLines(const std::string &err) {
    std::vector<std::string> lines;
    for (const std::string &line : clitest::splitLines(err)) {
        if (line.find("standard output was not read") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Checks what every run must show: a clean end, a whole report with no
// kernel drops, and every datagram taken and sent.
void expectWholeRun(const ReaderRun &run) {
    ASSERT_TRUE(clitest::exitedWith(run.r, 0)) << run.r.err;
    std::optional<Report> rep = clitest::parseReport(run.r.out);
    ASSERT_TRUE(rep.has_value()) << run.r.out.substr(run.r.out.size() > 2000 ? run.r.out.size() - 2000 : 0);
    EXPECT_FALSE(rep->hasKernelDrops) << rep->kernelDrops << " dropped by the kernel";
    EXPECT_EQ(rep->rPacket, run.streamed);
    EXPECT_EQ(rep->sPacket, run.streamed);
    EXPECT_FALSE(rep->hasBuffered);
    EXPECT_GE(run.maxUs, 0) << "no lateness in the report for machines";
}

// The pipe is not read for 3 s: the relay keeps its time as a run that is
// read does, lines are dropped and said once, and the report is whole.
TEST(CliOutputReader, ThatStopsReadingDoesNotHoldUpTheLink) {
    ReaderRun read;
    {
        OutputBufferSize size("65536");
        read = runWithReader({0, 5});
    }
    ASSERT_NO_FATAL_FAILURE(expectWholeRun(read));
    EXPECT_TRUE(droppedLines(read.r.err).empty()) << read.r.err;

    ReaderRun unread;
    {
        OutputBufferSize size("65536");
        unread = runWithReader({3000, 5});
    }
    ASSERT_NO_FATAL_FAILURE(expectWholeRun(unread));
    // A relay held up by its output would be late by most of the pause (some
    // 2.5 s at least) for most of the datagrams of it. Against the run that
    // was read, which met the same machine, a margin far below that.
    EXPECT_LT(unread.p99Us, read.p99Us + 500000.0);
    EXPECT_LT(unread.maxUs, read.maxUs + 1500000.0);
    std::vector<std::string> said = droppedLines(unread.r.err);
    ASSERT_EQ(said.size(), 1u) << unread.r.err;
    std::vector<std::string> fields;
    ASSERT_TRUE(clitest::scanLine(said[0], "tarvic: standard output was not read; # lines dropped",
                                  fields))
        << said[0];
    EXPECT_GT(std::stol(fields[0]), 0);
    EXPECT_EQ(unread.r.err, said[0] + "\n");
    // What was not dropped came out in whole lines.
    for (const std::string &line : clitest::splitLines(unread.r.out)) {
        if (line.rfind("send", 0) == 0) {
            EXPECT_NE(line.find(" bytes"), std::string::npos) << "a cut line: " << line;
        }
    }
}

// A reader that reads, only slower than the traces come, takes all of them in
// the end: with the usual buffer nothing is dropped.
TEST(CliOutputReader, ThatIsSlowGetsEveryLine) {
    // One read of at most 64 KiB a second, below the 100 kB a second of
    // traces: the pipe stays full and the rest waits in the program.
    ReaderRun slow = runWithReader({0, 1000});
    ASSERT_NO_FATAL_FAILURE(expectWholeRun(slow));
    EXPECT_TRUE(droppedLines(slow.r.err).empty()) << slow.r.err;
    EXPECT_EQ(clitest::occurrences(slow.r.out, "\nsend    : send counter: "),
              static_cast<size_t>(slow.streamed));
    EXPECT_EQ(clitest::occurrences(slow.r.out, "\nreceived: recv counter: "),
              static_cast<size_t>(slow.streamed));
}

// A buffer size that cannot be used is said, and the run goes on with the
// usual one.
TEST(CliOutputReader, UnusableBufferSizeIsSaidAndTheDefaultTaken) {
    for (const char *bad : {"abc", "100", "4096x", "99999999999"}) {
        SCOPED_TRACE(bad);
        OutputBufferSize size(bad);
        Relay relay;
        Program p(relay.args({}));
        ASSERT_TRUE(p.waitServing());
        ASSERT_TRUE(p.write("quit\n"));
        Outcome r = p.finish(5000);
        ASSERT_TRUE(clitest::exitedWith(r, 0));
        EXPECT_EQ(r.err, std::string("tarvic: TARVIC_OUTPUT_BUFFER=") + bad +
                             ": not a size of 4096 to 1073741824 bytes; using 4194304\n");
        EXPECT_NE(r.out.find("--- Statistics ---"), std::string::npos);
    }
}

}  // namespace
