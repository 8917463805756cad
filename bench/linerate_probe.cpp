// tarvic at line rate and for precise departures, each figure beside a floor
// relay of the least work measured in the same run:
//
//   a  1 Gbit/s of 1472-byte datagrams through --rate=1gbit -d 0.01
//      --queue=bytes=4000000: loss, output rate, CPU per datagram beside the
//      batched bare relay (recvmmsg/sendmmsg), the bare relay shown too, and
//      with --records tarvic again with --log and --pcap besides;
//   b  64-byte datagrams through --rate=1gbit --queue=packets=100000 at
//      rising offered rates: the highest with no drop anywhere, beside the
//      batched bare relay's;
//   c  GSO bursts (44 x 1472 bytes a send) through --rate=10gbit -d 0.001
//      --queue=bytes=16000000 at rising rates: Gbit/s through without loss and
//      datagrams per CPU-second, beside the GRO/GSO bare relay;
//   d  10000 datagrams/s of 512 bytes through -d 0.01 --rate=1gbit
//      --queue=packets=10000, once per set of extra options (--extra): the
//      receiver's lateness and tarvic's own (its --json report) beside the
//      spinning floor's, on a quiet machine and with a CPU hog on every core
//      the probe may use.
//
// The relay, the sender and the receiver are processes of their own, each
// pinned to a core (--cores RELAY,SENDER,RECEIVER; default the last three
// cores the probe may use), in a private network namespace when one can be
// made. A drop counts wherever it happens: the kernel at the relay's input
// socket (/proc/net/udp), anywhere in the namespace (RcvbufErrors), at the
// receiver (SO_RXQ_OVFL), tarvic's congestion, kernel and memory counts
// (--json), and the sequence numbers that never came.
//
// Usage: linerate_probe [--only a,b,c,d] [--seconds S] [--step-seconds S]
//        [--rates64 R,R,...] [--gbits G,G,...] [--extra "OPTS"]... [--margin-us U]
//        [--cores R,S,X] [--no-loaded] [--records] [--quick]
//        linerate_probe --selftest   (every datagram moved and counted; exit 1 if not)
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "childproc.h"
#include "lineratekit.h"
#include "loopnet.h"
#include "relaykit.h"

namespace {

using linerate::Record;
using linerate::valueOf;
using relaykit::Child;
using relaykit::Ended;

constexpr double kIpUdpHeaders = 28;  // what tarvic's rate counts on top of the payload

struct Settings {
    std::string only = "a,b,c,d";
    double seconds = 30;     // a, d
    double stepSeconds = 5;  // each step of b and c
    std::vector<double> rates64 = {50000, 100000, 150000, 200000, 300000, 400000, 600000, 800000};
    std::vector<double> gbits = {1, 2, 4, 8};
    std::vector<std::string> extras;  // d: one tarvic row per set; "" is plain
    long long marginNs = 50000;
    int cores[3] = {-1, -1, -1};  // relay, sender, receiver
    bool loaded = true;
    bool records = false;  // a: a row of tarvic with --log and --pcap too
    int idleMs = 1000;  // the receiver ends this long after the last datagram
};

enum class Relay { Bare, Batched, Gro, Spin, SpinFifo, Tarvic };

const char *relayName(Relay r) {
    switch (r) {
        case Relay::Bare:
            return "bare relay";
        case Relay::Batched:
            return "batched bare relay";
        case Relay::Gro:
            return "GRO/GSO bare relay";
        case Relay::Spin:
            return "spinning floor";
        case Relay::SpinFifo:
            return "spinning floor, FIFO";
        case Relay::Tarvic:
            break;
    }
    return "tarvic";
}

// One run: traffic from a sender through a relay to the receiver.
struct Run {
    Relay relay = Relay::Batched;
    std::vector<std::string> link;  // tarvic's options past its ports
    long long delayNs = 0;          // the delay the relay adds
    long long serialiseNs = 0;      // a datagram's time on tarvic's link
    bool gso = false;               // the GSO sender
    size_t size = 1472;
    double rate = 1000;  // datagrams a second
    double seconds = 1;
};

struct Result {
    bool started = false;
    std::string notBuilt;  // tarvic refused its options: what it said
    Record sender;
    Record receiver;
    Record floor;             // our relay's own line
    nlohmann::json link;      // tarvic's report of its link, from --json
    double relayCpuS = -1;    // wait4(): the relay's whole life
    long inputDrops = 0;      // the kernel, at the relay's input socket
    long namespaceDrops = 0;  // RcvbufErrors of the namespace, all sockets
    long sent = 0;
    long distinct = 0;

