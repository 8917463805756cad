// getHost, the IPv4 reader of host and port, with the resolver behind it (in the
// private network, so nothing leaves the machine): an accepted text never
// leaves the "unresolved" address 0, a text without a separator leaves the
// port as it was, and the text itself is never changed.
#include <arpa/inet.h>
#include <string.h>

#include "fuzzsupport.h"
#include "tarvic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Text arg(data, size);
    struct in_addr host;
    host.s_addr = inet_addr("192.0.2.1");
    const in_port_t portBefore = htons(41191);
    in_port_t port = portBefore;
    int result = getHost(&host, &port, arg.get());
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(arg.unchanged());
    if (result != 0) {
        return 0;
    }
    FUZZ_CHECK(host.s_addr != 0);
    if (strpbrk(arg.get(), ":/") == nullptr) {
        FUZZ_CHECK(port == portBefore);
    }
    return 0;
}
