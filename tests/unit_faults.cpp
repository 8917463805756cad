// The faults to the datagram, function by function: the drop list as it is
// read and walked, the cap on loss runs, the finer loss draw, the MTU's
// limit, the absolute jitter and the blackhole's words.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "faults.h"
#include "randmath.h"
#include "testsupport.h"

namespace {

// ---------------------------------------------------------------------------
// The drop list

struct ListCase {
    const char *name;
    const char *text;
    const char *merged;  // the list as kept, when taken
    const char *why;     // the reason after the list's form, when refused
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const ListCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultsDropList : public testing::TestWithParam<ListCase> {};

TEST_P(FaultsDropList, KeepsSortedMergedRangesOrSaysWhy) {
    const ListCase &c = GetParam();
    const DropList *list = nullptr;
    std::string why;
    bool taken = parseDropList(c.text, &list, &why);
    if (c.why == nullptr) {
        ASSERT_TRUE(taken) << why;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->text, c.merged);
        for (size_t i = 1; i < list->ranges.size(); ++i) {
            // The next range must start at least two past the end of the one before. With 1-2 kept
            // beside 3-6 the check would be 3 > 3 and fail, because touching ranges have to become
            // one, here 1-6. This also proves the order ascending and without overlap.
            EXPECT_GT(list->ranges[i].first, list->ranges[i - 1].last + 1) << "not merged";
        }
    } else {
        EXPECT_FALSE(taken);
        // The whole text is compared, so the fixed part naming the accepted form and the reason
        // for this case must both match to the letter.
        EXPECT_EQ(why,
                  std::string("datagram numbers N and ranges A-B, by commas, or none: ") + c.why);
    }
}

// The texts with a null reason are those taken. Huge and TooLarge stand on either side of the size
// limit: 10^18 is taken, while 10^19 is refused although an unsigned 64-bit number could still
// hold it.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultsDropList,
    testing::Values(
        ListCase{"NumbersAndARange", "1,3,15-20", "1,3,15-20", nullptr},
        ListCase{"AnyOrder", "15-20,3,1", "1,3,15-20", nullptr},
        ListCase{"OverlapsMerged", "5-7,6-9", "5-9", nullptr},
        ListCase{"TouchingMerged", "1-2,3,4-6", "1-6", nullptr},
        ListCase{"InsideAnother", "1-100,50", "1-100", nullptr},
        ListCase{"Repeated", "4,4,4", "4", nullptr},
        ListCase{"OneNumberRange", "7-7", "7", nullptr},
        ListCase{"Huge", "1000000000000000000", "1000000000000000000", nullptr},
        ListCase{"Zero", "0", nullptr, "datagrams are counted from 1"},
        ListCase{"RangeFromZero", "0-5", nullptr, "datagrams are counted from 1"},
        ListCase{"Backwards", "20-15", nullptr, "the range 20-15 runs backwards"},
        ListCase{"EmptyItem", "1,,2", nullptr, "an empty item"},
        ListCase{"TrailingComma", "1,2,", nullptr, "an empty item"},
        ListCase{"Empty", "", nullptr, "an empty item"},
        ListCase{"Letters", "1,x", nullptr, "\"x\" is no datagram number N or range A-B"},
        ListCase{"OpenRange", "5-", nullptr, "\"5-\" is no datagram number N or range A-B"},
        ListCase{"TwoDashes", "1-2-3", nullptr, "\"1-2-3\" is no datagram number N or range A-B"},
        ListCase{"Negative", "-3", nullptr, "\"-3\" is no datagram number N or range A-B"},
        ListCase{"Blank", "1, 2", nullptr, "\" 2\" is no datagram number N or range A-B"},
        ListCase{"TooLarge", "10000000000000000000", nullptr,
                 "\"10000000000000000000\" is no datagram number N or range A-B"}),
    testsupport::CaseName());

