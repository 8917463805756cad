// Faults around the relay: standard output that fails, the stop signals a
// service manager sends, and a flood that fills the packet queue. The relay
// itself must go on through each, and every datagram stay counted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using clitest::Report;

namespace {

// Entries of the packet queue; a flood of small datagrams fills them first.
constexpr long QUEUE_MAX = 2048;

enum class Ending { Command, CtrlC, Term };

const char *endingName(Ending e) {
    return e == Ending::Command ? "quit" : e == Ending::CtrlC ? "SIGINT" : "SIGTERM";
}

void end(Program &p, Ending e) {
    if (e == Ending::Command) {
        p.write("quit\n");
    } else {
        p.sendSignal(e == Ending::CtrlC ? SIGINT : SIGTERM);
    }
}

// ---------------------------------------------------------------------------
// Standard output that fails

enum class Sink { DevFull, ReaderGone };

struct OutputFault {
    const char *name;
    Sink sink;
    Ending ending;
    std::string delay;  // -d: datagrams still buffered at the end when long enough
    std::string error;  // all of standard error
};

void PrintTo(const OutputFault &c, std::ostream *os) {
    *os << c.name;
}

class CliOutputFault : public testing::TestWithParam<OutputFault> {};

// The failure is said once; the relay goes on, the buffered datagrams still
// leave, and the status tells that the output is incomplete.
TEST_P(CliOutputFault, SaidOnceAndTheRelayGoesOn) {
    const OutputFault &c = GetParam();
    Relay relay;
    clitest::ChildSetup setup = nullptr;
    if (c.sink == Sink::DevFull) {
        setup = []() {
            int fd = open("/dev/full", O_WRONLY);
            return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
        };
    }
    Program p(relay.args({"-vv", "-d", c.delay}), clitest::Input::Pipe, TARVIC_BINARY, setup);
    ASSERT_TRUE(p.waitServing());
    if (c.sink == Sink::ReaderGone) {
        // As `| head -1` does: one line read, then the reader is gone.
        ASSERT_TRUE(p.waitOutput("\n"));
        p.closeOutput();
    }
    const int count = 20;
    for (int i = 0; i < count; ++i) {
        std::string payload = "datagram number " + std::to_string(i);
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, payload),
                  static_cast<long>(payload.size()));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    // A stop signal drops what is buffered: it comes once all has left.
    // The others come while it is still buffered, and the flush sends it.
    if (c.ending != Ending::Term) {
        end(p, c.ending);
    }
    std::vector<std::string> got;
    char buf[256];
    for (int i = 0; i < count; ++i) {
        long n = p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 3000);
        if (n < 0) {
            break;
        }
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    if (c.ending == Ending::Term) {
        end(p, c.ending);
    }
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 255)) << "ended by " << endingName(c.ending);
    EXPECT_EQ(r.err, c.error);
    ASSERT_EQ(got.size(), static_cast<size_t>(count)) << "the relay stopped with its output";
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)], "datagram number " + std::to_string(i));
    }
}

const char *kFull = "tarvic: standard output: No space left on device\n";
const char *kGone = "tarvic: standard output: Broken pipe\n";

