// What the operator sees at the start and at the end of a run: the banner
// with the link and its settings, and the report of each direction.
#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>
#include <string>

#include "baselib.h"
#include "clock.h"
#include "control.h"
#include "flows.h"
#include "hostarg.h"
#include "linkfigures.h"
#include "netemlink.h"
#include "queuepath.h"
#include "queuesettings.h"
#include "rate.h"
#include "runlog.h"
#include "tarvic.h"
#include "trace.h"
#include "tarvic_internal.h"
#include "units.h"

// The address as text; the dotted form when the named form does not fit.
static const char *addrText(char *text, size_t len, struct sockaddr_in *addr) {
    if (addr2str(text, len, addr) != nullptr) {
        return text;
    }
    if (addr->sin_port != 0) {
        snprintf(text, len, "%s/%d", inet_ntoa(addr->sin_addr), ntohs(addr->sin_port));
    } else {
        snprintf(text, len, "%s/*****", inet_ntoa(addr->sin_addr));
    }
    return text;
}

// The source as the banner shows it: from srceHostIpN, as it always was,
// when its host has an IPv4 address, else "[addr]/port" of its first IPv6 one.
static const char *sourceText(char *text, size_t len, Options *o) {
    const Endpoint *v6 = hostSetFirst(&o->srceHosts, AF_INET6);
    if (hostSetFirst(&o->srceHosts, AF_INET) == nullptr && v6 != nullptr) {
        Endpoint e = *v6;
        setEndpointPort(&e, o->srceHostPort);
        if (endpointText(text, len, &e) != nullptr) {
            return text;
        }
    }
    struct sockaddr_in source;
    setSockAddr(&source, &o->srceHostIpN, o->srceHostPort);
    return addrText(text, len, &source);
}

// The destination likewise: an IPv6 one as "[addr]/port".
static const char *destText(char *text, size_t len, Options *o) {
    if (endpointIsV6(&o->destAddr) && endpointText(text, len, &o->destAddr) != nullptr) {
        return text;
    }
    struct sockaddr_in dest;
    setSockAddr(&dest, &o->destHostIpN, o->destHostPort);
    return addrText(text, len, &dest);
}

// The banner's text of a delay and of a probability. The report for
// machines writes the numbers of these texts, so that the two agree to the
// last digit rather than the report showing what single precision makes of
// the value (0.30000001192092896 for 0.3).
typedef struct shown_s {
    char text[64];
} Shown;

static Shown shownDelay(const struct timeval &delay) {
    Shown s;
    snprintf(s.text, sizeof s.text, "%ld.%06ld", static_cast<long>(delay.tv_sec),
             static_cast<long>(delay.tv_usec));
    return s;
}

static Shown shownProbability(float p) {
    Shown s;
    snprintf(s.text, sizeof s.text, "%f", static_cast<double>(p));
    return s;
}

// The number a text of digits reads as, in double precision.
static double asNumberText(const std::string &text) {
    return strtod(text.c_str(), nullptr);
}

// The number a shown text reads as: the same digits, in double precision.
static double asNumber(const Shown &s) {
    return strtod(s.text, nullptr);
}

// The rate a link runs at: as --rate gave it, or -s's kb/s as a rate.
static Rate linkRate(const Options *o) {
    if (o->rateGiven) {
        return o->rate;
    }
    Rate r;
    memset(&r, 0, sizeof r);
    r.millibitsPerSecond = static_cast<uint64_t>(o->speed) * 1000000;
    snprintf(r.written, sizeof r.written, "%lukbit", static_cast<unsigned long>(o->speed));
    return r;
}

// netem's limit, when its line gives one: it counts every datagram held,
// the delay line's too, where the queue's own limits count only the waiting.
static std::string netemLimitText(const Options *o) {
    if (o->netem == nullptr || !o->netem->limitGiven) {
        return "";
    }
    return ", netem limit " + std::to_string(o->netem->limitPackets) + " (every datagram held)";
}

// The queue model's own line: its discipline and limits, and what it counts.
static std::string queueModelText(const Options *o) {
    std::string settings = queueSettingsText(o->queue);
    size_t comma = settings.find(',');
    if (comma != std::string::npos) {
        settings.insert(comma + 1, " ");
    }
    return settings + " (waiting for the link)" + netemLimitText(o) + ", wire overhead " +
           std::to_string(o->overhead) + " bytes, memory ceiling " +
           std::to_string(o->maxMemory) + " bytes";
}

