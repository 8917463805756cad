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

#include "notify.h"

enum Fate {
    FATE_SENT,
    FATE_LOST_RANDOM,
    FATE_LOST_TWO_STATE,
    FATE_CONGESTION,
    FATE_TOO_LARGE,
    FATE_REJECTED,
    FATE_SEND_FAILED,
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
} DatagramRecord;

// 0, or -1 with errno set when the file cannot be opened for writing.
int openDatagramLog(const char *path);
bool datagramLogOn();
void logDatagram(const DatagramRecord *r);
bool datagramLogIncomplete();
void closeDatagramLog();

int openCapture(const char *path);
bool captureOn();
// The datagram as it left, with its IPv4 and UDP headers, stamped with at.
void captureDatagram(const struct sockaddr_in *from, const struct sockaddr_in *to, const char *data,
                     int len, const struct timeval *at);
bool captureIncomplete();
void closeCapture();
// Writes out what the log and the capture still hold.
void flushRecords();

// The emulator's own lateness: the due time of every send timer of a link
// when it is set, and the moment it fired. Timers of one link fire in the
// order of their due times, so the earliest one noted is the one firing.
void noteDue(int link, const struct timeval *due, Notify_client key);
// The keys of every send timer of the link still to fire; none is noted any
// more (the link is about to set them anew).
void takeAllDue(int link, std::vector<Notify_client> *keys);
// The due time of the timer that fires now; false when none was noted.
bool takeDue(int link, struct timeval *due);
// The due time of the link's last send timer still to fire; false when none.
bool latestDue(int link, struct timeval *due);
void noteLateness(int link, const struct timeval *due, const struct timeval *sentAt);

typedef struct lateness_s {
    uint64_t count;  // datagrams sent
    double p50;      // microseconds
    double p99;
    double max;
    uint64_t early;  // timers that fired before their due time
} Lateness;

// The figures of one link (0 forward, 1 return), or of both with -1.
Lateness latenessOf(int link);
void resetLateness();

#endif