TEST(FaultsDropList, NoneIsNoListAndTheSameListIsKeptOnce) {
    // A marker that is never dereferenced. It differs from null, so the check below fails if the
    // parser accepts "none" without writing its result.
    const DropList *list = reinterpret_cast<const DropList *>(1);
    std::string why;
    ASSERT_TRUE(parseDropList("none", &list, &why));
    EXPECT_EQ(list, nullptr);
    const DropList *a = nullptr;
    const DropList *b = nullptr;
    ASSERT_TRUE(parseDropList("2,8-9", &a, &why));
    ASSERT_TRUE(parseDropList("8-9,2", &b, &why));
    // Addresses are compared, not contents: both texts come to 2,8-9 once sorted, and the parser
    // must hand out the same object for both.
    EXPECT_EQ(a, b);
}

// The numbers listed, walked one by one, each asked once; a list changed
// half way is walked from where the numbers stand.
TEST(FaultsDropList, WalksExactlyTheNumbersListed) {
    const DropList *first = nullptr;
    const DropList *second = nullptr;
    std::string why;
    ASSERT_TRUE(parseDropList("1,3,15-20,40", &first, &why));
    ASSERT_TRUE(parseDropList("2-4,31,33", &second, &why));
    // One state serves both lists, since the position reached in the walk has to survive the
    // change of list. The numbers are asked in ascending order.
    FaultState f = FaultState();
    std::vector<uint64_t> dropped;
    for (uint64_t n = 1; n <= 50; ++n) {
        // Up to 30 the first list answers and gives 1, 3 and 15 to 20. From 31 on the second gives
        // 31 and 33; its 2-4 is already behind, and the 40 of the first list is no longer asked
        // for.
        if (listedForDrop(&f, n <= 30 ? first : second, n)) {
            dropped.push_back(n);
        }
    }
    EXPECT_EQ(dropped, (std::vector<uint64_t>{1, 3, 15, 16, 17, 18, 19, 20, 31, 33}));
    // A null list, which is what "none" parses to, drops nothing, even with a state that has
    // walked other lists.
    EXPECT_FALSE(listedForDrop(&f, nullptr, 51));
}

// ---------------------------------------------------------------------------
// The cap on loss runs

TEST(FaultsLossRun, SendsTheLossOneBeyondTheCap) {
    // Value-initialised, so the run length and the count of cut runs start from zero.
    FaultState f = FaultState();
    std::string got;
    // The model loses all ten; the cap lets three go in a row.
    for (int i = 0; i < 10; ++i) {
        // Three losses pass, the fourth is sent instead and starts the count afresh. Over ten
        // losses that turns the 4th and the 8th into sends, hence two cuts.
        got += capLossRun(&f, 3, true) ? 'x' : '.';
    }
    EXPECT_EQ(got, "xxx.xxx.xx");
    EXPECT_EQ(f.runsCut, 2u);
    // A datagram the model sends ends the run.
    FaultState g = FaultState();
    // The first run of two stays under the cap and is ended by a send, so it doesn't count towards
    // the next. Of the following four the last is sent, which is the single cut; the loss at the
    // end begins a new run.
    std::string pattern = "xx.xxxx.x";
    std::string out;
    for (char c : pattern) {
        out += capLossRun(&g, 3, c == 'x') ? 'x' : '.';
    }
    EXPECT_EQ(out, "xx.xxx..x");
    EXPECT_EQ(g.runsCut, 1u);
}

TEST(FaultsLossRun, WithoutACapLosesWhatTheModelLoses) {
    FaultState f = FaultState();
    for (int i = 0; i < 100; ++i) {
        // A cap of 0 means no cap: a hundred losses in a row all stand and none is counted as cut.
        EXPECT_TRUE(capLossRun(&f, 0, true));
    }
    EXPECT_EQ(f.runsCut, 0u);
    // The run was followed all along: a cap set now acts at once.
    EXPECT_FALSE(capLossRun(&f, 5, true));
}

// ---------------------------------------------------------------------------
// The finer loss draw

int scriptedNumber = 0;
// Serves as the source of a RandStream and returns whatever number the test has just set, so that
// the edges of a draw can be hit exactly instead of by chance.
int scripted() {
    return scriptedNumber;
}

