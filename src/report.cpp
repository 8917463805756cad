// What the operator sees at the start and at the end of a run: the banner
// with the link and its settings, and the report of each direction.
#include <arpa/inet.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

#include "baselib.h"
#include "tarvic.h"
#include "tarvic_internal.h"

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

// The settings of one link, as the banner shows them.
static void printLinkSettings(const Options *o, float overAllLoss) {
    printf("emulating speed  : %lu kb/s\n", static_cast<unsigned long>(o->speed));
    printf("delay            : %ld.%06ld sec\n", static_cast<long>(o->delay.tv_sec),
           static_cast<long>(o->delay.tv_usec));
    printf("Ethernet         : %d Mb/s\n", o->ether / 1000);
    printf("Queue buffersize : %d bytes\n", o->inQBufSize);
    printf("\n");
    printf("error rate\n");
    printf("    Random packet loss: %d%%\n", o->randomLoss);
    if (o->gilCondLoss != 0) {
        printf("    Gilbert packet loss:\n");
        printf("         conditional: %f  unconditional: %f  total: %f\n",
               static_cast<double>(o->gilCondLoss), static_cast<double>(o->gilUncondLoss),
               static_cast<double>(overAllLoss));
    }
    printf("    Bit error         : %d (1/%d per bit)\n", o->bitError, 100000);
    printf("    Out of order      : %d%%\n", o->outOfOrder);
    printf("    Jitter            : %d%% of delay\n", o->jitter);
    printf("\n");
}

void printLinkBlock(Link *l) {
    if (l == &retLink) {
        printf("Return link:\n");
    }
    printLinkSettings(l->uq.o, l->gilOverAllLoss);
}

int printTitle(Options *options) {
    struct sockaddr_in source;
    struct sockaddr_in dest;
    setSockAddr(&source, &options->srceHostIpN, options->srceHostPort);
    setSockAddr(&dest, &options->destHostIpN, options->destHostPort);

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
    char sourceText[1024];
    char destText[1024];

    printf("\n");
    printf("Tarvic\n");
    printf("Copyright (c) 2026 the tarvic developers; free to use, copy and change.\n");
    printf("\n");
    printf("Link established:\n");
    printf("  %s ->\n", addrText(sourceText, sizeof sourceText, &source));
    printf("          %s(%s)/%d\n", hName, inet_ntoa(local), ntohs(options->readPort));
    printf("  /%d ->\n", ntohs(options->writPort));
    printf("          %s\n", addrText(destText, sizeof destText, &dest));
    printf("\n");
    printLinkSettings(options, gilOverAllLoss);
    if (returnOn) {
        printLinkBlock(&retLink);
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

void printLinkReport(Link *l, const char *heading) {
    Statistics *st = &l->stat;
    // With nothing sent there is no last send time, so no span to show.
    double total = 0.0;
    if (st->lasttime.tv_sec != 0 || st->lasttime.tv_usec != 0) {
        struct timeval span;
        subTimeval(&span, &st->lasttime, &st->startime);
        total = tv2double(span);
    }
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
    if (st->kernelDrops != 0) {
        printf("Dropped by the kernel: %" PRIu64 " packets (before the link saw them)\n",
               st->kernelDrops);
    }
    printf("\n");
    if (l->rUdpC != 0) {
        uint64_t sentBits = l->sUdpC * 8;
        // The loss share is taken over the datagrams that left the buffer.
        uint64_t left = st->sPacket + st->randomLoss;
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

int printStatistics() {
    printLinkReport(&fwdLink, "--- Statistics ---");
    if (returnOn) {
        printLinkReport(&retLink, "--- Statistics of the return link ---");
    }
    return 0;
}
