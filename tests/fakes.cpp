// Stand-ins for rand(), gettimeofday() and clock_gettime() in the unit test
// program. The modules under test are linked into the program, so their
// calls bind here; without a script or a fixed clock all behave as the C
// library's. clock_gettime() is taken over by the linker's --wrap, for the
// objects linked into the program only: the C++ library's clocks, which
// the tests' own waits read, stay the system's.
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

namespace testsupport {
int nextRand();
int readClock(struct timeval *tv);
bool fixedClockNow(struct timeval *tv);
}  // namespace testsupport

extern "C" int rand(void) noexcept {
    return testsupport::nextRand();
}

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept {
    (void)tz;
    return testsupport::readClock(tv);
}

extern "C" int __real_clock_gettime(clockid_t id, struct timespec *ts);

// A fixed clock is both the monotonic and the wall clock: the two then
// differ by nothing, and a time the modules print is the time they keep.
extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec *ts) {
    struct timeval fixed;
    if ((id == CLOCK_MONOTONIC || id == CLOCK_REALTIME) && testsupport::fixedClockNow(&fixed)) {
        ts->tv_sec = fixed.tv_sec;
        ts->tv_nsec = fixed.tv_usec * 1000L;
        return 0;
    }
    return __real_clock_gettime(id, ts);
}
