// The link emulator: settings, relay state, statistics and the operations
// that take a run from its command line to its exit status.
#ifndef TARVIC_TARVIC_H
#define TARVIC_TARVIC_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <vector>

#include "address.h"
#include "faults.h"
#include "notify.h"
#include "queue.h"
#include "queuesettings.h"
#include "rate.h"
#include "randmath.h"
#include "runlog.h"

// The settings of a link: defaults, then the command line; while the run
// goes on, the console's set and the schedule's changes replace the link's
// values. Ports and addresses in network byte order.
typedef struct options_s {
    char argv0[255];  // the program's name, for error lines and usage
    in_port_t readPort;
    in_port_t writPort;
    struct in_addr srceHostIpN;  // the only host whose datagrams are accepted
    in_port_t srceHostPort;      // the only source port accepted; 0: any
    struct in_addr destHostIpN;
    in_port_t destHostPort;
    // Every address of -i's host, of both families: a datagram from any of
    // them (at srceHostPort) is the source's. srceHostIpN is its first
    // IPv4 address, 0 when it has none.
    HostSet srceHosts;
    // -o's address when it is IPv6 (its port is destHostPort's); of any
    // other family, destHostIpN is the address. destinationOf reads both.
    Endpoint destAddr;
    uint32_t speed;  // emulated link, kb/s
    int ether;       // Ethernet, kb/s: 10000, 100000 or 1000000
    struct timeval delay;
    int inQBufSize;       // bytes
    int bitError;         // bits per 100000 bits
    int randomLoss;       // percent
    float gilCondLoss;    // loss after a loss (two-state model)
    float gilUncondLoss;  // long-run loss fraction (two-state model)
    int outOfOrder;       // percent
    int jitter;           // percent of delay
    int calcMode;         // 0: link time counted from the previous datagram's end; 1: from arrival
    int verbose;
    // The queue model: a bottleneck queue that holds only what waits for
    // the link, apart from the datagrams serving their delay.
    bool queueModel;     // --queue put the link in it
    QueueSettings queue;     // its discipline and limits
    bool rateGiven;      // --rate set the speed, exactly, in place of -s
    Rate rate;           // as written
    int overhead;        // --overhead: link-layer bytes a datagram costs on top
    uint64_t maxMemory;  // --max-memory: bytes held apart at most
    // --trace: the link's capacity is this recorded trace's (shared, kept
    // for the whole run), in place of the rate; null: the rate's.
    const struct Trace *trace;
    bool traceOnce;      // --trace-once: closed after the trace's end
    // The finer settings and the faults to the datagram (faults.h).
    bool lossFineGiven;            // --loss holds in place of -L
    uint32_t lossFine;             // its share, in parts of 10^9
    int64_t jitterUs;              // --jitter in place of -J: either way, microseconds; 0 none
    // --netem: the settings of a netem argument list (netem.h), kept for the
    // run's life; null when none was given.
    const struct NetemSettings *netem;
    bool jitterReorders;  // --jitter-reorders: each datagram keeps its drawn delay and may overtake
    bool netemLossHolds;  // the loss is --netem's; a later -L or --loss takes it back
    const struct DropList *drops;  // --drop: null none
    int mtu;                       // --mtu: the largest IP packet, bytes; 0 none
    int maxLossRun;                // --max-loss-run: 0 none
} Options;

// The relay: sockets, buffered datagrams and the byte budget.
typedef struct udpqueue_s {
    Options *o;
    int readfd;
    int writfd;
    int writFamily;  // the family of writfd's socket: AF_INET, or AF_INET6 for both
    Queue *queue;
    int qBufSize;
    // Bytes now buffered, 0..qBufSize between handlers, except after the
    // buffer was made smaller while it held more: what it holds then stays
    // and leaves, and until it is down to qBufSize it is held to the size
    // it was taken under (the link's heldCeiling).
    int qUsed;
} UdpQueue;

// Every count is 64-bit: a long run at full speed passes 2^31 datagrams and
// 2^32 bytes, and the report stays exact however long it ran.
typedef struct statistics_s {
    struct timeval startime;         // first datagram accepted
    struct timeval lasttime;         // last datagram sent
    struct timeval prvRcv_tv;        // previous arrival in the rate measurement
    struct timeval prvIntervled_tv;  // end of the previous datagram's time on the link
    // With --rate, the free time's fraction of a microsecond past
    // prvIntervled_tv, in units of 1/prvIntervledRate µs: carried so that
    // the free time advances at the exact rate, never by truncated steps.
    uint64_t prvIntervledCarry;
    uint64_t prvIntervledRate;  // millibits per second the carry counts in
    uint32_t minSp;                  // bits per second; valid once rateSamples > 0
    uint32_t maxSp;
    uint64_t rPacket;
    uint64_t sPacket;
    uint64_t rejPack;
    uint64_t rejBytes;
    uint64_t congPack;
    uint64_t congBytes;
    uint64_t randomLoss;
    uint64_t biterror;
    uint64_t outOfOrder;
    uint64_t sendFailed;  // datagrams whose sendto() failed: neither sent nor lost
    uint64_t sendFailedBytes;
    uint64_t rateSamples;  // receive-rate samples taken
    uint64_t kernelDrops;  // datagrams the kernel dropped before the link saw them
} Statistics;

