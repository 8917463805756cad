/*
 * Measures UDP relays over loopback: it starts a relay as a child process, sends it paced, stamped
 * datagrams, and records what comes out the other side. A run goes from a start function, through
 * waitReady() and sendPaced(), to the Receiver's wait functions, then finish() and stop(). The
 * built-in relays are forked copies of this process that hand their counts back through a pipe as
 * they exit, while an external program leaves its output in a temporary file; stop() collects
 * either kind. The sender and the Receiver's thread share nothing but the header inside each
 * datagram, whose sequence number and wall-clock send time are compared with the kernel's receive
 * time. Helpers read the kernel's own UDP counters and reduce samples to percentiles.
 */
#include "relaykit.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "childproc.h"
#include "loopnet.h"

namespace relaykit {

// ---------------------------------------------------------------------------
// Time and figures

long long nowNs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The deadline is absolute, so going back to sleep after a signal does not lengthen the wait, and
// a time already past returns at once.
void sleepUntilNs(long long monotonicNs) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(monotonicNs / 1000000000LL);
    ts.tv_nsec = static_cast<long>(monotonicNs % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

namespace {

// Nearest rank of a sorted, non-empty vector.
double rank(const std::vector<double> &sorted, double p) {
    // Adding 0.5 rounds to the nearest index. With 10 values, p = 0.99 gives 8.91 + 0.5 = 9.41, so
    // index 9; p = 0.50 gives 4.5 + 0.5 = 5, the upper of the two middle values.
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

// Takes its vector by value because it sorts it; the caller's samples keep their order. An empty
// input returns the default Spread.
Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    s.p50 = rank(v, 0.50);
    s.p99 = rank(v, 0.99);
    s.max = v.back();
    s.n = v.size();
    return s;
}

Range rangeOf(std::vector<double> v) {
    Range r;
    if (v.empty()) {
        return r;
    }
    std::sort(v.begin(), v.end());
    // An even count takes the lower middle value, not an average, so the median is a figure that
    // was really measured. Four values give index 1, where rank() at 0.50 would pick index 2.
    r.median = v[(v.size() - 1) / 2];
    r.low = v.front();
    r.high = v.back();
    return r;
}

// ---------------------------------------------------------------------------
// Sockets and the kernel's counters

BufferGrant setReceiveBuffer(int fd, int bytes) {
    // Zero or a negative size leaves the kernel's default in place and just reports it in granted.
    BufferGrant g;
    g.requested = bytes;
    if (bytes > 0) {
        // The forced option may exceed the system's rmem_max limit but needs CAP_NET_ADMIN.
        // Without that privilege the plain option is used, which the kernel silently caps at the
        // limit, so the result has to be read back.
        g.forced = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
        if (!g.forced) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
    }
    socklen_t len = sizeof g.granted;
    // Linux doubles the requested size for its own bookkeeping and reports the doubled figure: a
    // request of 100000 within the limit reads back as 200000.
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g.granted, &len);
    return g;
}

namespace {

// Splits on runs of blanks, tabs and newlines, so padded columns yield no empty words and a blank
// line gives an empty vector.
std::vector<std::string> fields(const char *line) {
    std::vector<std::string> out;
    const char *p = line;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\n') {
            ++p;
        }
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') {
            ++p;
        }
        // Trailing blanks leave the scan at the end of the line with no word begun; this test
        // keeps an empty string from being added for them.
        if (p > start) {
            out.emplace_back(start, static_cast<size_t>(p - start));
        }
    }
    return out;
}

}  // namespace

// Returns true when a row for the port was found. Otherwise *found is left untouched, so the
// caller can try another table with the same object.
static bool udpSocketIn(const char *path, uint16_t port, UdpSocket *found) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    bool seen = false;
    char line[512];
    bool header = true;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        // "sl local_address rem_address st tx_queue:rx_queue ... drops": the
        // address and the queues in hex, the drop count last in decimal.
        std::vector<std::string> row = fields(line);
        // Rows too short to index up to the queue column are skipped, as are those whose address
        // or queue pair lacks its colon.
        if (row.size() < 5) {
            continue;
        }
        size_t colon = row[1].find(':');
        size_t queues = row[4].find(':');
        if (colon == std::string::npos || queues == std::string::npos) {
            continue;
        }
        // The port follows the colon in hex: an address ending in ":1F90" matches port 8080. The
        // address itself is not compared, so the first row with this port wins.
        if (strtoul(row[1].c_str() + colon + 1, nullptr, 16) == port) {
            found->drops = strtol(row.back().c_str(), nullptr, 10);
            found->queuedBytes =
                static_cast<long>(strtoul(row[4].c_str() + queues + 1, nullptr, 16));
            seen = true;
            break;
        }
    }
    fclose(f);
    return seen;
}

