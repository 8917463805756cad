// Faults to the datagram and the finer settings of a link: --loss, --jitter,
// --delay, --drop, --mtu, --max-loss-run and the blackhole command. The
// options are parsed here and land in the link's Options; the data path
// asks the small functions below per datagram, each costing a compare or
// two when its option is off.
#ifndef TARVIC_FAULTS_H
#define TARVIC_FAULTS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "randmath.h"

struct options_s;
struct link_s;

// The option codes of getopt_long, apart from every other table's.
enum {
    LONG_LOSS = 380,
    LONG_JITTER,
    LONG_DELAY,
    LONG_DROP,
    LONG_MTU,
    LONG_MAX_LOSS_RUN,
};

// The option's name without its dashes; null for a code that is none of them.
const char *faultOptionName(int c);
// Applies one of them to o; false with the reason in *why when refused.
bool applyFaultOption(struct options_s *o, int c, const char *arg, std::string *why);

// Datagram numbers first..last, both included, counted from 1.
struct DropRange {
    uint64_t first;
    uint64_t last;
};

// --drop's list: sorted ranges, none touching another, and the text that
// names them again ("1,3,15-20"). A list is kept for the whole run once
// made, so the settings that point at it can be copied freely.
struct DropList {
    std::vector<DropRange> ranges;
    std::string text;
};

// "1,3,15-20": numbers and ranges, in any order; ranges that overlap or
// touch are merged. "none" is no list (*list null). False with why.
bool parseDropList(const char *text, const DropList **list, std::string *why);

// What the faults count on one link, and where its drop list stands.
struct FaultState {
    const DropList *walked;  // the list cursor stands in
    size_t cursor;           // its first range not wholly behind the last number asked
    uint64_t lossRun;        // losses of the model in a row, up to the last datagram
    uint64_t listDrops;      // --drop
    uint64_t listDropBytes;
    uint64_t mtuDrops;  // --mtu
    uint64_t mtuDropBytes;
    uint64_t runsCut;  // --max-loss-run: losses of the model sent instead
};

// --loss: one draw of the series, lost when it falls below the share. A
// 31-bit draw against the share in parts of 10^9, in integers: the chance
// is the share within 2^-31 (5e-8 %).
bool fineLossDraw(RandStream *draws, uint32_t partsPerBillion);

// --max-loss-run: lost as the model drew it, unless that would be the
// (maxRun+1)th loss in a row; then it is sent, counted, and the run starts
// again. maxRun 0: no cap (the run is still followed, so a cap set later
// knows it).
bool capLossRun(FaultState *f, int maxRun, bool lost);

// --drop: whether datagram number n (from 1, rising from call to call) is
// on the list. Amortised O(1): the cursor only moves forward, and starts
// afresh by a binary search when the list is another one.
bool listedForDrop(FaultState *f, const DropList *list, uint64_t n);

// --mtu: whether a datagram of payload bytes makes an IP packet above mtu:
// 28 bytes of IPv4 and UDP headers, 48 of IPv6. mtu 0: no limit.
bool aboveMtu(int mtu, int payload, bool ipv6);

// --jitter: the delay varied at random by up to jitterUs either way, evenly,
// as -J varies it by a share of the delay; never below 0, so with a delay
// shorter than the jitter some datagrams wait nothing.
struct timeval absoluteJitter(RandStream *draws, const struct timeval *delay, int64_t jitterUs);

// blackhole ON OFF [REPEAT]: the link down for ON seconds, then up for OFF
// seconds, REPEAT times; repeat 0 is for ever.
struct BlackholePlan {
    int64_t onUs;
    int64_t offUs;
    uint64_t repeat;
};

// The words after "blackhole" (and after "return"); false with why.
bool parseBlackhole(const char *text, BlackholePlan *plan, std::string *why);
// Starts a blackhole on l; one already running on it is cancelled first.
void startBlackhole(struct link_s *l, const BlackholePlan &plan);
// Cancels l's blackhole, leaving the link as it is now; nothing when none runs.
void cancelBlackhole(struct link_s *l);
// Cancels every blackhole (the run is ending) and brings no link up itself.
void stopBlackholes();

#endif
