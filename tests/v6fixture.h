// Helpers of the tests of both address families: sockets of either family
// that send and read each datagram's TOS or traffic-class byte, an echo that
// keeps that byte, real applications started in a name world of the test's
// own, the capture and the log read back, and the runs of one IPv4 client
// whose output is compared with what the relay printed before it had flows
// and IPv6.
#ifndef TARVIC_TESTS_V6FIXTURE_H
#define TARVIC_TESTS_V6FIXTURE_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childproc.h"
#include "clifixture.h"
#include "loopnet.h"

namespace v6test {

using clitest::Clock;

// A numeric address of either family with its port; false for text that is
// not one.
inline bool addressOf(const std::string &host, uint16_t port, struct sockaddr_storage *out,
                      socklen_t *len) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        return false;
    }
    memset(out, 0, sizeof *out);
    memcpy(out, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// The host part as inet_ntop writes it: an IPv4-mapped address stays in its
// IPv6 form, so a test sees exactly what the socket was given.
inline std::string hostText(const struct sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN];
    const void *raw = a.ss_family == AF_INET6
                          ? static_cast<const void *>(
                                &reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_addr)
                          : static_cast<const void *>(
                                &reinterpret_cast<const struct sockaddr_in *>(&a)->sin_addr);
    return inet_ntop(a.ss_family, raw, text, sizeof text) != nullptr ? text : "?";
}

inline uint16_t portOf(const struct sockaddr_storage &a) {
    return ntohs(a.ss_family == AF_INET6
                     ? reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_port
                     : reinterpret_cast<const struct sockaddr_in *>(&a)->sin_port);
}

// One datagram as read: its bytes, the header byte it came with (-1 when
// none came), and who sent it.
struct Datagram {
    std::string data;
    int tos = -1;
    std::string fromHost;
    uint16_t fromPort = 0;
};

// A UDP socket bound to a numeric address of either family ("::" takes
// IPv4 too), that tells the header byte of each datagram it reads and sends
// each with the byte asked for.
class Socket {
   public:
    explicit Socket(const std::string &host, uint16_t port = 0) {
        struct sockaddr_storage at;
        socklen_t len = 0;
        if (!addressOf(host, port, &at, &len)) {
            return;
        }
        fd_ = socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        int on = 1;
        int off = 0;
        if (at.ss_family == AF_INET6) {
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
        }
        // A socket of both families reports an IPv4 datagram's byte as IPv4's.
        setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        if (bind(fd_, reinterpret_cast<struct sockaddr *>(&at), len) != 0 ||
            getsockname(fd_, reinterpret_cast<struct sockaddr *>(&at), &len) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        port_ = portOf(at);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool ok() const {
        return fd_ >= 0;
    }
    int fd() const {
        return fd_;
    }
    uint16_t port() const {
        return port_;
    }

    // One datagram to host:port with the header byte tos, as ancillary data
    // of the destination's family; false when it did not leave whole.
    bool sendTo(const std::string &host, uint16_t port, const std::string &data,
                int tos = 0) const {
        struct sockaddr_storage to;
        socklen_t toLen = 0;
        if (fd_ < 0 || !addressOf(host, port, &to, &toLen)) {
            return false;
        }
        struct iovec iov = {const_cast<char *>(data.data()), data.size()};
        union {
            char buf[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } control;
        memset(&control, 0, sizeof control);
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_name = &to;
        m.msg_namelen = toLen;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        // An IPv4-mapped destination leaves as IPv4 and takes IPv4's option.
        bool v6 = to.ss_family == AF_INET6 &&
                  !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<struct sockaddr_in6 *>(&to)->sin6_addr);
        c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
        c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &tos, sizeof tos);
        return sendmsg(fd_, &m, 0) == static_cast<ssize_t>(data.size());
    }

    // The next datagram within timeoutMs, collecting the output of beside
    // (a run of tarvic) meanwhile; nullopt when none came.
    std::optional<Datagram> receive(int timeoutMs, clitest::Program *beside = nullptr) {
        Clock::time_point start = Clock::now();
        for (;;) {
            std::optional<Datagram> got = receiveNow();
            if (got || clitest::msSince(start) >= timeoutMs) {
                return got;
            }
            if (beside != nullptr) {
                beside->collect(1);
            } else {
                struct pollfd p = {fd_, POLLIN, 0};
                poll(&p, 1, 1);
            }
        }
    }

    std::optional<Datagram> receiveNow() {
        if (fd_ < 0) {
            return std::nullopt;
        }
        static thread_local char buf[65536];
        struct iovec iov = {buf, sizeof buf};
        union {
            char room[256];
            struct cmsghdr align;
        } control;
        struct sockaddr_storage from;
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control.room;
        m.msg_controllen = sizeof control.room;
        ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
        if (n < 0) {
            return std::nullopt;
        }
        Datagram d;
        d.data.assign(buf, static_cast<size_t>(n));
        d.fromHost = hostText(from);
        d.fromPort = portOf(from);
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
                d.tos = *CMSG_DATA(c);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
                int tclass = 0;
                memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
                d.tos = tclass;
            }
        }
        return d;
    }

   private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Whether this network has an IPv6 loopback to bind to.