// A socket of both families is listed with the IPv6 ones.
UdpSocket udpSocket(uint16_t port) {
    UdpSocket found;
    if (!udpSocketIn("/proc/net/udp", port, &found)) {
        udpSocketIn("/proc/net/udp6", port, &found);
    }
    return found;
}

// Returns one named UDP counter, or -1 if the file cannot be opened or has no such column. These
// figures cover the whole network namespace, not one socket, so a measurement needs the difference
// of two readings.
long snmpUdp(const char *field) {
    FILE *f = fopen("/proc/net/snmp", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[1024];
    std::vector<std::string> names;
    long value = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        // The blank after the colon matters: it keeps the "UdpLite:" lines from matching.
        if (strncmp(line, "Udp: ", 5) != 0) {
            continue;
        }
        std::vector<std::string> row = fields(line);
        // The table comes as two lines with the same prefix, first the column names and then the
        // values. Values are looked up by name because the set of columns varies between kernels.
        if (names.empty()) {
            names = row;
            continue;
        }
        for (size_t i = 1; i < names.size() && i < row.size(); ++i) {
            if (names[i] == field) {
                value = strtol(row[i].c_str(), nullptr, 10);
            }
        }
        break;
    }
    fclose(f);
    return value;
}

// ---------------------------------------------------------------------------
// Our own relays

