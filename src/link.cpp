// One link's paths: the receive path that filters and schedules each
// datagram, the departure arithmetic, the impairments, and the send path.
// Each function works on the link record it is handed, so the forward and
// the return direction run the same code on their own state.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "baselib.h"
#include "clock.h"
#include "flowpath.h"
#include "flows.h"
#include "item.h"
#include "linebatch.h"
#include "linklog.h"
#include "multimer.h"
#include "netemlink.h"
#include "notify.h"
#include "queue.h"
#include "queuepath.h"
#include "randmath.h"
#include "runlog.h"
#include "tarvic.h"
#include "tarvic_internal.h"

Link fwdLink = freshLink(FORWARD_LINK);
Link retLink = freshLink(RETURN_LINK);
bool returnOn = false;

int debug = 0;

// Largest datagram read and relayed; a longer one is refused whole as too
// large, so that no part of a datagram is ever relayed. The limit keeps the
// read batch and the send buffer small; a larger one would cost every
// slot of the batch as much.
enum { MAX_DATAGRAM = 16384 };

void tracef(Link *l, const char *format, ...) {
    fputs(l->mark, stdout);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

uint64_t bufferedPackets(Link *l) {
    if (l->qpath != nullptr) {
        return queuePathPackets(l->qpath);
    }
    return l->uq.queue != nullptr ? static_cast<uint64_t>(countQueue(l->uq.queue)) : 0;
}

// ---------------------------------------------------------------------------
// Receive path

int checkHost(struct sockaddr_in *sockAddr, struct in_addr *ip, in_port_t port) {
    return sockAddr->sin_addr.s_addr == ip->s_addr && (port == 0 || sockAddr->sin_port == port);
}

int incQUsed(int *qUsed, int bytes, int qBufSize) {
    if (static_cast<long long>(*qUsed) + bytes > qBufSize) {
        return -1;
    }
    *qUsed += bytes;
    return 0;
}

QItems *assembleItem(char *rBuff, int rBytes) {
    QItems *item = static_cast<QItems *>(malloc(sizeof(QItems)));
    if (item == nullptr) {
        perror("assembleItem(): malloc()");
        return nullptr;
    }
    // An empty datagram has no bytes to hold; malloc(0) may rightly give null.
    item->data = static_cast<char *>(malloc(static_cast<size_t>(rBytes)));
    if (item->data == nullptr && rBytes > 0) {
        perror("assembleItem(): malloc()");
        free(item);
        return nullptr;
    }
    if (rBytes > 0) {
        memcpy(item->data, rBuff, static_cast<size_t>(rBytes));
    }
    item->bytes = rBytes;
    return item;
}

static void traceTime(Link *l, const char *title, const struct timeval *tv) {
    tracef(l, "%s\n", title);
    tracef(l, "    %ld.%06ld(sec)\n", static_cast<long>(tv->tv_sec),
           static_cast<long>(tv->tv_usec));
}

// A moment of the trace in wall time, as every time the program prints is,
// so that a trace lines up with the log and the capture.
static void traceWhen(Link *l, const char *title, const struct timeval *mono) {
    struct timeval wall;
    wallTimeOf(mono, &wall);
    traceTime(l, title, &wall);
}

struct timeval *createjitter(RandStream *draws, struct timeval *jitter_tv,
                             struct timeval *delay_tv, int jRate, Link *l) {
    uint64_t orgDelay = static_cast<uint64_t>(delay_tv->tv_sec) * 1000000 +
                        static_cast<uint64_t>(delay_tv->tv_usec);
    int r = randNext(draws);
    double f =
        (static_cast<double>(static_cast<float>(r)) * 2 / 2147483647.0 - 1.0) * jRate / 100.0 + 1.0;
    double scaled = f * static_cast<double>(orgDelay);
    uint64_t delay = scaled > 0.0 ? static_cast<uint64_t>(scaled) : 0;
    if (debug) {
        tracef(l, "  Jitter:\n");
        tracef(l, "    org delay: %lu  jitter rate: %d(%%)\n", static_cast<unsigned long>(orgDelay),
               jRate);
        int actual = orgDelay != 0 ? (static_cast<int>(delay) - static_cast<int>(orgDelay)) * 100 /
                                         static_cast<int>(orgDelay)
                                   : 0;
        tracef(l, "    delay: %lu  actual jitter: %d(%%)\n", static_cast<unsigned long>(delay),
               actual);
    }
    jitter_tv->tv_sec = static_cast<time_t>(delay / 1000000);
    jitter_tv->tv_usec = static_cast<suseconds_t>(delay % 1000000);
    return jitter_tv;
}

// --jitter's draw, or netem's from its table or with its correlation.
static struct timeval absoluteJittered(Link *l, const struct timeval *delay) {
    Options *o = l->uq.o;
    if (!netemDelayOn(o)) {
        return absoluteJitter(&l->receiveDraws, delay, o->jitterUs);
    }
    int64_t delayUs = static_cast<int64_t>(delay->tv_sec) * 1000000 + delay->tv_usec;
    int64_t us = netemDelayUs(l, delayUs, o->jitterUs);
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Time on the emulated link less the time on the Ethernet; divisions
// truncate in this order, in 64 bits, so nothing wraps at any setting.
static struct timeval transmissionDelay(int bytes, uint32_t speed, int ether) {
    struct timeval trans_tv = {0, 0};
    if (speed < static_cast<uint32_t>(ether)) {
        uint64_t trans_d =
            (static_cast<uint64_t>(ether) - speed) * 8 * static_cast<uint64_t>(bytes);
        uint64_t c;
        if (trans_d < 4294967) {
            c = trans_d * 1000 / (static_cast<uint64_t>(speed) * static_cast<uint64_t>(ether));
        } else {
            c = (trans_d / static_cast<uint64_t>(ether)) * 1000 / speed;
        }
        trans_tv.tv_sec = static_cast<time_t>(c / 1000000);
        trans_tv.tv_usec = static_cast<suseconds_t>(c % 1000000);
    }
    return trans_tv;
}

// A datagram's time on a link at exactly rate millibits per second: B x 8 x
// 10^9 / rate µs, with *carry (below rate, in 1/rate µs) added before the
// division and what it leaves in *carry after, so that a run of intervals
// sums to the exact time of all of them, short of less than a microsecond.
// 64 bits hold it: B x 8 x 10^9 stays below 2^53 for any datagram, and the
// rate below 2^47.
static struct timeval exactInterval(int bytes, uint64_t rate, uint64_t *carry) {
    uint64_t num = static_cast<uint64_t>(bytes) * 8000000000ULL + *carry;
    uint64_t q = num / rate;
    *carry = num % rate;
    struct timeval tv = {static_cast<time_t>(q / 1000000), static_cast<suseconds_t>(q % 1000000)};
    return tv;
}

// The carry the link's free time holds at this rate: a fraction counted at
// another rate (the rate was set anew) is dropped, less than a microsecond.
static uint64_t carryAt(const Statistics *st, uint64_t rate) {
    return st->prvIntervledRate == rate ? st->prvIntervledCarry : 0;
}

// Time at exactly rate millibits per second less the time on the Ethernet,
// each counted in whole nanoseconds (B x 8 x 10^12 stays below 2^64 for any
// datagram); none when the rate is at or above the Ethernet's.
static struct timeval exactTransmissionDelay(int bytes, uint64_t rate, int ether) {
    struct timeval trans_tv = {0, 0};
    const uint64_t etherRate = static_cast<uint64_t>(ether) * 1000000;
    if (rate < etherRate) {
        const uint64_t bitPs = static_cast<uint64_t>(bytes) * 8000000000000ULL;
        const uint64_t us = (bitPs / rate - bitPs / etherRate) / 1000;
        trans_tv.tv_sec = static_cast<time_t>(us / 1000000);
        trans_tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    return trans_tv;
}

// The trace of the departure arithmetic under -z, one function for each
// of its terms, so that the arithmetic reads without it.
static void traceInterval(Link *l, int bytes, uint32_t speed, const struct timeval *intervl_tv) {
    if (!debug) {
        return;
    }
    tracef(l, "  Interval time:\n");
    tracef(l, "    bytes: %d  link speed: %lu(kb/s)\n", bytes, static_cast<unsigned long>(speed));
    tracef(l, "    %ld.%06ld(sec)\n", static_cast<long>(intervl_tv->tv_sec),
           static_cast<long>(intervl_tv->tv_usec));
}

static void traceTransmission(Link *l, int bytes, uint32_t speed, int ether,
                              const struct timeval *trans_tv) {
    if (!debug) {
        return;
    }
    tracef(l, "  Transmission Delay:\n");
    tracef(l, "    bytes: %d  link speed: %lu(kb/s)  ether: %d\n", bytes,
           static_cast<unsigned long>(speed), ether);
    tracef(l, "    %ld.%06ld(sec)\n", static_cast<long>(trans_tv->tv_sec),
           static_cast<long>(trans_tv->tv_usec));
}

static void traceDeparture(Link *l, const struct timeval *delay_tv, const struct timeval *prev_tv,
                           const struct timeval *now_tv, const struct timeval *dept_tv) {
    if (!debug) {
        return;
    }
    traceTime(l, "  Delay:", delay_tv);
    traceWhen(l, "  prev interval:", prev_tv);
    traceWhen(l, "  now:", now_tv);
    traceWhen(l, "  Departure time:", dept_tv);
}

void calcDepTime(struct timeval *dept_tv, int bytes, uint32_t speed, struct timeval *delay_tv,
                 struct timeval *now_tv, Link *l) {
    Options *o = l->uq.o;
    Statistics *st = &l->stat;
    struct timeval intervl_tv;
    struct timeval intervled_tv;
    struct timeval delayed_tv;
    struct timeval jitter_tv;

    // With --rate the interval is the exact rate's, plus the fraction the
    // link's free time carries; the fraction it leaves is carried on.
    const bool exact = o->rateGiven;
    uint64_t carry = 0;
    if (exact) {
        uint64_t rate = o->rate.millibitsPerSecond;
        // With -m the free time is anchored at each arrival: nothing carries.
        uint64_t before = o->calcMode == 1 ? 0 : carryAt(st, rate);
        intervl_tv = exactInterval(bytes, rate, &before);
        carry = before;
    } else {
        int64_t q = static_cast<int64_t>(bytes) * 8000 / static_cast<int64_t>(speed);
        if (q > 999999) {
            intervl_tv.tv_sec = static_cast<time_t>(q / 1000000);
            intervl_tv.tv_usec = static_cast<suseconds_t>(q % 1000000);
        } else {
            intervl_tv.tv_sec = 0;
            intervl_tv.tv_usec = static_cast<suseconds_t>(q);
        }
    }
    traceInterval(l, bytes, speed, &intervl_tv);
    if (st->prvIntervled_tv.tv_sec == 0 && st->prvIntervled_tv.tv_usec == 0) {
        subTimeval(&st->prvIntervled_tv, now_tv, &intervl_tv);
    }
    if (o->calcMode == 1) {
        addTimeval(&intervled_tv, now_tv, &intervl_tv);
    } else {
        // The link's free time never lies in the past: idle time is no
        // credit, or a burst after a quiet spell would leave unspaced at
        // many times the link's rate. A datagram that finds the link idle
        // starts on it now.
        addTimeval(&intervled_tv, &st->prvIntervled_tv, &intervl_tv);
        if (timercmp(&intervled_tv, now_tv, <)) {
            // Starting afresh from now, no fraction of the past carries.
            carry = 0;
        }
        maxTimeval(&intervled_tv, now_tv, &intervled_tv);
    }
    if (exact) {
        st->prvIntervledCarry = o->calcMode == 1 ? 0 : carry;
        st->prvIntervledRate = o->rate.millibitsPerSecond;
    }

    struct timeval trans_tv = exact ? exactTransmissionDelay(bytes, o->rate.millibitsPerSecond,
                                                             o->ether)
                                    : transmissionDelay(bytes, speed, o->ether);
    traceTransmission(l, bytes, speed, o->ether, &trans_tv);
    // No draw at all without jitter or without a delay to vary.
    struct timeval *used = delay_tv;
    if (o->jitter != 0 && (delay_tv->tv_sec != 0 || delay_tv->tv_usec != 0)) {
        used = createjitter(&l->receiveDraws, &jitter_tv, delay_tv, o->jitter, l);
    } else if (o->jitterUs != 0) {
        jitter_tv = absoluteJittered(l, delay_tv);
        used = &jitter_tv;
    }
    addTimeval(&delayed_tv, now_tv, used);
    maxTimeval(&delayed_tv, &intervled_tv, &delayed_tv);
    addTimeval(dept_tv, &delayed_tv, &trans_tv);
    traceDeparture(l, delay_tv, &st->prvIntervled_tv, now_tv, dept_tv);
    st->prvIntervled_tv = intervled_tv;
}

static void traceDiscarded(Link *l, int rBytes) {
    tracef(l, "  discarded packet: recv counter: %lu  size: %d bytes\n",
           static_cast<unsigned long>(l->rUdpC), rBytes);
}

static void countCongestion(Link *l, int rBytes) {
    l->stat.congPack += 1;
    l->stat.congBytes += static_cast<uint64_t>(rBytes);
}

// The log's line for a datagram that left the buffer.
static void logDeparted(Link *l, const QItems *meta, int wBytes, Fate fate, int bits,
                        const struct timeval *sentAt) {
    if (!datagramLogOn()) {
        return;
    }
    DatagramRecord r;
    memset(&r, 0, sizeof r);
    r.link = l->name;
    r.seq = meta->seq;
    r.size = wBytes;
    r.arrival = meta->arrival;
    r.departure = meta->departure;
    if (sentAt != nullptr) {
        r.sent = *sentAt;
    }
    r.fate = fate;
    r.bitsFlipped = bits;
    r.reordered = meta->moved;
    r.serialised = meta->serialised;
    r.tos = meta->tos;
    r.flow = meta->flow != nullptr ? meta->flow->id : 0;
    logDatagram(&r);
}

// The log's line for a datagram that never got into the buffer: no
// departure, and never sent.
static void logRefused(Link *l, uint64_t seq, int rBytes, const struct timeval *now_tv, Fate fate,
                       unsigned char tos) {
    if (!datagramLogOn()) {
        return;
    }
    QItems meta = QItems();
    meta.seq = seq;
    meta.arrival = *now_tv;
    meta.tos = tos;
    logDeparted(l, &meta, rBytes, fate, 0, nullptr);
}

// Rate of this arrival in bits per second. No sample is taken when no time
// has passed (or the clock went back); a rate beyond 32 bits is held at the
// top. The first sample sets both the least and the greatest rate.
static void sampleRate(Link *l, struct timeval *now_tv, int rBytes) {
    Statistics *st = &l->stat;
    if (st->prvRcv_tv.tv_sec != 0 || st->prvRcv_tv.tv_usec != 0) {
        struct timeval interval_tv;
        subTimeval(&interval_tv, now_tv, &st->prvRcv_tv);
        int64_t micros = static_cast<int64_t>(interval_tv.tv_sec) * 1000000 + interval_tv.tv_usec;
        if (micros > 0) {
            uint64_t rate = static_cast<uint64_t>(rBytes) * 8000000 / static_cast<uint64_t>(micros);
            uint32_t recvSp = rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
            if (st->rateSamples == 0 || recvSp < st->minSp) {
                st->minSp = recvSp;
            }
            if (st->rateSamples == 0 || recvSp > st->maxSp) {
                st->maxSp = recvSp;
            }
            st->rateSamples += 1;
        }
    }
    st->prvRcv_tv = *now_tv;
}

// Non-empty datagrams are keyed by the byte total, which only grows, so no
// two pending timers share one. Empty ones leave the total as it is and take
// keys of their own count instead; the link's tag keeps the two directions'
// keys apart.
static Notify_client timerKey(Link *l, int rBytes) {
    if (rBytes > 0) {
        return l->keyTag | l->rUdpC;
    }
    l->emptyCount += 1;
    return l->keyTag | EMPTY_KEY_TAG | l->emptyCount;
}

// A numeric address never asks the resolver: a name server that does not
// answer must not hold the datagrams behind this one.
static const char *numericAddr(char *text, size_t len, const Endpoint *addr) {
    if (endpointText(text, len, addr) == nullptr) {
        snprintf(text, len, "?");
    }
    return text;
}

static double secondsBetween(const struct timeval *later, const struct timeval *earlier) {
    struct timeval d;
    subTimeval(&d, const_cast<struct timeval *>(later), const_cast<struct timeval *>(earlier));
    return tv2double(d);
}

// What a flood of one kind says in its counted lines.
struct FloodText {
    const char *where;  // the function and the call, as in the first line
    const char *what;   // what the count counts
};

static const FloodText QUEUE_FULL = {"readHandler(): addQueue()", "datagrams refused, queue full"};
static const FloodText SEND_FAILED = {"sendHandler(): sendto()", "sends failed"};

static void sayUnsaid(Link *l, FloodNotice *f, const FloodText &text, const struct timeval *now) {
    fprintf(stderr, "%s: %s%s: %llu more %s\n", l->uq.o->argv0, l->mark, text.where,
            static_cast<unsigned long long>(f->unsaid), text.what);
    f->unsaid = 0;
    f->lastLine = *now;
}

// Whether this event of a flood (a refusal by a full queue, a failed send)
// is told in full, as the first of a flood is; the others are counted and
// told at most once a second.
static bool floodSaysInFull(Link *l, FloodNotice *f, const FloodText &text,
                            const struct timeval *now) {
    double quiet = f->said ? secondsBetween(now, &f->lastLine) : 0.0;
    if (!f->said || (f->unsaid == 0 && quiet >= 1.0)) {
        f->said = true;
        f->lastLine = *now;
        return true;
    }
    f->unsaid += 1;
    if (quiet >= 1.0) {
        sayUnsaid(l, f, text, now);
    }
    return false;
}

static void sayCeilingDrops(Link *l, const struct timeval *now);

void sayFloodRefusals(Link *l) {
    struct timeval now;
    clockNow(&now);
    if (l->flood.unsaid != 0) {
        sayUnsaid(l, &l->flood, QUEUE_FULL, &now);
    }
    if (l->sendFlood.unsaid != 0) {
        sayUnsaid(l, &l->sendFlood, SEND_FAILED, &now);
    }
    sayCeilingDrops(l, &now);
}

// With a seed, a datagram's fate is drawn when it is accepted, in the order
// datagrams arrive, and not when it leaves: reordering changes the order in
// which they leave with the moment each one arrived, so draws made then would
// give the same seed other fates on another run. The loss decision (and the
// two-state model's step) is made now; the bit errors and the reordering
// draw come later from a series of the datagram's own, seeded now.
static int isFinePacketLoss(RandStream *draws, Link *l);

static void drawFate(Link *l, QItems *item) {
    Options *o = l->uq.o;
    netemFollowSettings(l);
    item->netemLoss = 0;
    bool lost = netemLossOn(o) ? netemLoss(l, item)
                               : (o->lossFineGiven ? isFinePacketLoss(&l->sendDraws, l)
                                                   : isPacketLoss(&l->sendDraws, o->randomLoss,
                                                                  l)) != 0;
    lost = netemOneSurvives(l, item, lost);
    item->lost = capLossRun(&l->faults, o->maxLossRun, lost);
    // Which model decided is fixed now: the settings may change before it leaves.
    item->lostTwoState = item->lost && o->gilCondLoss > 0 && item->netemLoss == 0;
    item->drawSeed = o->bitError != 0 || o->outOfOrder != 0
                         ? static_cast<unsigned>(randNext(&l->sendDraws))
                         : 0;
    // Named by its number among the datagrams accepted; its draws are made
    // all the same, so that the list changes no other datagram's fate.
    item->droppedByList = listedForDrop(&l->faults, o->drops, l->stat.rPacket + 1);
    item->lost = item->lost || item->droppedByList;
    netemLaterDraws(l, item);
}

static bool isReturnLink(const Link *l) {
    return l->index == 1;
}

static int64_t nsOf(const struct timeval *tv) {
    return static_cast<int64_t>(tv->tv_sec) * 1000000000 + static_cast<int64_t>(tv->tv_usec) * 1000;
}

// An accepted datagram carries its header byte and its flow: the flow stays
// open while the datagram is buffered, and counts it. A forward datagram
// tells where its client reaches this machine, for the replies to leave
// from; a reply from another port of the destination, taken with
// --any-server-port, tells where the flow's next datagrams go.
static void noteFlow(Link *l, QItems *item, const Arrived *a, const struct timeval *now_tv) {
    item->tos = a->tos;
    Flow *f = a->flow;
    item->flow = f;
    if (f == nullptr) {
        return;
    }
    flowHold(f);
    flowTouch(f, nsOf(now_tv));
    FlowCounts *c = isReturnLink(l) ? &f->replies : &f->forward;
    c->packets += 1;
    c->bytes += static_cast<uint64_t>(item->bytes);
    if (!isReturnLink(l) && a->toKnown) {
        f->local = a->to;
        f->localKnown = true;
    }
    if (isReturnLink(l) && flowSettings()->anyServerPort) {
        f->serverPort = endpointPort(&a->from);
    }
}

// The datagram has left the buffer, whatever its fate: its flow no longer
// waits for it.
static void releaseFlow(QItems *item) {
    if (item->flow == nullptr) {
        return;
    }
    struct timeval now;
    clockNow(&now);
    flowRelease(item->flow, nsOf(&now));
    item->flow = nullptr;
}

static void traceReceived(Link *l, int rBytes) {
    if (l->uq.o->verbose >= 2) {
        tracef(l, "received: recv counter: %lu  size: %d bytes\n",
               static_cast<unsigned long>(l->rUdpC), rBytes);
    }
}

// Why a datagram from the source still has no flow to go with.
enum class NoFlow { Found, NotSource, NeverAny, Closed, Retired, TooMany, NoPort };

// Whether the datagram comes from the link's source: one of its host's
// addresses, at its port unless any port is taken. The destination's
// replies may come from any of its ports with --any-server-port.
static bool fromSourceHost(Link *l, const Endpoint *from) {
    Options *o = l->uq.o;
    bool sourceV4 = endpointIsV4(from) && from->v4.sin_addr.s_addr == o->srceHostIpN.s_addr &&
                    o->srceHostIpN.s_addr != 0;
    if (!sourceV4 && !hostSetHas(&o->srceHosts, from)) {
        return false;
    }
    bool anyPort = o->srceHostPort == 0 || (isReturnLink(l) && flowsOn() &&
                                            flowSettings()->anyServerPort);
    return anyPort || endpointPort(from) == o->srceHostPort;
}

// A forward datagram opens its client's flow, or finds it open; a reply
// belongs to the flow whose socket it reached.
static NoFlow findFlow(Link *l, Arrived *a, const struct timeval *now_tv) {
    a->flow = nullptr;
    if (!flowsOn()) {
        return NoFlow::Found;
    }
    if (!isReturnLink(l)) {
        FlowRefusal why = FlowRefusal::None;
        a->flow = flowOfClient(&a->from, nsOf(now_tv), &why);
        if (a->flow != nullptr) {
            // A new flow's datagrams go to the destination's own port until
            // a reply from another says otherwise.
            if (a->flow->serverPort == 0) {
                a->flow->serverPort = l->uq.o->destHostPort;
            }
            keepFlowTimer();
            return NoFlow::Found;
        }
        return why == FlowRefusal::TooMany ? NoFlow::TooMany : NoFlow::NoPort;
    }
    bool retired = false;
    Flow *f = flowOfSocket(a->fd, &retired);
    // A flow opens with its client's first datagram, taken or not; until
    // one is taken, the client has sent nothing that a reply could answer.
    if (f != nullptr && !retired && f->forward.packets == 0) {
        flowsCountRejectedReply();
        return NoFlow::NeverAny;
    }
    if (f != nullptr && !retired) {
        a->flow = f;
        return NoFlow::Found;
    }
    if (f != nullptr) {
        flowCountRejected(f);
        return NoFlow::Retired;
    }
    flowsCountRejectedReply();
    return flowTotals().opened == 0 ? NoFlow::NeverAny : NoFlow::Closed;
}

// Clients refused for want of a flow say so at most once a second: a
// resolver that opens a port per query would otherwise flood the terminal.
static void sayRefusedClient(Link *l, NoFlow why, const char *client, const struct timeval *now) {
    if (l->flowNoticeSaid && secondsBetween(now, &l->flowNoticeAt) < 1.0) {
        return;
    }
    l->flowNoticeSaid = true;
    l->flowNoticeAt = *now;
    if (why == NoFlow::TooMany) {
        tracef(l, "!Too many flows (--max-flows=%u): client refused: %s\n",
               flowSettings()->maxFlows, client);
    } else {
        tracef(l, "!No port left for a new flow: client refused: %s\n", client);
    }
}

static void traceNoFlow(Link *l, NoFlow why, const Endpoint *from, int rBytes,
                        const struct timeval *now_tv) {
    char hname[96];
    numericAddr(hname, sizeof hname, from);
    switch (why) {
        case NoFlow::NotSource:
            tracef(l, "!Packet from invalid host: %s\n", hname);
            break;
        case NoFlow::NeverAny:
            tracef(l, "!Reply before any datagram, nowhere to send it: %s\n", hname);
            break;
        case NoFlow::Closed:
            tracef(l, "!Reply for no open flow: %s\n", hname);
            break;
        case NoFlow::Retired:
            tracef(l, "!Reply to a port its flow left: %s\n", hname);
            break;
        case NoFlow::TooMany:
        case NoFlow::NoPort:
            sayRefusedClient(l, why, hname, now_tv);
            return;
        case NoFlow::Found:
            return;
    }
    traceDiscarded(l, rBytes);
}

// A datagram from anyone but the link's source, a reply with nowhere to go,
// and a client for whom no flow can be had are rejected.
static bool fromItsSource(Link *l, int rBytes, Arrived *a, const struct timeval *now_tv) {
    Options *o = l->uq.o;
    NoFlow why = fromSourceHost(l, &a->from) ? findFlow(l, a, now_tv) : NoFlow::NotSource;
    if (why == NoFlow::Found) {
        linkLogArrived(linkLogOf(l), now_tv, rBytes, endpointIsV6(&a->from));
        return true;
    }
    if (o->verbose != 0) {
        traceNoFlow(l, why, &a->from, rBytes, now_tv);
    }
    l->stat.rejPack += 1;
    l->stat.rejBytes += static_cast<uint64_t>(rBytes);
    logRefused(l, l->readCount, rBytes, now_tv, FATE_REJECTED, l->arrivingTos);
    return false;
}

// A datagram refused for want of room: counted as congestion, and its line
// in the log.
static void refuseCongested(Link *l, int rBytes, const struct timeval *now_tv, Fate fate) {
    countCongestion(l, rBytes);
    logRefused(l, l->readCount, rBytes, now_tv, fate, l->arrivingTos);
    linkLogRefused(linkLogOf(l), now_tv);
}

// The same, after the trace has said why.
static void discardCongested(Link *l, int rBytes, const struct timeval *now_tv, Fate fate) {
    if (l->uq.o->verbose != 0) {
        traceDiscarded(l, rBytes);
    }
    refuseCongested(l, rBytes, now_tv, fate);
}

// Only the first MAX_DATAGRAM bytes of a longer datagram were read: it is
// refused whole, whatever size a buffer may have been given.
static bool fitsWhole(Link *l, int rBytes, const struct timeval *now_tv) {
    Options *o = l->uq.o;
    int largest = o->inQBufSize < MAX_DATAGRAM ? o->inQBufSize : MAX_DATAGRAM;
    if (rBytes <= largest) {
        return true;
    }
    if (o->verbose != 0) {
        tracef(l, "!Packet is larger then the queueing buffer.\n");
        tracef(l, "  packet size: %d bytes  buffer size: %d bytes\n", rBytes, largest);
    }
    discardCongested(l, rBytes, now_tv, FATE_TOO_LARGE);
    return false;
}

// The datagram's bytes taken from the buffer's budget.
static bool withinBudget(Link *l, int rBytes, const struct timeval *now_tv) {
    if (incQUsed(&l->uq.qUsed, rBytes, l->uq.qBufSize) == 0) {
        return true;
    }
    if (l->uq.o->verbose != 0) {
        tracef(l, "!Congestion:\n");
    }
    discardCongested(l, rBytes, now_tv, FATE_CONGESTION);
    return false;
}

// A datagram taken under the budget that still cannot stay gives its bytes
// back.
static void refuseTaken(Link *l, int rBytes, const struct timeval *now_tv) {
    l->uq.qUsed -= rBytes;
    refuseCongested(l, rBytes, now_tv, FATE_CONGESTION);
}

// The queue's own limit of entries, whatever the bytes.
static bool roomInQueue(Link *l, int rBytes, const struct timeval *now_tv) {
    if (countQueue(l->uq.queue) < QUEUE_MAX_ENTRIES ||
        floodSaysInFull(l, &l->flood, QUEUE_FULL, now_tv)) {
        return true;
    }
    refuseTaken(l, rBytes, now_tv);
    return false;
}

// --mtu: refused on arrival, as a hop before the link would refuse it: it
// takes no link time and no draw. The family is its client's: the sender's
// on the forward link, the flow's client's on the return link.
static bool aboveTheMtu(Link *l, int rBytes, const Arrived *a, const struct timeval *now_tv) {
    const Endpoint *client = isReturnLink(l) && a->flow != nullptr ? &a->flow->client : &a->from;
    if (!aboveMtu(l->uq.o->mtu, rBytes, endpointIsV6(client))) {
        return false;
    }
    if (l->uq.o->verbose != 0) {
        tracef(l, "!Above the MTU of %d bytes:\n", l->uq.o->mtu);
        traceDiscarded(l, rBytes);
    }
    l->faults.mtuDrops += 1;
    l->faults.mtuDropBytes += static_cast<uint64_t>(rBytes);
    logRefused(l, l->readCount, rBytes, now_tv, FATE_MTU, l->arrivingTos);
    return true;
}

static bool admit(Link *l, int rBytes, Arrived *a, struct timeval *now_tv) {
    if (!fromItsSource(l, rBytes, a, now_tv) || aboveTheMtu(l, rBytes, a, now_tv) ||
        !fitsWhole(l, rBytes, now_tv)) {
        return false;
    }
    sampleRate(l, now_tv, rBytes);
    return withinBudget(l, rBytes, now_tv) && roomInQueue(l, rBytes, now_tv);
}

// The first datagram by count: an empty one adds no bytes, and a byte
// total can come back to zero only by wrapping.
static void noteFirst(Link *l, const struct timeval *now_tv) {
    if (l->stat.rPacket == 0) {
        l->stat.startime = *now_tv;
        tracef(l, l->uq.o->verbose >= 2 ? "  this is the first packet:\n"
                                        : "Received the first packet:\n");
    }
}

// The datagram in the buffer; null when there is no memory for it, and then
// nothing of it stays behind, so the queue and the timers stay in step.
static QItems *enqueue(Link *l, char *rBuff, int rBytes, const struct timeval *now_tv) {
    noteFirst(l, now_tv);
    QItems *qItem = assembleItem(rBuff, rBytes);
    if (addQueue(l->uq.queue, qItem) != nullptr) {
        return qItem;
    }
    fprintf(stderr, "%s: %sreadHandler(): addQueue():\n", l->uq.o->argv0, l->mark);
    if (qItem != nullptr) {
        free(qItem->data);
        free(qItem);
    }
    refuseTaken(l, rBytes, now_tv);
    return nullptr;
}

// The buffer's datagrams leave from its head, so a datagram that may leave
// before others goes ahead of them now: netem's sent at once when its time
// on the link ends, without the delay; with --jitter-reorders each by its
// own departure. Otherwise it waits behind the one before it.
static void placeInLeavingOrder(Link *l, QItems *item) {
    if (item->netemAtOnce) {
        item->departure = l->stat.prvIntervled_tv;
        placeNewestAtOnce(l->uq.queue);
    } else if (l->uq.o->jitterReorders) {
        placeNewestByDeparture(l->uq.queue);
    }
}

// Its departure, its fate and its timer.
static void schedule(Link *l, QItems *qItem, const Arrived *a, struct timeval *now_tv) {
    Options *o = l->uq.o;
    int rBytes = qItem->bytes;
    struct timeval dept_tv;
    calcDepTime(&dept_tv, rBytes, o->speed, &o->delay, now_tv, l);
    qItem->seq = l->readCount;
    qItem->arrival = *now_tv;
    qItem->departure = dept_tv;
    qItem->moved = false;
    qItem->serialised = timeval{0, 0};
    qItem->v6 = endpointIsV6(&a->from);
    drawFate(l, qItem);
    placeInLeavingOrder(l, qItem);
    dept_tv = qItem->departure;
    l->stat.rPacket += 1;
    l->rUdpC += static_cast<uint64_t>(rBytes);
    noteFlow(l, qItem, a, now_tv);
    Notify_client key = timerKey(l, rBytes);
    noteDue(&l->lateness, &dept_tv, key);
    if (timer_set(&dept_tv, sendHandler, key, 0) == nullptr) {
        // No memory for one more timer: the datagram could never leave, and
        // the buffer no longer adds up.
        fprintf(stderr, "%s: %sreadHandler(): timer_set():\n", o->argv0, l->mark);
        notify_stop();
    }
}

static void receiveQueued(Link *l, char *rBuff, int rBytes, Arrived *a, struct timeval *now_tv);

void receiveDatagram(Link *l, char *rBuff, int rBytes, Arrived *a, struct timeval *now_tv) {
    l->readCount += 1;
    l->arrivingTos = a->tos;
    traceReceived(l, rBytes);
    if (l->qpath != nullptr) {
        receiveQueued(l, rBuff, rBytes, a, now_tv);
        return;
    }
    if (!admit(l, rBytes, a, now_tv)) {
        return;
    }
    QItems *qItem = enqueue(l, rBuff, rBytes, now_tv);
    if (qItem != nullptr) {
        schedule(l, qItem, a, now_tv);
    }
}

void receiveDatagram(Link *l, char *rBuff, int rBytes, struct sockaddr_in *readAddr,
                     struct timeval *now_tv) {
    Arrived a;
    memset(&a, 0, sizeof a);
    endpointFrom(&a.from, reinterpret_cast<const struct sockaddr *>(readAddr), sizeof *readAddr);
    a.fd = l->uq.readfd;
    receiveDatagram(l, rBuff, rBytes, &a, now_tv);
}

static Link *linkOfClient(Notify_client client) {
    return client == retLink.client ? &retLink : &fwdLink;
}

bool kernelArrivalTimes = true;

// Datagrams read by one call: enough to take a burst in one system call,
// few enough that the pass that reads them ends well within the time of a
// departure; the loop then fires what is due before it reads again.
enum { READ_BATCH = 32 };

// Room for the kernel's arrival stamp, its drop counter, the address the
// datagram was sent to and its header byte. A socket of both families tells
// an IPv4 datagram's address in both forms, so both are made room for; a
// control message cut short would lose the ones after it.
enum {
    CONTROL_ROOM = CMSG_SPACE(sizeof(struct timeval)) + CMSG_SPACE(sizeof(uint32_t)) +
                   CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(struct in_pktinfo)) +
                   3 * CMSG_SPACE(sizeof(int))
};

// The queue model passes every datagram whole, so a link in it reads into
// slots of 64 KiB: 2 MiB for the batch, taken only when such a link is set
// up; the pages a datagram does not reach are never touched.
enum { WHOLE_DATAGRAM = 65536 };

struct ReadBatch {
    char *data[READ_BATCH];
    Endpoint from[READ_BATCH];
    char control[READ_BATCH][CONTROL_ROOM];
    struct iovec iov[READ_BATCH];
    struct mmsghdr msgs[READ_BATCH];
};

static ReadBatch batch;
static char smallSlots[READ_BATCH][MAX_DATAGRAM];
static char (*wholeSlots)[WHOLE_DATAGRAM] = nullptr;

bool prepareWholeReads() {
    if (wholeSlots == nullptr) {
        wholeSlots = static_cast<char(*)[WHOLE_DATAGRAM]>(malloc(sizeof(char[READ_BATCH][WHOLE_DATAGRAM])));
    }
    return wholeSlots != nullptr;
}

// A socket that reads coalesced datagrams needs slots of 64 KiB whatever
// the model: one read then carries up to 64 datagrams of a sender's
// segmented send, or of a card that coalesces.
static bool coalescing = false;

void readCoalesced(int fd) {
    if (prepareWholeReads() && askForCoalescing(fd)) {
        coalescing = true;
    }
}

static void prepareBatch(const Link *l) {
    bool whole = (l->qpath != nullptr || coalescing) && wholeSlots != nullptr;
    size_t slot = whole ? size_t{WHOLE_DATAGRAM} : size_t{MAX_DATAGRAM};
    for (int i = 0; i < READ_BATCH; ++i) {
        batch.data[i] = whole ? wholeSlots[i] : smallSlots[i];
        batch.iov[i].iov_base = batch.data[i];
        batch.iov[i].iov_len = slot;
        struct msghdr *h = &batch.msgs[i].msg_hdr;
        h->msg_name = &batch.from[i];
        h->msg_namelen = sizeof batch.from[i];
        h->msg_iov = &batch.iov[i];
        h->msg_iovlen = 1;
        h->msg_control = batch.control[i];
        h->msg_controllen = CONTROL_ROOM;
        h->msg_flags = 0;
    }
}

// The count is each socket's own total since the option was set: the
// link adds what a socket's total grew by.
static void noteKernelDrops(Link *l, int fd, uint32_t drops) {
    if (fd < 0) {
        return;
    }
    if (l->socketDrops.size() <= static_cast<size_t>(fd)) {
        l->socketDrops.resize(static_cast<size_t>(fd) + 1, 0);
    }
    uint32_t &seen = l->socketDrops[static_cast<size_t>(fd)];
    // A total below the one seen is a new socket's on a descriptor reused.
    if (drops < seen) {
        seen = 0;
    }
    if (drops > seen) {
        l->stat.kernelDrops += drops - seen;
        seen = drops;
    }
}

// The address of this machine that the datagram was sent to, and its TOS
// or traffic-class byte: the replies leave from that address, and the byte
// goes on with the datagram.
static void readIpControl(const struct cmsghdr *c, Arrived *a) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
        struct in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        a->to = endpointOfV4(info.ipi_addr, 0);
        a->toKnown = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
        struct in6_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        struct sockaddr_in6 six;
        memset(&six, 0, sizeof six);
        six.sin6_family = AF_INET6;
        six.sin6_addr = info.ipi6_addr;
        six.sin6_scope_id = info.ipi6_ifindex;
        a->toKnown = endpointFrom(&a->to, reinterpret_cast<const struct sockaddr *>(&six),
                                  sizeof six);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS &&
               c->cmsg_len >= CMSG_LEN(sizeof(unsigned char))) {
        a->tos = *CMSG_DATA(c);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS &&
               c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int tclass;
        memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
        a->tos = static_cast<unsigned char>(tclass);
    }
}

