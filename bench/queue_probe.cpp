// What the queue model costs in the real program.
//  depth: CPU time per datagram with 100000 datagrams in the delay line
//    (1-byte datagrams at 10000/s, -d 10) beside 100 (-d 0.01), on a link
//    of --rate=1gbit --queue=packets=100000 that never holds one waiting;
//    the two take turns, and the figure is the ratio of their medians.
//  load: 1472-byte datagrams through --rate=1gbit -d 0.02
//    --queue=bytes=4000000 at rising offered rates: loss as tarvic, the
//    kernel and the receiver count it, the output rate beside the offered,
//    and the program's peak resident memory (VmHWM) beside the bytes in
//    flight plus 8 MiB.
//  trace: 1472-byte datagrams at 7900/s (94.8 Mb/s of IP packet) through
//    --rate=100mbit beside two traces of a 100 Mb/s mean, made here: a
//    constant one (8 or 9 opportunities a millisecond) and the shipped
//    lte-like one scaled up, its shape kept; --queue=bytes=4000000 on all.
//    The three take turns; the figure is CPU time per datagram tarvic read,
//    each trace's median over the rate's. The scaled trace dips below the
//    offered load and drops there (the drops are shown): the constant one
//    is the like-for-like figure.
//  aqm: 1472-byte datagrams at twice a --rate=100mbit link's rate through
//    droptail, codel, codel,ecn and pie, each with packets=200, taking
//    turns: CPU time per datagram offered, each kind's over droptail's.
// The buffer model's relay figures are relay_probe's.
//
// Usage: queue_probe [--only depth|load|trace|aqm] [--repeats N] [--seconds S]
//        [--rates R1,R2,...] (datagrams a second; default 20000,40000,60000,80000)
//
// Everything runs in a network namespace of its own when one can be made,
// so the traffic stays on loopback.
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopnet.h"
#include "relaykit.h"

namespace {

using relaykit::Child;
using relaykit::Ended;
using relaykit::Receiver;

const long long kMs = 1000000;

struct Settings {
    bool depth = true;
    bool load = true;
    bool trace = true;
    bool aqm = true;
    int repeats = 1;
    double depthSeconds = 15;
    double loadSeconds = 5;
    std::vector<double> rates = {20000, 40000, 60000, 80000};
};

// The peak resident set of a running process, in bytes; -1 when unknown.
long peakResident(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            return std::atol(line.c_str() + 6) * 1024;
        }
    }
    return -1;
}

struct Outcome {
    bool ready = false;
    long sent = 0;
    long received = 0;
    double offered = 0;  // datagrams a second, as sent
    double output = 0;   // datagrams a second, as received
    long congestion = -1;
    long memoryDrops = -1;
    long readByTarvic = -1;  // its report's received packets
    long kernelDrops = 0;  // tarvic's input socket
    long snmpDrops = 0;    // the whole namespace: RcvbufErrors
    long peakBytes = -1;
    double cpuUs = 0;  // per datagram received
    int status = -1;
};

