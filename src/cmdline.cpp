// The command line: defaults, the options and their small parsers, and the
// link options that the return link and the console take in the same syntax.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <getopt.h>
#include <math.h>
#include <net/if.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "baselib.h"
#include "helptext.h"
#include "control.h"
#include "host2ip.h"
#include "hostarg.h"
#include "interval.h"
#include "netem.h"
#include "optiontext.h"
#include "netemlink.h"
#include "queuemodel.h"
#include "slot.h"
#include "tarvic.h"
#include "trace.h"
#include "tarvic_internal.h"

// Largest buffer: the largest datagram that is read and relayed.
enum { MAX_QUEUE_BUFFER = 16384 };

int initOptions(Options *o, char *argv0) {
    const char *slash = strrchr(argv0, '/');
    const char *name = slash != nullptr ? slash + 1 : argv0;

    // "localhost" is the loopback address on every machine, also one whose
    // resolver has lost the line for it (an empty hosts file, a container).
    struct in_addr local;
    local.s_addr = htonl(INADDR_LOOPBACK);
    struct hostent *entry = gethostbyname("localhost");
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_addr_list[0] != nullptr) {
        memcpy(&local.s_addr, entry->h_addr_list[0], sizeof local.s_addr);
    }
    memset(o, 0, sizeof *o);
    strncpy(o->argv0, name, 254);
    o->argv0[254] = '\0';

    o->readPort = htons(41192);
    o->writPort = htons(41193);
    o->srceHostPort = htons(41191);
    o->destHostPort = htons(41194);
    o->srceHostIpN = local;
    o->destHostIpN = local;
    // "localhost" names the loopback of both families: a client that
    // reaches for ::1 first is the source as much as one on 127.0.0.1.
    o->srceHosts.count = 0;
    o->srceHosts.addrs[o->srceHosts.count++] = endpointOfV4(local, 0);
    if (machineHasIpv6()) {
        Endpoint loop6;
        memset(&loop6, 0, sizeof loop6);
        loop6.v6.sin6_family = AF_INET6;
        loop6.v6.sin6_addr = in6addr_loopback;
        o->srceHosts.addrs[o->srceHosts.count++] = loop6;
    }
    o->destAddr = endpointOfV4(local, o->destHostPort);
    o->speed = 1000;
    o->ether = 10000;
    o->inQBufSize = 8192;
    o->maxMemory = kDefaultMaxMemory;
    return 0;
}

Endpoint destinationOf(const Options *o) {
    if (endpointIsV6(&o->destAddr)) {
        Endpoint e = o->destAddr;
        setEndpointPort(&e, o->destHostPort);
        return e;
    }
    return endpointOfV4(o->destHostIpN, o->destHostPort);
}

void initStat(Link *l) {
    memset(&l->stat, 0, sizeof l->stat);
}

void usage(char *argv0) {
    printf(
        "Usage: %s [-[v|vv]] [-p [recv_port]:[send_port]]\n"
        "   [-i sorce_host[[:|/][port|*]]] [-o dest_host[[:|/]port]]\n"
        "   [-s link_speed] [-d delay] [-e Ethernet_speed] [-q queue_buf_size]\n"
        "   [-[B|L|C|U|O] error_rate]\n",
        argv0);
}

// Copies an option's argument into buf (1024 bytes) for strtok to split;
// false, after the parser's own message, when it is too long for that.
static bool copyArgument(char *buf, const char *arg, const char *tooLarge) {
    if (strlen(arg) > 1023) {
        fprintf(stderr, tooLarge, arg);
        return false;
    }
    strcpy(buf, arg);
    return true;
}

int getPorts(in_port_t *readPort, in_port_t *writePort, char *optarg) {
    char buf[1024];
    if (!copyArgument(buf, optarg, "getPorts(): String is too large: %s\n")) {
        return -1;
    }
    char *piece = strtok(buf, ":");
    long value;
    // ":send" names only the send port.
    bool sendOnly = optarg[0] == ':';
    if (!sendOnly) {
        if (piece == nullptr) {
            fprintf(stderr, "Invalid port number: %s\n", optarg);
            return -1;
        }
        if (str2l(&value, piece, 0, 1024, 65535) != 0) {
            return -1;
        }
        *readPort = htons(static_cast<uint16_t>(value));
        piece = strtok(nullptr, ":");
    }
    if (sendOnly || piece != nullptr) {
        if (str2l(&value, piece, 0, 1024, 65535) != 0) {
            return -1;
        }
        *writePort = htons(static_cast<uint16_t>(value));
    }
    if (debug) {
        printf("option: UDP port: %d:%d\n", ntohs(*readPort), ntohs(*writePort));
    }
    return 0;
}

int getHost(struct in_addr *hostIpN, in_port_t *hostPort, char *optarg) {
    char buf[1024];
    if (!copyArgument(buf, optarg, "String is too large: %s\n")) {
        return -1;
    }
    char *piece = strtok(buf, ":/");
    // ":port" and "/port" keep the host and set only the port, as ":send"
    // does for -p; read as a host, "9000" would be the address 0.0.35.40.
    bool portOnly = optarg[0] == ':' || optarg[0] == '/';
    if (piece != nullptr && !portOnly) {
        struct in_addr ip = host2ip(piece);
        if (ip.s_addr == 0) {
            return -1;
        }
        *hostIpN = ip;
        piece = strtok(nullptr, ":/");
    }
    if (piece != nullptr) {
        if (piece[0] == '*') {
            *hostPort = 0;
        } else {
            long value;
            if (str2l(&value, piece, 0, 0, 65535) != 0) {
                return -1;
            }
            *hostPort = htons(static_cast<uint16_t>(value));
        }
    }
    if (debug) {
        printf("option: IP and Port: %s(0x%lX):%d\n", inet_ntoa(*hostIpN),
               static_cast<unsigned long>(hostIpN->s_addr), ntohs(*hostPort));
    }
    return 0;
}

