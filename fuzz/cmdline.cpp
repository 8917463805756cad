// The whole command line: an argv built from the input, one argument per
// NUL-separated piece behind the program's name, given to parseArguments
// after the defaults, as the program does. It answers 0, 1 or (--help,
// --version) ARGUMENTS_ANSWERED and returns either way, leaves every
// argument's text as it was, takes an empty command line as the defaults,
// and whatever it accepts lies within the options' bounds; a return link
// differs from the forward link only in its link settings.
#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "fuzzoptions.h"
#include "fuzzsupport.h"
#include "hostarg.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

// More than any option string needs; longer inputs are cut there.
const size_t kMaxArguments = 64;

void checkAccepted(const Options &o, size_t textBytes) {
    FUZZ_CHECK(ntohs(o.readPort) >= 1024 && ntohs(o.writPort) >= 1024);
    // The source: a set of hosts whose first IPv4 address is srceHostIpN
    // (0 without one); the destination: one address of either family with
    // its port, destHostIpN its IPv4 mirror.
    FUZZ_CHECK(o.srceHosts.count > 0 && o.srceHosts.count <= MAX_HOST_ADDRESSES);
    const Endpoint *firstV4 = hostSetFirst(&o.srceHosts, AF_INET);
    FUZZ_CHECK(o.srceHostIpN.s_addr == (firstV4 != nullptr ? firstV4->v4.sin_addr.s_addr : 0));
    FUZZ_CHECK(endpointIsV4(&o.destAddr) || endpointIsV6(&o.destAddr));
    FUZZ_CHECK(endpointPort(&o.destAddr) == o.destHostPort && o.destHostPort != 0);
    if (endpointIsV4(&o.destAddr)) {
        FUZZ_CHECK(o.destHostIpN.s_addr == o.destAddr.v4.sin_addr.s_addr &&
                   o.destHostIpN.s_addr != 0);
    } else {
        FUZZ_CHECK(o.destHostIpN.s_addr == 0);
    }
    fuzzsupport::checkLinkSettings(o);
    // Each v stands in some argument.
    FUZZ_CHECK(o.verbose >= 0 && static_cast<size_t>(o.verbose) <= textBytes);
    const char *paths[] = {runOptions.logPath, runOptions.pcapPath, runOptions.jsonPath,
                           runOptions.schedulePath};
    for (const char *path : paths) {
        FUZZ_CHECK(path == nullptr || path[0] != '\0');
    }
    if (returnOn) {
        fuzzsupport::checkLinkSettings(retLink.settings);
        FUZZ_CHECK(fuzzsupport::onlyLinkSettingsDiffer(retLink.settings, o));
    }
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

    const Options &defaults = fuzzsupport::defaultOptions();
    Options o = defaults;
    debug = 0;
    int result = parseArguments(&o, argc, argv.data());
    debug = 0;
    FUZZ_CHECK(result == 0 || result == 1 || result == ARGUMENTS_ANSWERED);
    FUZZ_CHECK(args == original);
    if (argc == 1) {
        FUZZ_CHECK(result == 0 && fuzzsupport::sameSettings(o, defaults) && !returnOn);
    }
    if (result == 0) {
        checkAccepted(o, size);
    }
    return 0;
}
