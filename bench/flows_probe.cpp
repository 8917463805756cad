// What many flows cost the real program, each figure beside a floor run in
// the same run of the probe, the runs taking turns:
//
//   cpu       CPU time per datagram relayed (both directions counted) with
//             1000 clients (--flows) active at once, sending round-robin,
//             beside one client sending alone, at the same total rate,
//             through `--return` to an echo server;
//   memory    the program's private dirty memory at the end of those runs,
//             flows still open: (1000 flows - 1 flow) / 999 a flow;
//   baseline  (--baseline=PATH) one client, one way and with --return, on
//             this program and on an older one, the four runs in turn.
//
// The link is `--rate=1gbit --queue=packets=100000`, no delay and no
// impairment, so that it never holds a datagram back and what is measured
// is the relay's own work. CPU time is the program's user + system time
// from /proc/PID/stat, read just before the paced traffic starts and once
// the last reply is in: the start-up, the flows' opening and the report at
// the end are left out. The echo server, the clients and their reader run
// as threads of the probe, so none of their work is counted.
//
// Usage: flows_probe [--seconds S] [--rate N] [--size B] [--flows N]
//                    [--repeats N] [--only cpu,baseline] [--baseline=PATH]
//   --seconds S   paced traffic per run (default 3)
//   --rate N      datagrams a second from all the clients together (20000)
//   --size B      payload bytes of each datagram, at least 16 (100)
//   --flows N     clients of the many-flow runs (1000)
//   --repeats N   runs of each kind, taking turns; medians printed (2)
//   --only LIST   cpu (with memory) and/or baseline; baseline needs PATH
//   --baseline=PATH  an older tarvic to run the one-client workload on too
//
// Everything runs in a network namespace of its own when one can be made,
// so the traffic stays on loopback.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childproc.h"
#include "loopnet.h"
#include "relaykit.h"

namespace {

using relaykit::Child;
using relaykit::Ended;

const std::vector<std::string> kLink = {"--rate=1gbit", "--queue=packets=100000"};

// Every datagram says what it is and which client sent it, so that a reply
// can be checked to have come back to its own client.
enum : uint32_t { kWarmUp = 0x57524d55, kMeasured = 0x4d534544 };
struct Payload {
    uint32_t kind;
    uint32_t client;
    uint64_t seq;
};

struct Settings {
    double seconds = 3;
    double rate = 20000;
    size_t size = 100;
    int flows = 1000;
    int repeats = 2;
    bool cpu = true;
    bool baseline = true;
    bool baselineAsked = false;  // by --only
    std::string baselinePath;
};

// ---------------------------------------------------------------------------
// The process under measurement

// User + system time of the whole process so far, in seconds; -1 when gone.
double processCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks: the fields count from after it.
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The state is field 3 of the line, utime 14 and stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = strtoull(field.c_str(), nullptr, 10);
        } else if (i == 15) {
            stime = strtoull(field.c_str(), nullptr, 10);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Memory the process itself has written, in KiB, -1 each when unknown.
// Kernel socket buffers are in none of these.
struct Memory {
    long privateDirty = -1;  // smaps_rollup: the pages it dirtied, heap and stack
    long anonymous = -1;
    long rss = -1;  // VmRSS, shared library pages included
};

long fieldKb(const std::string &path, const char *label) {
    std::ifstream in(path);
    std::string line;
    size_t n = strlen(label);
    while (std::getline(in, line)) {
        if (line.compare(0, n, label) == 0) {
            return atol(line.c_str() + n);
        }
    }
    return -1;
}

Memory memoryOf(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    Memory m;
    m.privateDirty = fieldKb(base + "/smaps_rollup", "Private_Dirty:");
    m.anonymous = fieldKb(base + "/smaps_rollup", "Anonymous:");
    m.rss = fieldKb(base + "/status", "VmRSS:");
    return m;
}


// ---------------------------------------------------------------------------
// The probe's own ends: clients, their reader, the server

// A thousand clients need a thousand descriptors beside the program's own.
void raiseDescriptorLimit() {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

std::vector<int> openClients(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        uint16_t port = 0;
        int fd = loopnet::udpSocketOn("127.0.0.1", 0, &port);
        if (fd < 0) {
            fprintf(stderr, "flows_probe: client socket %d of %d: %s\n", i + 1, n, strerror(errno));
            exit(1);
        }
        // One client carries the whole rate; a thousand share it.
        relaykit::setReceiveBuffer(fd, n == 1 ? 8 << 20 : 256 << 10);
        fds.push_back(fd);
    }
    return fds;
}

void closeAll(std::vector<int> *fds) {
    for (int fd : *fds) {
        close(fd);
    }
    fds->clear();
}

// Which of n clients have been heard from by a warm-up, and how many.
class Heard {
   public:
    explicit Heard(size_t n) : seen_(n, false) {}
    void note(uint32_t client) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client < seen_.size() && !seen_[client]) {
            seen_[client] = true;
            count_ += 1;
        }
    }
    bool has(size_t client) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_[client];
    }
    long count() const {
        return count_.load();
    }

   private:
    mutable std::mutex mutex_;
    std::vector<bool> seen_;
    std::atomic<long> count_{0};
};