Outcome runOnce(const relaykit::Pace &pace, const std::vector<std::string> &link,
                long long delayNs) {
    Outcome o;
    std::vector<uint16_t> ports = relaykit::freePorts(2);
    uint16_t senderPort = 0;
    uint16_t receiverPort = 0;
    int sender = loopnet::udpSocketOn("127.0.0.1", 0, &senderPort);
    int receiver = loopnet::udpSocketOn("127.0.0.1", 0, &receiverPort);
    if (ports.empty() || sender < 0 || receiver < 0) {
        fprintf(stderr, "queue_probe: no sockets for a run\n");
        exit(1);
    }
    relaykit::setReceiveBuffer(receiver, 32 << 20);
    std::vector<std::string> args = {
        "-p", std::to_string(ports[0]) + ":" + std::to_string(ports[1]),
        "-i", "127.0.0.1:" + std::to_string(senderPort),
        "-o", "127.0.0.1:" + std::to_string(receiverPort),
        "-d", relaykit::delayArgument(delayNs)};
    args.insert(args.end(), link.begin(), link.end());
    Child relay = relaykit::startTarvic(args);
    std::vector<relaykit::Arrival> arrivals;
    {
        Receiver rx(receiver);
        struct sockaddr_in to = loopnet::loopbackAddress(ports[0]);
        if (delayNs < 1000 * kMs) {
            o.ready = relaykit::waitReady(sender, &to, rx);
        } else {
            // A warm-up datagram would take the whole delay to come through:
            // the program is up once its input socket is bound.
            for (int i = 0; i < 300 && !o.ready; ++i) {
                o.ready = relaykit::udpSocket(ports[0]).drops >= 0;
                usleep(10000);
            }
            usleep(100000);
        }
        if (o.ready) {
            long snmpBefore = relaykit::snmpUdp("RcvbufErrors");
            long kernelBefore = std::max(0L, relaykit::udpSocket(ports[0]).drops);
            relaykit::Sent sent = relaykit::sendPaced(sender, &to, pace);
            o.sent = sent.datagrams;
            double seconds = static_cast<double>(sent.lastNs - sent.firstNs) / 1e9;
            o.offered = seconds > 0 ? static_cast<double>(sent.datagrams) / seconds : 0;
            rx.waitDelivered(sent.datagrams, sent.lastNs, delayNs, 300);
            o.peakBytes = peakResident(relay.pid);
            o.kernelDrops = std::max(0L, relaykit::udpSocket(ports[0]).drops) - kernelBefore;
            o.snmpDrops = relaykit::snmpUdp("RcvbufErrors") - snmpBefore;
        }
        rx.finish();
        arrivals = std::move(rx.arrivals);
        o.received = rx.untimed + relaykit::distinctSeqs(arrivals);
    }
    Ended e = relaykit::stop(relay);
    close(sender);
    close(receiver);
    o.status = e.status;
    o.congestion = relaykit::reportSum(e.output, "Dropped by congestion: ");
    o.memoryDrops = relaykit::reportSum(e.output, "Dropped at the memory ceiling: ");
    o.readByTarvic = relaykit::reportSum(e.output, "received: ");
    if (arrivals.size() > 1) {
        int64_t first = arrivals.front().rxNs;
        int64_t last = arrivals.front().rxNs;
        for (const relaykit::Arrival &a : arrivals) {
            first = std::min(first, a.rxNs);
            last = std::max(last, a.rxNs);
        }
        if (last > first) {
            o.output = static_cast<double>(arrivals.size() - 1) * 1e9 /
                       static_cast<double>(last - first);
        }
    }
    if (o.received > 0 && e.cpuSec >= 0) {
        o.cpuUs = e.cpuSec * 1e6 / static_cast<double>(o.received);
    }
    return o;
}

const std::vector<std::string> kDepthLink = {"--rate=1gbit", "--queue=packets=100000"};

void depthSection(const Settings &s) {
    printf("depth: 1-byte datagrams at 10000/s for %.0f s, %s\n", s.depthSeconds,
           "--rate=1gbit --queue=packets=100000");
    relaykit::Pace pace;
    pace.size = 1;
    pace.perSecond = 10000;
    pace.count = static_cast<long>(s.depthSeconds * pace.perSecond);
    std::vector<double> deep;
    std::vector<double> shallow;
    for (int r = 0; r < s.repeats; ++r) {
        Outcome a = runOnce(pace, kDepthLink, 10000 * kMs);
        Outcome b = runOnce(pace, kDepthLink, 10 * kMs);
        printf("  repeat %d: -d 10 (100000 held) %.2f us/datagram, %ld of %ld received;"
               " -d 0.01 (100 held) %.2f us/datagram, %ld of %ld received\n",
               r + 1, a.cpuUs, a.received, a.sent, b.cpuUs, b.received, b.sent);
        if (a.received > 0 && b.received > 0) {
            deep.push_back(a.cpuUs);
            shallow.push_back(b.cpuUs);
        }
    }
    if (deep.empty()) {
        printf("  no complete run\n\n");
        return;
    }
    relaykit::Range d = relaykit::rangeOf(deep);
    relaykit::Range h = relaykit::rangeOf(shallow);
    double ratio = d.median / h.median;
    printf("  CPU per datagram, 100000 held / 100 held: %.2f / %.2f us = %.2fx (target <= 1.2x: "
           "%s)\n\n",
           d.median, h.median, ratio, ratio <= 1.2 ? "met" : "NOT met");
}

void loadSection(const Settings &s) {
    printf("load: 1472-byte datagrams, %.0f s each, --rate=1gbit -d 0.02 --queue=bytes=4000000\n",
           s.loadSeconds);
    printf("  %9s %9s %9s %7s %7s %7s %7s %8s %9s %9s %6s\n", "offered/s", "output/s", "Mbit/s",
           "lost", "cong", "kernel", "snmp", "us/dg", "VmHWM", "bound", "within");
    for (double rate : s.rates) {
        relaykit::Pace pace;
        pace.size = 1472;
        pace.perSecond = rate;
        pace.count = static_cast<long>(s.loadSeconds * rate);
        pace.batch = rate > 30000 ? 4 : 1;
        Outcome o = runOnce(pace, {"--rate=1gbit", "--queue=bytes=4000000"}, 20 * kMs);
        // What the delay line holds at the offered rate, plus the queue's
        // limit when datagrams wait.
        double inFlight = o.offered * 1472 * 0.02;
        double bound = inFlight + 8.0 * 1024 * 1024;
        printf("  %9.0f %9.0f %9.1f %7ld %7ld %7ld %7ld %8.2f %8.1fM %8.1fM %6s\n", o.offered,
               o.output, o.output * 1472 * 8 / 1e6, o.sent - o.received, o.congestion,
               o.kernelDrops, o.snmpDrops, o.cpuUs, o.peakBytes / 1048576.0, bound / 1048576.0,
               o.peakBytes >= 0 && o.peakBytes <= bound ? "yes" : "NO");
    }
    printf("\n");
}

