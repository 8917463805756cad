// Load for the line-rate probe: a paced sender, a GSO sender and a counting
// receiver, each a process of its own so that each can have a core.
//
//   load_tool send --from PORT --to PORT --size BYTES --rate PER_S --seconds S [--batch N]
//   load_tool gso-send --from PORT --to PORT --rate PER_S --seconds S
//                      [--size BYTES] [--segments N]
//   load_tool receive --port PORT [--offset-ns N] [--idle-ms MS] [--limit-s S]
//
// Every datagram starts with a Stamp: its sequence number and its send time
// on CLOCK_MONOTONIC. The senders pace on that clock, a batch (sendmmsg) or a
// GSO buffer (--segments datagrams of --size bytes, one UDP_SEGMENT send) at
// its own moment; a late one goes at once, so the average holds. The
// receiver reads with UDP_GRO, so GSO bursts that loopback keeps whole cost
// it one read; it ends after --idle-ms without a datagram (once one came),
// after --limit-s, or on SIGINT. Lateness is the kernel's arrival stamp minus
// the send time minus --offset-ns (the delay the relay should add).
// Each prints one line of key=value figures at its end.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lineratekit.h"
#include "loopnet.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using linerate::Stamp;

struct Options {
    std::string mode;
    uint16_t from = 0;
    uint16_t to = 0;
    uint16_t port = 0;
    size_t size = 1472;
    double rate = 1000;
    double seconds = 1;
    int batch = 0;  // 0: chosen from the rate
    int segments = 44;
    long long offsetNs = 0;
    int idleMs = 500;
    double limitS = 600;
};

volatile sig_atomic_t stopping = 0;

void onStop(int) {
    stopping = 1;
}

void sleepUntil(long long ns) {
    struct timespec ts = {static_cast<time_t>(ns / 1000000000LL),
                          static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stopping) {
    }
}

void stamp(char *at, size_t size, uint64_t seq, long long nowNs) {
    Stamp s = {seq, nowNs};
    if (size >= sizeof s) {
        memcpy(at, &s, sizeof s);
    }
}

int connectedSender(const Options &o) {
    uint16_t bound = 0;
    int fd = loopnet::udpSocketOn("127.0.0.1", o.from, &bound);
    struct sockaddr_in to = loopnet::loopbackAddress(o.to);
    if (fd < 0 || connect(fd, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) != 0) {
        fprintf(stderr, "load_tool: no socket from port %u to %u\n", o.from, o.to);
        exit(1);
    }
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    return fd;
}

struct SendCounts {
    long sent = 0;
    long errors = 0;
    int firstErrno = 0;
    long long firstNs = 0;
    long long lastNs = 0;
};

void noteError(SendCounts *c) {
    c->errors += 1;
    if (c->firstErrno == 0) {
        c->firstErrno = errno;
    }
}

void printSent(const SendCounts &c, long units) {
    double seconds = static_cast<double>(c.lastNs - c.firstNs) / 1e9;
    linerate::Record r = {{"sent", static_cast<double>(c.sent)},
                          {"sends", static_cast<double>(units)},
                          {"seconds", seconds},
                          {"rate", seconds > 0 ? static_cast<double>(c.sent) / seconds : 0},
                          {"errors", static_cast<double>(c.errors)},
                          {"first_errno", static_cast<double>(c.firstErrno)},
                          {"cpu_s", linerate::cpuSecondsSelf()}};
    fputs(linerate::recordLine("sender", r).c_str(), stdout);
}

