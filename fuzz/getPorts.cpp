// getPorts, the parser of -p: accepted text sets at least one port, each
// port it sets lies in 1024..65535, a text without ":" sets only the receive
// port, one that begins with ":" only the send port, and the text itself is
// never changed.
#include <arpa/inet.h>
#include <string.h>

#include "fuzzsupport.h"
#include "tarvic.h"

namespace {

// Below the accepted range, so no accepted value can look like them.
const in_port_t kReadBefore = htons(1);
const in_port_t kWriteBefore = htons(2);

bool accepted(in_port_t port) {
    return ntohs(port) >= 1024;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Text arg(data, size);
    in_port_t readPort = kReadBefore;
    in_port_t writePort = kWriteBefore;
    int result = getPorts(&readPort, &writePort, arg.get());
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(arg.unchanged());
    if (result != 0) {
        return 0;
    }
    const char *text = arg.get();
    FUZZ_CHECK(readPort != kReadBefore || writePort != kWriteBefore);
    FUZZ_CHECK(readPort == kReadBefore || accepted(readPort));
    FUZZ_CHECK(writePort == kWriteBefore || accepted(writePort));
    if (strchr(text, ':') == nullptr) {
        FUZZ_CHECK(writePort == kWriteBefore);
    }
    if (text[0] == ':') {
        FUZZ_CHECK(readPort == kReadBefore);
    }
    return 0;
}
