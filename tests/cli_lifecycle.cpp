// A run from start to end: failures at start-up, the console commands, the
// end of standard input, Ctrl-C, and the flush of what is still buffered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Program;
using clitest::Relay;

namespace {

// ---------------------------------------------------------------------------
// Start-up failures

class CliPortTaken : public testing::TestWithParam<bool> {};

// A socket that allows no sharing holds one of the two ports: the run ends
// before the banner.
TEST_P(CliPortTaken, EndsBeforeTheBanner) {
    bool sendPort = GetParam();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    uint16_t taken = sendPort ? ports.second : ports.first;
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(taken);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);

    Outcome r = clitest::run(
        {"-p", std::to_string(ports.first) + ":" + std::to_string(ports.second)}, "quit\n");
    close(holder);
    ASSERT_TRUE(clitest::exitedWith(r, 255));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "openUDPPort(): bind(): Address already in use\n"
              "tarvic: Error open UDP port: " +
                  std::to_string(taken) + ".\ntarvic: Initialize error.\n");
}

INSTANTIATE_TEST_SUITE_P(Ports, CliPortTaken, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "SendPort" : "ReceivePort");
                         });

// ---------------------------------------------------------------------------
// Console commands

struct Ending {
    const char *name;
    std::vector<std::string> writes;  // each written by itself
    std::string command;              // the line that ends the run
    std::string err = "";             // standard error
};

void PrintTo(const Ending &c, std::ostream *os) {
    *os << c.name;
}

class CliCommand : public testing::TestWithParam<Ending> {};

TEST_P(CliCommand, EndsTheRunWithAnEmptyBuffer) {
    const Ending &c = GetParam();
    Relay relay;
    Program p(relay.args());
    ASSERT_TRUE(p.waitServing());
    for (const std::string &w : c.writes) {
        ASSERT_TRUE(p.write(w));
        clitest::sleepMs(30);
    }
    // Standard input stays open: the command, not its end, ends the run.
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, c.err);
    // Nothing buffered, so no wait line.
    EXPECT_EQ(r.out, clitest::banner(relay.banner()) + clitest::commandNotice(c.command) +
                         clitest::reportOfNothing());
}

const std::string kPiece(1023, 'x');
const std::string kLongLineWarning = "tarvic: console line longer than 1023 characters ignored\n";

std::string unknown(const std::string &word) {
    return "tarvic: unknown command \"" + word + "\"; type help\n";
}

std::string alone(const std::string &word) {
    return "tarvic: " + word + ": an end word stands alone on its line\n";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliCommand,
    testing::Values(Ending{"Quit", {"quit\n"}, "quit\n"}, Ending{"Q", {"q\n"}, "q\n"},
                    Ending{"Stop", {"stop\n"}, "stop\n"}, Ending{"Exit", {"exit\n"}, "exit\n"},
                    Ending{"AfterOtherLineInSameWrite", {"foo\nquit\n"}, "quit\n", unknown("foo")},
                    Ending{"AfterOtherLineInEarlierWrite",
                           {"hello\n", "stop\n"},
                           "stop\n",
                           unknown("hello")},
                    Ending{"SplitOverWrites", {"qu", "it\n"}, "quit\n"},
                    Ending{"FirstOfTwoCommands", {"q\nexit\n"}, "q\n"},
                    // A line too long for the buffer goes whole; the next is read.
                    Ending{"AfterAnOverlongLine",
                           {kPiece + "exit\n", "quit\n"},
                           "quit\n",
                           kLongLineWarning},
                    Ending{"AfterAnOverlongLineInPieces",
                           {kPiece, "xx", "exit\nq\n"},
                           "q\n",
                           kLongLineWarning}),
    testsupport::CaseName());

struct Ignored {
    const char *name;
    std::string line;
    std::string err;  // standard error
};

void PrintTo(const Ignored &c, std::ostream *os) {
    *os << c.name;
}

class CliNotACommand : public testing::TestWithParam<Ignored> {};