    long lost() const {
        return sent - distinct;
    }
    long tarvicCount(const char *what) const {
        if (link.is_null() || !link.contains(what)) {
            return 0;
        }
        const nlohmann::json &v = link[what];
        return v.is_object() ? v.value("packets", 0L) : v.get<long>();
    }
    // What tarvic itself dropped: its congestion and its memory ceiling.
    long tarvicDrops() const {
        long memory = 0;
        if (!link.is_null() && link.contains("queue_model")) {
            memory = link["queue_model"]["memory_drops"].value("packets", 0L);
        }
        return tarvicCount("congestion") + memory;
    }
    // tarvic's own count of its input socket's kernel drops is the same
    // drops as /proc/net/udp shows: the larger of the two, not their sum.
    long kernelDrops() const {
        long input = std::max(inputDrops, tarvicCount("kernel_drops"));
        return input + std::max(namespaceDrops - inputDrops, 0L) +
               static_cast<long>(valueOf(receiver, "rxq_ovfl", 0));
    }
    bool clean() const {
        return started && sent > 0 && lost() == 0 && kernelDrops() == 0 && tarvicDrops() == 0;
    }
    double cpuUsPerDatagram() const {
        return distinct > 0 && relayCpuS >= 0 ? relayCpuS * 1e6 / static_cast<double>(distinct) : 0;
    }
    // Datagrams a second through, over the receiver's whole seconds when it
    // had some, else over its span.
    double throughput() const {
        double whole = valueOf(receiver, "second_median", -1);
        return whole > 0 ? whole : valueOf(receiver, "rate", 0);
    }
};

// ---------------------------------------------------------------------------
// Processes

Child startPinned(const std::string &path, const std::vector<std::string> &args, int core) {
    Child child;
    char name[] = "/tmp/linerate-probe-XXXXXX";
    int outFd = mkstemp(name);
    if (outFd < 0) {
        return child;
    }
    child.outPath = name;
    childproc::Plan plan;
    plan.path = path;
    plan.argv = {path};
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.in.kind = childproc::Kind::Pipe;  // tarvic's console never sees end of input
    plan.out = {childproc::Kind::File, outFd};
    plan.err = {childproc::Kind::File, outFd};
    plan.beforeExec = [core] { return core < 0 || linerate::pinToCore(core); };
    childproc::Started started = childproc::start(plan);
    close(outFd);
    child.pid = started.pid;
    child.stdinFd = started.in;
    return child;
}

bool hasExited(pid_t pid) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // Looks without reaping, so that stop() still collects it.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

bool waitExit(pid_t pid, double seconds) {
    for (long i = 0; i < static_cast<long>(seconds * 100); ++i) {
        if (hasExited(pid)) {
            return true;
        }
        usleep(10000);
    }
    return hasExited(pid);
}

// Until a socket holds port, or the process has ended.
bool waitBound(uint16_t port, pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (relaykit::udpSocket(port).drops >= 0) {
            return true;
        }
        if (hasExited(pid)) {
            return false;
        }
        usleep(10000);
    }
    return false;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &w : v) {
        s += (s.empty() ? "" : " ") + w;
    }
    return s;
}

// A busy loop on each core the probe may use, at normal priority.
std::vector<Child> startHogs() {
    std::vector<Child> hogs;
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (!CPU_ISSET(core, &set)) {
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            linerate::pinToCore(core);
            for (volatile unsigned long spin = 0;; spin = spin + 1) {
            }
        }
        if (pid > 0) {
            Child c;
            c.pid = pid;
            hogs.push_back(c);
        }
    }
    return hogs;
}

void stopHogs(std::vector<Child> *hogs) {
    for (Child &c : *hogs) {
        relaykit::stop(c);
    }
    hogs->clear();
}

