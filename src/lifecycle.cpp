// A run from its start to its report: opening the link, the console, Ctrl-C
// and the stop signals, the flush of the buffers, and the output's health.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "baselib.h"
#include "flowpath.h"
#include "clock.h"
#include "interval.h"
#include "linklog.h"
#include "control.h"
#include "multimer.h"
#include "notify.h"
#include "output.h"
#include "queue.h"
#include "queuepath.h"
#include "randmath.h"
#include "realtime.h"
#include "runlog.h"
#include "tarvic.h"
#include "tarvic_internal.h"

// ---------------------------------------------------------------------------
// Output

static bool outputBroken = false;

bool outputFailed() {
    return outputBroken;
}

static const char *programName() {
    return fwdLink.uq.o != nullptr ? fwdLink.uq.o->argv0 : "tarvic";
}

// A failed write to standard output (a full disk, a reader that has gone)
// must not stop the relay: it is said once, and the status tells a script
// at the end that the output is incomplete.
static void sayOutputFailure(int err) {
    if (!outputBroken) {
        outputBroken = true;
        fprintf(stderr, "%s: standard output: %s\n", programName(),
                err != 0 ? strerror(err) : "write failed");
    }
}

void checkOutput() {
    errno = 0;
    int flushed = fflush(stdout);
    int savedErrno = errno;
    if (flushed != 0 || ferror(stdout)) {
        sayOutputFailure(savedErrno);
        clearerr(stdout);
    }
    int failed = outputPass();
    if (failed != 0) {
        sayOutputFailure(failed);
    }
}

// While text waits for a reader that is behind, a pass comes at least this
// often to write more of it, even when nothing else happens.
enum { OUTPUT_RETRY_US = 5000 };
constexpr Notify_client OUTPUT_RETRY_KEY = static_cast<Notify_client>(1) << 59;
static bool outputRetryArmed = false;

static Notify_value outputRetry(Notify_client client) {
    (void)client;
    outputRetryArmed = false;
    return NOTIFY_DONE;
}

static void cancelOutputRetry() {
    if (outputRetryArmed) {
        timer_set(nullptr, outputRetry, OUTPUT_RETRY_KEY, 1);
        outputRetryArmed = false;
    }
}

static void armOutputRetry() {
    if (!outputRetryArmed && outputWaiting()) {
        struct timeval in = {0, OUTPUT_RETRY_US};
        timer_set(&in, outputRetry, OUTPUT_RETRY_KEY, 1);
        outputRetryArmed = true;
    }
}

// ---------------------------------------------------------------------------
// Start and end

// The seed mixes the time to the microsecond with the process id, so two
// runs started together draw different impairments.
static unsigned drawSeed() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    uint64_t x =
        (static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec)) ^
        (static_cast<uint64_t>(getpid()) << 40);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<unsigned>(x ^ (x >> 32));
}

// At the model's highest rate (50 Mb/s of 64-byte datagrams, about 100000
// a second) the default 208 KiB receive buffer holds a few milliseconds, and
// the kernel counts each small datagram at well over its size; 8 MiB rides
// out a stall of some 80 ms there. The send side gets half as much for the
// bursts that departures due together make. The forced form needs
// CAP_NET_ADMIN; without it the system's own ceiling applies.
enum { RECEIVE_BUFFER = 8 << 20, SEND_BUFFER = 4 << 20 };

static void sizeBuffer(int fd, int forced, int plain, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

// Every socket that reads tells the address each datagram was sent to and
// its header byte, for both families it may carry; the options of a family
// the socket does not have are refused, harmlessly.
static void askForHeaders(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    readCoalesced(fd);
}

void prepareSockets(int readfd, int writfd) {
    // Both sockets read: the send socket takes the return link's replies.
    for (int fd : {readfd, writfd}) {
        sizeBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, RECEIVE_BUFFER);
        sizeBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, SEND_BUFFER);
        askForHeaders(fd);
    }
}

// A flow's replies are a share of the link's: an eighth of the buffers is
// ample, and a thousand flows then cost the kernel's accounting no more
// than a hundred full-sized sockets would.
void prepareFlowSocket(int fd) {
    sizeBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, RECEIVE_BUFFER / 8);
    sizeBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, SEND_BUFFER / 8);
    askForHeaders(fd);
}