// The arrival time that the kernel stamped on the datagram, on the
// monotonic clock (the kernel stamps wall time; see monoTimeOfStamp): the
// time a datagram waited in the socket, behind a busy pass or a stalled
// machine, is then no part of its delay. The kernel's count of datagrams it
// dropped at this socket comes along.
static void readControl(Link *l, int fd, struct msghdr *h, struct timeval *arrival, Arrived *a,
                        size_t *segment) {
    bool stamped = false;
    *segment = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == SOL_UDP) {
            *segment = coalescedSegment(c);
            continue;
        }
        if (c->cmsg_level != SOL_SOCKET) {
            readIpControl(c, a);
            continue;
        }
        if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
            struct timeval wall;
            memcpy(&wall, CMSG_DATA(c), sizeof wall);
            monoTimeOfStamp(&wall, arrival);
            stamped = kernelArrivalTimes;
        } else if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            uint32_t drops;
            memcpy(&drops, CMSG_DATA(c), sizeof drops);
            noteKernelDrops(l, fd, drops);
        }
    }
    if (!stamped) {
        clockNow(arrival);
    }
}

// The datagram's length on the wire: more than MAX_DATAGRAM when it was cut.
static int wholeLength(const struct mmsghdr *m) {
    size_t slot = m->msg_hdr.msg_iov->iov_len;
    if ((m->msg_hdr.msg_flags & MSG_TRUNC) != 0 && m->msg_len <= slot) {
        return static_cast<int>(slot) + 1;
    }
    return m->msg_len > INT32_MAX ? INT32_MAX : static_cast<int>(m->msg_len);
}