// ---------------------------------------------------------------------------
// One run

std::vector<std::string> relayArgs(const Run &r, const std::vector<uint16_t> &ports,
                                   const std::string &jsonPath, long long marginNs) {
    const std::string in = std::to_string(ports[0]);
    const std::string rx = std::to_string(ports[2]);
    switch (r.relay) {
        case Relay::Bare:
            return {"bare", "--listen", in, "--to", rx};
        case Relay::Batched:
            return {"batched", "--listen", in, "--to", rx};
        case Relay::Gro:
            return {"gro", "--listen", in, "--to", rx};
        case Relay::Spin:
        case Relay::SpinFifo: {
            std::vector<std::string> a = {"spin",
                                          "--listen",
                                          in,
                                          "--to",
                                          rx,
                                          "--delay-ns",
                                          std::to_string(r.delayNs),
                                          "--margin-ns",
                                          std::to_string(marginNs)};
            if (r.relay == Relay::SpinFifo) {
                a.push_back("--fifo");
            }
            return a;
        }
        case Relay::Tarvic:
            break;
    }
    std::vector<std::string> a = {"-p",
                                  in + ":" + std::to_string(ports[1]),
                                  "-i",
                                  "127.0.0.1:" + std::to_string(ports[3]),
                                  "-o",
                                  "127.0.0.1:" + rx,
                                  "--json=" + jsonPath};
    a.insert(a.end(), r.link.begin(), r.link.end());
    return a;
}

Result runOnce(const Run &r, const Settings &s) {
    Result res;
    std::vector<uint16_t> ports = relaykit::freePorts(4);  // in, tarvic's out, receiver, sender
    if (ports.empty()) {
        fprintf(stderr, "linerate_probe: no free ports\n");
        exit(1);
    }
    const long long expectNs = r.delayNs + (r.relay == Relay::Tarvic ? r.serialiseNs : 0);
    Child receiver = startPinned(LOAD_TOOL_BINARY,
                                 {"receive", "--port", std::to_string(ports[2]), "--offset-ns",
                                  std::to_string(expectNs), "--idle-ms", std::to_string(s.idleMs),
                                  "--limit-s", std::to_string(r.seconds + r.delayNs / 1e9 + 20)},
                                 s.cores[2]);
    if (!waitBound(ports[2], receiver.pid)) {
        fprintf(stderr, "linerate_probe: the receiver did not start\n");
        relaykit::stop(receiver);
        return res;
    }
    char json[] = "/tmp/linerate-probe-json-XXXXXX";
    int jsonFd = mkstemp(json);
    if (jsonFd >= 0) {
        close(jsonFd);
    }
    std::vector<std::string> args = relayArgs(r, ports, json, s.marginNs);
    Child relay = startPinned(r.relay == Relay::Tarvic ? TARVIC_BINARY : FLOOR_RELAY_BINARY, args,
                              s.cores[0]);
    res.started = waitBound(ports[0], relay.pid);
    if (res.started) {
        usleep(100000);  // its loop is running by now; the input socket came first
        long snmpBefore = relaykit::snmpUdp("RcvbufErrors");
        std::vector<std::string> sendArgs = {
            r.gso ? "gso-send" : "send", "--from",    std::to_string(ports[3]), "--to",
            std::to_string(ports[0]),    "--size",    std::to_string(r.size),   "--rate",
            std::to_string(r.rate),      "--seconds", std::to_string(r.seconds)};
        Child sender = startPinned(LOAD_TOOL_BINARY, sendArgs, s.cores[1]);
        waitExit(sender.pid, r.seconds + 30);
        Ended sent = relaykit::stop(sender);
        res.sender = linerate::findRecord(sent.output, "sender");
        double kept = valueOf(res.sender, "rate", 0);
        if (kept < 0.98 * r.rate) {
            printf("  ! the sender kept %.0f/s of %.0f/s asked\n", kept, r.rate);
        }
        // The receiver ends itself a second after the last datagram came.
        waitExit(receiver.pid, static_cast<double>(r.delayNs) / 1e9 + 15);
        res.inputDrops = std::max(0L, relaykit::udpSocket(ports[0]).drops);
        long snmpAfter = relaykit::snmpUdp("RcvbufErrors");
        res.namespaceDrops = snmpBefore >= 0 && snmpAfter >= 0 ? snmpAfter - snmpBefore : 0;
    }
    Ended relayEnd = relaykit::stop(relay);
    Ended rxEnd = relaykit::stop(receiver);
    res.relayCpuS = relayEnd.cpuSec;
    res.receiver = linerate::findRecord(rxEnd.output, "receiver");
    res.floor = linerate::findRecord(relayEnd.output, "floor");
    if (valueOf(res.receiver, "rxq_ovfl", 0) > 0) {
        printf("  ! the receiver's own socket dropped %.0f: the run measured the receiver too\n",
               valueOf(res.receiver, "rxq_ovfl", 0));
    }
    if (r.relay == Relay::Tarvic) {
        std::string text = readFile(json);
        nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
        if (!report.is_discarded() && report.contains("links") && !report["links"].empty()) {
            res.link = report["links"][0];
        }
        if (!res.started) {
            res.notBuilt = relayEnd.output.substr(0, relayEnd.output.find('\n'));
        }
    }
    unlink(json);
    res.sent = static_cast<long>(valueOf(res.sender, "sent", 0));
    res.distinct = static_cast<long>(valueOf(res.receiver, "distinct", 0));
    if (!res.started && res.notBuilt.empty()) {
        fprintf(stderr, "linerate_probe: the %s did not start:\n%s", relayName(r.relay),
                relayEnd.output.c_str());
    }
    return res;
}