static int socketFamily(int fd) {
    int family = AF_INET;
    socklen_t len = sizeof family;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
    return family;
}

// One seed, many series: each link's send side and receive side draw from
// a series of their own, derived from the seed by a fixed mix.
static unsigned derivedSeed(unsigned seed, unsigned k) {
    uint64_t x = (static_cast<uint64_t>(seed) << 8) | k;
    x *= 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    return static_cast<unsigned>(x ^ (x >> 32));
}

void seedRun(unsigned seed) {
    Link *links[2] = {&fwdLink, &retLink};
    for (unsigned i = 0; i < 2; ++i) {
        randStreamSeed(&links[i]->sendDraws, derivedSeed(seed, 2 * i));
        randStreamSeed(&links[i]->receiveDraws, derivedSeed(seed, 2 * i + 1));
        if (links[i]->qpath != nullptr) {
            seedQueuePath(links[i]->qpath, derivedSeed(seed, 4 + i));
        }
    }
}

float gilbertOverAll(const Options *o) {
    return ((1.0f - o->gilCondLoss) * o->gilUncondLoss) / (1.0f - o->gilUncondLoss);
}

// Puts link l in place on its two sockets, with its settings: its buffer
// and budget, its counts and its loss model. Both links come up through
// here; they differ only in what their identity and settings say.
static int setUpLink(Link *l, Options *settings, int readfd, int writfd) {
    l->uq.o = settings;
    initStat(l);
    l->gilOverAllLoss = gilbertOverAll(settings);
    l->uq.readfd = readfd;
    l->uq.writfd = writfd;
    l->uq.writFamily = socketFamily(writfd);
    l->uq.queue = openQueue();
    if (l->uq.queue == nullptr) {
        fprintf(stderr, "%s: Could not create Queue.\n", settings->argv0);
        return -1;
    }
    l->uq.qBufSize = settings->inQBufSize;
    l->uq.qUsed = 0;
    if (settings->queueModel) {
        l->qpath = openQueuePath(settings);
        if (l->qpath == nullptr || !prepareWholeReads()) {
            fprintf(stderr, "%s: Could not create the link's queue.\n", settings->argv0);
            return -1;
        }
    }
    return 0;
}

static int openLinkPort(const Options *options, int family, in_port_t port) {
    int fd = openUDPPortOf(family, port);
    if (fd < 0) {
        fprintf(stderr, "%s: Error open UDP port: %d.\n", options->argv0, ntohs(port));
    }
    return fd;
}

// The receive socket takes both families wherever the machine has IPv6, so
// that a client reaching for ::1 first is heard as one on 127.0.0.1 is; the
// send socket takes the destination's.
static int receiveFamily() {
    return machineHasIpv6() ? AF_INET6 : AF_INET;
}

static int destinationFamily(const Options *o) {
    Endpoint to = destinationOf(o);
    return endpointIsV6(&to) ? AF_INET6 : AF_INET;
}

// The forward link opens both sockets of the run.
int init(Options *options) {
    int readfd = openLinkPort(options, receiveFamily(), options->readPort);
    if (readfd < 0) {
        return -1;
    }
    int writfd = openLinkPort(options, destinationFamily(options), options->writPort);
    if (writfd < 0) {
        return -1;
    }
    prepareSockets(readfd, writfd);
    return setUpLink(&fwdLink, options, readfd, writfd);
}

Link freshLink(const LinkIdentity &id) {
    Link l = Link();
    static_cast<LinkIdentity &>(l) = id;
    l.uq.readfd = -1;
    l.uq.writfd = -1;
    return l;
}

void resetLink(Link *l) {
    *l = freshLink(*l);
}

