// Helpers of the black-box tests: the real program run as a child process
// with pipes on its standard streams, bounded waits everywhere, and the texts
// it is expected to print.
#ifndef TARVIC_TESTS_CLIFIXTURE_H
#define TARVIC_TESTS_CLIFIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "childproc.h"
#include "loopnet.h"
#include "testsupport.h"

namespace clitest {

using Clock = std::chrono::steady_clock;

inline int msSince(Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Where the child's standard input comes from.
enum class Input { Pipe, DevNull };

// Run in the child just before the exec, once its standard streams are in
// place: it may enter namespaces, mount files or move descriptors. False
// ends the child with status kSetupFailed instead of running the program.
using ChildSetup = std::function<bool()>;
constexpr int kSetupFailed = 126;

// How a run ended and what it printed.
struct Outcome {
    bool exited = false;     // ended by itself with an exit status
    int status = -1;         // that status
    int signal = 0;          // the signal that ended it otherwise
    bool timedOut = false;   // did not end in time and was killed
    double cpuSeconds = -1;  // user and system time of the whole run
    std::string out;
    std::string err;
    std::string lateWarning;  // the emulator's warning that it ran late, taken out of out
};

// One run of the program. Its output is collected while the test waits, so a
// chatty child never blocks on a full pipe; a child still alive when the
// object goes away is killed and reaped.
class Program {
   public:
    // argv0 is the name the program sees as its own; what runs is the
    // program under test.
    explicit Program(const std::vector<std::string> &args, Input input = Input::Pipe,
                     const std::string &argv0 = TARVIC_BINARY, const ChildSetup &setup = nullptr) {
        start(TARVIC_BINARY, args, input, argv0, setup);
    }

    // One of the test's helper programs, by its path, watched the same way.
    struct Helper {
        std::string path;
    };
    Program(const Helper &helper, const std::vector<std::string> &args) {
        start(helper.path, args, Input::DevNull, helper.path, nullptr);
    }

    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    ~Program() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &rawStatus_, 0);
        }
        closeFd(inFd_);
        closeFd(outFd_);
        closeFd(errFd_);
    }

   private:
    void start(const std::string &path, const std::vector<std::string> &args, Input input,
               const std::string &argv0, const ChildSetup &setup) {
        // A write to a child that has already gone must fail, not kill us.
        signal(SIGPIPE, SIG_IGN);
        childproc::Plan plan;
        plan.path = path;
        plan.argv.push_back(argv0);
        plan.argv.insert(plan.argv.end(), args.begin(), args.end());
        plan.in.kind = input == Input::Pipe ? childproc::Kind::Pipe : childproc::Kind::DevNull;
        plan.out.kind = childproc::Kind::Pipe;
        plan.err.kind = childproc::Kind::Pipe;
        // Nothing of the test's own state reaches the program: default
        // dispositions, no blocked signal, no descriptor but the three.
        plan.cleanSlate = true;
        plan.beforeExec = setup;
        plan.setupFailedStatus = kSetupFailed;
        childproc::Started child = childproc::start(plan);
        pid_ = child.pid;
        inFd_ = child.in;
        outFd_ = child.out;
        errFd_ = child.err;
        start_ = Clock::now();
    }

   public:
    bool started() const {
        return pid_ > 0;
    }
    pid_t pid() const {
        return pid_;
    }

    // Writes to the child's standard input; false when it could not.
    bool write(const std::string &text) {
        if (inFd_ < 0) {
            return false;
        }
        return ::write(inFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void closeInput() {
        closeFd(inFd_);
    }

    // Stops reading the child's standard output, as a reader that has gone
    // would: its next writes there fail.
    void closeOutput() {
        closeFd(outFd_);
    }

    void interrupt() {
        sendSignal(SIGINT);
    }

    void sendSignal(int sig) {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, sig);
        }
    }

    // True while the child has not ended.
    bool running() {
        return alive();
    }

    // What the child has written to standard output and error so far.
    const std::string &outSoFar() const {
        return out_;
    }
    const std::string &errSoFar() const {
        return err_;
    }

    // Collects output until standard output holds text; false when the
    // child ended or timeoutMs passed first.
    bool waitOutput(const std::string &text, int timeoutMs = 5000) {
        Clock::time_point start = Clock::now();
        while (msSince(start) < timeoutMs) {
            if (out_.find(text) != std::string::npos) {
                return true;
            }
            if (!alive()) {
                return false;
            }
            pump(5);
        }
        return out_.find(text) != std::string::npos;
    }

    // The same for standard error.
    bool waitErrorOutput(const std::string &text, int timeoutMs = 5000) {
        Clock::time_point start = Clock::now();
        while (err_.find(text) == std::string::npos && msSince(start) < timeoutMs && alive()) {
            pump(5);
        }
        pump(0);
        return err_.find(text) != std::string::npos;
    }

    // Collects output for at most ms milliseconds, returning sooner when
    // some came.
    void collect(int ms) {
        pump(ms);
    }

    // True once the program catches SIGINT: by then both sockets are open,
    // the banner is printed and the handlers are being registered, so a
    // datagram sent from now on is read and a SIGINT ends the run as such.
    bool waitServing(int timeoutMs = 5000) {
        Clock::time_point start = Clock::now();
        while (msSince(start) < timeoutMs) {
            if (!alive()) {
                return false;
            }
            if (catchesSigint()) {
                return true;
            }
            pump(5);
        }
        return false;
    }

    // Keeps collecting output for ms milliseconds; true when the child is
    // still there afterwards.
    bool stillRunningAfter(int ms) {
        Clock::time_point start = Clock::now();
        while (msSince(start) < ms) {
            if (!alive()) {
                return false;
            }
            pump(10);
        }
        return alive();
    }

    // Collects output until standard output holds text at or after offset
    // `from`, for at most timeoutMs; true when it does. A command typed on
    // the console has been carried out once what it prints is there.
    bool waitForOutput(const std::string &text, int timeoutMs = 5000, size_t from = 0) {
        Clock::time_point start = Clock::now();
        while (out_.find(text, from) == std::string::npos) {
            if (msSince(start) >= timeoutMs || !alive()) {
                pump(0);
                return out_.find(text, from) != std::string::npos;
            }
            pump(5);
        }
        return true;
    }

    // Standard output as collected so far.
    const std::string &outputSoFar() const {
        return out_;
    }

    // Receives one datagram on fd within timeoutMs, collecting the child's
    // output meanwhile so that it never stalls on a full pipe; -1 when none
    // came.
    long receiveWithin(int fd, void *buf, size_t len, int timeoutMs) {
        Clock::time_point start = Clock::now();
        while (msSince(start) < timeoutMs) {
            long n = recv(fd, buf, len, MSG_DONTWAIT);
            if (n >= 0) {
                return n;
            }
            pump(1);
        }
        return -1;
    }

    // Waits for the end for at most timeoutMs, killing the child after that,
    // and returns how it ended with all it wrote.
    Outcome finish(int timeoutMs = 10000) {
        Outcome result;
        Clock::time_point start = Clock::now();
        while (alive() && msSince(start) < timeoutMs) {
            pump(10);
        }
        if (alive()) {
            result.timedOut = true;
            kill(pid_, SIGKILL);
            wait4(pid_, &rawStatus_, 0, &usage_);
            reaped_ = true;
        }
        // The pipes reach end of file once the child is gone.
        while (outFd_ >= 0 || errFd_ >= 0) {
            pump(100);
        }
        if (pid_ > 0 && WIFEXITED(rawStatus_)) {
            result.exited = true;
            result.status = WEXITSTATUS(rawStatus_);
        } else if (pid_ > 0 && WIFSIGNALED(rawStatus_)) {
            result.signal = WTERMSIG(rawStatus_);
        }
        result.cpuSeconds = seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
        result.out = withoutLatenessWarning(out_, &result.lateWarning);
        result.err = err_;
        return result;
    }

    // Milliseconds from the start to the moment the child was seen gone.
    int endedAfterMs() const {
        return endedMs_;
    }

    // CPU time the child has used so far, user and system, in seconds; a
    // negative value when it cannot be read.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren == std::string::npos) {
            return -1;
        }
        // After the command name: state is field 3, utime 14 and stime 15.
        std::istringstream fields(text.substr(paren + 1));
        std::string field;
        long utime = -1;
        long stime = -1;
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) {
                utime = std::stol(field);
            } else if (n == 15) {
                stime = std::stol(field);
            }
        }
        if (utime < 0 || stime < 0) {
            return -1;
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

   private:
    static double seconds(const struct timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    }

    // The emulator warns at the end of its report when the machine kept it
    // from keeping time; whether that happens depends on the load the test
    // runs under, not on the program, so the exact-output tests do not see
    // the line. The tests of the warning read it from lateWarning.
    static std::string withoutLatenessWarning(const std::string &out, std::string *warning) {
        const std::string start = "Warning: the emulator did not keep time:";
        size_t at = out.rfind("\n" + start);
        if (at == std::string::npos) {
            return out;
        }
        size_t end = out.find('\n', at + 1);
        end = end == std::string::npos ? out.size() : end + 1;
        *warning = out.substr(at + 1, end - at - 1);
        return out.substr(0, at + 1) + out.substr(end);
    }

    static void closeFd(int &fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    bool alive() {
        if (pid_ <= 0 || reaped_) {
            return false;
        }
        if (wait4(pid_, &rawStatus_, WNOHANG, &usage_) == pid_) {
            reaped_ = true;
            endedMs_ = msSince(start_);
            return false;
        }
        return true;
    }

    bool catchesSigint() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) == 0) {
                unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                return (mask >> (SIGINT - 1) & 1) != 0;
            }
        }
        return false;
    }

    // Reads what is there on stdout and stderr, waiting at most ms for it.
    void pump(int ms) {
        struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0) {
            return;
        }
        drain(fds[0], outFd_, out_);
        drain(fds[1], errFd_, err_);
    }

    static void drain(const struct pollfd &p, int &fd, std::string &into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            closeFd(fd);
        }
    }

    pid_t pid_ = -1;
    int inFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    int rawStatus_ = 0;
    struct rusage usage_ = {};
    int endedMs_ = -1;
    Clock::time_point start_;
    std::string out_;
    std::string err_;
};