// Reads a batch from fd, at most kBatch datagrams: their count, 0 when none.
enum { kBatch = 32, kBytes = 2048 };
struct Batch {
    std::vector<char> data = std::vector<char>(kBatch * kBytes);
    struct sockaddr_in from[kBatch];
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];

    int read(int fd) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {data.data() + i * kBytes, kBytes};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        return got < 0 ? 0 : got;
    }
    bool payload(int i, Payload *p) const {
        if (msgs[i].msg_len < sizeof *p) {
            return false;
        }
        memcpy(p, data.data() + i * kBytes, sizeof *p);
        return true;
    }
};

// Reads every client's socket through one epoll set, on a thread of its
// own: counts the replies, the clients that have had a warm-up back, and
// any reply that reached a client other than its sender.
class Clients {
   public:
    explicit Clients(const std::vector<int> &fds) : fds_(fds), heard_(fds.size()) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < fds_.size(); ++i) {
            struct epoll_event ev;
            memset(&ev, 0, sizeof ev);
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &ev);
        }
        thread_ = std::thread([this] { run(); });
    }
    Clients(const Clients &) = delete;
    Clients &operator=(const Clients &) = delete;
    ~Clients() {
        stop_ = true;
        thread_.join();
        close(epoll_);
    }

    long replies() const {
        return replies_.load();
    }
    long misdelivered() const {
        return misdelivered_.load();
    }
    const Heard &heard() const {
        return heard_;
    }

   private:
    void run() {
        Batch b;
        struct epoll_event events[256];
        while (!stop_) {
            int n = epoll_wait(epoll_, events, 256, 20);
            for (int e = 0; e < n; ++e) {
                uint32_t client = events[e].data.u32;
                int got = kBatch;
                while (got == kBatch) {
                    got = b.read(fds_[client]);
                    for (int i = 0; i < got; ++i) {
                        Payload p;
                        if (!b.payload(i, &p)) {
                            continue;
                        }
                        if (p.client != client) {
                            misdelivered_ += 1;
                        } else if (p.kind == kMeasured) {
                            replies_ += 1;
                        } else if (p.kind == kWarmUp) {
                            heard_.note(client);
                        }
                    }
                }
            }
        }
    }

    std::vector<int> fds_;
    int epoll_ = -1;
    Heard heard_;
    std::atomic<bool> stop_{false};
    std::atomic<long> replies_{0};
    std::atomic<long> misdelivered_{0};
    std::thread thread_;
};

// The destination, on a thread of its own: sends each datagram back to
// where it came from (the program's socket of that client's flow), or, one
// way, only counts it.
class Server {
   public:
    Server(int fd, bool echo, size_t clients) : fd_(fd), echo_(echo), heard_(clients) {
        thread_ = std::thread([this] { run(); });
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server() {
        stop_ = true;
        thread_.join();
    }

    long measured() const {
        return measured_.load();
    }
    const Heard &heard() const {
        return heard_;
    }

   private:
    void run() {
        Batch b;
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            int got = b.read(fd_);
            for (int i = 0; i < got; ++i) {
                Payload pl;
                if (!b.payload(i, &pl)) {
                    continue;
                }
                if (pl.kind == kMeasured) {
                    measured_ += 1;
                } else if (pl.kind == kWarmUp) {
                    heard_.note(pl.client);
                }
                if (echo_) {
                    sendto(fd_, b.iov[i].iov_base, b.msgs[i].msg_len, 0,
                           reinterpret_cast<const struct sockaddr *>(&b.from[i]),
                           b.msgs[i].msg_hdr.msg_namelen);
                }
            }
        }
    }

