#include "runlog.h"

#include <errno.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

const char *fateName(Fate fate) {
    switch (fate) {
        case FATE_SENT:
            return "sent";
        case FATE_LOST_RANDOM:
            return "lost-random";
        case FATE_LOST_TWO_STATE:
            return "lost-two-state";
        case FATE_CONGESTION:
            return "congestion";
        case FATE_TOO_LARGE:
            return "too-large";
        case FATE_REJECTED:
            return "rejected";
        case FATE_SEND_FAILED:
            return "send-failed";
    }
    return "unknown";
}

// A write to a log held in memory costs a copy; the disk sees a write of a
// megabyte at a time, so neither a slow disk nor the log's own lines make
// the relay wait per datagram.
enum { LOG_BUFFER = 1 << 20 };

static long long micros(const struct timeval *tv) {
    return static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec;
}

static bool zero(const struct timeval *tv) {
    return tv->tv_sec == 0 && tv->tv_usec == 0;
}

// ---------------------------------------------------------------------------
// The datagram log

static FILE *logFile = nullptr;
static char *logBuffer = nullptr;
static bool logBroken = false;

// Only the first failure is said; the relay goes on without the log.
static void logFailed(const char *what, bool *broken, int error) {
    if (!*broken) {
        fprintf(stderr, "tarvic: %s: %s; it is incomplete from here on\n", what, strerror(error));
        *broken = true;
    }
}

int openDatagramLog(const char *path) {
    logFile = fopen(path, "w");
    if (logFile == nullptr) {
        return -1;
    }
    logBuffer = static_cast<char *>(malloc(LOG_BUFFER));
    if (logBuffer != nullptr) {
        setvbuf(logFile, logBuffer, _IOFBF, LOG_BUFFER);
    }
    fputs("link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered\n", logFile);
    return 0;
}

bool datagramLogOn() {
    return logFile != nullptr;
}

static void timeField(FILE *f, const struct timeval *tv) {
    if (!zero(tv)) {
        fprintf(f, "%lld", micros(tv));
    }
}

void logDatagram(const DatagramRecord *r) {
    if (logFile == nullptr || logBroken) {
        return;
    }
    fprintf(logFile, "%s,%llu,%d,", r->link, static_cast<unsigned long long>(r->seq), r->size);
    timeField(logFile, &r->arrival);
    fputc(',', logFile);
    timeField(logFile, &r->departure);
    fputc(',', logFile);
    timeField(logFile, &r->sent);
    fprintf(logFile, ",%s,%d,%d\n", fateName(r->fate), r->bitsFlipped, r->reordered ? 1 : 0);
    if (ferror(logFile)) {
        logFailed("--log", &logBroken, errno);
    }
}

bool datagramLogIncomplete() {
    return logBroken;
}

void closeDatagramLog() {
    if (logFile == nullptr) {
        return;
    }
    if ((fflush(logFile) != 0 || ferror(logFile)) && !logBroken) {
        logFailed("--log", &logBroken, errno);
    }
    fclose(logFile);
    logFile = nullptr;
    free(logBuffer);
    logBuffer = nullptr;
}

// ---------------------------------------------------------------------------
// The capture

static pcap_t *captureHandle = nullptr;
static pcap_dumper_t *captureDumper = nullptr;
static FILE *captureFile = nullptr;
static char *captureBuffer = nullptr;
static bool captureBroken = false;

int openCapture(const char *path) {
    captureFile = fopen(path, "w");
    if (captureFile == nullptr) {
        return -1;
    }
    captureBuffer = static_cast<char *>(malloc(LOG_BUFFER));
    if (captureBuffer != nullptr) {
        setvbuf(captureFile, captureBuffer, _IOFBF, LOG_BUFFER);
    }
    // Raw IPv4 packets: the datagrams with the headers they left with.
    captureHandle = pcap_open_dead(DLT_RAW, 65535);
    captureDumper =
        captureHandle != nullptr ? pcap_dump_fopen(captureHandle, captureFile) : nullptr;
    if (captureDumper == nullptr) {
        int error = errno != 0 ? errno : EIO;
        if (captureHandle != nullptr) {
            pcap_close(captureHandle);
            captureHandle = nullptr;
        }
        fclose(captureFile);
        captureFile = nullptr;
        errno = error;
        return -1;
    }
    return 0;
}

