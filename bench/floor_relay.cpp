// The floors that tarvic's line-rate data path and its precise departures
// are measured against: relays of the least work, each in one mode.
//
//   floor_relay MODE --listen PORT --to PORT [--rcvbuf BYTES]
//               [--delay-ns N] [--margin-ns N] [--fifo]
//
//   bare     recv() and send() per datagram
//   batched  recvmmsg() and sendmmsg(), batches of 64
//   gro      UDP_GRO on receive, each buffer split by the segment size the
//            kernel reports, sent on whole with UDP_SEGMENT
//   spin     holds each datagram for --delay-ns after its kernel arrival
//            stamp: sleeps in ppoll() until --margin-ns before it is due,
//            then spins on CLOCK_MONOTONIC; --fifo asks for SCHED_FIFO and
//            mlockall() and runs on without them when refused
//
// It runs on loopback until SIGINT or SIGTERM, then prints one line:
//   floor reads=N received=N sent=N overflow=N send_errors=N cpu_s=S fifo=0|1
// with the datagrams counted one by one (a GRO buffer counts its segments).
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

struct Options {
    std::string mode;
    uint16_t listen = 0;
    uint16_t to = 0;
    int rcvbuf = 8 << 20;
    long long delayNs = 0;
    long long marginNs = 50000;
    bool fifo = false;
};

struct Counts {
    long reads = 0;  // reads that returned data: a GRO buffer is one
    long received = 0;
    long sent = 0;
    long overflow = 0;  // the spin floor's ring was full
    long sendErrors = 0;
    bool fifo = false;
};

volatile sig_atomic_t stopping = 0;

void onStop(int) {
    stopping = 1;
}

constexpr int kBatch = 64;

// ---------------------------------------------------------------------------
// bare and batched

void bare(int in, int out, Counts *c) {
    char buf[65536];
    while (!stopping) {
        ssize_t n = recv(in, buf, sizeof buf, 0);
        if (n < 0) {
            continue;
        }
        c->reads += 1;
        c->received += 1;
        if (send(out, buf, static_cast<size_t>(n), 0) >= 0) {
            c->sent += 1;
        } else {
            c->sendErrors += 1;
        }
    }
}

// Sends msgs[0..n) on, the rest of a batch after a short send; a failed
// datagram is counted and skipped.
void sendAll(int out, struct mmsghdr *msgs, int n, Counts *c) {
    int done = 0;
    while (done < n) {
        int r = sendmmsg(out, msgs + done, static_cast<unsigned>(n - done), 0);
        if (r > 0) {
            done += r;
            c->sent += r;
        } else if (r < 0 && errno != EINTR) {
            c->sendErrors += 1;
            done += 1;
        }
    }
}

void batched(int in, int out, Counts *c) {
    enum { kBytes = 2048 };
    std::vector<char> data(kBatch * kBytes);
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    while (!stopping) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {data.data() + i * kBytes, kBytes};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(in, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            continue;
        }
        c->reads += n;
        c->received += n;
        for (int i = 0; i < n; ++i) {
            iov[i].iov_len = msgs[i].msg_len;
        }
        sendAll(out, msgs, n, c);
    }
}

// ---------------------------------------------------------------------------
// gro

int groSize(struct msghdr *m) {
    for (struct cmsghdr *h = CMSG_FIRSTHDR(m); h != nullptr; h = CMSG_NXTHDR(m, h)) {
        if (h->cmsg_level == SOL_UDP && h->cmsg_type == UDP_GRO) {
            int size = 0;
            memcpy(&size, CMSG_DATA(h), sizeof size);
            return size;
        }
    }
    return 0;
}

// One buffer, should its UDP_SEGMENT send be refused: datagram by datagram.
void sendSplit(int out, const char *buf, const linerate::Segments &s, Counts *c) {
    for (size_t i = 0; i < s.count; ++i) {
        if (send(out, buf + i * s.segment, s.lengthOf(i), 0) >= 0) {
            c->sent += 1;
        } else {
            c->sendErrors += 1;
        }
    }
}