    int fd_;
    bool echo_;
    Heard heard_;
    std::atomic<bool> stop_{false};
    std::atomic<long> measured_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Traffic

void sendOne(int fd, const struct sockaddr_in &to, std::vector<char> *buf, uint32_t kind,
             uint32_t client, uint64_t seq, int *error) {
    Payload p = {kind, client, seq};
    memcpy(buf->data(), &p, sizeof p);
    if (sendto(fd, buf->data(), buf->size(), 0, reinterpret_cast<const struct sockaddr *>(&to),
               sizeof to) < 0 &&
        *error == 0) {
        *error = errno;
    }
}

// Every client is heard: its warm-up went through, so its flow is open.
// The first client tries until the program is up; then the others go at
// 20000/s, and those not heard from try again, for 5 s at most.
bool warmUp(const std::vector<int> &fds, const struct sockaddr_in &to, size_t size,
            const Heard &heard) {
    std::vector<char> buf(size, 'w');
    int error = 0;
    for (int i = 0; i < 300 && !heard.has(0); ++i) {
        sendOne(fds[0], to, &buf, kWarmUp, 0, 0, &error);
        usleep(10000);
    }
    long long until = relaykit::nowNs(CLOCK_MONOTONIC) + 5000000000LL;
    while (heard.count() < static_cast<long>(fds.size()) &&
           relaykit::nowNs(CLOCK_MONOTONIC) < until) {
        for (size_t c = 1; c < fds.size(); ++c) {
            if (!heard.has(c)) {
                sendOne(fds[c], to, &buf, kWarmUp, static_cast<uint32_t>(c), 0, &error);
                usleep(50);
            }
        }
        for (int w = 0; w < 40 && heard.count() < static_cast<long>(fds.size()); ++w) {
            usleep(5000);
        }
    }
    return heard.count() == static_cast<long>(fds.size());
}

struct Sent {
    long datagrams = 0;
    double seconds = 0;
    int error = 0;  // errno of the first failed send
};

// count datagrams at rate, the clients taking turns; a tick of the schedule
// at most every 200 us, each sending its share, so that the program sees
// the same pattern of arrivals whatever the number of clients.
Sent sendRoundRobin(const std::vector<int> &fds, const struct sockaddr_in &to, double rate,
                    long count, size_t size) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const long perTick = std::max(1L, static_cast<long>(rate / 5000.0 + 0.5));
    const double tickNs = 1e9 * static_cast<double>(perTick) / rate;
    std::vector<char> buf(size, 'm');
    Sent s;
    long long start = relaykit::nowNs(CLOCK_MONOTONIC);
    for (long i = 0; i < count;) {
        relaykit::sleepUntilNs(start +
                               static_cast<long long>(static_cast<double>(i / perTick) * tickNs));
        for (long k = 0; k < perTick && i < count; ++k, ++i) {
            size_t c = static_cast<size_t>(i) % fds.size();
            sendOne(fds[c], to, &buf, kMeasured, static_cast<uint32_t>(c), static_cast<uint64_t>(i),
                    &s.error);
            s.datagrams += 1;
        }
    }
    s.seconds = static_cast<double>(relaykit::nowNs(CLOCK_MONOTONIC) - start) / 1e9;
    return s;
}

// Until counted() reaches expected, or has not moved for 300 ms.
template <typename F>
void waitSettled(F counted, long expected) {
    long seen = counted();
    long long moved = relaykit::nowNs(CLOCK_MONOTONIC);
    while (seen < expected && relaykit::nowNs(CLOCK_MONOTONIC) - moved < 300000000LL) {
        usleep(2000);
        long now = counted();
        if (now != seen) {
            seen = now;
            moved = relaykit::nowNs(CLOCK_MONOTONIC);
        }
    }
}

// ---------------------------------------------------------------------------
// One run

struct RunPlan {
    std::string program;
    int clients = 1;
    bool twoWay = true;
};

struct Outcome {
    bool ready = false;
    long sent = 0;
    long forward = 0;  // measured datagrams that reached the server
    long back = 0;     // replies that reached their clients
    long misdelivered = 0;
    double cpuUs = 0;  // per datagram relayed, each direction counted
    double offered = 0;
    int sendError = 0;
    Memory memory;  // once the traffic is over, the flows still open
    long congestion = -1;
    long kernelDrops = -1;
    long flowsOpen = -1;  // as the console listed them at the end of the traffic
    int status = -1;
    std::string said;  // the program's first line of complaint, when it did not start

