// The pieces that the relay probes share: relays of our own in child
// processes (the floors that tarvic is measured against), tarvic started as a
// child, a paced sender and a receiver that keeps kernel arrival times, and
// the kernel's drop counters of the private network.
#ifndef TARVIC_BENCH_RELAYKIT_H
#define TARVIC_BENCH_RELAYKIT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace relaykit {

// ---------------------------------------------------------------------------
// Time and figures

long long nowNs(clockid_t clock);
void sleepUntilNs(long long monotonicNs);  // CLOCK_MONOTONIC, absolute

struct Spread {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    size_t n = 0;
};
Spread spreadOf(std::vector<double> v);

// The median of a figure over repeats, with the lowest and highest run.
struct Range {
    double median = 0;
    double low = 0;
    double high = 0;
};
Range rangeOf(std::vector<double> v);

// ---------------------------------------------------------------------------
// Sockets and the kernel's counters

struct BufferGrant {
    int requested = 0;
    int granted = 0;  // what the kernel reports: twice the accepted size
    bool forced = false;
};

// Asks for a receive buffer of bytes, past the system's limit when the
// process may (SO_RCVBUFFORCE), else up to it. 0 leaves the default.
BufferGrant setReceiveBuffer(int fd, int bytes);

// The UDP socket bound to port in this network, as /proc/net/udp shows it;
// -1s when no socket holds the port.
struct UdpSocket {
    long drops = -1;        // never reached the program: its buffer was full
    long queuedBytes = -1;  // waiting in its receive buffer now
};
UdpSocket udpSocket(uint16_t port);

// A field of the Udp line of /proc/net/snmp (RcvbufErrors, InErrors ...),
// for the whole network namespace; -1 when it cannot be read.
long snmpUdp(const char *field);

// ---------------------------------------------------------------------------
// Processes under measurement

struct Child {
    pid_t pid = -1;
    int stdinFd = -1;   // tarvic's console, kept open so it never sees end of input
    int countsFd = -1;  // our own relays write their OwnCounts here at exit
    std::string outPath;
};

// What one of our own relays counted in its life.
struct OwnCounts {
    long received = -1;
    long sent = -1;
    long overflow = -1;  // could not be held: the relay's FIFO was full
};

struct Ended {
    double cpuSec = -1.0;  // user + system time of its whole life
    int status = -1;
    std::string output;  // tarvic's standard output and error
    OwnCounts counts;
};

// Receives on listenPort and sends each datagram on to destPort at once: the
// floor of any relay's cost.
Child startBare(uint16_t listenPort, uint16_t destPort, int rcvbuf);

// Holds each datagram for delayNs, then sends it on to destPort. It waits
// the way tarvic's loop does, in select() with 1 ns timer slack, reads one
// datagram per pass and takes its arrival time from the clock after the read;
// the held datagrams sit in a ring, so each costs the same at any depth.
Child startDelayed(uint16_t listenPort, uint16_t destPort, long long delayNs, int rcvbuf);

// Sends every datagram straight back: to where it came from when replyPort
// is 0, else to replyPort.
Child startEcho(uint16_t listenPort, uint16_t replyPort, int rcvbuf);

// The program with these arguments, its output to a file.
Child startTarvic(const std::vector<std::string> &args);
// The same for another build of tarvic, at path program (an older one to
// compare with).
Child startProgram(const std::string &program, const std::vector<std::string> &args);

// Ends the child with SIGINT (SIGKILL after 10 s) and collects what it
// left: CPU time from wait4(), its output, its counts.
Ended stop(Child &child);

// The number after label in a program's report, or -1; reportSum adds up
// every occurrence (a report per direction), -1 when there is none.
long reportNumber(const std::string &text, const char *label);
long reportSum(const std::string &text, const char *label);

// tarvic's delay argument for a delay in nanoseconds (whole microseconds).
std::string delayArgument(long long delayNs);

// ---------------------------------------------------------------------------
// Traffic

// A timed datagram starts with this; shorter ones carry a single byte: 'w'
// while a relay warms up, 'm' when measured.
struct Header {
    uint64_t seq;
    int64_t sentNs;  // CLOCK_REALTIME, the clock of tarvic's departure times
};

struct Arrival {
    uint64_t seq;
    int64_t sentNs;
    int64_t rxNs;  // the receiving socket's kernel time stamp
};

struct Pace {
    size_t size = 64;
    double perSecond = 1000;
    long count = 1000;
    int batch = 1;  // datagrams per sendmmsg(); a batch shares one time stamp
};

struct Sent {
    long datagrams = 0;
    long long firstNs = 0;  // CLOCK_MONOTONIC
    long long lastNs = 0;
    int errors = 0;  // first errno of a failed send, 0 when none
};

// Sends pace.count datagrams to *to (a connected socket when to is null),
// each batch at its own moment on a monotonic schedule; a late batch goes at
// once, so the average rate holds.
Sent sendPaced(int fd, const struct sockaddr_in *to, const Pace &pace);

// Reads a socket on a thread of its own until finish(), in batches, with the
// kernel's arrival time of every datagram.
class Receiver {
   public:
    explicit Receiver(int fd);
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    ~Receiver();

    void finish();

    long warmups() const {
        return warmups_.load();
    }
    long measured() const {  // timed and untimed datagrams, warm-ups not counted
        return measured_.load();
    }
    bool kernelTimestamps() const {
        return timestamps_;
    }

    // Waits until nothing has come for quietMs (at most limitMs in all).
    void waitQuiet(int quietMs, int limitMs) const;

    // Waits until expected measured datagrams have come, or nothing has come
    // for quietMs after lastSendMonoNs + holdNs (at most 20 s).
    void waitDelivered(long expected, long long lastSendMonoNs, long long holdNs,
                       int quietMs) const;

    // Read after finish(): timed datagrams in the order they came, and the
    // count of untimed ('m') ones.
    std::vector<Arrival> arrivals;
    long untimed = 0;

   private:
    void run();

    int fd_;
    bool timestamps_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> total_{0};
    std::atomic<long> warmups_{0};
    std::atomic<long> measured_{0};
    std::thread thread_;
};

// Sends 'w' datagrams until one comes through, then waits for the rest of
// them; false when none came in 3 s.
bool waitReady(int fd, const struct sockaddr_in *to, Receiver &rx);

// The distinct sequence numbers among arrivals.
long distinctSeqs(const std::vector<Arrival> &arrivals);

// n loopback ports that no socket holds at this moment, told apart: all are
// held at once while they are chosen. Empty when they could not be had.
std::vector<uint16_t> freePorts(int n);

}  // namespace relaykit

#endif
