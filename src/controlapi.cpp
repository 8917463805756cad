// The control API's routes: each request checked (token, size, path,
// method, body) and then answered, a change going through the console's own
// grammar and its runner, so that a change taken here is the same change,
// echoed the same way under -v, as one typed on the console.
#include "controlapi.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>
#include <string>

#include "clock.h"
#include "command.h"
#include "flowpath.h"
#include "flows.h"
#include "multimer.h"
#include "queuepath.h"
#include "tarvic.h"
#include "tarvic_internal.h"
#include "version.h"

using nlohmann::json;

namespace {

// What may undo a change of one link later: its settings before a set with
// for_ms, and a down with for_ms that comes up again.
struct Undo {
    // True while a restore timer is armed; before and restoreMs mean something only then.
    bool restorePending = false;
    Options before{};
    // Kept just for the text of the command that restoreDue runs.
    long long restoreMs = 0;
    bool upPending = false;
};

struct ApiState {
    // Empty when the run has no token, and then no request is asked for one.
    std::string token;
    // Indexed like undo: 0 is the forward link, 1 the return link. The second is filled only when
    // the return link is on.
    Options initial[2]{};  // the command line's settings of each link
    Undo undo[2];
};

}  // namespace

static ApiState api;

// The longest for_ms taken: a day. Longer is more likely a unit slip.
constexpr long long MAX_FOR_MS = 24LL * 3600 * 1000;

static Link *linkAt(int i) {
    return i == 0 ? &fwdLink : &retLink;
}

// A null second entry stands for a return link that is not on.
static CommandLinks runLinks() {
    return CommandLinks{fwdLink.uq.o, returnOn ? retLink.uq.o : nullptr};
}