// A coalesced read: each of its datagrams goes through the whole receive
// path on its own, all with the read's arrival time and header.
static void receiveCoalesced(Link *l, char *data, size_t length, size_t segment,
                             const Arrived *a, const struct timeval *arrival) {
    enum { PIECES = 64 };
    ReadPiece pieces[PIECES];
    size_t done = 0;
    while (done < length) {
        int n = splitCoalesced(length - done, segment, pieces, PIECES);
        for (int k = 0; k < n; ++k) {
            Arrived each = *a;
            struct timeval at = *arrival;
            receiveDatagram(l, data + done + pieces[k].offset, static_cast<int>(pieces[k].length),
                            &each, &at);
        }
        done += pieces[n - 1].offset + pieces[n - 1].length;
    }
}

// One batch from the socket fd: false when the read failed for good.
static bool readSocket(Link *l, int fd) {
    prepareBatch(l);
    // MSG_TRUNC makes each length the datagram's own, however much of it fit.
    int got = recvmmsg(fd, batch.msgs, READ_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return true;
        }
        perror("readHandler(): recvfrom()");
        return false;
    }
    // Each datagram goes through the whole receive path in the order of its
    // arrival, with every check, count and trace line of its own.
    for (int i = 0; i < got; ++i) {
        struct timeval now_tv;
        Arrived a;
        memset(&a, 0, sizeof a);
        a.fd = fd;
        struct msghdr *h = &batch.msgs[i].msg_hdr;
        endpointFrom(&a.from, &batch.from[i].sa, h->msg_namelen);
        size_t segment = 0;
        readControl(l, fd, h, &now_tv, &a, &segment);
        int rBytes = wholeLength(&batch.msgs[i]);
        if (segment == 0 || static_cast<size_t>(rBytes) <= segment) {
            receiveDatagram(l, batch.data[i], rBytes, &a, &now_tv);
        } else {
            receiveCoalesced(l, batch.data[i], static_cast<size_t>(rBytes), segment, &a, &now_tv);
        }
    }
    return true;
}