int getSec(struct timeval *s, char *optarg, long maxSec) {
    char buf[1024];
    if (!copyArgument(buf, optarg, "String is too large: %s\n")) {
        return -1;
    }
    char *piece = strtok(buf, ".");
    long value;
    if (piece != nullptr) {
        if (str2l(&value, piece, 10, 0, maxSec) != 0) {
            return -1;
        }
        s->tv_sec = value;
    }
    piece = strtok(nullptr, ".");
    if (piece != nullptr) {
        size_t len = strlen(piece);
        if (len > 6) {
            return -1;
        }
        // The fraction stands left-aligned in six digits of microseconds:
        // "5" is 500000, "05" is 50000.
        char micro[7] = "000000";
        memcpy(micro, piece, len);
        if (str2l(&value, micro, 10, 0, 999999) != 0) {
            return -1;
        }
        s->tv_usec = value;
    }
    if (debug) {
        printf("option: timval: %ld.%06ld\n", static_cast<long>(s->tv_sec),
               static_cast<long>(s->tv_usec));
    }
    return 0;
}

int getEther(int *ether, char *optarg) {
    static const int speeds[] = {10000, 100000, 1000000};
    long code;
    if (str2l(&code, optarg, 10, 1, 3) != 0) {
        return -1;
    }
    *ether = speeds[code - 1];
    return 0;
}

// ---------------------------------------------------------------------------
// Applying one option

// Text after a number is ignored, as it always was ("-s 2M" is 2 kb/s), but
// no longer in silence: one warning line names what was taken.
bool optionWarnings = true;
const char *optionWarningPlace = "";

// The warning line up to what was taken; the caller ends it.
static bool startTrailingWarning(const Options *o, int letter, const char *arg,
                                 const char *end) {
    if (!optionWarnings || end == nullptr || *end == '\0') {
        return false;
    }
    const char *start = arg;
    while (*start == ' ' || (*start >= '\t' && *start <= '\r')) {
        ++start;
    }
    fprintf(stderr, "%s: warning: %s-%c %s: text after %.*s ignored", o->argv0,
            optionWarningPlace, letter, arg, static_cast<int>(end - start), start);
    return true;
}

static void warnTrailing(const Options *o, int letter, const char *arg, const char *end) {
    if (startTrailingWarning(o, letter, arg, end)) {
        fprintf(stderr, "\n");
    }
}

// Where a plain delay ("1", "0.25", ".5") ends in arg. What getSec makes of
// more than that is no plain reading ("0.05s" is 5 us), so the warning
// names the delay that was taken.
static const char *delayEnd(const char *arg) {
    const char *p = arg + strspn(arg, " \t\n\v\f\r");
    p += *p == '+' || *p == '-' ? 1 : 0;
    p += strspn(p, "0123456789");
    if (*p == '.') {
        ++p;
        p += strspn(p, "0123456789");
    }
    return p;
}

static void warnDelay(const Options *o, const char *arg) {
    if (startTrailingWarning(o, 'd', arg, delayEnd(arg))) {
        fprintf(stderr, ", delay %ld.%06ld s\n", static_cast<long>(o->delay.tv_sec),
                static_cast<long>(o->delay.tv_usec));
    }
}

static const char *numberEnd(const char *arg, int radix) {
    char *end = nullptr;
    strtol(arg, &end, radix);
    return end;
}

// A plain number within bounds; false when refused.
static bool numericOption(const Options *o, int letter, const char *arg, int radix, long min,
                          long max, long *value) {
    if (str2l(value, arg, radix, min, max) != 0) {
        return false;
    }
    warnTrailing(o, letter, arg, numberEnd(arg, radix));
    return true;
}

// A probability of the two-state model. 0 and 1 are refused as well as
// anything outside: at 1 the model's long-run share is infinite, and a
// probability of 1 to stay in the loss state would lose nothing at all.
static bool probabilityOption(const Options *o, int letter, const char *arg, float *value) {
    char *end = nullptr;
    float p = static_cast<float>(strtod(arg, &end));
    if (!(p > 0.0f && p < 1.0f)) {
        return false;
    }
    warnTrailing(o, letter, arg, end);
    *value = p;
    return true;
}

// The options that shape one link, in the command line's syntax.
static bool isLinkOption(int c) {
    return strchr("sdJeqBLCUOm", c) != nullptr;
}

// The trace of -i and -o under -z: the IPv4 line as getHost prints it, and
// a line of the same kind for an IPv6 address.
static void traceIpv4(struct in_addr ip, in_port_t port) {
    printf("option: IP and Port: %s(0x%lX):%d\n", inet_ntoa(ip),
           static_cast<unsigned long>(ip.s_addr), ntohs(port));
}

static void traceIpv6(const Endpoint *e, in_port_t port) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    if (hostText(text, sizeof text, e) != nullptr) {
        printf("option: IP and Port: [%s]:%d\n", text, ntohs(port));
    }
}

// -i: every address of the host is the source's; srceHostIpN is the first
// IPv4 one, or 0 when it has none.
static void applySource(Options *o, const HostArg *a) {
    if (a->hosts.count > 0) {
        o->srceHosts = a->hosts;
        const Endpoint *v4 = hostSetFirst(&a->hosts, AF_INET);
        o->srceHostIpN.s_addr = v4 != nullptr ? v4->v4.sin_addr.s_addr : 0;
    }
    if (a->portGiven) {
        o->srceHostPort = a->port;
    }
    if (!debug) {
        return;
    }
    if (o->srceHostIpN.s_addr != 0) {
        traceIpv4(o->srceHostIpN, o->srceHostPort);
    }
    // A port alone traces the IPv4 line it always did, not the whole set.
    if (a->hosts.count > 0 || o->srceHostIpN.s_addr == 0) {
        for (int i = 0; i < o->srceHosts.count; ++i) {
            if (endpointIsV6(&o->srceHosts.addrs[i])) {
                traceIpv6(&o->srceHosts.addrs[i], o->srceHostPort);
            }
        }
    }
}

