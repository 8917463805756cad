/*
 * Relays UDP datagrams from one host to another through an event loop, so that the path looks like
 * a slower, lossy link. main fills the options, init opens both sockets and the queue, and
 * notify_start then calls the handlers until one of them calls notify_stop. readHandler filters an
 * arrival, charges its size to uq.qUsed, queues it and sets a timer for its departure; sendHandler
 * runs on that timer, takes the head of the queue, applies loss, bit errors and reordering, and
 * sends. The two halves share uq, g_stat and the byte totals, and they rely on one timer being set
 * for each datagram queued. A quit command or SIGINT stops reading, waits for the pending timers
 * and ends the loop, after which main prints the report.
 */
#include "tarvic.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "baselib.h"
#include "host2ip.h"
#include "item.h"
#include "multimer.h"
#include "notify.h"
#include "queue.h"
#include "randmath.h"
#include "tarvic_internal.h"

int debug = 0;
// Bytes accepted into the buffer, modulo 2^32. Besides feeding the report it supplies the timer
// keys and tells readHandler that nothing has been counted yet, so resetting it in mid-run would
// disturb both.
uint32_t rUdpC = 0;
uint32_t sUdpC = 0;
UdpQueue uq;
Statistics g_stat;
// Worked out once in init from the two Gilbert options, then read by isPacketLoss and the banner.
// Changing those options later has no effect on it.
float gilOverAllLoss = 0.0f;
// State of the generator behind ran1 and bnldev: loss, bit error and reordering draws advance one
// common series, so adding or removing a draw shifts those that follow. Jitter draws from rand()
// instead.
long idum = 0;

// Largest datagram read and relayed; longer ones are cut to this.
enum { MAX_DATAGRAM = 16384 };

// ---------------------------------------------------------------------------
// Settings

int initOptions(Options *o, char *argv0) {
    const char *slash = strrchr(argv0, '/');
    const char *name = slash != nullptr ? slash + 1 : argv0;

    // Looked up and checked before anything is written, so a failure leaves *o untouched. The
    // result lies in storage that belongs to the resolver, which is why the address is copied out
    // below rather than kept by pointer.
    struct hostent *local = gethostbyname("localhost");
    if (local == nullptr || local->h_addrtype != AF_INET || local->h_addr_list[0] == nullptr) {
        perror("initOptions(): gethostbyname()");
        return -1;
    }
    // Zero is the default of every field not set below: no delay, no jitter, no errors, quiet
    // output, and the calculation mode that chains datagrams.
    memset(o, 0, sizeof *o);
    strncpy(o->argv0, name, 254);
    o->argv0[254] = '\0';

    // Ports are held in network byte order from here on, so they can be copied into and compared
    // with socket addresses directly; printing needs ntohs.
    o->readPort = htons(41192);
    o->writPort = htons(41193);
    o->srceHostPort = htons(41191);
    o->destHostPort = htons(41194);
    memcpy(&o->srceHostIpN.s_addr, local->h_addr_list[0], sizeof o->srceHostIpN.s_addr);
    o->destHostIpN = o->srceHostIpN;
    // Speed and ether are both in kb/s, so 10000 is a 10 Mb/s Ethernet. transmissionDelay
    // subtracts one from the other and needs the units to agree.
    o->speed = 1000;
    o->ether = 10000;
    o->inQBufSize = 8192;
    return 0;
}

// The zeros carry meaning: a zero prvRcv_tv, prvIntervled_tv or lasttime stands for "no such event
// yet" and is tested as such. The byte totals rUdpC and sUdpC live outside g_stat and are not
// reset here.
void initStat() {
    memset(&g_stat, 0, sizeof g_stat);
}

// Counters of bytes are 32-bit; they wrap rather than overflow.
static void addWrapping(int *counter, int amount) {
    *counter = static_cast<int>(static_cast<unsigned>(*counter) + static_cast<unsigned>(amount));
}

// ---------------------------------------------------------------------------
// Command line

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
    // 1023 characters and the terminator just fill the caller's buffer, which is what makes the
    // unbounded strcpy below fit. tooLarge is itself a printf format and must hold exactly one %s.
    if (strlen(arg) > 1023) {
        fprintf(stderr, tooLarge, arg);
        return false;
    }
    strcpy(buf, arg);
    return true;
}

