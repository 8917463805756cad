// The random models: the uniform deviate at the ends of rand()'s range, the
// log-gamma function, the binomial deviate (its methods, reflection, edge
// counts, caches and distribution) and the two-state loss model.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "randmath.h"
#include "relayfixture.h"
#include "testsupport.h"

namespace {

// rand() results for a chosen uniform deviate u = rand() * 2^-31.
const int U_ZERO = 0;
const int U_HALF = 1 << 30;
const int U_QUARTER = 1 << 29;
const int U_THREE_QUARTERS = 3 << 29;
const int U_ONE = 2147483647;         // rounds up to exactly 1.0
const int U_LOWEST_ONE = 2147483584;  // the smallest result that does
const int U_BELOW_ONE = 2147483583;   // the largest that stays below 1.0

// Every draw of these tests comes from the test program's rand().
RandStream *draws() {
    return relaytest::scriptedDraws();
}

// The two-state model's state for the tests of its step.
int stage = 0;

int modelStep(float pc, float pa) {
    return gilbStep(draws(), &stage, pc, pa);
}

// The script helper takes a fixed list; this loads one built at run time.
void loadScript(const std::vector<int> &v) {
    switch (v.size()) {
        case 1:
            testsupport::scriptRand({v[0]});
            break;
        case 2:
            testsupport::scriptRand({v[0], v[1]});
            break;
        case 3:
            testsupport::scriptRand({v[0], v[1], v[2]});
            break;
        case 4:
            testsupport::scriptRand({v[0], v[1], v[2], v[3]});
            break;
        case 5:
            testsupport::scriptRand({v[0], v[1], v[2], v[3], v[4]});
            break;
        default:
            ADD_FAILURE() << "script of " << v.size() << " values not supported";
            testsupport::clearRandScript();
            break;
    }
}

// A rejection-method call with an n and a p that no test uses, so that the
// next call finds both caches holding other keys, whatever ran before.
void refillCaches() {
    bnldev(0.4375f, 777, draws());
}

class RandTest : public testing::Test {
   protected:
    void SetUp() override {
        testsupport::clearRandScript();
        testsupport::resetRandCalls();
    }
    void TearDown() override {
        testsupport::clearRandScript();
    }
};

// ---------------------------------------------------------------------------
// ran1

using Ran1Test = RandTest;

TEST_F(Ran1Test, MapsRandResultsOntoTheUnitInterval) {
    struct Case {
        int rand;
        float u;
    };
    const Case cases[] = {
        {0, 0.0f},
        {1, 0x1p-31f},
        {3, 3 * 0x1p-31f},
        {U_QUARTER, 0.25f},
        {U_HALF, 0.5f},
        {U_BELOW_ONE, 1.0f - 0x1p-24f},
        {U_LOWEST_ONE, 1.0f},
        {U_ONE, 1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rand);
        testsupport::scriptRand({c.rand});
        testsupport::resetRandCalls();
        EXPECT_EQ(ran1(draws()), c.u);
        EXPECT_EQ(testsupport::randCalls(), 1u);
    }
}

// Each series goes its own way: draws from one leave another where it was,
// one seed gives one sequence, and seeding again starts it over.
TEST(RandStreamTest, DrawsFromOneSeriesLeaveAnotherAlone) {
    RandStream a = {};
    RandStream b = {};
    RandStream other = {};
    randStreamSeed(&a, 99);
    randStreamSeed(&b, 99);
    randStreamSeed(&other, 100);
    std::vector<int> fromA;
    std::vector<int> fromOther;
    for (int i = 0; i < 64; ++i) {
        fromA.push_back(randNext(&a));
        fromOther.push_back(randNext(&other));
    }
    std::vector<int> fromB;
    for (int i = 0; i < 64; ++i) {
        fromB.push_back(randNext(&b));
    }
    EXPECT_EQ(fromA, fromB);
    EXPECT_NE(fromA, fromOther);
    randStreamSeed(&a, 99);
    EXPECT_EQ(randNext(&a), fromB[0]);
    for (int v : fromA) {
        EXPECT_GE(v, 0);
    }
}

// The generator is xoshiro256** seeded through splitmix64, and a number is
// the top 31 bits of its output: the published outputs of both algorithms
// from their reference starting points, as randNext and the seeding give them.
TEST(RandStreamTest, FollowsTheReferenceOutputsOfItsAlgorithms) {
    RandStream r = {};
    r.s[0] = 1;
    r.s[1] = 2;
    r.s[2] = 3;
    r.s[3] = 4;
    const uint64_t outputs[] = {11520ULL,
                                0ULL,
                                1509978240ULL,
                                1215971899390074240ULL,
                                1216172134540287360ULL,
                                607988272756665600ULL,
                                16172922978634559625ULL,
                                8476171486693032832ULL,
                                10595114339597558777ULL,
                                2904607092377533576ULL};
    for (uint64_t out : outputs) {
        EXPECT_EQ(randNext(&r), static_cast<int>(out >> 33)) << out;
    }
    // splitmix64 from 0: its first four outputs are the state.
    randStreamSeed(&r, 0);
    EXPECT_EQ(r.s[0], 0xe220a8397b1dcdafULL);
    EXPECT_EQ(r.s[1], 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(r.s[2], 0x06c45d188009454fULL);
    EXPECT_EQ(r.s[3], 0xf88bb8a8724c81ecULL);
    // The seed is taken whole: the top seed is not 0 or a seed cut short.
    RandStream top = {};
    randStreamSeed(&top, 4294967295u);
    RandStream low = {};
    randStreamSeed(&low, 65535u);
    EXPECT_NE(top.s[0], r.s[0]);
    EXPECT_NE(top.s[0], low.s[0]);
}

// ---------------------------------------------------------------------------
// gammln

TEST(Gammln, ExactAtOneAndNearlySoAtTwo) {
    EXPECT_EQ(gammln(1.0f), 0.0f);
    EXPECT_LE(fabs(static_cast<double>(gammln(2.0f))), 1e-15);
    EXPECT_NEAR(gammln(11.0f), log(3628800.0), 1e-6);
}

TEST(Gammln, AgreesWithLogGamma) {
    const float args[] = {0.5f,   1.5f,    2.5f,    3.0f,    4.0f,     5.0f,
                          7.25f,  10.0f,   21.0f,   31.0f,   51.0f,    101.0f,
                          171.0f, 1001.0f, 1501.0f, 8001.0f, 12001.0f, 96001.0f};
    for (float x : args) {
        SCOPED_TRACE(x);
        double expected = lgamma(static_cast<double>(x));
        // The result is a float: allow a few units in its last place, and
        // a small absolute error near zero.
        double tolerance = fmax(1e-6, 3e-7 * fabs(expected));
        EXPECT_NEAR(gammln(x), expected, tolerance);
    }
}

// ---------------------------------------------------------------------------
// bnldev: counts fixed by scripted deviates

using BnldevTest = RandTest;

TEST_F(BnldevTest, NegativeTrialsDrawNothing) {
    struct Case {
        float pp;
        int n;
        int expected;
    };
    const Case cases[] = {
        {0.0f, -1, 0},        {0.3f, -5, 0},  {0.5f, -5, 0},
        {0.5000001f, -5, -5}, {0.7f, -5, -5}, {1.0f, -12000, -12000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pp " << c.pp << " n " << c.n);
        testsupport::scriptRand({U_ZERO, U_ZERO});
        testsupport::resetRandCalls();
        EXPECT_EQ(bnldev(c.pp, c.n, draws()), c.expected);
        EXPECT_EQ(testsupport::randCalls(), 0u);
    }
}

TEST_F(BnldevTest, ZeroTrialsDrawOneDeviateAndGiveZero) {
    for (float pp : {0.0f, 0.3f, 0.5f, 0.9f, 1.0f}) {
        for (int draw : {U_ZERO, U_HALF, U_ONE}) {
            SCOPED_TRACE(testing::Message() << "pp " << pp << " draw " << draw);
            testsupport::scriptRand({draw, U_ZERO, U_ZERO});
            testsupport::resetRandCalls();
            EXPECT_EQ(bnldev(pp, 0, draws()), 0);
            EXPECT_EQ(testsupport::randCalls(), 1u);
        }
    }
}

TEST_F(BnldevTest, NotANumberDrawsNothingAndIsReflected) {
    for (int n : {0, 1, 100, 12000}) {
        SCOPED_TRACE(n);
        testsupport::resetRandCalls();
        EXPECT_EQ(bnldev(NAN, n, draws()), n);
        EXPECT_EQ(testsupport::randCalls(), 0u);
    }
}

// With a probability of zero only a deviate of exactly 1.0 keeps the count
// going; a probability of one is the same count reflected.
TEST_F(BnldevTest, CertainOutcomesAndTheDeviateOfOne) {
    struct Case {
        int n;
        std::vector<int> draws;
        int count;  // successes for pp = 0
        unsigned drawsTaken;
    };
    const Case cases[] = {
        {1, {U_ZERO}, 0, 1},
        {12000, {U_BELOW_ONE}, 0, 1},
        {1, {U_ONE, U_BELOW_ONE}, 1, 2},
        {10, {U_LOWEST_ONE, U_HALF}, 1, 2},
        {10, {U_ONE, U_ONE, U_ZERO}, 2, 3},
        // At most n + 1 deviates, and never more than n successes.
        {1, {U_ONE, U_ONE}, 1, 2},
        {2, {U_ONE, U_ONE, U_ONE}, 2, 3},
    };
    for (const Case &c : cases) {
        for (float pp : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "n " << c.n << " pp " << pp << " count " << c.count);
            std::vector<int> script = c.draws;
            script.push_back(U_ZERO);  // a spare, which must stay unused
            loadScript(script);
            testsupport::resetRandCalls();
            int expected = pp == 0.0f ? c.count : c.n - c.count;
            EXPECT_EQ(bnldev(pp, c.n, draws()), expected);
            EXPECT_EQ(testsupport::randCalls(), c.drawsTaken);
        }
    }
}

// A probability of exactly one half is not reflected, anything above it is.
TEST_F(BnldevTest, ReflectsOnlyAboveOneHalf) {
    struct Case {
        float pp;
        int expected;
    };
    // One trial and a deviate of one half: below exp(-mean), so no success is
    // counted for the reduced probability.
    const Case cases[] = {
        {0.5f, 0},
        {nextafterf(0.5f, 1.0f), 1},
        {nextafterf(0.5f, 0.0f), 0},
        {0.75f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pp);
        testsupport::scriptRand({U_HALF, U_HALF});
        testsupport::resetRandCalls();
        EXPECT_EQ(bnldev(c.pp, 1, draws()), c.expected);
        EXPECT_EQ(testsupport::randCalls(), 1u);
    }
}

// Above one half the deviate is n minus the one drawn, from the same
// deviates, for the complementary probability.
TEST_F(BnldevTest, ReflectionMirrorsTheComplement) {
    struct Case {
        float pp;
        int n;
    };
    const Case cases[] = {{0.7f, 1},       {0.7f, 3},      {0.9f, 8},      {0.7f, 100},
                          {0.999f, 12000}, {0.51f, 12000}, {0.9999f, 3000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pp " << c.pp << " n " << c.n);
        float complement = static_cast<float>(1.0 - static_cast<double>(c.pp));
        const unsigned seed = 4242;
        refillCaches();
        srand(seed);
        testsupport::resetRandCalls();
        std::vector<int> reflected;
        for (int i = 0; i < 30; ++i) {
            reflected.push_back(bnldev(c.pp, c.n, draws()));
        }
        size_t callsReflected = testsupport::randCalls();

        refillCaches();
        srand(seed);
        testsupport::resetRandCalls();
        std::vector<int> mirrored;
        for (int i = 0; i < 30; ++i) {
            mirrored.push_back(c.n - bnldev(complement, c.n, draws()));
        }
        EXPECT_EQ(reflected, mirrored);
        EXPECT_EQ(testsupport::randCalls(), callsReflected);
    }
}

// The method is chosen by the mean: a mean of exactly 1 takes the rejection
// method, which needs two deviates and, with both zero, lands on the mean;
// just below 1 the waiting-time method stops at the first deviate of zero.
TEST_F(BnldevTest, MeanOfOneSelectsTheRejectionMethod) {
    struct Case {
        float pp;
        int n;
    };
    const Case cases[] = {{0.25f, 4}, {0.5f, 2}, {0.1f, 10}, {1.0f / 64, 64}, {0.125f, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pp " << c.pp << " n " << c.n);
        ASSERT_EQ(c.pp * static_cast<float>(c.n), 1.0f);
        testsupport::scriptRand({U_ZERO, U_ZERO, U_ZERO});
        testsupport::resetRandCalls();
        EXPECT_EQ(bnldev(c.pp, c.n, draws()), 1);
        EXPECT_EQ(testsupport::randCalls(), 2u);

        float below = nextafterf(c.pp, 0.0f);
        ASSERT_LT(below * static_cast<float>(c.n), 1.0f);
        testsupport::scriptRand({U_ZERO, U_ZERO, U_ZERO});
        testsupport::resetRandCalls();
        EXPECT_EQ(bnldev(below, c.n, draws()), 0);
        EXPECT_EQ(testsupport::randCalls(), 1u);
    }
}

// The trials of the rejection method, with n = 4 and p = 1/4 (mean 1):
// u = 0 gives the mean itself, u = 1/4 lands one Lorentzian width above it
// (floored to 2), u = 3/4 lands below zero and u near 1/2 far above n, both
// drawn again; an acceptance deviate above the bound rejects the trial.
TEST_F(BnldevTest, RejectionTrialsRedrawAndReject) {
    struct Case {
        const char *what;
        std::vector<int> draws;
        int expected;
        unsigned drawsTaken;
    };
    const int U_NEAR_HALF = 1052266988;     // about 0.49: tan is about 31
    const int U_AT_N_PLUS_ONE = 870639168;  // about 0.4054: lands on exactly 5.0
    const int U_061 = 1309965025;           // about 0.61
    const int U_063 = 1352914698;           // about 0.63
    const Case cases[] = {
        {"accepted at the mean", {U_ZERO, U_ZERO}, 1, 2},
        {"accepted above the mean", {U_QUARTER, U_ZERO}, 2, 2},
        {"below zero, drawn again", {U_THREE_QUARTERS, U_ZERO, U_ZERO}, 1, 3},
        {"beyond n, drawn again", {U_NEAR_HALF, U_ZERO, U_ZERO}, 1, 3},
        {"exactly at n + 1, drawn again", {U_AT_N_PLUS_ONE, U_ZERO, U_ZERO}, 1, 3},
        {"rejected, tried again", {U_ZERO, U_ONE, U_QUARTER, U_ZERO}, 2, 4},
        // The acceptance bound is about 0.62 at both of these points: the
        // binomial probability (0.4219 at 1, 0.2109 at 2) over the Lorentzian
        // of width sq = 1.2247, scaled by 1.2.
        {"just under the bound at the mean", {U_ZERO, U_061}, 1, 2},
        {"just over the bound at the mean", {U_ZERO, U_063, U_QUARTER, U_ZERO}, 2, 4},
        {"just under the bound above the mean", {U_QUARTER, U_061}, 2, 2},
        {"just over the bound above the mean", {U_QUARTER, U_063, U_ZERO, U_ZERO}, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> script = c.draws;
        script.push_back(U_ZERO);  // a spare, which must stay unused
        loadScript(script);
        testsupport::resetRandCalls();
        EXPECT_EQ(bnldev(0.25f, 4, draws()), c.expected);
        EXPECT_EQ(testsupport::randCalls(), c.drawsTaken);
    }
}

// ---------------------------------------------------------------------------
// bnldev: the caches of the rejection method

std::vector<int> drawSeries(float pp, int n, unsigned seed, int count = 40) {
    srand(seed);
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(bnldev(pp, n, draws()));
    }
    return out;
}

// A series after a call with other n and other p: both caches are refilled
// for it, so this is the series a fresh computation gives.
std::vector<int> freshSeries(float pp, int n, unsigned seed) {
    refillCaches();
    return drawSeries(pp, n, seed);
}

// The keys are chosen so that a value left over from the previous key makes
// the acceptance bound wrong but not vanishingly small: the series then
// differs instead of running on.
TEST_F(BnldevTest, CachesFollowEachOfTheirKeys) {
    const float p1 = 0.3f;
    const float p2 = 0.25f;
    const int n1 = 120;
    const int n2 = 100;
    const unsigned seed = 99;

    std::vector<int> sameP = freshSeries(p1, n2, seed);
    std::vector<int> sameN = freshSeries(p2, n2, seed);

    // Only n changes: ln(n!) must follow while the logarithms of p stay.
    bnldev(p1, n1, draws());
    EXPECT_EQ(drawSeries(p1, n2, seed), sameP);
    // Only p changes: the logarithms must follow while ln(n!) stays.
    EXPECT_EQ(drawSeries(p2, n2, seed), sameN);
    // And the same again from the other side.
    std::vector<int> back = freshSeries(p1, n1, seed);
    bnldev(p2, n1, draws());
    EXPECT_EQ(drawSeries(p1, n1, seed), back);
}

TEST_F(BnldevTest, WaitingTimeCallLeavesCachesAlone) {
    const unsigned seed = 7;
    std::vector<int> reference = freshSeries(0.3f, 100, seed);

    struct Between {
        float pp;
        int n;
    };
    // Mean below 1 with other n and other p, and with the same n or p.
    for (Between w :
         {Between{1e-4f, 5000}, Between{0.3f, 3}, Between{0.001f, 100}, Between{0.9f, 1}}) {
        SCOPED_TRACE(testing::Message() << "pp " << w.pp << " n " << w.n);
        bnldev(0.3f, 100, draws());
        bnldev(w.pp, w.n, draws());
        EXPECT_EQ(drawSeries(0.3f, 100, seed), reference);
    }
}

// ---------------------------------------------------------------------------
// bnldev: distribution with the real generator

// The distribution bnldev draws from. Below a mean of 1 the waiting-time
// method counts the events of a Poisson process of that mean within one unit
// of time, capped at n; from a mean of 1 on the rejection method is exact for
// the binomial. Above one half the count is that of the complement,
// mirrored.
std::vector<double> modelPmf(int n, float pp) {
    float p = pp <= 0.5f ? pp : static_cast<float>(1.0 - static_cast<double>(pp));
    double mean = static_cast<double>(p * static_cast<float>(n));
    std::vector<double> pmf(static_cast<size_t>(n) + 1, 0.0);
    if (mean < 1.0) {
        double tail = 1.0;
        for (int k = 0; k < n; ++k) {
            double term = exp(k * log(mean) - mean - lgamma(k + 1.0));
            if (mean == 0.0) {
                term = k == 0 ? 1.0 : 0.0;
            }
            pmf[static_cast<size_t>(k)] = term;
            tail -= term;
        }
        pmf[static_cast<size_t>(n)] = fmax(tail, 0.0);
    } else {
        double lp = log(static_cast<double>(p));
        double lq = log(1.0 - static_cast<double>(p));
        for (int k = 0; k <= n; ++k) {
            double logChoose = lgamma(n + 1.0) - lgamma(k + 1.0) - lgamma(n - k + 1.0);
            pmf[static_cast<size_t>(k)] = exp(logChoose + k * lp + (n - k) * lq);
        }
    }
    if (p != pp) {
        std::reverse(pmf.begin(), pmf.end());
    }
    return pmf;
}

struct Moments {
    int n;
    float p;
};

class BnldevMoments : public testing::TestWithParam<Moments> {};

// Sample mean and variance within a few standard errors of the model's, with
// a fixed seed so the outcome is repeatable. Where the method is rejection,
// the model's moments are those of the binomial, n p and n p (1 - p).
TEST_P(BnldevMoments, MeanAndVarianceMatchTheModel) {
    const Moments &m = GetParam();
    testsupport::clearRandScript();
    refillCaches();
    srand(20240601u + static_cast<unsigned>(m.n));
    const int samples = 20000;
    double sum = 0.0;
    double sumSq = 0.0;
    for (int i = 0; i < samples; ++i) {
        int k = bnldev(m.p, m.n, draws());
        ASSERT_GE(k, 0);
        ASSERT_LE(k, m.n);
        sum += k;
        sumSq += static_cast<double>(k) * k;
    }
    std::vector<double> pmf = modelPmf(m.n, m.p);
    double mean = 0.0;
    for (int k = 0; k <= m.n; ++k) {
        mean += k * pmf[static_cast<size_t>(k)];
    }
    double var = 0.0;
    double mu4 = 0.0;
    for (int k = 0; k <= m.n; ++k) {
        double d = k - mean;
        var += d * d * pmf[static_cast<size_t>(k)];
        mu4 += d * d * d * d * pmf[static_cast<size_t>(k)];
    }
    float reduced = m.p <= 0.5f ? m.p : 1.0f - m.p;
    if (reduced * static_cast<float>(m.n) >= 1.0f) {
        double p = m.p;
        ASSERT_NEAR(mean, m.n * p, 1e-6 * m.n);
        ASSERT_NEAR(var, m.n * p * (1.0 - p), 1e-6 * m.n);
    }
    double sampleMean = sum / samples;
    double sampleVar = (sumSq - sum * sum / samples) / (samples - 1);
    double meanError = sqrt(var / samples);
    double varError = sqrt((mu4 - var * var * (samples - 3.0) / (samples - 1.0)) / samples);
    EXPECT_NEAR(sampleMean, mean, 5.0 * meanError) << "variance " << sampleVar;
    EXPECT_NEAR(sampleVar, var, 5.0 * varError) << "mean " << sampleMean;
}

// Means below 1, around 1 and large, on both sides of one half.
INSTANTIATE_TEST_SUITE_P(Table, BnldevMoments,
                         testing::Values(Moments{12000, 1e-5f}, Moments{20, 0.01f},
                                         Moments{3, 0.3f}, Moments{1, 0.5f}, Moments{4, 0.25f},
                                         Moments{10, 0.1f}, Moments{12, 0.1f},
                                         Moments{12000, 1e-3f}, Moments{100, 0.3f},
                                         Moments{12000, 0.3f}, Moments{12000, 0.5f},
                                         Moments{50, 0.9f}, Moments{12000, 0.9f},
                                         Moments{1500, 0.9999f}, Moments{1500, 0.999f}));

// The whole distribution of small cases on both methods and both sides of
// one half, by a chi-square test with a generous threshold.
TEST(BnldevDistribution, SmallCasesMatchTheModel) {
    const Moments cases[] = {{4, 0.25f}, {3, 0.3f}, {1, 0.5f}, {10, 0.5f},
                             {6, 0.8f},  {8, 0.2f}, {2, 0.9f}, {40, 0.02f}};
    testsupport::clearRandScript();
    for (const Moments &c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " p " << c.p);
        refillCaches();
        srand(31337u + static_cast<unsigned>(c.n));
        const int samples = 40000;
        std::vector<int> counts(static_cast<size_t>(c.n) + 1, 0);
        for (int i = 0; i < samples; ++i) {
            int k = bnldev(c.p, c.n, draws());
            ASSERT_GE(k, 0);
            ASSERT_LE(k, c.n);
            counts[static_cast<size_t>(k)] += 1;
        }
        std::vector<double> pmf = modelPmf(c.n, c.p);
        double chi2 = 0.0;
        int cells = 0;
        for (int k = 0; k <= c.n; ++k) {
            double expected = samples * pmf[static_cast<size_t>(k)];
            if (expected < 5.0) {
                continue;  // too rare to judge
            }
            double d = counts[static_cast<size_t>(k)] - expected;
            chi2 += d * d / expected;
            cells += 1;
        }
        // Far beyond the 99.99th percentile for at most 11 cells.
        EXPECT_LT(chi2, 45.0) << "over " << cells << " cells";
    }
}

// ---------------------------------------------------------------------------
// gilbStep

class GilbRandTest : public RandTest {
   protected:
    // Whatever the state, a step with both probabilities zero ends in the
    // no-loss state.
    void toNoLoss() {
        testsupport::scriptRand({U_HALF});
        ASSERT_EQ(modelStep(0.0f, 0.0f), 0);
    }
    void toLoss() {
        toNoLoss();
        testsupport::scriptRand({U_ZERO});
        ASSERT_EQ(modelStep(0.0f, 1.0f), 1);
    }
    // With pc = 1 and pa = 0 a step keeps the state and tells it.
    int probe() {
        testsupport::scriptRand({U_ZERO});
        return modelStep(1.0f, 0.0f);
    }
    void TearDown() override {
        toNoLoss();
        RandTest::TearDown();
    }
};

TEST_F(GilbRandTest, Transitions) {
    struct Case {
        int stageBefore;
        float pc;
        float pa;
        int draw;
        int lost;
    };
    const Case cases[] = {
        // No-loss state: only pa counts, compared strictly.
        {0, 1.0f, 0.0f, U_ZERO, 0},
        {0, 0.0f, 0.5f, U_QUARTER, 1},
        {0, 0.0f, 0.5f, U_HALF, 0},
        {0, 1.0f, 0.25f, U_HALF, 0},
        {0, 0.0f, 1.0f, U_BELOW_ONE, 1},
        {0, 0.0f, 1.0f, U_LOWEST_ONE, 0},
        {0, 0.0f, 1.0f, U_ONE, 0},
        // Loss state: only pc counts, compared strictly.
        {1, 0.0f, 1.0f, U_ZERO, 0},
        {1, 0.5f, 0.0f, U_QUARTER, 1},
        {1, 0.5f, 0.0f, U_HALF, 0},
        {1, 1.0f, 0.0f, U_BELOW_ONE, 1},
        {1, 1.0f, 0.0f, U_ONE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stageBefore << " pc " << c.pc << " pa "
                                        << c.pa << " draw " << c.draw);
        if (c.stageBefore == 0) {
            toNoLoss();
        } else {
            toLoss();
        }
        testsupport::scriptRand({c.draw, U_ZERO});
        testsupport::resetRandCalls();
        EXPECT_EQ(modelStep(c.pc, c.pa), c.lost);
        EXPECT_EQ(testsupport::randCalls(), 1u);
        EXPECT_EQ(probe(), c.lost) << "the state after the step is its result";
    }
}

TEST_F(GilbRandTest, WithoutEntryProbabilityNeverLoses) {
    toNoLoss();
    for (int i = 0; i < 200; ++i) {
        testsupport::scriptRand({U_ZERO});
        ASSERT_EQ(modelStep(1.0f, 0.0f), 0) << "step " << i;
    }
}

TEST_F(GilbRandTest, LossStateWithoutStayingProbabilityLeavesAtOnce) {
    for (int draw : {U_ZERO, U_QUARTER, U_BELOW_ONE}) {
        SCOPED_TRACE(draw);
        toLoss();
        testsupport::scriptRand({draw});
        EXPECT_EQ(modelStep(0.0f, 1.0f), 0);
        EXPECT_EQ(probe(), 0);
    }
}

struct GilbertCase {
    float pc;
    float pa;
};

class GilbertLongRun : public testing::TestWithParam<GilbertCase> {
   protected:
    void TearDown() override {
        testsupport::scriptRand({U_HALF});
        modelStep(0.0f, 0.0f);
        testsupport::clearRandScript();
    }
};

// Over a long run the loss fraction is pa / (1 - pc + pa) and bursts last
// 1 / (1 - pc) datagrams on average. The steps are correlated, so the error
// of the fraction is widened by (1 + l) / (1 - l), l = pc - pa.
TEST_P(GilbertLongRun, LossFractionAndBurstLength) {
    const GilbertCase &g = GetParam();
    testsupport::clearRandScript();
    testsupport::scriptRand({U_HALF});
    modelStep(0.0f, 0.0f);
    srand(777u);

    const int steps = 200000;
    long lost = 0;
    long bursts = 0;
    int previous = 0;
    for (int i = 0; i < steps; ++i) {
        int now = modelStep(g.pc, g.pa);
        lost += now;
        if (now == 1 && previous == 0) {
            bursts += 1;
        }
        previous = now;
    }
    double pc = g.pc;
    double pa = g.pa;
    double fraction = pa / (1.0 - pc + pa);
    double l = pc - pa;
    double fractionError = sqrt(fraction * (1.0 - fraction) / steps * (1.0 + l) / (1.0 - l));
    EXPECT_NEAR(static_cast<double>(lost) / steps, fraction, 5.0 * fractionError);

    ASSERT_GT(bursts, 100);
    double meanBurst = 1.0 / (1.0 - pc);
    double burstError = sqrt(pc / ((1.0 - pc) * (1.0 - pc)) / static_cast<double>(bursts));
    EXPECT_NEAR(static_cast<double>(lost) / static_cast<double>(bursts), meanBurst,
                5.0 * burstError + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, GilbertLongRun,
                         testing::Values(GilbertCase{0.0f, 0.3f}, GilbertCase{0.5f, 0.1f},
                                         GilbertCase{0.9f, 0.05f}, GilbertCase{0.3f, 0.7f},
                                         GilbertCase{0.75f, 0.01f}));

// ---------------------------------------------------------------------------
// The run's loss series, as the program draws it

// Whether a datagram is lost after losses some datagrams earlier: a
// generator whose outputs obey a linear relation between lags loses at
// other rates after such patterns. Over one series, the loss rate given a
// loss at one lag k (1..64), and given losses at two lags i < j <= 64, is
// held against its binomial law at the set rate, each comparison two-sided
// at 0.01 / 2080 (Bonferroni), so that the test as a whole fails by chance
// once in a hundred seeds and, with its fixed seed, never.
class LossSeries : public relaytest::RelayTest {
   protected:
    static constexpr int kLags = 64;
    static constexpr int kRate = 5;
    static constexpr int kDatagrams = 1000000;

    // The fates of kDatagrams datagrams, each decided as the link decides
    // it on arrival: one loss draw from the link's send series.
    std::vector<char> lossSeries(unsigned seed) {
        opts.randomLoss = kRate;
        start(seed);
        std::vector<char> lost(kDatagrams);
        for (char &l : lost) {
            l = isPacketLoss(&fwdLink.sendDraws, opts.randomLoss, &fwdLink) != 0 ? 1 : 0;
        }
        return lost;
    }
};

// log P(X = k) for X ~ B(n, p).
double logBinomialPmf(long k, long n, double p) {
    return lgamma(static_cast<double>(n + 1)) - lgamma(static_cast<double>(k + 1)) -
           lgamma(static_cast<double>(n - k + 1)) + static_cast<double>(k) * log(p) +
           static_cast<double>(n - k) * log1p(-p);
}

// The two-sided p-value of x successes in n trials of probability p: twice
// the smaller tail, summed term by term until the terms no longer count.
double binomialTwoSided(long x, long n, double p) {
    double upper = 0.0;
    for (long k = x; k <= n; ++k) {
        double term = exp(logBinomialPmf(k, n, p));
        upper += term;
        if (static_cast<double>(k) > static_cast<double>(n) * p && term < upper * 1e-17) {
            break;
        }
    }
    double lower = 0.0;
    for (long k = x; k >= 0; --k) {
        double term = exp(logBinomialPmf(k, n, p));
        lower += term;
        if (static_cast<double>(k) < static_cast<double>(n) * p && term < lower * 1e-17) {
            break;
        }
    }
    return fmin(1.0, 2.0 * fmin(upper, lower));
}

struct Conditioned {
    long given = 0;  // datagrams with losses at the lags
    long lost = 0;   // and lost themselves
};

TEST_F(LossSeries, LossRateDoesNotDependOnEarlierLosses) {
    const std::vector<char> lost = lossSeries(20240607);
    const long n = static_cast<long>(lost.size());
    std::vector<long> at;
    for (long t = 0; t < n; ++t) {
        if (lost[static_cast<size_t>(t)] != 0) {
            at.push_back(t);
        }
    }
    // single[k]: after a loss k datagrams earlier; pair[i][j]: after losses
    // i and j datagrams earlier.
    std::vector<Conditioned> single(kLags + 1);
    std::vector<std::vector<Conditioned>> pair(kLags + 1, std::vector<Conditioned>(kLags + 1));
    for (size_t a = 0; a < at.size(); ++a) {
        for (int k = 1; k <= kLags && at[a] + k < n; ++k) {
            single[static_cast<size_t>(k)].given += 1;
            single[static_cast<size_t>(k)].lost += lost[static_cast<size_t>(at[a] + k)];
        }
        // Each later loss b within the window: every t after both, with
        // t - at[b] = i < j = t - at[a] <= kLags.
        for (size_t b = a + 1; b < at.size() && at[b] - at[a] < kLags; ++b) {
            for (long t = at[b] + 1; t <= at[a] + kLags && t < n; ++t) {
                Conditioned &c = pair[static_cast<size_t>(t - at[b])][static_cast<size_t>(t - at[a])];
                c.given += 1;
                c.lost += lost[static_cast<size_t>(t)];
            }
        }
    }
    const double p = kRate / 100.0;
    const double alpha = 0.01 / (kLags + kLags * (kLags - 1) / 2);
    // The unconditioned rate first: a conditioned rate means little if this is off.
    EXPECT_GT(binomialTwoSided(static_cast<long>(at.size()), n, p), alpha)
        << at.size() << " of " << n << " lost";
    int failed = 0;
    auto check = [&](const Conditioned &c, int i, int j) {
        double pValue = binomialTwoSided(c.lost, c.given, p);
        if (pValue <= alpha && failed++ < 10) {
            ADD_FAILURE() << "after losses at lags " << i << (j != 0 ? " and " : "")
                          << (j != 0 ? std::to_string(j) : std::string()) << ": " << c.lost
                          << " of " << c.given << " lost ("
                          << 100.0 * static_cast<double>(c.lost) / static_cast<double>(c.given)
                          << " %), p-value " << pValue;
        }
    };
    for (int k = 1; k <= kLags; ++k) {
        ASSERT_GT(single[static_cast<size_t>(k)].given, n * p / 2);
        check(single[static_cast<size_t>(k)], k, 0);
    }
    for (int i = 1; i <= kLags; ++i) {
        for (int j = i + 1; j <= kLags; ++j) {
            const Conditioned &c = pair[static_cast<size_t>(i)][static_cast<size_t>(j)];
            ASSERT_GT(c.given, n * p * p / 2) << i << ", " << j;
            check(c, i, j);
        }
    }
    EXPECT_EQ(failed, 0) << "comparisons outside their interval";
}

}  // namespace
