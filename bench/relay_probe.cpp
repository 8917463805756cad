// Figures for the relay on loopback, each beside a floor measured in the
// same run, the relays taking turns in every repeat:
//
//   depth    CPU per datagram with 0, 100, 500, 1000 and 2000 datagrams held
//            (1-byte datagrams at 10000/s, the depth set by -d), beside a
//            delayed relay of our own that holds them in a ring;
//   rate     64-byte datagrams offered at 20000/s .. 130000/s: what was lost
//            anywhere (the kernel, tarvic's buffer, on the way), beside the
//            bare relay given the same receive buffer;
//   regress  512-byte datagrams at 10000/s: CPU per datagram beside the bare
//            relay, departure lateness beside the delayed relay;
//   echo     (--echo; needs tarvic's --return) a client and an echo server
//            talking through both directions of tarvic, beside two delayed
//            relays.
//
// tarvic always runs as `-s 50000 -q 16384` with no impairment. CPU time is
// the user + system time of the relay's process over its whole life
// (wait4()); lateness is the receiver's kernel time stamp minus the departure
// that the relay should compute, taking the send time as the arrival.
//
// Usage: relay_probe [--quick] [--repeats N] [--rcvbuf BYTES] [--only LIST] [--echo]
//        relay_probe --selftest
//   --quick      short runs and one repeat: a smoke run of well under a minute
//   --repeats N  runs of every figure (default 3); medians and ranges printed
//   --rcvbuf B   receive buffer of our own relays (default 8 MiB, past the
//                system's limit when allowed; 0: the system's default)
//   --only LIST  comma-separated sections among depth,rate,regress,echo
//   --echo       add the echo section
//   --selftest   checks that the probe's relays and counts add up; exit 1 if not
//
// Everything runs in a network namespace of its own when one can be made,
// so the traffic stays on loopback and the kernel's counters are ours alone.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopnet.h"
#include "relaykit.h"

namespace {

using relaykit::Arrival;
using relaykit::Child;
using relaykit::Ended;
using relaykit::Pace;
using relaykit::Range;
using relaykit::Receiver;
using relaykit::Spread;

// The probe's own receiving sockets get far more than any relay, so that
// what goes missing is never lost at the receiver.
constexpr int kProbeBuffer = 16 << 20;
constexpr long long kMs = 1000000LL;

// Whether the probe has a network of its own: only then are the kernel's
// namespace-wide counters the probe's alone.
bool isolated = false;

// tarvic's link in every run: its fastest link and largest buffer.
constexpr long long kLinkKbps = 50000;
const std::vector<std::string> kLink = {"-s", "50000", "-q", "16384"};

struct Settings {
    int repeats = 3;
    int rcvbuf = 8 << 20;
    bool quick = false;
    long depthCount = 20000;  // 2 s at 10000/s
    double rateSeconds = 1.0;
    long regressCount = 20000;
    long echoCount = 20000;
};

enum class Kind { Bare, Delayed, Tarvic };

const char *kindName(Kind k) {
    switch (k) {
        case Kind::Bare:
            return "bare";
        case Kind::Delayed:
            return "delayed";
        case Kind::Tarvic:
            break;
    }
    return "tarvic";
}

// ---------------------------------------------------------------------------
// Departure times

// The departure that tarvic computes for each datagram in turn: the link is
// free again one serialisation time (whole microseconds) after it was last
// free, and a datagram leaves at the later of that and its arrival plus the
// delay. At 50000 kb/s the link is faster than the default 10 Mb/s Ethernet,
// so no transmission delay is added.
class LinkClock {
   public:
    long long due(long long arrivalNs, size_t size, long long delayNs) {
        long long intervalNs = static_cast<long long>(size) * 8000 / kLinkKbps * 1000;
        if (!started_) {
            linkFreeNs_ = arrivalNs - intervalNs;
            started_ = true;
        }
        linkFreeNs_ += intervalNs;
        return std::max(linkFreeNs_, arrivalNs + delayNs);
    }

