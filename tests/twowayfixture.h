// Helpers of the tests of the two-way link: a client on a connected socket,
// a server thread that answers whoever sent, the two reports of a run, and
// real programs (a name server, a traffic generator) started by the test.
#ifndef TARVIC_TESTS_TWOWAYFIXTURE_H
#define TARVIC_TESTS_TWOWAYFIXTURE_H

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "childproc.h"
#include "clifixture.h"

namespace twoway {

using clitest::Clock;

inline double secondsBetween(Clock::time_point later, Clock::time_point earlier) {
    return std::chrono::duration<double>(later - earlier).count();
}

// One datagram as the server read it.
struct Heard {
    std::string data;
    uint16_t fromPort = 0;
    Clock::time_point at;         // when it was read
    Clock::time_point repliedAt;  // just before the answer left; `at` when none did
};

// A server on loopback in a thread of its own. It notes every datagram and,
// when it echoes, sends each one straight back to whoever sent it, as a real
// server answers its peer. The thread looks at its stop flag every few
// milliseconds, so it ends with the object.
class Server {
   public:
    explicit Server(bool echo) : echo_(echo), thread_([this] { serve(); }) {}
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server() {
        stop_ = true;
        thread_.join();
    }

    uint16_t port() const {
        return socket_.port;
    }
    // The socket itself: a test may also send from it, as the server would.
    int fd() const {
        return socket_.fd;
    }
    std::vector<Heard> heard() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_.size();
    }

    // Waits at most timeoutMs until the server has read n datagrams: one
    // sent just before may still wait in its socket.
    bool waitCount(size_t n, int timeoutMs = 1000) const {
        Clock::time_point start = Clock::now();
        while (count() < n) {
            if (clitest::msSince(start) > timeoutMs) {
                return false;
            }
            clitest::sleepMs(1);
        }
        return true;
    }

   private:
    void serve() {
        std::vector<char> buf(65536);
        while (!stop_) {
            struct pollfd p = {socket_.fd, POLLIN, 0};
            if (poll(&p, 1, 5) != 1) {
                continue;
            }
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(socket_.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n < 0) {
                continue;
            }
            Heard h;
            h.data.assign(buf.data(), static_cast<size_t>(n));
            h.fromPort = ntohs(from.sin_port);
            h.at = Clock::now();
            h.repliedAt = h.at;
            if (echo_) {
                h.repliedAt = Clock::now();
            }
            // Noted before the answer leaves: a client that has its answer
            // finds the datagram among those heard.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heard_.push_back(h);
            }
            if (echo_) {
                sendto(socket_.fd, buf.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<struct sockaddr *>(&from), len);
            }
        }
    }

    clitest::Endpoint socket_;
    bool echo_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
    std::thread thread_;  // last: it starts once everything above is in place
};

// A client on a socket connected to tarvic's receive port. The kernel hands
// such a socket only datagrams from that very address, so a reply that came
// from anywhere else would never be seen, just as with a real application.
struct Client {
    clitest::Endpoint socket;
    bool connected = false;

    explicit Client(uint16_t to) {
        struct sockaddr_in addr = loopnet::loopbackAddress(to);
        connected = socket.fd >= 0 && connect(socket.fd, reinterpret_cast<struct sockaddr *>(&addr),
                                              sizeof addr) == 0;
    }
    long send(const std::string &data) const {
        return ::send(socket.fd, data.data(), data.size(), 0);
    }
    int fd() const {
        return socket.fd;
    }
    uint16_t port() const {
        return socket.port;
    }
};

// A run with a client, a server at -o and tarvic's two ports in between.
struct TwoWay {
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    Server server;
    Client client{ports.first};

    explicit TwoWay(bool echo = true) : server(echo) {}