// The faults to the datagram among a link's settings, a line each one set.
static void printFaultSettings(const Options *o) {
    if (o->drops != nullptr) {
        printf("    Drop list         : %s\n", o->drops->text.c_str());
    }
    if (o->mtu != 0) {
        printf("    MTU               : %d bytes\n", o->mtu);
    }
    if (o->maxLossRun != 0) {
        printf("    Max loss run      : %d\n", o->maxLossRun);
    }
}

// What the faults did on a link: a line for each that is set or did anything.
static void printFaultCounts(const Link *l) {
    // A link not yet set up has no settings: it shows only what it counted.
    static const Options kNone = Options();
    const Options *o = l->uq.o != nullptr ? l->uq.o : &kNone;
    const FaultState *f = &l->faults;
    bool list = o->drops != nullptr || f->listDrops != 0;
    bool mtu = o->mtu != 0 || f->mtuDrops != 0;
    bool run = o->maxLossRun != 0 || f->runsCut != 0;
    if (!list && !mtu && !run) {
        return;
    }
    printf("Faults to the datagram:\n");
    if (list) {
        printf("  drop list: %" PRIu64 " datagrams dropped\n", f->listDrops);
    }
    if (mtu) {
        printf("  mtu: %" PRIu64 " datagrams above %d bytes dropped\n", f->mtuDrops, o->mtu);
    }
    if (run) {
        printf("  max loss run: %" PRIu64 " losses sent instead, %d in a row at most\n", f->runsCut,
               o->maxLossRun);
    }
}

// The settings of one link, as the banner shows them. A link in the buffer
// model without --rate shows exactly what it always showed.
static void printLinkSettings(const Options *o, float overAllLoss) {
    if (o->trace != nullptr) {
        printf("emulating speed  : trace %s (%.2f Mb/s mean)%s\n", o->trace->path.c_str(),
               static_cast<double>(traceMeanMillibits(o->trace)) * 1e-9,
               o->traceOnce ? ", once" : "");
    } else if (o->rateGiven || o->queueModel) {
        printf("emulating speed  : %s\n", rateDisplay(linkRate(o)).c_str());
    } else {
        printf("emulating speed  : %lu kb/s\n", static_cast<unsigned long>(o->speed));
    }
    printf("delay            : %s sec\n", shownDelay(o->delay).text);
    if (o->queueModel) {
        // Serialisation at the rate is the whole of a datagram's time on
        // the link: there is no second, faster wire to subtract.
        printf("Ethernet         : not used by the queue model\n");
        printf("Queue            : %s\n", queueModelText(o).c_str());
    } else {
        printf("Ethernet         : %d Mb/s\n", o->ether / 1000);
        printf("Queue buffersize : %d bytes\n", o->inQBufSize);
    }
    printf("\n");
    printf("error rate\n");
    if (o->lossFineGiven) {
        printf("    Random packet loss: %s%%\n", percentText(o->lossFine).c_str());
    } else {
        printf("    Random packet loss: %d%%\n", o->randomLoss);
    }
    if (o->gilCondLoss != 0) {
        printf("    Gilbert packet loss:\n");
        printf("         conditional: %s  unconditional: %s  total: %s\n",
               shownProbability(o->gilCondLoss).text, shownProbability(o->gilUncondLoss).text,
               shownProbability(overAllLoss).text);
    }
    printf("    Bit error         : %d (1/%d per bit)\n", o->bitError, 100000);
    printf("    Out of order      : %d%%\n", o->outOfOrder);
    if (o->jitterUs != 0 && o->jitter == 0) {
        printf("    Jitter            : %s either way%s\n", timeText(o->jitterUs * 1000).c_str(),
               jitterOrderText(o));
    } else {
        printf("    Jitter            : %d%% of delay%s\n", o->jitter, jitterOrderText(o));
    }
    printNetemSettings(o);
    printFaultSettings(o);
    printf("\n");
}

