// The flow table of a two-way run: the clients by their endpoint, their
// sockets by descriptor, one readiness set over all of them, and the idle
// order that closes the quiet ones.
//
// Per open flow the heap holds its record, a slot or two of the client
// table and one entry of the descriptor table: a few hundred bytes, beside
// the socket itself (bench/flows_bench.cpp measures it).
#include "flows.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <net/if.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "intrusive.h"

namespace {

// A slot of the client table, open addressing with linear probing. The hash
// is kept so that a probe compares endpoints only on a likely match and a
// removal can move the slots behind it back without hashing again.
struct ClientSlot {
    uint64_t hash;
    Flow *flow;  // null: empty
};

// What the table knows of a descriptor it reads.
struct FdEntry {
    Flow *flow;      // the flow it serves or served; null: none (the send socket unheld)
    in_port_t port;  // its local port, network byte order
    bool watched;    // in the readiness set: the table's own
    bool retired;    // left by its flow in a rebind
    bool ranged;     // its port is the range's, handed back when it closes
};

// What the report keeps of a closed flow.
struct ClosedFlow {
    uint32_t id;
    in_port_t localPort;
    Endpoint client;
    int64_t openedNs;
    int64_t lastNs;
    FlowCounts forward;
    FlowCounts replies;
    uint64_t rejected;
};

// A run with churning clients could close millions of flows; the report
// keeps the first this many (about 400 KiB) and counts the rest.
constexpr size_t kClosedKept = 4096;
constexpr size_t kFirstCapacity = 16;

struct FlowTable {
    bool on = false;
    FlowSettings settings{};
    int family = AF_UNSPEC;
    FlowSocketOpener opener = nullptr;
    int homeFd = -1;
    Flow *homeHolder = nullptr;
    int epollFd = -1;
    int64_t openedNs = 0;
    uint32_t nextId = 1;
    uint32_t openCount = 0;
    std::vector<ClientSlot> slots;  // a power of two long, at most half full
    std::vector<FdEntry> fds;       // indexed by descriptor
    Flow *oldest = nullptr;         // the idle order's two ends
    Flow *newest = nullptr;
    bool ranged = false;
    std::vector<bool> rangeHeld;  // by port - portLow
    uint32_t rangeNext = 0;       // where the next search of the range starts
    std::vector<ClosedFlow> closed;
    uint64_t notListed = 0;
    FlowTotals totals{};
    std::vector<struct epoll_event> events;
};

FlowTable table;

// ---- the client table ----

// The slot holding client, or the empty one where it would go; *found says.
size_t probe(const Endpoint *client, uint64_t hash, bool *found) {
    size_t mask = table.slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (table.slots[i].flow != nullptr) {
        if (table.slots[i].hash == hash && sameEndpoint(&table.slots[i].flow->client, client)) {
            *found = true;
            return i;
        }
        i = (i + 1) & mask;
    }
    *found = false;
    return i;
}

void placeAll(std::vector<ClientSlot> *from) {
    size_t mask = table.slots.size() - 1;
    for (const ClientSlot &s : *from) {
        if (s.flow == nullptr) {
            continue;
        }
        size_t i = static_cast<size_t>(s.hash) & mask;
        while (table.slots[i].flow != nullptr) {
            i = (i + 1) & mask;
        }
        table.slots[i] = s;
    }
}

// Room for one more client while the table stays at most half full, where
// linear probing stays short.
void makeRoom() {
    if ((static_cast<size_t>(table.openCount) + 1) * 2 <= table.slots.size()) {
        return;
    }
    std::vector<ClientSlot> old(table.slots.size() * 2, ClientSlot{0, nullptr});
    old.swap(table.slots);
    placeAll(&old);
}

// Empties slot i, moving back each slot behind it that may sit there, so
// that no probe ever stops early at the hole (no tombstones to clean).
void emptySlot(size_t i) {
    size_t mask = table.slots.size() - 1;
    size_t hole = i;
    size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (table.slots[j].flow == nullptr) {
            break;
        }
        size_t want = static_cast<size_t>(table.slots[j].hash) & mask;
        if (((j - want) & mask) >= ((j - hole) & mask)) {
            table.slots[hole] = table.slots[j];
            hole = j;
        }
    }
    table.slots[hole] = ClientSlot{0, nullptr};
}

