// getEther, the parser of -e: an accepted code always gives one of the
// three Ethernet speeds, a rejected one leaves the speed as it was, and the
// text itself is never changed.
#include "fuzzsupport.h"
#include "tarvic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Text arg(data, size);
    const int before = -1;
    int ether = before;
    int result = getEther(&ether, arg.get());
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(arg.unchanged());
    if (result == 0) {
        FUZZ_CHECK(ether == 10000 || ether == 100000 || ether == 1000000);
    } else {
        FUZZ_CHECK(ether == before);
    }
    return 0;
}