// ---------------------------------------------------------------------------
// A link on a trace beside one at a constant rate

const double kTraceMeanBits = 100e6;
const int kOpportunityBits = 1504 * 8;

// The millisecond form of per-millisecond capacities (bits), an opportunity
// each time 1504 more bytes have passed, the fraction carried; the last
// millisecond has one, so that the period is whole.
bool writeTrace(const std::string &path, const std::vector<double> &bitsPerMs) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    double credit = 0;
    long last = 0;
    for (size_t ms = 1; ms <= bitsPerMs.size(); ++ms) {
        credit += bitsPerMs[ms - 1];
        while (credit >= kOpportunityBits) {
            fprintf(f, "%zu\n", ms);
            credit -= kOpportunityBits;
            last = static_cast<long>(ms);
        }
    }
    if (last != static_cast<long>(bitsPerMs.size())) {
        fprintf(f, "%zu\n", bitsPerMs.size());
    }
    return fclose(f) == 0;
}

// The shipped lte-like trace's opportunities per millisecond, scaled to a
// mean of kTraceMeanBits; empty when it cannot be read.
std::vector<double> scaledLte() {
    std::ifstream in(std::string(TARVIC_SOURCE_DIR) + "/traces/lte-like.trace");
    std::vector<double> perMs;
    for (long t; in >> t;) {
        if (t < 1) {
            continue;
        }
        if (perMs.size() < static_cast<size_t>(t)) {
            perMs.resize(static_cast<size_t>(t), 0);
        }
        perMs[static_cast<size_t>(t) - 1] += kOpportunityBits;
    }
    double total = 0;
    for (double b : perMs) {
        total += b;
    }
    if (perMs.empty() || total <= 0) {
        return {};
    }
    const double scale = kTraceMeanBits * static_cast<double>(perMs.size()) / 1000 / total;
    for (double &b : perMs) {
        b *= scale;
    }
    return perMs;
}

// Links that take turns under one load, repeat after repeat; each figure is
// the median CPU time per datagram that tarvic read, and the first link is
// the floor the others are measured against (target <= 1.2x).
struct Contender {
    std::string name;
    std::vector<std::string> link;
    std::vector<double> cpuUs;
};

// perOffered: per datagram sent to tarvic instead, where the kinds compared
// drop at different steps and so report different counts as read.
void compareContenders(const Settings &s, const relaykit::Pace &pace,
                       std::vector<Contender> *contenders, bool perOffered = false) {
    printf("  %-8s %-16s %9s %9s %9s %7s %8s\n", "repeat", "link", "read", "delivered", "output/s",
           "cong", perOffered ? "us/sent" : "us/read");
    for (int r = 0; r < s.repeats; ++r) {
        for (Contender &c : *contenders) {
            Outcome o = runOnce(pace, c.link, 10 * kMs);
            const long per = perOffered ? o.sent : o.readByTarvic;
            const double perRead = per > 0 ? o.cpuUs * static_cast<double>(o.received) /
                                                 static_cast<double>(per)
                                           : 0.0;
            printf("  %-8d %-16s %9ld %9ld %9.0f %7ld %8.2f\n", r + 1, c.name.c_str(),
                   o.readByTarvic, o.received, o.output, o.congestion, perRead);
            if (per > 0 && o.status == 0) {
                c.cpuUs.push_back(perRead);
            }
        }
    }
    const Contender &first = contenders->front();
    if (first.cpuUs.empty()) {
        printf("  no complete run of %s\n\n", first.name.c_str());
        return;
    }
    const double floor = relaykit::rangeOf(first.cpuUs).median;
    for (size_t i = 1; i < contenders->size(); ++i) {
        const Contender &c = (*contenders)[i];
        if (c.cpuUs.empty()) {
            printf("  %s: no complete run\n", c.name.c_str());
            continue;
        }
        const relaykit::Range t = relaykit::rangeOf(c.cpuUs);
        const double ratio = t.median / floor;
        printf("  CPU per datagram %s, %s / %s: %.2f / %.2f us = %.2fx (runs %.2f to %.2f us;"
               " target <= 1.2x: %s)\n",
               perOffered ? "offered" : "read", c.name.c_str(), first.name.c_str(), t.median, floor,
               ratio, t.low, t.high,
               ratio <= 1.2 ? "met" : "NOT met");
    }
    printf("\n");
}