TEST_P(CliNotACommand, LeavesTheRunGoingUntilCtrlC) {
    const Ignored &c = GetParam();
    Relay relay;
    Program p(relay.args());
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.write(c.line));
    EXPECT_TRUE(p.stillRunningAfter(300));
    p.interrupt();
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, clitest::banner(relay.banner()) + clitest::interruptNotice() +
                         clitest::reportOfNothing());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliNotACommand,
    testing::Values(Ignored{"TrailingBlank", "quit \n", alone("quit")},
                    Ignored{"LeadingBlank", " stop\n", alone("stop")},
                    Ignored{"Capital", "Quit\n", unknown("Quit")},
                    Ignored{"AllCapitals", "EXIT\n", unknown("EXIT")},
                    Ignored{"CarriageReturn", "quit\r\n", alone("quit")},
                    Ignored{"Doubled", "qq\n", unknown("qq")},
                    Ignored{"EmptyLine", "\n", ""}, Ignored{"BlanksOnly", " \t \n", ""},
                    Ignored{"Tab", "exit\t\n", alone("exit")},
                    Ignored{"WordAfter", "quit now\n", alone("quit")},
                    // No part of a line too long for the buffer is a command.
                    Ignored{"TailOfLongLine", std::string(1020, 'x') + "quit\n", kLongLineWarning},
                    Ignored{"LongLineOfCommands", std::string(2000, ' ') + "quit\n",
                            kLongLineWarning}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// End of standard input

struct EndOfInput {
    const char *name;
    clitest::Input input;
    std::string before;  // written before standard input is closed
    std::string err = "";
};

void PrintTo(const EndOfInput &c, std::ostream *os) {
    *os << c.name;
}

class CliEndOfInput : public testing::TestWithParam<EndOfInput> {};

// No command can come any more; the run goes on, idle, until Ctrl-C.
TEST_P(CliEndOfInput, RunGoesOnIdleUntilCtrlC) {
    const EndOfInput &c = GetParam();
    Relay relay;
    Program p(relay.args(), c.input);
    ASSERT_TRUE(p.waitServing());
    if (!c.before.empty()) {
        ASSERT_TRUE(p.write(c.before));
    }
    p.closeInput();
    ASSERT_TRUE(p.stillRunningAfter(200));
    testsupport::SchedSample before = testsupport::schedSample(p.pid());
    ASSERT_GE(before.onCpuNs, 0);
    ASSERT_TRUE(p.stillRunningAfter(1000));
    testsupport::SchedSample after = testsupport::schedSample(p.pid());
    // Not a speed figure: a loop that kept finding standard input readable
    // would never sleep, and be running or ready to run for the whole
    // second, however little of the processor a busy machine gave it. An
    // idle one waits in the kernel nearly all the time.
    double share = testsupport::runnableShare(before, after);
    EXPECT_GE(share, 0);
    EXPECT_LT(share, 0.3);

    // Still served: a datagram is relayed.
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "after the end of input"), 22);
    char buf[64];
    EXPECT_EQ(testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 5000), 22);

    p.interrupt();
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, c.err);
    std::string head = clitest::banner(relay.banner()) + "Received the first packet:\n" +
                       clitest::interruptNotice();
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // Nothing was left to wait for.
    EXPECT_EQ(r.out.rfind("\n--- Statistics ---\n"), head.size());
    std::optional<clitest::Report> report = clitest::parseReport(r.out);
    ASSERT_TRUE(report.has_value()) << r.out;
    EXPECT_EQ(report->rPacket, 1);
    EXPECT_EQ(report->sPacket, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliEndOfInput,
    testing::Values(EndOfInput{"DevNull", clitest::Input::DevNull, ""},
                    EndOfInput{"ClosedPipe", clitest::Input::Pipe, ""},
                    EndOfInput{"ClosedAfterALine", clitest::Input::Pipe, "hello\n",
                               unknown("hello")},
                    // A last line without its newline is no command.
                    EndOfInput{"LastLineWithoutNewline", clitest::Input::Pipe, "quit"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// The flush

class CliFlush : public testing::TestWithParam<bool> {};

// Datagrams buffered when the run is told to end still leave, each no earlier
// than its delay allows; what comes during the flush is not taken.
TEST_P(CliFlush, BufferedDatagramsLeaveAtTheirTime) {
    bool byCtrlC = GetParam();
    Relay relay;
    Program p(relay.args({"-d", "1"}));
    ASSERT_TRUE(p.waitServing());

    const int count = 5;
    std::vector<double> sentAt;
    for (int i = 0; i < count; ++i) {
        sentAt.push_back(clitest::wallSeconds());
        std::string payload = "datagram " + std::to_string(i);
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, payload),
                  static_cast<long>(payload.size()));
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    if (byCtrlC) {
        p.interrupt();
    } else {
        ASSERT_TRUE(p.write("quit\n"));
    }
    testsupport::SchedSample flushing = testsupport::schedSample(p.pid());
    testsupport::SchedSample flushed;
    // Well inside the flush, which lasts about a second from here.
    clitest::sleepMs(200);
    ASSERT_GT(relay.sender.sendTo(relay.ports.first, "too late"), 0);

    for (int i = 0; i < count; ++i) {
        char buf[64];
        long n = testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 5000);
        double at = clitest::wallSeconds();
        // Taken at once, before the program's own end adds its work.
        flushed = testsupport::schedSample(p.pid());
        ASSERT_GT(n, 0) << "datagram " << i << " never came";
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "datagram " + std::to_string(i));
        // Clock tolerance only: both clocks are the same wall clock.
        EXPECT_GE(at, sentAt[static_cast<size_t>(i)] + 1.0 - 0.002) << "datagram " << i;
    }
    Outcome r = p.finish(5000);
    char buf[64];
    EXPECT_EQ(testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 100), -1)
        << "a datagram of the flush was relayed";
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string notice =
        byCtrlC ? std::string(clitest::interruptNotice()) : clitest::commandNotice("quit\n");
    ExpectedBanner b = relay.banner();
    b.delay = "1.000000";
    std::string head =
        clitest::banner(b) + "Received the first packet:\n" + notice + clitest::waitLine();
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    std::optional<clitest::Report> report = clitest::parseReport(r.out);
    ASSERT_TRUE(report.has_value()) << r.out;
    // The report follows the wait at once, and counts what came before the end.
    EXPECT_EQ(r.out.rfind("\n--- Statistics ---\n"), head.size());
    EXPECT_EQ(report->rPacket, count);
    EXPECT_EQ(report->rBytes, 50u);
    EXPECT_EQ(report->sPacket, count);
    EXPECT_EQ(report->sBytes, 50u);
    EXPECT_EQ(report->rejPack, 0);
    EXPECT_GE(std::stod(report->total), 1.0);
    // The flush sleeps until each departure: a flush that polled the timers
    // would be running or ready to run for all its second, on a busy
    // machine as on an idle one. Not a speed figure; the bound is far above
    // what waiting costs.
    double share = testsupport::runnableShare(flushing, flushed);
    EXPECT_GE(share, 0) << "the scheduler's figures could not be read";
    EXPECT_LT(share, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Endings, CliFlush, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "CtrlC" : "Command");
                         });

