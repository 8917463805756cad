#include "randmath.h"

#include <math.h>
#include <stdint.h>

// 2^-31 exactly: a 31-bit number converted to float times this lies in
// [0, 1], and the 64 largest numbers round up to exactly 1.0.
static const float RAND_SCALE = 4.656613e-10f;

// One step of splitmix64: a Weyl sequence through a 64-bit finaliser, so
// nearby seeds give unrelated states.
static uint64_t splitmix64(uint64_t *x) {
    uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

static uint64_t xoshiro256starstar(uint64_t s[4]) {
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

void randStreamSeed(RandStream *stream, unsigned seed) {
    uint64_t x = seed;
    for (uint64_t &word : stream->s) {
        word = splitmix64(&x);
    }
}

int randNext(RandStream *stream) {
    if (stream->source != nullptr) {
        return stream->source();
    }
    return static_cast<int>(xoshiro256starstar(stream->s) >> 33);
}

static float uniform(RandStream *stream) {
    return static_cast<float>(randNext(stream)) * RAND_SCALE;
}

float ran1(RandStream *stream) {
    return uniform(stream);
}

float gammln(float xx) {
    static const double cof[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                  -1.231739572450155, 0.001208650973866179, -5.395239384953e-6};
    double x = xx;
    double y = x;
    double tmp = x + 5.5;
    tmp -= (x + 0.5) * log(tmp);
    double ser = 1.000000000190015;
    for (int j = 0; j <= 5; ++j) {
        y += 1.0;
        ser += cof[j] / y;
    }
    return static_cast<float>(log(ser * 2.5066282746310007 / x) - tmp);
}

// Below a mean of 1: count the uniform deviates whose running product stays
// at or above exp(-mean). Costs one exponential and no logarithm.
static int waitingTime(float am, int n, RandStream *stream) {
    float g = static_cast<float>(exp(-static_cast<double>(am)));
    float t = 1.0f;
    int j;
    for (j = 0; j <= n; ++j) {
        t *= ran1(stream);
        if (t < g) {
            break;
        }
    }
    return j <= n ? j : n;
}

// At a mean of 1 or more: rejection with a Lorentzian comparison function.
// ln(n!) is kept by n and the logarithms of p and 1 - p by p, each refreshed
// only when its own key changes.
static int rejection(float p, float am, int n, RandStream *stream) {
    static int nold = -1;
    static float en = 0.0f;
    static float oldg = 0.0f;
    static float pold = -1.0f;
    static float pc = 0.0f;
    static float plog = 0.0f;
    static float pclog = 0.0f;

    if (n != nold) {
        en = static_cast<float>(n);
        oldg = gammln(en + 1.0f);
        nold = n;
    }
    if (p != pold) {
        pc = 1.0f - p;
        plog = static_cast<float>(log(static_cast<double>(p)));
        pclog = static_cast<float>(log(static_cast<double>(pc)));
        pold = p;
    }
    float sq = static_cast<float>(sqrt(2.0 * static_cast<double>(am) * static_cast<double>(pc)));
    for (;;) {
        float em;
        float y;
        do {
            float angle = static_cast<float>(3.141592654 * static_cast<double>(ran1(stream)));
            y = static_cast<float>(tan(static_cast<double>(angle)));
            em = sq * y + am;
        } while (em < 0.0f || static_cast<double>(em) >= static_cast<double>(en) + 1.0);
        em = floorf(em);
        float e = ((oldg - gammln(em + 1.0f)) - gammln((en - em) + 1.0f)) + em * plog;
        e = e + (en - em) * pclog;
        float t =
            static_cast<float>(1.2 * static_cast<double>(sq) * (1.0 + static_cast<double>(y * y)) *
                               exp(static_cast<double>(e)));
        if (!(ran1(stream) > t)) {
            return static_cast<int>(em);
        }
    }
}

int bnldev(float pp, int n, RandStream *stream) {
    float p = pp <= 0.5f ? pp : static_cast<float>(1.0 - static_cast<double>(pp));
    int bnl = 0;
    // A probability that is not a number has no deviate; it is drawn as none
    // and reflected, rather than turned into an undefined count.
    if (n >= 0 && p == p) {
        float en = static_cast<float>(n);
        float am = p * en;
        if (am < 1.0f) {
            bnl = waitingTime(am, n, stream);
        } else {
            bnl = rejection(p, am, n, stream);
        }
    }
    if (p != pp) {
        bnl = n - bnl;
    }
    return bnl;
}

int gilbStep(RandStream *stream, int *state, float pc, float pa) {
    float u = uniform(stream);
    if (*state == 0) {
        *state = pa > u ? 1 : 0;
    } else {
        *state = pc > u ? 1 : 0;
    }
    return *state;
}