bool captureOn() {
    return captureDumper != nullptr;
}

static uint16_t checksumFold(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

static uint32_t checksumAdd(uint32_t sum, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i + 1 < len; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if (len % 2 != 0) {
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    }
    return sum;
}

void captureDatagram(const struct sockaddr_in *from, const struct sockaddr_in *to, const char *data,
                     int len, const struct timeval *at) {
    if (captureDumper == nullptr || captureBroken) {
        return;
    }
    static unsigned char packet[sizeof(struct iphdr) + sizeof(struct udphdr) + 65536];
    static uint16_t ident = 0;
    size_t udpLen = sizeof(struct udphdr) + static_cast<size_t>(len);
    struct iphdr ip;
    memset(&ip, 0, sizeof ip);
    ip.version = 4;
    ip.ihl = 5;
    ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + udpLen));
    ip.id = htons(++ident);
    ip.frag_off = htons(IP_DF);
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = from->sin_addr.s_addr;
    ip.daddr = to->sin_addr.s_addr;
    ip.check = htons(checksumFold(checksumAdd(0, &ip, sizeof ip)));

    struct udphdr udp;
    udp.source = from->sin_port;
    udp.dest = to->sin_port;
    udp.len = htons(static_cast<uint16_t>(udpLen));
    udp.check = 0;
    // The UDP checksum covers a pseudo-header of the addresses as well.
    uint32_t sum = checksumAdd(0, &ip.saddr, 8);
    sum += IPPROTO_UDP + static_cast<uint32_t>(udpLen);
    sum = checksumAdd(sum, &udp, sizeof udp);
    sum = checksumAdd(sum, data, static_cast<size_t>(len));
    uint16_t check = checksumFold(sum);
    udp.check = htons(check == 0 ? 0xffff : check);

    memcpy(packet, &ip, sizeof ip);
    memcpy(packet + sizeof ip, &udp, sizeof udp);
    if (len > 0) {
        memcpy(packet + sizeof ip + sizeof udp, data, static_cast<size_t>(len));
    }
    struct pcap_pkthdr h;
    h.ts = *at;
    h.caplen = static_cast<bpf_u_int32>(sizeof ip + udpLen);
    h.len = h.caplen;
    pcap_dump(reinterpret_cast<u_char *>(captureDumper), &h, packet);
    if (ferror(captureFile)) {
        logFailed("--pcap", &captureBroken, errno);
    }
}

bool captureIncomplete() {
    return captureBroken;
}

void closeCapture() {
    if (captureDumper == nullptr) {
        return;
    }
    if ((pcap_dump_flush(captureDumper) != 0 || ferror(captureFile)) && !captureBroken) {
        logFailed("--pcap", &captureBroken, errno);
    }
    pcap_dump_close(captureDumper);  // closes captureFile too
    pcap_close(captureHandle);
    captureDumper = nullptr;
    captureHandle = nullptr;
    captureFile = nullptr;
    free(captureBuffer);
    captureBuffer = nullptr;
}

// ---------------------------------------------------------------------------
// Lateness

// Send timers still to fire, per link, earliest on top: a heap, so a timer
// set anywhere among the pending ones costs a logarithm, not a walk. Equal
// due times fire in the order they were set, which the order number keeps,
// so the top is always the very timer that fires next, key and all.
struct DueEntry {
    long long dueUs;
    uint64_t order;
    Notify_client key;
};

static bool later(const DueEntry &a, const DueEntry &b) {
    return a.dueUs != b.dueUs ? a.dueUs > b.dueUs : a.order > b.order;
}

static std::vector<DueEntry> dueHeap[2];
static uint64_t dueOrder = 0;

// Lateness in microseconds: one bucket per microsecond up to 10 ms, one per
// millisecond beyond it up to 10 s. The percentiles are then exact to the
// microsecond where they matter, in memory that does not grow with the run.
enum { FINE_BUCKETS = 10000, COARSE_BUCKETS = 10000 };

struct LatenessHistogram {
    std::vector<uint64_t> buckets;
    uint64_t count = 0;
    long long max = 0;
    uint64_t early = 0;
};

static LatenessHistogram histogram[2];