// Paced sendmmsg() batches. The batch grows with the rate, about 10000
// batches a second and at most 64 datagrams, so the sender's wake-ups stay
// affordable while its bursts stay short.
int sendPaced(const Options &o) {
    int fd = connectedSender(o);
    int batch =
        o.batch > 0 ? o.batch : static_cast<int>(std::min(64.0, std::max(1.0, o.rate / 10000)));
    size_t size = std::max<size_t>(o.size, 1);
    std::vector<char> bufs(static_cast<size_t>(batch) * size, 'm');
    std::vector<struct iovec> iov(static_cast<size_t>(batch));
    std::vector<struct mmsghdr> msgs(static_cast<size_t>(batch));
    for (int j = 0; j < batch; ++j) {
        iov[j] = {bufs.data() + static_cast<size_t>(j) * size, size};
        memset(&msgs[j], 0, sizeof msgs[j]);
        msgs[j].msg_hdr.msg_iov = &iov[j];
        msgs[j].msg_hdr.msg_iovlen = 1;
    }
    const long total = static_cast<long>(o.rate * o.seconds);
    const double nsEach = 1e9 / o.rate;
    SendCounts c;
    c.firstNs = linerate::monotonicNs();
    long units = 0;
    for (long i = 0; i < total && !stopping; ++units) {
        sleepUntil(c.firstNs + static_cast<long long>(static_cast<double>(i) * nsEach));
        int k = static_cast<int>(std::min<long>(batch, total - i));
        long long now = linerate::monotonicNs();
        for (int j = 0; j < k; ++j) {
            stamp(static_cast<char *>(iov[j].iov_base), size, static_cast<uint64_t>(i + j), now);
        }
        int done = 0;
        while (done < k) {
            int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(k - done), 0);
            if (r > 0) {
                done += r;
            } else if (r < 0 && errno != EINTR) {
                noteError(&c);
                done += 1;  // that datagram is lost, counted as an error
            }
        }
        c.sent += k;
        i += k;
    }
    c.sent -= c.errors;
    c.lastNs = linerate::monotonicNs();
    printSent(c, units);
    return 0;
}

// Buffers of o.segments datagrams, each sent whole with UDP_SEGMENT as a
// QUIC stack sends.
int sendGso(const Options &o) {
    int fd = connectedSender(o);
    const size_t size = std::max(o.size, sizeof(Stamp));
    const int segments = std::max(1, o.segments);
    std::vector<char> buf(size * static_cast<size_t>(segments), 'g');
    struct iovec iov = {buf.data(), buf.size()};
    char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    struct cmsghdr *h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_UDP;
    h->cmsg_type = UDP_SEGMENT;
    h->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segmentSize = static_cast<uint16_t>(size);
    memcpy(CMSG_DATA(h), &segmentSize, sizeof segmentSize);
    const long sends = static_cast<long>(o.rate * o.seconds / segments);
    const double nsEach = 1e9 * segments / o.rate;
    SendCounts c;
    c.firstNs = linerate::monotonicNs();
    long units = 0;
    uint64_t seq = 0;
    for (; units < sends && !stopping; ++units) {
        sleepUntil(c.firstNs + static_cast<long long>(static_cast<double>(units) * nsEach));
        long long now = linerate::monotonicNs();
        for (int j = 0; j < segments; ++j) {
            stamp(buf.data() + static_cast<size_t>(j) * size, size, seq + static_cast<uint64_t>(j),
                  now);
        }
        // A refused buffer still used its sequence numbers: they show as lost.
        seq += static_cast<uint64_t>(segments);
        ssize_t r;
        do {
            r = sendmsg(fd, &m, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            noteError(&c);
        } else {
            c.sent += segments;
        }
    }
    c.lastNs = linerate::monotonicNs();
    printSent(c, units);
    return 0;
}

// ---------------------------------------------------------------------------
// The receiver

// Lateness in bins of 100 ns up to 100 ms; anything later shares the last
// bin, and the true maximum is kept beside.
class Histogram {
   public:
    void add(long long ns) {
        if (ns < 0) {
            early_ += 1;
            ns = 0;
        }
        size_t bin = std::min(static_cast<size_t>(ns / kBinNs), bins_.size() - 1);
        bins_[bin] += 1;
        count_ += 1;
        maxNs_ = std::max(maxNs_, ns);
    }
    double percentileUs(double p) const {
        if (count_ == 0) {
            return 0;
        }
        long rank = static_cast<long>(p * static_cast<double>(count_ - 1));
        long seen = 0;
        for (size_t i = 0; i < bins_.size(); ++i) {
            seen += bins_[i];
            if (seen > rank) {
                return static_cast<double>(i * kBinNs) / 1000.0;
            }
        }
        return maxUs();
    }
    double maxUs() const {
        return static_cast<double>(maxNs_) / 1000.0;
    }
    long early() const {
        return early_;
    }

   private:
    static constexpr long long kBinNs = 100;
    std::vector<uint32_t> bins_ = std::vector<uint32_t>(1000000);
    long count_ = 0;
    long early_ = 0;
    long long maxNs_ = 0;
};

// Which sequence numbers came, one bit each; a number far past what any run
// sends is not one of ours and is counted apart.
class SeqSet {
   public:
    bool insert(uint64_t seq) {  // false when already seen
        size_t word = static_cast<size_t>(seq / 64);
        if (word >= words_.size()) {
            words_.resize(std::max(word + 1, words_.size() * 2), 0);
        }
        uint64_t bit = 1ULL << (seq % 64);
        bool fresh = (words_[word] & bit) == 0;
        words_[word] |= bit;
        return fresh;
    }

   private:
    std::vector<uint64_t> words_ = std::vector<uint64_t>(1024);
};

constexpr uint64_t kSeqLimit = 1ULL << 32;

struct Tally {
    long datagrams = 0;
    long bytes = 0;
    long distinct = 0;
    long duplicates = 0;
    long reordered = 0;  // came after one with a higher sequence number
    long foreign = 0;    // too short for a stamp, or not a sequence of ours
    long highest = -1;
    long long firstNs = 0;
    long long lastNs = 0;
    uint32_t overflowDrops = 0;  // SO_RXQ_OVFL: the socket's buffer was full
    std::vector<long> perSecond;
    Histogram late;
    SeqSet seqs;
};

void countOne(Tally *t, const char *p, size_t len, long long rxNs, long long offsetNs) {
    t->datagrams += 1;
    t->bytes += static_cast<long>(len);
    if (t->firstNs == 0) {
        t->firstNs = rxNs;
    }
    t->lastNs = std::max(t->lastNs, rxNs);
    size_t second = static_cast<size_t>(std::max(0LL, rxNs - t->firstNs) / 1000000000LL);
    if (second >= t->perSecond.size()) {
        t->perSecond.resize(second + 1, 0);
    }
    t->perSecond[second] += 1;
    Stamp s;
    if (len < sizeof s) {
        t->foreign += 1;
        return;
    }
    memcpy(&s, p, sizeof s);
    if (s.seq >= kSeqLimit) {
        t->foreign += 1;
        return;
    }
    if (!t->seqs.insert(s.seq)) {
        t->duplicates += 1;
        return;
    }
    t->distinct += 1;
    if (static_cast<long>(s.seq) < t->highest) {
        t->reordered += 1;
    }
    t->highest = std::max(t->highest, static_cast<long>(s.seq));
    t->late.add(rxNs - s.sentNs - offsetNs);
}

void readControl(struct msghdr *m, long long *stampNs, int *segment, uint32_t *ovfl) {
    for (struct cmsghdr *h = CMSG_FIRSTHDR(m); h != nullptr; h = CMSG_NXTHDR(m, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SO_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(h), sizeof ts);
            *stampNs = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
        } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SO_RXQ_OVFL) {
            memcpy(ovfl, CMSG_DATA(h), sizeof *ovfl);
        } else if (h->cmsg_level == SOL_UDP && h->cmsg_type == UDP_GRO) {
            memcpy(segment, CMSG_DATA(h), sizeof *segment);
        }
    }
}