// Accepts "recv", "recv:send" and ":send", and leaves a port that is not named at its old value.
// "5000" changes the receive port alone, "5000:5001" both. The receive port is stored before the
// send port is parsed, so a failure can leave it changed; parseCmdLine ends the process in that
// case.
int getPorts(in_port_t *readPort, in_port_t *writePort, char *optarg) {
    char buf[1024];
    if (!copyArgument(buf, optarg, "getPorts(): String is too large: %s\n")) {
        return -1;
    }
    // strtok skips leading delimiters, so ":5001" yields "5001" as its first piece, just as "5001"
    // would. The two forms can be told apart only by looking at the unsplit argument, as sendOnly
    // does.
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

// Splits "host:port" or "host/port". Without a port the old one stays; a port of "*" is stored as
// 0, which checkHost takes as a match for every source port.
int getHost(struct in_addr *hostIpN, in_port_t *hostPort, char *optarg) {
    char buf[1024];
    if (!copyArgument(buf, optarg, "String is too large: %s\n")) {
        return -1;
    }
    char *piece = strtok(buf, ":/");
    if (piece != nullptr) {
        struct in_addr ip = host2ip(piece);
        if (ip.s_addr == 0) {
            return -1;
        }
        *hostIpN = ip;
    }
    piece = strtok(nullptr, ":/");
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

// Splits "seconds.fraction" at the point, so "1.25" becomes 1 s and 250000 us. maxSec bounds the
// whole seconds alone: with a limit of 10, "10.5" is accepted.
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
        // A seventh digit would be finer than a microsecond and would overrun the six places of
        // micro, so it is refused rather than cut off.
        if (len > 6) {
            return -1;
        }
        // The fraction stands left-aligned in six digits of microseconds:
        // "5" is 500000, "05" is 50000.
        char micro[7] = "000000";
        // Copying just len bytes keeps the zeros behind them and the terminator: "25" turns into
        // "250000".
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

// Turns the codes 1 to 3 into kb/s: 2 gives 100000, a 100 Mb/s Ethernet. The bounds handed to
// str2l are also what keeps the index below inside the table, so a new speed needs both changed.
int getEther(int *ether, char *optarg) {
    static const int speeds[] = {10000, 100000, 1000000};
    long code;
    if (str2l(&code, optarg, 10, 1, 3) != 0) {
        return -1;
    }
    *ether = speeds[code - 1];
    return 0;
}

// Being noreturn, it lets numericOption return its value without a path on which that value is
// unset.
[[noreturn]] static void rejectOption(Options *o, int letter, const char *arg) {
    fprintf(stderr, "%s: Invalid option: -%c %s\n\n", o->argv0, letter, arg);
    usage(o->argv0);
    exit(1);
}

// A plain number within bounds, or the end of the process.
static long numericOption(Options *o, int letter, int radix, long min, long max) {
    long value;
    // The text comes from getopt's global optarg, not from a parameter, so this works only while
    // getopt's latest option is the one being handled. arg in the message is that same string.
    if (str2l(&value, optarg, radix, min, max) != 0) {
        rejectOption(o, letter, optarg);
    }
    return value;
}

static float probabilityOption(Options *o, int letter) {
    // strtod gives 0 both for text that is no number and for a plain 0, so both are rejected.
    // Leaving the option out is the way to keep the zero from initOptions; for -C that zero
    // switches the two-state model off.
    double value = strtod(optarg, nullptr);
    if (value == 0) {
        rejectOption(o, letter, optarg);
    }
    return static_cast<float>(value);
}

int parseCmdLine(Options *o, int argc, char **argv) {
    // A fresh scan each call, whatever getopt saw before.
    optind = 0;
    int c;
    // A letter followed by a colon takes an argument. -v takes none and is counted, so -vv gives
    // verbose 2, the level at which each datagram received or sent is printed.
    while ((c = getopt(argc, argv, "p:i:o:d:s:e:q:B:L:C:U:O:J:mvhz")) != -1) {
        switch (c) {
            case 'p':
                if (getPorts(&o->readPort, &o->writPort, optarg) != 0) {
                    rejectOption(o, c, optarg);
                }
                break;
            case 'i':
                if (getHost(&o->srceHostIpN, &o->srceHostPort, optarg) != 0) {
                    rejectOption(o, c, optarg);
                }
                break;
            case 'o':
                if (getHost(&o->destHostIpN, &o->destHostPort, optarg) != 0) {
                    rejectOption(o, c, optarg);
                }
                break;
            case 'd':
                if (getSec(&o->delay, optarg, 10) != 0) {
                    rejectOption(o, c, optarg);
                }
                break;
            case 'e':
                if (getEther(&o->ether, optarg) != 0) {
                    rejectOption(o, c, optarg);
                }
                break;
            case 's':
                // The lower bound of 1 matters: the departure calculation divides by the speed.
                o->speed = static_cast<uint32_t>(numericOption(o, c, 10, 1, 50000));
                break;
            case 'q':
                // The limit is the size of the read and write buffers on the handlers' stacks.
                // Since a datagram larger than the queue buffer is dropped, the buffer's size also
                // caps what is relayed.
                o->inQBufSize = static_cast<int>(numericOption(o, c, 0, 1, MAX_DATAGRAM));
                break;
            case 'B':
                // Counted in errors per 100000 bits: 10 means a chance of 0.0001 for each bit.
                o->bitError = static_cast<int>(numericOption(o, c, 10, 0, 99999));
                break;
            case 'L':
                o->randomLoss = static_cast<int>(numericOption(o, c, 10, 0, 99));
                break;
            case 'O':
                o->outOfOrder = static_cast<int>(numericOption(o, c, 10, 0, 99));
                break;
            case 'J':
                o->jitter = static_cast<int>(numericOption(o, c, 10, 0, 99));
                break;
            case 'C':
                o->gilCondLoss = probabilityOption(o, c);
                break;
            case 'U':
                o->gilUncondLoss = probabilityOption(o, c);
                break;
            case 'm':
                o->calcMode = 1;
                break;
            case 'v':
                o->verbose += 1;
                break;
            case 'z':
                debug = 1;
                break;
            default:  // -h, and whatever getopt itself rejected
                usage(o->argv0);
                exit(1);
        }
    }
    // After the scan optind stands at the first argument that is not an option, so anything short
    // of argc means a stray word. The message names the last argument.
    if (optind != argc) {
        fprintf(stderr, "%s: Invalid option: %s\n\n", o->argv0, argv[argc - 1]);
        usage(o->argv0);
        exit(1);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Banner and report

// The sender as text; the dotted form when the named form does not fit.
static const char *addrText(char *text, size_t len, struct sockaddr_in *addr) {
    if (addr2str(text, len, addr) != nullptr) {
        return text;
    }
    // Port 0 stands for "any port", as set by "*" in getHost, and is shown as asterisks rather
    // than as a number.
    if (addr->sin_port != 0) {
        snprintf(text, len, "%s/%d", inet_ntoa(addr->sin_addr), ntohs(addr->sin_port));
    } else {
        snprintf(text, len, "%s/*****", inet_ntoa(addr->sin_addr));
    }
    return text;
}

// Call this after init, since it prints gilOverAllLoss, which init computes. A failure to find the
// local address ends the start-up in main.
int printTitle(Options *options) {
    struct sockaddr_in source;
    struct sockaddr_in dest;
    setSockAddr(&source, &options->srceHostIpN, options->srceHostPort);
    setSockAddr(&dest, &options->destHostIpN, options->destHostPort);

    char hName[1024];
    in_addr_t localIp = getLHnameIp(hName, sizeof hName);
    if (localIp == static_cast<in_addr_t>(-1)) {
        fprintf(stderr, "%s: Could not retrieve localhost IP.\n", options->argv0);
        return -1;
    }
    struct in_addr local;
    local.s_addr = localIp;
    char sourceText[1024];
    char destText[1024];

    printf("\n");
    printf("Tarvic\n");
    printf("Copyright (c) 2026 the tarvic developers; free to use, copy and change.\n");
    printf("\n");
    printf("Link established:\n");
    printf("  %s ->\n", addrText(sourceText, sizeof sourceText, &source));
    // inet_ntoa returns one static buffer that each call overwrites, so a printf here may use it
    // for one address only.
    printf("          %s(%s)/%d\n", hName, inet_ntoa(local), ntohs(options->readPort));
    printf("  /%d ->\n", ntohs(options->writPort));
    printf("          %s\n", addrText(destText, sizeof destText, &dest));
    printf("\n");
    printf("emulating speed  : %lu kb/s\n", static_cast<unsigned long>(options->speed));
    printf("delay            : %ld.%06ld sec\n", static_cast<long>(options->delay.tv_sec),
           static_cast<long>(options->delay.tv_usec));
    printf("Ethernet         : %d Mb/s\n", options->ether / 1000);
    printf("Queue buffersize : %d bytes\n", options->inQBufSize);
    printf("\n");
    printf("error rate\n");
    printf("    Random packet loss: %d%%\n", options->randomLoss);
    if (options->gilCondLoss != 0) {
        printf("    Gilbert packet loss:\n");
        printf("         conditional: %f  unconditional: %f  total: %f\n",
               static_cast<double>(options->gilCondLoss),
               static_cast<double>(options->gilUncondLoss), static_cast<double>(gilOverAllLoss));
    }
    printf("    Bit error         : %d (1/%d per bit)\n", options->bitError, 100000);
    printf("    Out of order      : %d%%\n", options->outOfOrder);
    printf("    Jitter            : %d%% of delay\n", options->jitter);
    printf("\n");
    return 0;
}

// A share in single precision, as the report shows it; nothing sent gives 0
// rather than an infinity or not-a-number.
static double share(uint64_t product, uint64_t divisor) {
    // The caller multiplies before the division: 5 losses among 200 datagrams sent arrive as 500
    // and 200 and give 2.5 percent. The divisor is what was sent, not what was received.
    if (divisor == 0) {
        return 0.0;
    }
    return static_cast<double>(static_cast<float>(product) / static_cast<float>(divisor));
}

int printStatistics() {
    // With nothing sent there is no last send time, so no span to show.
    double total = 0.0;
    // lasttime is set only after a successful sendto, so a run whose datagrams were all lost or
    // failed also shows a total of 0. Otherwise the span runs from the first arrival counted to
    // the last send.
    if (g_stat.lasttime.tv_sec != 0 || g_stat.lasttime.tv_usec != 0) {
        struct timeval span;
        subTimeval(&span, &g_stat.lasttime, &g_stat.startime);
        total = tv2double(span);
    }
    printf("\n");
    printf("--- Statistics ---\n");
    printf("Total time    : %f sec\n", total);
    printf("      received: %d packets with %lu bytes \n", g_stat.rPacket,
           static_cast<unsigned long>(rUdpC));
    printf("      send    : %d packets with %lu bytes \n", g_stat.sPacket,
           static_cast<unsigned long>(sUdpC));
    if (g_stat.sendFailed != 0) {
        printf("      failed  : %d packets with %d bytes \n", g_stat.sendFailed,
               g_stat.sendFailedBytes);
    }
    printf("Rejected from invalid host: %d packets with %d bytes\n", g_stat.rejPack,
           g_stat.rejBytes);
    printf("\n");
    printf("Dropped by congestion: %d packets) with %d bytes\n", g_stat.congPack, g_stat.congBytes);
    printf("\n");
    if (rUdpC != 0) {
        // The signed counter goes through uint32_t first, because converting a negative int
        // straight to 64 bits would extend its sign into a huge number.
        uint64_t sent = static_cast<uint32_t>(g_stat.sPacket);
        // Widened before the multiplication: eight times a 32-bit byte total passes 32 bits from
        // 512 MiB on.
        uint64_t sentBits = static_cast<uint64_t>(sUdpC) * 8;
        printf("Errors emulated:\n");
        printf("    Random packet loss: %d packets = %0.2g%% of packets\n", g_stat.randomLoss,
               share(static_cast<uint64_t>(static_cast<uint32_t>(g_stat.randomLoss)) * 100, sent));
        printf(
            "    Bit error         : %d bits    = %0.2g (1/%d per bit)\n", g_stat.biterror,
            share(static_cast<uint64_t>(static_cast<uint32_t>(g_stat.biterror)) * 100000, sentBits),
            100000);
        printf("    Out of order      : %d packets = %0.2g%%\n\n", g_stat.outOfOrder,
               share(static_cast<uint64_t>(static_cast<uint32_t>(g_stat.outOfOrder)) * 100, sent));
        printf("Transfer speed\n");
        printf("    receive: min %.3f kb/s   max %.3f kb/s\n", g_stat.minSp / 1000.0,
               g_stat.maxSp / 1000.0);
        // Bits over seconds over 1000: 1000000 bytes in 8 s give 1000 kb/s. The guard covers both
        // a run with no send and one whose span is not positive.
        double average = total > 0.0 ? static_cast<double>(sentBits) / total / 1000.0 : 0.0;
        printf("    send   : average %.3f kb/s\n", average);
        printf("\n");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Receive path

int checkHost(struct sockaddr_in *sockAddr, struct in_addr *ip, in_port_t port) {
    // Both ports are in network byte order and are compared without conversion. A port of 0 in the
    // settings accepts any source port, but the address must still match.
    return sockAddr->sin_addr.s_addr == ip->s_addr && (port == 0 || sockAddr->sin_port == port);
}

int incQUsed(int *qUsed, int bytes, int qBufSize) {
    // The sum is formed in 64 bits so that it cannot overflow before the comparison. Filling the
    // buffer exactly is allowed: with 8000 of 8192 bytes used, 192 more fit and 193 do not. A
    // refusal leaves *qUsed as it was.
    if (static_cast<long long>(*qUsed) + bytes > qBufSize) {
        return -1;
    }
    *qUsed += bytes;
    return 0;
}

// Returns a heap copy, so the caller's buffer can be reused at once. The item and its data are two
// allocations and are freed together: by disAssembleItem on the way out, or by whoever fails to
// queue the item. Null means that nothing is left allocated.
QItems *assembleItem(char *rBuff, int rBytes) {
    QItems *item = static_cast<QItems *>(malloc(sizeof(QItems)));
    if (item == nullptr) {
        perror("assembleItem(): malloc()");
        return nullptr;
    }
    // An empty datagram has no bytes to hold; malloc(0) may rightly give null.
    item->data = static_cast<char *>(malloc(static_cast<size_t>(rBytes)));
    if (item->data == nullptr && rBytes > 0) {
        perror("assembleItem(): malloc()");
        free(item);
        return nullptr;
    }
    if (rBytes > 0) {
        memcpy(item->data, rBuff, static_cast<size_t>(rBytes));
    }
    item->bytes = rBytes;
    return item;
}

static void traceTime(const char *title, const struct timeval *tv) {
    printf("%s\n", title);
    printf("    %ld.%06ld(sec)\n", static_cast<long>(tv->tv_sec), static_cast<long>(tv->tv_usec));
}

struct timeval *createjitter(struct timeval *jitter_tv, struct timeval *delay_tv, int jRate) {
    uint64_t orgDelay = static_cast<uint64_t>(delay_tv->tv_sec) * 1000000 +
                        static_cast<uint64_t>(delay_tv->tv_usec);
    // The draw is mapped to a factor from 1 - jRate/100 to 1 + jRate/100. With a rate of 20 and a
    // delay of 100000 us, a draw of 0 gives 80000 and a draw of 2147483647 gives 120000.
    int r = rand();
    double f =
        (static_cast<double>(static_cast<float>(r)) * 2 / 2147483647.0 - 1.0) * jRate / 100.0 + 1.0;
    double scaled = f * static_cast<double>(orgDelay);
    // Converting a negative double to an unsigned type is undefined, so such a product becomes 0.
    // With the rates up to 99 that the parser admits the factor stays above zero.
    uint64_t delay = scaled > 0.0 ? static_cast<uint64_t>(scaled) : 0;
    if (debug) {
        printf("  Jitter:\n");
        printf("    org delay: %lu  jitter rate: %d(%%)\n", static_cast<unsigned long>(orgDelay),
               jRate);
        int actual = orgDelay != 0 ? (static_cast<int>(delay) - static_cast<int>(orgDelay)) * 100 /
                                         static_cast<int>(orgDelay)
                                   : 0;
        printf("    delay: %lu  actual jitter: %d(%%)\n", static_cast<unsigned long>(delay),
               actual);
    }
    jitter_tv->tv_sec = static_cast<time_t>(delay / 1000000);
    jitter_tv->tv_usec = static_cast<suseconds_t>(delay % 1000000);
    return jitter_tv;
}

// Time on the emulated link less the time on the Ethernet; divisions
// truncate in this order, in 64 bits, so nothing wraps at any setting.
static struct timeval transmissionDelay(int bytes, uint32_t speed, int ether) {
    struct timeval trans_tv = {0, 0};
    // A link at least as fast as the Ethernet adds nothing; the test also keeps the unsigned
    // subtraction below from wrapping.
    if (speed < static_cast<uint32_t>(ether)) {
        uint64_t trans_d =
            (static_cast<uint64_t>(ether) - speed) * 8 * static_cast<uint64_t>(bytes);
        uint64_t c;
        // Both branches compute bits x 1000 x (ether - speed) / (speed x ether) in microseconds.
        // Small products multiply first to lose less to truncation: one byte at 64 kb/s on a 10000
        // kb/s Ethernet gives 79488 and thus 124 us, where the other order would give 109. A
        // 1000-byte datagram at 1000 kb/s takes the second branch: 72000000 / 10000 x 1000 / 1000
        // = 7200 us, which is 8000 on the link less 800 on the Ethernet.
        if (trans_d < 4294967) {
            c = trans_d * 1000 / (static_cast<uint64_t>(speed) * static_cast<uint64_t>(ether));
        } else {
            c = (trans_d / static_cast<uint64_t>(ether)) * 1000 / speed;
        }
        trans_tv.tv_sec = static_cast<time_t>(c / 1000000);
        trans_tv.tv_usec = static_cast<suseconds_t>(c % 1000000);
    }
    return trans_tv;
}

// The departure is the later of "now plus delay" and the end of this datagram's turn on the link,
// plus the transmission delay. Each call moves the link's turn forward in g_stat.prvIntervled_tv,
// so it must run once for each datagram accepted, in order of arrival. Three 1000-byte datagrams
// arriving together at 1000 kb/s, with no delay and a 10000 kb/s Ethernet, leave 7.2, 15.2 and
// 23.2 ms later.
void calcDepTime(struct timeval *dept_tv, int bytes, uint32_t speed, struct timeval *delay_tv,
                 struct timeval *now_tv) {
    Options *o = uq.o;
    struct timeval intervl_tv;
    struct timeval intervled_tv;
    struct timeval delayed_tv;
    struct timeval jitter_tv;

    // Bits over kb/s, in microseconds: 1000 bytes at 1000 kb/s occupy the link for 8000 us. The
    // factor of 8000 is applied in 64 bits.
    int64_t q = static_cast<int64_t>(bytes) * 8000 / static_cast<int64_t>(speed);
    if (q > 999999) {
        intervl_tv.tv_sec = static_cast<time_t>(q / 1000000);
        intervl_tv.tv_usec = static_cast<suseconds_t>(q % 1000000);
    } else {
        intervl_tv.tv_sec = 0;
        intervl_tv.tv_usec = static_cast<suseconds_t>(q);
    }
    if (debug) {
        printf("  Interval time:\n");
        printf("    bytes: %d  link speed: %lu(kb/s)\n", bytes, static_cast<unsigned long>(speed));
        printf("    %ld.%06ld(sec)\n", static_cast<long>(intervl_tv.tv_sec),
               static_cast<long>(intervl_tv.tv_usec));
    }
    // The first datagram has no predecessor to wait for. Setting the previous turn one interval
    // back makes base plus interval come out at now, so it is not held up by its own interval.
    if (g_stat.prvIntervled_tv.tv_sec == 0 && g_stat.prvIntervled_tv.tv_usec == 0) {
        subTimeval(&g_stat.prvIntervled_tv, now_tv, &intervl_tv);
    }
    // Chained to the previous turn, datagrams of a burst queue up behind one another. With -m the
    // interval counts from the arrival each time, so they do not wait for those before them.
    struct timeval *base = o->calcMode == 1 ? now_tv : &g_stat.prvIntervled_tv;
    addTimeval(&intervled_tv, base, &intervl_tv);

    struct timeval trans_tv = transmissionDelay(bytes, speed, o->ether);
    if (debug) {
        printf("  Transmission Delay:\n");
        printf("    bytes: %d  link speed: %lu(kb/s)  ether: %d\n", bytes,
               static_cast<unsigned long>(speed), o->ether);
        printf("    %ld.%06ld(sec)\n", static_cast<long>(trans_tv.tv_sec),
               static_cast<long>(trans_tv.tv_usec));
    }
    // No draw at all without jitter or without a delay to vary.
    struct timeval *used = delay_tv;
    if (o->jitter != 0 && (delay_tv->tv_sec != 0 || delay_tv->tv_usec != 0)) {
        used = createjitter(&jitter_tv, delay_tv, o->jitter);
    }
    addTimeval(&delayed_tv, now_tv, used);
    maxTimeval(&delayed_tv, &intervled_tv, &delayed_tv);
    addTimeval(dept_tv, &delayed_tv, &trans_tv);
    if (debug) {
        traceTime("  Delay:", delay_tv);
        traceTime("  prev interval:", &g_stat.prvIntervled_tv);
        traceTime("  now:", now_tv);
        traceTime("  Departure time:", dept_tv);
    }
    // Stored without the delay or the transmission time, as only the turn on the link is to be
    // passed on to the next datagram.
    g_stat.prvIntervled_tv = intervled_tv;
}

static void traceDiscarded(int rBytes) {
    printf("  discarded packet: recv counter: %lu  size: %d bytes\n",
           static_cast<unsigned long>(rUdpC), rBytes);
}

static void countCongestion(int rBytes) {
    g_stat.congPack += 1;
    addWrapping(&g_stat.congBytes, rBytes);
}

// Rate of this arrival in bits per second. No sample is taken when no time
// has passed (or the clock went back); a rate beyond 32 bits is held at the top.
static void sampleRate(struct timeval *now_tv, int rBytes) {
    // A rate needs two arrivals, so the first one only sets the starting values. From then on a
    // 1000-byte datagram 4000 us after its predecessor counts as 2000000 bits per second.
    if (g_stat.prvRcv_tv.tv_sec != 0 || g_stat.prvRcv_tv.tv_usec != 0) {
        struct timeval interval_tv;
        subTimeval(&interval_tv, now_tv, &g_stat.prvRcv_tv);
        int64_t micros = static_cast<int64_t>(interval_tv.tv_sec) * 1000000 + interval_tv.tv_usec;
        if (micros > 0) {
            uint64_t rate = static_cast<uint64_t>(rBytes) * 8000000 / static_cast<uint64_t>(micros);
            uint32_t recvSp = rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
            if (recvSp < g_stat.minSp) {
                g_stat.minSp = recvSp;
            }
            if (recvSp > g_stat.maxSp) {
                g_stat.maxSp = recvSp;
            }
        }
    } else {
        g_stat.minSp = 50000;
    }
    // Updated even when no sample was taken, so each interval runs from the immediately preceding
    // arrival.
    g_stat.prvRcv_tv = *now_tv;
}

// Non-empty datagrams are keyed by the byte total, which a pending timer
// never shares: fewer than 2^32 bytes are ever buffered at once. Empty ones
// leave the total as it is, so they take keys above every 32-bit value.
static Notify_client timerKey(int rBytes) {
    static uint32_t emptyCount = 0;
    if (rBytes > 0) {
        // readHandler adds rBytes to the total before it calls this, so datagrams of 100 and 200
        // bytes at the start of a run get the keys 100 and 300. Empty ones get 2^32 + 1, 2^32 + 2
        // and so on.
        return rUdpC;
    }
    emptyCount += 1;
    return (static_cast<Notify_client>(1) << 32) | emptyCount;
}

Notify_value readHandler(Notify_client client, int dummyfd) {
    (void)client;
    (void)dummyfd;
    Options *o = uq.o;
    char rBuff[MAX_DATAGRAM];
    struct sockaddr_in readAddr;
    socklen_t readAddrLen = 16;
    char hname[96];

    ssize_t got = recvfrom(uq.readfd, rBuff, sizeof rBuff, 0,
                           reinterpret_cast<struct sockaddr *>(&readAddr), &readAddrLen);
    // A failed read is taken as the end of the run: the loop stops, and main goes on to print the
    // report.
    if (got < 0) {
        perror("readHandler(): recvfrom()");
        notify_stop();
        return NOTIFY_IGNORED;
    }
    int rBytes = static_cast<int>(got);
    if (o->verbose >= 2) {
        printf("received: recv counter: %lu  size: %d bytes\n", static_cast<unsigned long>(rUdpC),
               rBytes);
    }
    if (!checkHost(&readAddr, &o->srceHostIpN, o->srceHostPort)) {
        if (o->verbose != 0) {
            printf("!Packet from invalid host: %s\n", addrText(hname, sizeof hname, &readAddr));
            traceDiscarded(rBytes);
        }
        g_stat.rejPack += 1;
        addWrapping(&g_stat.rejBytes, rBytes);
        return NOTIFY_DONE;
    }
    // Such a datagram could not fit even into an empty buffer. It is counted as congestion before
    // the clock is read, so it does not enter the speed samples, whereas one refused for lack of
    // room further down does.
    if (rBytes > o->inQBufSize) {
        if (o->verbose != 0) {
            printf("!Packet is larger then the queueing buffer.\n");
            printf("  packet size: %d bytes  buffer size: %d bytes\n", rBytes, o->inQBufSize);
            traceDiscarded(rBytes);
        }
        countCongestion(rBytes);
        return NOTIFY_DONE;
    }
    struct timeval now_tv;
    gettimeofday(&now_tv, nullptr);
    sampleRate(&now_tv, rBytes);

    // The bytes are reserved before the item is built, so each way out that drops the datagram
    // after this point has to give them back. On the normal path sendHandler returns them.
    if (incQUsed(&uq.qUsed, rBytes, uq.qBufSize) != 0) {
        if (o->verbose != 0) {
            printf("!Congestion:\n");
            traceDiscarded(rBytes);
        }
        countCongestion(rBytes);
        return NOTIFY_DONE;
    }
    if (rUdpC == 0) {
        g_stat.startime = now_tv;
        printf(o->verbose >= 2 ? "  this is the first packet:\n" : "Received the first packet:\n");
    }
    QItems *qItem = assembleItem(rBuff, rBytes);
    if (addQueue(uq.queue, qItem) == nullptr) {
        // Dropped as congestion: nothing of it stays behind, so the queue and
        // the timers stay in step.
        fprintf(stderr, "%s: readHandler(): addQueue():\n", o->argv0);
        // The item still belongs to this function when queueing fails; once it is queued, the send
        // path frees it.
        if (qItem != nullptr) {
            free(qItem->data);
            free(qItem);
        }
        uq.qUsed -= rBytes;
        countCongestion(rBytes);
        return NOTIFY_DONE;
    }
    struct timeval dept_tv;
    // Done only once the item is queued, because it advances the link's turn: a dropped datagram
    // must not use up link time.
    calcDepTime(&dept_tv, rBytes, o->speed, &o->delay, &now_tv);
    g_stat.rPacket += 1;
    rUdpC += static_cast<uint32_t>(rBytes);
    // The timer does not say which datagram it is for, and sendHandler ignores its key and takes
    // the head of the queue. Jitter can therefore change the times of departure but not the order
    // of the datagrams.
    if (timer_set(&dept_tv, sendHandler, timerKey(rBytes), 0) == nullptr) {
        // No memory for one more timer: the datagram could never leave, and
        // the buffer no longer adds up.
        fprintf(stderr, "%s: readHandler(): timer_set():\n", o->argv0);
        notify_stop();
    }
    return NOTIFY_DONE;
}

// ---------------------------------------------------------------------------
// Send path

void disAssembleItem(char *wBuff, int *wBytes, QItems *qItem) {
    // wBuff must have room for the item's bytes; sendHandler offers MAX_DATAGRAM, the most
    // readHandler can store. The item is freed afterwards, so qItem must not be used again. The
    // test skips an empty item, whose data may be null.
    if (qItem->bytes > 0) {
        memcpy(wBuff, qItem->data, static_cast<size_t>(qItem->bytes));
    }
    *wBytes = qItem->bytes;
    free(qItem->data);
    free(qItem);
}

// u * 100 below the rate, in double precision.
static bool drawBelow(int percent) {
    return static_cast<double>(ran1(&idum)) * 100.0 < static_cast<double>(percent);
}

int isPacketLoss(Queue *queue, int randomLoss) {
    (void)queue;
    Options *o = uq.o;
    // With both set, the two-state model sees only the datagrams that the
    // random draw picked.
    if (randomLoss != 0 && !drawBelow(randomLoss)) {
        return 0;
    }
    if (o->gilCondLoss > 0) {
        return gilbRand(o->gilCondLoss, gilOverAllLoss);
    }
    return randomLoss != 0;
}

int decQUsed(int *qUsed, int bytes, int qBufSize) {
    // The mirror of incQUsed. A count above the limit or one that would fall below zero means that
    // the bookkeeping has gone wrong; the count is then left alone for the message in
    // budgetBroken, which stops the loop.
    if (*qUsed > qBufSize || static_cast<long long>(*qUsed) - bytes < 0) {
        return -1;
    }
    *qUsed -= bytes;
    return 0;
}

int isBitError(char *wBuff, int wBytes, int bitError) {
    float pp = static_cast<float>(bitError) / 100000.0f;
    int bits = wBytes * 8;
    // The number of flips is drawn first, from a binomial distribution, and their places
    // afterwards. With bitError 100 and 1000 bytes that is a chance of 0.001 over 8000 bits, or 8
    // flips on average.
    int corruptBits = bnldev(pp, bits, &idum);
    for (int i = 0; i < corruptBits; ++i) {
        // Places are drawn independently, so a bit hit twice flips back, though both hits are in
        // the returned count. For 2 bytes, u = 0.7 gives bit 11, which is bit 3 of byte 1, and the
        // mask is 8.
        float u = ran1(&idum);
        long seqBitNum = static_cast<long>(u * static_cast<float>(wBytes) * 8.0f);
        // u can be exactly 1, and the float product can round up to the bit
        // count: such a draw takes the datagram's last bit.
        if (seqBitNum >= bits) {
            seqBitNum = bits - 1;
        }
        long byteNum = seqBitNum / 8;
        int bitToCrpt = static_cast<int>(seqBitNum % 8);
        wBuff[byteNum] = static_cast<char>(wBuff[byteNum] ^ (1 << bitToCrpt));
    }
    return corruptBits;
}

int isOutOfOrder(Queue *queue, int outOfOrder) {
    // The draw comes before the look at the queue, so the random series advances by the same
    // amount however full the queue is.
    if (!drawBelow(outOfOrder)) {
        return 0;
    }
    // Moving the head of a one-item queue to its tail would change nothing.
    if (countQueue(queue) < 2) {
        if (debug) {
            printf("Queue is too small to make out of order\n");
        }
        return 0;
    }
    QItems *moved = nullptr;
    // Rotates the queue by one: A B C becomes B C A. The timers stay as they are, so B leaves when
    // A would have left, and A leaves on the last of the three.
    getQueue(queue, &moved);
    if (addQueue(queue, moved) == nullptr) {
        // Only a node allocation can fail here: the datagram is dropped as
        // congestion rather than held nowhere.
        fprintf(stderr, "%s: isOutOfOrder(): addQueue():\n", uq.o->argv0);
        uq.qUsed -= moved->bytes;
        countCongestion(moved->bytes);
        free(moved->data);
        free(moved);
    }
    return 1;
}

static Notify_value budgetBroken(int wBytes) {
    fprintf(stderr, "%s: decQUsed(): uq.qUsed: %d wBytes: %d.\n", uq.o->argv0, uq.qUsed, wBytes);
    notify_stop();
    return NOTIFY_IGNORED;
}

Notify_value sendHandler(Notify_client client) {
    (void)client;
    Options *o = uq.o;
    QItems *qItem = nullptr;
    // Nothing to send is reported but does not stop the loop.
    if (getQueue(uq.queue, &qItem) == nullptr) {
        fprintf(stderr, "%s: sendHandler(): getQueue():\n", o->argv0);
        return NOTIFY_IGNORED;
    }
    char wBuff[MAX_DATAGRAM];
    int wBytes = 0;
    disAssembleItem(wBuff, &wBytes, qItem);
    struct timeval now_tv;
    gettimeofday(&now_tv, nullptr);

    // Loss is decided first, so a lost datagram uses no draws for bit errors or reordering. Its
    // bytes are still given back, or the buffer would fill up with datagrams that are gone.
    if (isPacketLoss(uq.queue, o->randomLoss)) {
        if (o->verbose != 0) {
            printf("Packet loss:\n");
            printf("  discarded packet: send counter: %lu  size: %d bytes\n",
                   static_cast<unsigned long>(sUdpC), wBytes);
        }
        if (decQUsed(&uq.qUsed, wBytes, uq.qBufSize) != 0) {
            return budgetBroken(wBytes);
        }
        g_stat.randomLoss += 1;
        return NOTIFY_DONE;
    }
    if (o->bitError != 0) {
        int corruptBits = isBitError(wBuff, wBytes, o->bitError);
        if (corruptBits > 0) {
            if (o->verbose != 0) {
                printf("Bit error:  corrupt bits: %d\n", corruptBits);
                printf("  corrupted packet: send counter: %lu  size: %d bytes\n",
                       static_cast<unsigned long>(sUdpC), wBytes);
            }
            g_stat.biterror += corruptBits;
        }
    }
    // The datagram in wBuff has already left the queue and goes out now; what changes place is the
    // next one waiting.
    if (o->outOfOrder != 0 && isOutOfOrder(uq.queue, o->outOfOrder)) {
        if (o->verbose != 0) {
            printf("Out of order:\n");
            printf("  packet: send counter: %lu  size: %d bytes\n",
                   static_cast<unsigned long>(sUdpC), wBytes);
        }
        g_stat.outOfOrder += 1;
    }
    struct sockaddr_in writAddr;
    setSockAddr(&writAddr, &o->destHostIpN, o->destHostPort);
    ssize_t written = sendto(uq.writfd, wBuff, static_cast<size_t>(wBytes), 0,
                             reinterpret_cast<struct sockaddr *>(&writAddr), 16);
    if (o->verbose >= 2) {
        printf("send    : send counter: %lu  size: %d bytes\n", static_cast<unsigned long>(sUdpC),
               wBytes);
    }
    if (written < 0) {
        // The datagram has left the buffer all the same; it is counted apart,
        // neither as sent nor as lost, and the run goes on.
        perror("sendHandler(): sendto()");
        if (decQUsed(&uq.qUsed, wBytes, uq.qBufSize) != 0) {
            return budgetBroken(wBytes);
        }
        g_stat.sendFailed += 1;
        addWrapping(&g_stat.sendFailedBytes, wBytes);
        return NOTIFY_DONE;
    }
    if (decQUsed(&uq.qUsed, static_cast<int>(written), uq.qBufSize) != 0) {
        return budgetBroken(wBytes);
    }
    sUdpC += static_cast<uint32_t>(written);
    g_stat.sPacket += 1;
    // The time was read on entry, before the impairments and the sendto. It marks the end of the
    // report's span.
    g_stat.lasttime = now_tv;
    return NOTIFY_DONE;
}

// ---------------------------------------------------------------------------
// Lifecycle

int init(Options *options) {
    // Stored first because the handlers and calcDepTime reach the settings through uq.o. Only the
    // pointer is kept, so the options must live as long as the loop runs, as main's local does.
    uq.o = options;
    initStat();
    srand(static_cast<unsigned>(time(nullptr)));
    // With conditional loss c and unconditional loss u this is (1 - c) x u / (1 - u): 0.5 and 0.2
    // give 0.5 x 0.2 / 0.8 = 0.125. Read as the chance of a loss after a delivery, it brings the
    // long-run share back to 0.125 / (0.5 + 0.125) = 0.2.
    gilOverAllLoss =
        ((1.0f - options->gilCondLoss) * options->gilUncondLoss) / (1.0f - options->gilUncondLoss);
    uq.readfd = openUDPPort(options->readPort);
    if (uq.readfd < 0) {
        fprintf(stderr, "%s: Error open UDP port: %d.\n", options->argv0, ntohs(options->readPort));
        return -1;
    }
    uq.writfd = openUDPPort(options->writPort);
    if (uq.writfd < 0) {
        fprintf(stderr, "%s: Error open UDP port: %d.\n", options->argv0, ntohs(options->writPort));
        return -1;
    }
    uq.queue = openQueue();
    if (uq.queue == nullptr) {
        fprintf(stderr, "%s: Could not create Queue.\n", options->argv0);
        return -1;
    }
    uq.qBufSize = options->inQBufSize;
    uq.qUsed = 0;
    return 0;
}

int destroy() {
    if (close(uq.readfd) != 0) {
        perror("close(uq.readfd)");
        return -1;
    }
    if (close(uq.writfd) != 0) {
        perror("close(uq.writfd)");
        return -1;
    }
    closeQueue(uq.queue);
    uq.queue = nullptr;
    return 0;
}

// Sleeps until the next departure, with the loop's own precision; select()
// may be called from the signal function that runs the flush.
static void waitFor(struct timeval *timeout) {
    select(0, nullptr, nullptr, nullptr, timeout);
}

void flushQueue() {
    // A null function takes the socket out of the loop. Were it still read, new arrivals could
    // keep setting timers and the wait below might not end.
    notify_set_input_func(0, nullptr, uq.readfd);
    if (timer_pending()) {
        printf("  Wait while flushing packets in the buffer.\n\n");
    }
    while (timer_pending()) {
        struct timeval timeout;
        // Fills in how long to sleep before looking again, so that buffered datagrams keep their
        // departure times instead of all being sent at once.
        if (timer_get(&timeout) != nullptr) {
            waitFor(&timeout);
        }
    }
}

// The console line being gathered; commands are whole lines, newline included.
static char consoleLine[1024];
// Bytes held in consoleLine, which is not terminated; at most 1023 of them, so that a full piece
// and its terminator fit a line of the same size.
static size_t consoleUsed = 0;

static bool isCommand(const char *line) {
    // The match is exact, newline included, so a command with a space before or after it is not
    // recognised.
    return strcmp(line, "quit\n") == 0 || strcmp(line, "q\n") == 0 || strcmp(line, "stop\n") == 0 ||
           strcmp(line, "exit\n") == 0;
}

// Takes the next line, or piece of 1023 characters, out of consoleLine.
static bool nextConsoleLine(char *line) {
    // The newline belongs to the line taken out. Holding "q\nab", this hands over "q\n" and keeps
    // "ab" with consoleUsed at 2. The search covers the used bytes alone, since older text may lie
    // behind them.
    char *newline = static_cast<char *>(memchr(consoleLine, '\n', consoleUsed));
    size_t len;
    if (newline != nullptr) {
        len = static_cast<size_t>(newline - consoleLine) + 1;
    } else if (consoleUsed == sizeof consoleLine - 1) {
        len = consoleUsed;
    } else {
        return false;
    }
    memcpy(line, consoleLine, len);
    line[len] = '\0';
    // Source and target overlap, hence memmove rather than memcpy.
    memmove(consoleLine, consoleLine + len, consoleUsed - len);
    consoleUsed -= len;
    return true;
}

Notify_value stdinHandler(Notify_client client, int dummyfd) {
    (void)client;
    (void)dummyfd;
    int fd = fileno(stdin);
    // One read of what is there: select() said it will not block, and no
    // line waits unseen in a stdio buffer while the descriptor looks idle.
    ssize_t got = read(fd, consoleLine + consoleUsed, sizeof consoleLine - 1 - consoleUsed);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return NOTIFY_IGNORED;
    }
    if (got <= 0) {
        // End of input, or an input that failed for good: it would be
        // reported readable on every pass, so stop watching it. A last line
        // without its newline is no command.
        notify_set_input_func(0, nullptr, fd);
        consoleUsed = 0;
        return NOTIFY_IGNORED;
    }
    consoleUsed += static_cast<size_t>(got);
    char line[1024];
    // Draining until no line is left also empties a full buffer, so the next read has room for at
    // least one byte. With no room, read would return 0 and be taken for the end of input.
    while (nextConsoleLine(line)) {
        if (isCommand(line)) {
            printf("!Terminated by command: %s\n", line);
            printf("\n");
            printf("Closing network emulation.\n");
            // Flushed before the loop is stopped, so that datagrams already buffered still leave
            // and enter the report.
            flushQueue();
            notify_stop();
            return NOTIFY_DONE;
        }
    }
    return NOTIFY_IGNORED;
}

// Ends the run in the same order as a console command: flush, then stop. Registered as
// asynchronous, it does its printing and waiting inside the signal function.
Notify_value sigHandler(Notify_client client, int sig, Notify_signal_mode mode) {
    (void)client;
    (void)sig;
    (void)mode;
    printf("\n");
    printf("!Terminated by ctr-c.\n");
    printf("\n");
    printf("Closing network emulation.\n");
    flushQueue();
    notify_stop();
    return NOTIFY_DONE;
}

#ifndef TARVIC_NO_MAIN
int main(int argc, char **argv) {
    Options options;
    // Defaults come first, then the command line over them, then init, which needs the final
    // ports, loss rates and buffer size.
    if (initOptions(&options, argv[0]) == -1) {
        fprintf(stderr, "%s: Initialize error.\n", argv[0]);
        return -1;
    }
    // The result is not tested because a bad option ends the process inside the call.
    parseCmdLine(&options, argc, argv);
    if (init(&options) == -1) {
        fprintf(stderr, "%s: Initialize error.\n", options.argv0);
        return -1;
    }
    if (printTitle(&options) == -1) {
        fprintf(stderr, "%s: Error: printing title.\n", options.argv0);
        return -1;
    }
    notify_set_input_func(0, stdinHandler, fileno(stdin));
    notify_set_signal_func(0, sigHandler, SIGINT, NOTIFY_ASYNC);
    notify_set_input_func(rUdpC, readHandler, uq.readfd);
    // Blocks until a handler calls notify_stop; the report below therefore sees final counters.
    int result = notify_start();
    if (result == -1) {
        fprintf(stderr, "%s: Notifier error %d.\n", options.argv0, result);
        return -1;
    }
    printStatistics();
    if (destroy() == -1) {
        fprintf(stderr, "%s: Could not destroy all the handler.\n", argv[0]);
        return -1;
    }
    return 0;
}
#endif
