// Inputs that operators get wrong: a delay with text after it in every place
// that takes one, destinations that cannot work, stray words, and console
// and schedule lines that are no command. Also the console of a job in the
// background of its terminal. The real program on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "clifixture.h"
#include "nsfixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using clitest::ScratchDir;

namespace {

// ---------------------------------------------------------------------------
// A delay with text after it: warned in each place, naming what was taken

struct DelayText {
    const char *name;
    std::string arg;
    std::string taken;  // the text read as the delay
    std::string delay;  // what the banner shows
};

void PrintTo(const DelayText &c, std::ostream *os) {
    *os << c.name;
}

// The delay is read as it always was, so the warning says what came of it:
// "0.05s" is five microseconds, not fifty milliseconds.
const std::vector<DelayText> kDelayTexts = {
    {"UnitAfterFraction", "0.05s", "0.05", "0.000005"},
    {"Exponent", "1e-2", "1", "1.000000"},
    {"UnitAfterSeconds", "2s", "2", "2.000000"},
    {"SecondPoint", "1.2.3", "1.2", "1.200000"},
    {"Milliseconds", "5ms", "5", "5.000000"},
};

std::string delayWarning(const std::string &place, const DelayText &c) {
    return "tarvic: warning: " + place + "-d " + c.arg + ": text after " + c.taken +
           " ignored, delay " + c.delay + " s\n";
}

class CliDelayText : public testing::TestWithParam<DelayText> {};

TEST_P(CliDelayText, WarnsOnTheCommandLine) {
    const DelayText &c = GetParam();
    Relay relay;
    Outcome r = clitest::run(relay.args({"-d", c.arg}), "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, delayWarning("", c));
    ExpectedBanner b = relay.banner();
    b.delay = c.delay;
    EXPECT_EQ(r.out.substr(0, clitest::banner(b).size()), clitest::banner(b));
}

TEST_P(CliDelayText, WarnsOnTheConsole) {
    const DelayText &c = GetParam();
    Relay relay;
    Outcome r = clitest::run(relay.args(), "set -d " + c.arg + "\nshow\nquit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, delayWarning("", c));
    EXPECT_NE(r.out.find("delay            : " + c.delay + " sec\n"), std::string::npos) << r.out;
}

TEST_P(CliDelayText, WarnsForTheReturnLink) {
    const DelayText &c = GetParam();
    Relay relay;
    Outcome r = clitest::run(relay.args({"--return=-d " + c.arg}), "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, delayWarning("--return: ", c));
}

TEST_P(CliDelayText, WarnsOnceFromTheScheduleWithItsLine) {
    const DelayText &c = GetParam();
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("delay.txt", "# a comment\n0.1 set -d " + c.arg + "\n");
    Program p(relay.args({"--schedule=" + path}));
    ASSERT_TRUE(p.waitServing());
    clitest::sleepMs(300);
    ASSERT_TRUE(p.write("show\nquit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, delayWarning(path + ":2: ", c));
    EXPECT_NE(r.out.find("delay            : " + c.delay + " sec\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Texts, CliDelayText, testing::ValuesIn(kDelayTexts),
                         testsupport::CaseName());

// The other number options name their place the same way.
TEST(CliNumberText, ReturnAndScheduleNameTheirPlace) {
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("speed.txt", "100 set -q 900x\n");
    Outcome r = clitest::run(relay.args({"--return=-s 2M", "--schedule=" + path}), "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err,
              "tarvic: warning: --return: -s 2M: text after 2 ignored\n"
              "tarvic: warning: " +
                  path + ":1: -q 900x: text after 900 ignored\n");
}

TEST(CliDelayText, PlainDelaysWarnNothing) {
    for (const char *arg : {"0", "1", "0.25", "10", "0.000001", "3."}) {
        SCOPED_TRACE(arg);
        Relay relay;
        Outcome r = clitest::run(relay.args({"-d", arg}), "quit\n");
        EXPECT_TRUE(clitest::endedCleanly(r));
    }
}

// ---------------------------------------------------------------------------
// Addresses and words refused at the start

struct Refused {
    const char *name;
    std::vector<std::string> args;  // {R}: the receive port of the run
    std::string err;                // all of standard error, {R} as in args
};

void PrintTo(const Refused &c, std::ostream *os) {
    *os << c.name;
}

std::string withPort(std::string text, uint16_t port) {
    size_t at;
    while ((at = text.find("{R}")) != std::string::npos) {
        text.replace(at, 3, std::to_string(port));
    }
    return text;
}

std::string invalid(const std::string &what) {
    return "tarvic: Invalid option: " + what + "\n\n";
}

std::string ownPort(const std::string &dest) {
    return invalid("-o " + dest + ": the destination is tarvic's own receive port");
}

class CliRefusedInput : public testing::TestWithParam<Refused> {};

TEST_P(CliRefusedInput, OneLineTheUsageAndStatus1) {
    const Refused &c = GetParam();
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    std::vector<std::string> args = {"-p", std::to_string(ports.first) + ":" +
                                               std::to_string(ports.second)};
    for (const std::string &a : c.args) {
        args.push_back(withPort(a, ports.first));
    }
    Outcome r = clitest::run(args, "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, withPort(c.err, ports.first));
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliRefusedInput,
    testing::Values(
        // A destination needs a port of its own.
        Refused{"AnyPortDestination", {"-o", "127.0.0.1:*"}, invalid("-o 127.0.0.1:*")},
        Refused{"AnyPortSlash", {"-o", "127.0.0.1/*"}, invalid("-o 127.0.0.1/*")},
        Refused{"AnyPortOnly", {"-o", ":*"}, invalid("-o :*")},
        Refused{"PortZeroDestination", {"-o", "127.0.0.1:0"}, invalid("-o 127.0.0.1:0")},
        // IPv6 text that names no address, or no port, says why.
        Refused{"Ipv6NoClosingBracket", {"-o", "[::1"}, invalid("-o [::1: no closing bracket")},
        Refused{"Ipv6PortOutOfRange", {"-i", "[::1]:99999"},
                invalid("-i [::1]:99999: port out of range")},
        Refused{"Ipv6NotAnAddress", {"-o", "[zz::1]:5000"},
                invalid("-o [zz::1]:5000: not an IPv6 address")},
        Refused{"Ipv6TextAfterBracket", {"-o", "[::1]-5000"},
                invalid("-o [::1]-5000: only :port or /port may follow ]")},
        Refused{"Ipv6BareWithPort", {"-o", "::1/41194"},
                invalid("-o ::1/41194: an IPv6 address with a port goes in brackets, as in "
                        "[::1]:5000")},
        Refused{"Ipv6BareAmbiguous", {"-i", "::1:5000"},
                invalid("-i ::1:5000: ambiguous without brackets: write [addr] or [addr]:port")},
        Refused{"Ipv6LinkLocalWithoutInterface", {"-o", "[fe80::1]:5000"},
                invalid("-o [fe80::1]:5000: a link-local address needs its interface, as in "
                        "[fe80::1%eth0]")},
        Refused{"Ipv6DestinationAnyPort", {"-o", "[::1]:*"}, invalid("-o [::1]:*")},
        // The receive socket listens on every address of the machine.
        Refused{"OwnPortLoopback", {"-o", "127.0.0.1:{R}"}, ownPort("127.0.0.1:{R}")},
        Refused{"OwnPortOtherLoopback", {"-o", "127.3.4.5/{R}"}, ownPort("127.3.4.5/{R}")},
        Refused{"AnyAddressIsNoDestination", {"-o", "0.0.0.0:{R}"}, invalid("-o 0.0.0.0:{R}")},
        Refused{"OwnPortIpv6Loopback", {"-o", "[::1]:{R}"}, ownPort("[::1]:{R}")},
        Refused{"OwnPortIpv6Any", {"-o", "[::]/{R}"}, ownPort("[::]/{R}")},
        Refused{"OwnPortMapped", {"-o", "[::ffff:127.0.0.1]:{R}"},
                ownPort("[::ffff:127.0.0.1]:{R}")},
        Refused{"OwnPortBareIpv6KeepsThePort", {"-o", ":{R}", "-o", "::1"}, ownPort("::1")},
        Refused{"OwnPortByName", {"-o", "localhost:{R}"}, ownPort("localhost:{R}")},
        Refused{"OwnPortPortOnly", {"-o", ":{R}"}, ownPort(":{R}")},
        // The first word out of place is the one named.
        Refused{"StrayWords", {"-s", "64", "extra", "words", "here"}, invalid("extra")},
        Refused{"StrayWordBetweenOptions", {"-v", "one", "-L", "5", "two"}, invalid("one")}),
    testsupport::CaseName());

// Without -o the destination is the default port on this machine: a receive
// port equal to it loops as well.
TEST(CliRefusedInput, DefaultDestinationOnTheReceivePort) {
    Outcome r = clitest::run({"-p", "41194:41195"}, "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, ownPort("127.0.0.1:41194"));
}

// The addresses of this machine's interfaces as -o takes them: dotted, and
// IPv6 in brackets (a link-local one with its interface).
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> found;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return found;
    }
    for (struct ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN];
        if (a->ifa_addr->sa_family == AF_INET) {
            const struct sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            found.push_back(text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const struct sockaddr_in6 *in = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
            inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            std::string scope = IN6_IS_ADDR_LINKLOCAL(&in->sin6_addr)
                                    ? "%" + std::string(a->ifa_name)
                                    : std::string();
            found.push_back("[" + std::string(text) + scope + "]");
        }
    }
    freeifaddrs(all);
    return found;
}

// The machine's other addresses count as its own too.
TEST(CliRefusedInput, EveryInterfaceAddressIsOwn) {
    std::vector<std::string> own = interfaceAddresses();
    if (own.empty()) {
        GTEST_SKIP() << "no address on any interface";
    }
    for (const std::string &address : own) {
        SCOPED_TRACE(address);
        std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
        std::string dest = address + ":" + std::to_string(ports.first);
        Outcome r = clitest::run({"-p", std::to_string(ports.first) + ":" +
                                            std::to_string(ports.second),
                                  "-o", dest},
                                 "quit\n");
        ASSERT_TRUE(clitest::exitedWith(r, 1));
        EXPECT_EQ(r.err, ownPort(dest));
    }
}

// A name of both families through the system's own lookups: the resolver
// for IPv4, getaddrinfo for IPv6. -i takes them all, -o the IPv4 address
// when there is one, and a name of IPv6 alone is sent to over IPv6.
TEST(CliHostNames, BothFamiliesFromTheHostsFile) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "a lookup could leave this machine";
    }
    if (!nstest::namespacesAvailable()) {
        GTEST_SKIP() << "no mount namespace to be had";
    }
    // Not ::1: the hosts file gives that line to IPv4 lookups as 127.0.0.1.
    // Nothing is sent, so an address of no network will do.
    nstest::NameWorld world(
        {{"/etc/hosts",
          "127.0.0.1 localhost\n127.0.0.5 dual.test\n2001:db8::5 dual.test six.test\n"},
         {"/etc/nsswitch.conf", nstest::nsswitchWithHosts("files")}});
    struct Case {
        std::vector<std::string> args;
        std::string traces;
        std::string source;  // the banner's lines
        std::string dest;
    };
    const Case cases[] = {
        {{"-i", "dual.test:*", "-o", "six.test:7000"},
         "option: IP and Port: 127.0.0.5(0x500007F):0\n"
         "option: IP and Port: [2001:db8::5]:0\n"
         "option: IP and Port: [2001:db8::5]:7000\n",
         "  dual.test(127.0.0.5)/***** ->\n", "          [2001:db8::5]/7000\n"},
        {{"-i", "six.test/5000", "-o", "dual.test:7000"},
         "option: IP and Port: [2001:db8::5]:5000\n"
         "option: IP and Port: 127.0.0.5(0x500007F):7000\n",
         "  [2001:db8::5]/5000 ->\n", "          dual.test(127.0.0.5)/7000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
        std::vector<std::string> args = {"-p", clitest::portPair(ports.first, ports.second), "-z"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program p(args, clitest::Input::Pipe, TARVIC_BINARY, world.setup());
        ASSERT_TRUE(p.write("quit\n"));
        Outcome r = p.finish(10000);
        ASSERT_TRUE(clitest::exitedWith(r, 0)) << r.err;
        EXPECT_EQ(r.out.substr(0, c.traces.size()), c.traces);
        EXPECT_NE(r.out.find(c.source), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.dest), std::string::npos) << r.out;
    }
}

// The send port is no loop: the destination's replies would come to it.
TEST(CliRefusedInput, DestinationOnTheSendPortRuns) {
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Outcome r = clitest::run({"-p", std::to_string(ports.first) + ":" +
                                        std::to_string(ports.second),
                              "-o", "127.0.0.1:" + std::to_string(ports.second)},
                             "quit\n");
    EXPECT_TRUE(clitest::endedCleanly(r));
}

// ---------------------------------------------------------------------------
// help, and the console's commands in a schedule

const std::string kHelp =
    "stats                 the figures so far; the run goes on\n"
    "show                  the settings of the links\n"
    "set [return] OPTIONS  change a link: -s -d -J -e -q -B -L -C -U -O -m\n"
    "                      --rate --queue --overhead --max-memory\n"
    "                      --loss --jitter --delay --drop --mtu --max-loss-run\n"
    "down [return]         the link sends nothing and keeps what it holds\n"
    "up [return]           the link sends again, at its rate from now\n"
    "blackhole [return] ON OFF [REPEAT]\n"
    "                      down ON seconds, up OFF seconds, REPEAT times (no end\n"
    "                      without it); a down, up or blackhole ends it\n"
    "flows                 the flows of a two-way run, a line each\n"
    "rebind [CLIENT]       new ports toward the destination: every flow, or one\n"
    "help                  this list\n"
    "quit, q, stop, exit   end the run once the buffer has drained\n";

TEST(CliHelp, ListsTheCommandsOnStandardOutput) {
    Relay relay;
    Outcome r = clitest::run(relay.args(), "help\nsett -s 5\n\nquit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "tarvic: unknown command \"sett\"; type help\n");
    EXPECT_EQ(r.out, clitest::banner(relay.banner()) + kHelp + clitest::commandNotice("quit\n") +
                         clitest::reportOfNothing());
}

TEST(CliSchedule, ShowAndHelpRunAtTheirTime) {
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("look.txt", "0.1 help\n0.2 set -s 64\n0.2 show\n");
    Program p(relay.args({"--schedule=" + path}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.waitForOutput("emulating speed  : 64 kb/s\n"));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::string head = clitest::banner(relay.banner()) + kHelp;
    EXPECT_EQ(r.out.substr(0, head.size()), head);
}

// A quit in the schedule ends the run as the console's does: the notice, the
// drain of what is buffered, the report.
TEST(CliSchedule, QuitEndsTheRunAfterTheDrain) {
    ScratchDir dir;
    Relay relay;
    std::string path = dir.write("end.txt", "0.3 quit\n5 down\n");
    Program p(relay.args({"-d", "0.5", "--schedule=" + path}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "held in the buffer"), 18);
    // Standard input stays open: the schedule, not its end, ends the run.
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    char buf[64];
    EXPECT_EQ(testsupport::receiveWithin(relay.receiver.fd, buf, sizeof buf, 1000), 18);
    EXPECT_NE(r.out.find(clitest::commandNotice("quit\n") + clitest::waitLine()),
              std::string::npos)
        << r.out;
    std::optional<clitest::Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, 1);
    EXPECT_EQ(rep->sPacket, 1);
}

TEST(CliSchedule, EachEndWordEndsTheRun) {
    for (const char *word : {"q", "stop", "exit"}) {
        SCOPED_TRACE(word);
        ScratchDir dir;
        Relay relay;
        std::string path = dir.write("end.txt", std::string("0.1 ") + word + "\n");
        Program p(relay.args({"--schedule=" + path}));
        ASSERT_TRUE(p.waitServing());
        Outcome r = p.finish(10000);
        ASSERT_TRUE(clitest::endedCleanly(r));
        EXPECT_EQ(r.out, clitest::banner(relay.banner()) +
                             clitest::commandNotice(std::string(word) + "\n") +
                             clitest::reportOfNothing());
    }
}

// ---------------------------------------------------------------------------
// A job in the background of its terminal

// The test's end of a pseudo-terminal whose other end the child opens as
// its controlling terminal.
struct Terminal {
    int master = -1;
    std::string slave;
    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = ptsname(master);
        }
    }
    ~Terminal() {
        if (master >= 0) {
            close(master);
        }
    }
    bool type(const std::string &text) const {
        return write(master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // What the terminal echoed: read so that it never fills.
    void discardEcho() const {
        char buf[512];
        while (read(master, buf, sizeof buf) > 0) {
        }
    }
};

// In the child before the program starts: a session of its own on the
// terminal, whose foreground a helper takes, so that the program starts in
// the background. The helper writes its process id to pidPath and, on
// SIGUSR1, hands the foreground to the program.
bool startInBackground(const std::string &slave, const std::string &pidPath) {
    if (setsid() < 0) {
        return false;
    }
    int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
        return false;
    }
    pid_t program = getpid();
    pid_t helper = fork();
    if (helper == 0) {
        signal(SIGTTOU, SIG_IGN);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        FILE *f = fopen(pidPath.c_str(), "w");
        if (f != nullptr) {
            fprintf(f, "%d\n", static_cast<int>(getpid()));
            fclose(f);
        }
        // Gone by itself should the test never ask.
        struct timespec limit = {30, 0};
        if (sigtimedwait(&usr1, nullptr, &limit) == SIGUSR1) {
            tcsetpgrp(STDIN_FILENO, program);
        }
        _exit(0);
    }
    // The program starts only once the foreground is another's.
    for (int i = 0; i < 2000 && tcgetpgrp(STDIN_FILENO) == getpgrp(); ++i) {
        usleep(1000);
    }
    if (fd != STDIN_FILENO) {
        close(fd);
    }
    return tcgetpgrp(STDIN_FILENO) != getpgrp();
}

pid_t helperPid(const std::string &path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream f(path);
        int pid = 0;
        if (f >> pid && pid > 0) {
            return pid;
        }
        clitest::sleepMs(10);
    }
    return -1;
}

// The state letter of a process in /proc: 'T' when it was stopped.
char processState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST(CliBackgroundConsole, RelaysUntilForegroundThenReadsTheConsole) {
    Terminal tty;
    ASSERT_FALSE(tty.slave.empty());
    fcntl(tty.master, F_SETFL, O_NONBLOCK);
    ScratchDir dir;
    std::string pidPath = dir.file("helper.pid");
    Relay relay;
    std::string slave = tty.slave;
    Program p(relay.args({"-v"}), clitest::Input::DevNull, TARVIC_BINARY,
              [slave, pidPath] { return startInBackground(slave, pidPath); });
    ASSERT_TRUE(p.waitServing());
    pid_t helper = helperPid(pidPath);
    ASSERT_GT(helper, 0);

    // A line typed now waits: reading it would stop the whole job.
    ASSERT_TRUE(tty.type("down\n"));
    ASSERT_TRUE(p.stillRunningAfter(1500));
    EXPECT_NE(processState(p.pid()), 'T');
    EXPECT_EQ(p.outputSoFar().find("!Link down"), std::string::npos);
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "while in the background"), 23);
    char buf[64];
    EXPECT_EQ(p.receiveWithin(relay.receiver.fd, buf, sizeof buf, 5000), 23);

    // In the foreground the line is read, and the ones after it.
    ASSERT_EQ(kill(helper, SIGUSR1), 0);
    ASSERT_TRUE(p.waitForOutput("!Link down: forward\n", 5000));
    tty.discardEcho();
    ASSERT_TRUE(tty.type("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_NE(r.out.find(clitest::commandNotice("quit\n")), std::string::npos) << r.out;
}

}  // namespace