    long relayed() const {
        return forward + back;
    }
    long lost(bool twoWay) const {
        return sent - (twoWay ? back : forward);
    }
};

Outcome runOnce(const RunPlan &plan, const Settings &s) {
    Outcome o;
    // The probe's own sockets hold their ports first, so that the ports
    // chosen for the program are none of theirs.
    uint16_t serverPort = 0;
    int serverFd = loopnet::udpSocketOn("127.0.0.1", 0, &serverPort);
    std::vector<int> fds = openClients(plan.clients);
    std::vector<uint16_t> ports = relaykit::freePorts(2);  // the program's receive and send
    if (serverFd < 0 || ports.empty()) {
        fprintf(stderr, "flows_probe: no sockets for a run\n");
        exit(1);
    }
    relaykit::setReceiveBuffer(serverFd, 16 << 20);
    std::vector<std::string> args = {
        "-p", std::to_string(ports[0]) + ":" + std::to_string(ports[1]),
        "-i", "127.0.0.1:*",
        "-o", "127.0.0.1:" + std::to_string(serverPort)};
    args.insert(args.end(), kLink.begin(), kLink.end());
    if (plan.twoWay) {
        args.push_back("--return");
    }
    if (plan.clients > 1024) {
        args.push_back("--max-flows=" + std::to_string(plan.clients));
    }
    Child program = relaykit::startProgram(plan.program, args);
    const struct sockaddr_in to = loopnet::loopbackAddress(ports[0]);
    {
        Server server(serverFd, plan.twoWay, fds.size());
        Clients clients(fds);
        o.ready = warmUp(fds, to, s.size, plan.twoWay ? clients.heard() : server.heard());
        if (o.ready) {
            usleep(100000);  // the last warm-ups' stragglers
            long forward0 = server.measured();
            long back0 = clients.replies();
            double cpu0 = processCpu(program.pid);
            long count = static_cast<long>(s.seconds * s.rate);
            Sent sent = sendRoundRobin(fds, to, s.rate, count, s.size);
            if (plan.twoWay) {
                waitSettled([&] { return clients.replies(); }, sent.datagrams);
            } else {
                waitSettled([&] { return server.measured(); }, sent.datagrams);
            }
            double cpu1 = processCpu(program.pid);
            o.memory = memoryOf(program.pid);
            // The console lists the flows open now; a program without flows
            // answers otherwise and the count stays unknown.
            if (plan.twoWay && write(program.stdinFd, "flows\n", 6) == 6) {
                usleep(100000);
            }
            o.sent = sent.datagrams;
            o.offered = sent.seconds > 0 ? static_cast<double>(sent.datagrams) / sent.seconds : 0;
            o.sendError = sent.error;
            o.forward = server.measured() - forward0;
            o.back = plan.twoWay ? clients.replies() - back0 : 0;
            if (o.relayed() > 0 && cpu0 >= 0 && cpu1 >= 0) {
                o.cpuUs = (cpu1 - cpu0) * 1e6 / static_cast<double>(o.relayed());
            }
        }
        o.misdelivered = clients.misdelivered();
    }
    Ended e = relaykit::stop(program);
    closeAll(&fds);
    close(serverFd);
    o.status = e.status;
    o.congestion = relaykit::reportSum(e.output, "Dropped by congestion: ");
    o.kernelDrops = relaykit::reportSum(e.output, "Dropped by the kernel: ");
    o.flowsOpen = relaykit::reportNumber(e.output, "flows: ");
    if (!o.ready) {
        o.said = e.output.substr(0, 400);
        fprintf(stderr, "flows_probe: %s with %d client(s) did not come up (exit %d):\n%s\n",
                plan.program.c_str(), plan.clients, o.status, o.said.c_str());
    }
    return o;
}

// ---------------------------------------------------------------------------
// Printing

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a;
    std::string b;
    std::string c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// What went astray in a run, or "" when nothing did.
std::string troubles(const Outcome &o, bool twoWay) {
    std::string t;
    if (!o.ready) {
        return " NOT STARTED";
    }
    if (o.lost(twoWay) != 0) {
        t += " lost " + std::to_string(o.lost(twoWay));
    }
    if (o.misdelivered != 0) {
        t += " MISDELIVERED " + std::to_string(o.misdelivered);
    }
    if (o.congestion > 0) {
        t += " congestion " + std::to_string(o.congestion);
    }
    if (o.kernelDrops > 0) {
        t += " kernel " + std::to_string(o.kernelDrops);
    }
    if (o.sendError != 0) {
        t += std::string(" send: ") + strerror(o.sendError);
    }
    return t;
}