// The run ended by itself in time, with exit status `status`.
inline testing::AssertionResult exitedWith(const Outcome &r, int status) {
    if (r.timedOut) {
        return testing::AssertionFailure() << "did not end in time; standard output:\n" << r.out;
    }
    if (!r.exited) {
        return testing::AssertionFailure() << "ended by signal " << r.signal;
    }
    if (r.status != status) {
        return testing::AssertionFailure()
               << "exit status " << r.status << ", not " << status << "; standard error:\n"
               << r.err;
    }
    return testing::AssertionSuccess();
}

// The run ended by itself in time, with status 0 and nothing on standard
// error.
inline testing::AssertionResult endedCleanly(const Outcome &r) {
    testing::AssertionResult ended = exitedWith(r, 0);
    if (ended && !r.err.empty()) {
        return testing::AssertionFailure() << "standard error:\n" << r.err;
    }
    return ended;
}

using testsupport::readFile;
using testsupport::ScratchDir;

// The trace line of the seed in use, which -z prints after the options'
// traces, whatever seed was drawn; empty when out has none or it is not
// one line of digits.
inline std::string seedTrace(const std::string &out) {
    const std::string start = "option: seed: ";
    size_t at = out.find(start);
    if (at == std::string::npos) {
        return "";
    }
    size_t end = out.find('\n', at);
    if (end == std::string::npos || end == at + start.size() ||
        out.find_first_not_of("0123456789", at + start.size()) != end) {
        return "";
    }
    return out.substr(at, end - at + 1);
}