// The return link reads the replies at the sockets of the flows, the first
// of them the forward link's send socket, and sends them from its receive
// port; it accepts only the destination.
int initReturnLink(Options *forward) {
    Options *back = &retLink.settings;
    strcpy(back->argv0, forward->argv0);
    back->verbose = forward->verbose;
    back->srceHostIpN = forward->destHostIpN;
    back->srceHostPort = forward->destHostPort;
    back->srceHosts.count = 1;
    back->srceHosts.addrs[0] = destinationOf(forward);
    setEndpointPort(&back->srceHosts.addrs[0], 0);
    if (!openFlows(fwdLink.uq.writfd, fwdLink.uq.writFamily)) {
        fprintf(stderr, "%s: Could not watch the flows' sockets: %s\n", forward->argv0,
                strerror(errno));
        return -1;
    }
    return setUpLink(&retLink, back, flowsReadyFd(), fwdLink.uq.readfd);
}

int destroy() {
    Link *l = &fwdLink;
    if (close(l->uq.readfd) != 0) {
        perror("close(uq.readfd)");
        return -1;
    }
    if (close(l->uq.writfd) != 0) {
        perror("close(uq.writfd)");
        return -1;
    }
    closeQueue(l->uq.queue);
    l->uq.queue = nullptr;
    flowsClose();
    closeQueuePath(l->qpath);
    l->qpath = nullptr;
    closeQueuePath(retLink.qpath);
    retLink.qpath = nullptr;
    if (retLink.uq.queue != nullptr) {
        closeQueue(retLink.uq.queue);
        retLink.uq.queue = nullptr;
    }
    return 0;
}

// How far the run has come to its end. Draining, the readers are off and the
// loop only fires the send timers (and reads the console) until none is
// left; Stopping, the loop ends at the end of its pass.
enum class RunPhase { Relaying, Draining, Stopping };
static RunPhase phase = RunPhase::Relaying;

bool runDraining() {
    return phase == RunPhase::Draining;
}

static uint64_t bufferedOverAll() {
    return bufferedPackets(&fwdLink) + (returnOn ? bufferedPackets(&retLink) : 0);
}

// When the last datagram of a queue-model link leaves: the waiting ones
// have no send timer yet, so their time is the link's free time, their wire
// bytes at the rate, then the delay. 0 when none waits.
static int64_t queueDrainEndNs(const Link *l, int64_t nowNs) {
    const QueuePath *p = l->qpath;
    if (p == nullptr || !queueModelWaiting(&p->model) || p->millibits == 0) {
        return 0;
    }
    if (queueModelLinkFreeAt(&p->model) == kTraceEnded) {
        return 0;  // a trace that has ended: they are dropped at the drain's end
    }
    int64_t start = std::max(queueModelLinkFreeAt(&p->model), nowNs);
    // A trace's mean rate stands for it: an estimate, as the line it feeds.
    double serialise = static_cast<double>(waitQueueBytes(&p->model.wait)) * 8e12 /
                       static_cast<double>(p->millibits);
    int64_t end = start + static_cast<int64_t>(serialise);
    if (p->trace != nullptr && p->traceOnce) {
        const TraceCursor &c = p->model.link.tr.next;
        end = std::min(end, c.periodStartNs + tracePeriodNs(p->trace));
    }
    return end + std::max<int64_t>(p->delayNs, 0);
}

// A drain of more than a second says how long it will take, and how to cut it.
static void sayDrainLength() {
    struct timeval now;
    clockNow(&now);
    int64_t nowNs = nsOfTimeval(&now);
    int64_t lastNs = nowNs;
    struct timeval due;
    Link *links[] = {&fwdLink, &retLink};
    for (int i = 0; i < (returnOn ? 2 : 1); ++i) {
        if (latestDue(&links[i]->lateness, &due)) {
            lastNs = std::max(lastNs, nsOfTimeval(&due));
        }
        lastNs = std::max(lastNs, queueDrainEndNs(links[i], nowNs));
    }
    double left = static_cast<double>(lastNs - nowNs) * 1e-9;
    if (left > 1.0) {
        printf("%" PRIu64 " packets, the last leaves in %.1f s; Ctrl-C again to stop now\n",
               bufferedOverAll(), left);
    }
}

// The drain ends at once: what is still buffered stays there, and the
// report counts it, as after SIGTERM.
static void cutDrain(bool bySignal) {
    printf("%s!Drain cut: %" PRIu64 " packets left unsent.\n", bySignal ? "\n" : "",
           bufferedOverAll());
    phase = RunPhase::Stopping;
    notify_stop();
}