   private:
    bool started_ = false;
    long long linkFreeNs_ = 0;
};

struct Lateness {
    std::vector<double> us;
    long early = 0;  // arrived before it was due
};

// One leg (or two, for an echo) of each timed datagram, in sequence order.
// A reply's arrival at the return link is taken as its request's departure:
// the echo's own turn-around then counts as lateness, for tarvic and the
// floor alike.
Lateness latenessOf(std::vector<Arrival> a, Kind kind, size_t size, long long delayNs, int legs) {
    std::sort(a.begin(), a.end(), [](const Arrival &x, const Arrival &y) { return x.seq < y.seq; });
    Lateness l;
    std::vector<LinkClock> clocks(static_cast<size_t>(legs));
    for (const Arrival &x : a) {
        long long due = x.sentNs;
        for (LinkClock &c : clocks) {
            due = kind == Kind::Tarvic ? c.due(due, size, delayNs) : due + delayNs;
        }
        if (x.rxNs < due) {
            l.early += 1;
        }
        l.us.push_back(static_cast<double>(x.rxNs - due) / 1000.0);
    }
    return l;
}

// ---------------------------------------------------------------------------
// One measured run

struct Trial {
    Kind kind = Kind::Bare;
    long long delayNs = 0;
    Pace pace;
    std::vector<std::string> link = kLink;
};

struct Outcome {
    bool ready = false;
    long sent = 0;
    long received = 0;     // distinct measured datagrams at the receiver
    long relayKernel = 0;  // dropped by the kernel at the relay's receiving sockets
    long otherKernel = 0;  // by the kernel elsewhere in the namespace
    long probeKernel = 0;  // at the probe's receiver: then the run measures nothing
    long congestion = -1;  // tarvic's own count; -1 for our relays
    long relayed = 0;      // datagrams that the relay processes handled, for CPU
    double offered = 0;    // the rate the sender kept
    double cpuUs = 0;
    int status = -1;
    int sendErrno = 0;
    relaykit::OwnCounts own;
    Lateness late;
    Spread spread;
    bool inOrder = true;
    std::string output;

    long missing() const {
        return sent - received;
    }
    long kernel() const {
        return relayKernel + otherKernel;
    }
    bool clean() const {
        return ready && missing() == 0 && kernel() == 0 && congestion <= 0 && probeKernel == 0;
    }
};

std::vector<std::string> tarvicArgs(uint16_t readPort, uint16_t writPort, uint16_t source,
                                    uint16_t dest, long long delayNs,
                                    const std::vector<std::string> &link) {
    std::vector<std::string> args = {
        "-p", std::to_string(readPort) + ":" + std::to_string(writPort),
        "-i", "127.0.0.1:" + std::to_string(source),
        "-o", "127.0.0.1:" + std::to_string(dest)};
    args.insert(args.end(), link.begin(), link.end());
    if (delayNs > 0) {
        args.push_back("-d");
        args.push_back(relaykit::delayArgument(delayNs));
    }
    return args;
}

double offeredRate(const relaykit::Sent &s) {
    double seconds = static_cast<double>(s.lastNs - s.firstNs) / 1e9;
    return seconds > 0 ? static_cast<double>(s.datagrams) / seconds : 0.0;
}

bool seqsAscend(const std::vector<Arrival> &a) {
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i].seq <= a[i - 1].seq) {
            return false;
        }
    }
    return true;
}

// After the traffic: the kernel's drop counts, read while the sockets are
// still open. The sockets' own counters say where; the namespace's total
// catches a drop anywhere else.
void countKernelDrops(Outcome *o, const std::vector<uint16_t> &relayPorts, uint16_t probePort,
                      long snmpBefore) {
    for (uint16_t port : relayPorts) {
        o->relayKernel += std::max(0L, relaykit::udpSocket(port).drops);
    }
    o->probeKernel = std::max(0L, relaykit::udpSocket(probePort).drops);
    long after = relaykit::snmpUdp("RcvbufErrors");
    if (isolated && snmpBefore >= 0 && after >= 0) {
        o->otherKernel = std::max(0L, after - snmpBefore - o->relayKernel - o->probeKernel);
    }
}

// Waits for the traffic to come through. A relay that fell behind may stall
// for longer than the quiet spell with datagrams still waiting in its
// sockets: those are not lost, so wait on while any are.
void waitDrained(const Receiver &rx, const relaykit::Sent &sent, long long holdNs,
                 const std::vector<uint16_t> &relayPorts) {
    long long giveUp = relaykit::nowNs(CLOCK_MONOTONIC) + 10000 * kMs;
    for (;;) {
        rx.waitDelivered(sent.datagrams, sent.lastNs, holdNs, 150);
        bool queued = false;
        for (uint16_t port : relayPorts) {
            queued = queued || relaykit::udpSocket(port).queuedBytes > 0;
        }
        if (!queued || rx.measured() >= sent.datagrams ||
            relaykit::nowNs(CLOCK_MONOTONIC) > giveUp) {
            return;
        }
    }
}

