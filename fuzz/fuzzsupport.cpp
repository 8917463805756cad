#include "fuzzsupport.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "loopnet.h"

namespace fuzzsupport {

namespace {

// A copy of standard error taken before libFuzzer sends the targets' own
// output to /dev/null (-close_fd_mask), so that a failed check is still seen.
int reportFd = 2;

// Every lookup stays on this machine: a network namespace with only
// loopback, and a UTS namespace without an NIS domain, so that the resolver
// finds no server to ask and the NIS client does not even try one.
bool isolate() {
    static const char kNoDomain[] = "(none)";
    return loopnet::enterPrivateNetwork() && unshare(CLONE_NEWUTS) == 0 &&
           setdomainname(kNoDomain, sizeof kNoDomain - 1) == 0;
}

}  // namespace

void fail(const char *check, const char *file, int line) {
    dprintf(reportFd, "fuzz check failed: %s (%s:%d)\n", check, file, line);
    abort();
}

Text::Text(const uint8_t *data, size_t size) {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t len = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    // Sized at construction: the allocation is the text and its NUL, no more.
    bytes_ = std::vector<char>(len + 1, '\0');
    if (len > 0) {
        memcpy(bytes_.data(), data, len);
    }
    original_ = bytes_;
}

bool Text::unchanged() const {
    return bytes_ == original_;
}

}  // namespace fuzzsupport

// libFuzzer calls this once, before it reads any input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) {
        fuzzsupport::reportFd = fd;
    }
    if (!fuzzsupport::isolate()) {
        perror(
            "fuzz: cannot enter a private network and UTS namespace; lookups would leave "
            "the machine");
        exit(1);
    }
    return 0;
}