// A whole run: start, feed standard input, close it, wait for the end.
inline Outcome run(const std::vector<std::string> &args, const std::string &input = "",
                   int timeoutMs = 10000, const std::string &argv0 = TARVIC_BINARY) {
    Program p(args, Input::Pipe, argv0);
    if (!input.empty()) {
        p.write(input);
    }
    p.closeInput();
    return p.finish(timeoutMs);
}

// Two distinct ports that no socket holds at this moment.
inline std::pair<uint16_t, uint16_t> twoFreePorts() {
    return loopnet::twoFreeUdpPorts();
}

// Bytes waiting unread in the UDP socket bound to port, from the kernel's
// table of this network namespace; -1 when no socket holds the port.
inline long udpUnreadIn(const char *path, uint16_t port) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) {
            continue;
        }
        size_t colon = local.find(':');
        size_t qcolon = queues.find(':');
        if (colon == std::string::npos || qcolon == std::string::npos) {
            continue;
        }
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            return static_cast<long>(std::stoul(queues.substr(qcolon + 1), nullptr, 16));
        }
    }
    return -1;
}

// A socket of both families is listed with the IPv6 ones.
inline long udpUnread(uint16_t port) {
    for (const char *path : {"/proc/net/udp", "/proc/net/udp6"}) {
        long unread = udpUnreadIn(path, port);
        if (unread >= 0) {
            return unread;
        }
    }
    return -1;
}

