#include "linklog.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "clock.h"
#include "item.h"
#include "trace.h"
#include "tarvic.h"
#include "tarvic_internal.h"
#include "version.h"

// The opportunity's size: an Ethernet MTU's worth with its 4-byte header
// on the far side of a tunnel, the unit that format's traces count in.
enum { OPPORTUNITY_BYTES = 1504 };

// Written to disk a megabyte at a time, so that the lines of a busy link cost
// a copy each and a write per megabyte, as the datagram log does.
enum { LINK_LOG_BUFFER = 1 << 20 };

enum { IPV4_UDP_HEADERS = 20 + 8, IPV6_UDP_HEADERS = 40 + 8 };

struct LinkLog {
    FILE *file;
    char *buffer;
    std::string path;
    bool broken;       // a write failed: said, and nothing more is written
    const Link *link;  // its settings for the header
    int64_t lastNs;    // the latest moment written or passed
    // The datagram that arrived last, for a refusal of it right away.
    int arrivingBytes;
    // Datagrams held: arrived, and neither left nor dropped yet.
    uint64_t held;
    // Generated opportunities: on for a link of a constant rate.
    bool generated;
    bool down;           // the link is down: none generated
    uint64_t millibits;  // the rate they are spaced at; 0: none
    int64_t stepNs;      // 1504 bytes' time at that rate, whole nanoseconds
    uint64_t stepRest;   // and the rest, in 1/millibits of a nanosecond
    uint64_t carry;      // the rest carried so far
    int64_t nextNs;      // the next one's moment
    // A link on a recorded trace writes the trace's own opportunities,
    // every one, used or not, as they come due: a cursor of its own walks
    // the same times as the link's.
    const Trace *trace;
    TraceCursor cursor;
    // Drops of one millisecond make one line, written once another line
    // comes (or the log ends).
    int64_t dropMs;
    uint64_t dropPackets;
    uint64_t dropBytes;
};

// One per link, and a run has one of each: forward, return.
struct LinkLogs {
    LinkLog logs[2];
    bool open[2];
    const char *argv0;
    int64_t startNs;  // the run's start on the monotonic clock; all times count from it
    bool started;
};

static LinkLogs linkLogs;

static int64_t nsOf(const struct timeval *tv) {
    return static_cast<int64_t>(tv->tv_sec) * 1000000000 + static_cast<int64_t>(tv->tv_usec) * 1000;
}

static int64_t nowNs() {
    struct timeval now;
    clockNow(&now);
    return nsOf(&now);
}

// Whole milliseconds since the start, rounded down; a moment before the
// start (a datagram read before the banner) is the start.
static int64_t msOf(int64_t ns) {
    int64_t since = ns - linkLogs.startNs;
    return since > 0 ? since / 1000000 : 0;
}

static void failed(LinkLog *log, int error) {
    if (!log->broken) {
        // As the datagram log says its own: the program's name, not its path.
        fprintf(stderr, "tarvic: --link-log: %s: %s; the link log stops here\n", log->path.c_str(),
                strerror(error));
        log->broken = true;
    }
}

// Events count only once the run has started: the start is every time's zero.
static bool writing(const LinkLog *log) {
    return log != nullptr && log->file != nullptr && !log->broken && linkLogs.started;
}