INSTANTIATE_TEST_SUITE_P(
    Sinks, CliOutputFault,
    testing::Values(OutputFault{"FullDeviceQuit", Sink::DevFull, Ending::Command, "0.3", kFull},
                    OutputFault{"FullDeviceCtrlC", Sink::DevFull, Ending::CtrlC, "0.3", kFull},
                    OutputFault{"FullDeviceTerm", Sink::DevFull, Ending::Term, "0", kFull},
                    OutputFault{"ReaderGoneCtrlC", Sink::ReaderGone, Ending::CtrlC, "0.3", kGone},
                    OutputFault{"ReaderGoneQuit", Sink::ReaderGone, Ending::Command, "0.3", kGone},
                    OutputFault{"ReaderGoneTerm", Sink::ReaderGone, Ending::Term, "0", kGone}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Stop signals

struct Stop {
    const char *name;
    int sig;
    const char *signalName;
    std::vector<size_t> sizes;  // sent before the signal
    std::string delay;
    long buffered;  // datagrams still buffered at the signal
};

void PrintTo(const Stop &c, std::ostream *os) {
    *os << c.name;
}

class CliStopSignal : public testing::TestWithParam<Stop> {};

// The run ends at once, without waiting out the buffer: what is still in it
// is counted on a line of its own, and never sent.
TEST_P(CliStopSignal, EndsAtOnceWithTheReport) {
    const Stop &c = GetParam();
    Relay relay;
    Program p(relay.args({"-d", c.delay}));
    ASSERT_TRUE(p.waitServing());
    // The buffered datagrams are due a delay after this moment at the
    // earliest; a run that ends before then did not wait for them.
    clitest::Clock::time_point firstSent = clitest::Clock::now();
    long bytes = 0;
    for (size_t size : c.sizes) {
        bytes += static_cast<long>(size);
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, std::string(size, 's')),
                  static_cast<long>(size));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    long sent = static_cast<long>(c.sizes.size()) - c.buffered;
    char buf[256];
    for (long i = 0; i < sent; ++i) {
        ASSERT_GT(p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 3000), 0);
    }
    p.sendSignal(c.sig);
    Outcome r = p.finish(10000);
    int endedMs = clitest::msSince(firstSent);
    ASSERT_TRUE(clitest::endedCleanly(r));
    // That it did not wait is shown by what was never sent, below; how long
    // the machine took to end it is not the program's to promise.
    if (c.buffered != 0) {
        EXPECT_LT(endedMs, 5000) << "the run lasted until its buffer was due";
    }
    EXPECT_EQ(testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 200), -1)
        << "a buffered datagram was sent after the stop";

    ExpectedBanner b = relay.banner();
    b.delay = c.delay == "5" ? "5.000000" : "0.000000";
    std::string head = clitest::banner(b) +
                       (c.sizes.empty() ? "" : "Received the first packet:\n") +
                       clitest::stopNotice(c.signalName);
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    // The report follows the notice at once: no flush, no wait line.
    EXPECT_EQ(r.out.rfind("\n--- Statistics ---\n"), head.size()) << r.out;
    if (c.sizes.empty()) {
        EXPECT_EQ(r.out, head + clitest::reportOfNothing());
        return;
    }
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, static_cast<long>(c.sizes.size()));
    EXPECT_EQ(rep->rBytes, static_cast<unsigned long>(bytes));
    EXPECT_EQ(rep->sPacket, sent);
    EXPECT_EQ(rep->hasBuffered, c.buffered != 0) << r.out;
    if (c.buffered != 0) {
        EXPECT_EQ(rep->bPacket, c.buffered);
        EXPECT_EQ(rep->bBytes, bytes - static_cast<long>(rep->sBytes));
        std::string lines = "      send    : " + std::to_string(sent) + " packets with " +
                            std::to_string(rep->sBytes) +
                            " bytes \n      buffered: " + std::to_string(c.buffered) +
                            " packets with " + std::to_string(rep->bBytes) +
                            " bytes \nRejected from invalid host: ";
        EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliStopSignal,
    testing::Values(Stop{"TermWithBuffered", SIGTERM, "SIGTERM", {10, 20, 30}, "5", 3},
                    Stop{"HangUpWithBuffered", SIGHUP, "SIGHUP", {10, 20, 30}, "5", 3},
                    Stop{"TermAllSent", SIGTERM, "SIGTERM", {10, 20}, "0", 0},
                    Stop{"HangUpAllSent", SIGHUP, "SIGHUP", {10, 20}, "0", 0},
                    Stop{"TermNothingReceived", SIGTERM, "SIGTERM", {}, "5", 0},
                    Stop{"HangUpNothingReceived", SIGHUP, "SIGHUP", {}, "5", 0}),
    testsupport::CaseName());

struct CutFlush {
    const char *name;
    int sig;
    const char *signalName;
};

void PrintTo(const CutFlush &c, std::ostream *os) {
    *os << c.name;
}

class CliStopDuringFlush : public testing::TestWithParam<CutFlush> {};