// Datagrams the kernel dropped at the UDP socket bound to port (its receive
// buffer was full), from the same table; -1 when no socket holds the port.
inline long udpDropsIn(const char *path, uint16_t port) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) {
            f.push_back(field);
        }
        // sl local remote st queues tr retrnsmt uid timeout inode ref pointer drops
        if (f.size() < 13) {
            continue;
        }
        size_t colon = f[1].find(':');
        if (colon != std::string::npos && std::stoul(f[1].substr(colon + 1), nullptr, 16) == port) {
            return std::stol(f.back());
        }
    }
    return -1;
}

inline long udpDrops(uint16_t port) {
    for (const char *path : {"/proc/net/udp", "/proc/net/udp6"}) {
        long drops = udpDropsIn(path, port);
        if (drops >= 0) {
            return drops;
        }
    }
    return -1;
}

// Waits until the program has read every datagram sent to its receive port.
inline bool waitAllRead(uint16_t port, int timeoutMs = 5000) {
    Clock::time_point start = Clock::now();
    while (msSince(start) < timeoutMs) {
        if (udpUnread(port) == 0) {
            return true;
        }
        sleepMs(1);
    }
    return false;
}

// Datagrams waiting on fd now, without blocking; each is appended to got.
inline void receiveAvailable(int fd, std::vector<std::string> &got) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        got.emplace_back(buf, static_cast<size_t>(n));
    }
}

inline std::string usageText(const std::string &name) {
    return "Usage: " + name +
           " [-[v|vv]] [-p [recv_port]:[send_port]]\n"
           "   [-i sorce_host[[:|/][port|*]]] [-o dest_host[[:|/]port]]\n"
           "   [-s link_speed] [-d delay] [-e Ethernet_speed] [-q queue_buf_size]\n"
           "   [-[B|L|C|U|O] error_rate]\n";
}

// An IPv4 endpoint as the banner names it: the host's name from a reverse
// lookup with the dotted address, or the dotted address alone.
inline std::string endpointText(const char *dotted, uint16_t port) {
    struct in_addr addr;
    inet_aton(dotted, &addr);
    struct hostent *entry = gethostbyaddr(&addr, sizeof addr, AF_INET);
    std::string text = entry != nullptr && entry->h_name != nullptr
                           ? std::string(entry->h_name) + "(" + dotted + ")"
                           : std::string(dotted);
    return text + "/" + (port == 0 ? std::string("*****") : std::to_string(port));
}

// The machine's node name and the first address the resolver gives for it.
// The node name and the address the banner gives it: the resolver's first
// IPv4 address for the name, or 0.0.0.0 when it has none. An entry whose
// first address is all ones reads as no entry, the program's failure mark.
inline std::pair<std::string, std::string> localNode() {
    struct utsname name;
    uname(&name);
    struct hostent *entry = gethostbyname(name.nodename);
    struct in_addr addr;
    addr.s_addr = htonl(INADDR_ANY);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_addr_list[0] != nullptr) {
        memcpy(&addr, entry->h_addr_list[0], sizeof addr);
        if (addr.s_addr == INADDR_NONE) {
            addr.s_addr = htonl(INADDR_ANY);
        }
    }
    return {name.nodename, inet_ntoa(addr)};
}

// What the banner shows; the defaults are those of a run without options.
struct ExpectedBanner {
    std::string source = endpointText("127.0.0.1", 41191);
    uint16_t readPort = 41192;
    uint16_t writPort = 41193;
    std::string dest = endpointText("127.0.0.1", 41194);
    std::string speed = "1000";
    std::string delay = "0.000000";
    std::string ether = "10";
    std::string queue = "8192";
    std::string randomLoss = "0";
    // conditional, unconditional, total; no block when absent
    std::optional<std::vector<std::string>> gilbert;
    std::string bitError = "0";
    std::string outOfOrder = "0";
    std::string jitter = "0";
    // The node name and address of the second link line; the test
    // machine's own when absent.
    std::optional<std::pair<std::string, std::string>> node;
};