inline bool ipv6Loopback() {
    Socket probe("::1");
    return probe.ok();
}

// A server in a thread of its own that answers every datagram to its
// sender with the same bytes and the same header byte, as a peer that
// keeps the ECN and DSCP of what it answers would.
class TosEcho {
   public:
    explicit TosEcho(const std::string &host) : socket_(host), thread_([this] { serve(); }) {}
    TosEcho(const TosEcho &) = delete;
    TosEcho &operator=(const TosEcho &) = delete;
    ~TosEcho() {
        stop_ = true;
        thread_.join();
    }

    bool ok() const {
        return socket_.ok();
    }
    uint16_t port() const {
        return socket_.port();
    }
    std::vector<Datagram> heard() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

   private:
    void serve() {
        while (!stop_) {
            std::optional<Datagram> d = socket_.receive(5);
            if (!d) {
                continue;
            }
            socket_.sendTo(d->fromHost, d->fromPort, d->data, d->tos < 0 ? 0 : d->tos);
            std::lock_guard<std::mutex> lock(mutex_);
            heard_.push_back(*d);
        }
    }

    Socket socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Datagram> heard_;
    std::thread thread_;  // last: it starts once everything above is in place
};

// A real application run by the test: its standard input a pipe, its output
// collected, and setup applied before its exec (a name world of its own).
// One still running when the object goes away is stopped.
class App {
   public:
    explicit App(const std::vector<std::string> &argv, const clitest::ChildSetup &setup = nullptr) {
        childproc::Plan plan;
        plan.path = argv.empty() ? "" : argv[0];
        plan.argv = argv;
        plan.in.kind = childproc::Kind::Pipe;
        plan.out.kind = childproc::Kind::Pipe;
        plan.err.kind = childproc::Kind::Pipe;
        plan.cleanSlate = true;
        plan.beforeExec = setup;
        plan.setupFailedStatus = clitest::kSetupFailed;
        childproc::Started child = childproc::start(plan);
        pid_ = child.pid;
        in_ = child.in;
        out_ = child.out;
        err_ = child.err;
    }
    App(const App &) = delete;
    App &operator=(const App &) = delete;
    ~App() {
        stop();
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
    }

    bool started() const {
        return pid_ > 0;
    }
    bool write(const std::string &text) {
        return in_ >= 0 &&
               ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeInput() {
        closeFd(in_);
    }
    const std::string &out() const {
        return outText_;
    }
    const std::string &err() const {
        return errText_;
    }

    // Collects output, and beside's meanwhile, until standard output holds
    // text; false when timeoutMs passed first.
    bool waitOutput(const std::string &text, int timeoutMs, clitest::Program *beside = nullptr) {
        Clock::time_point start = Clock::now();
        while (outText_.find(text) == std::string::npos) {
            if (clitest::msSince(start) >= timeoutMs) {
                return false;
            }
            pump(beside == nullptr ? 5 : 0);
            if (beside != nullptr) {
                beside->collect(1);
            }
        }
        return true;
    }

    // Collects output for ms milliseconds, and beside's meanwhile.
    void collect(int ms, clitest::Program *beside = nullptr) {
        Clock::time_point start = Clock::now();
        while (clitest::msSince(start) < ms) {
            pump(beside == nullptr ? 5 : 0);
            if (beside != nullptr) {
                beside->collect(1);
            }
        }
    }

    // SIGTERM, then SIGKILL when it does not end within a second.
    void stop() {
        if (pid_ <= 0 || reaped_) {
            return;
        }
        kill(pid_, SIGTERM);
        Clock::time_point start = Clock::now();
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (clitest::msSince(start) > 1000) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            pump(5);
        }
        reaped_ = true;
        pump(0);
    }