void printLinkBlock(Link *l) {
    fputs(l->heading, stdout);
    printLinkSettings(l->uq.o, l->gilOverAllLoss);
}

int printTitle(Options *options) {
    char hName[1024];
    struct in_addr local;
    local.s_addr = getLHnameIp(hName, sizeof hName);
    if (local.s_addr == static_cast<in_addr_t>(-1)) {
        // A node name without an address (a container's random name, say)
        // only costs the banner its address; the relay needs none.
        struct utsname name;
        if (uname(&name) != 0 || strlen(name.nodename) >= sizeof hName) {
            fprintf(stderr, "%s: Could not retrieve localhost IP.\n", options->argv0);
            return -1;
        }
        snprintf(hName, sizeof hName, "%s", name.nodename);
        local.s_addr = htonl(INADDR_ANY);
    }
    char source[1024];
    char dest[1024];

    printf("\n");
    printf("Tarvic\n");
    printf("Copyright (c) 2026 the tarvic developers; free to use, copy and change.\n");
    printf("\n");
    printf("Link established:\n");
    printf("  %s ->\n", sourceText(source, sizeof source, options));
    printf("          %s(%s)/%d\n", hName, inet_ntoa(local), ntohs(options->readPort));
    printf("  /%d ->\n", ntohs(options->writPort));
    printf("          %s\n", destText(dest, sizeof dest, options));
    printf("\n");
    printLinkSettings(options, fwdLink.gilOverAllLoss);
    if (returnOn) {
        printLinkBlock(&retLink);
    }
    if (runOptions.seedGiven) {
        printf("random seed      : %u\n\n", runOptions.seed);
    }
    if (controlUrl() != nullptr) {
        printf("control API      : %s\n\n", controlUrl());
    }
    return 0;
}

// A share in single precision, as the report shows it; nothing sent gives 0
// rather than an infinity or not-a-number.
static double share(uint64_t product, uint64_t divisor) {
    if (divisor == 0) {
        return 0.0;
    }
    return static_cast<double>(static_cast<float>(product) / static_cast<float>(divisor));
}

// A percentage with three significant digits and never an exponent:
// "100", "50.5", "0.05".
static void formatPercent(char *text, size_t len, double value) {
    if (!(value > 0.0)) {
        snprintf(text, len, "0");
        return;
    }
    int decimals = 2 - static_cast<int>(floor(log10(value)));
    if (decimals < 0) {
        decimals = 0;
    }
    snprintf(text, len, "%.*f", decimals, value);
    if (strchr(text, '.') != nullptr) {
        size_t n = strlen(text);
        while (n > 0 && text[n - 1] == '0') {
            text[--n] = '\0';
        }
        if (n > 0 && text[n - 1] == '.') {
            text[n - 1] = '\0';
        }
    }
}

// The link's own datagrams that left the buffer, sent or lost: netem's
// copies count among those sent, but not here, so that the loss share stays
// the one set whatever the duplicates.
static uint64_t leftTheBuffer(const Link *l) {
    return l->stat.sPacket - netemCountsOf(l).duplicated + l->stat.randomLoss;
}

// First datagram accepted to last one sent, in seconds. With nothing sent
// there is no last send time, so no span to show.
static double totalTime(Statistics *st) {
    if (st->lasttime.tv_sec == 0 && st->lasttime.tv_usec == 0) {
        return 0.0;
    }
    struct timeval span;
    subTimeval(&span, &st->lasttime, &st->startime);
    return tv2double(span);
}