inline std::string banner(const ExpectedBanner &b) {
    std::pair<std::string, std::string> node = b.node ? *b.node : localNode();
    std::string text = "\nTarvic\n";
    text += "Copyright (c) 2026 the tarvic developers; free to use, copy and change.\n";
    text += "\nLink established:\n";
    text += "  " + b.source + " ->\n";
    text +=
        "          " + node.first + "(" + node.second + ")/" + std::to_string(b.readPort) + "\n";
    text += "  /" + std::to_string(b.writPort) + " ->\n";
    text += "          " + b.dest + "\n";
    text += "\n";
    text += "emulating speed  : " + b.speed + " kb/s\n";
    text += "delay            : " + b.delay + " sec\n";
    text += "Ethernet         : " + b.ether + " Mb/s\n";
    text += "Queue buffersize : " + b.queue + " bytes\n";
    text += "\nerror rate\n";
    text += "    Random packet loss: " + b.randomLoss + "%\n";
    if (b.gilbert) {
        const std::vector<std::string> &g = *b.gilbert;
        text += "    Gilbert packet loss:\n";
        text += "         conditional: " + g.at(0) + "  unconditional: " + g.at(1) +
                "  total: " + g.at(2) + "\n";
    }
    text += "    Bit error         : " + b.bitError + " (1/100000 per bit)\n";
    text += "    Out of order      : " + b.outOfOrder + "%\n";
    text += "    Jitter            : " + b.jitter + "% of delay\n";
    text += "\n";
    return text;
}

// What a console command prints before the flush.
inline std::string commandNotice(const std::string &line) {
    return "!Terminated by command: " + line + "\n\nClosing network emulation.\n";
}

inline const char *interruptNotice() {
    return "\n!Terminated by ctr-c.\n\nClosing network emulation.\n";
}

// What SIGTERM or SIGHUP prints: the run ends at once, without a flush.
inline std::string stopNotice(const std::string &signalName) {
    return "\n!Terminated by " + signalName + ".\n\nClosing network emulation.\n";
}

inline const char *waitLine() {
    return "  Wait while flushing packets in the buffer.\n\n";
}

// The report of a run that accepted nothing.
inline std::string reportOfNothing(int rejPack = 0, int rejBytes = 0, int congPack = 0,
                                   int congBytes = 0) {
    return "\n--- Statistics ---\n"
           "Total time    : 0.000000 sec\n"
           "      received: 0 packets with 0 bytes \n"
           "      send    : 0 packets with 0 bytes \n"
           "Rejected from invalid host: " +
           std::to_string(rejPack) + " packets with " + std::to_string(rejBytes) +
           " bytes\n\nDropped by congestion: " + std::to_string(congPack) + " packets) with " +
           std::to_string(congBytes) + " bytes\n\n";
}

// The figures of a printed report, read back with the exact line formats.
// The lines of text, without their newlines; a last line without one is
// kept as it is.
inline std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::string portPair(uint16_t readPort, uint16_t writPort) {
    return std::to_string(readPort) + ":" + std::to_string(writPort);
}

// Arguments for a run on two free ports of its own followed by extra; the
// ports go into expected, the banner the run should print.
inline std::vector<std::string> onOwnPorts(const std::vector<std::string> &extra,
                                           ExpectedBanner *expected) {
    std::pair<uint16_t, uint16_t> ports = twoFreePorts();
    std::vector<std::string> args = {"-p", portPair(ports.first, ports.second)};
    args.insert(args.end(), extra.begin(), extra.end());
    expected->readPort = ports.first;
    expected->writPort = ports.second;
    return args;
}

struct Report {
    std::string total;
    long rPacket = -1;
    unsigned long rBytes = 0;
    long sPacket = -1;
    unsigned long sBytes = 0;
    bool hasFailed = false;
    long fPacket = 0;
    long fBytes = 0;
    // Datagrams still in the buffer when a stop signal ended the run.
    bool hasBuffered = false;
    long bPacket = 0;
    long bBytes = 0;
    long rejPack = -1;
    long rejBytes = -1;
    long congPack = -1;
    long congBytes = -1;
    // Datagrams the kernel dropped at the receive socket; 0 when not shown.
    bool hasKernelDrops = false;
    long kernelDrops = 0;
    bool hasErrors = false;
    long lost = -1;
    std::string lostShare;
    long bits = -1;
    std::string bitShare;
    long reordered = -1;
    std::string reorderShare;
    std::string minRate;
    std::string maxRate;
    std::string average;
};