// ---------------------------------------------------------------------------
// Printing

double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

double wireBits(size_t size) {
    return (static_cast<double>(size) + kIpUdpHeaders) * 8;
}

long long serialiseNs(size_t size, double bitsPerSecond) {
    return static_cast<long long>(wireBits(size) * 1e9 / bitsPerSecond);
}

std::string countText(const Result &r) {
    char text[160];
    snprintf(text, sizeof text, "%8ld %8ld %6ld %6ld %6ld %6.0f", r.sent, r.lost(), r.kernelDrops(),
             r.tarvicDrops(), static_cast<long>(valueOf(r.receiver, "reordered", 0)),
             valueOf(r.receiver, "duplicates", 0));
    return text;
}
const char *kCountHeader = "    sent     lost kernel tarvic  order    dup";

void printCommand(const std::vector<std::string> &link) {
    printf("  tarvic -p IN:OUT -i 127.0.0.1:SENDER -o 127.0.0.1:RECEIVER --json=FILE %s\n",
           joined(link).c_str());
}

void sectionA(const Settings &s) {
    const size_t size = 1472;
    Run run;
    run.size = size;
    run.rate = 1e9 / wireBits(size);
    run.seconds = s.seconds;
    run.delayNs = 10000000;
    run.link = {"--rate=1gbit", "-d", "0.01", "--queue=bytes=4000000"};
    printf("a. 1 Gbit/s of IP packets (%.0f datagrams/s of %zu bytes) for %.0f s\n", run.rate, size,
           s.seconds);
    printCommand(run.link);
    printf("  %-20s %s %9s %9s %6s %10s %8s\n", "relay", kCountHeader, "out/s", "Mbit/s", "x 1G",
           "cpu us/dg", "x floor");
    double floorCpu = 0;
    std::array<double, 2> recordsWritten = {0, 0};  // bytes of log and of capture
    // The last row writes the records too: the log and the capture of every
    // datagram, into a folder of its own that goes once the row is done.
    struct Row {
        const char *name;
        Relay relay;
        bool records;
    };
    const Row rows[] = {{"batched bare relay", Relay::Batched, false},
                        {"bare relay", Relay::Bare, false},
                        {"tarvic", Relay::Tarvic, false},
                        {"tarvic, records on", Relay::Tarvic, true}};
    for (const Row &row : rows) {
        if (row.records && !s.records) {
            continue;
        }
        Run here = run;
        here.relay = row.relay;
        std::string folder;
        if (row.records) {
            char made[] = "/tmp/linerate-records-XXXXXX";
            if (mkdtemp(made) == nullptr) {
                printf("  %-20s could not make a folder: %s\n", row.name, strerror(errno));
                continue;
            }
            folder = made;
            here.link.push_back("--log=" + folder + "/run.csv");
            here.link.push_back("--pcap=" + folder + "/run.pcap");
        }
        Result r = runOnce(here, s);
        if (!folder.empty()) {
            struct stat logInfo = {}, pcapInfo = {};
            stat((folder + "/run.csv").c_str(), &logInfo);
            stat((folder + "/run.pcap").c_str(), &pcapInfo);
            recordsWritten = {static_cast<double>(logInfo.st_size),
                              static_cast<double>(pcapInfo.st_size)};
            unlink((folder + "/run.csv").c_str());
            unlink((folder + "/run.pcap").c_str());
            rmdir(folder.c_str());
        }
        double mbit = r.throughput() * wireBits(size) / 1e6;
        if (row.relay == Relay::Batched) {
            floorCpu = r.cpuUsPerDatagram();
        }
        printf("  %-20s %s %9.0f %9.1f %6.3f %10.2f %8.2f%s\n", row.name, countText(r).c_str(),
               r.throughput(), mbit, mbit / 1000, r.cpuUsPerDatagram(),
               ratio(r.cpuUsPerDatagram(), floorCpu), r.started ? "" : "  (did not start)");
    }
    if (s.records) {
        printf("  (records on: --log and --pcap besides --json; %.0f MB of log and %.0f MB of\n"
               "   capture written)\n",
               recordsWritten[0] / 1e6, recordsWritten[1] / 1e6);
    }
    printf(
        "  (Mbit/s: IP packets, what the link counts, over the receiver's median whole second;\n"
        "   kernel: the relay's input, the namespace, the receiver; tarvic: its congestion,\n"
        "   kernel and memory drops; order: came after a later one)\n\n");
}