void resetLateness() {
    for (int i = 0; i < 2; ++i) {
        dueHeap[i].clear();
        histogram[i] = LatenessHistogram();
    }
}

void noteDue(int link, const struct timeval *due, Notify_client key) {
    std::vector<DueEntry> &heap = dueHeap[link];
    heap.push_back(DueEntry{micros(due), ++dueOrder, key});
    std::push_heap(heap.begin(), heap.end(), later);
}

void takeAllDue(int link, std::vector<Notify_client> *keys) {
    for (const DueEntry &e : dueHeap[link]) {
        keys->push_back(e.key);
    }
    dueHeap[link].clear();
}

bool takeDue(int link, struct timeval *due) {
    std::vector<DueEntry> &heap = dueHeap[link];
    if (heap.empty()) {
        return false;
    }
    std::pop_heap(heap.begin(), heap.end(), later);
    long long us = heap.back().dueUs;
    heap.pop_back();
    due->tv_sec = static_cast<time_t>(us / 1000000);
    due->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return true;
}

bool latestDue(int link, struct timeval *due) {
    const std::vector<DueEntry> &heap = dueHeap[link];
    if (heap.empty()) {
        return false;
    }
    long long us = heap[0].dueUs;
    for (const DueEntry &e : heap) {
        us = e.dueUs > us ? e.dueUs : us;
    }
    due->tv_sec = static_cast<time_t>(us / 1000000);
    due->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return true;
}

static size_t bucketOf(long long late) {
    if (late < FINE_BUCKETS) {
        return static_cast<size_t>(late);
    }
    long long coarse = (late - FINE_BUCKETS) / 1000;
    if (coarse >= COARSE_BUCKETS) {
        coarse = COARSE_BUCKETS - 1;
    }
    return static_cast<size_t>(FINE_BUCKETS + coarse);
}

static double bucketValue(size_t b) {
    if (b < FINE_BUCKETS) {
        return static_cast<double>(b);
    }
    return static_cast<double>(FINE_BUCKETS) + static_cast<double>(b - FINE_BUCKETS) * 1000.0;
}

void noteLateness(int link, const struct timeval *due, const struct timeval *sentAt) {
    LatenessHistogram &h = histogram[link];
    if (h.buckets.empty()) {
        h.buckets.assign(FINE_BUCKETS + COARSE_BUCKETS, 0);
    }
    long long late = micros(sentAt) - micros(due);
    if (late < 0) {
        h.early += 1;
        late = 0;
    }
    h.buckets[bucketOf(late)] += 1;
    h.count += 1;
    h.max = std::max(h.max, late);
}

static double percentile(const std::vector<uint64_t> &buckets, uint64_t count, double p) {
    if (count == 0) {
        return 0.0;
    }
    uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(count - 1));
    uint64_t seen = 0;
    for (size_t b = 0; b < buckets.size(); ++b) {
        seen += buckets[b];
        if (seen > rank) {
            return bucketValue(b);
        }
    }
    return bucketValue(buckets.size() - 1);
}

Lateness latenessOf(int link) {
    std::vector<uint64_t> buckets(FINE_BUCKETS + COARSE_BUCKETS, 0);
    Lateness l = {0, 0.0, 0.0, 0.0, 0};
    long long max = 0;
    for (int i = 0; i < 2; ++i) {
        if (link >= 0 && i != link) {
            continue;
        }
        const LatenessHistogram &h = histogram[i];
        for (size_t b = 0; b < h.buckets.size(); ++b) {
            buckets[b] += h.buckets[b];
        }
        l.count += h.count;
        l.early += h.early;
        max = std::max(max, h.max);
    }
    l.p50 = percentile(buckets, l.count, 0.50);
    l.p99 = percentile(buckets, l.count, 0.99);
    l.max = static_cast<double>(max);
    return l;
}

// What the buffers still hold goes out now, so that the report can say
// whether the records are whole.
void flushRecords() {
    if (logFile != nullptr && !logBroken && (fflush(logFile) != 0 || ferror(logFile))) {
        logFailed("--log", &logBroken, errno);
    }
    if (captureDumper != nullptr && !captureBroken &&
        (pcap_dump_flush(captureDumper) != 0 || ferror(captureFile))) {
        logFailed("--pcap", &captureBroken, errno);
    }
}
