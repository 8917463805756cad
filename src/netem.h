// The argument list of netem as written after "netem" on a traffic control
// line: "delay 100ms 10ms 25% distribution normal loss random 1% 25%". Every
// word and value the netem manual describes, with its defaults; anything
// else, a value out of range, a word given twice and a combination netem
// refuses get a one-line reason.
//
// Times are nanoseconds; a bare time number is microseconds. Chances and
// correlations are fixed point with 2^32 parts to 100 % (netemmodels.h), the
// nearest to the decimal percentage written; rates are millibits per second
// as in rate.h.
#ifndef TARVIC_NETEM_H
#define TARVIC_NETEM_H

#include <stdint.h>

#include <string>

#include "netemmodels.h"

const uint32_t kNetemDefaultLimit = 1000;
// An hour: far beyond any link worth emulating, and sums of a delay, its
// jitter and a slot stay far inside 64 bits of nanoseconds.
const int64_t kNetemMaxTimeNs = 3600LL * 1000 * 1000 * 1000;
const int kNetemMaxOverhead = 65535;  // bytes, either sign
const uint32_t kNetemMaxCellSize = 65535;
const size_t kNetemMaxText = 4096;

struct NetemDelay {
    int64_t timeNs = 0;
    int64_t jitterNs = 0;
    uint64_t correlation = 0;
    // "" when none is named, which the manual says means normal. "uniform"
    // names no table: the jitter is spread evenly (uniformDraw).
    std::string distribution;
};

enum class NetemLossKind { None, Random, State, GeModel };

struct NetemLoss {
    NetemLossKind kind = NetemLossKind::None;
    NetemChance random;     // loss random P [CORR]
    NetemStateModel state;  // loss state P13 [P31 [P32 [P23 [P14]]]]
    NetemGeModel ge;        // loss gemodel P [R [1-H [1-K]]]
    bool ecn = false;       // mark instead of drop
};

struct NetemReorder {
    NetemChance chance;
    uint32_t gap = 0;  // 0: no gap
};

struct NetemRate {
    uint64_t millibitsPerSecond = 0;  // 0: no rate
    int32_t packetOverhead = 0;
    uint32_t cellSize = 0;  // 0: no cells
    int32_t cellOverhead = 0;
};

enum class NetemSlotKind { None, Fixed, Distribution };

struct NetemSlot {
    NetemSlotKind kind = NetemSlotKind::None;
    int64_t minNs = 0;  // Fixed: MIN and MAX, MAX = MIN when not given
    int64_t maxNs = 0;
    std::string distribution;  // Distribution: NAME DELAY JITTER
    int64_t delayNs = 0;
    int64_t jitterNs = 0;
    uint64_t packets = 0;  // per slot; 0: no limit
    uint64_t bytes = 0;
};

struct NetemSettings {
    uint32_t limitPackets = kNetemDefaultLimit;
    // The word limit was written, default or not: it puts the link in the
    // queue model. Not a setting of its own, so netemSettingsEqual leaves it out.
    bool limitGiven = false;
    NetemDelay delay;
    NetemLoss loss;
    NetemChance duplicate;
    NetemChance corrupt;
    NetemReorder reorder;
    NetemRate rate;
    NetemSlot slot;
    bool seedGiven = false;
    uint64_t seed = 0;
};

// 0 and *settings set, or -1 with a one-line reason in *why and *settings
// unchanged. Words are separated by blanks; an empty list gives the defaults.
int parseNetem(const char *text, NetemSettings *settings, std::string *why);

// One line for a banner, the groups in a fixed order between ", ", each
// value in the largest unit that keeps it exact and left out when it is the
// default: "delay 100ms 10ms 25% distribution normal, loss random 1% 25%".
// With the commas taken out it parses back to the same settings.
std::string netemSettingsText(const NetemSettings &settings);

bool netemSettingsEqual(const NetemSettings &a, const NetemSettings &b);

// The shortest decimal percentage that parses back to the chance, "0.1%";
// a time in the largest of s, ms, us and ns that holds it whole, "1500us".
std::string netemPercentText(uint64_t chance);
std::string netemTimeText(int64_t ns);

#endif
