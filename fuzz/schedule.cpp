// loadSchedule, the schedule file: the input is the file's text, read
// through a file in memory (nothing is written to disk). A readable file is
// taken (0) or refused at a bad line (1), never reported unreadable; a file
// of nothing but blank lines and comments is always taken, and taking or
// refusing leaves the forward link's settings as they were.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzzoptions.h"
#include "fuzzsupport.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

// True when every line is blank or a comment: with the carriage returns at
// its end taken off, its first word (blanks are spaces and tabs), as the
// text reads up to any NUL, is missing or begins with '#'.
bool onlyComments(const uint8_t *data, size_t size) {
    size_t start = 0;
    while (start < size) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + start, '\n', size - start));
        size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : size;
        std::string line(reinterpret_cast<const char *>(data + start), end - start);
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const char *text = line.c_str();
        text += strspn(text, " \t");
        if (*text != '\0' && *text != '#') {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = memfd_create("schedule", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    returnOn = false;
    const Options &defaults = fuzzsupport::defaultOptions();
    Options forward = defaults;
    int result = loadSchedule(path, &forward);
    close(fd);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(fuzzsupport::sameSettings(forward, defaults));
    if (onlyComments(data, size)) {
        FUZZ_CHECK(result == 0);
    }
    return 0;
}
