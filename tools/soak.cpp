// A long run under every impairment, for what no timed test can show: that
// counts stay balanced over a million datagrams and memory does not grow.
//
//   soak TARVIC [datagrams [rate]]     (defaults 1000000 and 20000 a second)
//
// It starts TARVIC on ports of its own in a private network, sends the
// datagrams from the configured sender (even sizes 0..16384) and, one in
// twenty, from a wrong sender (odd sizes, which must never arrive), samples
// the relay's resident memory every 10 s, ends the run with SIGINT and
// checks the report against what the senders sent and the receiver got.
// Exit status 0 when everything holds, 1 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childproc.h"
#include "loopnet.h"

namespace {

long long monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The number after prefix in text; -1 when prefix is missing, 0 when the
// line is one the report prints only when it is not zero.
long field(const std::string &text, const std::string &prefix, bool optional = false) {
    size_t at = text.rfind(prefix);
    if (at == std::string::npos) {
        return optional ? 0 : -1;
    }
    return std::stol(text.substr(at + prefix.size()));
}

struct Counts {
    long packets = 0;
    long long bytes = 0;
    long wrong = 0;  // arrivals of odd size: from the wrong sender
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s TARVIC [datagrams [rate]]\n", argv[0]);
        return 2;
    }
    const char *tarvic = argv[1];
    long total = argc > 2 ? atol(argv[2]) : 1000000;
    double rate = argc > 3 ? atof(argv[3]) : 20000;
    if (!loopnet::enterPrivateNetwork()) {
        fprintf(stderr, "soak: no private network; running on the machine's loopback\n");
    }
    uint16_t senderPort = 0, wrongPort = 0, receiverPort = 0;
    int sender = loopnet::udpSocketOn("127.0.0.1", 0, &senderPort);
    int wrong = loopnet::udpSocketOn("127.0.0.1", 0, &wrongPort);
    int receiver = loopnet::udpSocketOn("127.0.0.1", 0, &receiverPort);
    int big = 8 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    std::pair<uint16_t, uint16_t> ports = loopnet::twoFreeUdpPorts();
    if (sender < 0 || wrong < 0 || receiver < 0 || ports.first == 0) {
        fprintf(stderr, "soak: no sockets\n");
        return 1;
    }
    std::string p = std::to_string(ports.first) + ":" + std::to_string(ports.second);
    std::string src = "127.0.0.1:" + std::to_string(senderPort);
    std::string dst = "127.0.0.1:" + std::to_string(receiverPort);
    childproc::Plan plan;
    plan.path = tarvic;
    plan.argv = {tarvic, "-p", p,    "-i", src,   "-o", dst,  "-s", "50000", "-q", "16384",
                 "-d",   "0.002", "-J", "20", "-L", "5", "-C", "0.3", "-U", "0.05", "-B",
                 "100",  "-O", "5", "-e", "3"};
    plan.in.kind = childproc::Kind::Pipe;
    plan.out.kind = childproc::Kind::Pipe;
    childproc::Started child = childproc::start(plan);
    if (child.pid < 0) {
        return 1;
    }
    pid_t pid = child.pid;
    // The report may be long; read it all the time so the relay never waits.
    std::string report;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(child.out, buf, sizeof buf)) > 0) {
            report.append(buf, static_cast<size_t>(n));
        }
    });
    std::atomic<bool> receiving{true};
    Counts got;
    std::thread sink([&] {
        static char buf[65536];
        while (receiving.load()) {
            struct pollfd pfd = {receiver, POLLIN, 0};
            if (poll(&pfd, 1, 100) != 1) {
                continue;
            }
            ssize_t n;
            while ((n = recv(receiver, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
                got.packets += 1;
                got.bytes += n;
                got.wrong += n % 2;
            }
        }
    });
    usleep(300000);

    struct sockaddr_in to = loopnet::loopbackAddress(ports.first);
    static char payload[16385];
    memset(payload, 'x', sizeof payload);
    unsigned x = 12345;
    long sentRight = 0, sentWrong = 0;
    std::vector<long> rss;
    long long start = monotonicNs();
    long long step = static_cast<long long>(1e9 / rate);
    long long nextSample = start;
    for (long i = 0; i < total; ++i) {
        long long due = start + i * step;
        while (monotonicNs() < due) {
            struct timespec ts = {0, 20000};
            nanosleep(&ts, nullptr);
        }
        x = x * 1103515245u + 12345u;
        // Mostly small datagrams, now and then a large one, an empty one.
        size_t len = (x >> 8) % 64 == 0 ? (x >> 12) % 16385 : (x >> 12) % 200;
        bool fromWrong = (x >> 4) % 20 == 0;
        if (fromWrong) {
            len |= 1;
            len = len > 16383 ? 16383 : len;
            sentWrong += sendto(wrong, payload, len, 0, reinterpret_cast<struct sockaddr *>(&to),
                                sizeof to) >= 0;
        } else {
            len &= ~static_cast<size_t>(1);
            sentRight += sendto(sender, payload, len, 0, reinterpret_cast<struct sockaddr *>(&to),
                                sizeof to) >= 0;
        }
        if (monotonicNs() >= nextSample) {
            rss.push_back(rssKiB(pid));
            printf("soak: %ld datagrams sent, relay RSS %ld KiB\n", i, rss.back());
            fflush(stdout);
            nextSample += 10000000000LL;
        }
    }
    double seconds = static_cast<double>(monotonicNs() - start) * 1e-9;
    usleep(500000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(child.in);
    reader.join();
    usleep(200000);
    receiving = false;
    sink.join();

    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    long received = field(report, "      received: ");
    long sent = field(report, "      send    : ");
    long failed = field(report, "      failed  : ", true);
    long buffered = field(report, "      buffered: ", true);
    long rejected = field(report, "Rejected from invalid host: ");
    long congested = field(report, "Dropped by congestion: ");
    long kernel = field(report, "Dropped by the kernel: ", true);
    long lost = field(report, "    Random packet loss: ");
    long long sentBytes = 0;
    {
        size_t at = report.rfind("      send    : ");
        if (at != std::string::npos) {
            sentBytes = std::stoll(report.substr(report.find("with ", at) + 5));
        }
    }
    printf("soak: %ld datagrams in %.1f s (%ld from the wrong sender)\n", sentRight + sentWrong,
           seconds, sentWrong);
    printf(
        "soak: report: received %ld sent %ld lost %ld failed %ld buffered %ld rejected %ld "
        "congestion %ld kernel %ld\n",
        received, sent, lost, failed, buffered, rejected, congested, kernel);
    printf("soak: receiver got %ld datagrams, %lld bytes, %ld of odd size\n", got.packets,
           got.bytes, got.wrong);
    auto check = [&](bool holds, const char *what) {
        if (!holds) {
            printf("soak: FAILED: %s\n", what);
            ok = false;
        }
    };
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the relay ended with status 0");
    check(received >= 0 && sent >= 0 && rejected >= 0 && congested >= 0 && lost >= 0,
          "the report has every figure");
    check(sentRight + sentWrong == rejected + congested + received + kernel,
          "sent by the senders = rejected + congestion + received + kernel drops");
    check(received == sent + lost + failed + buffered,
          "received = sent + lost + failed + buffered");
    check(got.packets == sent && got.bytes == sentBytes,
          "the receiver got what the relay sent, in packets and bytes");
    check(got.wrong == 0, "nothing from the wrong sender arrived");
    // After a warm-up of the first three samples, memory must not grow.
    if (rss.size() >= 5) {
        long settled = rss[2];
        long last = rss.back();
        printf("soak: RSS after warm-up %ld KiB, at the end %ld KiB\n", settled, last);
        check(last <= settled + 512, "resident memory does not grow after warm-up");
    } else {
        printf("soak: run too short to judge memory (%zu samples)\n", rss.size());
    }
    printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