// Sockets of flows read in one pass at most: the loop comes back for the
// rest, so that timers due meanwhile are not held up by a thousand flows.
enum { READY_BATCH = 64 };

// The forward link reads its one socket; the return link every socket of
// the flows that has replies waiting.
Notify_value readHandler(Notify_client client, int dummyfd) {
    (void)dummyfd;
    Link *l = linkOfClient(client);
    if (!isReturnLink(l) || !flowsOn()) {
        if (!readSocket(l, l->uq.readfd)) {
            notify_stop();
            return NOTIFY_IGNORED;
        }
        return NOTIFY_DONE;
    }
    int ready[READY_BATCH];
    int n = flowsReady(ready, READY_BATCH);
    for (int i = 0; i < n; ++i) {
        if (!readSocket(l, ready[i])) {
            notify_stop();
            return NOTIFY_IGNORED;
        }
    }
    return NOTIFY_DONE;
}

// ---------------------------------------------------------------------------
// Send path

void disAssembleItem(char *wBuff, int *wBytes, QItems *qItem) {
    if (qItem->bytes > 0) {
        memcpy(wBuff, qItem->data, static_cast<size_t>(qItem->bytes));
    }
    *wBytes = qItem->bytes;
    free(qItem->data);
    free(qItem);
}

// u * 100 below the rate, in double precision.
static bool drawBelow(RandStream *draws, int percent) {
    return static_cast<double>(ran1(draws)) * 100.0 < static_cast<double>(percent);
}

