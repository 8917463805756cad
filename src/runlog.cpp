#include "runlog.h"

#include "recordwriter.h"

#include "clock.h"

#include <errno.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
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

#include "tarvic_internal.h"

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
        case FATE_UNSENT:
            return "unsent";
        case FATE_MEMORY:
            return "memory";
        case FATE_AQM:
            return "aqm";
        case FATE_DROPPED_LIST:
            return "dropped-list";
        case FATE_MTU:
            return "mtu";
        case FATE_LOST_STATE:
            return "lost-state";
        case FATE_LOST_GEMODEL:
            return "lost-gemodel";
        case FATE_CORRUPTED:
            return "corrupted";
        case FATE_DUPLICATED:
            return "duplicated";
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

// The offset from the monotonic clock to wall time for a datagram sent at
// `at`. Read anew it may differ by a microsecond from one read to the next;
// the capture and the log of one datagram take the same reading, so both
// show the same sent time.

// ---------------------------------------------------------------------------
// The run's records

// The largest packet either header can describe: an IPv6 header and the
// most its payload length says. An IPv4 packet's total length is at most
// 65535, so it fits too.
enum { CAPTURE_PACKET = sizeof(struct ip6_hdr) + 65535 };

// Every file the run writes for later and whether a write to it failed;
// null for each one not asked for. There is one run, so one of them.
struct RunRecords {
    FILE *logFile;
    RecordWriter *logWriter;
    char *logBuffer;
    bool logBroken;
    bool logSerialised;  // the log has the serialised_us column
    bool logFlowWanted;  // the run has flows: setLogFlowColumn
    bool logFlow;        // the log has the flow column
    pcap_t *captureHandle;
    pcap_dumper_t *captureDumper;
    FILE *captureFile;
    RecordWriter *captureWriter;
    char *captureBuffer;
    bool captureBroken;
    uint16_t captureIdent;  // IPv4 identification of the last datagram captured
    uint64_t captureLeftOut;  // datagrams no header could describe
    // Where a captured datagram is put together; kept here, not on the
    // stack, so that each send costs no 64 kB frame.
    unsigned char capturePacket[CAPTURE_PACKET];
    FILE *jsonFile;
    struct timeval offsetAt;  // the sent time the last wall offset was read for
    long long offset;         // that offset, in microseconds
};

static RunRecords records;

// The serialisation start is a column only in a run with a link in the queue
// model, so that the log of every other run stays as it was; a buffer-model
// link leaves it empty.
static bool serialisedColumn() {
    return fwdLink.qpath != nullptr || retLink.qpath != nullptr;
}

// The offset from the monotonic clock to wall time for a datagram sent at
// `at`. Read anew it may differ by a microsecond from one read to the next;
// the capture and the log of one datagram take the same reading, so both
// show the same sent time.
static long long wallOffsetAt(const struct timeval *at) {
    struct timeval *last = &records.offsetAt;
    if (zero(last) || last->tv_sec != at->tv_sec || last->tv_usec != at->tv_usec) {
        records.offset = wallOffsetUs();
        *last = *at;
    }
    return records.offset;
}

// Only the first failure is said; the relay goes on without the record.
static void logFailed(const char *what, bool *broken, int error) {
    if (!*broken) {
        fprintf(stderr, "tarvic: %s: %s; it is incomplete from here on\n", what, strerror(error));
        *broken = true;
    }
}

// A record's last write, as it is closed: a failure is said unless one was.
static void checkLastWrite(bool failed, const char *what, bool *broken) {
    if (failed) {
        logFailed(what, broken, errno);
    }
}

// A record's file, written through a large buffer of its own so that the
// relay hands over many lines at once, to a thread that writes them (see
// recordwriter.h); null with errno set when it cannot be opened. Without
// memory for the buffer stdio's own serves.
static FILE *openBuffered(const char *path, char **buffer, RecordWriter **writer) {
    FILE *f = openRecordFile(path, writer);
    if (f == nullptr) {
        return nullptr;
    }
    *buffer = static_cast<char *>(malloc(LOG_BUFFER));
    if (*buffer != nullptr) {
        setvbuf(f, *buffer, _IOFBF, LOG_BUFFER);
    }
    return f;
}