// -o: one address, the host's first IPv4 one when it has any, so that a
// run over IPv4 sends where it always did. A destination needs a port:
// "*" (any) or 0 would make every send fail.
static bool applyDestination(Options *o, const HostArg *a) {
    if (a->hosts.count > 0) {
        const Endpoint *pick = hostSetFirst(&a->hosts, AF_INET);
        o->destAddr = pick != nullptr ? *pick : *hostSetFirst(&a->hosts, AF_INET6);
    }
    if (a->portGiven) {
        o->destHostPort = a->port;
    }
    setEndpointPort(&o->destAddr, o->destHostPort);
    o->destHostIpN.s_addr = endpointIsV4(&o->destAddr) ? o->destAddr.v4.sin_addr.s_addr : 0;
    if (debug) {
        if (endpointIsV4(&o->destAddr)) {
            traceIpv4(o->destHostIpN, o->destHostPort);
        } else {
            traceIpv6(&o->destAddr, o->destHostPort);
        }
    }
    return o->destHostPort != 0;
}

// Applies one option; false when its argument is refused, with the reason
// in *why when there is more to say than the option itself.
static bool applyOption(Options *o, int c, char *arg, const char **why = nullptr) {
    long value = 0;
    switch (c) {
        case 'p':
            return getPorts(&o->readPort, &o->writPort, arg) == 0;
        case 'i':
        case 'o': {
            HostArg parsed;
            const char *reason = nullptr;
            if (parseHostArg(arg, &parsed, &reason) != 0) {
                // IPv4's forms are refused with the lines they always had:
                // getHost's own for a text too long, then the option alone.
                // Only a name whose addresses are all of an unusable family
                // says why, since nothing said so before.
                if (hostArgIpv4Form(arg) && !hostArgUnusableFamily(reason)) {
                    if (strlen(arg) > 1023) {
                        fprintf(stderr, "String is too large: %s\n", arg);
                    }
                    reason = nullptr;
                }
                if (why != nullptr) {
                    *why = reason;
                }
                return false;
            }
            if (c == 'i') {
                applySource(o, &parsed);
                return true;
            }
            return applyDestination(o, &parsed);
        }
        case 'd':
            if (getSec(&o->delay, arg, 10) != 0) {
                return false;
            }
            warnDelay(o, arg);
            return true;
        case 'e':
            if (getEther(&o->ether, arg) != 0) {
                return false;
            }
            warnTrailing(o, c, arg, numberEnd(arg, 10));
            return true;
        case 's':
            if (!numericOption(o, c, arg, 10, 1, 50000, &value)) {
                return false;
            }
            // The later of -s and --rate sets the link's speed.
            o->speed = static_cast<uint32_t>(value);
            o->rateGiven = false;
            return true;
        case 'q':
            if (!numericOption(o, c, arg, 0, 1, MAX_QUEUE_BUFFER, &value)) {
                return false;
            }
            o->inQBufSize = static_cast<int>(value);
            return true;
        case 'B':
            if (!numericOption(o, c, arg, 10, 0, 99999, &value)) {
                return false;
            }
            o->bitError = static_cast<int>(value);
            return true;
        case 'L':
        case 'O':
        case 'J':
            if (!numericOption(o, c, arg, 10, 0, 99, &value)) {
                return false;
            }
            (c == 'L'   ? o->randomLoss
             : c == 'O' ? o->outOfOrder
                        : o->jitter) = static_cast<int>(value);
            // The later of -L and --loss holds, and of -J and --jitter.
            o->lossFineGiven = c == 'L' ? false : o->lossFineGiven;
            o->netemLossHolds = c == 'L' ? false : o->netemLossHolds;
            o->jitterUs = c == 'J' ? 0 : o->jitterUs;
            return true;
        case 'C':
            return probabilityOption(o, c, arg, &o->gilCondLoss);
        case 'U':
            return probabilityOption(o, c, arg, &o->gilUncondLoss);
        case 'm':
            o->calcMode = 1;
            return true;
        case 'v':
            o->verbose += 1;
            return true;
        case 'z':
            debug = 1;
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// The link options that only have long names

enum { LONG_QUEUE = 300, LONG_RATE, LONG_OVERHEAD, LONG_MAX_MEMORY };
enum { LONG_TRACE = 310, LONG_TRACE_ONCE };
enum { LONG_NETEM = 392, LONG_JITTER_REORDERS };

static const char *longLinkName(int c) {
    switch (c) {
        case LONG_QUEUE:
            return "queue";
        case LONG_RATE:
            return "rate";
        case LONG_OVERHEAD:
            return "overhead";
        case LONG_MAX_MEMORY:
            return "max-memory";
        case LONG_TRACE:
            return "trace";
        case LONG_TRACE_ONCE:
            return "trace-once";
        case LONG_NETEM:
            return "netem";
        case LONG_JITTER_REORDERS:
            return "jitter-reorders";
        default:
            return faultOptionName(c);
    }
}

static bool isLongLinkOption(int c) {
    return longLinkName(c) != nullptr;
}

// kb/s for the code that reads the speed, rounded, never below 1 kb/s; the
// exact rate stays in o->rate.
static uint32_t speedOfRate(const Rate &rate) {
    uint64_t kbps = (rate.millibitsPerSecond + 500000) / 1000000;
    return static_cast<uint32_t>(kbps < 1 ? 1 : kbps);
}

// A whole number of bytes with nothing after it.
static bool overheadOption(const char *arg, int *overhead, std::string *why) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(arg, &end, 10);
    if (*arg == '\0' || end == arg || *end != '\0' || errno != 0 || value < kOverheadMin ||
        value > kOverheadMax) {
        *why = "the overhead is a whole number of bytes from " + std::to_string(kOverheadMin) +
               " to " + std::to_string(kOverheadMax);
        return false;
    }
    *overhead = static_cast<int>(value);
    return true;
}

// Set by a --trace refused: its line is "FILE:LINE: reason" (or the file's
// error), said alone rather than as an invalid option, and a file that
// cannot be read ends the run as a failure at start-up would.
static bool traceFileRefused;
static bool traceFileUnreadable;

// --trace puts the link in the queue model, whose queue is unbounded unless
// --queue bounds it; --trace-once goes with a trace.
static bool traceOption(Options *o, int c, const char *text, std::string *why) {
    if (c == LONG_TRACE_ONCE) {
        o->traceOnce = true;
        return true;
    }
    bool unreadable = false;
    const Trace *t = *text == '\0' ? nullptr : traceLoadKept(text, why, &unreadable);
    if (t == nullptr) {
        traceFileRefused = *text != '\0';
        traceFileUnreadable = unreadable;
        if (*text == '\0') {
            *why = "a trace file must be named";
        }
        return false;
    }
    o->trace = t;
    o->queueModel = true;
    return true;
}

// A netem qdisc is a queue: its rate, slots and limit put the link in the
// queue model, and its rate is the link's, as --rate's would be (the later
// of the two wins).
// A rate that came as netem's, written as tc would show it: the largest
// decimal unit that holds it whole ("10mbit"), else in bits a second.
static void writeRateText(Rate *rate) {
    const uint64_t millibits = rate->millibitsPerSecond;
    static const struct {
        uint64_t millibits;
        const char *unit;
    } units[] = {{1000000000000ULL, "gbit"}, {1000000000ULL, "mbit"}, {1000000ULL, "kbit"}};
    for (const auto &u : units) {
        if (millibits % u.millibits == 0) {
            snprintf(rate->written, sizeof rate->written, "%llu%s",
                     static_cast<unsigned long long>(millibits / u.millibits), u.unit);
            return;
        }
    }
    snprintf(rate->written, sizeof rate->written, "%sbit", bitsPerSecondText(millibits).c_str());
}

static void netemQueueOptions(Options *o, const NetemSettings &n) {
    if (n.rate.millibitsPerSecond != 0) {
        Rate rate{};
        rate.millibitsPerSecond = n.rate.millibitsPerSecond;
        writeRateText(&rate);
        o->rateGiven = true;
        o->rate = rate;
        o->speed = speedOfRate(rate);
    }
    if (n.rate.millibitsPerSecond != 0 || n.slot.kind != NetemSlotKind::None || n.limitGiven) {
        o->queueModel = true;
    }
}

// A netem argument list, read whole. The settings it gives are kept for the
// run's life (keptNetemSettings), since set and the schedule copy settings
// by value.
static bool netemOption(Options *o, const char *text, std::string *why) {
    NetemSettings parsed;
    if (parseNetem(text, &parsed, why) != 0 || !netemTableReady(parsed, why)) {
        return false;
    }
    if (!slotSettingsUsable(parsed.slot, why)) {
        return false;
    }
    o->netem = keptNetemSettings(parsed);
    applyNetemSettings(o);
    netemQueueOptions(o, parsed);
    return true;
}

// What was given in one option string or command line, for the options a
// trace cannot stand beside.
struct TraceGiven {
    bool trace;
    bool once;
    bool rate;  // --rate
    bool speed; // -s
    bool arrival; // -m
};

static void noteGiven(TraceGiven *g, int c) {
    g->trace |= c == LONG_TRACE;
    g->once |= c == LONG_TRACE_ONCE;
    g->rate |= c == LONG_RATE;
    g->speed |= c == 's';
    g->arrival |= c == 'm';
}

// The reason a set of options is refused for its trace, or empty. A later
// -s or --rate (in a set, or in --return's words) takes the link off the
// trace; a trace given again runs once only if told so again.
static std::string traceConflict(Options *o, const TraceGiven &g) {
    if (g.trace && (g.rate || g.speed || g.arrival)) {
        std::string named;
        for (const char *n : {g.rate ? "--rate" : "", g.speed ? "-s" : "", g.arrival ? "-m" : ""}) {
            if (*n != '\0') {
                named += std::string(named.empty() ? "" : ", ") + n;
            }
        }
        return "--trace sets the link's capacity: it cannot go with " + named;
    }
    if (g.trace) {
        o->traceOnce = g.once;
    } else if (g.rate || g.speed) {
        o->trace = nullptr;
        o->traceOnce = false;
    }
    if (o->traceOnce && o->trace == nullptr) {
        return "--trace-once needs --trace";
    }
    return "";
}

// Applies one of them; false with the reason in *why when refused.
static bool applyLongLinkOption(Options *o, int c, const char *arg, std::string *why) {
    const char *text = arg != nullptr ? arg : "";
    switch (c) {
        case LONG_QUEUE: {
            QueueSettings settings;
            if (parseQueueSettings(text, &settings, why) != 0) {
                return false;
            }
            o->queueModel = true;
            o->queue = settings;
            return true;
        }
        case LONG_RATE: {
            Rate rate;
            if (parseRate(text, &rate, why) != 0) {
                return false;
            }
            o->rateGiven = true;
            o->rate = rate;
            o->speed = speedOfRate(rate);
            return true;
        }
        case LONG_OVERHEAD:
            return overheadOption(text, &o->overhead, why);
        case LONG_MAX_MEMORY: {
            uint64_t bytes = 0;
            if (parseMemorySize(text, &bytes, why) != 0) {
                return false;
            }
            o->maxMemory = bytes;
            return true;
        }
        case LONG_TRACE:
        case LONG_TRACE_ONCE:
            return traceOption(o, c, text, why);
        case LONG_NETEM:
            return netemOption(o, text, why);
        case LONG_JITTER_REORDERS:
            o->jitterReorders = true;
            return true;
        default:
            return applyFaultOption(o, c, text, why);
    }
}

// The queue model starts each datagram on the link when the link is free;
// -m's passage counted from the arrival has no place in it.
static const char *const kArrivalModeRefused =
    "the queue model starts each datagram when the link is free, so -m has no meaning there";

static bool arrivalModeConflict(const Options *o) {
    return o->queueModel && o->calcMode == 1;
}

// -U alone changes nothing: the two-state model runs only with -C.
static void warnUnusedUncond(const Options *o, const char *where) {
    if (optionWarnings && o->gilUncondLoss != 0 && o->gilCondLoss == 0) {
        fprintf(stderr, "%s: warning: %s-U needs -C\n", o->argv0, where);
    }
}

// ---------------------------------------------------------------------------
// The link options in one string

enum { LONG_RETURN = 256, LONG_SEED, LONG_LOG, LONG_PCAP, LONG_JSON, LONG_SCHEDULE };
enum { LONG_MAX_FLOWS = 320, LONG_FLOW_TIMEOUT, LONG_FLOW_PORTS, LONG_ANY_SERVER_PORT };
enum { LONG_INTERVAL = 340, LONG_HELP, LONG_VERSION };
enum { LONG_CONTROL = 360, LONG_CONTROL_TOKEN };
// 380..389 are the faults' own (faults.h).
enum { LONG_LINK_LOG = 390 };
enum { LONG_PRECISE = 430, LONG_REALTIME };

RunOptions runOptions;

// A seed is any 32-bit unsigned number, in decimal, with nothing after it.
static bool seedOption(const char *arg, unsigned *seed) {
    if (arg == nullptr || *arg < '0' || *arg > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(arg, &end, 10);
    if (errno != 0 || *end != '\0' || value > 4294967295ULL) {
        return false;
    }
    *seed = static_cast<unsigned>(value);
    return true;
}

// A file name for one of the run's records: anything but empty.
static bool pathOption(const char *arg, const char **path) {
    if (arg == nullptr || *arg == '\0') {
        return false;
    }
    *path = arg;
    return true;
}

static int rejectedLong(Options *o, const char *name, const char *arg, const char *why = nullptr) {
    fprintf(stderr, "%s: Invalid option: --%s=%s%s%s\n\n", o->argv0, name, arg != nullptr ? arg : "",
            why != nullptr ? ": " : "", why != nullptr ? why : "");
    usage(o->argv0);
    return 1;
}

// Decimal digits and nothing else: str2l alone would take "2.5" as 2.
static bool allDigits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// --max-flows=N: a whole number from 1.
static bool maxFlowsOption(const char *arg, uint32_t *maxFlows, std::string *why) {
    long value = 0;
    if (!allDigits(arg) || str2l(&value, arg, 10, 0, 1000000) != 0) {
        *why = "a whole number of flows, 1 to 1000000";
        return false;
    }
    if (value == 0) {
        *why = "at least one flow";
        return false;
    }
    *maxFlows = static_cast<uint32_t>(value);
    return true;
}

// --flow-timeout=SECONDS: more than nothing, a day at most, to the
// millisecond.
static bool flowTimeoutOption(const char *arg, int64_t *timeoutNs, std::string *why) {
    static const char *const range = "seconds, more than 0 and at most 86400";
    char *end = nullptr;
    errno = 0;
    double seconds = arg[0] >= '0' && arg[0] <= '9' ? strtod(arg, &end) : -1.0;
    if (end == nullptr || *end != '\0' || errno != 0 || !(seconds >= 0.0) || seconds > 86400.0) {
        *why = range;
        return false;
    }
    int64_t ns = static_cast<int64_t>(seconds * 1e3 + 0.5) * 1000000;
    if (ns <= 0) {
        *why = range;
        return false;
    }
    *timeoutNs = ns;
    return true;
}

// --flow-ports=LOW-HIGH: the ports the flows after the first are bound to.
static bool flowPortsOption(const char *arg, FlowSettings *f, std::string *why) {
    const char *dash = strchr(arg, '-');
    long low = 0;
    long high = 0;
    if (dash == nullptr || !allDigits(std::string(arg, dash)) || !allDigits(dash + 1) ||
        str2l(&low, std::string(arg, dash).c_str(), 10, 1, 65535) != 0 ||
        str2l(&high, dash + 1, 10, 1, 65535) != 0) {
        *why = "two ports LOW-HIGH, each 1 to 65535";
        return false;
    }
    if (low > high) {
        *why = "the first port is above the last";
        return false;
    }
    f->portLow = static_cast<uint16_t>(low);
    f->portHigh = static_cast<uint16_t>(high);
    return true;
}

// The run's own ports cannot be a flow's too.
static bool flowPortsClear(const Options *o, const FlowSettings *f) {
    if (f->portLow == 0) {
        return true;
    }
    for (in_port_t p : {o->readPort, o->writPort}) {
        uint16_t port = ntohs(p);
        if (port >= f->portLow && port <= f->portHigh) {
            return false;
        }
    }
    return true;
}

static bool flowOption(int c, const char *arg, std::string *why) {
    FlowSettings *f = &runOptions.flows;
    switch (c) {
        case LONG_MAX_FLOWS:
            return maxFlowsOption(arg, &f->maxFlows, why);
        case LONG_FLOW_TIMEOUT:
            return flowTimeoutOption(arg, &f->timeoutNs, why);
        case LONG_FLOW_PORTS:
            return flowPortsOption(arg, f, why);
        default:
            f->anyServerPort = true;
            return true;
    }
}

static const char *flowOptionName(int c) {
    static const char *const names[] = {"max-flows", "flow-timeout", "flow-ports",
                                        "any-server-port"};
    return names[c - LONG_MAX_FLOWS];
}

// Splits opts at blanks into words behind a program name, for getopt.
// Quotes, single or double, keep blanks in a word and are taken out, as a
// shell takes them: --netem='delay 10ms loss 1%' is one word. *open is set
// when a quote is left unclosed.
static std::vector<std::string> wordsOf(const char *opts, bool *open) {
    std::vector<std::string> words;
    std::string word;
    char quote = '\0';
    bool quoted = false;  // the word had quotes, so even an empty one is a word
    for (const char *p = opts;; ++p) {
        if (quote != '\0' && *p != '\0') {
            if (*p == quote) {
                quote = '\0';
            } else {
                word += *p;
            }
            continue;
        }
        if (*p == '\'' || *p == '"') {
            quote = *p;
            quoted = true;
            continue;
        }
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            if (!word.empty() || quoted) {
                words.push_back(word);
                word.clear();
                quoted = false;
            }
            if (*p == '\0') {
                *open = quote != '\0';
                break;
            }
        } else {
            word += *p;
        }
    }
    return words;
}

// The long link options, the same words on the command line and in opts.
static const struct option linkLongOptions[] = {
    {"queue", required_argument, nullptr, LONG_QUEUE},
    {"rate", required_argument, nullptr, LONG_RATE},
    {"overhead", required_argument, nullptr, LONG_OVERHEAD},
    {"max-memory", required_argument, nullptr, LONG_MAX_MEMORY},
    {"trace", required_argument, nullptr, LONG_TRACE},
    {"trace-once", no_argument, nullptr, LONG_TRACE_ONCE},
    {"netem", required_argument, nullptr, LONG_NETEM},
    {"jitter-reorders", no_argument, nullptr, LONG_JITTER_REORDERS},
    {"loss", required_argument, nullptr, LONG_LOSS},
    {"jitter", required_argument, nullptr, LONG_JITTER},
    {"delay", required_argument, nullptr, LONG_DELAY},
    {"drop", required_argument, nullptr, LONG_DROP},
    {"mtu", required_argument, nullptr, LONG_MTU},
    {"max-loss-run", required_argument, nullptr, LONG_MAX_LOSS_RUN},
    {nullptr, 0, nullptr, 0},
};

// Applies opts to a copy of *o and reports the first refusal in why, as the
// command line's "Invalid option" line would name it.
int parseLinkOptions(Options *o, const char *opts, char *why, size_t whyLen) {
    bool open = false;
    std::vector<std::string> words = wordsOf(opts, &open);
    if (open) {
        snprintf(why, whyLen, "Invalid option: a quote is not closed: %s",
                 quotedText(opts).c_str());
        return -1;
    }
    // Quotes can hold what blanks would split: a line break or another
    // control byte in a word would break the one-line refusal that names it.
    for (const std::string &w : words) {
        for (unsigned char ch : w) {
            if (ch < 0x20 || ch == 0x7f) {
                snprintf(why, whyLen, "Invalid option: a control character in a word: %s",
                         quotedText(opts).c_str());
                return -1;
            }
        }
    }
    std::vector<char *> argv;
    std::string name = o->argv0;
    argv.push_back(&name[0]);
    for (std::string &w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;

    Options changed = *o;
    int savedOpterr = opterr;
    opterr = 0;
    optind = 0;
    int result = 0;
    int c;
    TraceGiven given{};
    traceFileRefused = false;
    // '+': words stay where they stand, so a stray word is named where it is.
    while ((c = getopt_long(argc, argv.data(), "+:s:d:J:e:q:B:L:C:U:O:m", linkLongOptions,
                            nullptr)) != -1) {
        if (c == '?' || c == ':') {
            // A long option has no letter to name: the word names it.
            if (optopt == 0 || optopt == '-' || isLongLinkOption(optopt)) {
                // getopt_long has stepped past the word it refused.
                const char *word = "--";
                int at = optind - 1;
                if (at >= 1 && at < argc && strncmp(argv[static_cast<size_t>(at)], "--", 2) == 0) {
                    word = argv[static_cast<size_t>(at)];
                } else {
                    for (const std::string &w : words) {
                        if (w.compare(0, 2, "--") == 0) {
                            word = w.c_str();
                            break;
                        }
                    }
                }
                snprintf(why, whyLen, "Invalid option: %s", word);
            } else {
                snprintf(why, whyLen, "Invalid option: -%c", optopt);
            }
            result = -1;
            break;
        }
        noteGiven(&given, c);
        if (isLongLinkOption(c)) {
            std::string reason;
            if (!applyLongLinkOption(&changed, c, optarg, &reason)) {
                if (traceFileRefused) {
                    snprintf(why, whyLen, "%s", reason.c_str());
                    result = traceFileUnreadable ? kTraceUnreadable : kTraceRefused;
                } else {
                    snprintf(why, whyLen, "Invalid option: --%s=%s: %s", longLinkName(c),
                             optarg != nullptr ? optarg : "", reason.c_str());
                    result = -1;
                }
                break;
            }
            continue;
        }
        if (c == 'd') {
            // A delay here replaces the one copied in whole: "-d 1" is one
            // second, not one second and the copy's fraction.
            changed.delay.tv_sec = 0;
            changed.delay.tv_usec = 0;
        }
        if (!isLinkOption(c) || !applyOption(&changed, c, optarg)) {
            snprintf(why, whyLen, "Invalid option: -%c %s", c, optarg != nullptr ? optarg : "");
            result = -1;
            break;
        }
    }
    // "--" ends the options on a command line; here it would only hide
    // what follows it.
    for (int i = 1; result == 0 && i < argc; ++i) {
        if (strcmp(argv[static_cast<size_t>(i)], "--") == 0) {
            snprintf(why, whyLen, "Invalid option: --");
            result = -1;
        }
    }
    if (result == 0 && optind < argc) {
        snprintf(why, whyLen, "Invalid option: %s", argv[static_cast<size_t>(optind)]);
        result = -1;
    }
    if (result == 0) {
        std::string conflict = traceConflict(&changed, given);
        if (!conflict.empty()) {
            snprintf(why, whyLen, "Invalid option: %s", conflict.c_str());
            result = -1;
        }
    }
    if (result == 0 && arrivalModeConflict(&changed)) {
        snprintf(why, whyLen, "Invalid option: -m: %s", kArrivalModeRefused);
        result = -1;
    }
    opterr = savedOpterr;
    if (result == 0) {
        *o = changed;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The command line

static int rejected(Options *o, int letter, const char *arg, const char *why = nullptr) {
    fprintf(stderr, "%s: Invalid option: -%c %s%s%s\n\n", o->argv0, letter, arg,
            why != nullptr ? ": " : "", why != nullptr ? why : "");
    usage(o->argv0);
    return 1;
}

// Whether ip is one of this machine's own: the receive socket is bound to
// any address, so each of them reaches it.
static bool ownAddress(struct in_addr ip) {
    uint32_t host = ntohl(ip.s_addr);
    if (host == INADDR_ANY || (host >> 24) == 127) {
        return true;
    }
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return false;
    }
    bool own = false;
    for (struct ifaddrs *a = all; a != nullptr && !own; a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            const struct sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
            own = in->sin_addr.s_addr == ip.s_addr;
        }
    }
    freeifaddrs(all);
    return own;
}

// The same for IPv6: ::, ::1 and the interfaces' addresses, a link-local
// one on its own interface only.
static bool ownAddress6(const Endpoint *e) {
    const struct in6_addr *ip = &e->v6.sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(ip) || IN6_IS_ADDR_LOOPBACK(ip)) {
        return true;
    }
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return false;
    }
    bool own = false;
    for (struct ifaddrs *a = all; a != nullptr && !own; a = a->ifa_next) {
        Endpoint mine;
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6 &&
            endpointFrom(&mine, a->ifa_addr, sizeof(struct sockaddr_in6))) {
            own = sameHost(&mine, e);
        }
    }
    freeifaddrs(all);
    return own;
}