void printLinkReport(Link *l, const char *heading) {
    Statistics *st = &l->stat;
    double total = totalTime(st);
    printf("\n");
    printf("%s\n", heading);
    printf("Total time    : %f sec\n", total);
    printf("      received: %" PRIu64 " packets with %" PRIu64 " bytes \n", st->rPacket, l->rUdpC);
    printf("      send    : %" PRIu64 " packets with %" PRIu64 " bytes \n", st->sPacket, l->sUdpC);
    if (st->sendFailed != 0) {
        printf("      failed  : %" PRIu64 " packets with %" PRIu64 " bytes \n", st->sendFailed,
               st->sendFailedBytes);
    }
    uint64_t buffered = bufferedPackets(l);
    if (buffered != 0) {
        printf("      buffered: %" PRIu64 " packets with %d bytes \n", buffered, l->uq.qUsed);
    }
    printf("Rejected from invalid host: %" PRIu64 " packets with %" PRIu64 " bytes\n", st->rejPack,
           st->rejBytes);
    printf("\n");
    printf("Dropped by congestion: %" PRIu64 " packets) with %" PRIu64 " bytes\n", st->congPack,
           st->congBytes);
    QueueModelFigures q;
    if (queueModelFiguresOf(l, &q) && q.memoryDrops != 0) {
        printf("Dropped at the memory ceiling: %" PRIu64 " packets with %" PRIu64 " bytes\n",
               q.memoryDrops, q.memoryDropBytes);
    }
    if (queueModelFiguresOf(l, &q) && q.aqm) {
        printf("  aqm: %" PRIu64 " dropped, %" PRIu64 " marked (%s)\n", q.aqmDrops, q.aqmMarks,
               queueKindName(l->uq.o->queue.kind));
    }
    if (st->kernelDrops != 0) {
        printf("Dropped by the kernel: %" PRIu64 " packets (before the link saw them)\n",
               st->kernelDrops);
    }
    printFaultCounts(l);
    printNetemCounts(l);
    printf("\n");
    // Counted in datagrams: a run of empty ones has no bytes to show, but
    // its losses and reorderings are still errors emulated.
    if (st->rPacket != 0) {
        uint64_t sentBits = l->sUdpC * 8;
        // The loss share is taken over the datagrams that left the buffer.
        uint64_t left = leftTheBuffer(l);
        char lossText[64];
        formatPercent(lossText, sizeof lossText,
                      left != 0
                          ? static_cast<double>(st->randomLoss) * 100.0 / static_cast<double>(left)
                          : 0.0);
        printf("Errors emulated:\n");
        printf("    Random packet loss: %" PRIu64 " packets = %s%% of packets\n", st->randomLoss,
               lossText);
        printf("    Bit error         : %" PRIu64 " bits    = %0.2g (1/%d per bit)\n", st->biterror,
               share(st->biterror * 100000, sentBits), 100000);
        printf("    Out of order      : %" PRIu64 " packets = %0.2g%%\n\n", st->outOfOrder,
               share(st->outOfOrder * 100, st->sPacket));
        printf("Transfer speed\n");
        bool sampled = st->rateSamples != 0;
        printf("    receive: min %.3f kb/s   max %.3f kb/s\n", sampled ? st->minSp / 1000.0 : 0.0,
               sampled ? st->maxSp / 1000.0 : 0.0);
        double average = total > 0.0 ? static_cast<double>(sentBits) / total / 1000.0 : 0.0;
        printf("    send   : average %.3f kb/s\n", average);
        printf("\n");
    }
}

// Said only when the machine did not let the emulator keep time: then the
// emulated link was not the one the settings describe.
static void printLatenessWarning() {
    LatenessFigures late = latenessOf(&fwdLink.lateness, &retLink.lateness);
    if (late.p99 <= 1000.0 && late.max <= 10000.0 && late.early == 0) {
        return;
    }
    printf("Warning: the emulator did not keep time: departures p99 %.3f ms, max %.3f ms late",
           late.p99 / 1000.0, late.max / 1000.0);
    if (late.early != 0) {
        printf(", %llu early", static_cast<unsigned long long>(late.early));
    }
    printf("\n");
}