// Each link steps a model state of its own, so the two directions' bursts
// stay apart.
static int twoStateLoss(RandStream *draws, Link *l) {
    Options *o = l->uq.o;
    return gilbStep(draws, &l->gilStage, o->gilCondLoss, l->gilOverAllLoss);
}

// --loss in place of -L: the same draws in the same order, against a finer share.
static int isFinePacketLoss(RandStream *draws, Link *l) {
    Options *o = l->uq.o;
    if (o->lossFine != 0 && !fineLossDraw(draws, o->lossFine)) {
        return 0;
    }
    if (o->gilCondLoss > 0) {
        return twoStateLoss(draws, l);
    }
    return o->lossFine != 0;
}

int isPacketLoss(RandStream *draws, int randomLoss, Link *l) {
    Options *o = l->uq.o;
    // With both set, the two-state model sees only the datagrams that the
    // random draw picked.
    if (randomLoss != 0 && !drawBelow(draws, randomLoss)) {
        return 0;
    }
    if (o->gilCondLoss > 0) {
        return twoStateLoss(draws, l);
    }
    return randomLoss != 0;
}

int decQUsed(int *qUsed, int bytes, int qBufSize) {
    if (*qUsed > qBufSize || static_cast<long long>(*qUsed) - bytes < 0) {
        return -1;
    }
    *qUsed -= bytes;
    return 0;
}

int isBitError(RandStream *draws, char *wBuff, int wBytes, int bitError) {
    float pp = static_cast<float>(bitError) / 100000.0f;
    int bits = wBytes * 8;
    int corruptBits = bnldev(pp, bits, draws);
    for (int i = 0; i < corruptBits; ++i) {
        float u = ran1(draws);
        long seqBitNum = static_cast<long>(u * static_cast<float>(wBytes) * 8.0f);
        // u can be exactly 1, and the float product can round up to the bit
        // count: such a draw takes the datagram's last bit.
        if (seqBitNum >= bits) {
            seqBitNum = bits - 1;
        }
        long byteNum = seqBitNum / 8;
        int bitToCrpt = static_cast<int>(seqBitNum % 8);
        wBuff[byteNum] = static_cast<char>(wBuff[byteNum] ^ (1 << bitToCrpt));
    }
    return corruptBits;
}

int isOutOfOrder(RandStream *draws, Queue *queue, int outOfOrder, Link *l) {
    if (!drawBelow(draws, outOfOrder)) {
        return 0;
    }
    if (countQueue(queue) < 2) {
        if (debug) {
            tracef(l, "Queue is too small to make out of order\n");
        }
        return 0;
    }
    QItems *moved = nullptr;
    getQueue(queue, &moved);
    moved->moved = true;
    if (addQueue(queue, moved) == nullptr) {
        // Only a node allocation can fail here: the datagram is dropped as
        // congestion rather than held nowhere.
        fprintf(stderr, "%s: %sisOutOfOrder(): addQueue():\n", l->uq.o->argv0, l->mark);
        l->uq.qUsed -= moved->bytes;
        countCongestion(l, moved->bytes);
        logRefused(l, moved->seq, moved->bytes, &moved->arrival, FATE_CONGESTION, moved->tos);
        linkLogDropped(linkLogOf(l), &moved->arrival, moved);
        releaseFlow(moved);
        free(moved->data);
        free(moved);
    }
    return 1;
}

static Notify_value budgetBroken(Link *l, int wBytes) {
    fprintf(stderr, "%s: %sdecQUsed(): uq.qUsed: %d wBytes: %d.\n", l->uq.o->argv0, l->mark,
            l->uq.qUsed, wBytes);
    notify_stop();
    return NOTIFY_IGNORED;
}

static Link *linkOfKey(Notify_client key) {
    return (key & retLink.keyTag) != 0 ? &retLink : &fwdLink;
}

// The budget that the bytes now buffered were taken under: a buffer made
// smaller mid-run keeps what it holds, so until that has left, the larger
// size is what the check on the way out holds them to.
static int budgetCeiling(Link *l) {
    if (l->uq.qUsed <= l->uq.qBufSize) {
        l->heldCeiling = 0;
    }
    return l->heldCeiling > l->uq.qBufSize ? l->heldCeiling : l->uq.qBufSize;
}

// The link comes up again: every datagram it holds leaves from now on at
// the link's rate, oldest first, each after its own time on the link and
// none before its own departure; datagrams that come later queue behind
// them. The send timers still pending are set anew for that, so that none
// of them sends in between at its old time.
static void queueLinkUp(Link *l);

void linkUp(Link *l) {
    if (!l->down) {
        return;
    }
    linkLogDown(linkLogOf(l), false);
    if (l->qpath != nullptr) {
        queueLinkUp(l);
        return;
    }
    l->down = false;
    std::vector<Notify_client> pending;
    takeAllDue(&l->lateness, &pending);
    for (Notify_client key : pending) {
        timer_set(nullptr, sendHandler, key, 0);
    }
    struct timeval at;
    clockNow(&at);
    Options *o = l->uq.o;
    // With --rate the spacing is the exact rate's, its fraction carried
    // from one held datagram to the next.
    uint64_t carry = 0;
    for (QueueNode *node = l->uq.queue->last; node != nullptr; node = node->prev) {
        struct timeval interval;
        if (o->rateGiven) {
            interval = exactInterval(node->items->bytes, o->rate.millibitsPerSecond, &carry);
        } else {
            int64_t q =
                static_cast<int64_t>(node->items->bytes) * 8000 / static_cast<int64_t>(o->speed);
            interval = {static_cast<time_t>(q / 1000000), static_cast<suseconds_t>(q % 1000000)};
        }
        addTimeval(&at, &at, &interval);
        if (timercmp(&node->items->departure, &at, >)) {
            carry = 0;
        }
        maxTimeval(&at, &node->items->departure, &at);
        l->resumeCount += 1;
        Notify_client key = l->keyTag | RESUME_KEY_TAG | l->resumeCount;
        noteDue(&l->lateness, &at, key);
        timer_set(&at, sendHandler, key, 0);
    }
    if (timercmp(&at, &l->stat.prvIntervled_tv, >)) {
        l->stat.prvIntervledCarry = carry;
        l->stat.prvIntervledRate = o->rate.millibitsPerSecond;
    }
    maxTimeval(&l->stat.prvIntervled_tv, &at, &l->stat.prvIntervled_tv);
}

// The port a socket is bound to, in network byte order; 0 when unknown.
static in_port_t boundPort(int fd) {
    Endpoint bound;
    socklen_t len = sizeof bound;
    if (getsockname(fd, &bound.sa, &len) != 0) {
        return 0;
    }
    Endpoint e;
    return endpointFrom(&e, &bound.sa, len) ? endpointPort(&e) : 0;
}

// Where a datagram left from, as the capture shows it: the address it was
// sent from when the send named one, else the address the system picks to
// reach its destination; and the port of the socket it left by.
static const Endpoint *sourceOf(Link *l, const Endpoint *to, const Endpoint *from, int fd) {
    if (from != nullptr) {
        l->sentFrom = *from;
    } else if (!sameHost(&l->sentFromFor, to) || l->sentFrom.sa.sa_family == AF_UNSPEC) {
        Endpoint local;
        memset(&local, 0, sizeof local);
        int probe = socket(to->sa.sa_family, SOCK_DGRAM, 0);
        if (probe >= 0) {
            socklen_t toLen = endpointIsV4(to) ? sizeof to->v4 : sizeof to->v6;
            Endpoint got;
            socklen_t len = sizeof got;
            if (connect(probe, &to->sa, toLen) == 0 && getsockname(probe, &got.sa, &len) == 0) {
                endpointFrom(&local, &got.sa, len);
            }
            close(probe);
        }
        if (local.sa.sa_family == AF_UNSPEC) {
            local = *to;
        }
        l->sentFrom = local;
        l->sentFromFor = *to;
    }
    setEndpointPort(&l->sentFrom, boundPort(fd));
    return &l->sentFrom;
}

// A run cut short leaves datagrams in the buffer; each still gets its line,
// oldest first, so that the log adds up to what the link received.
void logUnsent(Link *l) {
    if (l->qpath != nullptr) {
        forEachHeld(l->qpath, [l](PathDatagram *d) {
            logDeparted(l, &d->meta, d->meta.bytes, FATE_UNSENT, 0, nullptr);
        });
        return;
    }
    if (l->uq.queue == nullptr) {
        return;
    }
    for (QueueNode *node = l->uq.queue->last; node != nullptr; node = node->prev) {
        logDeparted(l, node->items, node->items->bytes, FATE_UNSENT, 0, nullptr);
    }
}

// A timer fires for whichever datagram heads the queue, and a reordering
// moves the one it was set for behind the rest: without a check, every
// timer after it would send the head a place early. A timer that finds the
// head not yet due waits for the head's own time instead; the datagram
// moved then leaves by the timer of the last one it was moved behind. The
// cost is a timer's round per datagram that a moved one was put behind.
static bool heldUntilDue(Link *l, Notify_client client) {
    QueueNode *head = l->uq.queue != nullptr ? l->uq.queue->last : nullptr;
    if (head == nullptr) {
        return false;
    }
    struct timeval now;
    clockNow(&now);
    struct timeval *due = &head->items->departure;
    bool notYet = now.tv_sec < due->tv_sec ||
                  (now.tv_sec == due->tv_sec && now.tv_usec < due->tv_usec);
    // Without memory for the timer again, the head leaves now rather than
    // never.
    if (!notYet || timer_set(due, sendHandler, client, 0) == nullptr) {
        return false;
    }
    noteDue(&l->lateness, due, client);
    return true;
}

// The datagram now leaving: its bytes taken out of the buffer, what it
// carried in with it, and what befalls it on the way. It lives on the send
// handler's stack, so the way out allocates nothing.
struct LeavingDatagram {
    QItems meta;         // the item as it was in the buffer
    struct timeval due;  // when its timer was due, when dueKnown
    bool dueKnown;
    struct timeval now_tv;  // when it was taken from the buffer
    int wBytes;
    int corruptBits;
    bool netemCorrupted;  // --netem's one bit flipped
    Endpoint to;
    Endpoint from;    // the address it leaves from, when fromKnown
    bool fromKnown;
    int fd;           // the socket it leaves by
    ssize_t written;  // what sendmsg() gave back
    struct timeval sentAt;
    char *wBuff;  // the buffer model's send buffer, or the queue model's record
    bool batched;  // handed to the pass's batch, which counts it once sent
    PathDatagram *rec;  // the queue model's record, freed once it has gone
};

// Whether the link's sends wait for the end of the pass, to leave in one
// batch: not while trace lines tell each send as it happens, which a batch
// would set out of their order.
static bool sendsBatched(const Link *l) {
    return l->uq.o->verbose == 0 && debug == 0;
}