// The median, lowest and highest of the whole seconds: the first and the
// last are cut short by the start and the end.
void secondRates(const std::vector<long> &perSecond, linerate::Record *r) {
    std::vector<long> whole;
    if (perSecond.size() > 2) {
        whole.assign(perSecond.begin() + 1, perSecond.end() - 1);
    }
    std::sort(whole.begin(), whole.end());
    (*r)["whole_seconds"] = static_cast<double>(whole.size());
    (*r)["second_median"] = whole.empty() ? -1 : static_cast<double>(whole[(whole.size() - 1) / 2]);
    (*r)["second_min"] = whole.empty() ? -1 : static_cast<double>(whole.front());
    (*r)["second_max"] = whole.empty() ? -1 : static_cast<double>(whole.back());
}

int receive(const Options &o) {
    uint16_t bound = 0;
    int fd = loopnet::udpSocketOn("127.0.0.1", o.port, &bound);
    if (fd < 0) {
        fprintf(stderr, "load_tool: cannot bind port %u\n", o.port);
        return 1;
    }
    int big = 32 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    bool gro = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    struct timeval wait = {0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    enum { kBuffers = 32, kBytes = 65536, kControl = 128 };
    std::vector<char> data(kBuffers * kBytes);
    std::vector<char> control(kBuffers * kControl);
    struct iovec iov[kBuffers];
    struct mmsghdr msgs[kBuffers];
    Tally t;
    const long long offsetNs = linerate::realtimeOffsetNs();
    const long long startNs = linerate::monotonicNs();
    long long lastSeenNs = 0;
    while (!stopping) {
        long long now = linerate::monotonicNs();
        if ((lastSeenNs != 0 && now - lastSeenNs > o.idleMs * 1000000LL) ||
            static_cast<double>(now - startNs) > o.limitS * 1e9) {
            break;
        }
        for (int i = 0; i < kBuffers; ++i) {
            iov[i] = {data.data() + i * kBytes, kBytes};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
        int n = recvmmsg(fd, msgs, kBuffers, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            continue;
        }
        lastSeenNs = linerate::monotonicNs();
        for (int i = 0; i < n; ++i) {
            long long wallNs = lastSeenNs + offsetNs;
            int segment = 0;
            readControl(&msgs[i].msg_hdr, &wallNs, &segment, &t.overflowDrops);
            linerate::Segments s =
                linerate::splitSegments(msgs[i].msg_len, static_cast<size_t>(segment));
            const char *p = static_cast<const char *>(iov[i].iov_base);
            for (size_t k = 0; k < s.count; ++k) {
                countOne(&t, p + k * s.segment, s.lengthOf(k), wallNs - offsetNs, o.offsetNs);
            }
        }
    }
    double span = static_cast<double>(t.lastNs - t.firstNs) / 1e9;
    linerate::Record r = {{"datagrams", static_cast<double>(t.datagrams)},
                          {"bytes", static_cast<double>(t.bytes)},
                          {"distinct", static_cast<double>(t.distinct)},
                          {"duplicates", static_cast<double>(t.duplicates)},
                          {"reordered", static_cast<double>(t.reordered)},
                          {"foreign", static_cast<double>(t.foreign)},
                          {"highest", static_cast<double>(t.highest)},
                          {"rxq_ovfl", static_cast<double>(t.overflowDrops)},
                          {"gro", gro ? 1.0 : 0.0},
                          {"span_s", span},
                          {"rate", span > 0 ? static_cast<double>(t.datagrams - 1) / span : 0},
                          {"late_p50_us", t.late.percentileUs(0.50)},
                          {"late_p99_us", t.late.percentileUs(0.99)},
                          {"late_max_us", t.late.maxUs()},
                          {"early", static_cast<double>(t.late.early())},
                          {"cpu_s", linerate::cpuSecondsSelf()}};
    secondRates(t.perSecond, &r);
    fputs(linerate::recordLine("receiver", r).c_str(), stdout);
    return 0;
}

// ---------------------------------------------------------------------------

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: load_tool send --from PORT --to PORT --size BYTES --rate PER_S --seconds S "
            "[--batch N]\n"
            "       load_tool gso-send --from PORT --to PORT --rate PER_S --seconds S "
            "[--size BYTES] [--segments N]\n"
            "       load_tool receive --port PORT [--offset-ns N] [--idle-ms MS] [--limit-s S]\n");
    exit(2);
}