std::vector<double> figures(const std::vector<Outcome> &runs, double (*f)(const Outcome &)) {
    std::vector<double> v;
    for (const Outcome &o : runs) {
        if (o.ready && o.relayed() > 0) {
            v.push_back(f(o));
        }
    }
    return v;
}

double cpuOf(const Outcome &o) {
    return o.cpuUs;
}

std::string rangeText(const relaykit::Range &r, const char *format) {
    char low[32];
    char high[32];
    snprintf(low, sizeof low, format, r.low);
    snprintf(high, sizeof high, format, r.high);
    return std::string("(") + low + ".." + high + ")";
}

const char *verdict(bool measured, bool met) {
    return !measured ? "not measured" : met ? "met" : "NOT met";
}

void cpuSection(const Settings &s) {
    printf(
        "cpu and memory: %zu-byte datagrams, %.0f/s from all clients together, %.1f s a run,"
        " --return to an echo server\n",
        s.size, s.rate, s.seconds);
    RunPlan one = {TARVIC_BINARY, 1, true};
    RunPlan many = {TARVIC_BINARY, s.flows, true};
    std::vector<Outcome> ones;
    std::vector<Outcome> manys;
    for (int r = 0; r < s.repeats; ++r) {
        ones.push_back(runOnce(one, s));
        manys.push_back(runOnce(many, s));
        const Outcome &a = ones.back();
        const Outcome &b = manys.back();
        printf(
            "  repeat %d: %ld flow(s) open: %.2f us/datagram, %ld relayed, dirty %ld KiB%s\n"
            "            %ld flow(s) open: %.2f us/datagram, %ld relayed, dirty %ld KiB%s\n",
            r + 1, a.flowsOpen, a.cpuUs, a.relayed(), a.memory.privateDirty,
            troubles(a, true).c_str(), b.flowsOpen, b.cpuUs, b.relayed(), b.memory.privateDirty,
            troubles(b, true).c_str());
    }
    std::vector<double> oneCpu = figures(ones, cpuOf);
    std::vector<double> manyCpu = figures(manys, cpuOf);
    bool measured = !oneCpu.empty() && !manyCpu.empty();
    relaykit::Range a = relaykit::rangeOf(oneCpu);
    relaykit::Range b = relaykit::rangeOf(manyCpu);
    double ratio = measured ? b.median / a.median : 0;
    printf(
        "  CPU per datagram, %d flows / 1 flow: %.2f %s / %.2f %s us = %.2fx"
        " (target <= 1.2x: %s)\n",
        s.flows, b.median, rangeText(b, "%.2f").c_str(), a.median, rangeText(a, "%.2f").c_str(),
        ratio, verdict(measured, ratio <= 1.2));

    // Memory per flow: the medians of the two kinds of run, at the same
    // point of the same traffic; the kernel's socket buffers are not in it.
    auto kb = [](const std::vector<Outcome> &runs, long Memory::*field) {
        std::vector<double> v;
        for (const Outcome &o : runs) {
            if (o.ready && o.memory.*field >= 0) {
                v.push_back(static_cast<double>(o.memory.*field));
            }
        }
        return v;
    };
    struct Row {
        const char *name;
        long Memory::*field;
    };
    double perFlowDirty = -1;
    for (const Row &row : {Row{"Private_Dirty", &Memory::privateDirty},
                           Row{"Anonymous", &Memory::anonymous}, Row{"VmRSS", &Memory::rss}}) {
        std::vector<double> x = kb(ones, row.field);
        std::vector<double> y = kb(manys, row.field);
        if (x.empty() || y.empty()) {
            printf("  memory %s: not measured\n", row.name);
            continue;
        }
        double m1 = relaykit::rangeOf(x).median;
        double mn = relaykit::rangeOf(y).median;
        double perFlow = (mn - m1) * 1024.0 / (s.flows - 1);
        if (row.field == &Memory::privateDirty) {
            perFlowDirty = perFlow;
        }
        printf("  memory %-13s 1 flow %7.0f KiB, %d flows %7.0f KiB: %6.0f bytes a flow\n",
               row.name, m1, s.flows, mn, perFlow);
    }
    printf(
        "  memory per flow (Private_Dirty) %.0f bytes (target <= 4096: %s;"
        " kernel socket buffers not included)\n\n",
        perFlowDirty, verdict(perFlowDirty >= 0, perFlowDirty <= 4096));
}