// 1.5 % is lost below 1.5 % of 2^31, 32212254.72: the last number lost and
// the first one sent; nothing at 0, everything at 100 %.
TEST(FaultsFineLoss, ThresholdIsTheShareOfTheDraws) {
    RandStream s = RandStream();
    s.source = scripted;
    struct Draw {
        uint32_t parts;
        int number;
        bool lost;
    };
    // The parts are billionths, so 15000000 is 1.5 %. One part gives a threshold of 2^31 / 10^9,
    // about 2.147: the draw 2 is lost and 3 is sent. At 1000000000 parts even the largest draw,
    // 2^31 - 1, is lost.
    for (const Draw &d :
         {Draw{15000000, 32212254, true}, Draw{15000000, 32212255, false}, Draw{0, 0, false},
          Draw{1000000000, 2147483647, true}, Draw{1, 2, true}, Draw{1, 3, false}}) {
        // Has to be set before the draw, which reads it through the stream's source.
        scriptedNumber = d.number;
        EXPECT_EQ(fineLossDraw(&s, d.parts), d.lost) << d.parts << " at " << d.number;
    }
}

struct ShareCase {
    const char *name;
    uint32_t parts;
    long draws;
};

void PrintTo(const ShareCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultsFineLossShare : public testing::TestWithParam<ShareCase> {};

// Over many seeded draws the share lost lies within the 99 % interval of
// the binomial around the share asked for.
TEST_P(FaultsFineLossShare, WithinTheBinomialInterval) {
    const ShareCase &c = GetParam();
    RandStream s = RandStream();
    // The seed is fixed so that each run sees the same draws. With a changing seed a correct draw
    // would still miss a 99 % interval about once in a hundred runs.
    randStreamSeed(&s, 20260501u);
    long lost = 0;
    for (long i = 0; i < c.draws; ++i) {
        lost += fineLossDraw(&s, c.parts) ? 1 : 0;
    }
    double p = static_cast<double>(c.parts) / 1e9;
    double mean = p * static_cast<double>(c.draws);
    // 2.576 standard deviations of the binomial, sqrt(n p (1 - p)), on either side of the mean.
    // For 1.5 % of 400000 draws the mean is 6000 and the half width about 198, so 5802 to 6198
    // losses pass.
    double half = 2.576 * sqrt(mean * (1.0 - p));
    EXPECT_NEAR(static_cast<double>(lost), mean, half) << "of " << c.draws;
}

// The rarer the loss, the more draws are needed for a useful interval: a hundredth of a percent
// over 4000000 draws still expects 400 losses, give or take about 51.
INSTANTIATE_TEST_SUITE_P(Shares, FaultsFineLossShare,
                         testing::Values(ShareCase{"OneAndAHalf", 15000000, 400000},
                                         ShareCase{"AHundredth", 100000, 4000000},
                                         ShareCase{"Half", 500000000, 100000}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// The MTU and the absolute jitter

TEST(FaultsMtu, AtTheLimitPassesOneByteMoreDoesNot) {
    // The MTU covers the headers too: 1280 less 20 for IPv4 and 8 for UDP leaves 1252 bytes of
    // payload. With the last argument true the IPv6 header of 40 applies and leaves 1232.
    EXPECT_FALSE(aboveMtu(1280, 1252, false));
    EXPECT_TRUE(aboveMtu(1280, 1253, false));
    EXPECT_FALSE(aboveMtu(1280, 1232, true));
    EXPECT_TRUE(aboveMtu(1280, 1233, true));
    EXPECT_FALSE(aboveMtu(0, 65507, true)) << "no limit without --mtu";
}

// The extreme draws give the delay less and more the whole jitter, never
// below zero; the middle one the delay itself.
TEST(FaultsJitter, VariesTheDelayByUpToTheJitterEitherWay) {
    RandStream s = RandStream();
    s.source = scripted;
    struct Case {
        struct timeval delay;
        int number;
        long long us;
    };
    // With a jitter of 5000 us, a delay of 20000 runs from 15000 at the lowest draw to 25000 at
    // the highest. A delay of 2000 would come to -3000 at the lowest draw and is held at 0.
    for (const Case &c : {Case{{0, 20000}, 0, 15000}, Case{{0, 20000}, 2147483647, 25000},
                          Case{{1, 0}, 2147483647, 1005000}, Case{{0, 0}, 0, 0},
                          Case{{0, 0}, 2147483647, 5000}, Case{{0, 2000}, 0, 0}}) {
        scriptedNumber = c.number;
        struct timeval t = absoluteJitter(&s, &c.delay, 5000);
        EXPECT_EQ(static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec, c.us)
            << c.delay.tv_sec << "." << c.delay.tv_usec << " at " << c.number;
        // The sum above would be right even with a whole second left in the microseconds, so the
        // field is held to its own range as well.
        EXPECT_LT(t.tv_usec, 1000000);
    }
}

// ---------------------------------------------------------------------------
// The blackhole's words

struct BlackholeCase {
    const char *name;
    const char *text;
    BlackholePlan plan;  // when taken
    const char *why;     // when refused
};

void PrintTo(const BlackholeCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultsBlackhole : public testing::TestWithParam<BlackholeCase> {};

TEST_P(FaultsBlackhole, ReadsItsPhasesOrSaysWhy) {
    const BlackholeCase &c = GetParam();
    // Values that no case expects, so a field the parser leaves unwritten shows up. This matters
    // most for repeat, where 0 is a real result.
    BlackholePlan plan = {-1, -1, 99};
    std::string why;
    bool taken = parseBlackhole(c.text, &plan, &why);
    if (c.why == nullptr) {
        ASSERT_TRUE(taken) << why;
        EXPECT_EQ(plan.onUs, c.plan.onUs);
        EXPECT_EQ(plan.offUs, c.plan.offUs);
        EXPECT_EQ(plan.repeat, c.plan.repeat);
    } else {
        EXPECT_FALSE(taken);
        EXPECT_EQ(why, c.why);
    }
}

// Expected whenever there are fewer than two words or more than three, whatever the words say.
const char *const kWords =
    "takes ON and OFF seconds and a REPEAT count at most: blackhole [return] ON OFF [REPEAT]";
// Expected for a zero in either place, more than six decimals, a value past 86400, a unit, or a
// number without a digit before its point.
const char *const kSeconds =
    "ON and OFF are seconds, to the microsecond, more than 0 and at most 86400";
// A plan holds 0 when no count was given, but a written 0 is refused, so going on for ever is
// asked for only by leaving the word out.
const char *const kRepeat =
    "REPEAT is a whole number from 1 to 1000000; without it the blackhole goes on";

// Seconds become whole microseconds: 0.3 gives 300000 and 0.000001 gives 1. The 86400000000 of the
// longest phase doesn't fit in 32 bits. Blanks case mixes spaces and a tab around the words, which
// must not count as words themselves.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultsBlackhole,
    testing::Values(BlackholeCase{"Repeated", "0.3 0.3 2", {300000, 300000, 2}, nullptr},
                    BlackholeCase{"ForEver", "1 2.5", {1000000, 2500000, 0}, nullptr},
                    BlackholeCase{"Blanks", "  0.000001\t86400  1 ", {1, 86400000000, 1}, nullptr},
                    BlackholeCase{"Nothing", "", {}, kWords},
                    BlackholeCase{"OnAlone", "1", {}, kWords},
                    BlackholeCase{"FourWords", "1 1 1 1", {}, kWords},
                    BlackholeCase{"ZeroOn", "0 1", {}, kSeconds},
                    BlackholeCase{"ZeroOff", "1 0.0", {}, kSeconds},
                    BlackholeCase{"SevenDigits", "0.0000001 1", {}, kSeconds},
                    BlackholeCase{"AboveADay", "86400.000001 1", {}, kSeconds},
                    BlackholeCase{"Unit", "300ms 1", {}, kSeconds},
                    BlackholeCase{"LeadingPoint", ".5 1", {}, kSeconds},
                    BlackholeCase{"ZeroRepeat", "1 1 0", {}, kRepeat},
                    BlackholeCase{"FractionRepeat", "1 1 1.5", {}, kRepeat}),
    testsupport::CaseName());

}  // namespace
