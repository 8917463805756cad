#include "interval.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "clock.h"
#include "linkfigures.h"
#include "multimer.h"
#include "runlog.h"
#include "tarvic.h"
#include "tarvic_internal.h"

// ---------------------------------------------------------------------------
// The option

static const char *const kIntervalRange =
    "seconds, more than 0 and at most 3600, to the millisecond";

bool intervalOption(const char *arg, int64_t *intervalNs, std::string *why) {
    // Read by hand, in whole milliseconds: a float would take "1e3", " 1"
    // or "inf", and round 0.0004 to a timer that fires without end.
    const char *p = arg != nullptr ? arg : "";
    size_t whole = strspn(p, "0123456789");
    const char *fraction = p + whole;
    size_t decimals = 0;
    if (*fraction == '.') {
        ++fraction;
        decimals = strspn(fraction, "0123456789");
    }
    if ((whole == 0 && decimals == 0) || fraction[decimals] != '\0' ||
        (p[whole] == '.' && decimals == 0)) {
        *why = kIntervalRange;
        return false;
    }
    // Leading zeros say nothing; more than four digits are above an hour.
    while (whole > 1 && *p == '0') {
        ++p;
        --whole;
    }
    if (whole > 4) {
        *why = kIntervalRange;
        return false;
    }
    int64_t ms = 0;
    for (size_t i = 0; i < whole; ++i) {
        ms = ms * 10 + (p[i] - '0');
    }
    for (size_t i = 0; i < 3; ++i) {
        ms = ms * 10 + (i < decimals ? fraction[i] - '0' : 0);
    }
    // Digits past the millisecond are refused unless they are zeros: the
    // timer would not keep them.
    bool finer = decimals > 3 && strspn(fraction + 3, "0") != decimals - 3;
    if (finer || ms <= 0 || ms > 3600 * 1000) {
        *why = kIntervalRange;
        return false;
    }
    *intervalNs = ms * 1000000;
    return true;
}

// ---------------------------------------------------------------------------
// The counts of a link

// A link's counters at a tick: the stretch's figures are the differences.
typedef struct intervalcounts_s {
    uint64_t inPackets;  // accepted
    uint64_t inBytes;
    uint64_t outPackets;  // sent
    uint64_t outBytes;
    uint64_t lost;     // random and two-state, and --drop's list
    uint64_t dropped;  // congestion (too large included), rejected, memory ceiling, --mtu
} IntervalCounts;

static IntervalCounts countsOf(const Link *l) {
    IntervalCounts c;
    c.inPackets = l->stat.rPacket;
    c.inBytes = l->rUdpC;
    c.outPackets = l->stat.sPacket;
    c.outBytes = l->sUdpC;
    c.lost = l->stat.randomLoss;
    c.dropped = l->stat.congPack + l->stat.rejPack;
    c.lost += l->faults.listDrops;
    c.dropped += l->faults.mtuDrops;
    QueueModelFigures q;
    if (queueModelFiguresOf(l, &q)) {
        c.dropped += q.memoryDrops;
    }
    return c;
}

