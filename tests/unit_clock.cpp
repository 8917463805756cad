// The clock module: the monotonic clock the program schedules by, and the
// turn of its times into wall time and of the kernel's stamps back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "clock.h"
#include "testsupport.h"

namespace {

struct timeval tvOf(long sec, long usec) {
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

long long microsOf(const struct timeval &t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

class ClockModule : public ::testing::Test {
   protected:
    void TearDown() override {
        testsupport::useRealClock();
    }
};

// A stamp of the kernel and the monotonic time it becomes, with the fixed
// clock (both clocks at 1000 s) as now.
struct StampCase {
    const char *name;
    struct timeval stamp;
    struct timeval expected;
};

class StampToMonotonic : public ClockModule, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampToMonotonic, PastStampsKeptFutureOnesHeldAtNow) {
    testsupport::setClock(1000, 0);
    struct timeval mono;
    monoTimeOfStamp(&GetParam().stamp, &mono);
    EXPECT_EQ(mono.tv_sec, GetParam().expected.tv_sec);
    EXPECT_EQ(mono.tv_usec, GetParam().expected.tv_usec);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, StampToMonotonic,
    ::testing::Values(StampCase{"Past", tvOf(999, 250000), tvOf(999, 250000)},
                      StampCase{"JustBefore", tvOf(999, 999999), tvOf(999, 999999)},
                      StampCase{"Now", tvOf(1000, 0), tvOf(1000, 0)},
                      StampCase{"MicrosecondAhead", tvOf(1000, 1), tvOf(1000, 0)},
                      // A wall clock set back after the arrival.
                      StampCase{"HoursAhead", tvOf(8200, 0), tvOf(1000, 0)}),
    testsupport::CaseName());

TEST_F(ClockModule, FixedClockDrivesNowAndLeavesPrintedTimesAlone) {
    testsupport::setClock(1000, 500000);
    struct timeval now;
    clockNow(&now);
    EXPECT_EQ(microsOf(now), 1000500000LL);
    testsupport::advanceClock(700000);
    clockNow(&now);
    EXPECT_EQ(microsOf(now), 1001200000LL);
    struct timeval wall;
    struct timeval at = tvOf(42, 999999);
    wallTimeOf(&at, &wall);
    EXPECT_EQ(microsOf(wall), microsOf(at));
}

// On the real clocks a moment of the monotonic clock turns into the wall
// time of that moment, whole seconds and microseconds in range.
TEST_F(ClockModule, MonotonicNowTurnsIntoWallNow) {
    struct timeval now;
    clockNow(&now);
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    struct timeval wall;
    wallTimeOf(&now, &wall);
    long long wallNow = static_cast<long long>(before.tv_sec) * 1000000 + before.tv_nsec / 1000;
    EXPECT_GE(wall.tv_usec, 0);
    EXPECT_LT(wall.tv_usec, 1000000);
    // The monotonic clock counts from boot: its own value is far from wall time.
    EXPECT_GT(std::llabs(microsOf(now) - wallNow), 1000000LL);
    EXPECT_LE(microsOf(wall), wallNow + 2);
    EXPECT_GT(microsOf(wall), wallNow - 1000000);
    struct timeval back;
    monoTimeOfStamp(&wall, &back);
    EXPECT_LE(std::llabs(microsOf(back) - microsOf(now)), 2);
}

}  // namespace