static bool ownHost(const Endpoint *e) {
    return endpointIsV4(e) ? ownAddress(e->v4.sin_addr) : endpointIsV6(e) && ownAddress6(e);
}

// A destination that is the receive socket itself would take back every
// datagram sent, and send it again.
static int refuseOwnDestination(Options *o, const char *destArg) {
    if (o->destHostPort != o->readPort || !ownHost(&o->destAddr)) {
        return 0;
    }
    std::string named;
    if (destArg != nullptr) {
        named = destArg;
    } else {
        char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
        if (hostText(host, sizeof host, &o->destAddr) == nullptr) {
            host[0] = '\0';
        }
        named = endpointIsV6(&o->destAddr) ? "[" + std::string(host) + "]" : std::string(host);
        named += ":" + std::to_string(ntohs(o->destHostPort));
    }
    fprintf(stderr, "%s: Invalid option: -o %s: the destination is %s's own receive port\n\n",
            o->argv0, named.c_str(), o->argv0);
    usage(o->argv0);
    return 1;
}

// --control and --control-token: the address taken, the token readable.
static bool controlOptionsRefused(Options *o) {
    const char *address = runOptions.controlAddress;
    const char *tokenPath = runOptions.controlTokenPath;
    if (address != nullptr) {
        std::string why = controlAddressRefusal(address, tokenPath != nullptr);
        if (!why.empty()) {
            return rejectedLong(o, "control", address, why.c_str()) != 0;
        }
    }
    if (tokenPath != nullptr) {
        std::string token;
        std::string why = "a token is for --control";
        if (address == nullptr || !readControlToken(tokenPath, &token, &why)) {
            return rejectedLong(o, "control-token", tokenPath, why.c_str()) != 0;
        }
    }
    return false;
}

