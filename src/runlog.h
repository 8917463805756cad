// The run's records for later: a line per datagram, a capture of what left,
// and the emulator's own lateness. Each is off until its option turns it on,
// and none of them ever holds the relay up: they are written through large
// buffers, and a write that fails is said once and then given up.
#ifndef TARVIC_RUNLOG_H
#define TARVIC_RUNLOG_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#include <vector>

#include "address.h"
#include "notify.h"

enum Fate {
    FATE_SENT,
    FATE_LOST_RANDOM,
    FATE_LOST_TWO_STATE,
    FATE_CONGESTION,
    FATE_TOO_LARGE,
    FATE_REJECTED,
    FATE_SEND_FAILED,
    FATE_UNSENT,  // still buffered when the run was cut short
    FATE_MEMORY,  // the queue model: dropped at the memory ceiling
    FATE_AQM,     // the queue model: dropped by its discipline's judgement (codel, pie)
    FATE_DROPPED_LIST,  // named by --drop
    FATE_MTU,           // its IP packet above --mtu, refused on arrival
    FATE_LOST_STATE,    // lost by --netem's loss state
    FATE_LOST_GEMODEL,  // lost by --netem's loss gemodel
    FATE_CORRUPTED,     // sent with --netem's one bit flipped
    FATE_DUPLICATED,    // --netem's copy, sent right after the datagram
};

const char *fateName(Fate fate);

// One datagram's road: what the log's line says of it.
typedef struct datagramrecord_s {
    const char *link;  // "forward" or "return"
    uint64_t seq;      // its number among the datagrams read on its link, from 1
    int size;
    struct timeval arrival;
    struct timeval departure;  // computed; zero when it never got one
    struct timeval sent;       // actual send time; zero when it was not sent
    Fate fate;
    int bitsFlipped;
    bool reordered;  // moved behind later datagrams before it left
    struct timeval serialised;  // the queue model: its serialisation began; else zero
    unsigned char tos;  // its TOS or traffic-class byte (DSCP and ECN), as it came
    uint32_t flow;      // the client's flow of a two-way run; 0: none
} DatagramRecord;

// Whether the log has the flow column: a run with flows says so before
// openRecords, which writes the header; off unless said.
void setLogFlowColumn(bool on);

// The records the run's options ask for (--log, --pcap, --json), opened
// before the banner so that a file that cannot be written stops the start,
// not the end. False after a line on standard error naming the file.
struct options_s;
bool openRecords(const struct options_s *o);
// Closes the log and the capture, then writes the report for machines and
// closes it. False when that report could not be written whole.
bool closeRecords(const struct options_s *o);

bool datagramLogOn();
void logDatagram(const DatagramRecord *r);
bool datagramLogIncomplete();

bool captureOn();
// The datagram as it left, with its IP header (IPv4 or IPv6, as from and
// to are, tos its TOS or traffic-class byte) and its UDP header, stamped
// with at. One that no header can describe (endpoints of two families, or
// longer than the header's length field) is left out, said once, and makes
// the capture incomplete.
void captureDatagram(const Endpoint *from, const Endpoint *to, unsigned char tos, const char *data,
                     int len, const struct timeval *at);
bool captureIncomplete();
// Writes out what the log and the capture still hold.
void flushRecords();

// A send timer still to fire: its due time, and the order it was set in,
// which decides between equal due times.
typedef struct dueentry_s {
    long long dueUs;
    uint64_t order;
    Notify_client key;
} DueEntry;

// One link's lateness: the due time of every send timer of the link when it
// is set, and how late each fired. Timers of one link fire in the order of
// their due times, so the earliest one noted is the one firing. A value
// record: a link's record starts empty when the link is value-initialised.
typedef struct lateness_s {
    // Earliest on top: a heap, so a timer set anywhere among the pending
    // ones costs a logarithm, not a walk.
    std::vector<DueEntry> dueHeap;
    uint64_t dueOrder;  // order number of the last timer noted
    // Lateness in microseconds, by bucket; empty until the first send, so
    // a link that sends nothing costs no memory.
    std::vector<uint64_t> buckets;
    uint64_t count;  // datagrams sent
    long long max;   // microseconds
    uint64_t early;  // timers that fired before their due time
    // The same buckets for the datagrams sent since the last
    // takeRecentLateness, kept only once keepRecentLateness asked for them.
    // The buckets in use are listed, so that starting afresh costs what the
    // last stretch held, not the whole scale.
    bool recentOn;
    std::vector<uint64_t> recent;
    std::vector<uint32_t> recentUsed;
    uint64_t recentCount;
} Lateness;

void noteDue(Lateness *late, const struct timeval *due, Notify_client key);
// The keys of every send timer of the link still to fire; none is noted any
// more (the link is about to set them anew).
void takeAllDue(Lateness *late, std::vector<Notify_client> *keys);
// The due time of the timer that fires now; false when none was noted.
bool takeDue(Lateness *late, struct timeval *due);
// The due time of the link's last send timer still to fire; false when none.
bool latestDue(const Lateness *late, struct timeval *due);
void noteLateness(Lateness *late, const struct timeval *due, const struct timeval *sentAt);
// From now on the datagrams sent are also counted apart, for takeRecentLateness.
void keepRecentLateness(Lateness *late);
// The datagrams sent since the last call (or since keepRecentLateness) and
// the 99th percentile of their lateness in microseconds (0 for none); the
// count starts afresh.
uint64_t takeRecentLateness(Lateness *late, double *p99);

typedef struct latenessfigures_s {
    uint64_t count;  // datagrams sent
    double p50;      // microseconds
    double p99;
    double max;
    uint64_t early;  // timers that fired before their due time
} LatenessFigures;

// The figures of one link, or of two taken together when other is given.
LatenessFigures latenessOf(const Lateness *late, const Lateness *other = nullptr);

#endif