// Traffic from the sender through the relay to the receiver, one way.
Outcome runTrial(const Trial &t, const Settings &s) {
    Outcome o;
    std::vector<uint16_t> ports = relaykit::freePorts(2);  // the relay's two ports
    uint16_t senderPort = 0;
    uint16_t receiverPort = 0;
    int sender = loopnet::udpSocketOn("127.0.0.1", 0, &senderPort);
    int receiver = loopnet::udpSocketOn("127.0.0.1", 0, &receiverPort);
    if (ports.empty() || sender < 0 || receiver < 0) {
        fprintf(stderr, "relay_probe: no sockets for a run\n");
        exit(1);
    }
    relaykit::setReceiveBuffer(receiver, kProbeBuffer);
    Child relay;
    switch (t.kind) {
        case Kind::Bare:
            relay = relaykit::startBare(ports[0], receiverPort, s.rcvbuf);
            break;
        case Kind::Delayed:
            relay = relaykit::startDelayed(ports[0], receiverPort, t.delayNs, s.rcvbuf);
            break;
        case Kind::Tarvic:
            relay = relaykit::startTarvic(
                tarvicArgs(ports[0], ports[1], senderPort, receiverPort, t.delayNs, t.link));
            break;
    }
    std::vector<Arrival> arrivals;
    {
        Receiver rx(receiver);
        struct sockaddr_in to = loopnet::loopbackAddress(ports[0]);
        o.ready = relaykit::waitReady(sender, &to, rx);
        if (o.ready) {
            long snmpBefore = relaykit::snmpUdp("RcvbufErrors");
            relaykit::Sent sent = relaykit::sendPaced(sender, &to, t.pace);
            o.sent = sent.datagrams;
            o.sendErrno = sent.errors;
            o.offered = offeredRate(sent);
            waitDrained(rx, sent, t.delayNs, {ports[0]});
            rx.finish();
            countKernelDrops(&o, {ports[0]}, receiverPort, snmpBefore);
        }
        rx.finish();
        arrivals = std::move(rx.arrivals);
        o.received = rx.untimed + relaykit::distinctSeqs(arrivals);
    }
    Ended e = relaykit::stop(relay);
    close(sender);
    close(receiver);
    o.status = e.status;
    o.own = e.counts;
    o.output = e.output;
    if (t.kind == Kind::Tarvic) {
        o.congestion = relaykit::reportSum(e.output, "Dropped by congestion: ");
    }
    o.relayed = o.received;
    if (o.relayed > 0 && e.cpuSec >= 0) {
        o.cpuUs = e.cpuSec * 1e6 / static_cast<double>(o.relayed);
    }
    o.inOrder = seqsAscend(arrivals);
    o.late = latenessOf(arrivals, t.kind, t.pace.size, t.delayNs, 1);
    o.spread = relaykit::spreadOf(o.late.us);
    if (!o.ready) {
        fprintf(stderr, "relay_probe: the %s relay did not come up (exit %d)\n%s", kindName(t.kind),
                o.status, o.output.c_str());
    }
    return o;
}

// A client sends through the relay to an echo server, and the replies come
// back through it: tarvic with --return, or two delayed relays, one per
// direction. CPU is that of the relay processes per datagram relayed, each
// direction counted.
Outcome runEcho(Kind kind, long long delayNs, const Pace &pace, const Settings &s) {
    Outcome o;
    std::vector<uint16_t> ports = relaykit::freePorts(3);  // relay in, relay out, echo
    uint16_t clientPort = 0;
    int client = loopnet::udpSocketOn("127.0.0.1", 0, &clientPort);
    if (ports.empty() || client < 0) {
        fprintf(stderr, "relay_probe: no sockets for a run\n");
        exit(1);
    }
    relaykit::setReceiveBuffer(client, kProbeBuffer);
    struct sockaddr_in in = loopnet::loopbackAddress(ports[0]);
    const struct sockaddr_in *to = &in;
    Child forward;
    Child back;
    Child echo;
    if (kind == Kind::Tarvic) {
        echo = relaykit::startEcho(ports[2], 0, s.rcvbuf);
        std::vector<std::string> args =
            tarvicArgs(ports[0], ports[1], clientPort, ports[2], delayNs, kLink);
        args.push_back("--return");
        forward = relaykit::startTarvic(args);
        // A connected client takes replies only from where it sends to.
        if (connect(client, reinterpret_cast<const struct sockaddr *>(&in), sizeof in) == 0) {
            to = nullptr;
        }
    } else {
        echo = relaykit::startEcho(ports[2], ports[1], s.rcvbuf);
        forward = relaykit::startDelayed(ports[0], ports[2], delayNs, s.rcvbuf);
        back = relaykit::startDelayed(ports[1], clientPort, delayNs, s.rcvbuf);
    }
    std::vector<Arrival> arrivals;
    {
        Receiver rx(client);
        o.ready = relaykit::waitReady(client, to, rx);
        if (o.ready) {
            long snmpBefore = relaykit::snmpUdp("RcvbufErrors");
            relaykit::Sent sent = relaykit::sendPaced(client, to, pace);
            o.sent = sent.datagrams;
            o.sendErrno = sent.errors;
            o.offered = offeredRate(sent);
            waitDrained(rx, sent, 2 * delayNs, {ports[0], ports[1], ports[2]});
            rx.finish();
            countKernelDrops(&o, {ports[0], ports[1]}, clientPort, snmpBefore);
        }
        rx.finish();
        arrivals = std::move(rx.arrivals);
        o.received = rx.untimed + relaykit::distinctSeqs(arrivals);
    }
    Ended f = relaykit::stop(forward);
    Ended b = relaykit::stop(back);
    Ended e = relaykit::stop(echo);
    close(client);
    o.status = f.status;
    o.output = f.output;
    o.own = e.counts;
    if (kind == Kind::Tarvic) {
        o.congestion = relaykit::reportSum(f.output, "Dropped by congestion: ");
    }
    // What reached the echo server went one way, what came back the other;
    // the warm-ups are too few to count.
    o.relayed = std::max(0L, e.counts.received) + o.received;
    double cpu = std::max(0.0, f.cpuSec) + std::max(0.0, b.cpuSec);
    if (o.relayed > 0) {
        o.cpuUs = cpu * 1e6 / static_cast<double>(o.relayed);
    }
    o.inOrder = seqsAscend(arrivals);
    o.late = latenessOf(arrivals, kind, pace.size, delayNs, 2);
    o.spread = relaykit::spreadOf(o.late.us);
    if (!o.ready) {
        fprintf(stderr, "relay_probe: the %s echo did not come up (exit %d)\n%s", kindName(kind),
                o.status, o.output.c_str());
    }
    return o;
}