// CoDel and PIE beside droptail in the program: a 100 Mb/s link offered
// twice its rate, so that half the datagrams are judged and dropped.
void aqmSection(const Settings &s) {
    std::vector<Contender> contenders;
    for (const char *kind : {"droptail", "codel", "codel,ecn", "pie"}) {
        contenders.push_back(
            {kind, {"--rate=100mbit", std::string("--queue=") + kind + ",packets=200"}, {}});
    }
    relaykit::Pace pace;
    pace.size = 1472;
    pace.perSecond = 17000;
    pace.count = static_cast<long>(s.loadSeconds * pace.perSecond);
    pace.batch = 4;
    printf("aqm: 1472-byte datagrams at %.0f/s (twice the link) for %.0f s, --rate=100mbit -d 0.01"
           " --queue=KIND,packets=200\n",
           pace.perSecond, s.loadSeconds);
    compareContenders(s, pace, &contenders, true);
}

void traceSection(const Settings &s) {
    char dirName[] = "/tmp/queue_probe.XXXXXX";
    if (mkdtemp(dirName) == nullptr) {
        perror("queue_probe: mkdtemp");
        return;
    }
    const std::string constPath = std::string(dirName) + "/const-100mbit.trace";
    const std::string ltePath = std::string(dirName) + "/lte-100mbit.trace";
    const std::vector<double> lte = scaledLte();
    if (!writeTrace(constPath, std::vector<double>(1000, kTraceMeanBits / 1000)) || lte.empty() ||
        !writeTrace(ltePath, lte)) {
        fprintf(stderr, "queue_probe: the traces could not be made in %s\n", dirName);
        return;
    }
    const std::string queue = "--queue=bytes=4000000";
    std::vector<Contender> contenders = {{"--rate=100mbit", {"--rate=100mbit", queue}, {}},
                                         {"constant trace", {"--trace=" + constPath, queue}, {}},
                                         {"lte-like x13", {"--trace=" + ltePath, queue}, {}}};
    relaykit::Pace pace;
    pace.size = 1472;
    pace.perSecond = 7900;
    pace.count = static_cast<long>(s.loadSeconds * pace.perSecond);
    printf("trace: 1472-byte datagrams at %.0f/s (%.1f Mb/s of IP packet) for %.0f s, -d 0.01 %s;"
           " traces of a %.0f Mb/s mean\n",
           pace.perSecond, pace.perSecond * 1500 * 8 / 1e6, s.loadSeconds, queue.c_str(),
           kTraceMeanBits / 1e6);
    compareContenders(s, pace, &contenders);
    unlink(constPath.c_str());
    unlink(ltePath.c_str());
    rmdir(dirName);
}

[[noreturn]] void usage(const char *self) {
    fprintf(stderr,
            "usage: %s [--only depth|load|trace|aqm] [--repeats N] [--seconds S] [--rates R1,R2,...]\n",
            self);
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--only" && more) {
            std::string w = argv[++i];
            s.depth = w == "depth";
            s.load = w == "load";
            s.trace = w == "trace";
            s.aqm = w == "aqm";
        } else if (a == "--repeats" && more) {
            s.repeats = atoi(argv[++i]);
        } else if (a == "--seconds" && more) {
            s.loadSeconds = atof(argv[++i]);
        } else if (a == "--rates" && more) {
            s.rates.clear();
            std::stringstream list(argv[++i]);
            std::string r;
            while (std::getline(list, r, ',')) {
                s.rates.push_back(atof(r.c_str()));
            }
        } else {
            usage(argv[0]);
        }
    }
    if (s.repeats < 1 || s.loadSeconds <= 0 || s.rates.empty()) {
        usage(argv[0]);
    }
    signal(SIGPIPE, SIG_IGN);
    bool isolated = loopnet::enterPrivateNetwork();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("queue probe: %s, %u cores, %d repeat(s)\nprogram: %s\n\n",
           isolated ? "private network namespace" : "host loopback (no private namespace)",
           static_cast<unsigned>(std::thread::hardware_concurrency()), s.repeats, TARVIC_BINARY);
    if (s.depth) {
        depthSection(s);
    }
    if (s.load) {
        loadSection(s);
    }
    if (s.trace) {
        traceSection(s);
    }
    if (s.aqm) {
        aqmSection(s);
    }
    return 0;
}