void forgetClient(Flow *f) {
    size_t mask = table.slots.size() - 1;
    size_t i = static_cast<size_t>(endpointHash(&f->client)) & mask;
    while (table.slots[i].flow != f) {
        i = (i + 1) & mask;
    }
    emptySlot(i);
}

// ---- the idle order ----

void unlinkIdle(Flow *f) {
    if (f->older != nullptr) {
        f->older->newer = f->newer;
    } else {
        table.oldest = f->newer;
    }
    if (f->newer != nullptr) {
        f->newer->older = f->older;
    } else {
        table.newest = f->older;
    }
    f->older = nullptr;
    f->newer = nullptr;
}

void linkNewest(Flow *f) {
    linkAtEnd(&table.newest, &table.oldest, f, &Flow::newer, &Flow::older);
}

// ---- sockets ----

FdEntry *entryOf(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    size_t i = static_cast<size_t>(fd);
    if (i >= table.fds.size()) {
        table.fds.resize(std::max(i + 1, table.fds.size() * 2), FdEntry{});
    }
    return &table.fds[i];
}

bool watch(int fd) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(table.epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void handBackPort(in_port_t port) {
    uint32_t off = ntohs(port) - table.settings.portLow;
    if (off < table.rangeHeld.size()) {
        table.rangeHeld[off] = false;
    }
}

// Stops reading fd and closes it; the send socket stays open and read,
// held by no flow.
void dropSocket(int fd) {
    FdEntry *e = entryOf(fd);
    e->flow = nullptr;
    e->retired = false;
    if (fd == table.homeFd) {
        return;
    }
    epoll_ctl(table.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    if (e->ranged) {
        handBackPort(e->port);
    }
    *e = FdEntry{};
    close(fd);
}

in_port_t portOf(int fd) {
    Endpoint local;
    memset(&local, 0, sizeof local);
    socklen_t len = sizeof local;
    if (getsockname(fd, &local.sa, &len) != 0) {
        return 0;
    }
    return endpointPort(&local);
}

// A socket from the range: each port of it not held by a flow is tried in
// turn from where the last search stopped, so that a port just closed is
// the last to be given again; a port someone else holds is passed over.
int rangeSocket(in_port_t *port, FlowRefusal *why) {
    uint32_t size = static_cast<uint32_t>(table.rangeHeld.size());
    for (uint32_t k = 0; k < size; ++k) {
        uint32_t off = (table.rangeNext + k) % size;
        if (table.rangeHeld[off]) {
            continue;
        }
        in_port_t p = htons(static_cast<uint16_t>(table.settings.portLow + off));
        int fd = table.opener(table.family, p);
        if (fd >= 0) {
            table.rangeHeld[off] = true;
            table.rangeNext = (off + 1) % size;
            *port = p;
            return fd;
        }
        if (errno != EADDRINUSE) {
            *why = FlowRefusal::NoSocket;
            return -1;
        }
    }
    *why = FlowRefusal::NoPort;
    return -1;
}

// A new socket for flow f, read from now on; -1 and *why when none.
int newSocket(Flow *f, in_port_t *port, FlowRefusal *why) {
    int fd = -1;
    if (table.ranged) {
        fd = rangeSocket(port, why);
    } else {
        fd = table.opener(table.family, 0);
        if (fd < 0) {
            *why = FlowRefusal::NoSocket;
        } else {
            *port = portOf(fd);
        }
    }
    if (fd < 0) {
        return -1;
    }
    FdEntry *e = entryOf(fd);
    *e = FdEntry{f, *port, true, false, table.ranged};
    if (!watch(fd)) {
        dropSocket(fd);
        *why = FlowRefusal::NoSocket;
        return -1;
    }
    return fd;
}

// ---- flows ----

void keepSummary(const Flow *f) {
    if (table.closed.size() >= kClosedKept) {
        table.notListed += 1;
        return;
    }
    table.closed.push_back(ClosedFlow{f->id, f->localPort, f->client, f->openedNs, f->lastNs,
                                      f->forward, f->replies, f->rejected});
}

void closeFlow(Flow *f, bool summarise) {
    forgetClient(f);
    unlinkIdle(f);
    if (f->home) {
        table.homeHolder = nullptr;
    }
    dropSocket(f->fd);
    if (f->retiredFd >= 0) {
        dropSocket(f->retiredFd);
    }
    if (summarise) {
        keepSummary(f);
    }
    table.openCount -= 1;
    free(f);
}

Flow *openFlow(const Endpoint *client, uint64_t hash, int64_t nowNs, FlowRefusal *why) {
    Flow *f = static_cast<Flow *>(calloc(1, sizeof(Flow)));
    if (f == nullptr) {
        *why = FlowRefusal::NoSocket;
        return nullptr;
    }
    if (table.homeFd >= 0 && table.homeHolder == nullptr) {
        f->fd = table.homeFd;
        f->home = true;
        FdEntry *e = entryOf(table.homeFd);
        e->flow = f;
        f->localPort = e->port;
        table.homeHolder = f;
    } else {
        f->fd = newSocket(f, &f->localPort, why);
        if (f->fd < 0) {
            free(f);
            return nullptr;
        }
    }
    f->id = table.nextId++;
    f->client = *client;
    f->retiredFd = -1;
    f->openedNs = nowNs;
    f->lastNs = nowNs;
    makeRoom();
    bool found = false;
    size_t i = probe(client, hash, &found);
    table.slots[i] = ClientSlot{hash, f};
    linkNewest(f);
    table.openCount += 1;
    table.totals.opened += 1;
    return f;
}

// A new socket for f; the one it had is retired, or, the send socket,
// given up. Its earlier retired socket closes first, so that a tight port
// range can serve rebind after rebind; a failure costs only that one.
bool rebindFlow(Flow *f) {
    if (f->retiredFd >= 0) {
        dropSocket(f->retiredFd);
        f->retiredFd = -1;
    }
    FlowRefusal why = FlowRefusal::None;
    in_port_t port = 0;
    int fd = newSocket(f, &port, &why);
    if (fd < 0) {
        return false;
    }
    if (f->home) {
        entryOf(table.homeFd)->flow = nullptr;
        table.homeHolder = nullptr;
        f->home = false;
    } else {
        entryOf(f->fd)->retired = true;
        f->retiredFd = f->fd;
    }
    f->fd = fd;
    f->localPort = port;
    return true;
}

// Every descriptor a flow may need, its own and a retired one, and some
// for the rest of the run.
void raiseDescriptorLimit(uint32_t maxFlows) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return;
    }
    rlim_t want = 2 * static_cast<rlim_t>(maxFlows) + 64;
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= want) {
        return;
    }
    rlim_t to = (r.rlim_max == RLIM_INFINITY || want < r.rlim_max) ? want : r.rlim_max;
    if (to > r.rlim_cur) {
        r.rlim_cur = to;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

bool settingsOfUse(const FlowSettings *s) {
    if (s->maxFlows == 0 || s->timeoutNs <= 0) {
        return false;
    }
    if ((s->portLow == 0) != (s->portHigh == 0)) {
        return false;
    }
    return s->portLow <= s->portHigh;
}

double secondsSince(int64_t fromNs, int64_t toNs) {
    double s = static_cast<double>(toNs - fromNs) / 1e9;
    return round(s * 1e6) / 1e6;
}

std::vector<Flow *> openFlowsById() {
    std::vector<Flow *> open;
    open.reserve(table.openCount);
    for (Flow *f = table.oldest; f != nullptr; f = f->newer) {
        open.push_back(f);
    }
    std::sort(open.begin(), open.end(), [](const Flow *a, const Flow *b) { return a->id < b->id; });
    return open;
}

nlohmann::json countsJson(const FlowCounts &c) {
    return nlohmann::json{{"packets", c.packets}, {"bytes", c.bytes}};
}

nlohmann::json clientJson(const Endpoint *e) {
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    const char *text = hostText(host, sizeof host, e);
    return nlohmann::json{{"address", text != nullptr ? text : "?"},
                          {"port", ntohs(endpointPort(e))}};
}

nlohmann::json flowJson(const ClosedFlow &c, bool open) {
    return nlohmann::json{{"id", c.id},
                          {"client", clientJson(&c.client)},
                          {"local_port", ntohs(c.localPort)},
                          {"opened_s", secondsSince(table.openedNs, c.openedNs)},
                          {"last_s", secondsSince(table.openedNs, c.lastNs)},
                          {"open", open},
                          {"forward", countsJson(c.forward)},
                          {"replies", countsJson(c.replies)},
                          {"rejected", c.rejected}};
}

ClosedFlow summaryOf(const Flow *f) {
    return ClosedFlow{f->id,     f->localPort, f->client,  f->openedNs,
                      f->lastNs, f->forward,   f->replies, f->rejected};
}

}  // namespace

