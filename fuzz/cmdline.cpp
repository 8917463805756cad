// The whole command line: an argv built from the input, one argument per
// NUL-separated piece behind the program's name, given to parseArguments
// after the defaults, as the program does. It answers 0 or 1 and returns
// either way, leaves every argument's text as it was, takes an empty command
// line as the defaults, and whatever it accepts lies within the options'
// bounds.
#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "fuzzsupport.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

// More than any option string needs; longer inputs are cut there.
const size_t kMaxArguments = 64;

bool within(long value, long min, long max) {
    return value >= min && value <= max;
}

void checkAccepted(const Options &o, size_t textBytes) {
    FUZZ_CHECK(ntohs(o.readPort) >= 1024 && ntohs(o.writPort) >= 1024);
    FUZZ_CHECK(o.srceHostIpN.s_addr != 0 && o.destHostIpN.s_addr != 0);
    FUZZ_CHECK(within(o.speed, 1, 50000));
    FUZZ_CHECK(o.ether == 10000 || o.ether == 100000 || o.ether == 1000000);
    FUZZ_CHECK(within(o.delay.tv_sec, 0, 10) && within(o.delay.tv_usec, 0, 999999));
    FUZZ_CHECK(within(o.inQBufSize, 1, 16384));
    FUZZ_CHECK(within(o.bitError, 0, 99999));
    FUZZ_CHECK(within(o.randomLoss, 0, 99));
    FUZZ_CHECK(within(o.outOfOrder, 0, 99));
    FUZZ_CHECK(within(o.jitter, 0, 99));
    FUZZ_CHECK(o.calcMode == 0 || o.calcMode == 1);
    // Each v stands in some argument.
    FUZZ_CHECK(o.verbose >= 0 && static_cast<size_t>(o.verbose) <= textBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each argument in a buffer of its own exact size, as the kernel lays
    // them out, with a copy to compare with afterwards.
    std::vector<std::vector<char>> args;
    args.push_back(std::vector<char>{'t', 'a', 'r', 'v', 'i', 'c', '\0'});
    size_t start = 0;
    while (size > 0 && start <= size && args.size() <= kMaxArguments) {
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + start, 0, size - start));
        size_t end = nul != nullptr ? static_cast<size_t>(nul - data) : size;
        std::vector<char> arg(end - start + 1, '\0');
        memcpy(arg.data(), data + start, end - start);
        args.push_back(std::move(arg));
        start = end + 1;
    }
    const std::vector<std::vector<char>> original = args;
    std::vector<char *> argv;
    for (std::vector<char> &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    Options defaults;
    FUZZ_CHECK(initOptions(&defaults, argv[0]) == 0);
    // Copied byte for byte, padding included, for the comparison below.
    Options o;
    memcpy(&o, &defaults, sizeof o);
    debug = 0;
    int result = parseArguments(&o, argc, argv.data());
    debug = 0;
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(args == original);
    if (argc == 1) {
        FUZZ_CHECK(result == 0 && memcmp(&o, &defaults, sizeof o) == 0);
    }
    if (result == 0) {
        checkAccepted(o, size);
    }
    return 0;
}