int printStatistics() {
    printLinkReport(&fwdLink, "--- Statistics ---");
    if (returnOn) {
        printLinkReport(&retLink, "--- Statistics of the return link ---");
    }
    printLatenessWarning();
    if (datagramLogIncomplete()) {
        printf("The log in %s is incomplete: a write to it failed.\n", runOptions.logPath);
    }
    if (captureIncomplete()) {
        printf("The capture in %s is incomplete: a write to it failed.\n", runOptions.pcapPath);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The report for machines

// The finer settings and the faults, each only when it is set.
static void addFaultSettings(nlohmann::json *j, const Options *o) {
    if (o->lossFineGiven) {
        (*j)["loss_percent"] = asNumberText(percentText(o->lossFine));
    }
    if (o->jitterUs != 0 && o->jitter == 0) {
        (*j)["jitter_us"] = o->jitterUs;
    }
    if (o->drops != nullptr) {
        (*j)["drop"] = o->drops->text;
    }
    if (o->mtu != 0) {
        (*j)["mtu_bytes"] = o->mtu;
    }
    if (o->maxLossRun != 0) {
        (*j)["max_loss_run"] = o->maxLossRun;
    }
    if (o->netem != nullptr) {
        (*j)["netem"] = netemSettingsText(*o->netem);
    }
    if (o->jitterReorders) {
        (*j)["jitter_reorders"] = true;
    }
}

// What the faults did, each only when it is set or did anything; null when
// none is.
static nlohmann::json faultCountsJson(const Link *l) {
    const Options *o = l->uq.o;
    const FaultState *f = &l->faults;
    nlohmann::json j;
    if (o->drops != nullptr || f->listDrops != 0) {
        j["dropped_list"] = {{"packets", f->listDrops}, {"bytes", f->listDropBytes}};
    }
    if (o->mtu != 0 || f->mtuDrops != 0) {
        j["mtu"] = {{"packets", f->mtuDrops}, {"bytes", f->mtuDropBytes}};
    }
    if (o->maxLossRun != 0 || f->runsCut != 0) {
        j["loss_runs_cut"] = f->runsCut;
    }
    return j;
}

nlohmann::json settingsJson(const Options *o, float overAll) {
    nlohmann::json j;
    j["speed_kbps"] = o->speed;
    j["delay_s"] = asNumber(shownDelay(o->delay));
    j["ethernet_mbps"] = o->ether / 1000;
    j["buffer_bytes"] = o->inQBufSize;
    j["random_loss_percent"] = o->randomLoss;
    j["two_state"] = {{"conditional", asNumber(shownProbability(o->gilCondLoss))},
                      {"unconditional", asNumber(shownProbability(o->gilUncondLoss))},
                      {"total", asNumber(shownProbability(overAll))},
                      {"on", o->gilCondLoss != 0}};
    j["bit_errors_per_100000"] = o->bitError;
    j["out_of_order_percent"] = o->outOfOrder;
    j["jitter_percent"] = o->jitter;
    j["arrival_mode"] = o->calcMode == 1;
    j["model"] = o->queueModel ? "queue" : "buffer";
    addFaultSettings(&j, o);
    if (o->rateGiven || o->queueModel) {
        // Bits per second as the banner shows them, a millibit at the finest.
        uint64_t millibits = linkRate(o).millibitsPerSecond;
        if (millibits % 1000 == 0) {
            j["rate_bps"] = millibits / 1000;
        } else {
            j["rate_bps"] = asNumberText(bitsPerSecondText(millibits));
        }
        j["rate"] = linkRate(o).written;
    }
    // A traced link's capacity is its trace's: the rate above is only what
    // a set back to a constant rate would start from.
    if (o->trace != nullptr) {
        j["trace"] = {{"file", o->trace->path},
                      {"mean_bps", traceMeanMillibits(o->trace) / 1000},
                      {"period_ms", tracePeriodNs(o->trace) / 1000000},
                      {"once", o->traceOnce}};
    }
    if (o->queueModel) {
        j["queue"] = {{"kind", queueKindName(o->queue.kind)},
                      {"limit_bytes", o->queue.limitBytes},
                      {"limit_packets", o->queue.limitPackets},
                      {"text", queueSettingsText(o->queue)}};
        j["overhead_bytes"] = o->overhead;
        j["max_memory_bytes"] = o->maxMemory;
    }
    return j;
}

// The queue model's figures of a link, zero until its data path gives them.
static nlohmann::json queueFiguresJson(const Link *l) {
    QueueModelFigures f;
    memset(&f, 0, sizeof f);
    queueModelFiguresOf(l, &f);
    return {{"peak_waiting_bytes", f.peakWaitingBytes},
            {"peak_waiting_packets", f.peakWaitingPackets},
            {"peak_delay_line_bytes", f.peakDelayLineBytes},
            {"memory_drops", {{"packets", f.memoryDrops}, {"bytes", f.memoryDropBytes}}},
            {"aqm", {{"kind", f.aqm ? queueKindName(l->uq.o->queue.kind) : ""},
                     {"dropped", {{"packets", f.aqmDrops}, {"bytes", f.aqmDropBytes}}},
                     {"marked", f.aqmMarks}}},
            {"queue_delay_ms", {{"datagrams", f.queueDelay.count},
                                {"p50", f.queueDelay.p50 / 1000.0},
                                {"p99", f.queueDelay.p99 / 1000.0},
                                {"max", f.queueDelay.max / 1000.0}}}};
}

// Stands in for the data path's own answer in a program built without it.
__attribute__((weak)) bool queueModelFiguresOf(const Link *, QueueModelFigures *) {
    return false;
}

static nlohmann::json latenessJson(const LatenessFigures &l) {
    return {{"datagrams", l.count},
            {"p50_us", l.p50},
            {"p99_us", l.p99},
            {"max_us", l.max},
            {"early", l.early}};
}

static nlohmann::json linkJson(Link *l) {
    Statistics *st = &l->stat;
    double total = totalTime(st);
    uint64_t left = leftTheBuffer(l);
    uint64_t sentBits = l->sUdpC * 8;
    bool sampled = st->rateSamples != 0;
    nlohmann::json j;
    j["direction"] = l->name;
    j["settings"] = settingsJson(l->uq.o, l->gilOverAllLoss);
    j["total_time_s"] = total;
    j["received"] = {{"packets", st->rPacket}, {"bytes", l->rUdpC}};
    j["sent"] = {{"packets", st->sPacket}, {"bytes", l->sUdpC}};
    j["send_failed"] = {{"packets", st->sendFailed}, {"bytes", st->sendFailedBytes}};
    j["buffered"] = {{"packets", bufferedPackets(l)}, {"bytes", l->uq.qUsed}};
    j["rejected"] = {{"packets", st->rejPack}, {"bytes", st->rejBytes}};
    j["congestion"] = {{"packets", st->congPack}, {"bytes", st->congBytes}};
    j["kernel_drops"] = st->kernelDrops;
    j["lost"] = {{"packets", st->randomLoss},
                 {"percent", left != 0 ? static_cast<double>(st->randomLoss) * 100.0 /
                                             static_cast<double>(left)
                                       : 0.0}};
    j["bit_errors"] = {{"bits", st->biterror},
                       {"per_100000", share(st->biterror * 100000, sentBits)}};
    j["out_of_order"] = {{"packets", st->outOfOrder},
                         {"percent", share(st->outOfOrder * 100, st->sPacket)}};
    j["receive_kbps"] = {{"min", sampled ? st->minSp / 1000.0 : 0.0},
                         {"max", sampled ? st->maxSp / 1000.0 : 0.0}};
    j["send_average_kbps"] = total > 0.0 ? static_cast<double>(sentBits) / total / 1000.0 : 0.0;
    j["lateness"] = latenessJson(latenessOf(&l->lateness));
    if (l->uq.o->queueModel) {
        j["queue_model"] = queueFiguresJson(l);
    }
    nlohmann::json faults = faultCountsJson(l);
    if (!faults.is_null()) {
        j["faults"] = faults;
    }
    nlohmann::json netem = netemCountsJson(l);
    if (!netem.is_null()) {
        j["netem"] = netem;
    }
    return j;
}

nlohmann::json jsonReport() {
    nlohmann::json j;
    j["seed"] = runOptions.seed;
    j["seed_given"] = runOptions.seedGiven;
    j["links"] = nlohmann::json::array();
    j["links"].push_back(linkJson(&fwdLink));
    if (returnOn) {
        j["links"].push_back(linkJson(&retLink));
    }
    j["lateness"] = latenessJson(latenessOf(&fwdLink.lateness, &retLink.lateness));
    if (flowsOn()) {
        struct timeval now;
        clockNow(&now);
        j["flows"] = flowsJson(nsOfTimeval(&now));
    }
    j["log_incomplete"] = datagramLogIncomplete();
    j["capture_incomplete"] = captureIncomplete();
    nlohmann::json control = controlReportJson();
    if (!control.is_null()) {
        j["control"] = control;
    }
    return j;
}

bool writeJsonReport(FILE *f) {
    std::string text = jsonReport().dump(2) + "\n";
    errno = 0;
    return fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0;
}