// Rising rates, the floor and tarvic side by side at each; each stops after
// its first rate with a drop.
void stepTable(const Settings &s, const Run &base, Relay floorRelay,
               const std::vector<double> &perSecond, bool gbit) {
    printf("  %-10s | %-31s | %-31s | %s\n", gbit ? "Gbit/s" : "offered/s", relayName(floorRelay),
           "tarvic", "dg/cpu-s tarvic / floor");
    printf("  %-10s | %8s %7s %5s %8s | %8s %7s %5s %8s |\n", "", "through", "lost", "kern",
           "dg/cpu-s", "through", "lost", "drops", "dg/cpu-s");
    bool going[2] = {true, true};
    double best[2] = {0, 0};
    for (double rate : perSecond) {
        if (!going[0] && !going[1]) {
            break;
        }
        Result res[2];
        for (int k = 0; k < 2; ++k) {
            if (!going[k]) {
                continue;
            }
            Run run = base;
            run.relay = k == 0 ? floorRelay : Relay::Tarvic;
            run.rate = rate;
            res[k] = runOnce(run, s);
            going[k] = res[k].clean();
            if (going[k]) {
                best[k] = rate;
            }
        }
        auto cell = [&](int k) {
            char text[64];
            const Result &r = res[k];
            if (!r.started) {
                snprintf(text, sizeof text, "%31s", "-");
                return std::string(text);
            }
            double through = gbit ? r.throughput() * wireBits(base.size) / 1e9 : r.throughput();
            double perCpu = r.relayCpuS > 0 ? static_cast<double>(r.distinct) / r.relayCpuS : 0;
            snprintf(text, sizeof text, "%8.*f %7ld %5ld %8.0f", gbit ? 2 : 0, through, r.lost(),
                     k == 0 ? r.kernelDrops() : r.kernelDrops() + r.tarvicDrops(), perCpu);
            return std::string(text);
        };
        double perCpu[2];
        for (int k = 0; k < 2; ++k) {
            perCpu[k] = res[k].relayCpuS > 0 ? res[k].distinct / res[k].relayCpuS : 0;
        }
        char both[16] = "-";
        if (res[0].started && res[1].started) {
            snprintf(both, sizeof both, "%.2f", ratio(perCpu[1], perCpu[0]));
        }
        printf("  %-10.*f | %s | %s | %s\n", gbit ? 1 : 0,
               gbit ? rate * wireBits(base.size) / 1e9 : rate, cell(0).c_str(), cell(1).c_str(),
               both);
    }
    double scale = gbit ? wireBits(base.size) / 1e9 : 1;
    auto bestText = [&](double b) {
        char text[32] = "none of these rates";
        if (b > 0) {
            snprintf(text, sizeof text, "%.*f", gbit ? 2 : 0, b * scale);
        }
        return std::string(text);
    };
    printf("  highest without a drop: %s %s, tarvic %s", relayName(floorRelay),
           bestText(best[0]).c_str(), bestText(best[1]).c_str());
    if (best[0] > 0 && best[1] > 0) {
        printf(" (%.2f x the floor)", ratio(best[1], best[0]));
    }
    printf("\n");
}

