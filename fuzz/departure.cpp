// The departure arithmetic of the forward link: settings fuzzed within the
// command line's bounds (speed, Ethernet, delay, jitter, -m, -z), then a
// fuzzed sequence of arrivals with their sizes, jitter draws and clock steps,
// fed one after the other as the receive path does. Every departure is
// normalised, never before its arrival, never before arrival plus the
// shortest delay the jitter can draw, never before the end of its own time
// on the link, and never after the later of that end and its longest
// delay, plus its transmission time. The link's free time stays normalised,
// never lies before the arrival (idle time is no credit), and moves by the
// datagram's interval from the later of its last value and the arrival
// (with -m, from the arrival); with --rate that interval is the exact
// rate's with the fraction the free time carried, which stays below a
// microsecond.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fuzzsupport.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

// The jitter's draws come from the input: the next draw and how many were
// taken, through the series' seam that stands in for its generator.
int nextDraw = 0;
unsigned draws = 0;

const int kEthers[] = {10000, 100000, 1000000};

int64_t microsOf(const struct timeval &tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool normalised(const struct timeval &tv) {
    return tv.tv_usec >= 0 && tv.tv_usec <= 999999;
}

int inputDraw() {
    ++draws;
    return nextDraw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Options o;
    memset(&o, 0, sizeof o);
    o.speed = in.ConsumeIntegralInRange<uint32_t>(1, 50000);
    o.ether = in.PickValueInArray(kEthers);
    o.delay.tv_sec = in.ConsumeIntegralInRange<time_t>(0, 10);
    o.delay.tv_usec = in.ConsumeIntegralInRange<suseconds_t>(0, 999999);
    o.jitter = in.ConsumeIntegralInRange<int>(0, 99);
    o.calcMode = in.ConsumeBool() ? 1 : 0;
    // With --rate the interval comes from the exact rate, its fraction of a
    // microsecond carried by the link's free time.
    o.rateGiven = in.ConsumeBool();
    o.rate.millibitsPerSecond = in.ConsumeIntegralInRange<uint64_t>(1000000, 100000000000000ULL);
    // The trace prints every step: taken now and then, for its arithmetic.
    debug = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 1 : 0;
    resetLink(&fwdLink);
    fwdLink.uq.o = &o;
    randStreamSeed(&fwdLink.receiveDraws, in.ConsumeIntegral<unsigned>());
    fwdLink.receiveDraws.source = inputDraw;

    const int64_t delayUs = microsOf(o.delay);
    // Integer floor of delay * (1 - jitter/100), less the microsecond that
    // truncating the jittered delay may cost.
    const int64_t shortestUs = delayUs * (100 - o.jitter) / 100 - 1;
    // A bound above the longest jittered delay: the factor reaches 1 +
    // jitter/100 and a little more, as the largest draw rounds up in float.
    const int64_t longestUs = delayUs * (100 + o.jitter) / 100 + 2;
    const bool jitterDraws = o.jitter != 0 && delayUs != 0;

    // Any time a clock can show up to the year 2514, and arrivals that step
    // forward, stand still, or go back as a clock set by hand does.
    struct timeval now;
    now.tv_sec = in.ConsumeIntegralInRange<time_t>(0, time_t{1} << 34);
    now.tv_usec = in.ConsumeIntegralInRange<suseconds_t>(0, 999999);
    for (int n = 0; n < 512 && in.remaining_bytes() > 0; ++n) {
        int bytes = in.ConsumeIntegralInRange<int>(0, 16384);
        nextDraw = in.ConsumeIntegralInRange<int>(0, RAND_MAX);
        int64_t step = in.ConsumeIntegralInRange<int64_t>(-2000000, 30000000);
        int64_t at = microsOf(now) + step;
        if (at < 0) {
            at = 0;
        }
        now.tv_sec = static_cast<time_t>(at / 1000000);
        now.tv_usec = static_cast<suseconds_t>(at % 1000000);

        struct timeval arrival = now;
        struct timeval delay = o.delay;
        struct timeval dept;
        // The first datagram finds the link free one interval before it.
        const uint64_t rate = o.rate.millibitsPerSecond;
        const uint64_t carry = o.calcMode == 0 && fwdLink.stat.prvIntervledRate == rate
                                   ? fwdLink.stat.prvIntervledCarry
                                   : 0;
        if (o.rateGiven) {
            FUZZ_CHECK(carry < rate);
        }
        const int64_t linkUs =
            o.rateGiven
                ? static_cast<int64_t>((static_cast<uint64_t>(bytes) * 8000000000ULL + carry) / rate)
                : static_cast<int64_t>(bytes) * 8000 / o.speed;
        const struct timeval freeBefore = fwdLink.stat.prvIntervled_tv;
        const int64_t freeBeforeUs =
            freeBefore.tv_sec == 0 && freeBefore.tv_usec == 0 ? at - linkUs : microsOf(freeBefore);
        draws = 0;
        calcDepTime(&dept, bytes, o.speed, &delay, &arrival, &fwdLink);

        FUZZ_CHECK(microsOf(arrival) == at && microsOf(delay) == delayUs);
        FUZZ_CHECK(draws == (jitterDraws ? 1u : 0u));
        FUZZ_CHECK(normalised(dept));
        FUZZ_CHECK(normalised(fwdLink.stat.prvIntervled_tv));
        const int64_t freeUs = microsOf(fwdLink.stat.prvIntervled_tv);
        if (o.calcMode == 1) {
            FUZZ_CHECK(freeUs == at + linkUs);
        } else {
            FUZZ_CHECK(freeUs == std::max(freeBeforeUs + linkUs, at));
        }
        FUZZ_CHECK(freeUs >= at);
        const int64_t deptUs = microsOf(dept);
        FUZZ_CHECK(deptUs >= at);
        FUZZ_CHECK(deptUs - at >= shortestUs);
        FUZZ_CHECK(deptUs >= freeUs);
        // The transmission time is at most the time at link speed.
        FUZZ_CHECK(deptUs <= std::max(freeUs, at + longestUs) + linkUs);
    }
    debug = 0;
    return 0;
}
