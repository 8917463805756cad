// getSec, the parser of -d, with the command line's bound of 10 seconds:
// whatever it accepts leaves each half of the delay as it was or within
// 0..10 s and 0..999999 us, and the text itself is never changed.
#include "fuzzsupport.h"
#include "tarvic.h"

namespace {

// Outside both ranges, so a half left as it was is told from one written.
const long kBefore = -1;
const long kMaxSec = 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Text arg(data, size);
    struct timeval delay;
    delay.tv_sec = kBefore;
    delay.tv_usec = kBefore;
    int result = getSec(&delay, arg.get(), kMaxSec);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(arg.unchanged());
    if (result != 0) {
        return 0;
    }
    FUZZ_CHECK(delay.tv_sec == kBefore || (delay.tv_sec >= 0 && delay.tv_sec <= kMaxSec));
    FUZZ_CHECK(delay.tv_usec == kBefore || (delay.tv_usec >= 0 && delay.tv_usec <= 999999));
    return 0;
}
