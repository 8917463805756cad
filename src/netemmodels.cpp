#include "netemmodels.h"

#include <math.h>

namespace {

double fraction(uint64_t chance) {
    return static_cast<double>(chance) / static_cast<double>(kNetemCertain);
}

// Losses over the starts of runs of losses, with the two ends the header
// names.
double meanBurst(double lossRate, double burstStarts) {
    if (lossRate <= 0) {
        return 0;
    }
    if (burstStarts <= 0) {
        return INFINITY;
    }
    return lossRate / burstStarts;
}

// The long-run shares of the four states, from state 1. A chain that leaves
// its recurrent part for good (no way back out of 3, or no way out of 2) is
// given the part it ends in, which is where every long run spends its time.
void stateShares(const NetemStateModel &m, double pi[5]) {
    const double p13 = fraction(m.p13), p31 = fraction(m.p31), p32 = fraction(m.p32);
    const double p23 = fraction(m.p23), p14 = fraction(m.p14);
    for (int i = 0; i < 5; ++i) {
        pi[i] = 0;
    }
    if (m.p13 == 0) {
        pi[1] = 1 / (1 + p14);
        pi[4] = p14 / (1 + p14);
        return;
    }
    if (m.p31 == 0) {
        if (m.p32 == 0) {
            pi[3] = 1;
        } else if (m.p23 == 0) {
            pi[2] = 1;
        } else {
            pi[3] = p23 / (p23 + p32);
            pi[2] = p32 / (p23 + p32);
        }
        return;
    }
    if (m.p32 != 0 && m.p23 == 0) {
        pi[2] = 1;
        return;
    }
    // Balance of each state: 4 is entered from 1 only, 3 is left as often as
    // 1 enters it (2's traffic with 3 cancels out), 2 as often as 3 enters it.
    const double w3 = p13 / p31;
    const double w2 = m.p32 != 0 ? p32 * w3 / p23 : 0;
    const double total = 1 + w2 + w3 + p14;
    pi[1] = 1 / total;
    pi[2] = w2 / total;
    pi[3] = w3 / total;
    pi[4] = p14 / total;
}

}  // namespace

uint32_t netemCorrelatedUniform(NetemCorrelated *series, uint32_t u, uint64_t correlation) {
    const uint64_t rho = correlation > kNetemCertain ? kNetemCertain : correlation;
    // Both products together stay below 2^64: the weights add up to 2^32
    // and both draws are below it.
    const uint64_t mixed = ((kNetemCertain - rho) * u + rho * series->last) >> 32;
    series->last = static_cast<uint32_t>(mixed);
    return series->last;
}

bool netemChanceEvent(NetemCorrelated *series, uint32_t u, const NetemChance &chance) {
    return netemCorrelatedUniform(series, u, chance.correlation) < chance.probability;
}

bool netemStateStep(const NetemStateModel &m, NetemStateChain *chain, uint32_t u) {
    int next = 1;
    switch (chain->state) {
        case 2:
            next = u < m.p23 ? 3 : 2;
            break;
        case 3:
            if (u < m.p31) {
                next = 1;
            } else if (u < m.p31 + m.p32) {
                next = 2;
            } else {
                next = 3;
            }
            break;
        case 4:
            next = 1;
            break;
        default:
            if (u < m.p13) {
                next = 3;
            } else if (u < m.p13 + m.p14) {
                next = 4;
            } else {
                next = 1;
            }
            break;
    }
    chain->state = next;
    return next == 3 || next == 4;
}

bool netemGeStep(const NetemGeModel &m, NetemGeChain *chain, uint32_t uMove, uint32_t uLoss) {
    if (chain->bad) {
        chain->bad = !(uMove < m.r);
    } else {
        chain->bad = uMove < m.p;
    }
    return uLoss < (chain->bad ? m.oneMinusH : m.oneMinusK);
}

double netemStateLossRate(const NetemStateModel &model) {
    double pi[5];
    stateShares(model, pi);
    return pi[3] + pi[4];
}

double netemStateMeanBurst(const NetemStateModel &model) {
    double pi[5];
    stateShares(model, pi);
    // A run of losses starts where 1 moves to 3 or 4, or 2 moves to 3.
    const double starts =
        pi[1] * (fraction(model.p13) + fraction(model.p14)) + pi[2] * fraction(model.p23);
    return meanBurst(pi[3] + pi[4], starts);
}

namespace {

void geShares(const NetemGeModel &m, double *good, double *bad) {
    if (m.p == 0) {
        *good = 1;
        *bad = 0;
    } else if (m.r == 0) {
        *good = 0;
        *bad = 1;
    } else {
        const double p = fraction(m.p), r = fraction(m.r);
        *good = r / (p + r);
        *bad = p / (p + r);
    }
}

}  // namespace

double netemGeLossRate(const NetemGeModel &model) {
    double good, bad;
    geShares(model, &good, &bad);
    return good * fraction(model.oneMinusK) + bad * fraction(model.oneMinusH);
}

double netemGeMeanBurst(const NetemGeModel &model) {
    double good, bad;
    geShares(model, &good, &bad);
    const double p = fraction(model.p), r = fraction(model.r);
    const double lossGood = fraction(model.oneMinusK), lossBad = fraction(model.oneMinusH);
    // A datagram kept in a state, then the next one lost after the move.
    const double starts = good * (1 - lossGood) * ((1 - p) * lossGood + p * lossBad) +
                          bad * (1 - lossBad) * (r * lossGood + (1 - r) * lossBad);
    return meanBurst(good * lossGood + bad * lossBad, starts);
}