static bool sameCounts(const IntervalCounts &a, const IntervalCounts &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------
// The stretches

typedef struct intervalstate_s {
    bool on;
    int64_t startUs;   // the relay's start, on the monotonic clock
    int64_t lengthUs;  // the interval
    int64_t ticks;     // stretches ended so far, by the timer
    bool armed;
    int decimals;            // of the times shown: as many as the interval needs
    IntervalCounts last[2];  // each link's counters at the last tick
} IntervalState;

static IntervalState state;

static int64_t nowUs() {
    struct timeval now;
    clockNow(&now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

static int linkCount() {
    return returnOn ? 2 : 1;
}

static Link *linkAt(int i) {
    return i == 0 ? &fwdLink : &retLink;
}

// Bits per second as kbit/s, or Mbit/s from a thousand kbit/s on.
static void rateText(char *text, size_t len, uint64_t bytes, int64_t spanUs) {
    double bits = spanUs > 0 ? static_cast<double>(bytes) * 8e6 / static_cast<double>(spanUs) : 0.0;
    if (bits >= 1e6) {
        snprintf(text, len, "%.2f Mbit/s", bits / 1e6);
    } else {
        snprintf(text, len, "%.1f kbit/s", bits / 1e3);
    }
}

static void printHeader() {
    printf("%-15s %-7s %8s %10s %8s %10s %6s %7s %13s %10s %8s\n", "interval", "link", "in",
           "in bytes", "out", "out bytes", "lost", "dropped", "out rate", "buffered", "p99 us");
}

// The line of link i for the stretch from fromUs to toUs (from the start).
static void printLine(int i, int64_t fromUs, int64_t toUs) {
    Link *l = linkAt(i);
    IntervalCounts now = countsOf(l);
    const IntervalCounts &was = state.last[i];
    char span[64];
    snprintf(span, sizeof span, "%.*f-%.*f s", state.decimals, static_cast<double>(fromUs) / 1e6,
             state.decimals, static_cast<double>(toUs) / 1e6);
    char rate[32];
    rateText(rate, sizeof rate, now.outBytes - was.outBytes, toUs - fromUs);
    double p99 = 0.0;
    char late[32] = "-";
    if (takeRecentLateness(&l->lateness, &p99) != 0) {
        snprintf(late, sizeof late, "%.0f", p99);
    }
    printf("%-15s %-7s %8" PRIu64 " %10" PRIu64 " %8" PRIu64 " %10" PRIu64 " %6" PRIu64 " %7" PRIu64
           " %13s %10d %8s\n",
           span, l->name, now.inPackets - was.inPackets, now.inBytes - was.inBytes,
           now.outPackets - was.outPackets, now.outBytes - was.outBytes, now.lost - was.lost,
           now.dropped - was.dropped, rate, l->uq.qUsed, late);
    state.last[i] = now;
}

static void printStretch(int64_t fromUs, int64_t toUs) {
    for (int i = 0; i < linkCount(); ++i) {
        printLine(i, fromUs, toUs);
    }
}

static Notify_value intervalTick(Notify_client client);

static void arm() {
    int64_t due = state.startUs + (state.ticks + 1) * state.lengthUs;
    struct timeval at = {static_cast<time_t>(due / 1000000),
                         static_cast<suseconds_t>(due % 1000000)};
    state.armed = timer_set(&at, intervalTick, INTERVAL_KEY, 0) != nullptr;
}

// Each tick ends the stretch at its multiple of the interval, and the next
// is due at the next multiple, not an interval after this one fired: late
// wake-ups never add up to a drift. A loop held up past whole intervals
// ends one longer stretch instead of a burst of empty ones.
static Notify_value intervalTick(Notify_client client) {
    (void)client;
    state.armed = false;
    int64_t passed = (nowUs() - state.startUs) / state.lengthUs;
    int64_t ticks = passed > state.ticks ? passed : state.ticks + 1;
    printStretch(state.ticks * state.lengthUs, ticks * state.lengthUs);
    state.ticks = ticks;
    arm();
    return NOTIFY_DONE;
}

void startIntervals() {
    state = IntervalState();
    if (runOptions.intervalNs <= 0) {
        return;
    }
    state.on = true;
    state.lengthUs = runOptions.intervalNs / 1000;
    int64_t ms = state.lengthUs / 1000;
    state.decimals = ms % 100 == 0 ? 1 : ms % 10 == 0 ? 2 : 3;
    state.startUs = nowUs();
    for (int i = 0; i < linkCount(); ++i) {
        keepRecentLateness(&linkAt(i)->lateness);
        state.last[i] = countsOf(linkAt(i));
    }
    printHeader();
    arm();
}

void stopIntervalTimer() {
    if (state.armed) {
        timer_set(nullptr, intervalTick, INTERVAL_KEY, 0);
        state.armed = false;
    }
}

void finishIntervals() {
    if (!state.on) {
        return;
    }
    stopIntervalTimer();
    int64_t fromUs = state.ticks * state.lengthUs;
    int64_t toUs = nowUs() - state.startUs;
    toUs = toUs > fromUs ? toUs : fromUs;
    // A run that ends on a tick, with nothing since, has no stretch left.
    bool changed = false;
    for (int i = 0; i < linkCount(); ++i) {
        changed = changed || !sameCounts(countsOf(linkAt(i)), state.last[i]);
    }
    if (toUs > fromUs || changed) {
        printStretch(fromUs, toUs);
    }
    state.on = false;
}
