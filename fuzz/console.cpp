// The console's commands through their one parser, parseCommand, and
// runCommand, which the schedule's commands run through too: on a forward
// link set up as a run has it but without sockets, and without a return
// link. A line is taken exactly when its parse is neither unknown nor
// refused; an end word is only parsed (running it would end the process).
// Whatever is taken leaves the link's settings within their bounds and
// everything else of them as it was, the buffer's size following the
// settings; down and blackhole take the link down, up brings it up, and a refused "set"
// changes nothing.
#include <string.h>

#include <string>

#include "command.h"
#include "fuzzoptions.h"
#include "fuzzsupport.h"
#include "queue.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

Options live;

// A fresh link for every input; the queue, always empty here, is the one
// thing kept, so that no input costs an allocation.
void setUpLink() {
    static Queue *queue = openQueue();
    FUZZ_CHECK(queue != nullptr);
    live = fuzzsupport::defaultOptions();
    fwdLink = freshLink(FORWARD_LINK);
    fwdLink.uq.o = &live;
    fwdLink.uq.queue = queue;
    fwdLink.uq.qBufSize = live.inQBufSize;
    returnOn = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUpLink();
    fuzzsupport::Text line(data, size);
    const Options &defaults = fuzzsupport::defaultOptions();
    Command c = parseCommand(line.get(), CommandLinks{&live, nullptr});
    FUZZ_CHECK(line.unchanged());
    // No return link: naming it is always refused.
    FUZZ_CHECK(!c.onReturn || !commandTaken(c));
    bool taken = commandTaken(c);
    if (c.kind != CommandKind::End) {
        FUZZ_CHECK(runCommand(line.get(), "") == (taken && c.kind != CommandKind::Empty));
        FUZZ_CHECK(line.unchanged());
    }
    fuzzsupport::checkLinkSettings(live);
    FUZZ_CHECK(fuzzsupport::onlyLinkSettingsDiffer(live, defaults));
    FUZZ_CHECK(fwdLink.uq.qBufSize == live.inQBufSize);
    bool takesItDown = c.kind == CommandKind::Down || c.kind == CommandKind::Blackhole;
    FUZZ_CHECK(fwdLink.down == (takesItDown && taken));
    // No timer loop runs here: a blackhole started is ended before the next input.
    stopBlackholes();
    if (c.kind != CommandKind::Set || !taken) {
        FUZZ_CHECK(fuzzsupport::sameSettings(live, defaults));
    }
    return 0;
}
