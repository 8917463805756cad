// The emulator's own lateness, kept per link: the figures from known
// samples, the histogram's bucket edges, the due times of one link apart
// from the other's, the figures of two links taken together, and those of
// one stretch of the run.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <vector>

#include "runlog.h"
#include "testsupport.h"

namespace {

struct timeval usAfter(long long base, long long us) {
    long long at = base + us;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(at / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(at % 1000000);
    return tv;
}

// A record that saw one send per sample, each that many µs after its due
// time (before it, for a negative sample).
Lateness fed(const std::vector<long long> &samples) {
    Lateness late = Lateness();
    const long long due = 1000LL * 1000000LL;
    struct timeval dueTv = usAfter(due, 0);
    for (long long s : samples) {
        struct timeval sent = usAfter(due, s);
        noteLateness(&late, &dueTv, &sent);
    }
    return late;
}

std::vector<long long> evenlySpaced(int count, long long step) {
    std::vector<long long> v;
    for (int i = 0; i < count; ++i) {
        v.push_back(i * step);
    }
    return v;
}

struct Figures {
    const char *name;
    std::vector<long long> samples;
    double p50;
    double p99;
    double max;
    uint64_t early;
};

void PrintTo(const Figures &c, std::ostream *os) {
    *os << c.name;
}

class LatenessFigure : public ::testing::TestWithParam<Figures> {};

// The percentile is the sample at rank p * (count - 1), rounded down, of the
// sorted samples, as the bucket it fell in shows it; the maximum is exact.
TEST_P(LatenessFigure, FromKnownSamples) {
    const Figures &c = GetParam();
    Lateness late = fed(c.samples);
    LatenessFigures f = latenessOf(&late);
    EXPECT_EQ(f.count, c.samples.size());
    EXPECT_EQ(f.p50, c.p50);
    EXPECT_EQ(f.p99, c.p99);
    EXPECT_EQ(f.max, c.max);
    EXPECT_EQ(f.early, c.early);
}

// The figure of a stretch (--interval) is that of its own samples alone:
// what came before it, in the same buckets or others, is gone from it, and
// the whole run's figures still hold everything.
TEST_P(LatenessFigure, ForAStretchAlone) {
    const Figures &c = GetParam();
    Lateness late = fed({3, 3, 10999, 20000000, 500});
    keepRecentLateness(&late);
    const long long due = 2000LL * 1000000LL;
    struct timeval dueTv = usAfter(due, 0);
    for (long long s : {5LL, 9999LL, 10000LL, 980LL, 7LL}) {
        struct timeval sent = usAfter(due, s);
        noteLateness(&late, &dueTv, &sent);
    }
    double p99 = -1;
    EXPECT_EQ(takeRecentLateness(&late, &p99), 5u);
    EXPECT_EQ(p99, 9999.0);
    for (long long s : c.samples) {
        struct timeval sent = usAfter(due, s);
        noteLateness(&late, &dueTv, &sent);
    }
    EXPECT_EQ(takeRecentLateness(&late, &p99), c.samples.size());
    EXPECT_EQ(p99, c.p99);
    EXPECT_EQ(takeRecentLateness(&late, &p99), 0u);
    EXPECT_EQ(p99, 0.0);
    EXPECT_EQ(latenessOf(&late).count, 10 + c.samples.size());
}

INSTANTIATE_TEST_SUITE_P(
    Samples, LatenessFigure,
    ::testing::Values(
        Figures{"Nothing", {}, 0, 0, 0, 0}, Figures{"One", {7}, 7, 7, 7, 0},
        // Rank 0 for both: the lower one, not the upper.
        Figures{"Two", {9, 3}, 3, 3, 9, 0},
        // Ranks 49 and 98 (49.5 and 98.01 rounded down).
        Figures{"HundredEvenlySpaced", evenlySpaced(100, 10), 490, 980, 990, 0},
        // Ranks 2 and 3 of five: still among the ties, not the outlier.
        Figures{"TiesBelowAnOutlier", {5, 100, 5, 5, 5}, 5, 5, 100, 0},
        Figures{"TiesAtTheTop", {1, 2, 8, 8, 8}, 8, 8, 8, 0},
        // A timer that fired before its due time counts as on time.
        Figures{"EarlyCountsAsZero", {-5, -1, 4}, 0, 0, 4, 2},
        // One bucket a microsecond below 10 ms, one a millisecond above.
        Figures{"LastFineBucket", {9999}, 9999, 9999, 9999, 0},
        Figures{"FirstCoarseBucket", {10000}, 10000, 10000, 10000, 0},
        Figures{"EndOfFirstCoarseBucket", {10999}, 10000, 10000, 10999, 0},
        Figures{"SecondCoarseBucket", {11000}, 11000, 11000, 11000, 0},
        // Beyond the last bucket: it is counted there, the maximum stays exact.
        Figures{"PastTheLastBucket", {20000000}, 10009000, 10009000, 20000000, 0},
        Figures{"FineAndCoarse", {9999, 10000, 10500, 10999, 11000}, 10000, 10000, 11000, 0}),
    testsupport::CaseName());

// Both links' samples in one histogram: the percentile is over them all.
TEST(LatenessFigures, TwoLinksTogether) {
    Lateness forward = fed({1, 2});
    Lateness back = fed({3, 4, -2});
    LatenessFigures f = latenessOf(&forward, &back);
    EXPECT_EQ(f.count, 5u);
    EXPECT_EQ(f.p50, 2.0);
    EXPECT_EQ(f.p99, 3.0);
    EXPECT_EQ(f.max, 4.0);
    EXPECT_EQ(f.early, 1u);
    // Each link's own figures stay its own.
    EXPECT_EQ(latenessOf(&forward).max, 2.0);
    EXPECT_EQ(latenessOf(&back).count, 3u);
}

// The due times of one link come back earliest first, equal ones in the
// order they were set, and none of another link's among them.
TEST(LatenessDue, EarliestFirstPerLink) {
    Lateness forward = Lateness();
    Lateness back = Lateness();
    const long long base = 5LL * 1000000LL;
    for (long long us : {300, 100, 200, 100}) {
        struct timeval due = usAfter(base, us);
        noteDue(&forward, &due, static_cast<Notify_client>(us));
    }
    struct timeval other = usAfter(base, 50);
    noteDue(&back, &other, 50);

    struct timeval due;
    std::vector<long long> order;
    while (takeDue(&forward, &due)) {
        order.push_back((due.tv_sec - 5) * 1000000LL + due.tv_usec);
    }
    EXPECT_EQ(order, (std::vector<long long>{100, 100, 200, 300}));

    std::vector<Notify_client> keys;
    takeAllDue(&back, &keys);
    EXPECT_EQ(keys, (std::vector<Notify_client>{50}));
    EXPECT_FALSE(takeDue(&back, &due));
}

}  // namespace