bool flowsOpen(const FlowSettings *s, int homeFd, int family, FlowSocketOpener opener,
               int64_t nowNs) {
    if (table.on) {
        errno = EBUSY;
        return false;
    }
    if (s == nullptr || opener == nullptr || !settingsOfUse(s)) {
        errno = EINVAL;
        return false;
    }
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        return false;
    }
    table = FlowTable();
    table.settings = *s;
    table.family = family;
    table.opener = opener;
    table.epollFd = epollFd;
    table.openedNs = nowNs;
    table.slots.assign(kFirstCapacity, ClientSlot{0, nullptr});
    table.ranged = s->portLow != 0;
    if (table.ranged) {
        table.rangeHeld.assign(static_cast<size_t>(s->portHigh) - s->portLow + 1, false);
    }
    if (homeFd >= 0) {
        *entryOf(homeFd) = FdEntry{nullptr, portOf(homeFd), true, false, false};
        if (!watch(homeFd)) {
            int saved = errno;
            close(epollFd);
            table = FlowTable();
            errno = saved;
            return false;
        }
        table.homeFd = homeFd;
    }
    raiseDescriptorLimit(s->maxFlows);
    table.on = true;
    return true;
}

void flowsClose() {
    if (!table.on) {
        return;
    }
    while (table.oldest != nullptr) {
        closeFlow(table.oldest, false);
    }
    close(table.epollFd);
    // A fresh table gives back every vector's memory.
    table = FlowTable();
}

