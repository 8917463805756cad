// Figures for the relay on loopback, side by side with a plain relay that
// only receives and sends the same stream:
//
//   1. relay rate and CPU time per datagram for 64-, 512- and 1472-byte
//      datagrams, no impairment, link speed 50000 kb/s, 16384-byte buffer;
//   2. departure lateness at 1000 datagrams per second with a 10 ms delay:
//      when a datagram reaches the receiver minus when it was due to leave,
//      beside the plain relay's transit time and the wake-up lateness of a
//      bare select() on the same machine.
//
// Usage: relay_probe [datagrams-per-size [lateness-datagrams [repeats]]]
//        (defaults 10000, 3000 and 3). Each rate row is the run with the
//        median CPU time of `repeats` runs, the two relays taking turns; the
//        range of all runs is printed beside it, as the machine is shared.
//
// Everything runs in a network namespace of its own when one can be made,
// so the traffic stays on loopback and no name lookup leaves the machine.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopnet.h"

namespace {

// ---------------------------------------------------------------------------
// Environment

long long nowNs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleepUntilNs(long long monotonicNs) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(monotonicNs / 1000000000LL);
    ts.tv_nsec = static_cast<long>(monotonicNs % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---------------------------------------------------------------------------
// The two relays

struct Relay {
    pid_t pid = -1;
    int stdinFd = -1;  // kept open: the program would otherwise see end of input
    std::string outPath;
};

volatile sig_atomic_t plainStop = 0;

void onPlainStop(int) {
    plainStop = 1;
}

// Receives on listenPort and sends each datagram on to destPort, nothing
// more: the floor that any relay's cost is measured against.
Relay startPlain(uint16_t listenPort, uint16_t destPort) {
    Relay r;
    r.pid = fork();
    if (r.pid == 0) {
        struct sigaction action = {};
        action.sa_handler = onPlainStop;
        sigaction(SIGINT, &action, nullptr);  // no SA_RESTART: recvfrom returns
        sigaction(SIGTERM, &action, nullptr);
        uint16_t port = 0;
        int in = loopnet::udpSocketOn("127.0.0.1", listenPort, &port);
        int out = socket(AF_INET, SOCK_DGRAM, 0);
        if (in < 0 || out < 0) {
            _exit(2);
        }
        struct sockaddr_in dest = loopnet::loopbackAddress(destPort);
        char buf[16384];
        while (!plainStop) {
            ssize_t n = recvfrom(in, buf, sizeof buf, 0, nullptr, nullptr);
            if (n >= 0) {
                sendto(out, buf, static_cast<size_t>(n), 0,
                       reinterpret_cast<struct sockaddr *>(&dest), sizeof dest);
            }
        }
        _exit(0);
    }
    return r;
}

Relay startTarvic(uint16_t readPort, uint16_t writPort, uint16_t senderPort, uint16_t destPort,
                  const char *delay) {
    Relay r;
    char path[] = "/tmp/tarvic-probe-XXXXXX";
    int outFd = mkstemp(path);
    r.outPath = path;
    int in[2];
    if (outFd < 0 || pipe(in) != 0) {
        return r;
    }
    std::string ports = std::to_string(readPort) + ":" + std::to_string(writPort);
    std::string source = "127.0.0.1:" + std::to_string(senderPort);
    std::string dest = "127.0.0.1:" + std::to_string(destPort);
    r.pid = fork();
    if (r.pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(outFd, STDERR_FILENO);
        close(in[0]);
        close(in[1]);
        close(outFd);
        std::vector<const char *> argv = {"tarvic",      "-s", "50000",        "-p",
                                          ports.c_str(), "-i", source.c_str(), "-o",
                                          dest.c_str(),  "-q", "16384"};
        if (delay != nullptr) {
            argv.push_back("-d");
            argv.push_back(delay);
        }
        argv.push_back(nullptr);
        execv(TARVIC_BINARY, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(in[0]);
    close(outFd);
    r.stdinFd = in[1];
    return r;
}

// The sender's and the receiver's sockets, and two free ports for a relay
// between them.
struct Endpoints {
    uint16_t senderPort = 0;
    uint16_t receiverPort = 0;
    int sender = loopnet::udpSocketOn("127.0.0.1", 0, &senderPort);
    int receiver = loopnet::udpSocketOn("127.0.0.1", 0, &receiverPort);
    std::pair<uint16_t, uint16_t> relayPorts = loopnet::twoFreeUdpPorts();

    Endpoints() = default;
    Endpoints(const Endpoints &) = delete;
    Endpoints &operator=(const Endpoints &) = delete;
    ~Endpoints() {
        if (sender >= 0) {
            close(sender);
        }
        if (receiver >= 0) {
            close(receiver);
        }
    }

    uint16_t relayPort() const {
        return relayPorts.first;
    }
};

// The relay under measurement, or the plain one, between ends.
Relay startRelay(bool tarvic, const Endpoints &ends, const char *delay) {
    if (!tarvic) {
        return startPlain(ends.relayPorts.first, ends.receiverPort);
    }
    return startTarvic(ends.relayPorts.first, ends.relayPorts.second, ends.senderPort,
                       ends.receiverPort, delay);
}

struct Ended {
    double cpuSec = -1.0;
    int status = -1;
    std::string output;
};

// Ends the relay with SIGINT (bounded wait, then SIGKILL) and takes the CPU
// time of its whole life from the kernel's accounting.
Ended stopRelay(Relay &r) {
    Ended e;
    if (r.pid <= 0) {
        return e;
    }
    kill(r.pid, SIGINT);
    struct rusage ru;
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 1000 && got == 0; ++i) {
        got = wait4(r.pid, &status, WNOHANG, &ru);
        if (got == 0) {
            usleep(10000);
        }
    }
    if (got == 0) {
        kill(r.pid, SIGKILL);
        got = wait4(r.pid, &status, 0, &ru);
    }
    if (got == r.pid) {
        e.cpuSec = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r.stdinFd >= 0) {
        close(r.stdinFd);
    }
    if (!r.outPath.empty()) {
        FILE *f = fopen(r.outPath.c_str(), "r");
        if (f != nullptr) {
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
                e.output.append(chunk, n);
            }
            fclose(f);
        }
        unlink(r.outPath.c_str());
    }
    r.pid = -1;
    return e;
}

// The number after `label` in the relay's report, or -1.
long reportNumber(const std::string &text, const char *label) {
    size_t at = text.find(label);
    if (at == std::string::npos) {
        return -1;
    }
    return strtol(text.c_str() + at + strlen(label), nullptr, 10);
}

// ---------------------------------------------------------------------------
// Sender and receiver

// Every measured datagram starts with its sequence number and the sender's
// wall-clock time; warm-up datagrams are shorter than that header.
struct Header {
    uint64_t seq;
    int64_t sentNs;  // CLOCK_REALTIME, the clock of the relay's timers
};

struct Arrival {
    uint64_t seq;
    int64_t sentNs;
    int64_t rxNs;
};

class Receiver {
   public:
    explicit Receiver(int fd) : fd_(fd) {
        int on = 1;
        timestamps_ = setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
        thread_ = std::thread([this] { run(); });
    }

    ~Receiver() {
        finish();
    }

    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    long warmups() const {
        return warmups_.load();
    }

    // Waits until nothing has come for quietMs (at most limitMs in all).
    void waitQuiet(int quietMs, int limitMs) {
        long long start = nowNs(CLOCK_MONOTONIC);
        long seen = total_.load();
        long long lastChange = start;
        while (nowNs(CLOCK_MONOTONIC) - start < limitMs * 1000000LL) {
            usleep(10000);
            long now = total_.load();
            if (now != seen) {
                seen = now;
                lastChange = nowNs(CLOCK_MONOTONIC);
            } else if (nowNs(CLOCK_MONOTONIC) - lastChange > quietMs * 1000000LL) {
                return;
            }
        }
    }

    bool kernelTimestamps() const {
        return timestamps_;
    }

    std::vector<Arrival> arrivals;  // read after finish()

   private:
    void run() {
        char buf[16384];
        char control[256];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            struct iovec iov = {buf, sizeof buf};
            struct msghdr msg;
            memset(&msg, 0, sizeof msg);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, 0);
            int64_t rx = nowNs(CLOCK_REALTIME);
            if (n < 0) {
                continue;
            }
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    struct timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    rx = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
                }
            }
            total_ += 1;
            if (static_cast<size_t>(n) < sizeof(Header)) {
                warmups_ += 1;
                continue;
            }
            Header h;
            memcpy(&h, buf, sizeof h);
            arrivals.push_back({h.seq, h.sentNs, rx});
        }
    }

    int fd_;
    bool timestamps_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> total_{0};
    std::atomic<long> warmups_{0};
    std::thread thread_;
};