// Matches line against pattern, in which each '#' stands for a field: a run
// of letters, digits, '.', '+' and '-'. Everything else must match as it is.
// The fields found are appended to fields.
inline bool scanLine(const std::string &line, const char *pattern,
                     std::vector<std::string> &fields) {
    size_t at = 0;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '#') {
            if (at >= line.size() || line[at] != *p) {
                return false;
            }
            ++at;
            continue;
        }
        size_t begin = at;
        while (at < line.size() && (isalnum(static_cast<unsigned char>(line[at])) ||
                                    line[at] == '.' || line[at] == '+' || line[at] == '-')) {
            ++at;
        }
        if (at == begin) {
            return false;
        }
        fields.push_back(line.substr(begin, at - begin));
    }
    return at == line.size();
}

// Digits, and exactly `decimals` digits after a point when decimals > 0.
inline bool isFixed(const std::string &text, size_t decimals) {
    size_t point = text.find('.');
    if (decimals == 0) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    }
    return point != std::string::npos && point > 0 && text.size() - point - 1 == decimals &&
           text.find_first_not_of("0123456789.") == std::string::npos &&
           text.find('.', point + 1) == std::string::npos;
}

// Parses the report at the end of out, every line in its exact format;
// nullopt when it is not exactly there. The lines shown only when their
// count is not zero (failed sends, datagrams still buffered, the kernel's
// drops) are read when present.
inline std::optional<Report> parseReport(const std::string &out) {
    size_t at = out.rfind("\n--- Statistics ---\n");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> lines = splitLines(out.substr(at + 1));
    if (out.back() != '\n') {
        return std::nullopt;
    }
    size_t n = 0;
    std::vector<std::string> f;
    auto next = [&](const char *pattern) {
        return n < lines.size() && scanLine(lines[n++], pattern, f);
    };
    auto startsWith = [&](const char *prefix) {
        return n < lines.size() && lines[n].rfind(prefix, 0) == 0;
    };
    // A plain count in field i.
    auto count = [&](size_t i, long *into) {
        if (!isFixed(f[i], 0)) {
            return false;
        }
        *into = std::stol(f[i]);
        return true;
    };
    if (!next("--- Statistics ---") || !next("Total time    : # sec") ||
        !next("      received: # packets with # bytes ") ||
        !next("      send    : # packets with # bytes ")) {
        return std::nullopt;
    }
    // Every count is a plain number, every time and rate a fixed-point one.
    Report r;
    if (!isFixed(f[0], 6) || !count(1, &r.rPacket) || !isFixed(f[2], 0) || !count(3, &r.sPacket) ||
        !isFixed(f[4], 0)) {
        return std::nullopt;
    }
    r.total = f[0];
    r.rBytes = std::stoul(f[2]);
    r.sBytes = std::stoul(f[4]);
    r.hasFailed = startsWith("      failed  : ");
    if (r.hasFailed && (!next("      failed  : # packets with # bytes ") ||
                        !count(f.size() - 2, &r.fPacket) || !count(f.size() - 1, &r.fBytes))) {
        return std::nullopt;
    }
    r.hasBuffered = startsWith("      buffered: ");
    if (r.hasBuffered && (!next("      buffered: # packets with # bytes ") ||
                          !count(f.size() - 2, &r.bPacket) || !count(f.size() - 1, &r.bBytes))) {
        return std::nullopt;
    }
    if (!next("Rejected from invalid host: # packets with # bytes") ||
        !count(f.size() - 2, &r.rejPack) || !count(f.size() - 1, &r.rejBytes) || !next("") ||
        !next("Dropped by congestion: # packets) with # bytes") ||
        !count(f.size() - 2, &r.congPack) || !count(f.size() - 1, &r.congBytes)) {
        return std::nullopt;
    }
    r.hasKernelDrops = startsWith("Dropped by the kernel: ");
    if (r.hasKernelDrops && (!next("Dropped by the kernel: # packets (before the link saw them)") ||
                             !count(f.size() - 1, &r.kernelDrops))) {
        return std::nullopt;
    }
    if (!next("")) {
        return std::nullopt;
    }
    r.hasErrors = n < lines.size();
    if (!r.hasErrors) {
        return r;
    }
    size_t k = f.size();
    if (!next("Errors emulated:") || !next("    Random packet loss: # packets = #% of packets") ||
        !next("    Bit error         : # bits    = # (1/100000 per bit)") ||
        !next("    Out of order      : # packets = #%") || !next("") || !next("Transfer speed") ||
        !next("    receive: min # kb/s   max # kb/s") || !next("    send   : average # kb/s") ||
        !next("") || n != lines.size()) {
        return std::nullopt;
    }
    if (!count(k, &r.lost) || !count(k + 2, &r.bits) || !count(k + 4, &r.reordered) ||
        !isFixed(f[k + 6], 3) || !isFixed(f[k + 7], 3) || !isFixed(f[k + 8], 3)) {
        return std::nullopt;
    }
    r.lostShare = f[k + 1];
    r.bitShare = f[k + 3];
    r.reorderShare = f[k + 5];
    r.minRate = f[k + 6];
    r.maxRate = f[k + 7];
    r.average = f[k + 8];
    return r;
}