// 0, or -1 with errno set when the file cannot be opened for writing.
static int openDatagramLog(RunRecords *r, const char *path) {
    r->logFile = openBuffered(path, &r->logBuffer, &r->logWriter);
    if (r->logFile == nullptr) {
        return -1;
    }
    r->logSerialised = serialisedColumn();
    r->logFlow = r->logFlowWanted;
    // New columns go at the end, so that a reader of the older ones by
    // position reads them where it always did.
    fputs("link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered", r->logFile);
    fputs(r->logSerialised ? ",serialised_us,tos" : ",tos", r->logFile);
    fputs(r->logFlow ? ",flow\n" : "\n", r->logFile);
    return 0;
}

void setLogFlowColumn(bool on) {
    records.logFlowWanted = on;
}

bool datagramLogOn() {
    return records.logFile != nullptr;
}

// The log's times are wall times, turned from the monotonic clock as the
// line is written: the fields of one line share one offset, so their
// differences are the true ones even when the wall clock stepped between
// the arrival and the departure.
static void timeField(FILE *f, const struct timeval *tv, long long wallOffset) {
    if (!zero(tv)) {
        fprintf(f, "%lld", micros(tv) + wallOffset);
    }
}

void logDatagram(const DatagramRecord *r) {
    FILE *f = records.logFile;
    if (f == nullptr || records.logBroken) {
        return;
    }
    fprintf(f, "%s,%llu,%d,", r->link, static_cast<unsigned long long>(r->seq), r->size);
    long long wallOffset = zero(&r->sent) ? wallOffsetUs() : wallOffsetAt(&r->sent);
    timeField(f, &r->arrival, wallOffset);
    fputc(',', f);
    timeField(f, &r->departure, wallOffset);
    fputc(',', f);
    timeField(f, &r->sent, wallOffset);
    fprintf(f, ",%s,%d,%d", fateName(r->fate), r->bitsFlipped, r->reordered ? 1 : 0);
    if (records.logSerialised) {
        fputc(',', f);
        timeField(f, &r->serialised, wallOffset);
    }
    fprintf(f, ",%u", static_cast<unsigned>(r->tos));
    if (records.logFlow) {
        // Empty for a datagram of no flow, as a time it never had is.
        fputc(',', f);
        if (r->flow != 0) {
            fprintf(f, "%lu", static_cast<unsigned long>(r->flow));
        }
    }
    fputc('\n', f);
    if (ferror(f)) {
        logFailed("--log", &records.logBroken, errno);
    }
}

bool datagramLogIncomplete() {
    return records.logBroken;
}

static void closeDatagramLog(RunRecords *r) {
    if (r->logFile == nullptr) {
        return;
    }
    checkLastWrite(fflush(r->logFile) != 0 || ferror(r->logFile) ||
                       !recordWriterDrain(r->logWriter),
                   "--log", &r->logBroken);
    fclose(r->logFile);
    r->logWriter = nullptr;
    r->logFile = nullptr;
    free(r->logBuffer);
    r->logBuffer = nullptr;
}

static int openCapture(RunRecords *r, const char *path) {
    r->captureFile = openBuffered(path, &r->captureBuffer, &r->captureWriter);
    if (r->captureFile == nullptr) {
        return -1;
    }
    r->captureBroken = false;
    r->captureLeftOut = 0;
    // Raw IP packets, each of either version: the datagrams with the
    // headers they left with. The snapshot length is that of the largest.
    r->captureHandle = pcap_open_dead(DLT_RAW, CAPTURE_PACKET);
    r->captureDumper =
        r->captureHandle != nullptr ? pcap_dump_fopen(r->captureHandle, r->captureFile) : nullptr;
    if (r->captureDumper == nullptr) {
        int error = errno != 0 ? errno : EIO;
        if (r->captureHandle != nullptr) {
            pcap_close(r->captureHandle);
            r->captureHandle = nullptr;
        }
        fclose(r->captureFile);
        r->captureFile = nullptr;
        errno = error;
        return -1;
    }
    return 0;
}

bool captureOn() {
    return records.captureDumper != nullptr;
}