// Starts the drain; the loop runs it and stops once nothing is pending.
void flushQueue() {
    cancelOutputRetry();
    phase = RunPhase::Draining;
    notify_set_input_func(0, nullptr, fwdLink.uq.readfd);
    stopSchedule();
    stopConsole();
    stopFlowTimer();
    stopIntervalTimer();
    // The API stops with the relaying: its timers would hold the drain, and
    // a change now would only alter what is already on its way out.
    stopControl();
    stopBlackholes();
    // A link that is down comes up for the end: what it holds still leaves.
    linkUp(&fwdLink);
    if (returnOn) {
        linkUp(&retLink);
    }
    dropStrandedQueued(&fwdLink);
    if (returnOn) {
        dropStrandedQueued(&retLink);
    }
    if (returnOn) {
        notify_set_input_func(RETURN_LINK_CLIENT, nullptr, retLink.uq.readfd);
    }
    if (timer_pending()) {
        printf("  Wait while flushing packets in the buffer.\n\n");
        sayDrainLength();
    }
}

// The end of every pass, before the loop waits: a drain with nothing left
// to send is over, and what the pass printed goes out.
static void settlePass() {
    cancelOutputRetry();
    if (phase == RunPhase::Draining && !timer_pending()) {
        phase = RunPhase::Stopping;
        notify_stop();
    }
    checkOutput();
    if (phase != RunPhase::Stopping) {
        armOutputRetry();
    }
}

// An end word on the console: the first starts the drain, one during the
// drain cuts it.
void endRunByCommand(const char *line) {
    if (phase == RunPhase::Draining) {
        cutDrain(false);
        return;
    }
    printf("!Terminated by command: %s\n", line);
    printf("\n");
    printf("Closing network emulation.\n");
    flushQueue();
}

// ---------------------------------------------------------------------------
// Signals

// Ctrl-C is only noted in the signal; its work is done by a timer due at
// once, in the loop, between handlers. The notifier runs signal functions
// only inside its wait, with its other signals held back, so the timer
// queue is never in use when this one sets a timer.
constexpr Notify_client INTERRUPT_KEY = static_cast<Notify_client>(1) << 58;
static volatile sig_atomic_t interruptsNoted = 0;
static sig_atomic_t interruptsServed = 0;

static Notify_value serveInterrupts(Notify_client client) {
    (void)client;
    while (interruptsServed < interruptsNoted) {
        interruptsServed += 1;
        if (phase == RunPhase::Relaying) {
            printf("\n");
            printf("!Terminated by ctr-c.\n");
            printf("\n");
            printf("Closing network emulation.\n");
            flushQueue();
        } else if (phase == RunPhase::Draining) {
            cutDrain(true);
        }
    }
    return NOTIFY_DONE;
}

Notify_value sigHandler(Notify_client client, int sig, Notify_signal_mode mode) {
    (void)client;
    (void)sig;
    (void)mode;
    interruptsNoted = interruptsNoted + 1;
    struct timeval now = {0, 0};
    timer_set(&now, serveInterrupts, INTERRUPT_KEY, 1);
    return NOTIFY_DONE;
}

// SIGTERM and SIGHUP end the run at once, without waiting out the buffer's
// departures; the report then counts what was still buffered.
Notify_value termHandler(Notify_client client, int sig, Notify_signal_mode mode) {
    (void)client;
    (void)mode;
    printf("\n");
    printf("!Terminated by %s.\n", sig == SIGHUP ? "SIGHUP" : "SIGTERM");
    printf("\n");
    printf("Closing network emulation.\n");
    phase = RunPhase::Stopping;
    notify_stop();
    return NOTIFY_DONE;
}

// A descriptor among 0, 1 and 2 that is closed would be handed to the first
// socket, which would then stand in for the console or take the output.
static void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
}

// --precise: the loop wakes this long before each departure and spins on
// the clock for the rest (see notify_set_spin_margin). Measured on a shared
// VM at 10000 datagrams/s: 50 us halves the wake-ups that come too late
// against 10-30 us and costs about 11 us of CPU per datagram; 100 us
// gains little more for four times that.
enum { PRECISE_MARGIN_US = 50 };