bool flowsOn() {
    return table.on;
}

const FlowSettings *flowSettings() {
    return table.on ? &table.settings : nullptr;
}

int flowsReadyFd() {
    return table.on ? table.epollFd : -1;
}

int flowsReady(int *fds, int max) {
    if (!table.on || fds == nullptr || max <= 0) {
        return 0;
    }
    // Level-triggered: a second wait in the same pass could give the same
    // sockets again, so one wait fills as many as asked.
    if (table.events.size() < static_cast<size_t>(max)) {
        table.events.resize(static_cast<size_t>(max));
    }
    int got = epoll_wait(table.epollFd, table.events.data(), max, 0);
    if (got < 0) {
        return errno == EINTR ? 0 : -1;
    }
    for (int i = 0; i < got; ++i) {
        fds[i] = table.events[static_cast<size_t>(i)].data.fd;
    }
    return got;
}

Flow *flowOfClient(const Endpoint *client, int64_t nowNs, FlowRefusal *why) {
    FlowRefusal ignored = FlowRefusal::None;
    if (why == nullptr) {
        why = &ignored;
    }
    *why = FlowRefusal::None;
    if (!table.on || client == nullptr || (!endpointIsV4(client) && !endpointIsV6(client))) {
        *why = FlowRefusal::NoSocket;
        return nullptr;
    }
    uint64_t hash = endpointHash(client);
    bool found = false;
    size_t i = probe(client, hash, &found);
    if (found) {
        return table.slots[i].flow;
    }
    if (table.openCount >= table.settings.maxFlows) {
        *why = FlowRefusal::TooMany;
        table.totals.refusedTooMany += 1;
        return nullptr;
    }
    Flow *f = openFlow(client, hash, nowNs, why);
    if (f == nullptr) {
        table.totals.refusedNoPort += 1;
    }
    return f;
}