// An endpoint of the test on loopback: a bound socket and its port.
struct Endpoint {
    int fd = -1;
    uint16_t port = 0;
    Endpoint() {
        fd = testsupport::boundUdpSocket(&port);
    }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;
    ~Endpoint() {
        if (fd >= 0) {
            close(fd);
        }
    }
    long sendTo(uint16_t to, const std::string &data) const {
        return testsupport::sendTo(fd, to, data.data(), data.size());
    }
};

inline std::string loopbackWithPort(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A run on ports of its own, relaying from sender to receiver on loopback.
struct Relay {
    Endpoint sender;
    Endpoint receiver;
    std::pair<uint16_t, uint16_t> ports = twoFreePorts();

    std::vector<std::string> args(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> a = {
            "-p", std::to_string(ports.first) + ":" + std::to_string(ports.second),
            "-i", loopbackWithPort(sender.port),
            "-o", loopbackWithPort(receiver.port)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    ExpectedBanner banner() const {
        ExpectedBanner b;
        b.source = endpointText("127.0.0.1", sender.port);
        b.dest = endpointText("127.0.0.1", receiver.port);
        b.readPort = ports.first;
        b.writPort = ports.second;
        return b;
    }
};

// Seconds on the wall clock, as the program's own clock reads them.
inline double wallSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Asks the kernel to stamp each datagram's arrival at fd.
inline void stampArrivals(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// The next datagram waiting on fd, each of its control messages handed to
// each in turn; false when none is waiting. The room for control messages
// holds a stamp and a TOS byte with space to spare.
inline bool receiveWithControl(int fd, std::string *payload,
                               const std::function<void(const struct cmsghdr *)> &each) {
    char buf[65536];
    char control[256];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr h = {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &h, MSG_DONTWAIT);
    if (n < 0) {
        return false;
    }
    payload->assign(buf, static_cast<size_t>(n));
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        each(c);
    }
    return true;
}

// The next datagram waiting on fd, and the kernel's stamp of its arrival in
// seconds of the wall clock (the clock read now when it has none); false
// when none is waiting.
inline bool receiveStamped(int fd, std::string *payload, double *at) {
    std::optional<double> stamp;
    bool got = receiveWithControl(fd, payload, [&stamp](const struct cmsghdr *c) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            stamp = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        }
    });
    if (got) {
        *at = stamp ? *stamp : wallSeconds();
    }
    return got;
}

// A line of a --log file after its header: its text, for the message of a
// test that refuses it, and its fields, every one between commas (an empty
// last one too). The tests pick the columns they check from these.
struct LogFields {
    std::string line;
    std::vector<std::string> field;
};

// The lines of the --log file at path; its header into *header when asked.
inline std::vector<LogFields> logFields(const std::string &path, std::string *header = nullptr) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (header != nullptr) {
        *header = line;
    }
    std::vector<LogFields> rows;
    while (std::getline(in, line)) {
        LogFields row{line, {}};
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) {
            row.field.push_back(field);
        }
        if (!line.empty() && line.back() == ',') {
            row.field.push_back("");
        }
        rows.push_back(row);
    }
    return rows;
}

// A number column of the log, 0 where it is empty (a time the datagram
// never reached).
inline long long logNumber(const std::string &field) {
    return field.empty() ? 0 : std::stoll(field);
}

// The args of a run on link between relay's ports, its report and log
// written into dir as run.json and run.csv.
inline std::vector<std::string> withRecords(const Relay &relay, const ScratchDir &dir,
                                            const std::vector<std::string> &link) {
    std::vector<std::string> args = relay.args(link);
    args.push_back("--json=" + dir.file("run.json"));
    args.push_back("--log=" + dir.file("run.csv"));
    return args;
}