// Sends 1-byte datagrams until one comes through the relay.
bool waitRelayReady(int sender, uint16_t relayPort, Receiver &rx) {
    struct sockaddr_in to = loopnet::loopbackAddress(relayPort);
    for (int i = 0; i < 300; ++i) {
        sendto(sender, "w", 1, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        usleep(10000);
        if (rx.warmups() > 0) {
            rx.waitQuiet(50, 1000);
            return true;
        }
    }
    return false;
}

// Sends count datagrams of size bytes at perSecond, each stamped; returns the
// monotonic time of the first send.
long long sendPaced(int sender, uint16_t relayPort, size_t size, long count, double perSecond) {
    struct sockaddr_in to = loopnet::loopbackAddress(relayPort);
    std::vector<char> buf(size, 'x');
    long long gapNs = static_cast<long long>(1e9 / perSecond);
    long long start = nowNs(CLOCK_MONOTONIC);
    for (long i = 0; i < count; ++i) {
        sleepUntilNs(start + i * gapNs);
        Header h = {static_cast<uint64_t>(i), nowNs(CLOCK_REALTIME)};
        memcpy(buf.data(), &h, sizeof h);
        sendto(sender, buf.data(), size, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    }
    return start;
}

// ---------------------------------------------------------------------------
// Part one: rate and CPU

struct RateRow {
    const char *relay = "";
    size_t size = 0;
    double paced = 0;
    long sent = 0;
    long received = 0;
    long relayDropped = -1;  // congestion as the relay counted it; -1 when unknown
    double ratePerSec = 0;
    double cpuUsPerDatagram = 0;
    int status = -1;
};

RateRow measureRate(bool tarvic, size_t size, long count, double perSecond) {
    RateRow row;
    row.relay = tarvic ? "tarvic" : "plain";
    row.size = size;
    row.paced = perSecond;
    row.sent = count;
    Endpoints ends;
    int big = 8 << 20;
    setsockopt(ends.receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    Relay relay = startRelay(tarvic, ends, nullptr);
    {
        Receiver rx(ends.receiver);
        if (!waitRelayReady(ends.sender, ends.relayPort(), rx)) {
            fprintf(stderr, "relay did not come up\n");
        }
        long long start = sendPaced(ends.sender, ends.relayPort(), size, count, perSecond);
        rx.waitQuiet(300, 20000);
        rx.finish();
        row.received = static_cast<long>(rx.arrivals.size());
        if (!rx.arrivals.empty()) {
            // From the first send to the last arrival, both on one clock: the
            // arrival stamps are wall-clock, so convert the start.
            long long startReal = start + (nowNs(CLOCK_REALTIME) - nowNs(CLOCK_MONOTONIC));
            long long last = 0;
            for (const Arrival &a : rx.arrivals) {
                last = std::max<long long>(last, a.rxNs);
            }
            double seconds = static_cast<double>(last - startReal) / 1e9;
            row.ratePerSec = seconds > 0 ? static_cast<double>(row.received) / seconds : 0.0;
        }
    }
    Ended e = stopRelay(relay);
    row.status = e.status;
    if (tarvic) {
        row.relayDropped = reportNumber(e.output, "Dropped by congestion: ");
    }
    if (row.received > 0 && e.cpuSec >= 0) {
        row.cpuUsPerDatagram = e.cpuSec * 1e6 / static_cast<double>(row.received);
    }
    return row;
}

// ---------------------------------------------------------------------------
// Part two: lateness

struct Spread {
    double p50, p99, max;
    size_t n;
};

Spread spreadOf(const std::vector<double> &v) {
    return {percentile(v, 0.50), percentile(v, 0.99),
            v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), v.size()};
}

// Lateness in µs of each datagram: arrival at the receiver minus the
// departure that the relay computes for it, taking the send time as its
// arrival at the relay (so the figure includes both loopback hops).
std::vector<double> measureLateness(bool tarvic, long count, long long delayUs, bool *stamps) {
    Endpoints ends;
    char delayArg[32];
    snprintf(delayArg, sizeof delayArg, "%lld.%06lld", delayUs / 1000000, delayUs % 1000000);
    Relay relay = startRelay(tarvic, ends, delayArg);
    std::vector<double> late;
    const size_t size = 64;
    {
        Receiver rx(ends.receiver);
        *stamps = rx.kernelTimestamps();
        waitRelayReady(ends.sender, ends.relayPort(), rx);
        sendPaced(ends.sender, ends.relayPort(), size, count, 1000.0);
        rx.waitQuiet(300, 20000);
        rx.finish();
        std::vector<Arrival> a = rx.arrivals;
        std::sort(a.begin(), a.end(),
                  [](const Arrival &x, const Arrival &y) { return x.seq < y.seq; });
        // The relay's own arithmetic: 64 bytes take 10 µs at 50000 kb/s and
        // no transmission delay (the link is faster than 10 Mb/s Ethernet).
        const long long intervalNs = static_cast<long long>(size) * 8000 / 50000 * 1000;
        long long linkFree = 0;
        for (const Arrival &x : a) {
            long long due = x.sentNs;
            if (tarvic) {
                if (linkFree == 0) {
                    linkFree = x.sentNs - intervalNs;
                }
                linkFree += intervalNs;
                due = std::max(linkFree, x.sentNs + delayUs * 1000);
            }
            late.push_back(static_cast<double>(x.rxNs - due) / 1000.0);
        }
    }
    stopRelay(relay);
    return late;
}

// How late a bare select() wakes for a deadline, with the same small timer
// slack that the relay's event loop asks for, at the same 1 ms cadence.
std::vector<double> measureSelect(long count) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<double> late;
    long long next = nowNs(CLOCK_REALTIME) + 1000000;
    for (long i = 0; i < count; ++i) {
        long long now = nowNs(CLOCK_REALTIME);
        if (next > now) {
            long long left = next - now;
            struct timeval tv;
            tv.tv_sec = static_cast<time_t>(left / 1000000000LL);
            // Rounded up to whole µs, as a timeval deadline must be.
            tv.tv_usec = static_cast<suseconds_t>((left % 1000000000LL + 999) / 1000);
            select(0, nullptr, nullptr, nullptr, &tv);
        }
        late.push_back(static_cast<double>(nowNs(CLOCK_REALTIME) - next) / 1000.0);
        next += 1000000;
    }
    return late;
}

}  // namespace

