// str2l, under which every numeric option lies, with fuzzed radix and bounds:
// it refuses a bad radix or min > max without converting, accepts exactly
// the texts its rule admits (a nonzero value within the bounds, whatever
// follows it; a zero only when the whole text was read), stores only what
// it accepts, and never changes the text.
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "baselib.h"
#include "fuzzsupport.h"

namespace {

// Bounds the program uses and the extremes of long, picked more often than
// a value at random would be.
const long kBounds[] = {0,     1,     3,      99, 1024,     16384,   50000,
                        65535, 99999, 999999, -1, LONG_MIN, LONG_MAX};

long pickBound(FuzzedDataProvider &in) {
    return in.ConsumeBool() ? in.PickValueInArray(kBounds) : in.ConsumeIntegral<long>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // -1..37 covers both refused neighbours of the valid radixes.
    int radix = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int>(-1, 37);
    long min = pickBound(in);
    long max = pickBound(in);
    std::string rest = in.ConsumeRemainingBytesAsString();
    fuzzsupport::Text text(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());

    const long before = 0x5a5a5a5aL;
    long value = before;
    int result = str2l(&value, text.get(), radix, min, max);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(text.unchanged());
    FUZZ_CHECK(str2l(nullptr, text.get(), radix, min, max) == -1);
    FUZZ_CHECK(str2l(&value, nullptr, radix, min, max) == -1);
    if (result != 0) {
        FUZZ_CHECK(value == before);
    }

    bool admitted = false;
    if ((radix == 0 || (radix >= 2 && radix <= 36)) && min <= max) {
        char *end = nullptr;
        long converted = strtol(text.get(), &end, radix);
        bool wholeText = end != text.get() && *end == '\0';
        admitted = (converted != 0 || wholeText) && converted >= min && converted <= max;
        FUZZ_CHECK((result == 0) == admitted);
        FUZZ_CHECK(!admitted || value == converted);
    }
    FUZZ_CHECK((result == 0) == admitted);
    return 0;
}