int tarvicMain(int argc, char **argv) {
    openStandardDescriptors();
    // A reader that has gone must cost the output, not the run.
    signal(SIGPIPE, SIG_IGN);
    resetLink(&fwdLink);
    resetLink(&retLink);
    // The command line fills the forward link's own settings, and the
    // return link's when it is on.
    Options &options = fwdLink.settings;
    if (initOptions(&options, argv[0]) == -1) {
        fprintf(stderr, "%s: Initialize error.\n", argv[0]);
        return -1;
    }
    parseCmdLine(&options, argc, argv);
    if (runOptions.schedulePath != nullptr) {
        int loaded = loadSchedule(runOptions.schedulePath, &options);
        if (loaded != 0) {
            return loaded == 1 ? 1 : -1;
        }
    }
    if (!openLinkLogs(options.argv0, runOptions.linkLogPath, returnOn)) {
        return 1;
    }
    if (init(&options) == -1) {
        fprintf(stderr, "%s: Initialize error.\n", options.argv0);
        return -1;
    }
    if (returnOn && initReturnLink(&options) == -1) {
        fprintf(stderr, "%s: Initialize error.\n", options.argv0);
        return -1;
    }
    if (!runOptions.seedGiven) {
        runOptions.seed = drawSeed();
    }
    seedRun(runOptions.seed);
    if (debug) {
        printf("option: seed: %u\n", runOptions.seed);
    }
    setLogFlowColumn(returnOn);
    if (!openRecords(&options)) {
        fprintf(stderr, "%s: Initialize error.\n", options.argv0);
        return -1;
    }
    // Before the banner, which says where it listens.
    if (startControl() != 0) {
        return 1;
    }
    if (printTitle(&options) == -1) {
        fprintf(stderr, "%s: Error: printing title.\n", options.argv0);
        stopControl();
        return -1;
    }
    // Time 0 of a trace, as of a schedule: the banner's moment.
    struct timeval bannerAt;
    clockNow(&bannerAt);
    startQueuePathTrace(fwdLink.qpath, nsOfTimeval(&bannerAt));
    startQueuePathTrace(retLink.qpath, nsOfTimeval(&bannerAt));
    outputStart(options.argv0);
    startLinkLogs(&bannerAt);
    startConsole();
    notify_set_signal_func(0, sigHandler, SIGINT, NOTIFY_ASYNC);
    notify_set_signal_func(0, termHandler, SIGTERM, NOTIFY_ASYNC);
    notify_set_signal_func(0, termHandler, SIGHUP, NOTIFY_ASYNC);
    notify_set_input_func(fwdLink.client, readHandler, fwdLink.uq.readfd);
    if (returnOn) {
        notify_set_input_func(retLink.client, readHandler, retLink.uq.readfd);
    }
    notify_set_before_wait(settlePass);
    if (runOptions.schedulePath != nullptr) {
        startSchedule();
    }
    startIntervals();
    if (runOptions.precise) {
        notify_set_spin_margin(PRECISE_MARGIN_US);
    } else {
        // Departures faster than the machine wakes leave in batches, each
        // up to the loop's drawn-out wait late (see notify.cpp).
        timer_set_batch_wait(true);
    }
    if (runOptions.realtime) {
        takeRealtime(options.argv0);
    }
    int result = notify_start();
    stopControl();
    int finished = outputFinish();
    if (finished != 0) {
        sayOutputFailure(finished);
    }
    if (result == -1) {
        fprintf(stderr, "%s: Notifier error %d.\n", options.argv0, result);
        return -1;
    }
    sayFloodRefusals(&fwdLink);
    logUnsent(&fwdLink);
    if (returnOn) {
        sayFloodRefusals(&retLink);
        logUnsent(&retLink);
    }
    finishIntervals();
    closeLinkLogs();
    flushRecords();
    printStatistics();
    bool recordsWhole = closeRecords(&options);
    if (destroy() == -1) {
        fprintf(stderr, "%s: Could not destroy all the handler.\n", argv[0]);
        return -1;
    }
    checkOutput();
    return outputFailed() || !recordsWhole ? -1 : 0;
}