// ---------------------------------------------------------------------------
// Ctrl-C under load

// Floods the port from a child process until killed or the time is up.
pid_t startFlood(uint16_t fromPort, uint16_t toPort, int seconds) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(fromPort);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0) {
        _exit(2);
    }
    std::string payload(100, 'f');
    clitest::Clock::time_point start = clitest::Clock::now();
    while (clitest::msSince(start) < seconds * 1000) {
        for (int i = 0; i < 1000; ++i) {
            testsupport::sendTo(fd, toPort, payload.data(), payload.size());
        }
    }
    _exit(0);
}

using clitest::splitLines;

bool hasPrefix(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool hasSuffix(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Ctrl-C while datagrams pour in: the notice is printed once and whole, no
// trace line is cut by it, nothing is read after it, and every datagram
// taken into the buffer still leaves before the report.
TEST(CliCtrlC, UnderAFloodOutputStaysWellFormed) {
    Relay relay;
    // The flood comes from a port of its own, given to the relay as source.
    uint16_t floodPort = testsupport::freeUdpPort();
    std::vector<std::string> args = {
        "-p", std::to_string(relay.ports.first) + ":" + std::to_string(relay.ports.second),
        "-i", clitest::loopbackWithPort(floodPort),
        "-o", clitest::loopbackWithPort(relay.receiver.port),
        "-d", "0.3",
        "-vv"};
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    pid_t flood = startFlood(floodPort, relay.ports.first, 4);
    ASSERT_GT(flood, 0);
    // The first relayed datagram shows that the flood is being served.
    char buf[256];
    long first = p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 5000);
    p.interrupt();
    Outcome r = p.finish(10000);
    kill(flood, SIGKILL);
    int floodStatus = 0;
    waitpid(flood, &floodStatus, 0);
    ASSERT_EQ(first, 100);
    ASSERT_TRUE(clitest::exitedWith(r, 0));

    ExpectedBanner b = relay.banner();
    b.source = clitest::endpointText("127.0.0.1", floodPort);
    b.delay = "0.300000";
    std::string head = clitest::banner(b);
    ASSERT_EQ(r.out.substr(0, head.size()), head);

    // The wait line comes only when departures are still to come. A relay
    // that has fallen behind the flood by more than the delay (a slow build
    // on a loaded machine) sends each datagram as soon as it reads it, and
    // may then have none pending at the interrupt.
    size_t waits = occurrences(r.out, "Wait while flushing");
    EXPECT_LE(waits, 1u);
    std::string notice =
        std::string(clitest::interruptNotice()) + (waits == 1 ? clitest::waitLine() : "");
    EXPECT_EQ(occurrences(r.out, "!Terminated by ctr-c."), 1u);
    EXPECT_EQ(occurrences(r.out, "Closing network emulation."), 1u);
    size_t at = r.out.find(notice);
    ASSERT_NE(at, std::string::npos) << "the notice is not whole";
    size_t reportAt = r.out.rfind("\n--- Statistics ---\n");
    ASSERT_NE(reportAt, std::string::npos);
    ASSERT_GT(reportAt, at);

    // Before the notice: traces of reading and sending only, each whole.
    long receivedLines = 0;
    long sendLines = 0;
    long congestionLines = 0;
    long firstLines = 0;
    for (const std::string &line : splitLines(r.out.substr(head.size(), at - head.size()))) {
        if (hasPrefix(line, "received: recv counter: ") && hasSuffix(line, "  size: 100 bytes")) {
            ++receivedLines;
        } else if (hasPrefix(line, "send    : send counter: ") &&
                   hasSuffix(line, "  size: 100 bytes")) {
            ++sendLines;
        } else if (line == "!Congestion:") {
            ++congestionLines;
        } else if (line == "  this is the first packet:") {
            ++firstLines;
        } else if (!(hasPrefix(line, "  discarded packet: recv counter: ") &&
                     hasSuffix(line, "  size: 100 bytes"))) {
            ADD_FAILURE() << "unexpected line before the notice: '" << line << "'";
            break;
        }
    }
    // After it: only the departures of the flush.
    size_t flushStart = at + notice.size();
    for (const std::string &line : splitLines(r.out.substr(flushStart, reportAt - flushStart))) {
        if (hasPrefix(line, "send    : send counter: ") && hasSuffix(line, "  size: 100 bytes")) {
            ++sendLines;
        } else {
            ADD_FAILURE() << "unexpected line in the flush: '" << line << "'";
            break;
        }
    }
    EXPECT_EQ(firstLines, 1);
    std::optional<clitest::Report> report = clitest::parseReport(r.out);
    ASSERT_TRUE(report.has_value()) << r.out.substr(reportAt);
    EXPECT_EQ(receivedLines, report->rPacket + report->congPack + report->rejPack);
    EXPECT_EQ(congestionLines, report->congPack);
    EXPECT_EQ(report->rejPack, 0);
    EXPECT_GT(report->congPack, 0) << "the flood never filled the buffer";
    // No loss is set: everything accepted left, and the flush had work to do.
    EXPECT_EQ(report->sPacket, report->rPacket);
    EXPECT_EQ(sendLines, report->sPacket);
    EXPECT_EQ(report->sBytes, report->rBytes);
}

}  // namespace
