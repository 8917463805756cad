// runCommand, the console's commands (the schedule runs them too): set,
// down, up, stats and show, on a forward link set up as a run has it but
// without sockets, and without a return link. It takes exactly the lines
// whose first word is set, down or up alone or with "return", and stats or
// show alone; whatever it takes leaves the link's settings within their
// bounds and everything else of them as it was, the buffer's size following
// the settings; down takes the link down, up brings it up, and a refused
// "set" changes nothing.
#include <string.h>

#include <string>

#include "fuzzoptions.h"
#include "fuzzsupport.h"
#include "queue.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

// The command's first word and what follows it, blanks skipped, as a
// person reads the line.
std::string firstWord(const char *text, const char **rest) {
    text += strspn(text, " \t");
    size_t len = strcspn(text, " \t");
    *rest = text + len + strspn(text + len, " \t");
    return std::string(text, len);
}

Options live;

void setUpLink() {
    static bool done = false;
    if (!done) {
        resetLink(&fwdLink);
        fwdLink.uq.o = &live;
        fwdLink.uq.queue = openQueue();
        FUZZ_CHECK(fwdLink.uq.queue != nullptr);
        done = true;
    }
    live = fuzzsupport::defaultOptions();
    fwdLink.uq.qBufSize = live.inQBufSize;
    fwdLink.down = false;
    returnOn = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUpLink();
    fuzzsupport::Text line(data, size);
    bool taken = runCommand(line.get(), "");
    FUZZ_CHECK(line.unchanged());

    const char *rest = nullptr;
    std::string word = firstWord(line.get(), &rest);
    const char *after = nullptr;
    std::string target = firstWord(rest, &after);
    bool alone = *rest == '\0';
    // down and up take "return" or nothing after them.
    bool linkNamed = alone || (target == "return" && *after == '\0');
    bool command = word == "set" || ((word == "down" || word == "up") && linkNamed) ||
                   ((word == "stats" || word == "show") && alone);
    FUZZ_CHECK(taken == command);

    const Options &defaults = fuzzsupport::defaultOptions();
    fuzzsupport::checkLinkSettings(live);
    FUZZ_CHECK(fuzzsupport::onlyLinkSettingsDiffer(live, defaults));
    FUZZ_CHECK(fwdLink.uq.qBufSize == live.inQBufSize);
    FUZZ_CHECK(fwdLink.down == (word == "down" && alone));
    if (word != "set" || target == "return") {
        FUZZ_CHECK(fuzzsupport::sameSettings(live, defaults));
    }
    return 0;
}