void gro(int in, int out, Counts *c) {
    int on = 1;
    if (setsockopt(in, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
        fprintf(stderr, "floor_relay: UDP_GRO refused: %s\n", strerror(errno));
    }
    enum { kBuffers = 16, kBytes = 65536, kControl = 64 };
    std::vector<char> data(kBuffers * kBytes);
    std::vector<char> inControl(kBuffers * kControl);
    std::vector<char> outControl(kBuffers * kControl);
    struct iovec iov[kBuffers];
    struct mmsghdr msgs[kBuffers];
    linerate::Segments segs[kBuffers];
    while (!stopping) {
        for (int i = 0; i < kBuffers; ++i) {
            iov[i] = {data.data() + i * kBytes, kBytes};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = inControl.data() + i * kControl;
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
        int n = recvmmsg(in, msgs, kBuffers, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            continue;
        }
        c->reads += n;
        for (int i = 0; i < n; ++i) {
            struct msghdr *m = &msgs[i].msg_hdr;
            segs[i] = linerate::splitSegments(msgs[i].msg_len, static_cast<size_t>(groSize(m)));
            c->received += static_cast<long>(segs[i].count);
            iov[i].iov_len = msgs[i].msg_len;
            m->msg_control = nullptr;
            m->msg_controllen = 0;
            if (segs[i].count > 1) {
                // The same segments leave as one send: the kernel cuts them
                // apart again only where a receiver needs them apart.
                char *control = outControl.data() + i * kControl;
                memset(control, 0, kControl);
                m->msg_control = control;
                m->msg_controllen = CMSG_SPACE(sizeof(uint16_t));
                struct cmsghdr *h = CMSG_FIRSTHDR(m);
                h->cmsg_level = SOL_UDP;
                h->cmsg_type = UDP_SEGMENT;
                h->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t size = static_cast<uint16_t>(segs[i].segment);
                memcpy(CMSG_DATA(h), &size, sizeof size);
            }
        }
        for (int i = 0; i < n;) {
            int r = sendmmsg(out, msgs + i, static_cast<unsigned>(n - i), 0);
            if (r > 0) {
                for (int k = i; k < i + r; ++k) {
                    c->sent += static_cast<long>(segs[k].count);
                }
                i += r;
            } else if (r < 0 && errno != EINTR) {
                sendSplit(out, static_cast<const char *>(iov[i].iov_base), segs[i], c);
                i += 1;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// spin

struct Held {
    long long dueNs;  // CLOCK_MONOTONIC
    size_t len;
};

constexpr size_t kSlots = 8192;
constexpr size_t kSlotBytes = 2048;

struct Ring {
    std::vector<Held> held = std::vector<Held>(kSlots);
    std::vector<char> bytes = std::vector<char>(kSlots * kSlotBytes);
    size_t head = 0;
    size_t count = 0;
    char *slot(size_t i) {
        return bytes.data() + ((head + i) % kSlots) * kSlotBytes;
    }
};

long long stampOf(struct msghdr *m, long long fallbackNs) {
    for (struct cmsghdr *h = CMSG_FIRSTHDR(m); h != nullptr; h = CMSG_NXTHDR(m, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SO_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(h), sizeof ts);
            return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
        }
    }
    return fallbackNs;
}

// Reads whatever waits, straight into the ring. Each datagram is due its
// delay after the kernel's arrival stamp, so the time it waited in the
// socket while the relay spun for another is not added to it.
void drain(int in, Ring *ring, long long delayNs, long long offsetNs, Counts *c) {
    enum { kControl = 64 };
    char control[kBatch][kControl];
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    char spare[kSlotBytes];
    for (;;) {
        for (int i = 0; i < kBatch; ++i) {
            size_t at = ring->count + static_cast<size_t>(i);
            iov[i] = {at < kSlots ? ring->slot(at) : spare, kSlotBytes};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
        int n = recvmmsg(in, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            return;
        }
        long long now = linerate::monotonicNs();
        c->reads += n;
        for (int i = 0; i < n; ++i) {
            c->received += 1;
            if (ring->count >= kSlots) {
                c->overflow += 1;
                continue;
            }
            long long arrived = stampOf(&msgs[i].msg_hdr, now + offsetNs) - offsetNs;
            size_t at = (ring->head + ring->count) % kSlots;
            ring->held[at] = {arrived + delayNs, msgs[i].msg_len};
            ring->count += 1;
        }
        if (n < kBatch) {
            return;
        }
    }
}

void waitFor(int in, long long ns) {
    struct pollfd p = {in, POLLIN, 0};
    struct timespec ts = {static_cast<time_t>(ns / 1000000000LL),
                          static_cast<long>(ns % 1000000000LL)};
    ppoll(&p, 1, &ts, nullptr);
}

void spin(int in, int out, const Options &o, Counts *c) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (o.fifo) {
        struct sched_param param = {};
        param.sched_priority = 10;
        c->fifo = sched_setscheduler(0, SCHED_FIFO, &param) == 0 &&
                  mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    }
    int on = 1;
    setsockopt(in, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    long long offsetNs = linerate::realtimeOffsetNs();
    Ring ring;
    while (!stopping) {
        drain(in, &ring, o.delayNs, offsetNs, c);
        if (ring.count == 0) {
            waitFor(in, 100000000LL);
            continue;
        }
        Held &next = ring.held[ring.head];
        long long left = next.dueNs - linerate::monotonicNs();
        if (left > o.marginNs) {
            waitFor(in, left - o.marginNs);
            continue;
        }
        while (linerate::monotonicNs() < next.dueNs) {
        }
        if (send(out, ring.slot(0), next.len, 0) >= 0) {
            c->sent += 1;
        } else {
            c->sendErrors += 1;
        }
        ring.head = (ring.head + 1) % kSlots;
        ring.count -= 1;
    }
}

// ---------------------------------------------------------------------------

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: floor_relay bare|batched|gro|spin --listen PORT --to PORT [--rcvbuf BYTES]\n"
            "                   [--delay-ns N] [--margin-ns N] [--fifo]\n");
    exit(2);
}

Options parse(int argc, char **argv) {
    Options o;
    auto take = [&o](const std::string &a, const char *v) {
        if (a == "--fifo") {
            o.fifo = true;
            return 1;
        }
        if (v == nullptr) {
            return 0;
        }
        if (a == "--listen") {
            o.listen = static_cast<uint16_t>(atoi(v));
        } else if (a == "--to") {
            o.to = static_cast<uint16_t>(atoi(v));
        } else if (a == "--rcvbuf") {
            o.rcvbuf = atoi(v);
        } else if (a == "--delay-ns") {
            o.delayNs = atoll(v);
        } else if (a == "--margin-ns") {
            o.marginNs = atoll(v);
        } else {
            return 0;
        }
        return 2;
    };
    bool read = linerate::readToolArgs(argc, argv, &o.mode, take);
    bool known = o.mode == "bare" || o.mode == "batched" || o.mode == "gro" || o.mode == "spin";
    if (!read || !known || o.listen == 0 || o.to == 0 || o.delayNs < 0 || o.marginNs < 0) {
        usage();
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    linerate::catchStop(onStop);
    uint16_t bound = 0;
    int in = loopnet::udpSocketOn("127.0.0.1", o.listen, &bound);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in dest = loopnet::loopbackAddress(o.to);
    if (in < 0 || out < 0 ||
        connect(out, reinterpret_cast<const struct sockaddr *>(&dest), sizeof dest) != 0) {
        fprintf(stderr, "floor_relay: no sockets on ports %u and %u\n", o.listen, o.to);
        return 1;
    }
    if (o.rcvbuf > 0 &&
        setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf, sizeof o.rcvbuf) != 0) {
        setsockopt(in, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
    }
    // A signal that lands just before a blocking read is seen within 100 ms.
    struct timeval wait = {0, 100000};
    setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    Counts c;
    if (o.mode == "bare") {
        bare(in, out, &c);
    } else if (o.mode == "batched") {
        batched(in, out, &c);
    } else if (o.mode == "gro") {
        gro(in, out, &c);
    } else {
        spin(in, out, o, &c);
    }
    linerate::Record r = {{"reads", static_cast<double>(c.reads)},
                          {"received", static_cast<double>(c.received)},
                          {"sent", static_cast<double>(c.sent)},
                          {"overflow", static_cast<double>(c.overflow)},
                          {"send_errors", static_cast<double>(c.sendErrors)},
                          {"cpu_s", linerate::cpuSecondsSelf()},
                          {"fifo", c.fifo ? 1.0 : 0.0}};
    std::string line = linerate::recordLine("floor", r);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    return 0;
}