// The buffer model's copy of the datagram: the batch's own slot, since the
// datagram stays there until the batch goes.
static char *sendSlot(const Link *l);
// Hands the datagram to the pass's batch, which counts it once it has gone.
union SendControl;
static void gatherSend(Link *l, LeavingDatagram *d, const Endpoint *to, socklen_t toLen,
                       const SendControl *ctl, size_t controlLen);
static void tellInOrder(Link *l);
static bool flushSends();

// Static, not on the send handler's stack: a send costs no frame of its size.
static char sendBuffer[MAX_DATAGRAM];

// A trace line of the datagram leaving: what befell it, the send counter
// and its size.
static void traceSent(Link *l, const char *what, int wBytes) {
    tracef(l, "%s: send counter: %lu  size: %d bytes\n", what, static_cast<unsigned long>(l->sUdpC),
           wBytes);
}

// Whether the datagram at the head leaves by this timer: not while the link
// is down (it leaves once the link is up again), nor before its own time.
static bool leavesNow(Link *l, Notify_client client, LeavingDatagram *d) {
    d->dueKnown = takeDue(&l->lateness, &d->due);
    return !l->down && !heldUntilDue(l, client);
}

static bool takeHead(Link *l, LeavingDatagram *d) {
    QItems *qItem = nullptr;
    if (getQueue(l->uq.queue, &qItem) == nullptr) {
        fprintf(stderr, "%s: %ssendHandler(): getQueue():\n", l->uq.o->argv0, l->mark);
        return false;
    }
    d->meta = *qItem;
    d->wBuff = sendSlot(l);
    disAssembleItem(d->wBuff, &d->wBytes, qItem);
    clockNow(&d->now_tv);
    d->corruptBits = 0;
    d->batched = false;
    d->rec = nullptr;
    return true;
}

// The bit errors and the reordering draw from the datagram's own series,
// seeded when it was accepted.
static void seedItsDraws(Link *l, const LeavingDatagram *d) {
    Options *o = l->uq.o;
    if (o->bitError != 0 || o->outOfOrder != 0) {
        randStreamSeed(&l->datagramDraws, d->meta.drawSeed);
    }
}

// Gives bytes back to the budget. A budget that no longer adds up stops the
// run: false then.
static bool budgetHolds(Link *l, int bytes, int wBytes) {
    // The queue model keeps its own count, given back as the datagram left
    // its delay line.
    if (l->qpath != nullptr) {
        return true;
    }
    if (decQUsed(&l->uq.qUsed, bytes, budgetCeiling(l)) == 0) {
        return true;
    }
    budgetBroken(l, wBytes);
    return false;
}

// --drop's datagram: lost as a drawn loss is, counted apart from them.
static Notify_value dropListed(Link *l, const LeavingDatagram *d) {
    if (l->uq.o->verbose != 0) {
        tracef(l, "Dropped by the list:\n");
        traceSent(l, "  discarded packet", d->wBytes);
    }
    if (!budgetHolds(l, d->wBytes, d->wBytes)) {
        return NOTIFY_IGNORED;
    }
    l->faults.listDrops += 1;
    l->faults.listDropBytes += static_cast<uint64_t>(d->wBytes);
    logDeparted(l, &d->meta, d->wBytes, FATE_DROPPED_LIST, 0, nullptr);
    return NOTIFY_DONE;
}

// Which model lost it, as its fate in the log.
static Fate lossFate(const QItems *meta) {
    if (meta->netemLoss == static_cast<unsigned char>(NetemLossKind::State)) {
        return FATE_LOST_STATE;
    }
    if (meta->netemLoss == static_cast<unsigned char>(NetemLossKind::GeModel)) {
        return FATE_LOST_GEMODEL;
    }
    return meta->lostTwoState ? FATE_LOST_TWO_STATE : FATE_LOST_RANDOM;
}

static Notify_value loseDatagram(Link *l, const LeavingDatagram *d) {
    tellInOrder(l);
    if (d->meta.droppedByList) {
        return dropListed(l, d);
    }
    if (l->uq.o->verbose != 0) {
        tracef(l, "Packet loss:\n");
        traceSent(l, "  discarded packet", d->wBytes);
    }
    if (!budgetHolds(l, d->wBytes, d->wBytes)) {
        return NOTIFY_IGNORED;
    }
    l->stat.randomLoss += 1;
    linkLogDropped(linkLogOf(l), &d->now_tv, &d->meta);
    logDeparted(l, &d->meta, d->wBytes, lossFate(&d->meta), 0, nullptr);
    return NOTIFY_DONE;
}

static void flipBits(Link *l, LeavingDatagram *d) {
    Options *o = l->uq.o;
    if (o->bitError == 0) {
        return;
    }
    d->corruptBits = isBitError(&l->datagramDraws, d->wBuff, d->wBytes, o->bitError);
    if (d->corruptBits > 0) {
        if (o->verbose != 0) {
            tracef(l, "Bit error:  corrupt bits: %d\n", d->corruptBits);
            traceSent(l, "  corrupted packet", d->wBytes);
        }
        l->stat.biterror += static_cast<uint64_t>(d->corruptBits);
    }
}

// --netem on the way out: its one bit flipped, its CE mark set.
static void netemOnTheWay(Link *l, LeavingDatagram *d) {
    d->netemCorrupted = netemCorrupt(l, &d->meta, d->wBuff, d->wBytes);
    if (d->netemCorrupted && l->uq.o->verbose != 0) {
        traceSent(l, "Corrupted (netem)", d->wBytes);
    }
    netemMark(l, &d->meta);
}

static void reorder(Link *l, const LeavingDatagram *d) {
    Options *o = l->uq.o;
    if (o->outOfOrder != 0 && isOutOfOrder(&l->datagramDraws, l->uq.queue, o->outOfOrder, l)) {
        if (o->verbose != 0) {
            tracef(l, "Out of order:\n");
            traceSent(l, "  packet", d->wBytes);
        }
        l->stat.outOfOrder += 1;
    }
}

// Where the datagram goes and by which socket. A reply goes to its flow's
// client, from the address the client sent to; a forward datagram by its
// flow's socket to the destination, at the port the flow's replies last
// came from when any port may answer.
static void routeOf(Link *l, LeavingDatagram *d) {
    Options *o = l->uq.o;
    Flow *f = d->meta.flow;
    d->fd = l->uq.writfd;
    d->fromKnown = false;
    if (isReturnLink(l)) {
        if (f != nullptr) {
            d->to = f->client;
            d->from = f->local;
            d->fromKnown = f->localKnown;
        }
        return;
    }
    d->to = destinationOf(o);
    if (f != nullptr) {
        d->fd = f->fd;
        setEndpointPort(&d->to, f->serverPort);
    }
}

// The header byte and the source address travel as control messages, of
// the family of the datagram's destination: an IPv4 one on a socket of both
// families takes IPv4's.
union SendControl {
    char room[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct in6_pktinfo))];
    struct cmsghdr align;
};

static size_t sendControl(const LeavingDatagram *d, SendControl *ctl) {
    size_t used = 0;
    bool v4 = endpointIsV4(&d->to);
    if (d->meta.tos != 0) {
        struct cmsghdr *c = reinterpret_cast<struct cmsghdr *>(ctl->room + used);
        int tos = d->meta.tos;
        c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
        c->cmsg_type = v4 ? IP_TOS : IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof tos);
        memcpy(CMSG_DATA(c), &tos, sizeof tos);
        used += CMSG_SPACE(sizeof tos);
    }
    if (d->fromKnown && endpointIsV4(&d->from) == v4) {
        struct cmsghdr *c = reinterpret_cast<struct cmsghdr *>(ctl->room + used);
        if (v4) {
            struct in_pktinfo info;
            memset(&info, 0, sizeof info);
            info.ipi_spec_dst = d->from.v4.sin_addr;
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            memcpy(CMSG_DATA(c), &info, sizeof info);
            used += CMSG_SPACE(sizeof info);
        } else {
            struct in6_pktinfo info;
            memset(&info, 0, sizeof info);
            info.ipi6_addr = d->from.v6.sin6_addr;
            info.ipi6_ifindex = d->from.v6.sin6_scope_id;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            memcpy(CMSG_DATA(c), &info, sizeof info);
            used += CMSG_SPACE(sizeof info);
        }
    }
    return used;
}

static void transmit(Link *l, LeavingDatagram *d) {
    Options *o = l->uq.o;
    routeOf(l, d);
    socklen_t toLen = 0;
    Endpoint to = endpointForSocket(&d->to, l->uq.writFamily, &toLen);
    struct iovec iov = {d->wBuff, static_cast<size_t>(d->wBytes)};
    SendControl ctl;
    struct msghdr h;
    memset(&h, 0, sizeof h);
    h.msg_name = &to;
    h.msg_namelen = toLen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    size_t controlLen = sendControl(d, &ctl);
    // A datagram with a copy leaves by a send of its own, the copy right
    // after it: the batch gathered so far goes first, to keep their order.
    if (d->meta.netemDuplicate) {
        flushSends();
    } else if (sendsBatched(l)) {
        gatherSend(l, d, &to, toLen, &ctl, controlLen);
        return;
    }
    h.msg_control = controlLen != 0 ? ctl.room : nullptr;
    h.msg_controllen = controlLen;
    // Sent when handed to the kernel, as in a batch.
    clockNow(&d->sentAt);
    d->written = d->to.sa.sa_family == AF_UNSPEC ? -1 : sendmsg(d->fd, &h, 0);
    if (d->to.sa.sa_family == AF_UNSPEC) {
        errno = EDESTADDRREQ;
    }
    if (o->verbose >= 2) {
        traceSent(l, "send    ", d->wBytes);
    }
}

// The datagram has left the buffer all the same; it is counted apart,
// neither as sent nor as lost, and the run goes on. A destination that
// refuses refuses them all: the lines are counted like a flood.
static Notify_value sendFailed(Link *l, const LeavingDatagram *d) {
    if (floodSaysInFull(l, &l->sendFlood, SEND_FAILED, &d->sentAt)) {
        perror("sendHandler(): sendto()");
    }
    if (!budgetHolds(l, d->wBytes, d->wBytes)) {
        return NOTIFY_IGNORED;
    }
    l->stat.sendFailed += 1;
    l->stat.sendFailedBytes += static_cast<uint64_t>(d->wBytes);
    linkLogDropped(linkLogOf(l), &d->sentAt, &d->meta);
    logDeparted(l, &d->meta, d->wBytes, FATE_SEND_FAILED, d->corruptBits, nullptr);
    return NOTIFY_DONE;
}