Flow *flowOfSocket(int fd, bool *retired) {
    if (retired != nullptr) {
        *retired = false;
    }
    if (!table.on || fd < 0 || static_cast<size_t>(fd) >= table.fds.size()) {
        return nullptr;
    }
    const FdEntry &e = table.fds[static_cast<size_t>(fd)];
    if (!e.watched) {
        return nullptr;
    }
    if (retired != nullptr) {
        *retired = e.retired;
    }
    return e.flow;
}

// A scan of the open flows: for the console and the log, not per datagram
// (a datagram carries its flow).
Flow *flowById(uint32_t id) {
    for (Flow *f = table.oldest; f != nullptr; f = f->newer) {
        if (f->id == id) {
            return f;
        }
    }
    return nullptr;
}

void flowTouch(Flow *f, int64_t nowNs) {
    if (f == nullptr) {
        return;
    }
    f->lastNs = nowNs;
    if (table.newest != f) {
        unlinkIdle(f);
        linkNewest(f);
    }
}

void flowHold(Flow *f) {
    if (f != nullptr) {
        f->inFlight += 1;
    }
}

void flowRelease(Flow *f, int64_t nowNs) {
    if (f == nullptr) {
        return;
    }
    if (f->inFlight > 0) {
        f->inFlight -= 1;
    }
    flowTouch(f, nowNs);
}

int64_t flowsNextExpiryNs() {
    if (!table.on || table.oldest == nullptr) {
        return -1;
    }
    int64_t last = table.oldest->lastNs;
    if (last > INT64_MAX - table.settings.timeoutNs) {
        return INT64_MAX;
    }
    return last + table.settings.timeoutNs;
}

int flowsExpire(int64_t nowNs) {
    if (!table.on) {
        return 0;
    }
    int closed = 0;
    // Each flow moved on is newest afterwards with no idle time, and the
    // timeout is above 0, so the loop ends at it at the latest.
    while (table.oldest != nullptr && nowNs - table.oldest->lastNs >= table.settings.timeoutNs) {
        Flow *f = table.oldest;
        if (f->inFlight > 0) {
            flowTouch(f, nowNs);
            continue;
        }
        closeFlow(f, true);
        table.totals.closedIdle += 1;
        closed += 1;
    }
    return closed;
}

// A rebind is activity: the new socket gets a whole timeout to hear from
// the destination before its flow may close.
int flowsRebind(const Endpoint *client, int64_t nowNs) {
    if (!table.on) {
        return client != nullptr ? -1 : 0;
    }
    if (client != nullptr) {
        bool found = false;
        size_t i = probe(client, endpointHash(client), &found);
        if (!found) {
            return -1;
        }
        Flow *f = table.slots[i].flow;
        bool done = rebindFlow(f);
        flowTouch(f, nowNs);
        return done ? 1 : 0;
    }
    // Touching moves each to the newest end: the flows are taken first.
    std::vector<Flow *> all;
    all.reserve(table.openCount);
    for (Flow *f = table.oldest; f != nullptr; f = f->newer) {
        all.push_back(f);
    }
    int done = 0;
    for (Flow *f : all) {
        done += rebindFlow(f) ? 1 : 0;
        flowTouch(f, nowNs);
    }
    return done;
}