   private:
    static void closeFd(int &fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    void pump(int ms) {
        struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0) {
            return;
        }
        drain(fds[0], out_, outText_);
        drain(fds[1], err_, errText_);
    }

    static void drain(const struct pollfd &p, int &fd, std::string &into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            closeFd(fd);
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outText_;
    std::string errText_;
};

// Whether a UDP socket of this network's IPv6 table (a socket of both
// families is one) is bound to port.
inline bool inIpv6Table(uint16_t port) {
    return clitest::udpUnreadIn("/proc/net/udp6", port) >= 0;
}

// ---------------------------------------------------------------------------
// A network with IPv6 turned off

inline bool writeSysctl(const std::string &path, const char *value) {
    std::ofstream f(path);
    f << value;
    f.flush();
    return f.good();
}

// What a body run elsewhere found wrong; empty when nothing.
using Findings = std::string;

// Runs body in a child process on a network of its own whose loopback has
// IPv6 turned off, as a machine with IPv6 disabled by sysctl has: IPv6
// sockets can still be made, but ::1 is gone. The test's own network keeps
// its IPv6. Returns what body found, or nullopt when no such network could
// be had. The child's findings come back through a pipe, since a failed
// assertion in a forked child would never reach the test.
inline std::optional<Findings> inNetworkWithoutIpv6(const std::function<Findings()> &body) {
    int result[2];
    if (pipe(result) != 0) {
        return std::nullopt;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        const std::string conf = "/proc/sys/net/ipv6/conf/";
        bool ready = loopnet::enterPrivateNetwork() &&
                     writeSysctl(conf + "default/disable_ipv6", "1") &&
                     writeSysctl(conf + "all/disable_ipv6", "1") &&
                     writeSysctl(conf + "lo/disable_ipv6", "1") && !ipv6Loopback();
        if (!ready) {
            _exit(2);
        }
        Findings found = body();
        ssize_t n = ::write(result[1], found.data(), found.size());
        _exit(n == static_cast<ssize_t>(found.size()) ? 0 : 1);
    }
    close(result[1]);
    if (pid < 0) {
        close(result[0]);
        return std::nullopt;
    }
    std::string found;
    char chunk[4096];
    ssize_t n;
    while ((n = read(result[0], chunk, sizeof chunk)) > 0) {
        found.append(chunk, static_cast<size_t>(n));
    }
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        found += "\nthe child ended with status " + std::to_string(status);
    }
    return found;
}

// ---------------------------------------------------------------------------
// The capture and the log read back

// One packet of a capture as tshark decodes it, with the checksums checked.
struct Packet {
    int version = 0;  // 4 or 6
    std::string src, dst;
    unsigned srcPort = 0, dstPort = 0;
    std::string ipChecksum;  // tshark's status, 1 for good; empty for IPv6, which has none
    std::string udpChecksum;
    int tos = -1;  // the TOS byte or the traffic class
    std::string payload;
};