namespace {

volatile sig_atomic_t childStop = 0;

void onChildStop(int) {
    childStop = 1;
}

// In the child: SIGINT and SIGTERM end the loop. Without SA_RESTART a
// blocked call returns at once; the 100 ms receive timeout covers a signal
// that lands just before the call.
void childSetUp(int counts[2]) {
    // The child keeps just the write end of the pipe; reading is the parent's side.
    close(counts[0]);
    struct sigaction action = {};
    action.sa_handler = onChildStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int childListen(uint16_t port, int rcvbuf) {
    uint16_t bound = 0;
    int fd = loopnet::udpSocketOn("127.0.0.1", port, &bound);
    if (fd < 0) {
        // _exit() rather than exit(), so that the child neither flushes stdio buffers copied from
        // the parent nor runs the parent's exit handlers. The code 2 shows up as the status in
        // stop().
        _exit(2);
    }
    setReceiveBuffer(fd, rcvbuf);
    struct timeval wait = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// The counts are small enough for the pipe's buffer, so the write does not wait for a reader. That
// matters because stop() reaps the child first and reads afterwards.
[[noreturn]] void childExit(int countsFd, const OwnCounts &c) {
    ssize_t w = write(countsFd, &c, sizeof c);
    (void)w;
    _exit(0);
}

// Forks with a pipe for the child's counts; the parent's end is in
// child.countsFd. The parent must have no other thread running.
pid_t forkWithCounts(Child *child, int counts[2]) {
    // Close-on-exec keeps these ends out of any program started later with exec.
    if (pipe2(counts, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid > 0) {
        // The parent must drop its write end, or reading from a child that died without reporting
        // would block instead of seeing end of file.
        close(counts[1]);
        child->pid = pid;
        child->countsFd = counts[0];
    } else if (pid < 0) {
        close(counts[0]);
        close(counts[1]);
    }
    return pid;
}

// Counts what the kernel accepted. A failed send is neither retried nor counted, so it appears as
// a gap between received and sent.
void sendTo(int fd, const char *data, size_t len, const struct sockaddr_in &to, OwnCounts *c) {
    if (sendto(fd, data, len, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) >= 0) {
        c->sent += 1;
    }
}

}  // namespace

// Baseline relay that forwards each datagram as soon as it is read. The parent returns right after
// the fork, before the child is known to be listening; waitReady() is what closes that gap.
Child startBare(uint16_t listenPort, uint16_t destPort, int rcvbuf) {
    Child child;
    int counts[2];
    // Nonzero means the parent or a failed fork, and both return here; on failure the Child keeps
    // its default values. Everything below runs in the child, which leaves through _exit() and
    // does not return to the caller.
    if (forkWithCounts(&child, counts) != 0) {
        return child;
    }
    childSetUp(counts);
    int in = childListen(listenPort, rcvbuf);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in dest = loopnet::loopbackAddress(destPort);
    OwnCounts c = {0, 0, 0};
    char buf[16384];
    while (!childStop) {
        ssize_t n = recvfrom(in, buf, sizeof buf, 0, nullptr, nullptr);
        // A receive timeout or a signal gives -1 and just leads back to the childStop test. An
        // empty datagram gives 0 and is forwarded like the others.
        if (n >= 0) {
            c.received += 1;
            sendTo(out, buf, static_cast<size_t>(n), dest, &c);
        }
    }
    childExit(counts[1], c);
}

namespace {

// One held datagram. Its bytes are allocated for it, as tarvic does, so the
// memory touched follows what is held; a ring of all slots sized for the
// largest datagram would pay a page fault per slot on its first lap.
struct Slot {
    long long dueUs;
    size_t len;
    char *data;
};
// Past tarvic's 2048-entry queue.
constexpr size_t kRingSlots = 4096;

long long microsNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

}  // namespace

// Relay that holds each datagram for a fixed delay. Since the delay is the same for all, the order
// of arrival is also the order of due times, so a FIFO ring is enough and only its head needs
// checking. Once the loop ends, received equals sent plus overflow plus whatever was still held,
// provided no send failed.
Child startDelayed(uint16_t listenPort, uint16_t destPort, long long delayNs, int rcvbuf) {
    Child child;
    int counts[2];
    if (forkWithCounts(&child, counts) != 0) {
        return child;
    }
    childSetUp(counts);
    // Default timer slack would let select() wake some 50 us late, which would count as relay
    // delay. The setting applies to the child's thread, not to the parent.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int in = childListen(listenPort, rcvbuf);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in dest = loopnet::loopbackAddress(destPort);
    Slot *ring = static_cast<Slot *>(calloc(kRingSlots, sizeof(Slot)));
    if (ring == nullptr) {
        _exit(3);
    }
    char buf[16384];
    size_t head = 0;
    size_t held = 0;
    // Truncates to whole microseconds: 1500 ns becomes 1 us.
    const long long delayUs = delayNs / 1000;
    OwnCounts c = {0, 0, 0};
    while (!childStop) {
        // Whole microseconds from gettimeofday(), as tarvic keeps its times:
        // a datagram leaves on the first pass at or past its due time, and
        // the wait is the difference in whole microseconds.
        long long now = microsNow();
        while (held > 0 && ring[head].dueUs <= now) {
            sendTo(out, ring[head].data, ring[head].len, dest, &c);
            free(ring[head].data);
            head = (head + 1) % kRingSlots;
            held -= 1;
        }
        struct timeval tv = {0, 100000};  // nothing held: 100 ms, as tarvic waits
        if (held > 0) {
            // Above zero here, because the loop before it sent everything due at or before now. A
            // zero timeout, and with it a busy loop, is thus avoided.
            long long leftUs = ring[head].dueUs - now;
            tv.tv_sec = static_cast<time_t>(leftUs / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(leftUs % 1000000);
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(in, &readable);
        // A timeout means the head may be due, and a signal means childStop may be set; both are
        // handled by starting the pass again.
        if (select(in + 1, &readable, nullptr, nullptr, &tv) <= 0) {
            continue;
        }
        ssize_t n = recvfrom(in, buf, sizeof buf, 0, nullptr, nullptr);
        if (n < 0) {
            continue;
        }
        c.received += 1;
        // The extra byte makes an empty datagram allocate a nonzero size, so that a null pointer
        // can stand for failure alone. A full ring takes the same path as a failed allocation: the
        // new datagram is dropped and the held ones stay.
        char *data =
            held < kRingSlots ? static_cast<char *>(malloc(static_cast<size_t>(n) + 1)) : nullptr;
        if (data == nullptr) {
            c.overflow += 1;
            continue;
        }
        memcpy(data, buf, static_cast<size_t>(n));
        // The first free slot lies held places past the head and wraps round: head 4095 with 2
        // held gives (4095 + 2) % 4096 = 1.
        Slot &slot = ring[(head + held) % kRingSlots];
        slot = {microsNow() + delayUs, static_cast<size_t>(n), data};
        held += 1;
    }
    childExit(counts[1], c);
}

// Stands in for the far end by sending each datagram back from the socket it arrived on, so
// replies carry listenPort as their source. A replyPort of 0 answers the sender; any other value
// sends every reply to that loopback port.
Child startEcho(uint16_t listenPort, uint16_t replyPort, int rcvbuf) {
    Child child;
    int counts[2];
    if (forkWithCounts(&child, counts) != 0) {
        return child;
    }
    childSetUp(counts);
    int fd = childListen(listenPort, rcvbuf);
    struct sockaddr_in fixed = loopnet::loopbackAddress(replyPort);
    OwnCounts c = {0, 0, 0};
    char buf[16384];
    while (!childStop) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        if (n >= 0) {
            c.received += 1;
            sendTo(fd, buf, static_cast<size_t>(n), replyPort == 0 ? from : fixed, &c);
        }
    }
    childExit(counts[1], c);
}

Child startTarvic(const std::vector<std::string> &args) {
    return startProgram(TARVIC_BINARY, args);
}

// Runs an external program with its output going to a fresh temporary file. The Child carries the
// file's path, and stop() reads and removes it. Whichever program is run, it sees "tarvic" as its
// argv[0].
Child startProgram(const std::string &program, const std::vector<std::string> &args) {
    Child child;
    char path[] = "/tmp/tarvic-probe-XXXXXX";
    int outFd = mkstemp(path);
    if (outFd < 0) {
        return child;
    }
    child.outPath = path;
    // Its report and any complaint go to one file, read after the end.
    childproc::Plan plan;
    plan.path = program;
    plan.argv = {"tarvic"};
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.in.kind = childproc::Kind::Pipe;
    plan.out = {childproc::Kind::File, outFd};
    plan.err = {childproc::Kind::File, outFd};
    childproc::Started started = childproc::start(plan);
    // The parent is done with the file descriptor once the program has been started; stop() opens
    // the file again by name.
    close(outFd);
    child.pid = started.pid;
    child.stdinFd = started.in;
    return child;
}

// Ends the child, gathers its results and resets the Child, so a second call finds no pid and
// returns the default Ended. The order counts: counts and output are read after the child has been
// reaped, when both are complete.
Ended stop(Child &child) {
    Ended e;
    if (child.pid <= 0) {
        return e;
    }
    kill(child.pid, SIGINT);
    struct rusage ru;
    int status = 0;
    pid_t got = 0;
    // Up to 1000 polls 10 ms apart give the child about 10 seconds to finish on SIGINT before it
    // is killed. wait4() is used because it returns the CPU time of this one child.
    for (int i = 0; i < 1000 && got == 0; ++i) {
        got = wait4(child.pid, &status, WNOHANG, &ru);
        if (got == 0) {
            usleep(10000);
        }
    }
    if (got == 0) {
        kill(child.pid, SIGKILL);
        got = wait4(child.pid, &status, 0, &ru);
    }
    if (got == child.pid) {
        e.cpuSec = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        // Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
        e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (child.countsFd >= 0) {
        OwnCounts c;
        // A child that ended early left nothing in the pipe, so the read comes up short and
        // e.counts keeps its default.
        if (read(child.countsFd, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
            e.counts = c;
        }
        close(child.countsFd);
    }
    if (child.stdinFd >= 0) {
        close(child.stdinFd);
    }
    if (!child.outPath.empty()) {
        FILE *f = fopen(child.outPath.c_str(), "r");
        if (f != nullptr) {
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
                e.output.append(chunk, n);
            }
            fclose(f);
        }
        unlink(child.outPath.c_str());
    }
    child = Child();
    return e;
}

// Reads the number after the first occurrence of the label, skipping blanks. A missing label gives
// -1, whereas a label with no number after it gives 0.
long reportNumber(const std::string &text, const char *label) {
    size_t at = text.find(label);
    if (at == std::string::npos) {
        return -1;
    }
    return strtol(text.c_str() + at + strlen(label), nullptr, 10);
}

long reportSum(const std::string &text, const char *label) {
    long sum = -1;
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
        // The max() turns the "not found" value of -1 into 0 before the first addition: values 3
        // and 4 go from -1 to 3 to 7, not 6.
        sum = std::max(sum, 0L) + strtol(text.c_str() + at + strlen(label), nullptr, 10);
    }
    return sum;
}

// Writes the delay as decimal seconds using integers alone, so no rounding creeps in: 1500000 ns
// is 1500 us and becomes "0.001500". Anything below a microsecond is cut off.
std::string delayArgument(long long delayNs) {
    long long us = delayNs / 1000;
    char text[32];
    snprintf(text, sizeof text, "%lld.%06lld", us / 1000000, us % 1000000);
    return text;
}

// ---------------------------------------------------------------------------
// Traffic

Sent sendPaced(int fd, const struct sockaddr_in *to, const Pace &pace) {
    // The sender's own wake-ups get the least slack, or it would pace in
    // steps of 50 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int batch = std::max(1, pace.batch);
    const size_t size = std::max<size_t>(1, pace.size);
    // The filler is 'm', so even a one-byte datagram cannot be mistaken for the 'w' that the
    // Receiver counts as a warm-up.
    std::vector<char> bufs(static_cast<size_t>(batch) * size, 'm');
    std::vector<struct iovec> iov(static_cast<size_t>(batch));
    std::vector<struct mmsghdr> msgs(static_cast<size_t>(batch));
    for (int j = 0; j < batch; ++j) {
        iov[j] = {bufs.data() + static_cast<size_t>(j) * size, size};
        memset(&msgs[j], 0, sizeof msgs[j]);
        msgs[j].msg_hdr.msg_iov = &iov[j];
        msgs[j].msg_hdr.msg_iovlen = 1;
        if (to != nullptr) {
            msgs[j].msg_hdr.msg_name = const_cast<struct sockaddr_in *>(to);
            msgs[j].msg_hdr.msg_namelen = sizeof *to;
        }
    }
    Sent s;
    s.firstNs = nowNs(CLOCK_MONOTONIC);
    const double nsPerDatagram = 1e9 / pace.perSecond;
    for (long i = 0; i < pace.count;) {
        // Each deadline is computed from the start, not from the previous batch, so lateness does
        // not add up. At 1000 per second in batches of 4, batches are due at 0, 4 and 8 ms; one
        // that runs late is followed by the next without a pause.
        sleepUntilNs(s.firstNs + static_cast<long long>(static_cast<double>(i) * nsPerDatagram));
        int k = static_cast<int>(std::min<long>(batch, pace.count - i));
        // Wall-clock time, because the kernel's receive timestamps use that clock as well. One
        // stamp serves the whole batch, so time spent inside sendmmsg() counts towards the
        // latency.
        Header h = {0, nowNs(CLOCK_REALTIME)};
        if (size >= sizeof h) {
            for (int j = 0; j < k; ++j) {
                h.seq = static_cast<uint64_t>(i + j);
                memcpy(iov[j].iov_base, &h, sizeof h);
            }
        }
        int done = 0;
        while (done < k) {
            // sendmmsg() may accept just part of the batch, so the rest is offered again from the
            // first unsent message.
            int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(k - done), 0);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Holds the first errno seen, not a count. The rest of the failed batch is
                // abandoned, but i still moves on by k, so its sequence numbers are missing at the
                // receiver and the pace is kept.
                if (s.errors == 0) {
                    s.errors = errno;
                }
                break;
            }
            done += r;
        }
        s.datagrams += done;
        i += k;
    }
    s.lastNs = nowNs(CLOCK_MONOTONIC);
    return s;
}

Receiver::Receiver(int fd) : fd_(fd) {
    int on = 1;
    // Set before the thread starts, so the first datagram read can already carry a kernel
    // timestamp.
    timestamps_ = setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    thread_ = std::thread([this] { run(); });
}

Receiver::~Receiver() {
    finish();
}

// Can be called repeatedly, as the destructor does after an explicit call. The thread fills
// arrivals and untimed without a lock, so read them after this has returned.
void Receiver::finish() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Receiver::run() {
    // Batches keep the receiver well ahead of any relay here, so that what
    // goes missing is never the probe's own doing.
    enum { kBatch = 32, kBytes = 2048, kControl = 64 };
    std::vector<char> data(kBatch * kBytes);
    std::vector<char> control(kBatch * kControl);
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        // The 20 ms limit lets an idle thread notice stop_ soon after it is set.
        if (poll(&p, 1, 20) != 1) {
            continue;
        }
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {data.data() + i * kBytes, kBytes};
                // The kernel overwrites the lengths in each header, control length included, so
                // all of them are rebuilt before every call.
                memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
                msgs[i].msg_hdr.msg_controllen = kControl;
            }
            int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                break;
            }
            // Used for datagrams that come without a kernel timestamp. It is taken after the batch
            // was read, so it includes the thread's own wake-up delay.
            int64_t fallback = nowNs(CLOCK_REALTIME);
            for (int i = 0; i < n; ++i) {
                const char *buf = static_cast<const char *>(iov[i].iov_base);
                size_t len = msgs[i].msg_len;
                int64_t rx = fallback;
                struct msghdr *m = &msgs[i].msg_hdr;
                for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                        struct timespec ts;
                        memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        rx = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
                    }
                }
                // Warm-ups count in total_ but not in measured_, so waitQuiet() sees all traffic
                // while waitDelivered() sees just the test's own datagrams.
                total_ += 1;
                if (len == 1 && buf[0] == 'w') {
                    warmups_ += 1;
                    continue;
                }
                if (len >= sizeof(Header)) {
                    Header h;
                    memcpy(&h, buf, sizeof h);
                    arrivals.push_back({h.seq, h.sentNs, rx});
                } else {
                    untimed += 1;
                }
                // Raised after the datagram has been recorded, so the count does not run ahead of
                // the data.
                measured_ += 1;
            }
            if (n < kBatch) {
                break;
            }
        }
    }
}