void sectionB(const Settings &s) {
    Run base;
    base.size = 64;
    base.seconds = s.stepSeconds;
    base.link = {"--rate=1gbit", "--queue=packets=100000"};
    printf("b. 64-byte datagrams, %.0f s a rate\n", s.stepSeconds);
    printCommand(base.link);
    stepTable(s, base, Relay::Batched, s.rates64, false);
    printf(
        "  (through: datagrams/s at the receiver; kern/drops: the kernel anywhere, and for tarvic\n"
        "   also its own counts; the link carries %.0f datagrams/s of 64 bytes)\n\n",
        1e9 / wireBits(64));
}

void sectionC(const Settings &s) {
    Run base;
    base.size = 1472;
    base.gso = true;
    base.seconds = s.stepSeconds;
    base.delayNs = 1000000;
    base.link = {"--rate=10gbit", "-d", "0.001", "--queue=bytes=16000000"};
    std::vector<double> perSecond;
    for (double g : s.gbits) {
        perSecond.push_back(g * 1e9 / wireBits(base.size));
    }
    printf("c. GSO sends of 44 x 1472 bytes, %.0f s a rate (Gbit/s of IP packets)\n",
           s.stepSeconds);
    printCommand(base.link);
    stepTable(s, base, Relay::Gro, perSecond, true);
    printf("\n");
}

// One row of the precision table.
struct PreciseRow {
    std::string what;
    Relay relay;
    std::vector<std::string> extra;
};

void precisionTable(const Settings &s, const std::vector<PreciseRow> &rows, const Run &base) {
    printf("  %-34s %8s %8s %8s %6s | %8s %8s %8s | %7s %6s %9s\n", "", "rx p50", "p99", "max",
           "early", "own p50", "p99", "max", "x floor", "lost", "cpu us/dg");
    double floorP99[2] = {0, 0};  // normal, FIFO
    for (const PreciseRow &row : rows) {
        Run run = base;
        run.relay = row.relay;
        run.link.insert(run.link.end(), row.extra.begin(), row.extra.end());
        Result r = runOnce(run, s);
        if (!r.notBuilt.empty() || !r.started) {
            printf("  %-34s not built%s%s\n", row.what.c_str(), r.notBuilt.empty() ? "" : ": ",
                   r.notBuilt.c_str());
            continue;
        }
        double p99 = valueOf(r.receiver, "late_p99_us", 0);
        bool realtime = joined(row.extra).find("--realtime") != std::string::npos;
        std::string what = row.what;
        if (row.relay == Relay::Spin) {
            floorP99[0] = p99;
        } else if (row.relay == Relay::SpinFifo) {
            floorP99[1] = p99;
            if (valueOf(r.floor, "fifo", 0) == 0) {
                what += " (refused)";
            }
        }
        char own[64] = "       -        -        -";
        if (row.relay == Relay::Tarvic && r.link.contains("lateness")) {
            const nlohmann::json &l = r.link["lateness"];
            snprintf(own, sizeof own, "%8.1f %8.1f %8.1f", l.value("p50_us", 0.0),
                     l.value("p99_us", 0.0), l.value("max_us", 0.0));
        }
        double floor = realtime && floorP99[1] > 0 ? floorP99[1] : floorP99[0];
        printf("  %-34s %8.1f %8.1f %8.1f %6.0f | %s | %7.2f %6ld %9.2f\n", what.c_str(),
               valueOf(r.receiver, "late_p50_us", 0), p99, valueOf(r.receiver, "late_max_us", 0),
               valueOf(r.receiver, "early", 0), own,
               row.relay == Relay::Tarvic ? ratio(p99, floor) : 1.0,
               r.lost() + r.kernelDrops() + r.tarvicDrops(), r.cpuUsPerDatagram());
    }
}

