// The random models behind the netem settings, as pure steps: each takes the
// uniform numbers it needs as arguments and keeps its state in a record the
// caller owns, so the caller chooses the generator and its seed, and a test
// can script every draw.
//
// Chances and correlations are fixed point: 2^32 parts make 100 %, so a
// chance c fires for a uniform 32-bit u exactly when u < c, 0 never fires
// and kNetemCertain always does.
#ifndef TARVIC_NETEMMODELS_H
#define TARVIC_NETEMMODELS_H

#include <stdint.h>

const uint64_t kNetemCertain = 1ULL << 32;

// A chance with the correlation of one draw to the draw before.
struct NetemChance {
    uint64_t probability = 0;  // 0 .. kNetemCertain
    uint64_t correlation = 0;  // 0 .. kNetemCertain
};

// The draw before, which a correlated series mixes into the next.
struct NetemCorrelated {
    uint32_t last = 0;
};

// The correlated approximation: next = (1 - rho) * u + rho * last, kept as
// the new last. Its lag-1 correlation is rho, but it narrows the spread of
// the draws, so a chance other than 50 % fires less often or more often
// than written once rho is above zero; that is the model's known fault,
// kept so that settings mean what they mean elsewhere.
uint32_t netemCorrelatedUniform(NetemCorrelated *series, uint32_t u, uint64_t correlation);

// One event of a correlated chance (loss random, duplicate, corrupt,
// reorder): true when it fires.
bool netemChanceEvent(NetemCorrelated *series, uint32_t u, const NetemChance &chance);

// loss state: the four-state Markov model. State 1 is good reception, 2 good
// reception inside a burst, 3 a burst loss, 4 an isolated loss. Out of 1 the
// chain moves to 3 (p13) or 4 (p14); out of 3 to 1 (p31) or 2 (p32); out of
// 2 to 3 (p23); out of 4 always back to 1.
struct NetemStateModel {
    uint64_t p13 = 0;
    uint64_t p31 = 0;
    uint64_t p32 = 0;
    uint64_t p23 = 0;
    uint64_t p14 = 0;
};

struct NetemStateChain {
    int state = 1;  // 1 .. 4; anything else counts as 1
};

// Moves the chain one datagram on with the uniform u; true when the state
// it reaches (3 or 4) loses the datagram.
bool netemStateStep(const NetemStateModel &model, NetemStateChain *chain, uint32_t u);

// loss gemodel: Gilbert-Elliott. p moves good to bad, r bad to good; a
// datagram is lost with 1-h in the bad state and 1-k in the good one.
struct NetemGeModel {
    uint64_t p = 0;
    uint64_t r = 0;
    uint64_t oneMinusH = 0;
    uint64_t oneMinusK = 0;
};

struct NetemGeChain {
    bool bad = false;
};

// Moves the chain with uMove, then decides the datagram in the state reached
// with uLoss: true when it is lost.
bool netemGeStep(const NetemGeModel &model, NetemGeChain *chain, uint32_t uMove, uint32_t uLoss);

// The long-run share of datagrams lost, from a chain started in its good
// state, and the mean length of a run of consecutive losses (losses over
// the starts of runs): 0 when nothing is ever lost, infinity when, in the
// long run, everything is.
double netemStateLossRate(const NetemStateModel &model);
double netemStateMeanBurst(const NetemStateModel &model);
double netemGeLossRate(const NetemGeModel &model);
double netemGeMeanBurst(const NetemGeModel &model);

#endif