// The command line's own long options, with the link's from the table opts
// shares in their midst, so that a link option is written down once; the
// order is the one the command line always had.
static const struct option leadingLongOptions[] = {
    {"return", optional_argument, nullptr, LONG_RETURN},
    {"seed", required_argument, nullptr, LONG_SEED},
    {"log", required_argument, nullptr, LONG_LOG},
    {"pcap", required_argument, nullptr, LONG_PCAP},
    {"json", required_argument, nullptr, LONG_JSON},
    {"schedule", required_argument, nullptr, LONG_SCHEDULE},
};

static const struct option trailingLongOptions[] = {
    {"max-flows", required_argument, nullptr, LONG_MAX_FLOWS},
    {"flow-timeout", required_argument, nullptr, LONG_FLOW_TIMEOUT},
    {"flow-ports", required_argument, nullptr, LONG_FLOW_PORTS},
    {"any-server-port", no_argument, nullptr, LONG_ANY_SERVER_PORT},
    {"interval", required_argument, nullptr, LONG_INTERVAL},
    {"help", no_argument, nullptr, LONG_HELP},
    {"version", no_argument, nullptr, LONG_VERSION},
    {"control", required_argument, nullptr, LONG_CONTROL},
    {"control-token", required_argument, nullptr, LONG_CONTROL_TOKEN},
    {"link-log", required_argument, nullptr, LONG_LINK_LOG},
    {"precise", no_argument, nullptr, LONG_PRECISE},
    {"realtime", no_argument, nullptr, LONG_REALTIME},
    {nullptr, 0, nullptr, 0},
};