static std::string text(const json &j) {
    // A refusal may quote the request's own bytes, cut anywhere: whatever
    // is no UTF-8 is replaced rather than thrown over.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

static ControlReply answer(int status, const json &j) {
    ControlReply r;
    r.status = status;
    r.body = text(j);
    return r;
}

static ControlReply refusal(int status, const std::string &why) {
    return answer(status, json{{"error", why}});
}

// Reads the link as it is at the moment of the call, so routes that change a link call this after
// the change to answer with the result.
static json linkJson(int i) {
    Link *l = linkAt(i);
    return json{{"direction", l->name},
                {"down", l->down},
                {"settings", settingsJson(l->uq.o, l->gilOverAllLoss)}};
}

static json linksJson() {
    json links = json::array();
    links.push_back(linkJson(0));
    if (returnOn) {
        links.push_back(linkJson(1));
    }
    return json{{"links", links}};
}

static int64_t nowNs() {
    struct timeval now;
    clockNow(&now);
    return nsOfTimeval(&now);
}

// ---------------------------------------------------------------------------
// Changes that undo themselves

// Keys: the tag, then 1 + link for a restore and 3 + link for an up.
static Notify_client restoreKey(int i) {
    // The tag's low bits must be clear for this to work, and the bare tag is already the key of
    // the server's own timer and input. That is why the offsets start at 1.
    return CONTROL_KEY_TAG | static_cast<Notify_client>(1 + i);
}
static Notify_client upKey(int i) {
    return CONTROL_KEY_TAG | static_cast<Notify_client>(3 + i);
}
static int linkOfKey(Notify_client key) {
    // Undoes both key functions at once: offsets 1 and 3 become 0 and 2, the forward link; 2 and 4
    // become 1 and 3, the return link.
    return ((key & ~CONTROL_KEY_TAG) - 1) % 2 == 0 ? 0 : 1;
}

// Puts the saved settings back through the command runner rather than writing them into the link,
// so the change is treated like any other set.
static Notify_value restoreDue(Notify_client key) {
    int i = linkOfKey(key);
    Undo &u = api.undo[i];
    if (!u.restorePending) {
        return NOTIFY_DONE;
    }
    // Cleared before the command runs, so that a set coming after it saves fresh settings instead
    // of taking u.before for still valid.
    u.restorePending = false;
    Command c;
    c.kind = CommandKind::Set;
    c.word = "set";
    c.onReturn = i == 1;
    c.settings = u.before;
    c.options = "back to the settings before, after " + std::to_string(u.restoreMs) + " ms";
    runParsedCommand(c, "");
    return NOTIFY_DONE;
}

static Notify_value upDue(Notify_client key) {
    int i = linkOfKey(key);
    // Nothing to do if the up was cancelled or already carried out.
    if (!api.undo[i].upPending) {
        return NOTIFY_DONE;
    }
    api.undo[i].upPending = false;
    Command c;
    c.kind = CommandKind::Up;
    c.word = "up";
    c.onReturn = i == 1;
    runParsedCommand(c, "");
    return NOTIFY_DONE;
}

static void arm(Notify_func func, Notify_client key, long long ms) {
    // Splits the milliseconds into the two fields: 1500 becomes 1 s and 500000 us.
    struct timeval in = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    timer_set(&in, func, key, 1);
}

// Touches the timer only when one is pending, so it may be called at any time, before the first
// start too.
static void cancelRestore(int i) {
    if (api.undo[i].restorePending) {
        timer_set(nullptr, restoreDue, restoreKey(i), 1);
        api.undo[i].restorePending = false;
    }
}

static void cancelUp(int i) {
    if (api.undo[i].upPending) {
        timer_set(nullptr, upDue, upKey(i), 1);
        api.undo[i].upPending = false;
    }
}

void controlApiStart(const std::string &token) {
    api.token = token;
    // Whole copies of the settings, not pointers: the link's own Options change with later
    // commands, and these must not.
    api.initial[0] = *fwdLink.uq.o;
    if (returnOn) {
        api.initial[1] = *retLink.uq.o;
    }
    api.undo[0] = Undo();
    api.undo[1] = Undo();
}

// Stops the timers without running what they were for: a link that is down for a while stays down,
// and a temporary set stays in force.
void controlApiStop() {
    for (int i = 0; i < 2; ++i) {
        cancelRestore(i);
        cancelUp(i);
    }
}

// ---------------------------------------------------------------------------
// Bodies

// for_ms when the body has it: 0 when it has not, -1 when it is no whole
// number of milliseconds from 1 to a day.
static long long forMsOf(const json &body) {
    auto at = body.find("for_ms");
    if (at == body.end()) {
        return 0;
    }
    // A number written as 1000.0 or 1e3 is a float to the parser and is refused, as are null and
    // strings.
    if (!at->is_number_integer()) {
        return -1;
    }
    // The parser stores integers that are not negative as unsigned. They are compared as such,
    // since 18446744073709551615 read as long long would turn into -1; values in range convert
    // without loss.
    if (at->is_number_unsigned()) {
        unsigned long long ms = at->get<unsigned long long>();
        return ms >= 1 && ms <= static_cast<unsigned long long>(MAX_FOR_MS)
                   ? static_cast<long long>(ms)
                   : -1;
    }
    long long ms = at->get<long long>();
    return ms >= 1 && ms <= MAX_FOR_MS ? ms : -1;
}

// The number in the text is MAX_FOR_MS written out, 24 * 3600 * 1000, and has to change together
// with it.
static const char kForMsRefused[] = "\"for_ms\" must be a whole number of milliseconds from 1 to 86400000";

// The first key of body not among allowed, or "".
static std::string strangeKey(const json &body, std::initializer_list<const char *> allowed) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool known = false;
        for (const char *name : allowed) {
            known = known || it.key() == name;
        }
        if (!known) {
            return it.key();
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// The routes

static ControlReply serveVersion(int, const json &) {
    return answer(200, json{{"version", TARVIC_VERSION}});
}

static ControlReply serveLinks(int, const json &) {
    return answer(200, linksJson());
}

// Everything that can be refused is checked before the undo state or the link is touched, so a
// refused request leaves an earlier restore pending as it was.
static ControlReply serveSet(int i, const json &body) {
    auto options = body.find("options");
    if (options == body.end() || !options->is_string()) {
        return refusal(400, "\"options\" must be a string of link options, such as \"-s 64 -L 1\"");
    }
    std::string opts = options->get<std::string>();
    // The parser gets a C string, which would end at the NUL and silently drop the options after
    // it.
    if (opts.find('\0') != std::string::npos) {
        return refusal(400, "a NUL in the options");
    }
    long long forMs = forMsOf(body);
    if (forMs < 0) {
        return refusal(400, kForMsRefused);
    }
    Command c = setCommandFor(i == 1, opts.c_str(), runLinks());
    if (!commandTaken(c)) {
        return refusal(400, c.refusal);
    }
    Undo &u = api.undo[i];
    if (forMs > 0) {
        // Changes for a while on top of one another come back to what was
        // there before the first of them.
        if (!u.restorePending) {
            // Copied before the command below changes the link. With settings A, a set to B for
            // 1000 ms and then to C for 5000 ms keeps A here, so the link comes back to A and not
            // to B.
            u.before = *linkAt(i)->uq.o;
        }
        u.restorePending = true;
        u.restoreMs = forMs;
        arm(restoreDue, restoreKey(i), forMs);
    } else {
        // A set without for_ms is meant to last, so a restore still pending from an earlier one
        // must not overwrite it later.
        cancelRestore(i);
    }
    runParsedCommand(c, "");
    return answer(200, linkJson(i));
}

static void runDownUp(int i, bool down) {
    Command c;
    c.kind = down ? CommandKind::Down : CommandKind::Up;
    c.word = down ? "down" : "up";
    c.onReturn = i == 1;
    runParsedCommand(c, "");
}

// Like serveSet, it checks for_ms before it changes anything.
static ControlReply serveDown(int i, const json &body) {
    long long forMs = forMsOf(body);
    if (forMs < 0) {
        return refusal(400, kForMsRefused);
    }
    if (forMs > 0) {
        api.undo[i].upPending = true;
        arm(upDue, upKey(i), forMs);
    } else {
        // A down without for_ms lasts until an up is asked for. After a down for 5000 ms, a second
        // one without for_ms stops the timer that would have brought the link up.
        cancelUp(i);
    }
    runDownUp(i, true);
    return answer(200, linkJson(i));
}

static ControlReply serveUp(int i, const json &) {
    // The link comes up now; a timer left over could otherwise end a later down too early.
    cancelUp(i);
    runDownUp(i, false);
    return answer(200, linkJson(i));
}

static ControlReply serveReset(int, const json &) {
    for (int i = 0; i < (returnOn ? 2 : 1); ++i) {
        // Pending undos go first: a restore firing after the reset would put older settings back
        // over the command line's.
        cancelRestore(i);
        cancelUp(i);
        Command c;
        c.kind = CommandKind::Set;
        c.word = "set";
        c.onReturn = i == 1;
        c.settings = api.initial[i];
        c.options = "the command line's settings";
        runParsedCommand(c, "");
        // Up is run only for a link that is down, so a reset does not issue a command that changes
        // nothing.
        if (linkAt(i)->down) {
            runDownUp(i, false);
        }
    }
    return answer(200, linksJson());
}

static ControlReply serveStats(int, const json &) {
    return answer(200, jsonReport());
}

// The Prometheus text format: a family's HELP and TYPE, then its samples.
static void family(std::string *out, const char *name, const char *type, const char *help) {
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Nine significant digits hide the noise of binary fractions. Integers are printed in full, and
// whatever is no number, such as null, becomes 0, so that each sample line has a value.
static std::string number(const json &v) {
    if (v.is_number_float()) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.9g", v.get<double>());
        return buf;
    }
    return v.is_number() ? v.dump() : "0";
}

// labels goes between the braces as it is, so callers pass it already quoted and joined by commas.
static void sample(std::string *out, const char *name, const std::string &labels, const json &v) {
    *out += std::string(name) + "{" + labels + "} " + number(v) + "\n";
}

// Turns the report of /stats into samples, so both routes show the same figures. The lines of one
// family must stand together in this format, which is why the links are gone through once per
// family.
static ControlReply serveMetrics(int, const json &) {
    json report = jsonReport();
    // Each fate of a datagram, with the report's name of its figures.
    static const struct {
        // fate is the label's value and figures the key in the report; they differ for
        // kernel_drop. bytes tells whether the report has a byte count for that fate.
        const char *fate;
        const char *figures;
        bool bytes;
    } fates[] = {{"received", "received", true},      {"sent", "sent", true},
                 {"send_failed", "send_failed", true}, {"rejected", "rejected", true},
                 {"congestion", "congestion", true},   {"lost", "lost", false},
                 {"kernel_drop", "kernel_drops", false}};
    std::string out;
    family(&out, "tarvic_datagrams_total", "counter", "Datagrams of each link by their fate.");
    for (const json &l : report["links"]) {
        std::string link = "link=\"" + l["direction"].get<std::string>() + "\"";
        for (const auto &f : fates) {
            // l is const, so looking up a key it does not have is undefined, not null. Each name
            // in fates must therefore exist in the report's links.
            const json &v = l[f.figures];
            sample(&out, "tarvic_datagrams_total", link + ",fate=\"" + f.fate + "\"",
                   v.is_object() ? v["packets"] : v);
        }
    }
    family(&out, "tarvic_bytes_total", "counter", "Bytes of each link by their fate.");
    for (const json &l : report["links"]) {
        std::string link = "link=\"" + l["direction"].get<std::string>() + "\"";
        for (const auto &f : fates) {
            if (f.bytes) {
                sample(&out, "tarvic_bytes_total", link + ",fate=\"" + f.fate + "\"",
                       l[f.figures]["bytes"]);
            }
        }
    }
    struct Gauge {
        const char *name;
        const char *help;
    };
    // The order is tied to the tests on g below: a gauge added or moved here needs its branch
    // there changed as well.
    const Gauge gauges[] = {
        {"tarvic_buffered_bytes", "Bytes held in the link's buffer now."},
        {"tarvic_buffered_datagrams", "Datagrams held in the link's buffer now."},
        {"tarvic_lateness_p99_seconds", "99th percentile of how late datagrams left."},
        {"tarvic_link_down", "1 while the link is down."}};
    for (size_t g = 0; g < sizeof gauges / sizeof gauges[0]; ++g) {
        family(&out, gauges[g].name, "gauge", gauges[g].help);
        for (size_t k = 0; k < report["links"].size(); ++k) {
            const json &l = report["links"][k];
            std::string link = "link=\"" + l["direction"].get<std::string>() + "\"";
            json v;
            if (g == 0) {
                v = l["buffered"]["bytes"];
            } else if (g == 1) {
                v = l["buffered"]["packets"];
            } else if (g == 2) {
                // The report counts in microseconds, the metric in seconds: 1500 becomes 0.0015.
                v = l["lateness"]["p99_us"].get<double>() * 1e-6;
            } else {
                // Taken from the link itself, which relies on the report listing the forward link
                // first and the return link second.
                v = linkAt(static_cast<int>(k))->down ? 1 : 0;
            }
            sample(&out, gauges[g].name, link, v);
        }
    }
    ControlReply r;
    r.contentType = "text/plain; version=0.0.4";
    r.body = out;
    return r;
}

static ControlReply serveFlows(int, const json &) {
    return answer(200, flowsJson(nowNs()));
}

// With "client" only that client's flows are rebound; without it a null pointer is passed. A
// negative result is answered with 404, while 0 is an ordinary answer.
static ControlReply serveRebind(int, const json &body) {
    Endpoint client{};
    bool named = false;
    auto at = body.find("client");
    if (at != body.end()) {
        // parseClient sees a C string and would stop at a NUL, so text with one in it is refused
        // even if the part before it is a good address.
        if (!at->is_string() || !parseClient(at->get<std::string>().c_str(), &client) ||
            at->get<std::string>().find('\0') != std::string::npos) {
            return refusal(400, "\"client\" must be a numeric address with its port, such as "
                                "\"127.0.0.1:5000\"");
        }
        named = true;
    }
    int rebound = rebindFlows(named ? &client : nullptr);
    if (fwdLink.uq.o->verbose != 0) {
        sayRebound(rebound, named ? &client : nullptr);
    }
    if (rebound < 0) {
        return refusal(404, "no flow of " + (named ? at->get<std::string>() : std::string("it")));
    }
    return answer(200, json{{"rebound", rebound}});
}

namespace {

// Return marks the routes that make sense only with the return link on; route answers 409 for them
// when it is off.
enum class Needs { Nothing, Return };

struct Route {
    const char *path;
    const char *method;
    // Passed to serve as the link to act on. Routes not about a single link have 0, and route also
    // uses it to choose between the two texts of its 409.
    int link;
    Needs needs;
    // An initializer_list only refers to its array; in the static table below that array lives as
    // long as the table does.
    std::initializer_list<const char *> fields;  // the keys a POST body may have
    ControlReply (*serve)(int link, const json &body);
};

}  // namespace

static const Route routes[] = {
    {"/version", "GET", 0, Needs::Nothing, {}, serveVersion},
    {"/links", "GET", 0, Needs::Nothing, {}, serveLinks},
    {"/links/forward", "POST", 0, Needs::Nothing, {"options", "for_ms"}, serveSet},
    {"/links/return", "POST", 1, Needs::Return, {"options", "for_ms"}, serveSet},
    {"/links/forward/down", "POST", 0, Needs::Nothing, {"for_ms"}, serveDown},
    {"/links/forward/up", "POST", 0, Needs::Nothing, {}, serveUp},
    {"/links/return/down", "POST", 1, Needs::Return, {"for_ms"}, serveDown},
    {"/links/return/up", "POST", 1, Needs::Return, {}, serveUp},
    {"/reset", "POST", 0, Needs::Nothing, {}, serveReset},
    {"/stats", "GET", 0, Needs::Nothing, {}, serveStats},
    {"/metrics", "GET", 0, Needs::Nothing, {}, serveMetrics},
    {"/flows", "GET", 0, Needs::Return, {}, serveFlows},
    {"/flows/rebind", "POST", 0, Needs::Return, {"client"}, serveRebind},
};

// A comparison that takes as long wherever the first difference is.
static bool sameSecret(const std::string &a, const std::string &b) {
    // A difference in length is noted at once, but the loop still runs over the whole of a. The
    // index into b wraps round to stay in range: with a of 3 characters and b of 2, the third is
    // compared with b[0].
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (size_t k = 0; k < a.size(); ++k) {
        differ |= static_cast<unsigned char>(a[k] ^ b[k % (b.empty() ? 1 : b.size())]);
    }
    // An empty b never matches, not even an empty a.
    return differ == 0 && !b.empty();
}

// The order of the checks decides which error a request gets. The token comes first, so without it
// every path, known or not, gives the same 401.
static ControlReply route(const ControlRequest &r) {
    if (!api.token.empty() && !sameSecret(r.authorization, "Bearer " + api.token)) {
        ControlReply no = refusal(401, "this API needs the header \"Authorization: Bearer TOKEN\"");
        no.authenticate = "Bearer";
        return no;
    }
    if (r.body.size() > CONTROL_BODY_LIMIT) {
        return refusal(413, "the body is longer than 65536 bytes");
    }
    // Cuts off a query, if there is one; without a "?" find gives npos and the whole path is kept.
    // The match below is exact, so a slash at the end makes it another path.
    std::string path = r.path.substr(0, r.path.find('?'));
    const Route *found = nullptr;
    for (const Route &candidate : routes) {
        if (path == candidate.path) {
            found = &candidate;
        }
    }
    if (found == nullptr) {
        return refusal(404, "no such path: " + path);
    }
    // Each path has one method, so the Allow header names just that one; HEAD on a GET path is
    // refused too.
    if (r.method != found->method) {
        ControlReply no = refusal(405, std::string("use ") + found->method + " here");
        no.allow = found->method;
        return no;
    }
    if (found->needs == Needs::Return && !returnOn) {
        return refusal(409, found->link == 1 ? "the return link is not on (no --return)"
                                             : "there are flows only with --return");
    }
    // Stays an empty object for a GET, whose body is not looked at, and for a POST with a blank
    // body. Handlers can thus call find on it without testing its type.
    json body = json::object();
    if (strcmp(found->method, "POST") == 0) {
        // Once the drain has begun the run only ends: what it holds leaves
        // as it is set now.
        if (runDraining()) {
            return refusal(409, "the run is ending");
        }
        if (r.body.find_first_not_of(" \t\r\n") != std::string::npos) {
            // The false turns off the parser's exceptions: bad JSON comes back as a discarded
            // value and is answered with 400 instead of ending up as a 500 in controlHandle.
            body = json::parse(r.body, nullptr, false);
            if (body.is_discarded()) {
                return refusal(400, "the body is no JSON");
            }
            if (!body.is_object()) {
                return refusal(400, "the body must be a JSON object");
            }
        }
        // An unknown key is refused rather than ignored, so a misspelt "for_ms" does not turn a
        // temporary change into a lasting one.
        std::string strange = strangeKey(body, found->fields);
        if (!strange.empty()) {
            return refusal(400, "unknown field \"" + strange + "\"");
        }
    }
    return found->serve(found->link, body);
}

ControlReply controlHandle(const ControlRequest &request) {
    // The call comes from inside the HTTP library's C code, which an exception must not pass
    // through. JSON errors thrown by a handler, such as a value of the wrong type, end here as
    // well.
    try {
        return route(request);
    } catch (const std::exception &e) {
        // No request may end the run: what went wrong is the answer.
        return refusal(500, std::string("internal error: ") + e.what());
    }
}