inline size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A stream of datagrams sent by a child process from a socket of the test,
// paced to a rate; the sizes come first from `first`, then each from one of
// the bands, chosen at random. Every payload of a byte or more starts with
// tag, so the receiver can tell whose it is.
struct StreamPlan {
    int fd = -1;      // sends from this socket; its address names the sender
    uint16_t to = 0;  // port on 127.0.0.1
    int perSecond = 1000;
    int durationMs = 1000;  // the child stops by itself after this
    std::vector<size_t> first;
    std::vector<std::pair<size_t, size_t>> bands = {{0, 0}};
    unsigned seed = 1;
    char tag = 'R';
};

// What the kernel took from the stream: packets and bytes that sendto()
// accepted whole, and the sends that it refused.
struct StreamTotals {
    long packets = 0;
    unsigned long long bytes = 0;
    long refused = 0;
};

class Stream {
   public:
    explicit Stream(const StreamPlan &plan) {
        int stop[2];
        int result[2];
        if (pipe(stop) != 0) {
            return;
        }
        if (pipe(result) != 0) {
            close(stop[0]);
            close(stop[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Nothing of the test but the socket and the two pipes: a copy
            // of another child's pipe would keep it from seeing its end.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != plan.fd && fd != stop[0] && fd != result[1]) {
                    close(fd);
                }
            }
            StreamTotals t = sendAll(plan, stop[0]);
            ssize_t w = ::write(result[1], &t, sizeof t);
            _exit(w == static_cast<ssize_t>(sizeof t) ? 0 : 1);
        }
        close(stop[0]);
        close(result[1]);
        stopFd_ = stop[1];
        resultFd_ = result[0];
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeFd(stopFd_);
        closeFd(resultFd_);
    }

    bool started() const {
        return pid_ > 0;
    }

    // Asks the child to stop sending now.
    void stop() {
        closeFd(stopFd_);
    }

    // True once the child has sent all and said how much.
    bool done() {
        struct pollfd p = {resultFd_, POLLIN, 0};
        return resultFd_ < 0 || poll(&p, 1, 0) == 1;
    }

    // Waits for the child's totals; nullopt when it did not end in time.
    std::optional<StreamTotals> wait(int timeoutMs = 20000) {
        struct pollfd p = {resultFd_, POLLIN, 0};
        if (resultFd_ < 0 || poll(&p, 1, timeoutMs) != 1) {
            return std::nullopt;
        }
        StreamTotals t;
        ssize_t n = read(resultFd_, &t, sizeof t);
        closeFd(resultFd_);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (n != static_cast<ssize_t>(sizeof t) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::nullopt;
        }
        return t;
    }

   private:
    static void closeFd(int &fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    static long long nowMicros() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    static StreamTotals sendAll(const StreamPlan &plan, int stopFd) {
        const size_t LARGEST = 65507;
        std::vector<char> payload(LARGEST);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(i * 131 + 7);
        }
        payload[0] = plan.tag;
        struct sockaddr_in to = loopnet::loopbackAddress(plan.to);
        unsigned x = plan.seed * 2654435761u + 1u;
        auto draw = [&x]() {
            x = x * 1103515245u + 12345u;
            return x >> 8;
        };
        StreamTotals t;
        long attempts = 0;
        long long start = nowMicros();
        for (;;) {
            long long elapsed = nowMicros() - start;
            struct pollfd p = {stopFd, POLLIN, 0};
            if (elapsed >= static_cast<long long>(plan.durationMs) * 1000 || poll(&p, 1, 0) != 0) {
                break;
            }
            long due = static_cast<long>(elapsed * plan.perSecond / 1000000) + 1;
            for (; attempts < due; ++attempts) {
                size_t size;
                if (static_cast<size_t>(attempts) < plan.first.size()) {
                    size = plan.first[static_cast<size_t>(attempts)];
                } else {
                    const std::pair<size_t, size_t> &band = plan.bands[draw() % plan.bands.size()];
                    size = band.first + draw() % (band.second - band.first + 1);
                }
                size = size > LARGEST ? LARGEST : size;
                ssize_t n = sendto(plan.fd, payload.data(), size, 0,
                                   reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
                if (n == static_cast<ssize_t>(size)) {
                    t.packets += 1;
                    t.bytes += size;
                } else {
                    t.refused += 1;
                }
            }
            struct timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
        return t;
    }

    pid_t pid_ = -1;
    int stopFd_ = -1;
    int resultFd_ = -1;
    bool reaped_ = false;
};

}  // namespace clitest

#endif
