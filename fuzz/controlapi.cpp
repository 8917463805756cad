// The control API's request handler, apart from any socket: the first byte
// picks the method and path (or, past the known ones, the rest up to a
// newline is the path), the rest is the body. On a forward link set up as
// a run has it but without sockets or a return link. Every answer has a
// status the API gives and, but for the metrics, a JSON body; a refused
// request leaves the settings as they were, and a taken one leaves them
// within their bounds.
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "controlapi.h"
#include "fuzzoptions.h"
#include "fuzzsupport.h"
#include "queue.h"
#include "tarvic.h"
#include "tarvic_internal.h"

namespace {

Options live;

void setUpLink() {
    static Queue *queue = openQueue();
    FUZZ_CHECK(queue != nullptr);
    live = fuzzsupport::defaultOptions();
    fwdLink = freshLink(FORWARD_LINK);
    fwdLink.uq.o = &live;
    fwdLink.uq.queue = queue;
    fwdLink.uq.qBufSize = live.inQBufSize;
    returnOn = false;
    controlApiStart("");
}

const struct {
    const char *method;
    const char *path;
} kRoutes[] = {
    {"GET", "/version"},          {"GET", "/links"},          {"POST", "/links/forward"},
    {"POST", "/links/return"},    {"POST", "/links/forward/down"}, {"POST", "/links/forward/up"},
    {"POST", "/links/return/down"}, {"POST", "/reset"},        {"GET", "/stats"},
    {"GET", "/metrics"},          {"GET", "/flows"},          {"POST", "/flows/rebind"},
    {"PUT", "/links/forward"},    {"GET", "/links/forward"},
};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

bool knownStatus(int s) {
    return s == 200 || s == 400 || s == 401 || s == 404 || s == 405 || s == 409 || s == 413;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUpLink();
    if (size == 0) {
        return 0;
    }
    ControlRequest r;
    size_t pick = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (pick < kRouteCount * 16) {
        r.method = kRoutes[pick % kRouteCount].method;
        r.path = kRoutes[pick % kRouteCount].path;
        r.body = rest;
    } else {
        size_t newline = rest.find('\n');
        r.method = pick % 2 == 0 ? "GET" : "POST";
        r.path = rest.substr(0, newline);
        r.body = newline == std::string::npos ? "" : rest.substr(newline + 1);
    }
    ControlReply a = controlHandle(r);
    FUZZ_CHECK(knownStatus(a.status));
    if (a.contentType == "application/json") {
        nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
        FUZZ_CHECK(j.is_object());
        FUZZ_CHECK(a.status == 200 || j["error"].is_string());
    } else {
        FUZZ_CHECK(a.status == 200 && r.path == "/metrics");
    }
    FUZZ_CHECK((a.status == 405) == !a.allow.empty());
    fuzzsupport::checkLinkSettings(live);
    FUZZ_CHECK(fuzzsupport::onlyLinkSettingsDiffer(live, fuzzsupport::defaultOptions()));
    FUZZ_CHECK(fwdLink.uq.qBufSize == live.inQBufSize);
    if (a.status != 200) {
        FUZZ_CHECK(fuzzsupport::sameSettings(live, fuzzsupport::defaultOptions()));
        FUZZ_CHECK(!fwdLink.down);
    }
    // The timers a for_ms set would fire in a run that goes on; here none.
    controlApiStop();
    return 0;
}