// Returns once nothing at all has arrived for more than quietMs, or after limitMs if traffic keeps
// coming.
void Receiver::waitQuiet(int quietMs, int limitMs) const {
    long long start = nowNs(CLOCK_MONOTONIC);
    long seen = total_.load();
    long long lastChange = start;
    while (nowNs(CLOCK_MONOTONIC) - start < limitMs * 1000000LL) {
        usleep(5000);
        long now = total_.load();
        if (now != seen) {
            seen = now;
            lastChange = nowNs(CLOCK_MONOTONIC);
        } else if (nowNs(CLOCK_MONOTONIC) - lastChange > quietMs * 1000000LL) {
            return;
        }
    }
}

void Receiver::waitDelivered(long expected, long long lastSendMonoNs, long long holdNs,
                             int quietMs) const {
    long long start = nowNs(CLOCK_MONOTONIC);
    long seen = measured_.load();
    long long lastChange = start;
    while (seen < expected && nowNs(CLOCK_MONOTONIC) - start < 20000000000LL) {
        usleep(2000);
        long long now = nowNs(CLOCK_MONOTONIC);
        long got = measured_.load();
        if (got != seen) {
            seen = got;
            // Silence counts as loss only after the last send plus the relay's hold time, since a
            // delaying relay is rightly silent until then. Each arrival restarts the quiet period,
            // and 20 seconds caps the whole wait.
            lastChange = now;
        } else if (now > lastSendMonoNs + holdNs && now - lastChange > quietMs * 1000000LL) {
            return;
        }
    }
}