static uint16_t checksumFold(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

static uint32_t checksumAdd(uint32_t sum, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // A one's-complement sum does not depend on byte order: the bulk is
    // summed four bytes at a time as the machine loads them, and its folded
    // sum turned back to network order. Byte by byte, the checksum was the
    // capture's largest cost at line rate.
    uint64_t wide = 0;
    size_t bulk = len - len % 4;
    for (size_t i = 0; i < bulk; i += 4) {
        uint32_t word;
        memcpy(&word, p + i, sizeof word);
        wide += word;
    }
    while (wide >> 16) {
        wide = (wide & 0xffff) + (wide >> 16);
    }
    sum += ntohs(static_cast<uint16_t>(wide));
    for (size_t i = bulk; i + 1 < len; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if (len % 2 != 0) {
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    }
    return sum;
}

// The UDP header of a datagram of udpLen bytes; its checksum covers the
// pseudo-header's sum given and the header and data themselves. A sum that
// comes to 0 is sent as its other form, 0xffff: 0 says "no checksum",
// which IPv6 does not allow and IPv4 would take as one not computed.
static struct udphdr udpHeader(in_port_t from, in_port_t to, uint32_t pseudo, size_t udpLen,
                               const char *data, size_t len) {
    struct udphdr udp;
    udp.source = from;
    udp.dest = to;
    udp.len = htons(static_cast<uint16_t>(udpLen));
    udp.check = 0;
    uint32_t sum = pseudo + static_cast<uint32_t>(udpLen);
    sum = checksumAdd(sum, &udp, sizeof udp);
    sum = checksumAdd(sum, data, len);
    uint16_t check = checksumFold(sum);
    udp.check = htons(check == 0 ? 0xffff : check);
    return udp;
}

// The IPv4 and UDP headers of a datagram from `from` to `to` into packet:
// their length, or 0 when the total length field cannot hold it.
static size_t ipv4Headers(RunRecords *r, unsigned char *packet, const struct sockaddr_in *from,
                          const struct sockaddr_in *to, unsigned char tos, const char *data,
                          size_t len) {
    size_t udpLen = sizeof(struct udphdr) + len;
    struct iphdr ip;
    if (sizeof ip + udpLen > 65535) {
        return 0;
    }
    memset(&ip, 0, sizeof ip);
    ip.version = 4;
    ip.ihl = 5;
    ip.tos = tos;
    ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + udpLen));
    ip.id = htons(++r->captureIdent);
    ip.frag_off = htons(IP_DF);
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = from->sin_addr.s_addr;
    ip.daddr = to->sin_addr.s_addr;
    ip.check = htons(checksumFold(checksumAdd(0, &ip, sizeof ip)));
    // The UDP checksum covers a pseudo-header of the addresses as well.
    uint32_t pseudo = checksumAdd(0, &ip.saddr, 8) + IPPROTO_UDP;
    struct udphdr udp = udpHeader(from->sin_port, to->sin_port, pseudo, udpLen, data, len);
    memcpy(packet, &ip, sizeof ip);
    memcpy(packet + sizeof ip, &udp, sizeof udp);
    return sizeof ip + sizeof udp;
}

// The IPv6 and UDP headers: flow label 0, as the relay sets none. Their
// length, or 0 when the payload length field cannot hold the datagram (a
// jumbogram would need an option of its own, and no link the relay reads
// from carries one).
static size_t ipv6Headers(unsigned char *packet, const struct sockaddr_in6 *from,
                          const struct sockaddr_in6 *to, unsigned char tos, const char *data,
                          size_t len) {
    size_t udpLen = sizeof(struct udphdr) + len;
    if (udpLen > 65535) {
        return 0;
    }
    struct ip6_hdr ip;
    memset(&ip, 0, sizeof ip);
    ip.ip6_flow = htonl(6u << 28 | static_cast<uint32_t>(tos) << 20);
    ip.ip6_plen = htons(static_cast<uint16_t>(udpLen));
    ip.ip6_nxt = IPPROTO_UDP;
    ip.ip6_hlim = 64;
    ip.ip6_src = from->sin6_addr;
    ip.ip6_dst = to->sin6_addr;
    // The pseudo-header: both addresses, the upper-layer length (added by
    // udpHeader) and the next header.
    uint32_t pseudo = checksumAdd(0, &ip.ip6_src, 32) + IPPROTO_UDP;
    struct udphdr udp = udpHeader(from->sin6_port, to->sin6_port, pseudo, udpLen, data, len);
    memcpy(packet, &ip, sizeof ip);
    memcpy(packet + sizeof ip, &udp, sizeof udp);
    return sizeof ip + sizeof udp;
}