inline std::optional<std::string> bytesOfHex(const std::string &hex) {
    std::string digits;
    for (char ch : hex) {
        if (ch != ':') {
            digits += ch;
        }
    }
    if (digits.size() % 2 != 0 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The capture at path as tshark reads it; nullopt, with the reason in why,
// when tshark could not read it or printed what no packet of ours is.
inline std::optional<std::vector<Packet>> readCapture(const std::string &path,
                                                      const clitest::ScratchDir &dir,
                                                      std::string *why) {
    std::string errPath = dir.file("tshark.err");
    std::string command = "tshark -n -r '" + path +
                          "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields"
                          " -E occurrence=f -e ip.src -e ip.dst -e ipv6.src -e ipv6.dst"
                          " -e udp.srcport -e udp.dstport -e ip.checksum.status"
                          " -e udp.checksum.status -e ip.dsfield -e ipv6.tclass -e udp.payload"
                          " 2>'" +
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
               " (tools/setup.sh installs it): " + clitest::readFile(errPath);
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
        f.resize(11);  // the empty fields at the end are not written
        Packet pk;
        pk.version = !f[0].empty() ? 4 : !f[2].empty() ? 6 : 0;
        pk.src = pk.version == 4 ? f[0] : f[2];
        pk.dst = pk.version == 4 ? f[1] : f[3];
        std::string tos = pk.version == 4 ? f[8] : f[9];
        std::optional<std::string> payload = bytesOfHex(f[10]);
        if (pk.version == 0 || f[4].empty() || f[5].empty() || tos.empty() || !payload) {
            *why = "unexpected line from tshark: " + line;
            return std::nullopt;
        }
        pk.srcPort = static_cast<unsigned>(std::stoul(f[4]));
        pk.dstPort = static_cast<unsigned>(std::stoul(f[5]));
        pk.ipChecksum = f[6];
        pk.udpChecksum = f[7];
        pk.tos = static_cast<int>(std::stoul(tos, nullptr, 0));
        pk.payload = *payload;
        packets.push_back(pk);
    }
    return packets;
}

// The log's lines as columns by name; nullopt when a line has not as many
// fields as the header.
using LogRow = std::map<std::string, std::string>;

inline std::vector<std::string> fieldsOf(const std::string &line) {
    std::vector<std::string> f;
    size_t from = 0;
    for (;;) {
        size_t comma = line.find(',', from);
        f.push_back(line.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) {
            return f;
        }
        from = comma + 1;
    }
}

inline std::optional<std::vector<LogRow>> readLog(const std::string &path) {
    std::istringstream in(clitest::readFile(path));
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    std::vector<std::string> names = fieldsOf(line);
    std::vector<LogRow> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> f = fieldsOf(line);
        if (f.size() != names.size()) {
            return std::nullopt;
        }
        LogRow row;
        for (size_t i = 0; i < f.size(); ++i) {
            row[names[i]] = f[i];
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace v6test

// ---------------------------------------------------------------------------
// One IPv4 client on the default ports, with fixed traffic and a fixed seed

namespace oneclient {

using clitest::Clock;

// The default ports: the test program has a network of its own, so they
// are free, and the banner is the one a run without -p, -i and -o prints.
constexpr uint16_t kClientPort = 41191;
constexpr uint16_t kServerPort = 41194;
constexpr uint16_t kStrangerPort = 41300;

struct Plan {
    const char *name;
    std::vector<std::string> args;
    std::vector<size_t> sizes;  // one datagram each, in this order
    int strangerAfter = -1;     // a datagram from another port after this one
    bool echo = false;          // the destination answers each datagram
};

inline void PrintTo(const Plan &p, std::ostream *os) {
    *os << p.name;
}

// Each datagram has a turn of its own: the next leaves once the server has
// it and, with --return, the client its reply, which the relay sent after
// every line it printed for it. Only a datagram that is lost on the way
// takes the whole turn, which is far longer than its delay. The trace lines
// then come in the same order every run, and no datagram waits behind
// another, so no fate depends on timing.
constexpr int kTurnMs = 150;

inline const std::vector<Plan> &plans() {
    static const std::vector<Plan> all = {
        // No trace: the banner, the first-packet line and the report.
        {"Quiet",
         {"--seed=404", "-L", "30", "-d", "0.005"},
         {40, 80, 120, 160, 200, 240, 280, 320}},
        // Loss, bit errors and a buffer too small for the largest datagram,
        // each noticed; a stranger rejected.
        {"Verbose",
         {"-v", "--seed=101", "-L", "25", "-B", "2000", "-d", "0.005", "-q", "600"},
         {64, 700, 128, 256, 512, 40, 800, 300, 90, 200, 600, 33},
         4},
        // Two-state loss and jitter, with a line for every datagram.
        {"VeryVerbose",
         {"-vv", "--seed=202", "-C", "0.4", "-U", "0.2", "-J", "40", "-d", "0.01", "-s", "500"},
         {100, 200, 300, 50, 60, 70, 400, 80, 90, 100, 110, 120},
         7},
        // Both directions, each with loss and bit errors of its own.
        {"Return",
         {"-vv", "--seed=303", "-L", "15", "-B", "1500", "-d", "0.005",
          "--return=-L 25 -d 0.004 -B 500"},
         {50, 150, 250, 350, 450, 100, 200, 300, 400, 500, 60, 70},
         -1,
         true},
    };
    return all;
}

inline std::string payloadOf(size_t i, size_t size) {
    std::string text;
    for (size_t k = 0; k < size; ++k) {
        text += static_cast<char>('a' + (i * 7 + k) % 26);
    }
    return text;
}

// What varies from run to run is masked: the times and rates of the
// report, and the machine's name and address in the banner. Everything
// else must match to the byte.
inline std::string normalised(const std::string &out) {
    std::vector<std::string> lines = clitest::splitLines(out);
    auto masked = [](const std::string &line, const std::string &prefix) {
        return line.rfind(prefix, 0) == 0;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string &l = lines[i];
        if (masked(l, "Total time    : ")) {
            l = "Total time    : # sec";
        } else if (masked(l, "    receive: min ")) {
            l = "    receive: min # kb/s   max # kb/s";
        } else if (masked(l, "    send   : average ")) {
            l = "    send   : average # kb/s";
        } else if (i >= 2 && lines[i - 2] == "Link established:") {
            // "          node(address)/port": the port is ours, the rest the machine's.
            size_t slash = l.rfind('/');
            l = "          #(#)" + (slash == std::string::npos ? "" : l.substr(slash));
        }
    }
    std::string text;
    for (const std::string &l : lines) {
        text += l + "\n";
    }
    if (!out.empty() && out.back() != '\n') {
        text.pop_back();
    }
    return text;
}

// The log with its times (arrival, departure, sent) masked; an empty time,
// one the datagram never had, stays empty.
inline std::string normalisedLog(const std::string &log) {
    std::istringstream in(log);
    std::string text;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        std::vector<std::string> f = v6test::fieldsOf(line);
        if (!header) {
            for (size_t k = 3; k <= 5 && k < f.size(); ++k) {
                if (!f[k].empty()) {
                    f[k] = "T";
                }
            }
        }
        header = false;
        for (size_t k = 0; k < f.size(); ++k) {
            text += (k == 0 ? "" : ",") + f[k];
        }
        text += "\n";
    }
    return text;
}

struct Result {
    clitest::Outcome outcome;
    std::string log;  // as written, unmasked
};

// One run of plan: tarvic with the plan's options and a log, the client
// sending each datagram in its turn, the destination reading it (and
// answering with --return), the stranger's datagram in a turn of its own,
// then quit. setup, when given, runs in tarvic's child.
inline testing::AssertionResult runPlan(const Plan &plan, Result *result,
                                        const clitest::ChildSetup &setup = nullptr) {
    clitest::ScratchDir dir;
    uint16_t bound = 0;
    int client = loopnet::udpSocketOn("127.0.0.1", kClientPort, &bound);
    int server = loopnet::udpSocketOn("127.0.0.1", kServerPort, &bound);
    int stranger = loopnet::udpSocketOn("127.0.0.1", kStrangerPort, &bound);
    auto closeAll = [&] {
        for (int fd : {client, server, stranger}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    if (client < 0 || server < 0 || stranger < 0 || !dir.made()) {
        closeAll();
        return testing::AssertionFailure() << "the default ports cannot be had";
    }
    std::vector<std::string> args = plan.args;
    args.push_back("--log=" + dir.file("run.csv"));
    clitest::Program p(args, clitest::Input::Pipe, "tarvic", setup);
    if (!p.waitServing()) {
        closeAll();
        return testing::AssertionFailure() << "tarvic did not start: " << p.errSoFar();
    }
    struct sockaddr_in relay = loopnet::loopbackAddress(41192);
    auto turn = [&](int fd, const std::string &data) {
        Clock::time_point start = Clock::now();
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&relay),
               sizeof relay);
        char buf[65536];
        bool arrived = false;
        bool answered = false;
        while (!(arrived && (answered || !plan.echo)) && clitest::msSince(start) < kTurnMs) {
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(server, buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n >= 0) {
                arrived = true;
                if (plan.echo) {
                    sendto(server, buf, static_cast<size_t>(n), 0,
                           reinterpret_cast<struct sockaddr *>(&from), len);
                }
            }
            answered = answered || recv(client, buf, sizeof buf, MSG_DONTWAIT) >= 0;
            p.collect(1);
        }
    };
    for (size_t i = 0; i < plan.sizes.size(); ++i) {
        turn(client, payloadOf(i, plan.sizes[i]));
        if (static_cast<int>(i) == plan.strangerAfter) {
            turn(stranger, "from a stranger");
        }
    }
    p.write("quit\n");
    result->outcome = p.finish(10000);
    result->log = clitest::readFile(dir.file("run.csv"));
    closeAll();
    return testing::AssertionSuccess();
}

inline std::string fixturePath(const std::string &name, const std::string &ext) {
    return std::string(TARVIC_SOURCE_DIR) + "/tests/fixtures/oneclient/" + name + "." + ext;
}

// The name world the runs see: localhost and the node's name on
// 127.0.0.1 alone, so the banner names the ends the same on every machine.
inline std::string hostsFile() {
    struct utsname name;
    uname(&name);
    return std::string("127.0.0.1 localhost\n127.0.0.1 ") + name.nodename + "\n";
}

}  // namespace oneclient

#endif