// Digits by hand: a busy link writes tens of thousands of lines a second,
// and printf's parsing of its format would be most of their cost.
static char *putNumber(char *p, uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

static void putLine(LinkLog *log, const char *line, size_t len) {
    if (fwrite(line, 1, len, log->file) != len || ferror(log->file)) {
        failed(log, errno != 0 ? errno : EIO);
    }
}

// A line of the time, a mark and up to two numbers.
static void eventLine(LinkLog *log, int64_t ms, char mark, uint64_t a, const uint64_t *b) {
    char line[80];
    char *p = putNumber(line, static_cast<uint64_t>(ms));
    *p++ = ' ';
    *p++ = mark;
    *p++ = ' ';
    p = putNumber(p, a);
    if (b != nullptr) {
        *p++ = ' ';
        p = putNumber(p, *b);
    }
    *p++ = '\n';
    putLine(log, line, static_cast<size_t>(p - line));
}

static void flushDrops(LinkLog *log) {
    if (log->dropPackets != 0) {
        eventLine(log, log->dropMs, 'd', log->dropPackets, &log->dropBytes);
        log->dropPackets = 0;
        log->dropBytes = 0;
    }
}

// The generated opportunities due by ns: only while the link holds
// something, so an idle link writes nothing.
static void traceOpportunitiesUntil(LinkLog *log, int64_t ns) {
    while (traceCursorAt(&log->cursor) <= ns && !log->broken) {
        // A link that is down delivers nothing: its opportunities pass unsaid.
        if (!log->down) {
            flushDrops(log);
            eventLine(log, msOf(traceCursorAt(&log->cursor)), '#', OPPORTUNITY_BYTES, nullptr);
        }
        traceCursorNext(&log->cursor);
    }
}

static void opportunitiesUntil(LinkLog *log, int64_t ns) {
    if (log->trace != nullptr) {
        traceOpportunitiesUntil(log, ns);
        return;
    }
    if (!log->generated || log->down || log->millibits == 0 || log->held == 0) {
        return;
    }
    const uint64_t size = OPPORTUNITY_BYTES;
    while (log->nextNs <= ns && !log->broken) {
        flushDrops(log);
        eventLine(log, msOf(log->nextNs), '#', size, nullptr);
        log->nextNs += log->stepNs;
        log->carry += log->stepRest;
        if (log->carry >= log->millibits) {
            log->carry -= log->millibits;
            log->nextNs += 1;
        }
    }
}

// Every event first passes the time up to its own.
static void passTo(LinkLog *log, int64_t ns) {
    opportunitiesUntil(log, ns);
    if (ns > log->lastNs) {
        log->lastNs = ns;
    }
}

// The next opportunity one step after ns.
static void firstOpportunityAfter(LinkLog *log, int64_t ns) {
    log->nextNs = ns + log->stepNs;
    log->carry = 0;
}

// The trace of the settings, its time 0 at ns; or none.
static void followTrace(LinkLog *log, const Options *o, int64_t ns) {
    log->trace = o->trace;
    if (o->trace != nullptr) {
        traceCursorInit(&log->cursor, o->trace, ns, o->traceOnce);
    }
}

static uint64_t millibitsOfSettings(const Options *o) {
    // -s is in kb/s: 10^6 millibits each.
    return o->rateGiven ? o->rate.millibitsPerSecond : static_cast<uint64_t>(o->speed) * 1000000;
}

// 1504 bytes at millibits per second: 1504 × 8 × 10^12 / millibits ns,
// split into whole nanoseconds and the rest, so that a long busy stretch
// keeps the exact rate rather than a truncated step's.
static void useRate(LinkLog *log, uint64_t millibits) {
    log->millibits = millibits;
    if (millibits == 0) {
        return;
    }
    const uint64_t bitsTimesPico = uint64_t{OPPORTUNITY_BYTES} * 8 * 1000000000000ULL;
    log->stepNs = static_cast<int64_t>(bitsTimesPico / millibits);
    log->stepRest = bitsTimesPico % millibits;
    log->carry = 0;
}

int linkLogPacketBytes(int payload, bool v6) {
    return payload + (v6 ? IPV6_UDP_HEADERS : IPV4_UDP_HEADERS);
}

static bool openOne(LinkLog *log, const std::string &path, const Link *link) {
    *log = LinkLog();
    log->path = path;
    log->file = fopen(path.c_str(), "w");
    if (log->file == nullptr) {
        return false;
    }
    log->buffer = static_cast<char *>(malloc(LINK_LOG_BUFFER));
    if (log->buffer != nullptr) {
        setvbuf(log->file, log->buffer, _IOFBF, LINK_LOG_BUFFER);
    }
    log->link = link;
    log->generated = true;
    return true;
}

bool openLinkLogs(const char *argv0, const char *path, bool withReturn) {
    linkLogs.argv0 = argv0;
    if (path == nullptr) {
        return true;
    }
    const Link *links[2] = {&fwdLink, &retLink};
    for (int i = 0; i < (withReturn ? 2 : 1); ++i) {
        std::string name = std::string(path) + "." + links[i]->name;
        if (!openOne(&linkLogs.logs[i], name, links[i])) {
            fprintf(stderr, "%s: --link-log=%s: %s: %s\n", argv0, path, name.c_str(),
                    strerror(errno));
            return false;
        }
        linkLogs.open[i] = true;
    }
    return true;
}

static void header(LinkLog *log, long long initMs) {
    const Options *o = &log->link->settings;
    std::string settings = settingsJson(o, gilbertOverAll(o)).dump();
    fprintf(log->file, "# tarvic %s link log of the %s link\n", TARVIC_VERSION, log->link->name);
    fprintf(log->file, "# settings: %s\n", settings.c_str());
    fprintf(log->file, "# times: ms since the start, rounded down; sizes: IP packet bytes; %s\n",
            log->trace == nullptr && log->generated ? "opportunities: 1504 bytes each, at the link's rate while it holds "
                             "datagrams"
                           : "opportunities: 1504 bytes each, from the link's trace");
    fprintf(log->file, "# init timestamp: %lld\n", initMs);
    fprintf(log->file, "# base timestamp: 0\n");
    if (ferror(log->file)) {
        failed(log, errno != 0 ? errno : EIO);
    }
}

void startLinkLogs(const struct timeval *at) {
    struct timeval start = *at;
    linkLogs.startNs = nsOf(&start);
    linkLogs.started = true;
    long long initMs = (static_cast<long long>(nsOf(&start) / 1000) + wallOffsetUs()) / 1000;
    for (int i = 0; i < 2; ++i) {
        LinkLog *log = &linkLogs.logs[i];
        if (!linkLogs.open[i]) {
            continue;
        }
        log->lastNs = linkLogs.startNs;
        useRate(log, millibitsOfSettings(&log->link->settings));
        followTrace(log, &log->link->settings, linkLogs.startNs);
        header(log, initMs);
    }
}

void closeLinkLogs() {
    for (int i = 0; i < 2; ++i) {
        LinkLog *log = &linkLogs.logs[i];
        if (!linkLogs.open[i]) {
            continue;
        }
        if (writing(log)) {
            // Up to the last event: a link that still holds datagrams at
            // the end would otherwise have opportunities without end.
            // A trace's opportunities are the link's whether used or not:
            // those up to the end are written.
            opportunitiesUntil(log, log->trace != nullptr ? nowNs() : log->lastNs);
            flushDrops(log);
            if (fflush(log->file) != 0 || ferror(log->file)) {
                failed(log, errno != 0 ? errno : EIO);
            }
        }
        if (fclose(log->file) != 0 && !log->broken) {
            failed(log, errno != 0 ? errno : EIO);
        }
        log->file = nullptr;
        free(log->buffer);
        log->buffer = nullptr;
        linkLogs.open[i] = false;
    }
    linkLogs.started = false;
}

LinkLog *linkLogOf(const Link *l) {
    int i = l->index == 0 ? 0 : 1;
    return linkLogs.open[i] ? &linkLogs.logs[i] : nullptr;
}

void linkLogArrived(LinkLog *log, const struct timeval *at, int payload, bool v6) {
    if (!writing(log)) {
        return;
    }
    int64_t ns = nsOf(at);
    passTo(log, ns);
    flushDrops(log);
    log->arrivingBytes = linkLogPacketBytes(payload, v6);
    if (log->held++ == 0) {
        firstOpportunityAfter(log, ns);
    }
    eventLine(log, msOf(ns), '+', static_cast<uint64_t>(log->arrivingBytes), nullptr);
}

static void drop(LinkLog *log, int64_t ns, int bytes) {
    if (log->held > 0) {
        log->held -= 1;
    }
    int64_t ms = msOf(ns);
    if (log->dropPackets != 0 && log->dropMs != ms) {
        flushDrops(log);
    }
    log->dropMs = ms;
    log->dropPackets += 1;
    log->dropBytes += static_cast<uint64_t>(bytes);
}

void linkLogRefused(LinkLog *log, const struct timeval *at) {
    if (!writing(log)) {
        return;
    }
    int64_t ns = nsOf(at);
    passTo(log, ns);
    drop(log, ns > log->lastNs ? ns : log->lastNs, log->arrivingBytes);
}

// A departure line; `releases` when the datagram no longer holds the link.
static void departure(LinkLog *log, const struct timeval *at, const Item *meta, bool releases) {
    if (!writing(log)) {
        return;
    }
    int64_t ns = nsOf(at);
    passTo(log, ns);
    flushDrops(log);
    if (releases && log->held > 0) {
        log->held -= 1;
    }
    int64_t ms = msOf(ns);
    int64_t arrived = msOf(nsOf(&meta->arrival));
    uint64_t delay = static_cast<uint64_t>(ms > arrived ? ms - arrived : 0);
    eventLine(log, ms, '-', static_cast<uint64_t>(linkLogPacketBytes(meta->bytes, meta->v6)),
              &delay);
}

void linkLogLeft(LinkLog *log, const struct timeval *at, const Item *meta) {
    departure(log, at, meta, true);
}

// The copy never arrived on its own, so it holds nothing: the datagram's
// departure already let go of what it held.
void linkLogCopyLeft(LinkLog *log, const struct timeval *at, const Item *meta) {
    departure(log, at, meta, false);
}

void linkLogDropped(LinkLog *log, const struct timeval *at, const Item *meta) {
    if (!writing(log)) {
        return;
    }
    int64_t ns = nsOf(at);
    if (ns < log->lastNs) {
        ns = log->lastNs;
    }
    passTo(log, ns);
    drop(log, ns, linkLogPacketBytes(meta->bytes, meta->v6));
}

void linkLogSettings(LinkLog *log, const Options *o) {
    if (!writing(log)) {
        return;
    }
    uint64_t millibits = millibitsOfSettings(o);
    if (o->trace != log->trace || (o->trace != nullptr && o->traceOnce != log->cursor.once)) {
        int64_t ns = nowNs();
        passTo(log, ns);
        followTrace(log, o, ns);
    }
    if (millibits == log->millibits) {
        return;
    }
    int64_t ns = nowNs();
    passTo(log, ns);
    useRate(log, millibits);
    // The stretch under way starts afresh at the new rate: no opportunity
    // is owed for the part of a step that passed at the old one.
    firstOpportunityAfter(log, ns);
}

void linkLogDown(LinkLog *log, bool down) {
    if (!writing(log) || log->down == down) {
        return;
    }
    int64_t ns = nowNs();
    passTo(log, ns);
    log->down = down;
    if (!down) {
        firstOpportunityAfter(log, ns);
    }
}

void linkLogOwnOpportunities(LinkLog *log, bool generated) {
    if (log != nullptr) {
        log->generated = generated;
    }
}

void linkLogOpportunity(LinkLog *log, int64_t ns) {
    if (!writing(log)) {
        return;
    }
    passTo(log, ns);
    flushDrops(log);
    eventLine(log, msOf(ns), '#', OPPORTUNITY_BYTES, nullptr);
}