// Whether this tarvic takes --return: an option it does not know ends it at
// once with status 1, while a link it accepts keeps running.
bool tarvicTakesReturn(std::string *said) {
    std::vector<uint16_t> ports = relaykit::freePorts(4);
    if (ports.empty()) {
        return false;
    }
    std::vector<std::string> args = tarvicArgs(ports[0], ports[1], ports[2], ports[3], 0, kLink);
    args.push_back("--return");
    Child c = relaykit::startTarvic(args);
    bool running = c.pid > 0;
    for (int i = 0; i < 50 && running; ++i) {
        usleep(10000);
        siginfo_t info;
        memset(&info, 0, sizeof info);
        // Looks without reaping, so that stop() still collects it.
        running =
            waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == 0;
    }
    Ended e = relaykit::stop(c);
    *said = e.output.substr(0, e.output.find('\n'));
    return running;
}

// ---------------------------------------------------------------------------
// Printing

// Over the runs that started; a run that did not is flagged where printed.
Range figureRange(const std::vector<Outcome> &runs,
                  const std::function<double(const Outcome &)> &f) {
    std::vector<double> v;
    for (const Outcome &o : runs) {
        if (o.ready) {
            v.push_back(f(o));
        }
    }
    return relaykit::rangeOf(v);
}

Range cpuRange(const std::vector<Outcome> &runs) {
    return figureRange(runs, [](const Outcome &o) { return o.cpuUs; });
}

long earlyCount(const std::vector<Outcome> &runs) {
    long early = 0;
    for (const Outcome &o : runs) {
        early += o.late.early;
    }
    return early;
}

long worst(const std::vector<Outcome> &runs, const std::function<long(const Outcome &)> &f) {
    long w = 0;
    for (const Outcome &o : runs) {
        w = std::max(w, f(o));
    }
    return w;
}

bool allClean(const std::vector<Outcome> &runs) {
    for (const Outcome &o : runs) {
        if (!o.clean()) {
            return false;
        }
    }
    return true;
}

std::string rangeText(const Range &r, const char *format) {
    char a[32];
    char b[32];
    snprintf(a, sizeof a, format, r.low);
    snprintf(b, sizeof b, format, r.high);
    return std::string(a) + "-" + b;
}

const char *kLossHeader = "    sent received  kernel   cong  missing  clean";

// What the run that lost the most sent and lost, and how many runs lost
// nothing at all.
std::string lossText(const std::vector<Outcome> &runs) {
    const Outcome *w = &runs.front();
    int clean = 0;
    for (const Outcome &o : runs) {
        if (o.missing() + o.kernel() > w->missing() + w->kernel()) {
            w = &o;
        }
        clean += o.clean() ? 1 : 0;
    }
    char cong[24] = "-";
    if (w->congestion >= 0) {
        snprintf(cong, sizeof cong, "%ld", w->congestion);
    }
    char text[96];
    snprintf(text, sizeof text, "%8ld %8ld %7ld %6s %8ld %4d/%d", w->sent, w->received, w->kernel(),
             cong, w->missing(), clean, static_cast<int>(runs.size()));
    return text;
}

// A warning when a run measured nothing the relay did.
// With noteLosses, also where a run's losses went, for tables that show only
// the count.
void flagRuns(const std::vector<Outcome> &runs, bool noteLosses = false) {
    for (const Outcome &o : runs) {
        if (noteLosses && o.ready && o.missing() > 0) {
            printf("  - a run lost %ld: %ld in the kernel, %ld as congestion\n", o.missing(),
                   o.kernel(), std::max(0L, o.congestion));
        }
        if (!o.ready) {
            printf("  ! a run did not start\n");
        } else if (o.probeKernel > 0) {
            printf("  ! the probe's receiver dropped %ld: that run is not the relay's figure\n",
                   o.probeKernel);
        } else if (o.sendErrno != 0) {
            printf("  ! sending failed: %s\n", strerror(o.sendErrno));
        } else if (o.status != 0) {
            printf("  ! the relay ended with status %d\n", o.status);
        } else if (o.missing() != o.kernel() + std::max(0L, o.congestion)) {
            printf("  ! %ld missing that no counter shows\n",
                   o.missing() - o.kernel() - std::max(0L, o.congestion));
        }
    }
}