void sectionD(const Settings &s) {
    Run base;
    base.size = 512;
    base.rate = 10000;
    base.seconds = s.seconds;
    base.delayNs = 10000000;
    base.serialiseNs = serialiseNs(base.size, 1e9);
    base.link = {"-d", "0.01", "--rate=1gbit", "--queue=packets=10000"};
    std::vector<PreciseRow> rows = {{"spinning floor", Relay::Spin, {}},
                                    {"spinning floor, SCHED_FIFO", Relay::SpinFifo, {}}};
    for (const std::string &extra : s.extras) {
        rows.push_back({"tarvic " + (extra.empty() ? std::string("(plain)") : extra), Relay::Tarvic,
                        words(extra)});
    }
    printf("d. 10000 datagrams/s of 512 bytes for %.0f s; lateness in us (floor margin %lld us)\n",
           s.seconds, s.marginNs / 1000);
    printCommand(base.link);
    printf(" quiet machine:\n");
    precisionTable(s, rows, base);
    if (s.loaded) {
        std::vector<Child> hogs = startHogs();
        printf(" a CPU hog on each of the %zu cores the probe may use:\n", hogs.size());
        precisionTable(s, rows, base);
        stopHogs(&hogs);
    }
    printf(
        "  (rx: the receiver's kernel arrival stamp minus the send time minus the delay, and for\n"
        "   tarvic minus its %.2f us on the link too; own: tarvic's own --json lateness; x floor:\n"
        "   rx p99 / the spinning floor's, the FIFO floor's for rows with --realtime)\n\n",
        static_cast<double>(base.serialiseNs) / 1000);
}

// ---------------------------------------------------------------------------
// Self-test: the floors and the tools move and count every datagram

struct SelfCase {
    const char *what;
    Relay relay;
    bool gso;
    size_t size;
    double rate;
    long long delayNs;
};

int selftest(Settings s) {
    s.idleMs = 300;
    const SelfCase cases[] = {
        {"bare relay", Relay::Bare, false, 64, 10000, 0},
        {"batched bare relay", Relay::Batched, false, 64, 20000, 0},
        {"GRO/GSO bare relay, GSO sender", Relay::Gro, true, 1472, 88000, 0},
        {"spinning floor, 2 ms", Relay::Spin, false, 512, 10000, 2000000},
        {"tarvic, its report read", Relay::Tarvic, false, 512, 2000, 2000000},
    };
    int failed = 0;
    for (const SelfCase &c : cases) {
        Run run;
        run.relay = c.relay;
        run.gso = c.gso;
        run.size = c.size;
        run.rate = c.rate;
        run.seconds = 0.3;
        run.delayNs = c.delayNs;
        run.serialiseNs = serialiseNs(c.size, 1e9);
        run.link = {"--rate=1gbit", "-d", "0.002", "--queue=packets=10000"};
        Result r = runOnce(run, s);
        long reads = static_cast<long>(valueOf(r.floor, "reads", 0));
        long relayed = static_cast<long>(valueOf(r.floor, "sent", -1));
        bool ok = r.clean() && r.distinct == r.sent && valueOf(r.receiver, "reordered", -1) == 0 &&
                  valueOf(r.receiver, "early", -1) == 0;
        if (c.relay == Relay::Tarvic) {
            ok = ok && r.link.contains("sent") && r.link["sent"].value("packets", -1L) >= r.sent;
        } else {
            ok = ok && relayed >= r.sent && relayed == valueOf(r.floor, "received", -2);
        }
        if (c.relay == Relay::Gro) {
            ok = ok && reads > 0 && reads < relayed;  // the bursts stayed whole
        }
        printf(
            "%s %s: sent %ld, received %ld, lost %ld, kernel %ld, reordered %.0f, early %.0f, "
            "relay reads %ld\n",
            ok ? "ok  " : "FAIL", c.what, r.sent, r.distinct, r.lost(), r.kernelDrops(),
            valueOf(r.receiver, "reordered", -1), valueOf(r.receiver, "early", -1), reads);
        failed += ok ? 0 : 1;
    }
    printf("selftest: %d failed\n", failed);
    return failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------

std::vector<double> numbers(const char *list) {
    std::vector<double> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        out.push_back(atof(item.c_str()));
    }
    return out;
}