// Refusals by a full packet queue: the first is told in full, the rest at
// most once a second as a count, so a flood cannot flood the terminal too.
typedef struct floodnotice_s {
    struct timeval lastLine;  // when the last line about it was printed
    uint64_t unsaid;          // refusals since that line
    bool said;                // a line has been printed
} FloodNotice;

// Who a link is: what its trace lines, settings block and records call it,
// and what its timers and its receive handler are told apart by.
typedef struct linkidentity_s {
    const char *mark;      // put in front of every trace line; empty for the forward link
    int index;             // 0 forward, 1 return
    const char *name;      // "forward" or "return", in the run's records
    Notify_client keyTag;  // or-ed into every timer key of this link
    const char *heading;   // the line over its settings block; empty for the forward link
    Notify_client client;  // the client of its receive handler
} LinkIdentity;

// One direction of the emulated link: its identity, settings, sockets,
// buffer and budget, departure state, loss-model state and counters. The
// receive and send paths work on the record they are handed; nothing of one
// direction is shared with the other but the random series. The identity is
// the record's base, so that the paths name its fields as the link's own.
typedef struct link_s : LinkIdentity {
    Options settings;  // its own; uq.o points at them once the link is set up
    UdpQueue uq;
    Statistics stat;
    uint64_t rUdpC;  // bytes accepted; keys the send timers
    uint64_t sUdpC;  // bytes sent
    float gilOverAllLoss;
    int gilStage;          // its two-state model: 0 no loss, 1 loss
    uint64_t emptyCount;   // empty datagrams accepted; keys their timers
    FloodNotice flood;
    FloodNotice sendFlood;  // failed sends, told as a flood is
    bool flowNoticeSaid;          // a client refused for want of a flow has been told
    struct timeval flowNoticeAt;  // when, the last time
    uint64_t readCount;  // datagrams read on this link, for the log's numbers
    unsigned char arrivingTos;  // the header byte of the datagram on the receive path
    // Series of its own for the send side and the receive side (jitter), so
    // that a seed replays every datagram's fate.
    RandStream sendDraws;
    RandStream receiveDraws;
    RandStream datagramDraws;     // the series of the datagram now leaving
    Endpoint sentFrom;            // the address its datagrams leave from
    Endpoint sentFromFor;         // the destination sentFrom was found for
    std::vector<uint32_t> socketDrops;  // the kernel's drop count of each socket read, by fd
    bool down;                    // the link sends nothing; datagrams stay buffered
    uint64_t resumeCount;         // keys the timers set when it came up again
    int heldCeiling;              // the buffer size the held bytes were taken under
    Lateness lateness;            // its send timers' due times, and how late they fired
    struct QueuePath *qpath;      // the queue model, when its settings put it there; else null
    FaultState faults;            // what --drop, --mtu and --max-loss-run did, and the list's cursor
} Link;

int initOptions(Options *o, char *argv0);
// Where the link's datagrams go: -o's address, of its family, and port.
Endpoint destinationOf(const Options *o);
void initStat(Link *l);

int parseCmdLine(Options *o, int argc, char **argv);
// Applies the link options (-s -d -J -e -q -B -L -C -U -O -m) in opts, words
// split at blanks, to o. 0, or -1 with the reason in why (one line, no
// newline); o is then unchanged.
int parseLinkOptions(Options *o, const char *opts, char *why, size_t whyLen);
// parseLinkOptions' results for a trace file refused (why is then its line,
// "FILE:LINE: reason") and for one that cannot be read.
enum { kTraceRefused = -2, kTraceUnreadable = -3 };
int getPorts(in_port_t *readPort, in_port_t *writePort, char *optarg);
int getHost(struct in_addr *hostIpN, in_port_t *hostPort, char *optarg);
int getSec(struct timeval *s, char *optarg, long maxSec);
int getEther(int *ether, char *optarg);
void usage(char *argv0);

int init(Options *options);
int destroy();
void flushQueue();
Notify_value sigHandler(Notify_client client, int sig, Notify_signal_mode mode);

Notify_value readHandler(Notify_client client, int dummyfd);
Notify_value sendHandler(Notify_client client);

int printTitle(Options *options);
int printStatistics();

#endif