bool measured(const std::vector<Outcome> &runs) {
    for (const Outcome &o : runs) {
        if (!o.ready || o.status != 0 || o.probeKernel > 0 || o.sendErrno != 0) {
            return false;
        }
    }
    return !runs.empty();
}

// A ratio of two positive figures; 0 when either is missing.
double ratio(double a, double b) {
    return a > 0 && b > 0 ? a / b : 0.0;
}

// A target is judged only on figures that were all measured.
enum class Verdict { Met, NotMet, NotMeasured };

Verdict judge(bool valid, bool met) {
    if (!valid) {
        return Verdict::NotMeasured;
    }
    return met ? Verdict::Met : Verdict::NotMet;
}

Verdict atMost(double r, double limit) {
    return judge(r > 0, r <= limit);
}

const char *verdictText(Verdict v) {
    switch (v) {
        case Verdict::Met:
            return "met";
        case Verdict::NotMet:
            return "NOT met";
        case Verdict::NotMeasured:
            break;
    }
    return "not measured";
}

struct Verdicts {
    std::vector<std::string> lines;
    const char *add(const char *what, Verdict v) {
        lines.push_back(std::string(what) + ": " + verdictText(v));
        return verdictText(v);
    }
};

// ---------------------------------------------------------------------------
// Sections

void depthSection(const Settings &s, Verdicts *v) {
    printf("Depth scaling: 1-byte datagrams at 10000/s, %ld per run; depth = 10000/s x -d\n",
           s.depthCount);
    struct Config {
        long held;
        Kind kind;
        std::vector<Outcome> runs;
    };
    std::vector<Config> configs;
    for (long held : {0L, 100L, 500L, 1000L, 2000L}) {
        if (held == 0) {
            configs.push_back({held, Kind::Bare, {}});
        }
        configs.push_back({held, Kind::Delayed, {}});
        configs.push_back({held, Kind::Tarvic, {}});
    }
    for (int r = 0; r < s.repeats; ++r) {
        for (Config &c : configs) {
            Trial t;
            t.kind = c.kind;
            t.delayNs = c.held * 100000LL;  // 10000/s: one held per 100 us of delay
            t.pace = {1, 10000.0, s.depthCount, 1};
            c.runs.push_back(runTrial(t, s));
        }
    }
    printf("%5s %6s %-8s %10s %13s %s\n", "held", "-d", "relay", "cpu us/dg", "(range)",
           kLossHeader);
    for (const Config &c : configs) {
        Range cpu = cpuRange(c.runs);
        printf("%5ld %6.3f %-8s %10.2f %13s %s\n", c.held, static_cast<double>(c.held) / 10000.0,
               kindName(c.kind), cpu.median, rangeText(cpu, "%.2f").c_str(),
               lossText(c.runs).c_str());
        flagRuns(c.runs);
    }
    auto median = [&](long held, Kind kind) {
        for (const Config &c : configs) {
            if (c.held == held && c.kind == kind) {
                return cpuRange(c.runs).median;
            }
        }
        return 0.0;
    };
    double grow = ratio(median(2000, Kind::Tarvic), median(100, Kind::Tarvic));
    double vsFloor = ratio(median(2000, Kind::Tarvic), median(2000, Kind::Delayed));
    printf("tarvic 2000 held / 100 held: %.2f (target <= 1.2: %s); delayed relay: %.2f\n", grow,
           v->add("depth: 2000 held <= 1.2 x 100 held", atMost(grow, 1.2)),
           ratio(median(2000, Kind::Delayed), median(100, Kind::Delayed)));
    printf("tarvic / delayed relay at 2000 held: %.2f (target <= 1.2: %s)\n", vsFloor,
           v->add("depth: 2000 held <= 1.2 x delayed relay", atMost(vsFloor, 1.2)));
    printf(
        "(sent .. missing: the run that lost the most; clean: runs that lost nothing. tarvic's "
        "queue\n holds at most 2048 datagrams)\n\n");
}