// Ctrl-C waits out the buffer; a stop signal during that wait ends it.
TEST_P(CliStopDuringFlush, EndsTheFlushAtOnce) {
    const CutFlush &c = GetParam();
    Relay relay;
    Program p(relay.args({"-d", "3"}));
    ASSERT_TRUE(p.waitServing());
    // The flush would last until 3 s after the sends.
    clitest::Clock::time_point firstSent = clitest::Clock::now();
    for (size_t size : {10, 20, 30}) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, std::string(size, 'f')),
                  static_cast<long>(size));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    p.interrupt();
    std::string flushing = std::string(clitest::interruptNotice()) + clitest::waitLine();
    ASSERT_TRUE(p.waitOutput(flushing));
    ASSERT_TRUE(p.stillRunningAfter(300)) << "the flush did not wait";
    p.sendSignal(c.sig);
    Outcome r = p.finish(10000);
    int endedMs = clitest::msSince(firstSent);
    ASSERT_TRUE(clitest::endedCleanly(r));
    // The report below shows nothing was sent; ending before the flush's
    // own end shows the signal, not the flush, ended the run.
    EXPECT_LT(endedMs, 3000) << "the flush went on";
    char buf[64];
    EXPECT_EQ(testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 100), -1);
    ExpectedBanner b = relay.banner();
    b.delay = "3.000000";
    // The drain of some 3 s says its length on a line of its own.
    std::string opening = clitest::banner(b) + "Received the first packet:\n" + flushing;
    size_t lineEnd = r.out.find('\n', opening.size());
    ASSERT_NE(lineEnd, std::string::npos) << r.out;
    std::string drainLine = r.out.substr(opening.size(), lineEnd - opening.size());
    std::vector<std::string> fields;
    ASSERT_TRUE(clitest::scanLine(drainLine,
                                  "3 packets, the last leaves in # s; Ctrl-C again to stop now",
                                  fields))
        << drainLine;
    EXPECT_GT(std::stod(fields[0]), 1.0);
    EXPECT_LE(std::stod(fields[0]), 3.0);
    std::string head = opening + drainLine + "\n" + clitest::stopNotice(c.signalName);
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.rfind("\n--- Statistics ---\n"), head.size()) << r.out;
    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 3);
    EXPECT_EQ(rep->sPacket, 0);
    ASSERT_TRUE(rep->hasBuffered);
    EXPECT_EQ(rep->bPacket, 3);
    EXPECT_EQ(rep->bBytes, 60);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStopDuringFlush,
                         testing::Values(CutFlush{"Term", SIGTERM, "SIGTERM"},
                                         CutFlush{"HangUp", SIGHUP, "SIGHUP"}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// A flood that fills the packet queue

struct Flood {
    const char *name;
    std::vector<std::string> extra;
    std::vector<std::pair<size_t, size_t>> bands;  // sizes of the flood
    bool budgetDrops;  // some datagrams also find no room in the buffer's bytes
};

void PrintTo(const Flood &c, std::ostream *os) {
    *os << c.name;
}

class CliQueueFlood : public testing::TestWithParam<Flood> {};

// The first refusal is told in full, the others as a count at most once a
// second; every one of them stays counted as congestion.
TEST_P(CliQueueFlood, SummarisedOnceASecondAndAllCounted) {
    const Flood &c = GetParam();
    Relay relay;
    std::vector<std::string> extra = {"-d", "5", "-q", "16384"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    Program p(relay.args(extra));
    ASSERT_TRUE(p.waitServing());
    const int floodMs = 2500;
    clitest::StreamPlan plan;
    plan.fd = relay.sender.fd;
    plan.to = relay.ports.first;
    plan.perSecond = 20000;
    plan.durationMs = floodMs;
    plan.bands = c.bands;
    clitest::Stream flood(plan);
    ASSERT_TRUE(flood.started());
    while (!flood.done()) {
        p.collect(10);
    }
    std::optional<clitest::StreamTotals> sent = flood.wait();
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first, 10000));
    long kernelDrops = clitest::udpDrops(relay.ports.first);
    // Nothing may leave before the signal: the delay outlasts the flood.
    p.sendSignal(SIGTERM);
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));

    const std::string full = "Error! Too much data for Queue.\n";
    const std::string first = "tarvic: readHandler(): addQueue():";
    const std::string summary = "tarvic: readHandler(): addQueue(): ";
    const std::string tail = " more datagrams refused, queue full";
    long told = 0;
    long summaries = 0;
    long summed = 0;
    std::vector<std::string> lines = clitest::splitLines(r.err);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line + "\n" == full) {
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1], first) << "the full notice is two lines";
            ++told;
            ++i;
        } else if (line.rfind(summary, 0) == 0 && line.size() > summary.size() + tail.size() &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            std::string number =
                line.substr(summary.size(), line.size() - summary.size() - tail.size());
            ASSERT_TRUE(clitest::isFixed(number, 0)) << line;
            summed += std::stol(number);
            ++summaries;
        } else {
            ADD_FAILURE() << "unexpected line on standard error: '" << line << "'";
        }
    }
    // A continuous flood: told in full once, then a count about every second.
    EXPECT_EQ(told, 1);
    EXPECT_GE(summaries, 1);
    EXPECT_LE(summaries, floodMs / 1000 + 2) << r.err.substr(0, 2000);

    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out.substr(0, 4000);
    // The budget drops are the congestion lines of -v, where asked for.
    long budget = static_cast<long>(clitest::occurrences(r.out, "!Congestion:\n"));
    EXPECT_EQ(budget != 0, c.budgetDrops) << budget;
    EXPECT_EQ(rep->congPack, told + summed + budget);
    EXPECT_EQ(rep->rPacket, QUEUE_MAX);
    ASSERT_TRUE(rep->hasBuffered);
    EXPECT_EQ(rep->bPacket, QUEUE_MAX);
    EXPECT_EQ(rep->sPacket, 0);
    // Every datagram the kernel took is read or dropped before the read.
    ASSERT_GE(kernelDrops, 0);
    EXPECT_EQ(sent->packets, rep->rPacket + rep->congPack + rep->rejPack + kernelDrops);
}

INSTANTIATE_TEST_SUITE_P(Floods, CliQueueFlood,
                         testing::Values(Flood{"EmptyDatagrams", {}, {{0, 0}}, false},
                                         Flood{"OneByteDatagrams", {}, {{1, 1}}, false},
                                         // 100-byte datagrams fill the bytes long before empty
                                         // ones fill the entries.
                                         Flood{
                                             "BytesFullFirst", {"-v"}, {{0, 0}, {100, 100}}, true}),
                         testsupport::CaseName());

}  // namespace
