// Stand-ins for rand() and gettimeofday() in the unit test program. The
// modules under test are linked into the program, so their calls bind here;
// without a script or a fixed clock both behave as the C library's.
#include <stdlib.h>
#include <sys/time.h>

namespace testsupport {
int nextRand();
int readClock(struct timeval *tv);
}  // namespace testsupport

extern "C" int rand(void) noexcept {
    return testsupport::nextRand();
}

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept {
    (void)tz;
    return testsupport::readClock(tv);
}