int main(int argc, char **argv) {
    long perSize = argc > 1 ? strtol(argv[1], nullptr, 10) : 10000;
    long lateCount = argc > 2 ? strtol(argv[2], nullptr, 10) : 3000;
    long repeats = argc > 3 ? strtol(argv[3], nullptr, 10) : 3;
    if (perSize <= 0 || lateCount <= 0 || repeats <= 0) {
        fprintf(stderr, "usage: %s [datagrams-per-size [lateness-datagrams [repeats]]]\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    bool isolated = loopnet::enterPrivateNetwork();
    printf("relay probe: %s, %ld datagrams per size, %ld for lateness, %u cores\n",
           isolated ? "private network namespace" : "host loopback (no private namespace)", perSize,
           lateCount, static_cast<unsigned>(std::thread::hardware_concurrency()));
    printf("program: %s\n\n", TARVIC_BINARY);

    printf("1. Rate and CPU per datagram (loopback, no impairment, -s 50000 -q 16384)\n");
    printf("%6s %-7s %9s %8s %8s %8s %10s %12s %15s %5s\n", "size", "relay", "paced/s", "sent",
           "received", "dropped", "rate/s", "cpu us/dgram", "(range)", "exit");
    const size_t sizes[] = {64, 512, 1472};
    std::vector<std::pair<double, double>> ratios;
    bool cpuMet = true;
    for (size_t size : sizes) {
        // Below the emulated link's capacity (80 %), and at most 10000/s, so
        // the bounded buffer is not overrun.
        double linkPerSec = 50000.0 * 1000.0 / (static_cast<double>(size) * 8.0);
        double paced = std::min(10000.0, 0.8 * linkPerSec);
        std::vector<RateRow> runs[2];
        for (long i = 0; i < repeats; ++i) {
            runs[0].push_back(measureRate(false, size, perSize, paced));
            runs[1].push_back(measureRate(true, size, perSize, paced));
        }
        RateRow rows[2];
        for (int k = 0; k < 2; ++k) {
            std::vector<RateRow> &v = runs[k];
            std::sort(v.begin(), v.end(), [](const RateRow &a, const RateRow &b) {
                return a.cpuUsPerDatagram < b.cpuUsPerDatagram;
            });
            rows[k] = v[v.size() / 2];
            const RateRow &r = rows[k];
            char dropped[32];
            if (r.relayDropped >= 0) {
                snprintf(dropped, sizeof dropped, "%ld", r.relayDropped);
            } else {
                snprintf(dropped, sizeof dropped, "%ld", r.sent - r.received);
            }
            char range[48];
            snprintf(range, sizeof range, "%.2f-%.2f", v.front().cpuUsPerDatagram,
                     v.back().cpuUsPerDatagram);
            printf("%6zu %-7s %9.0f %8ld %8ld %8s %10.0f %12.2f %15s %5d\n", r.size, r.relay,
                   r.paced, r.sent, r.received, dropped, r.ratePerSec, r.cpuUsPerDatagram, range,
                   r.status);
        }
        double ratio = rows[0].cpuUsPerDatagram > 0
                           ? rows[1].cpuUsPerDatagram / rows[0].cpuUsPerDatagram
                           : 0.0;
        bool met = ratio > 0 && ratio <= 1.5;
        cpuMet = cpuMet && met;
        printf("%6s %-7s cpu ratio tarvic/plain %.2f (target <= 1.5: %s); lost on the way %ld\n",
               "", "", ratio, met ? "met" : "NOT met", rows[1].sent - rows[1].received);
    }

    printf("\n2. Departure lateness, 64-byte datagrams at 1000/s, -d 0.01 (us)\n");
    bool stampsTarvic = false;
    bool stampsPlain = false;
    Spread tarvic = spreadOf(measureLateness(true, lateCount, 10000, &stampsTarvic));
    Spread plain = spreadOf(measureLateness(false, lateCount, 0, &stampsPlain));
    Spread bare = spreadOf(measureSelect(lateCount));
    printf("%-34s %9s %9s %9s %7s\n", "", "p50", "p99", "max", "n");
    printf("%-34s %9.1f %9.1f %9.1f %7zu\n", "tarvic: arrival - computed depart.", tarvic.p50,
           tarvic.p99, tarvic.max, tarvic.n);
    printf("%-34s %9.1f %9.1f %9.1f %7zu\n", "plain relay: arrival - send", plain.p50, plain.p99,
           plain.max, plain.n);
    printf("%-34s %9.1f %9.1f %9.1f %7zu\n", "bare select(): wake - deadline", bare.p50, bare.p99,
           bare.max, bare.n);
    printf("receive times from %s\n", stampsTarvic && stampsPlain
                                          ? "kernel time stamps (SO_TIMESTAMPNS)"
                                          : "the receiver's clock after recvmsg()");
    bool lateMet = bare.p99 > 0 && tarvic.p99 <= 2.0 * bare.p99;
    printf("target p99 tarvic <= 2 x bare select() p99 (%.1f us): %s\n", 2.0 * bare.p99,
           lateMet ? "met" : "NOT met");
    printf("\nsummary: cpu target %s, lateness target %s\n", cpuMet ? "met" : "NOT met",
           lateMet ? "met" : "NOT met");
    return 0;
}