void rateSection(const Settings &s, Verdicts *v) {
    std::vector<double> rates = {20000, 40000, 60000, 80000, 90000, 100000, 110000, 130000};
    if (s.quick) {
        rates = {20000, 60000, 90000, 130000};
    }
    printf(
        "Highest clean rate: 64-byte datagrams for %.2f s per run, sent in sendmmsg() batches "
        "at 10000 batches/s;\nthe bare relay's receive buffer %d bytes asked (0: the default)\n",
        s.rateSeconds, s.rcvbuf);
    struct Config {
        double rate;
        Kind kind;
        std::vector<Outcome> runs;
    };
    std::vector<Config> configs;
    for (double rate : rates) {
        configs.push_back({rate, Kind::Bare, {}});
        configs.push_back({rate, Kind::Tarvic, {}});
    }
    for (int r = 0; r < s.repeats; ++r) {
        for (Config &c : configs) {
            Trial t;
            t.kind = c.kind;
            int batch = std::max(1, static_cast<int>(c.rate / 10000.0 + 0.5));
            t.pace = {64, c.rate, static_cast<long>(c.rate * s.rateSeconds), batch};
            c.runs.push_back(runTrial(t, s));
        }
    }
    printf("%8s %-7s %9s %10s %s\n", "offered", "relay", "kept/s", "cpu us/dg", kLossHeader);
    double cleanUpTo[2] = {0, 0};
    bool stillClean[2] = {true, true};
    bool valid = true;
    for (const Config &c : configs) {
        Range kept = figureRange(c.runs, [](const Outcome &o) { return o.offered; });
        Range cpu = cpuRange(c.runs);
        bool clean = allClean(c.runs);
        printf("%8.0f %-7s %9.0f %10.2f %s\n", c.rate, kindName(c.kind), kept.median, cpu.median,
               lossText(c.runs).c_str());
        flagRuns(c.runs);
        valid = valid && measured(c.runs);
        int k = c.kind == Kind::Tarvic ? 1 : 0;
        stillClean[k] = stillClean[k] && clean;
        if (stillClean[k]) {
            cleanUpTo[k] = c.rate;
        }
    }
    printf(
        "(kernel: the relay's socket or elsewhere in the namespace; cong: tarvic's own count;\n"
        " missing: not at the receiver; cpu per datagram received)\n");
    printf("clean (no drop in any run) at every rate up to: bare %.0f/s, tarvic %.0f/s\n",
           cleanUpTo[0], cleanUpTo[1]);
    printf(
        "(the link takes 10 us for 64 bytes, 100000 datagrams/s: above that tarvic must drop "
        "as congestion)\n");
    printf("target tarvic clean up to 90000/s: %s\n\n",
           v->add("rate: tarvic clean up to 90000/s", judge(valid, cleanUpTo[1] >= 90000)));
}

void regressSection(const Settings &s, Verdicts *v) {
    const long long delayNs = 1 * kMs;
    printf("No regression: 512-byte datagrams at 10000/s, %ld per run\n", s.regressCount);
    struct Config {
        Kind kind;
        long long delayNs;
        std::vector<Outcome> runs;
    };
    std::vector<Config> configs = {{Kind::Bare, 0, {}},
                                   {Kind::Tarvic, 0, {}},
                                   {Kind::Delayed, delayNs, {}},
                                   {Kind::Tarvic, delayNs, {}}};
    for (int r = 0; r < s.repeats; ++r) {
        for (Config &c : configs) {
            Trial t;
            t.kind = c.kind;
            t.delayNs = c.delayNs;
            t.pace = {512, 10000.0, s.regressCount, 1};
            c.runs.push_back(runTrial(t, s));
        }
    }
    printf("%-8s %6s %10s %13s %9s %9s %13s %9s %6s %8s\n", "relay", "-d", "cpu us/dg", "(range)",
           "late p50", "p99", "(range)", "max", "early", "missing");
    for (const Config &c : configs) {
        Range cpu = cpuRange(c.runs);
        Range p50 = figureRange(c.runs, [](const Outcome &o) { return o.spread.p50; });
        Range p99 = figureRange(c.runs, [](const Outcome &o) { return o.spread.p99; });
        Range max = figureRange(c.runs, [](const Outcome &o) { return o.spread.max; });
        long early = earlyCount(c.runs);
        printf("%-8s %6.3f %10.2f %13s %9.1f %9.1f %13s %9.1f %6ld %8ld\n", kindName(c.kind),
               static_cast<double>(c.delayNs) / 1e9, cpu.median, rangeText(cpu, "%.2f").c_str(),
               p50.median, p99.median, rangeText(p99, "%.1f").c_str(), max.median, early,
               worst(c.runs, [](const Outcome &o) { return o.missing(); }));
        flagRuns(c.runs, true);
    }
    double cpu = ratio(cpuRange(configs[1].runs).median, cpuRange(configs[0].runs).median);
    double held = ratio(cpuRange(configs[3].runs).median, cpuRange(configs[2].runs).median);
    auto p99 = [](const Config &c) {
        return figureRange(c.runs, [](const Outcome &o) { return o.spread.p99; }).median;
    };
    double late = ratio(p99(configs[3]), p99(configs[2]));
    long early = earlyCount(configs[1].runs) + earlyCount(configs[3].runs);
    bool valid = true;
    for (const Config &c : configs) {
        valid = valid && measured(c.runs);
    }
    printf(
        "cpu tarvic -d 0 / bare relay: %.2f (target <= 1.3: %s); held, tarvic / delayed relay: "
        "%.2f\n",
        cpu, v->add("regress: cpu <= 1.3 x bare relay", atMost(cpu, 1.3)), held);
    printf("lateness p99 tarvic / delayed relay, -d 0.001: %.2f (target <= 1.3: %s)\n", late,
           v->add("regress: lateness p99 <= 1.3 x delayed relay", atMost(late, 1.3)));
    printf("tarvic early: %ld (must be 0: %s)\n", early,
           v->add("regress: never early", judge(valid, early == 0)));
    printf(
        "(lateness in us: kernel arrival time at the receiver minus the computed departure;\n"
        " for the bare relay, minus the send time: the two loopback hops alone)\n\n");
}