static Notify_value accountSent(Link *l, LeavingDatagram *d) {
    int written = static_cast<int>(d->written);
    if (!budgetHolds(l, written, d->wBytes)) {
        return NOTIFY_IGNORED;
    }
    l->sUdpC += static_cast<uint64_t>(d->written);
    l->stat.sPacket += 1;
    l->stat.lasttime = d->now_tv;
    if (d->dueKnown) {
        noteLateness(&l->lateness, &d->due, &d->sentAt);
    }
    if (captureOn()) {
        captureDatagram(sourceOf(l, &d->to, d->fromKnown ? &d->from : nullptr, d->fd), &d->to,
                        d->meta.tos, d->wBuff, written, &d->sentAt);
    }
    linkLogLeft(linkLogOf(l), &d->sentAt, &d->meta);
    logDeparted(l, &d->meta, d->wBytes, d->netemCorrupted ? FATE_CORRUPTED : FATE_SENT,
                d->corruptBits + (d->netemCorrupted ? 1 : 0), &d->sentAt);
    return NOTIFY_DONE;
}

// --netem's duplicate: the same bytes again right after the datagram, by
// the same way; its own line in the log, under the datagram's number, and
// its own departure in the link log. It left on the link, so it counts
// among the datagrams sent. A copy whose send fails is no datagram of the
// link's: it is left uncounted.
static void sendCopy(Link *l, LeavingDatagram *d) {
    if (!d->meta.netemDuplicate) {
        return;
    }
    transmit(l, d);
    if (d->written < 0) {
        return;
    }
    countNetemDuplicate(l);
    l->sUdpC += static_cast<uint64_t>(d->written);
    l->stat.sPacket += 1;
    linkLogCopyLeft(linkLogOf(l), &d->sentAt, &d->meta);
    if (captureOn()) {
        captureDatagram(sourceOf(l, &d->to, d->fromKnown ? &d->from : nullptr, d->fd), &d->to,
                        d->meta.tos, d->wBuff, static_cast<int>(d->written), &d->sentAt);
    }
    logDeparted(l, &d->meta, d->wBytes, FATE_DUPLICATED,
                d->corruptBits + (d->netemCorrupted ? 1 : 0), &d->sentAt);
}

// The datagram taken from the head of the buffer, on its way out.
static Notify_value sendHead(Link *l, LeavingDatagram *d) {
    seedItsDraws(l, d);
    if (d->meta.lost) {
        return loseDatagram(l, d);
    }
    flipBits(l, d);
    netemOnTheWay(l, d);
    reorder(l, d);
    transmit(l, d);
    if (d->batched) {
        return NOTIFY_DONE;
    }
    if (d->written < 0) {
        return sendFailed(l, d);
    }
    Notify_value v = accountSent(l, d);
    sendCopy(l, d);
    return v;
}

Notify_value sendHandler(Notify_client client) {
    Link *l = linkOfKey(client);
    LeavingDatagram d;
    if (!leavesNow(l, client, &d)) {
        return NOTIFY_DONE;
    }
    if (!takeHead(l, &d)) {
        return NOTIFY_IGNORED;
    }
    Notify_value v = sendHead(l, &d);
    if (!d.batched) {
        releaseFlow(&d.meta);
    }
    return v;
}

// ---------------------------------------------------------------------------
// The queue model's paths
//
// A datagram waits in the link's queue, serialises at the link's rate when
// the link is free, propagates for the delay and leaves. The receive path
// admits it as the buffer model does and hands it to the model; the model
// says when each serialisation starts, and a send timer per datagram takes
// it out at its departure, through the same send steps as the buffer model.
// One link timer, due at the end of the serialisation under way, starts the
// next one while datagrams wait.

static Notify_value queuedSendHandler(Notify_client client);
static Notify_value linkFreeHandler(Notify_client client);
static void catchUp(Link *l, int64_t atNs);

static Notify_client departureKey(const Link *l, const PathDatagram *d) {
    return l->keyTag | QUEUED_KEY_TAG | reinterpret_cast<uintptr_t>(d);
}

static PathDatagram *datagramOfKey(Notify_client key) {
    return reinterpret_cast<PathDatagram *>(key & (LINK_FREE_KEY_TAG - 1));
}

static int64_t nowNs() {
    struct timeval now;
    clockNow(&now);
    return nsOfTimeval(&now);
}

// What the report and the end of the run read as the bytes buffered.
static void noteHeld(Link *l) {
    uint64_t held = queueModelHeldBytes(&l->qpath->model);
    l->uq.qUsed = held > INT32_MAX ? INT32_MAX : static_cast<int>(held);
}

// The same jitter draw as the buffer model's, from the same series: only
// with a jitter and a delay to vary.
static int64_t jitterNs(Link *l) {
    Options *o = l->uq.o;
    if (o->jitterUs != 0 && o->jitter == 0) {
        struct timeval varied = absoluteJittered(l, &o->delay);
        return nsOfTimeval(&varied) - nsOfTimeval(&o->delay);
    }
    if (o->jitter == 0 || (o->delay.tv_sec == 0 && o->delay.tv_usec == 0)) {
        return 0;
    }
    struct timeval jittered;
    createjitter(&l->receiveDraws, &jittered, &o->delay, o->jitter, l);
    return nsOfTimeval(&jittered) - nsOfTimeval(&o->delay);
}

static void armDeparture(Link *l, const Start &s) {
    PathDatagram *d = pathDatagramOf(s.datagram);
    d->meta.serialised = timevalBelow(s.startNs);
    // netem's sent at once: when its serialisation ends, without the delay.
    if (d->meta.netemAtOnce) {
        d->q.departNs = s.endNs;
    }
    d->meta.departure = departureTimeval(d->q.departNs);
    noteSojourn(l->qpath, s);
    // The departure's timer knows its own due time (queuedSendHandler), so
    // the queue model keeps no due times of its own for the lateness.
    Notify_client key = departureKey(l, d);
    if (timer_set(&d->meta.departure, queuedSendHandler, key, 0) == nullptr) {
        fprintf(stderr, "%s: %sreadHandler(): timer_set():\n", l->uq.o->argv0, l->mark);
        notify_stop();
    }
}

static void releaseDropped(Link *l, DatagramChain *dropped, const QueuedDatagram *atCeiling);

// A link whose trace has ended (--trace-once) sends no more: while the run
// goes on its waiting datagrams stay for the limits to judge, but the drain
// cannot wait for them, so there they are dropped and counted.
static void dropStranded(Link *l) {
    QueuePath *p = l->qpath;
    if (!runDraining() || !queueModelWaiting(&p->model)) {
        return;
    }
    DatagramChain dropped;
    chainInit(&dropped);
    queueModelDropWaiting(&p->model, &dropped);
    releaseDropped(l, &dropped, nullptr);
    noteHeld(l);
}

void dropStrandedQueued(Link *l) {
    if (l->qpath != nullptr && queueModelLinkFreeAt(&l->qpath->model) == kTraceEnded) {
        dropStranded(l);
    }
}

void queueSettingsChanged(Link *l) {
    if (l->qpath != nullptr) {
        catchUp(l, nowNs());
    }
}

// Set again only when its due time moved: an arrival that finds the link
// busy costs no timer.
static void armLinkTimer(Link *l) {
    QueuePath *p = l->qpath;
    if (l->down || !queueModelWaiting(&p->model)) {
        return;
    }
    int64_t at = queueModelLinkFreeAt(&p->model);
    if (at == kTraceEnded) {
        dropStranded(l);
        return;
    }
    if (at == p->linkTimerAtNs) {
        return;
    }
    struct timeval due = departureTimeval(at);
    if (timer_set(&due, linkFreeHandler, l->keyTag | LINK_FREE_KEY_TAG, 0) == nullptr) {
        fprintf(stderr, "%s: %slink timer: timer_set():\n", l->uq.o->argv0, l->mark);
        notify_stop();
        return;
    }
    p->linkTimerAtNs = at;
}

static void sayCeilingDrops(Link *l, const struct timeval *now) {
    if (l->qpath == nullptr || l->qpath->ceiling.unsaid == 0) {
        return;
    }
    CeilingNotice *n = &l->qpath->ceiling;
    unsigned long long ceiling = l->qpath->model.memoryCeiling;
    if (!n->said) {
        fprintf(stderr, "%s: %smemory ceiling of %llu bytes reached; datagrams dropped\n",
                l->uq.o->argv0, l->mark, ceiling);
    } else {
        fprintf(stderr, "%s: %smemory ceiling of %llu bytes reached; %llu more datagrams dropped\n",
                l->uq.o->argv0, l->mark, ceiling, static_cast<unsigned long long>(n->unsaid));
    }
    n->said = true;
    n->unsaid = 0;
    n->lastLine = *now;
}

// At most a line a second, however fast they come.
static void dropAtCeiling(Link *l, PathDatagram *d) {
    CeilingNotice *n = &l->qpath->ceiling;
    n->unsaid += 1;
    if (!n->said || secondsBetween(&d->meta.arrival, &n->lastLine) >= 1.0) {
        sayCeilingDrops(l, &d->meta.arrival);
    }
    if (l->uq.o->verbose != 0) {
        tracef(l, "!Memory ceiling:\n");
        traceDiscarded(l, d->meta.bytes);
    }
    logRefused(l, d->meta.seq, d->meta.bytes, &d->meta.arrival, FATE_MEMORY, d->meta.tos);
    linkLogDropped(linkLogOf(l), &d->meta.arrival, &d->meta);
}

// Refused by the queue on arrival, or an older one its discipline dropped.
static void dropCongested(Link *l, PathDatagram *d) {
    if (l->uq.o->verbose != 0) {
        tracef(l, "!Congestion:\n");
        traceDiscarded(l, d->meta.bytes);
    }
    countCongestion(l, d->meta.bytes);
    logRefused(l, d->meta.seq, d->meta.bytes, &d->meta.arrival, FATE_CONGESTION, d->meta.tos);
    linkLogDropped(linkLogOf(l), &d->meta.arrival, &d->meta);
}

// Dropped by the discipline's judgement of the delay: counted by the queue
// apart from the limits' drops, and logged as such.
static void dropByAqm(Link *l, PathDatagram *d) {
    if (l->uq.o->verbose != 0) {
        tracef(l, "!Active queue management:\n");
        traceDiscarded(l, d->meta.bytes);
    }
    logRefused(l, d->meta.seq, d->meta.bytes, &d->meta.arrival, FATE_AQM, d->meta.tos);
}

static void releaseDropped(Link *l, DatagramChain *dropped, const QueuedDatagram *atCeiling) {
    while (QueuedDatagram *q = chainTake(dropped)) {
        PathDatagram *d = pathDatagramOf(q);
        if (q == atCeiling) {
            dropAtCeiling(l, d);
        } else if (q->aqmDropped) {
            dropByAqm(l, d);
        } else {
            dropCongested(l, d);
        }
        releaseFlow(&d->meta);
        freePathDatagram(d);
    }
}

// Every serialisation due by nowNs starts, each at the link's exact free
// time, then the link timer is set for the next one.
static void catchUp(Link *l, int64_t atNs) {
    QueuePath *p = l->qpath;
    retuneQueuePath(p, l->uq.o, atNs);
    DatagramChain dropped;
    chainInit(&dropped);
    while (!l->down && queueModelCanStart(&p->model, atNs)) {
        Start s;
        if (!queueModelStartNext(&p->model, atNs, jitterNs(l), &s, &dropped)) {
            break;
        }
        armDeparture(l, s);
    }
    releaseDropped(l, &dropped, nullptr);
    armLinkTimer(l);
    noteHeld(l);
}

