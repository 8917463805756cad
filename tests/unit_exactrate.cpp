// The buffer model with --rate: the link's free time advances at the exact
// rate, so a link kept busy sends at that rate over any run, whatever the
// sizes, with no rounding to microseconds piling up datagram by datagram.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include "relayfixture.h"

namespace {

using relaytest::kStartSec;
using relaytest::microsOf;
using relaytest::RelayTest;
using relaytest::tvFromMicros;

constexpr long long T = kStartSec * 1000000LL;

#if defined(TARVIC_UNDER_SANITIZERS) || defined(__SANITIZE_ADDRESS__)
constexpr int kDatagrams = 100000;
#else
constexpr int kDatagrams = 1000000;
#endif

// Sizes that leave every kind of fraction of a microsecond at every rate,
// up to the largest UDP payload.
constexpr int kSizes[] = {1, 64, 576, 1472, 1500, 9000, 65507};
constexpr int kLargest = 65507;

struct RateCase {
    const char *name;
    uint64_t millibits;
};

class ExactRate : public RelayTest, public ::testing::WithParamInterface<RateCase> {};

// Microseconds that bits take at the rate, exactly.
long double microsFor(long double bits, uint64_t millibits) {
    return bits * 1e9L / static_cast<long double>(millibits);
}

TEST_P(ExactRate, BusyLinkSendsAtTheRateOverTheWholeRun) {
    const RateCase &c = GetParam();
    opts.rateGiven = true;
    opts.rate.millibitsPerSecond = c.millibits;
    opts.speed = static_cast<uint32_t>((c.millibits + 500000) / 1000000);
    // Slower rates than the Ethernet's add a transmission delay too.
    opts.ether = 1000000;
    struct timeval delay = tvFromMicros(0);
    struct timeval now = tvFromMicros(T);

    long long firstDept = 0;
    long long lastDept = 0;
    long long firstFree = 0;
    long double bitsAfterFirst = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        const int bytes = kSizes[(i * 5 + i / 7) % 7];
        struct timeval dept;
        calcDepTime(&dept, bytes, opts.speed, &delay, &now, &fwdLink);
        ASSERT_GE(dept.tv_usec, 0);
        ASSERT_LT(dept.tv_usec, 1000000);
        lastDept = microsOf(dept);
        if (i == 0) {
            firstDept = lastDept;
            firstFree = microsOf(fwdLink.stat.prvIntervled_tv);
        } else {
            bitsAfterFirst += 8.0L * bytes;
        }
    }
    const long double want = microsFor(bitsAfterFirst, c.millibits);
    const long double span = static_cast<long double>(lastDept - firstDept);
    EXPECT_LE(fabsl(span - want), want * 1e-4L) << "span " << span << " µs, want " << want;
    // Rounding costs at most a microsecond over the whole run; the
    // transmission delay, at most one datagram's time.
    EXPECT_LE(fabsl(span - want), 1.0L + microsFor(8.0L * kLargest, c.millibits));
    const long double freeSpan =
        static_cast<long double>(microsOf(fwdLink.stat.prvIntervled_tv) - firstFree);
    EXPECT_LE(fabsl(freeSpan - want), 1.0L) << "free time moved " << freeSpan << " µs";
}

INSTANTIATE_TEST_SUITE_P(LongRun, ExactRate,
                         ::testing::Values(RateCase{"Kbit1", 1000ULL * 1000},
                                           RateCase{"Mbit20", 20ULL * 1000 * 1000 * 1000},
                                           RateCase{"Gbit10", 10ULL * 1000 * 1000 * 1000 * 1000},
                                           RateCase{"Gbit100", 100ULL * 1000 * 1000 * 1000 * 1000},
                                           // A rate no whole kb/s is: 1.0005 kbit.
                                           RateCase{"Kbit1Point0005", 1000500}),
                         testsupport::CaseName());

}  // namespace