void baselineSection(const Settings &s) {
    printf(
        "baseline: one client, %zu-byte datagrams at %.0f/s, %.1f s a run\n"
        "  this:   %s\n  before: %s\n",
        s.size, s.rate, s.seconds, TARVIC_BINARY, s.baselinePath.c_str());
    struct Mode {
        const char *name;
        bool twoWay;
    };
    for (const Mode &mode : {Mode{"one way", false}, Mode{"--return", true}}) {
        RunPlan now = {TARVIC_BINARY, 1, mode.twoWay};
        RunPlan before = {s.baselinePath, 1, mode.twoWay};
        std::vector<Outcome> nows;
        std::vector<Outcome> befores;
        for (int r = 0; r < s.repeats; ++r) {
            nows.push_back(runOnce(now, s));
            befores.push_back(runOnce(before, s));
            printf("  %s, repeat %d: this %.2f us/datagram%s; before %.2f us/datagram%s\n",
                   mode.name, r + 1, nows.back().cpuUs, troubles(nows.back(), mode.twoWay).c_str(),
                   befores.back().cpuUs, troubles(befores.back(), mode.twoWay).c_str());
        }
        std::vector<double> a = figures(nows, cpuOf);
        std::vector<double> b = figures(befores, cpuOf);
        if (a.empty() || b.empty()) {
            printf("  %s: not measured\n", mode.name);
            continue;
        }
        relaykit::Range ra = relaykit::rangeOf(a);
        relaykit::Range rb = relaykit::rangeOf(b);
        printf("  %s: CPU per datagram this / before: %.2f %s / %.2f %s us = %.2fx\n", mode.name,
               ra.median, rangeText(ra, "%.2f").c_str(), rb.median, rangeText(rb, "%.2f").c_str(),
               ra.median / rb.median);
    }
    printf("\n");
}

[[noreturn]] void usage(const char *self) {
    fprintf(stderr,
            "usage: %s [--seconds S] [--rate N] [--size B] [--flows N] [--repeats N]\n"
            "          [--only cpu,baseline] [--baseline=PATH]\n",
            self);
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--seconds" && more) {
            s.seconds = atof(argv[++i]);
        } else if (a == "--rate" && more) {
            s.rate = atof(argv[++i]);
        } else if (a == "--size" && more) {
            s.size = static_cast<size_t>(atol(argv[++i]));
        } else if (a == "--flows" && more) {
            s.flows = atoi(argv[++i]);
        } else if (a == "--repeats" && more) {
            s.repeats = atoi(argv[++i]);
        } else if (a == "--only" && more) {
            std::string list = argv[++i];
            s.cpu = list.find("cpu") != std::string::npos;
            s.baseline = list.find("baseline") != std::string::npos;
            s.baselineAsked = s.baseline;
        } else if (a.compare(0, 11, "--baseline=") == 0 && a.size() > 11) {
            s.baselinePath = a.substr(11);
        } else {
            usage(argv[0]);
        }
    }
    if (s.seconds <= 0 || s.rate <= 0 || s.size < sizeof(Payload) || s.size > kBytes ||
        s.flows < 2 || s.repeats < 1) {
        usage(argv[0]);
    }
    if (s.baselinePath.empty()) {
        if (s.baselineAsked) {
            fprintf(stderr, "flows_probe: the baseline section needs --baseline=PATH\n");
            return 2;
        }
        s.baseline = false;
    } else if (access(s.baselinePath.c_str(), X_OK) != 0) {
        fprintf(stderr, "flows_probe: %s: not a program to run\n", s.baselinePath.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    bool isolated = loopnet::enterPrivateNetwork();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf(
        "flows probe: %s, %u cores, load average %s, %d repeat(s)\nprogram: %s\n"
        "link: --rate=1gbit --queue=packets=100000, no delay\n\n",
        isolated ? "private network namespace" : "host loopback (no private namespace)",
        static_cast<unsigned>(std::thread::hardware_concurrency()), loadAverage().c_str(),
        s.repeats, TARVIC_BINARY);
    if (s.cpu) {
        cpuSection(s);
    }
    if (s.baseline) {
        baselineSection(s);
    }
    printf("load average at the end: %s\n", loadAverage().c_str());
    return 0;
}
