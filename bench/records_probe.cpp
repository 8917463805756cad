// What the run's records cost: CPU time per datagram of the real program at
// 10000 datagrams a second of 512 bytes, with --log, --pcap and --json all
// on, beside the same run with all of them off. The two take turns within
// one run of the probe, so both see the same machine; the figure is the
// ratio of their medians.
//
// Usage: records_probe [datagrams [repeats [folder]]]
//        (defaults 20000, 5 and /tmp: the records go to a new folder there,
//        removed at the end).
//
// Everything runs in a network namespace of its own when one can be made,
// so the traffic stays on loopback.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "childproc.h"
#include "loopnet.h"

namespace {

const size_t kSize = 512;
const double kPerSecond = 10000.0;

long long monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleepUntilNs(long long ns) {
    struct timespec ts = {static_cast<time_t>(ns / 1000000000LL),
                          static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

off_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Counts what reaches the receiver: warm-up datagrams of one byte apart.
class Receiver {
   public:
    explicit Receiver(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Receiver() {
        stop_ = true;
        thread_.join();
    }
    long measured() const {
        return measured_.load();
    }
    long warmups() const {
        return warmups_.load();
    }
    // Waits until nothing has come for quietMs, at most limitMs in all.
    void waitQuiet(int quietMs, int limitMs) const {
        long long start = monotonicNs();
        long seen = -1;
        long long changed = start;
        while (monotonicNs() - start < limitMs * 1000000LL) {
            usleep(10000);
            long now = measured_.load() + warmups_.load();
            if (now != seen) {
                seen = now;
                changed = monotonicNs();
            } else if (monotonicNs() - changed > quietMs * 1000000LL) {
                return;
            }
        }
    }

   private:
    void run() {
        char buf[65536];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 1) {
                warmups_ += 1;
            } else if (n > 1) {
                measured_ += 1;
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<long> measured_{0};
    std::atomic<long> warmups_{0};
    std::thread thread_;
};

struct Run {
    double cpuUsPerDatagram = 0;
    long received = 0;
    int status = -1;
    off_t logBytes = -1, pcapBytes = -1, jsonBytes = -1;
};

// One run of the program between a sender and a receiver of the probe, its
// records in folder when records is set.
Run measure(bool records, long count, const std::string &folder) {
    Run result;
    uint16_t senderPort = 0;
    uint16_t receiverPort = 0;
    int sender = loopnet::udpSocketOn("127.0.0.1", 0, &senderPort);
    int receiver = loopnet::udpSocketOn("127.0.0.1", 0, &receiverPort);
    int big = 8 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::pair<uint16_t, uint16_t> ports = loopnet::twoFreeUdpPorts();
    std::string portArg = std::to_string(ports.first) + ":" + std::to_string(ports.second);
    std::string source = "127.0.0.1:" + std::to_string(senderPort);
    std::string dest = "127.0.0.1:" + std::to_string(receiverPort);
    std::string log = folder + "/run.csv";
    std::string pcap = folder + "/run.pcap";
    std::string json = folder + "/run.json";
    std::vector<std::string> args = {"tarvic", "-s", "50000", "-q", "16384", "-p",
                                     portArg,  "-i", source,  "-o", dest};
    if (records) {
        args.push_back("--log=" + log);
        args.push_back("--pcap=" + pcap);
        args.push_back("--json=" + json);
    }
    if (sender < 0 || receiver < 0) {
        return result;
    }
    childproc::Plan plan;
    plan.path = TARVIC_BINARY;
    plan.argv = args;
    plan.in.kind = childproc::Kind::Pipe;
    plan.out.kind = childproc::Kind::DevNull;
    plan.err.kind = childproc::Kind::DevNull;
    childproc::Started child = childproc::start(plan);
    if (child.pid < 0) {
        return result;
    }
    pid_t pid = child.pid;
    {
        Receiver rx(receiver);
        struct sockaddr_in to = loopnet::loopbackAddress(ports.first);
        // Warm-up datagrams until one comes through: the relay is up.
        for (int i = 0; i < 300 && rx.warmups() == 0; ++i) {
            sendto(sender, "w", 1, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
            usleep(10000);
        }
        rx.waitQuiet(50, 1000);
        std::vector<char> buf(kSize, 'r');
        long long gap = static_cast<long long>(1e9 / kPerSecond);
        long long start = monotonicNs();
        for (long i = 0; i < count; ++i) {
            sleepUntilNs(start + i * gap);
            memcpy(buf.data(), &i, sizeof i);
            sendto(sender, buf.data(), kSize, 0, reinterpret_cast<struct sockaddr *>(&to),
                   sizeof to);
        }
        rx.waitQuiet(300, 20000);
        result.received = rx.measured();
    }
    kill(pid, SIGINT);
    struct rusage ru;
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 1000 && got == 0; ++i) {
        got = wait4(pid, &status, WNOHANG, &ru);
        if (got == 0) {
            usleep(10000);
        }
    }
    if (got == 0) {
        kill(pid, SIGKILL);
        got = wait4(pid, &status, 0, &ru);
    }
    close(child.in);
    close(sender);
    close(receiver);
    if (got == pid) {
        double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (result.received > 0) {
            result.cpuUsPerDatagram = cpu * 1e6 / static_cast<double>(result.received);
        }
    }
    if (records) {
        result.logBytes = fileSize(log);
        result.pcapBytes = fileSize(pcap);
        result.jsonBytes = fileSize(json);
        unlink(log.c_str());
        unlink(pcap.c_str());
        unlink(json.c_str());
    }
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 20000;
    long repeats = argc > 2 ? strtol(argv[2], nullptr, 10) : 5;
    std::string parent = argc > 3 ? argv[3] : "/tmp";
    if (count <= 0 || repeats <= 0) {
        fprintf(stderr, "usage: %s [datagrams [repeats [folder]]]\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = parent + "/tarvic-records-probe-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], pattern.c_str(), strerror(errno));
        return 1;
    }
    std::string folder = pattern;
    bool isolated = loopnet::enterPrivateNetwork();
    printf("records probe: %s, %ld datagrams of %zu bytes at %.0f/s, %ld repeats, %u cores\n",
           isolated ? "private network namespace" : "host loopback (no private namespace)", count,
           kSize, kPerSecond, repeats, static_cast<unsigned>(std::thread::hardware_concurrency()));
    printf("program: %s, records in %s\n\n", TARVIC_BINARY, folder.c_str());
    printf("%-8s %8s %9s %12s %5s %12s %12s %10s\n", "records", "repeat", "received",
           "cpu us/dgram", "exit", "log bytes", "pcap bytes", "json bytes");
    std::vector<double> cpu[2];
    std::vector<double> pairRuns[2];  // in the order of the repeats
    long missing[2] = {0, 0};
    for (long r = 0; r < repeats; ++r) {
        // Each repeat changes which of the two goes first.
        for (int k = 0; k < 2; ++k) {
            bool on = (r + k) % 2 == 1;
            Run run = measure(on, count, folder);
            cpu[on ? 1 : 0].push_back(run.cpuUsPerDatagram);
            pairRuns[on ? 1 : 0].push_back(run.cpuUsPerDatagram);
            missing[on ? 1 : 0] += count - run.received;
            printf("%-8s %8ld %9ld %12.2f %5d %12lld %12lld %10lld\n", on ? "all on" : "all off",
                   r + 1, run.received, run.cpuUsPerDatagram, run.status,
                   static_cast<long long>(run.logBytes), static_cast<long long>(run.pcapBytes),
                   static_cast<long long>(run.jsonBytes));
            fflush(stdout);
        }
    }
    rmdir(folder.c_str());
    double off = median(cpu[0]);
    double on = median(cpu[1]);
    double ratio = off > 0 ? on / off : 0.0;
    std::sort(cpu[0].begin(), cpu[0].end());
    std::sort(cpu[1].begin(), cpu[1].end());
    printf("\nmedian cpu per datagram: all off %.2f us (%.2f-%.2f), all on %.2f us (%.2f-%.2f)\n",
           off, cpu[0].front(), cpu[0].back(), on, cpu[1].front(), cpu[1].back());
    // The runs of one repeat are next to each other in time: their ratio
    // sees the least of the machine's drift.
    std::vector<double> pairs;
    for (long r = 0; r < repeats; ++r) {
        if (pairRuns[0][r] > 0) {
            pairs.push_back(pairRuns[1][r] / pairRuns[0][r]);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    if (!pairs.empty()) {
        printf("ratio on/off within each repeat: median %.3f (%.3f-%.3f)\n", median(pairs),
               pairs.front(), pairs.back());
    }
    printf("not received: all off %ld, all on %ld\n", missing[0], missing[1]);
    printf("ratio on/off %.3f (target <= 1.20: %s)\n", ratio,
           ratio > 0 && ratio <= 1.20 ? "met" : "NOT met");
    return 0;
}