// The largest datagram IPv4 carries passes; only a longer one read by a
// socket of another kind would not.
static bool fitsTheModel(Link *l, int rBytes, const struct timeval *now_tv) {
    if (rBytes <= QUEUE_MAX_DATAGRAM) {
        return true;
    }
    if (l->uq.o->verbose != 0) {
        tracef(l, "!Packet is larger than a datagram may be.\n");
        tracef(l, "  packet size: %d bytes  largest: %d bytes\n", rBytes, QUEUE_MAX_DATAGRAM);
    }
    discardCongested(l, rBytes, now_tv, FATE_TOO_LARGE);
    return false;
}

static PathDatagram *queuedRecord(Link *l, char *rBuff, int rBytes, const struct timeval *now_tv) {
    PathDatagram *d = newPathDatagram(rBuff, rBytes);
    if (d == nullptr) {
        fprintf(stderr, "%s: %sreadHandler(): malloc():\n", l->uq.o->argv0, l->mark);
        refuseCongested(l, rBytes, now_tv, FATE_CONGESTION);
        return nullptr;
    }
    Options *o = l->uq.o;
    d->meta.seq = l->readCount;
    d->meta.arrival = *now_tv;
    d->meta.tos = l->arrivingTos;
    d->q.tos = l->arrivingTos;
    d->q.arrivalNs = nsOfTimeval(now_tv);
    d->q.wireBytes = wireBytes(static_cast<uint32_t>(rBytes), false, o->overhead);
    return d;
}

// Taken in by the queue: counted, its fate drawn, as the buffer model
// counts and draws what its buffer takes.
static void takeIn(Link *l, PathDatagram *d, const Arrived *a) {
    noteFirst(l, &d->meta.arrival);
    drawFate(l, &d->meta);
    l->stat.rPacket += 1;
    l->rUdpC += static_cast<uint64_t>(d->meta.bytes);
    noteFlow(l, &d->meta, a, &d->meta.arrival);
}

static void receiveQueued(Link *l, char *rBuff, int rBytes, Arrived *a, struct timeval *now_tv) {
    if (!fromItsSource(l, rBytes, a, now_tv) || aboveTheMtu(l, rBytes, a, now_tv) ||
        !fitsTheModel(l, rBytes, now_tv)) {
        return;
    }
    sampleRate(l, now_tv, rBytes);
    PathDatagram *d = queuedRecord(l, rBuff, rBytes, now_tv);
    if (d == nullptr) {
        return;
    }
    d->meta.v6 = endpointIsV6(&a->from);
    int64_t atNs = d->q.arrivalNs;
    catchUp(l, atNs);
    DatagramChain dropped;
    chainInit(&dropped);
    Arrival taken = queueModelArrive(&l->qpath->model, &d->q, atNs, &dropped);
    if (taken == Arrival::Queued) {
        takeIn(l, d, a);
    }
    releaseDropped(l, &dropped, taken == Arrival::Memory ? &d->q : nullptr);
    catchUp(l, atNs);
}

static Notify_value linkFreeHandler(Notify_client client) {
    Link *l = linkOfKey(client);
    l->qpath->linkTimerAtNs = -1;
    catchUp(l, nowNs());
    return NOTIFY_DONE;
}

// The link sends nothing while down: a datagram whose time comes then stays
// in the delay line until the link is up again.
static bool heldWhileDown(Link *l, PathDatagram *d) {
    if (!l->down) {
        return false;
    }
    d->held = true;
    l->qpath->heldDown += 1;
    return true;
}

static void rearm(Link *l, PathDatagram *d, const struct timeval *at) {
    Notify_client key = departureKey(l, d);
    if (timer_set(const_cast<struct timeval *>(at), queuedSendHandler, key, 0) == nullptr) {
        fprintf(stderr, "%s: %ssendHandler(): timer_set():\n", l->uq.o->argv0, l->mark);
        notify_stop();
    }
}

// -O: the draw moves the datagram behind the next one serialised, as the
// buffer model moves its head behind the next. Its series is seeded afresh
// each time its timer fires and the reordering draw comes first, so the bit
// errors that follow are the same draws whether it was moved or not.
static bool movedBehindNext(Link *l, PathDatagram *d) {
    Options *o = l->uq.o;
    if (o->bitError != 0 || o->outOfOrder != 0) {
        randStreamSeed(&l->datagramDraws, d->meta.drawSeed);
    }
    if (o->outOfOrder == 0 || d->meta.lost) {
        return false;
    }
    bool drawn = drawBelow(&l->datagramDraws, o->outOfOrder);
    QueuedDatagram *next = d->q.next;
    if (!drawn || d->meta.moved || next == nullptr) {
        return false;
    }
    d->meta.moved = true;
    l->stat.outOfOrder += 1;
    if (o->verbose != 0) {
        tracef(l, "Out of order:\n");
        traceSent(l, "  packet", d->meta.bytes);
    }
    // Due together, it fires after the next: a timer goes behind those
    // already due at its time.
    rearm(l, d, &pathDatagramOf(next)->meta.departure);
    return true;
}

// Out of the delay line; its bytes are sent from the record itself.
static void takeFromLine(Link *l, PathDatagram *rec, LeavingDatagram *d) {
    queueModelDeliver(&l->qpath->model, &rec->q);
    noteHeld(l);
    d->meta = rec->meta;
    d->meta.tos = rec->q.tos;  // with the queue's CE mark, if it made one
    d->wBuff = rec->meta.data;
    d->wBytes = rec->meta.bytes;
    timer_now(&d->now_tv);
    d->corruptBits = 0;
    d->batched = false;
    d->rec = rec;
}

static Notify_value sendQueued(Link *l, LeavingDatagram *d) {
    if (d->meta.lost) {
        return loseDatagram(l, d);
    }
    flipBits(l, d);
    netemOnTheWay(l, d);
    transmit(l, d);
    if (d->batched) {
        return NOTIFY_DONE;
    }
    if (d->written < 0) {
        return sendFailed(l, d);
    }
    Notify_value v = accountSent(l, d);
    sendCopy(l, d);
    return v;
}

static Notify_value queuedSendHandler(Notify_client client) {
    Link *l = linkOfKey(client);
    PathDatagram *rec = datagramOfKey(client);
    LeavingDatagram d;
    d.dueKnown = timer_running_due(&d.due);
    if (heldWhileDown(l, rec) || movedBehindNext(l, rec)) {
        return NOTIFY_DONE;
    }
    takeFromLine(l, rec, &d);
    Notify_value v = sendQueued(l, &d);
    if (d.batched) {
        return v;
    }
    releaseFlow(&d.meta);
    freePathDatagram(rec);
    return v;
}

// Up again: what was held leaves now, oldest first, and the link serialises
// from now on; the time it was down is no credit.
static void queueLinkUp(Link *l) {
    l->down = false;
    QueuePath *p = l->qpath;
    struct timeval now;
    clockNow(&now);
    for (QueuedDatagram *q = p->model.line.held.head; q != nullptr && p->heldDown != 0; q = q->next) {
        PathDatagram *d = pathDatagramOf(q);
        if (d->held) {
            d->held = false;
            p->heldDown -= 1;
            rearm(l, d, &now);
        }
    }
    queueModelHoldLink(&p->model, nsOfTimeval(&now));
    catchUp(l, nsOfTimeval(&now));
}

// ---------------------------------------------------------------------------
// The pass's batch of sends
//
// A datagram whose time has come is taken from the buffer, and its fate
// told, as before; only the send waits, for the end of the timers due in
// this pass (or the first timer of another kind), and the datagrams then
// leave in one sendmmsg() per socket. Each is counted after, in the order
// they were taken, just as a send of its own would have been. The cost is
// the time of the pass's other sends, a few microseconds, added to the
// first datagram's departure.

struct GatheredSend {
    Link *l;
    LeavingDatagram d;
};

static GatheredSend gathered[SEND_BATCH];
static OutgoingDatagram outgoing[SEND_BATCH];
static int gatheredCount = 0;
// Consecutive datagrams of one size, socket, destination and header byte
// leave as one segmented send, where the kernel has them.
static bool segmentedSends = true;
// The buffer model's datagrams wait for the batch in these slots, 1 MiB of
// them, whose pages a run touches only as far as its batches reach.
static char sendSlots[SEND_BATCH][MAX_DATAGRAM];

static char *sendSlot(const Link *l) {
    return sendsBatched(l) ? sendSlots[gatheredCount] : sendBuffer;
}

static void settleSend(GatheredSend *g, const OutgoingDatagram *o) {
    LeavingDatagram *d = &g->d;
    d->written = o->written;
    d->sentAt = o->sentAt;
    if (d->written < 0) {
        errno = o->error;
        sendFailed(g->l, d);
    } else {
        accountSent(g->l, d);
    }
    releaseFlow(&d->meta);
    if (d->rec != nullptr) {
        freePathDatagram(d->rec);
    }
}

static bool flushSends() {
    if (gatheredCount == 0) {
        return false;
    }
    int n = gatheredCount;
    gatheredCount = 0;
    sendDatagrams(outgoing, n, &segmentedSends);
    // The batch leaves by one sendmmsg() per socket, the sockets in turn:
    // each datagram is told as sent when the batch's last call was made, so
    // that the records, which follow the order taken, never go back in time.
    struct timeval last = outgoing[0].sentAt;
    for (int i = 1; i < n; ++i) {
        if (timercmp(&outgoing[i].sentAt, &last, >)) {
            last = outgoing[i].sentAt;
        }
    }
    for (int i = 0; i < n; ++i) {
        outgoing[i].sentAt = last;
        settleSend(&gathered[i], &outgoing[i]);
    }
    return true;
}

static bool gathersSends(Notify_func func) {
    return func == sendHandler || func == queuedSendHandler;
}

static void gatherSend(Link *l, LeavingDatagram *d, const Endpoint *to, socklen_t toLen,
                       const SendControl *ctl, size_t controlLen) {
    static bool registered = false;
    if (!registered) {
        timer_set_gathering(gathersSends, flushSends);
        registered = true;
    }
    d->batched = true;
    gathered[gatheredCount] = GatheredSend{l, *d};
    OutgoingDatagram *o = &outgoing[gatheredCount];
    o->fd = d->to.sa.sa_family == AF_UNSPEC ? -1 : d->fd;
    o->to = *to;
    o->toLen = toLen;
    o->bytes = d->wBuff;
    o->size = static_cast<size_t>(d->wBytes);
    memcpy(o->control.room, ctl->room, controlLen);
    o->controlLen = controlLen;
    gatheredCount += 1;
    if (gatheredCount == SEND_BATCH) {
        flushSends();
    }
}

// A datagram lost while others wait in the batch: they are sent and told
// first when its lines would otherwise come before theirs.
static void tellInOrder(Link *l) {
    (void)l;
    if (gatheredCount != 0 &&
        (datagramLogOn() || linkLogOf(&fwdLink) != nullptr || linkLogOf(&retLink) != nullptr)) {
        flushSends();
    }
}