// Sends a warm-up every 10 ms until one comes through, giving up after about 3 seconds. This
// proves the whole path works, not merely that the child exists.
bool waitReady(int fd, const struct sockaddr_in *to, Receiver &rx) {
    for (int i = 0; i < 300; ++i) {
        if (to != nullptr) {
            sendto(fd, "w", 1, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
        } else {
            send(fd, "w", 1, 0);
        }
        usleep(10000);
        if (rx.warmups() > 0) {
            // Several warm-ups may still be on their way through a delaying relay; letting them
            // drain keeps them out of the measured run.
            rx.waitQuiet(50, 2000);
            return true;
        }
    }
    return false;
}

// Counts each sequence number once, so datagrams delivered twice cannot hide lost ones: 0, 1, 1, 3
// gives 3.
long distinctSeqs(const std::vector<Arrival> &arrivals) {
    std::vector<uint64_t> seqs;
    seqs.reserve(arrivals.size());
    for (const Arrival &a : arrivals) {
        seqs.push_back(a.seq);
    }
    std::sort(seqs.begin(), seqs.end());
    return static_cast<long>(std::unique(seqs.begin(), seqs.end()) - seqs.begin());
}

// Returns n different ports or, if any bind fails, an empty vector.
std::vector<uint16_t> freePorts(int n) {
    std::vector<uint16_t> ports;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        uint16_t port = 0;
        int fd = loopnet::udpSocketOn("127.0.0.1", 0, &port);
        if (fd < 0) {
            break;
        }
        fds.push_back(fd);
        ports.push_back(port);
    }
    // The sockets stay open until all ports are chosen, since closing each one early would let the
    // kernel hand out the same port again.
    for (int fd : fds) {
        close(fd);
    }
    if (static_cast<int>(ports.size()) != n) {
        ports.clear();
    }
    return ports;
}

}  // namespace relaykit