void echoSection(const Settings &s, Verdicts *v) {
    const long long delayNs = 1 * kMs;
    printf("Echo: 512-byte datagrams at 10000/s each way, -d 0.001 each way, %ld per run\n",
           s.echoCount);
    std::string said;
    if (!tarvicTakesReturn(&said)) {
        printf("this tarvic does not accept --return (it said: %s): echo section skipped\n\n",
               said.c_str());
        return;
    }
    const Pace pace = {512, 10000.0, s.echoCount, 1};
    std::vector<Outcome> oneWay;
    std::vector<Outcome> echoTarvic;
    std::vector<Outcome> echoFloor;
    for (int r = 0; r < s.repeats; ++r) {
        Trial t;
        t.kind = Kind::Tarvic;
        t.delayNs = delayNs;
        t.pace = pace;
        oneWay.push_back(runTrial(t, s));
        echoTarvic.push_back(runEcho(Kind::Tarvic, delayNs, pace, s));
        echoFloor.push_back(runEcho(Kind::Delayed, delayNs, pace, s));
    }
    printf("%-34s %10s %13s %9s %9s %13s %6s %8s\n", "", "cpu us/dg", "(range)", "late p50", "p99",
           "(range)", "early", "missing");
    struct Row {
        const char *what;
        const std::vector<Outcome> *runs;
    };
    for (const Row &row :
         {Row{"tarvic one way", &oneWay}, Row{"tarvic --return, round trip", &echoTarvic},
          Row{"two delayed relays, round trip", &echoFloor}}) {
        Range cpu = cpuRange(*row.runs);
        Range p50 = figureRange(*row.runs, [](const Outcome &o) { return o.spread.p50; });
        Range p99 = figureRange(*row.runs, [](const Outcome &o) { return o.spread.p99; });
        long early = earlyCount(*row.runs);
        printf("%-34s %10.2f %13s %9.1f %9.1f %13s %6ld %8ld\n", row.what, cpu.median,
               rangeText(cpu, "%.2f").c_str(), p50.median, p99.median,
               rangeText(p99, "%.1f").c_str(), early,
               worst(*row.runs, [](const Outcome &o) { return o.missing(); }));
        flagRuns(*row.runs, true);
    }
    double perDirection = ratio(cpuRange(echoTarvic).median, cpuRange(oneWay).median);
    double vsFloor = ratio(cpuRange(echoTarvic).median, cpuRange(echoFloor).median);
    auto p99 = [](const std::vector<Outcome> &runs) {
        return figureRange(runs, [](const Outcome &o) { return o.spread.p99; }).median;
    };
    double late = ratio(p99(echoTarvic), p99(echoFloor));
    printf("(cpu per datagram relayed, each direction counted; the floor's is its two relays')\n");
    printf("cpu per direction / one way: %.2f (target <= 1.2: %s); / delayed relays: %.2f\n",
           perDirection, v->add("echo: each direction <= 1.2 x one way", atMost(perDirection, 1.2)),
           vsFloor);
    printf("round-trip lateness p99 tarvic / delayed relays: %.2f (target <= 1.3: %s)\n", late,
           v->add("echo: round-trip p99 <= 1.3 x delayed relays", atMost(late, 1.3)));
    long early = earlyCount(oneWay) + earlyCount(echoTarvic);
    printf(
        "tarvic early: %ld (must be 0: %s)\n\n", early,
        v->add("echo: never early", judge(measured(oneWay) && measured(echoTarvic), early == 0)));
}

// ---------------------------------------------------------------------------
// Self-test: the probe's own relays and its accounting of drops

struct Checks {
    int passed = 0;
    int failed = 0;
    void check(const char *what, bool ok, const std::string &detail) {
        printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ",
               detail.c_str());
        (ok ? passed : failed) += 1;
    }
};

std::string accountText(const Outcome &o) {
    char text[200];
    snprintf(text, sizeof text,
             "sent %ld, received %ld, kernel %ld (probe %ld), congestion %ld, relay counted "
             "%ld in %ld out %ld overflow",
             o.sent, o.received, o.kernel(), o.probeKernel, o.congestion, o.own.received,
             o.own.sent, o.own.overflow);
    return text;
}

// Every datagram that did not arrive is one that a counter shows.
bool accountedFor(const Outcome &o) {
    return o.ready && o.sent > 0 &&
           o.missing() == o.kernel() + o.probeKernel + std::max(0L, o.congestion);
}

// Our relays pass on what they read, and read the warm-ups and what arrived.
bool ownCountsAddUp(const Outcome &o) {
    return o.own.received >= o.received && o.own.sent + o.own.overflow == o.own.received;
}

