// parseLinkOptions, the link options in one string: the return link's
// (--return=...) and those of the console's and the schedule's "set". It
// answers 0 or -1; refused, it leaves the settings as they were and says
// why in one line that fits the room it was given; accepted, it changes
// nothing but the link's own settings, all within their bounds. The same
// text gives the same answer twice, and getopt's error switch is put back.
#include <fuzzer/FuzzedDataProvider.h>
#include <getopt.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzzoptions.h"
#include "fuzzsupport.h"
#include "tarvic.h"

namespace {

const char kRefusal[] = "Invalid option";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Room for the reason from one byte up: a short one is cut, not overrun.
    size_t whyLen = in.ConsumeIntegralInRange<size_t>(1, 160);
    std::string rest = in.ConsumeRemainingBytesAsString();
    fuzzsupport::Text text(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());

    const Options &defaults = fuzzsupport::defaultOptions();
    Options o = defaults;
    std::vector<char> why(whyLen, 'x');
    int savedOpterr = opterr;
    int result = parseLinkOptions(&o, text.get(), why.data(), whyLen);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(text.unchanged());
    FUZZ_CHECK(opterr == savedOpterr);
    if (result == 0) {
        fuzzsupport::checkLinkSettings(o);
        FUZZ_CHECK(fuzzsupport::onlyLinkSettingsDiffer(o, defaults));
    } else {
        FUZZ_CHECK(fuzzsupport::sameSettings(o, defaults));
        const char *end = static_cast<const char *>(memchr(why.data(), '\0', whyLen));
        FUZZ_CHECK(end != nullptr);
        FUZZ_CHECK(strncmp(why.data(), kRefusal, std::min(whyLen - 1, sizeof kRefusal - 1)) == 0);
        FUZZ_CHECK(memchr(why.data(), '\n', static_cast<size_t>(end - why.data())) == nullptr);
    }

    Options again = defaults;
    std::vector<char> whyAgain(whyLen, 'x');
    FUZZ_CHECK(parseLinkOptions(&again, text.get(), whyAgain.data(), whyLen) == result);
    FUZZ_CHECK(fuzzsupport::sameSettings(again, o));
    return 0;
}
