// parseHostArg, the reader of -i and -o in both families, with the system's
// lookups behind it (in the private network, so nothing leaves the machine).
// It answers 0 or -1, a refusal with a one-line reason; what it accepts is a
// set of distinct addresses of the two families, none mapped, none 0.0.0.0,
// without ports; getHost's port alone names no host. Of getHost's forms it takes
// what getHost takes, with the same first IPv4 address and port.
#include <arpa/inet.h>
#include <string.h>

#include "fuzzsupport.h"
#include "hostarg.h"
#include "tarvic.h"

namespace {

// Two colons before any "/": the texts getHost was never meant for.
bool getHostForm(const char *text) {
    if (text[0] == '[') {
        return false;
    }
    size_t hostLen = strcspn(text, "/");
    const char *first = static_cast<const char *>(memchr(text, ':', hostLen));
    return first == nullptr ||
           memchr(first + 1, ':', hostLen - static_cast<size_t>(first + 1 - text)) == nullptr;
}

void checkSet(const HostArg &a) {
    FUZZ_CHECK(a.hosts.count >= 0 && a.hosts.count <= MAX_HOST_ADDRESSES);
    for (int i = 0; i < a.hosts.count; ++i) {
        const Endpoint &e = a.hosts.addrs[i];
        FUZZ_CHECK(endpointIsV4(&e) || endpointIsV6(&e));
        FUZZ_CHECK(endpointPort(&e) == 0);
        if (endpointIsV4(&e)) {
            FUZZ_CHECK(e.v4.sin_addr.s_addr != 0);
        } else {
            FUZZ_CHECK(!IN6_IS_ADDR_V4MAPPED(&e.v6.sin6_addr));
        }
        for (int j = 0; j < i; ++j) {
            FUZZ_CHECK(!sameHost(&e, &a.hosts.addrs[j]));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Text arg(data, size);
    HostArg a;
    const char *why = nullptr;
    int result = parseHostArg(arg.get(), &a, &why);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(arg.unchanged());
    if (result != 0) {
        FUZZ_CHECK(why != nullptr && why[0] != '\0' && strchr(why, '\n') == nullptr);
    } else {
        checkSet(a);
        // ":port" and "/port"; "::1" begins the same way and is a host.
        if ((arg.get()[0] == ':' || arg.get()[0] == '/') && getHostForm(arg.get())) {
            FUZZ_CHECK(a.hosts.count == 0);
        }
        if (strpbrk(arg.get(), ":/") == nullptr) {
            FUZZ_CHECK(!a.portGiven);
        }
    }
    if (!getHostForm(arg.get())) {
        return 0;
    }
    struct in_addr host;
    host.s_addr = inet_addr("192.0.2.1");
    in_port_t port = htons(41191);
    int old = getHost(&host, &port, arg.get());
    const Endpoint *first = result == 0 ? hostSetFirst(&a.hosts, AF_INET) : nullptr;
    // A name of IPv6 alone is new; every other answer is getHost's.
    if (old == 0) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK((first != nullptr ? first->v4.sin_addr.s_addr : inet_addr("192.0.2.1")) ==
                   host.s_addr);
        FUZZ_CHECK((a.portGiven ? a.port : htons(41191)) == port);
    } else {
        FUZZ_CHECK(result == -1 || (first == nullptr && a.hosts.count > 0));
    }
    return 0;
}