uint32_t flowsOpenCount() {
    return table.openCount;
}

FlowTotals flowTotals() {
    return table.totals;
}

void flowsCountRejectedReply() {
    table.totals.rejectedReplies += 1;
}

void flowCountRejected(Flow *f) {
    if (f != nullptr) {
        f->rejected += 1;
    }
    table.totals.rejectedReplies += 1;
}

// The header, then a line per open flow in id order:
//   flows: 2 open, at most 1024
//     flow 1  127.0.0.1/40001  port 41193  age 12.3 s  idle 0.2 s  forward 10 packets 1000 bytes
//     replies 10 packets 1000 bytes  rejected 0
// port is the local port of the flow's socket; age counts from its opening,
// idle from its last datagram either way; an IPv6 client shows as
// [::1]/5000.
std::string flowsListing(int64_t nowNs) {
    if (!table.on) {
        return "flows: none, not a two-way run\n";
    }
    char line[512];
    snprintf(line, sizeof line, "flows: %" PRIu32 " open, at most %" PRIu32 "\n", table.openCount,
             table.settings.maxFlows);
    std::string text = line;
    for (const Flow *f : openFlowsById()) {
        char client[INET6_ADDRSTRLEN + IF_NAMESIZE + 16];
        if (endpointText(client, sizeof client, &f->client) == nullptr) {
            snprintf(client, sizeof client, "?");
        }
        snprintf(line, sizeof line,
                 "  flow %" PRIu32 "  %s  port %u  age %.1f s  idle %.1f s  forward %" PRIu64
                 " packets %" PRIu64 " bytes  replies %" PRIu64 " packets %" PRIu64
                 " bytes  rejected %" PRIu64 "\n",
                 f->id, client, static_cast<unsigned>(ntohs(f->localPort)),
                 std::max(0.0, static_cast<double>(nowNs - f->openedNs) / 1e9),
                 std::max(0.0, static_cast<double>(nowNs - f->lastNs) / 1e9), f->forward.packets,
                 f->forward.bytes, f->replies.packets, f->replies.bytes, f->rejected);
        text += line;
    }
    return text;
}

nlohmann::json flowsJson(int64_t nowNs) {
    (void)nowNs;
    if (!table.on) {
        return nullptr;
    }
    nlohmann::json j;
    j["open"] = table.openCount;
    j["max"] = table.settings.maxFlows;
    j["opened"] = table.totals.opened;
    j["closed_idle"] = table.totals.closedIdle;
    j["refused_too_many"] = table.totals.refusedTooMany;
    j["refused_no_port"] = table.totals.refusedNoPort;
    j["rejected_replies"] = table.totals.rejectedReplies;
    j["not_listed"] = table.notListed;
    // Both lists are short of the other's ids: merged by id, open or not.
    std::vector<Flow *> open = openFlowsById();
    std::vector<const ClosedFlow *> closed;
    closed.reserve(table.closed.size());
    for (const ClosedFlow &c : table.closed) {
        closed.push_back(&c);
    }
    std::sort(closed.begin(), closed.end(),
              [](const ClosedFlow *a, const ClosedFlow *b) { return a->id < b->id; });
    nlohmann::json flows = nlohmann::json::array();
    size_t o = 0;
    size_t c = 0;
    while (o < open.size() || c < closed.size()) {
        if (c == closed.size() || (o < open.size() && open[o]->id < closed[c]->id)) {
            flows.push_back(flowJson(summaryOf(open[o++]), true));
        } else {
            flows.push_back(flowJson(*closed[c++], false));
        }
    }
    j["flows"] = flows;
    return j;
}