    std::vector<std::string> args(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> a = {
            "-p", std::to_string(ports.first) + ":" + std::to_string(ports.second),
            "-i", clitest::loopbackWithPort(client.port()),
            "-o", clitest::loopbackWithPort(server.port())};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    clitest::ExpectedBanner banner() const {
        clitest::ExpectedBanner b;
        b.source = clitest::endpointText("127.0.0.1", client.port());
        b.dest = clitest::endpointText("127.0.0.1", server.port());
        b.readPort = ports.first;
        b.writPort = ports.second;
        return b;
    }
};

// The return link's block of the banner: its heading, then the settings as
// the forward block shows them.
inline std::string returnBlock(const clitest::ExpectedBanner &b) {
    std::string all = clitest::banner(b);
    return "Return link:\n" + all.substr(all.find("emulating speed  :"));
}

const char kReturnHeading[] = "--- Statistics of the return link ---";

inline std::string returnReportOfNothing(int rejPack = 0, int rejBytes = 0, int congPack = 0,
                                         int congBytes = 0) {
    std::string text = clitest::reportOfNothing(rejPack, rejBytes, congPack, congBytes);
    const std::string plain = "--- Statistics ---";
    return text.replace(text.find(plain), plain.size(), kReturnHeading);
}

// Both reports of a run, each read with the exact line formats; nullopt for
// one that is not exactly there. The return link's comes last.
struct Reports {
    std::optional<clitest::Report> forward;
    std::optional<clitest::Report> back;
};

inline Reports parseReports(const std::string &out) {
    Reports r;
    const std::string heading = std::string("\n") + kReturnHeading + "\n";
    size_t at = out.find(heading);
    if (at == std::string::npos || out.rfind(heading) != at) {
        return r;
    }
    r.forward = clitest::parseReport(out.substr(0, at));
    r.back = clitest::parseReport("\n--- Statistics ---\n" + out.substr(at + heading.size()));
    return r;
}

// Waits, collecting tarvic's output meanwhile, until done() holds; false
// when it did not within timeoutMs or tarvic ended first.
template <class Done>
bool waitUntil(clitest::Program &p, Done done, int timeoutMs = 5000) {
    Clock::time_point start = Clock::now();
    while (!done()) {
        if (clitest::msSince(start) > timeoutMs || !p.stillRunningAfter(1)) {
            return false;
        }
    }
    return true;
}

inline size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Lines of out that are exactly line.
inline size_t linesEqualTo(const std::string &out, const std::string &line) {
    return countOf("\n" + out, "\n" + line + "\n");
}

// ---------------------------------------------------------------------------
// Real programs

// Where a program is, on PATH or in the system directories that a user's
// PATH may lack (dnsmasq lives in sbin); "" when it is not installed.
inline std::string findProgram(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty()) {
            continue;
        }
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

using TempDir = clitest::ScratchDir;

using clitest::readFile;

// A program other than tarvic, run from the test with standard input from
// /dev/null and its standard output and error both in one file. One still
// running when the object goes away is stopped: SIGTERM first, so that it
// writes its last lines, then SIGKILL.
class External {
   public:
    External(const std::vector<std::string> &argv, const std::string &logPath) {
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) {
            return;
        }
        childproc::Plan plan;
        plan.path = argv.empty() ? "" : argv[0];
        plan.argv = argv;
        plan.in.kind = childproc::Kind::DevNull;
        plan.out = {childproc::Kind::File, log};
        plan.err = {childproc::Kind::File, log};
        // The test ignores SIGPIPE and may hold other children's pipes:
        // neither may reach a program that is to behave as it would alone.
        plan.cleanSlate = true;
        pid_ = childproc::start(plan).pid;
        close(log);
    }
    External(const External &) = delete;
    External &operator=(const External &) = delete;
    ~External() {
        stop();
    }

    bool started() const {
        return pid_ > 0;
    }

    // Waits at most timeoutMs for the end; true when the program ended by
    // itself, with its exit status in *status (-1 when a signal ended it).
    bool waitEnd(int timeoutMs, int *status) {
        Clock::time_point start = Clock::now();
        while (!reaped_ && clitest::msSince(start) < timeoutMs) {
            reap(WNOHANG);
            if (!reaped_) {
                clitest::sleepMs(5);
            }
        }
        if (reaped_ && status != nullptr) {
            *status = WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -1;
        }
        return reaped_;
    }

    // Like waitEnd, but collects tarvic's output meanwhile.
    bool waitEndBeside(clitest::Program &p, int timeoutMs, int *status) {
        bool ended = waitUntil(
            p,
            [this] {
                reap(WNOHANG);
                return reaped_;
            },
            timeoutMs);
        return ended && waitEnd(0, status);
    }

    void stop() {
        if (pid_ <= 0 || reaped_) {
            return;
        }
        kill(pid_, SIGTERM);
        if (!waitEnd(3000, nullptr)) {
            kill(pid_, SIGKILL);
            reap(0);
        }
    }

   private:
    void reap(int flags) {
        if (pid_ > 0 && !reaped_ && waitpid(pid_, &raw_, flags) == pid_) {
            reaped_ = true;
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int raw_ = 0;
};

// Waits until some socket of this network holds the UDP port: the server
// that was started is then ready to read.
inline bool waitPortHeld(uint16_t port, int timeoutMs = 5000) {
    Clock::time_point start = Clock::now();
    while (clitest::udpUnread(port) < 0) {
        if (clitest::msSince(start) > timeoutMs) {
            return false;
        }
        clitest::sleepMs(5);
    }
    return true;
}

// The names of the test's own user and group, for a server that would
// otherwise change to a user of its own and could not write to our files.
inline std::string userName() {
    struct passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

inline std::string groupName() {
    struct group *gr = getgrgid(getegid());
    return gr != nullptr ? gr->gr_name : "root";
}

// dnsmasq as the tests run it, on 127.0.0.1:port: no file of the machine is
// read and no other server asked; it answers the names of answers
// ("/name/address" each) alone, and logs each query into dir's dnsmasq.log
// (logQueries "--log-queries=extra" adds the port it came from).
inline std::vector<std::string> dnsmasqArgs(const std::string &program, uint16_t port,
                                            const TempDir &dir,
                                            const std::vector<std::string> &answers,
                                            const std::string &logQueries = "--log-queries") {
    std::vector<std::string> a = {program,
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--port=" + std::to_string(port),
                                  "--listen-address=127.0.0.1",
                                  "--bind-interfaces",
                                  "--no-resolv",
                                  "--no-hosts",
                                  logQueries,
                                  "--log-facility=" + dir.file("dnsmasq.log"),
                                  "--pid-file=" + dir.file("dnsmasq.pid"),
                                  "--user=" + userName(),
                                  "--group=" + groupName()};
    for (const std::string &answer : answers) {
        a.push_back("--address=" + answer);
    }
    return a;
}

}  // namespace twoway

#endif