int selftest(const Settings &s) {
    Checks c;
    const long long delayNs = 5 * kMs;
    Trial bare;
    bare.pace = {64, 10000.0, 2000, 1};
    Outcome b = runTrial(bare, s);
    c.check("bare relay: every datagram delivered or counted, in order",
            accountedFor(b) && ownCountsAddUp(b) && b.inOrder, accountText(b));

    Trial held = bare;
    held.kind = Kind::Delayed;
    held.delayNs = delayNs;
    Outcome d = runTrial(held, s);
    c.check("delayed relay: every datagram delivered or counted, in order",
            accountedFor(d) && ownCountsAddUp(d) && d.inOrder, accountText(d));
    c.check("delayed relay: nothing before its send time + 5 ms",
            d.late.early == 0 && d.late.us.size() == static_cast<size_t>(d.received),
            std::to_string(d.late.early) + " early of " + std::to_string(d.late.us.size()));

    Outcome e = runEcho(Kind::Delayed, delayNs, bare.pace, s);
    c.check("echo through two delayed relays: every reply back or counted",
            accountedFor(e) && e.own.received >= e.received && e.own.sent == e.own.received,
            accountText(e));
    c.check("echo through two delayed relays: nothing before send time + 2 x 5 ms",
            e.late.early == 0 && !e.late.us.empty(), std::to_string(e.late.early) + " early");

    // A buffer of 1000 bytes holds 15 datagrams of 64 bytes, but 50 ms at
    // 2000/s brings 100: congestion for certain, and the count must match.
    Trial tight;
    tight.kind = Kind::Tarvic;
    tight.delayNs = 50 * kMs;
    tight.pace = {64, 2000.0, 1000, 1};
    tight.link = {"-s", "50000", "-q", "1000"};
    Outcome t = runTrial(tight, s);
    c.check("tarvic: what is missing is its congestion and the kernel's drops",
            accountedFor(t) && t.congestion > 0 && t.status == 0, accountText(t));

    printf("selftest: %d passed, %d failed\n", c.passed, c.failed);
    return c.failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------

void usage(const char *argv0) {
    fprintf(stderr,
            "usage: %s [--quick] [--repeats N] [--rcvbuf BYTES] [--only depth,rate,regress,echo] "
            "[--echo]\n       %s --selftest\n",
            argv0, argv0);
    exit(1);
}

bool listed(const std::string &list, const char *name) {
    std::string padded = "," + list + ",";
    return padded.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    std::string only = "depth,rate,regress";
    bool echo = false;
    bool self = false;
    int repeats = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--quick") {
            s.quick = true;
        } else if (a == "--echo") {
            echo = true;
        } else if (a == "--selftest") {
            self = true;
        } else if (a == "--repeats" && more) {
            repeats = atoi(argv[++i]);
        } else if (a == "--rcvbuf" && more) {
            s.rcvbuf = atoi(argv[++i]);
        } else if (a == "--only" && more) {
            only = argv[++i];
        } else {
            usage(argv[0]);
        }
    }
    if (s.quick) {
        s.repeats = 1;  // unless asked for
        s.depthCount = 5000;
        s.rateSeconds = 0.25;
        s.regressCount = 3000;
        s.echoCount = 3000;
    }
    if (repeats != 0) {
        s.repeats = repeats;
    }
    if (s.repeats < 1 || s.rcvbuf < 0) {
        usage(argv[0]);
    }
    if (echo) {
        only += ",echo";
    }
    signal(SIGPIPE, SIG_IGN);
    isolated = loopnet::enterPrivateNetwork();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("relay probe: %s, %u cores, %d repeat(s)%s\n",
           isolated ? "private network namespace" : "host loopback (no private namespace)",
           static_cast<unsigned>(std::thread::hardware_concurrency()), s.repeats,
           s.quick ? ", quick" : "");
    printf("program: %s, run as -s 50000 -q 16384\n", TARVIC_BINARY);
    {
        uint16_t port = 0;
        int probe = loopnet::udpSocketOn("127.0.0.1", 0, &port);
        relaykit::BufferGrant g = relaykit::setReceiveBuffer(probe, s.rcvbuf);
        printf("our relays' receive buffer: %d bytes asked, %d granted (%s)\n", g.requested,
               g.granted, g.forced ? "SO_RCVBUFFORCE" : "SO_RCVBUF, within the system's limit");
        close(probe);
    }
    printf("\n");
    if (self) {
        return selftest(s);
    }
    Verdicts v;
    if (listed(only, "depth")) {
        depthSection(s, &v);
    }
    if (listed(only, "rate")) {
        rateSection(s, &v);
    }
    if (listed(only, "regress")) {
        regressSection(s, &v);
    }
    if (listed(only, "echo")) {
        echoSection(s, &v);
    }
    printf("summary:\n");
    for (const std::string &line : v.lines) {
        printf("  %s\n", line.c_str());
    }
    return 0;
}
