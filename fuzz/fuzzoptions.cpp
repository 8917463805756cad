/*
 * Holds parsed options against the bounds the command line accepts and tells whether two records
 * agree. checkLinkSettings aborts through FUZZ_CHECK at the first setting out of bounds, while the
 * two comparisons only return a bool and leave the verdict to the caller. sameSettings builds on
 * onlyLinkSettingsDiffer, which covers fields outside the link's own, and adds the link's.
 * defaultOptions keeps one shared record that a target copies before it parses into the copy.
 */
#include "fuzzoptions.h"

#include <math.h>
#include <string.h>

#include "fuzzsupport.h"
#include "queuemodel.h"

namespace fuzzsupport {

namespace {

bool within(long value, long min, long max) {
    return value >= min && value <= max;
}

// A two-state probability as the options take it: off (0) or 0 < p < 1.
bool probability(float p) {
    // NaN fails both sides, exactly 1 is refused, and exactly 0 passes as off.
    return p == 0.0f || (isfinite(p) && p > 0.0f && p < 1.0f);
}

}  // namespace

void checkLinkSettings(const Options &o) {
    // --rate lifts -s's bound, up to 100 gbit in kb/s.
    FUZZ_CHECK(within(o.speed, 1, o.rateGiven ? 100000000 : 50000));
    // Without --rate the rate field is not looked at, whatever it holds.
    if (o.rateGiven) {
        FUZZ_CHECK(o.rate.millibitsPerSecond >= kRateMinMillibits &&
                   o.rate.millibitsPerSecond <= kRateMaxMillibits);
    }
    if (o.queueModel) {
        // Without --queue's limits a queue is bounded by netem's limit, or,
        // on a trace, by the memory ceiling alone.
        FUZZ_CHECK(o.queue.limitBytes != 0 || o.queue.limitPackets != 0 || o.trace != nullptr ||
                   o.netem != nullptr);
        // A queue model goes with calcMode 0 alone, so an accepted record never pairs it with -m.
        FUZZ_CHECK(o.calcMode == 0);
    }
    FUZZ_CHECK(within(o.overhead, kOverheadMin, kOverheadMax));
    FUZZ_CHECK(o.maxMemory > 0);
    FUZZ_CHECK(o.ether == 10000 || o.ether == 100000 || o.ether == 1000000);
    FUZZ_CHECK(within(o.delay.tv_sec, 0, 10) && within(o.delay.tv_usec, 0, 999999));
    FUZZ_CHECK(within(o.inQBufSize, 1, 16384));
    FUZZ_CHECK(within(o.bitError, 0, 99999));
    FUZZ_CHECK(within(o.randomLoss, 0, 99));
    FUZZ_CHECK(within(o.outOfOrder, 0, 99));
    FUZZ_CHECK(within(o.jitter, 0, 99));
    FUZZ_CHECK(o.calcMode == 0 || o.calcMode == 1);
    FUZZ_CHECK(probability(o.gilCondLoss) && probability(o.gilUncondLoss));
    // The later of -L and --loss, and of -J and --jitter, holds alone.
    FUZZ_CHECK(!o.lossFineGiven || (o.randomLoss == 0 && o.lossFine <= 1000000000u));
    // 0 leaves the percentage of -J free; any other value demands a percentage of 0 and stays just
    // under 11 seconds.
    FUZZ_CHECK(o.jitterUs == 0 || (o.jitter == 0 && within(o.jitterUs, 1, 10999999)));
    FUZZ_CHECK(o.mtu == 0 || within(o.mtu, 68, 65535));
    FUZZ_CHECK(within(o.maxLossRun, 0, 1000000));
    if (o.drops != nullptr) {
        FUZZ_CHECK(!o.drops->ranges.empty());
        // Ranges count from 1, ascend and keep a gap of at least one number, so neighbours must
        // already be merged: after 1..3 a range from 4 fails, as 4 > 3 + 1 is false, and one from
        // 5 passes.
        for (size_t i = 0; i < o.drops->ranges.size(); ++i) {
            const DropRange &r = o.drops->ranges[i];
            FUZZ_CHECK(r.first >= 1 && r.first <= r.last);
            FUZZ_CHECK(i == 0 || r.first > o.drops->ranges[i - 1].last + 1);
        }
    }
}

// Works on copies, so neither caller's record changes. The answer comes from the comparison at the
// end, field by field.
bool onlyLinkSettingsDiffer(const Options &o, const Options &before) {
    Options a = o;
    Options b = before;
    // The link's settings of one put over the other's: what stays must match.
    a.speed = b.speed;
    a.ether = b.ether;
    a.delay = b.delay;
    a.inQBufSize = b.inQBufSize;
    a.bitError = b.bitError;
    a.randomLoss = b.randomLoss;
    a.gilCondLoss = b.gilCondLoss;
    a.gilUncondLoss = b.gilUncondLoss;
    a.outOfOrder = b.outOfOrder;
    a.jitter = b.jitter;
    a.calcMode = b.calcMode;
    a.queueModel = b.queueModel;
    a.queue = b.queue;
    a.rateGiven = b.rateGiven;
    a.rate = b.rate;
    a.overhead = b.overhead;
    a.maxMemory = b.maxMemory;
    a.lossFineGiven = b.lossFineGiven;
    a.lossFine = b.lossFine;
    a.jitterUs = b.jitterUs;
    a.drops = b.drops;
    a.mtu = b.mtu;
    a.maxLossRun = b.maxLossRun;
    // Equal counts come first, so that the index stays within both sets. Addresses are compared
    // position by position: the same hosts in another order count as a difference.
    bool sameSources = a.srceHosts.count == b.srceHosts.count;
    for (int i = 0; sameSources && i < a.srceHosts.count; ++i) {
        sameSources = sameHost(&a.srceHosts.addrs[i], &b.srceHosts.addrs[i]);
    }
    return strcmp(a.argv0, b.argv0) == 0 && a.readPort == b.readPort && a.writPort == b.writPort &&
           sameSources && sameEndpoint(&a.destAddr, &b.destAddr) &&
           a.srceHostIpN.s_addr == b.srceHostIpN.s_addr && a.srceHostPort == b.srceHostPort &&
           a.destHostIpN.s_addr == b.destHostIpN.s_addr && a.destHostPort == b.destHostPort &&
           a.verbose == b.verbose;
}

// The rate is compared by value and by its written text, so two spellings of one rate are
// different settings. That text must be NUL-terminated in both records even when no rate was
// given, since strcmp reaches it then too.
bool sameSettings(const Options &a, const Options &b) {
    return onlyLinkSettingsDiffer(a, b) && a.speed == b.speed && a.ether == b.ether &&
           a.delay.tv_sec == b.delay.tv_sec && a.delay.tv_usec == b.delay.tv_usec &&
           a.inQBufSize == b.inQBufSize && a.bitError == b.bitError &&
           a.randomLoss == b.randomLoss && a.gilCondLoss == b.gilCondLoss &&
           a.gilUncondLoss == b.gilUncondLoss && a.outOfOrder == b.outOfOrder &&
           a.jitter == b.jitter && a.calcMode == b.calcMode && a.queueModel == b.queueModel &&
           a.queue.kind == b.queue.kind &&
           a.queue.limitBytes == b.queue.limitBytes && a.queue.limitPackets == b.queue.limitPackets &&
           a.queue.paramCount == b.queue.paramCount && a.rateGiven == b.rateGiven &&
           a.rate.millibitsPerSecond == b.rate.millibitsPerSecond &&
           strcmp(a.rate.written, b.rate.written) == 0 && a.overhead == b.overhead &&
           a.maxMemory == b.maxMemory && a.lossFineGiven == b.lossFineGiven &&
           a.lossFine == b.lossFine && a.jitterUs == b.jitterUs && a.drops == b.drops &&
           a.mtu == b.mtu && a.maxLossRun == b.maxLossRun;
}

const Options &defaultOptions() {
    static Options defaults;
    static bool taken = false;
    // initOptions can run inside FUZZ_CHECK because the macro evaluates its condition in every
    // build, unlike assert under NDEBUG. A failure aborts, so taken is set only after the defaults
    // are complete.
    if (!taken) {
        char name[] = "tarvic";
        FUZZ_CHECK(initOptions(&defaults, name) == 0);
        taken = true;
    }
    return defaults;
}

}  // namespace fuzzsupport