static std::vector<struct option> commandLongOptions() {
    std::vector<struct option> all(std::begin(leadingLongOptions), std::end(leadingLongOptions));
    for (const struct option *l = linkLongOptions; l->name != nullptr; ++l) {
        all.push_back(*l);
    }
    all.insert(all.end(), std::begin(trailingLongOptions), std::end(trailingLongOptions));
    return all;
}

int parseArguments(Options *o, int argc, char **argv) {
    // A fresh scan each call, whatever getopt saw before.
    optind = 0;
    returnOn = false;
    memset(&runOptions, 0, sizeof runOptions);
    runOptions.flows.maxFlows = DEFAULT_MAX_FLOWS;
    runOptions.flows.timeoutNs = int64_t{DEFAULT_FLOW_TIMEOUT_S} * 1000000000;
    const char *flowOptionGiven = nullptr;
    std::string returnOpts;
    const char *destArg = nullptr;
    TraceGiven given{};
    static const std::vector<struct option> longOptions = commandLongOptions();
    int c;
    while ((c = getopt_long(argc, argv, "p:i:o:d:s:e:q:B:L:C:U:O:J:mvhz", longOptions.data(),
                            nullptr)) != -1) {
        noteGiven(&given, c);
        if (c == LONG_RETURN) {
            // Applied once the whole command line has been read: the return
            // link starts as a copy of the forward link's final settings.
            returnOn = true;
            returnOpts = optarg != nullptr ? optarg : "";
            continue;
        }
        if (c == LONG_SEED) {
            if (!seedOption(optarg, &runOptions.seed)) {
                return rejectedLong(o, "seed", optarg);
            }
            runOptions.seedGiven = true;
            continue;
        }
        if (c >= LONG_LOG && c <= LONG_SCHEDULE) {
            static const char *const names[] = {"log", "pcap", "json", "schedule"};
            const char **paths[] = {&runOptions.logPath, &runOptions.pcapPath, &runOptions.jsonPath,
                                    &runOptions.schedulePath};
            size_t which = static_cast<size_t>(c - LONG_LOG);
            if (!pathOption(optarg, paths[which])) {
                return rejectedLong(o, names[which], optarg);
            }
            continue;
        }
        if (c == LONG_PRECISE || c == LONG_REALTIME) {
            (c == LONG_PRECISE ? runOptions.precise : runOptions.realtime) = true;
            continue;
        }
        if (c == LONG_LINK_LOG) {
            if (!pathOption(optarg, &runOptions.linkLogPath)) {
                return rejectedLong(o, "link-log", optarg);
            }
            continue;
        }
        if (c == LONG_INTERVAL) {
            std::string reason;
            if (!intervalOption(optarg, &runOptions.intervalNs, &reason)) {
                return rejectedLong(o, "interval", optarg, reason.c_str());
            }
            continue;
        }
        if (c == LONG_HELP || c == LONG_VERSION) {
            // Asked for, not refused: the answer and a plain exit.
            if (c == LONG_HELP) {
                printHelp(o->argv0);
            } else {
                printVersion();
            }
            return ARGUMENTS_ANSWERED;
        }
        if (c == LONG_CONTROL || c == LONG_CONTROL_TOKEN) {
            // Checked once the whole line is read: an address off loopback
            // is taken only with a token, given before or after it.
            (c == LONG_CONTROL ? runOptions.controlAddress : runOptions.controlTokenPath) = optarg;
            continue;
        }
        if (c >= LONG_MAX_FLOWS && c <= LONG_ANY_SERVER_PORT) {
            std::string reason;
            if (!flowOption(c, optarg, &reason)) {
                return rejectedLong(o, flowOptionName(c), optarg, reason.c_str());
            }
            flowOptionGiven = flowOptionName(c);
            continue;
        }
        if (isLongLinkOption(c)) {
            std::string reason;
            traceFileRefused = false;
            if (!applyLongLinkOption(o, c, optarg, &reason)) {
                if (traceFileRefused) {
                    fprintf(stderr, "%s: %s\n", o->argv0, reason.c_str());
                    return traceFileUnreadable ? ARGUMENTS_FAILED : 1;
                }
                return rejectedLong(o, longLinkName(c), optarg, reason.c_str());
            }
            continue;
        }
        if (c == 'h' || c == '?' || c == ':') {
            // -h, and whatever getopt itself rejected after its own line.
            usage(o->argv0);
            return 1;
        }
        const char *why = nullptr;
        if (!applyOption(o, c, optarg, &why)) {
            return rejected(o, c, optarg, why);
        }
        destArg = c == 'o' ? optarg : destArg;
    }
    // getopt puts the words that are no options last, in their order: the
    // first of them is the one out of place.
    if (optind != argc) {
        fprintf(stderr, "%s: Invalid option: %s\n\n", o->argv0, argv[optind]);
        usage(o->argv0);
        return 1;
    }
    if (refuseOwnDestination(o, destArg) != 0) {
        return 1;
    }
    if (controlOptionsRefused(o)) {
        return 1;
    }
    if (!flowPortsClear(o, &runOptions.flows)) {
        fprintf(stderr, "%s: Invalid option: --flow-ports=%u-%u: holds a port of -p\n\n", o->argv0,
                runOptions.flows.portLow, runOptions.flows.portHigh);
        usage(o->argv0);
        return 1;
    }
    if (flowOptionGiven != nullptr && !returnOn) {
        fprintf(stderr, "%s: warning: --%s: a run has flows only with --return; ignored\n",
                o->argv0, flowOptionGiven);
    }
    std::string conflict = traceConflict(o, given);
    if (!conflict.empty()) {
        fprintf(stderr, "%s: Invalid option: %s\n", o->argv0, conflict.c_str());
        return 1;
    }
    if (arrivalModeConflict(o)) {
        fprintf(stderr, "%s: Invalid option: -m: %s\n\n", o->argv0, kArrivalModeRefused);
        usage(o->argv0);
        return 1;
    }
    warnUnusedUncond(o, "");
    if (returnOn) {
        Options *back = &retLink.settings;
        *back = *o;
        char why[1100];
        optionWarningPlace = "--return: ";
        int parsed = parseLinkOptions(back, returnOpts.c_str(), why, sizeof why);
        optionWarningPlace = "";
        if (parsed == kTraceRefused || parsed == kTraceUnreadable) {
            fprintf(stderr, "%s: --return: %s\n", o->argv0, why);
            return parsed == kTraceUnreadable ? ARGUMENTS_FAILED : 1;
        }
        if (parsed != 0) {
            fprintf(stderr, "%s: %s\n\n", o->argv0, why);
            usage(o->argv0);
            return 1;
        }
        if (returnOpts.find("-U") != std::string::npos) {
            warnUnusedUncond(back, "--return: ");
        }
    }
    return 0;
}

int parseCmdLine(Options *o, int argc, char **argv) {
    int parsed = parseArguments(o, argc, argv);
    if (parsed != 0) {
        exit(parsed == ARGUMENTS_ANSWERED ? 0 : parsed == ARGUMENTS_FAILED ? 255 : 1);
    }
    return 0;
}