[[noreturn]] void usage(const char *self) {
    fprintf(stderr,
            "usage: %s [--only a,b,c,d] [--seconds S] [--step-seconds S] [--rates64 R,R,...]\n"
            "       [--gbits G,G,...] [--extra \"OPTS\"]... [--margin-us U] [--cores R,S,X]\n"
            "       [--no-loaded] [--records] [--quick]\n",
            self);
    exit(2);
}

bool listed(const std::string &list, const char *name) {
    return ("," + list + ",").find(std::string(",") + name + ",") != std::string::npos;
}

// The last three cores the probe may use, relay first.
void defaultCores(Settings *s) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int k = 0;
    for (int core = CPU_SETSIZE - 1; core >= 0 && k < 3; --core) {
        if (CPU_ISSET(core, &set)) {
            s->cores[k++] = core;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    bool extrasGiven = false;
    bool coresGiven = false;
    bool self = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--selftest") {
            self = true;
        } else if (a == "--quick") {
            s.seconds = 3;
            s.stepSeconds = 1;
            s.rates64 = {50000, 100000, 200000, 400000};
            s.gbits = {1, 4};
        } else if (a == "--records") {
            s.records = true;
        } else if (a == "--no-loaded") {
            s.loaded = false;
        } else if (a == "--only" && more) {
            s.only = argv[++i];
        } else if (a == "--seconds" && more) {
            s.seconds = atof(argv[++i]);
        } else if (a == "--step-seconds" && more) {
            s.stepSeconds = atof(argv[++i]);
        } else if (a == "--rates64" && more) {
            s.rates64 = numbers(argv[++i]);
        } else if (a == "--gbits" && more) {
            s.gbits = numbers(argv[++i]);
        } else if (a == "--extra" && more) {
            s.extras.push_back(argv[++i]);
            extrasGiven = true;
        } else if (a == "--margin-us" && more) {
            s.marginNs = static_cast<long long>(atof(argv[++i]) * 1000);
        } else if (a == "--cores" && more) {
            std::vector<double> c = numbers(argv[++i]);
            if (c.size() != 3) {
                usage(argv[0]);
            }
            for (int k = 0; k < 3; ++k) {
                s.cores[k] = static_cast<int>(c[static_cast<size_t>(k)]);
            }
            coresGiven = true;
        } else {
            usage(argv[0]);
        }
    }
    if (!extrasGiven) {
        s.extras = {"", "--precise", "--realtime --precise"};
    }
    if (s.seconds <= 0 || s.stepSeconds <= 0 || s.marginNs < 0) {
        usage(argv[0]);
    }
    if (!coresGiven) {
        defaultCores(&s);
    }
    signal(SIGPIPE, SIG_IGN);
    bool isolated = loopnet::enterPrivateNetwork();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("line-rate probe: %s; relay on core %d, sender %d, receiver %d\n",
           isolated ? "private network namespace" : "host loopback (no private namespace)",
           s.cores[0], s.cores[1], s.cores[2]);
    printf("program: %s\nfloors: %s\n\n", TARVIC_BINARY, FLOOR_RELAY_BINARY);
    if (self) {
        return selftest(s);
    }
    if (listed(s.only, "a")) {
        sectionA(s);
    }
    if (listed(s.only, "b")) {
        sectionB(s);
    }
    if (listed(s.only, "c")) {
        sectionC(s);
    }
    if (listed(s.only, "d")) {
        sectionD(s);
    }
    return 0;
}