Options parse(int argc, char **argv) {
    Options o;
    auto take = [&o](const std::string &a, const char *v) {
        if (v == nullptr) {
            return 0;
        }
        if (a == "--from") {
            o.from = static_cast<uint16_t>(atoi(v));
        } else if (a == "--to") {
            o.to = static_cast<uint16_t>(atoi(v));
        } else if (a == "--port") {
            o.port = static_cast<uint16_t>(atoi(v));
        } else if (a == "--size") {
            o.size = static_cast<size_t>(atol(v));
        } else if (a == "--rate") {
            o.rate = atof(v);
        } else if (a == "--seconds") {
            o.seconds = atof(v);
        } else if (a == "--batch") {
            o.batch = atoi(v);
        } else if (a == "--segments") {
            o.segments = atoi(v);
        } else if (a == "--offset-ns") {
            o.offsetNs = atoll(v);
        } else if (a == "--idle-ms") {
            o.idleMs = atoi(v);
        } else if (a == "--limit-s") {
            o.limitS = atof(v);
        } else {
            return 0;
        }
        return 2;
    };
    bool read = linerate::readToolArgs(argc, argv, &o.mode, take);
    if (!read) {
        usage();
    }
    bool sends = o.mode == "send" || o.mode == "gso-send";
    if (sends && (o.to == 0 || o.rate <= 0 || o.seconds <= 0 || o.size == 0 || o.size > 65507 ||
                  o.segments < 1 || o.segments > 64 || o.batch < 0 || o.batch > 1024 ||
                  (o.mode == "gso-send" && o.size * static_cast<size_t>(o.segments) > 65507))) {
        usage();
    }
    if (!sends && (o.mode != "receive" || o.port == 0 || o.idleMs <= 0 || o.limitS <= 0)) {
        usage();
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    linerate::catchStop(onStop);
    // Paced wake-ups with the kernel's default 50 us slack would come in
    // steps of it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.mode == "send") {
        return sendPaced(o);
    }
    if (o.mode == "gso-send") {
        return sendGso(o);
    }
    return receive(o);
}