// A datagram the capture cannot hold truly is left out rather than written
// wrong; the first is said, and the report calls the capture incomplete.
static void leaveOut(RunRecords *r, int len) {
    if (r->captureLeftOut++ == 0) {
        fprintf(stderr,
                "tarvic: --pcap: a datagram of %d bytes cannot be written as an IP packet; it "
                "and any more such are left out\n",
                len);
    }
}

void captureDatagram(const Endpoint *from, const Endpoint *to, unsigned char tos, const char *data,
                     int len, const struct timeval *at) {
    RunRecords *r = &records;
    if (r->captureDumper == nullptr || r->captureBroken) {
        return;
    }
    unsigned char *packet = r->capturePacket;
    size_t dataLen = len > 0 ? static_cast<size_t>(len) : 0;
    size_t headers = 0;
    if (len >= 0 && endpointIsV4(from) && endpointIsV4(to)) {
        headers = ipv4Headers(r, packet, &from->v4, &to->v4, tos, data, dataLen);
    } else if (len >= 0 && endpointIsV6(from) && endpointIsV6(to)) {
        headers = ipv6Headers(packet, &from->v6, &to->v6, tos, data, dataLen);
    }
    if (headers == 0) {
        leaveOut(r, len);
        return;
    }
    if (dataLen > 0) {
        memcpy(packet + headers, data, dataLen);
    }
    struct pcap_pkthdr h;
    long long wall = micros(at) + wallOffsetAt(at);
    h.ts.tv_sec = static_cast<time_t>(wall / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(wall % 1000000);
    h.caplen = static_cast<bpf_u_int32>(headers + dataLen);
    h.len = h.caplen;
    pcap_dump(reinterpret_cast<u_char *>(r->captureDumper), &h, packet);
    if (ferror(r->captureFile)) {
        logFailed("--pcap", &r->captureBroken, errno);
    }
}

bool captureIncomplete() {
    return records.captureBroken || records.captureLeftOut != 0;
}

static void closeCapture(RunRecords *r) {
    if (r->captureDumper == nullptr) {
        return;
    }
    checkLastWrite(pcap_dump_flush(r->captureDumper) != 0 || ferror(r->captureFile) ||
                       !recordWriterDrain(r->captureWriter),
                   "--pcap", &r->captureBroken);
    pcap_dump_close(r->captureDumper);  // closes captureFile too
    r->captureWriter = nullptr;
    pcap_close(r->captureHandle);
    r->captureDumper = nullptr;
    r->captureHandle = nullptr;
    r->captureFile = nullptr;
    free(r->captureBuffer);
    r->captureBuffer = nullptr;
}

bool openRecords(const Options *o) {
    RunRecords *rec = &records;
    const RunOptions *r = &runOptions;
    if (r->logPath != nullptr && openDatagramLog(rec, r->logPath) != 0) {
        fprintf(stderr, "%s: --log=%s: %s\n", o->argv0, r->logPath, strerror(errno));
        return false;
    }
    if (r->pcapPath != nullptr && openCapture(rec, r->pcapPath) != 0) {
        fprintf(stderr, "%s: --pcap=%s: %s\n", o->argv0, r->pcapPath, strerror(errno));
        return false;
    }
    if (r->jsonPath != nullptr) {
        rec->jsonFile = fopen(r->jsonPath, "w");
        if (rec->jsonFile == nullptr) {
            fprintf(stderr, "%s: --json=%s: %s\n", o->argv0, r->jsonPath, strerror(errno));
            return false;
        }
    }
    return true;
}

bool closeRecords(const Options *o) {
    RunRecords *rec = &records;
    closeDatagramLog(rec);
    closeCapture(rec);
    bool ok = true;
    if (rec->jsonFile != nullptr) {
        ok = writeJsonReport(rec->jsonFile);
        if (fclose(rec->jsonFile) != 0) {
            ok = false;
        }
        rec->jsonFile = nullptr;
        if (!ok) {
            fprintf(stderr, "%s: --json=%s: %s\n", o->argv0, runOptions.jsonPath,
                    strerror(errno != 0 ? errno : EIO));
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Lateness

// Equal due times fire in the order they were set, which the order number
// keeps, so the top of a heap is always the very timer that fires next, key
// and all.
// A type, not a function, so that the heap's steps compile it inline: it
// runs a few times a datagram.
struct Later {
    bool operator()(const DueEntry &a, const DueEntry &b) const {
        return a.dueUs != b.dueUs ? a.dueUs > b.dueUs : a.order > b.order;
    }
};
const Later later{};

// Lateness in microseconds: one bucket per microsecond up to 10 ms, one per
// millisecond beyond it up to 10 s. The percentiles are then exact to the
// microsecond where they matter, in memory that does not grow with the run.
enum { FINE_BUCKETS = 10000, COARSE_BUCKETS = 10000 };

void noteDue(Lateness *late, const struct timeval *due, Notify_client key) {
    std::vector<DueEntry> &heap = late->dueHeap;
    heap.push_back(DueEntry{micros(due), ++late->dueOrder, key});
    std::push_heap(heap.begin(), heap.end(), later);
}

void takeAllDue(Lateness *late, std::vector<Notify_client> *keys) {
    for (const DueEntry &e : late->dueHeap) {
        keys->push_back(e.key);
    }
    late->dueHeap.clear();
}

bool takeDue(Lateness *late, struct timeval *due) {
    std::vector<DueEntry> &heap = late->dueHeap;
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

bool latestDue(const Lateness *late, struct timeval *due) {
    const std::vector<DueEntry> &heap = late->dueHeap;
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

void noteLateness(Lateness *late, const struct timeval *due, const struct timeval *sentAt) {
    if (late->buckets.empty()) {
        late->buckets.assign(FINE_BUCKETS + COARSE_BUCKETS, 0);
    }
    long long us = micros(sentAt) - micros(due);
    if (us < 0) {
        late->early += 1;
        us = 0;
    }
    size_t b = bucketOf(us);
    late->buckets[b] += 1;
    late->count += 1;
    late->max = std::max(late->max, us);
    if (late->recentOn) {
        if (late->recent[b]++ == 0) {
            late->recentUsed.push_back(static_cast<uint32_t>(b));
        }
        late->recentCount += 1;
    }
}

void keepRecentLateness(Lateness *late) {
    if (!late->recentOn) {
        late->recentOn = true;
        late->recent.assign(FINE_BUCKETS + COARSE_BUCKETS, 0);
        late->recentUsed.clear();
        late->recentCount = 0;
    }
}

uint64_t takeRecentLateness(Lateness *late, double *p99) {
    *p99 = 0.0;
    uint64_t count = late->recentCount;
    if (count == 0) {
        return 0;
    }
    std::vector<uint32_t> &used = late->recentUsed;
    std::sort(used.begin(), used.end());
    uint64_t rank = static_cast<uint64_t>(0.99 * static_cast<double>(count - 1));
    uint64_t seen = 0;
    bool found = false;
    for (uint32_t b : used) {
        seen += late->recent[b];
        if (!found && seen > rank) {
            *p99 = bucketValue(b);
            found = true;
        }
        late->recent[b] = 0;
    }
    used.clear();
    late->recentCount = 0;
    return count;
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

// Adds one link's figures to the sums in buckets and l.
static void addLateness(const Lateness *late, std::vector<uint64_t> *buckets, LatenessFigures *l,
                        long long *max) {
    for (size_t b = 0; b < late->buckets.size(); ++b) {
        (*buckets)[b] += late->buckets[b];
    }
    l->count += late->count;
    l->early += late->early;
    *max = std::max(*max, late->max);
}

LatenessFigures latenessOf(const Lateness *late, const Lateness *other) {
    std::vector<uint64_t> buckets(FINE_BUCKETS + COARSE_BUCKETS, 0);
    LatenessFigures l = {0, 0.0, 0.0, 0.0, 0};
    long long max = 0;
    addLateness(late, &buckets, &l, &max);
    if (other != nullptr) {
        addLateness(other, &buckets, &l, &max);
    }
    l.p50 = percentile(buckets, l.count, 0.50);
    l.p99 = percentile(buckets, l.count, 0.99);
    l.max = static_cast<double>(max);
    return l;
}

// What the buffers still hold goes out now, so that the report can say
// whether the records are whole.
void flushRecords() {
    RunRecords *r = &records;
    if (r->logFile != nullptr && !r->logBroken &&
        (fflush(r->logFile) != 0 || ferror(r->logFile) || !recordWriterDrain(r->logWriter))) {
        logFailed("--log", &r->logBroken, errno);
    }
    if (r->captureDumper != nullptr && !r->captureBroken &&
        (pcap_dump_flush(r->captureDumper) != 0 || ferror(r->captureFile) ||
         !recordWriterDrain(r->captureWriter))) {
        logFailed("--pcap", &r->captureBroken, errno);
    }
}
