// netem's argument list, its distribution tables and its random models:
// every word, default and unit the netem manual gives, every refusal, the
// canonical text, the tables' reader on the installed tables and on files
// of our own, the draws, and the loss models against their formulas.
#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "disttable.h"
#include "netem.h"
#include "netemmodels.h"
#include "randmath.h"
#include "testsupport.h"

namespace {

// Chances of the percentages the cases use, each the nearest of 2^32 parts.
const uint64_t kAll = 4294967296ULL;
// 2^32 / 100 is 42949672.96, so one percent rounds up to 42949673. The accepted lines compare
// chances exactly, so a constant that is off by one part fails its cases.
const uint64_t k1 = 42949673;            // 1 %
const uint64_t k99 = kAll - k1;          // 99 %
const uint64_t kTenth = 4294967;         // 0.1 %
// A quarter and a half of 2^32 are whole numbers, so these two carry no rounding at all.
const uint64_t k25 = kAll / 4;
const uint64_t k50 = kAll / 2;
const uint64_t k10 = 429496730;          // 10 %
const uint64_t k5 = 214748365;           // 5 %
const uint64_t k20 = 858993459;          // 20 %
const uint64_t k70 = 3006477107;         // 70 %
const uint64_t kHalf = 21474836;         // 0.5 %

// Nanoseconds in a millisecond. Times in the settings are held in nanoseconds, so 10 * kMs stands
// for 10ms.
const int64_t kMs = 1000000;

// A 32-bit uniform of our own generator: 31 bits and one more.
uint32_t uniform32(RandStream *stream) {
    // The two draws are separate statements so that their order is fixed, and with it the series a
    // seed gives. Each call takes two steps of the stream.
    const uint32_t high = static_cast<uint32_t>(randNext(stream));
    const uint32_t low = static_cast<uint32_t>(randNext(stream));
    // The shift leaves bit 0 empty, and the lowest bit of the second draw fills it. Without that
    // second draw every result would be even, and `u % size` on a table of even size would miss
    // half of its entries.
    return (high << 1) | (low & 1);
}

// Turns the canonical text back into a line for the parser. The text puts ", " between clauses;
// only the comma goes and the blank stays, so "delay 10ms, reorder 25%" becomes "delay 10ms
// reorder 25%". Each pass removes one comma, so the loop ends, and a comma with no blank after it
// is left alone.
std::string withoutCommas(std::string text) {
    for (size_t at; (at = text.find(", ")) != std::string::npos;) {
        text.erase(at, 1);
    }
    return text;
}

// One line the parser must take, what it must set and how the settings are written back. `line`
// and `canonical` differ wherever the input uses a short form, another order or a default.
struct AcceptedLine {
    const char *name;
    const char *line;
    // A plain function pointer, so the lambdas in the cases must not capture anything. Each one
    // changes just the fields its line sets, which leaves the others to be checked against the
    // defaults.
    void (*expect)(NetemSettings &s);  // from the defaults to what the line gives
    const char *canonical;
};

// Empty, but needed: googletest ties a parameterised suite to its fixture class and parameter
// type, so each kind of case here has a class of its own.
class NetemAccepted : public ::testing::TestWithParam<AcceptedLine> {};

// Checks a line in three steps: the parsed settings equal the expected ones, their text is the
// canonical one, and that text parses to the same settings again. The last step catches a writer
// that drops or rounds a field.
TEST_P(NetemAccepted, GivesItsSettingsAndItsTextParsesBack) {
    NetemSettings expected;
    GetParam().expect(expected);
    NetemSettings settings;
    // Starts from a value that is not the default. The empty line must still give limit 1000, so
    // the parser has to replace the whole of the settings and not merely add to what the caller
    // had.
    settings.limitPackets = 9;
    std::string why;
    ASSERT_EQ(parseNetem(GetParam().line, &settings, &why), 0) << why;
    EXPECT_TRUE(netemSettingsEqual(settings, expected)) << netemSettingsText(settings);
    const std::string text = netemSettingsText(settings);
    EXPECT_EQ(text, GetParam().canonical);
    NetemSettings again;
    // Parses into fresh settings, so nothing of the first parse can hide a field that the text has
    // lost.
    ASSERT_EQ(parseNetem(withoutCommas(text).c_str(), &again, &why), 0) << why;
    EXPECT_TRUE(netemSettingsEqual(again, settings)) << netemSettingsText(again);
}

// The cases follow tc-netem(8): its synopsis, the defaults it gives for the
// loss models, its reorder and rate examples.
INSTANTIATE_TEST_SUITE_P(
    Lines, NetemAccepted,
    ::testing::Values(
        AcceptedLine{"Empty", "", [](NetemSettings &) {}, "limit 1000"},
        AcceptedLine{"Blanks", " \t\n ", [](NetemSettings &) {}, "limit 1000"},
        AcceptedLine{"Limit", "limit 25", [](NetemSettings &s) { s.limitPackets = 25; },
                     "limit 25"},
        AcceptedLine{"LimitLargest", "limit 4294967295",
                     [](NetemSettings &s) { s.limitPackets = 4294967295u; }, "limit 4294967295"},
        AcceptedLine{"DefaultsWritten", "limit 1000 delay 0", [](NetemSettings &) {},
                     "limit 1000"},
        AcceptedLine{"Delay", "delay 100ms", [](NetemSettings &s) { s.delay.timeNs = 100 * kMs; },
                     "delay 100ms"},
        AcceptedLine{"DelayBareIsMicroseconds", "delay 100",
                     [](NetemSettings &s) { s.delay.timeNs = 100000; }, "delay 100us"},
        AcceptedLine{"DelayFraction", "delay 1.5ms",
                     [](NetemSettings &s) { s.delay.timeNs = 1500000; }, "delay 1500us"},
        AcceptedLine{"DelayJitter", "delay 100ms 10ms",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 100 * kMs;
                         s.delay.jitterNs = 10 * kMs;
                     },
                     "delay 100ms 10ms"},
        AcceptedLine{"DelayAll", "delay 100ms 10ms 25% distribution normal",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 100 * kMs;
                         s.delay.jitterNs = 10 * kMs;
                         // The third value of delay is a percentage, held as parts of 2^32 like
                         // the other chances: 25% is 1073741824.
                         s.delay.correlation = k25;
                         s.delay.distribution = "normal";
                     },
                     "delay 100ms 10ms 25% distribution normal"},
        AcceptedLine{"DelayCorrelationBare", "delay 1s 0 25",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 1000 * kMs;
                         // A bare 25 means 25 %. The jitter is zero here but is still written as
                         // "0" in the canonical text, since the values are told apart by position
                         // and the correlation would otherwise be read as the jitter.
                         s.delay.correlation = k25;
                     },
                     "delay 1s 0 25%"},
        AcceptedLine{"DelayDistributionPath", "delay 10ms 1ms distribution ./tables/my.dist",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 10 * kMs;
                         s.delay.jitterNs = kMs;
                         // The settings keep the path just as it was written, and the text gives
                         // it back unchanged, slashes and suffix included.
                         s.delay.distribution = "./tables/my.dist";
                     },
                     "delay 10ms 1ms distribution ./tables/my.dist"},
        AcceptedLine{"DelayDistributionUniform", "delay 10ms 1ms distribution uniform",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 10 * kMs;
                         s.delay.jitterNs = kMs;
                         // "uniform" is stored as a name like the others, so the text still shows
                         // that it was asked for.
                         s.delay.distribution = "uniform";
                     },
                     "delay 10ms 1ms distribution uniform"},
        AcceptedLine{"LossBare", "loss 1",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::Random;
                         // The word "random" may be left out, but the canonical text puts it in,
                         // so "loss 1" and "loss random 1%" end as one form.
                         s.loss.random.probability = k1;
                     },
                     "loss random 1%"},
        AcceptedLine{"LossPercent", "loss 0.1%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::Random;
                         s.loss.random.probability = kTenth;
                     },
                     "loss random 0.1%"},
        AcceptedLine{"LossRandomCorrelated", "loss random 1% 25%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::Random;
                         s.loss.random = NetemChance{k1, k25};
                     },
                     "loss random 1% 25%"},
        AcceptedLine{"LossZero", "loss 0%",
                     [](NetemSettings &s) { s.loss.kind = NetemLossKind::Random; },
                     "loss random 0%"},
        AcceptedLine{"LossAll", "loss random 100%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::Random;
                         // 100% is the full 2^32, one more than 32 bits can hold. This is why
                         // chances are 64 bits wide.
                         s.loss.random.probability = kAll;
                     },
                     "loss random 100%"},
        AcceptedLine{"StateBernoulli", "loss state 1%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::State;
                         // With one value the others are filled in to make independent losses: p31
                         // becomes 100% - p13, p32 is 0, p23 is 100% and p14 is 0. For 1% that
                         // gives 1% 99% 0% 100% 0%, and the text writes the defaults out in full.
                         s.loss.state = NetemStateModel{k1, k99, 0, kAll, 0};
                     },
                     "loss state 1% 99% 0% 100% 0%"},
        AcceptedLine{"StateTwo", "loss state 1% 10%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::State;
                         // A given p31 takes the place of the complement, here 10% where the case
                         // above has 99%. The last three keep their defaults.
                         s.loss.state = NetemStateModel{k1, k10, 0, kAll, 0};
                     },
                     "loss state 1% 10% 0% 100% 0%"},
        AcceptedLine{"StateFour", "loss state 1% 10% 5% 20% 0.5%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::State;
                         s.loss.state = NetemStateModel{k1, k10, k5, k20, kHalf};
                     },
                     "loss state 1% 10% 5% 20% 0.5%"},
        AcceptedLine{"GeBernoulli", "loss gemodel 1%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::GeModel;
                         // One value p gives r = 100% - p, then 1-h = 100% and 1-k = 0%: each
                         // datagram in the bad state is lost and none in the good one. The values
                         // are stored in the order they are written.
                         s.loss.ge = NetemGeModel{k1, k99, kAll, 0};
                     },
                     "loss gemodel 1% 99% 100% 0%"},
        AcceptedLine{"GeSimpleGilbert", "loss gemodel 1% 10%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::GeModel;
                         // Only r changes from the one-value form; 1-h and 1-k keep their defaults
                         // of 100% and 0%.
                         s.loss.ge = NetemGeModel{k1, k10, kAll, 0};
                     },
                     "loss gemodel 1% 10% 100% 0%"},
        AcceptedLine{"GeAll", "loss gemodel 1% 10% 70% 0.1%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::GeModel;
                         s.loss.ge = NetemGeModel{k1, k10, k70, kTenth};
                     },
                     "loss gemodel 1% 10% 70% 0.1%"},
        AcceptedLine{"EcnAfter", "loss 1% ecn",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::Random;
                         s.loss.random.probability = k1;
                         s.loss.ecn = true;
                     },
                     "loss random 1% ecn"},
        AcceptedLine{"EcnBefore", "ecn loss gemodel 1%",
                     [](NetemSettings &s) {
                         s.loss.kind = NetemLossKind::GeModel;
                         s.loss.ge = NetemGeModel{k1, k99, kAll, 0};
                         // The flag comes before the loss clause here, so reading the loss model
                         // must not clear it. The text puts "ecn" after the model whichever way
                         // round the line had them.
                         s.loss.ecn = true;
                     },
                     "loss gemodel 1% 99% 100% 0% ecn"},
        AcceptedLine{"Duplicate", "duplicate 1% 25%",
                     [](NetemSettings &s) { s.duplicate = NetemChance{k1, k25}; },
                     "duplicate 1% 25%"},
        AcceptedLine{"Corrupt", "corrupt 0.1",
                     [](NetemSettings &s) { s.corrupt.probability = kTenth; }, "corrupt 0.1%"},
        AcceptedLine{"ReorderGap", "delay 10ms reorder 25% 50% gap 5",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 10 * kMs;
                         // The gap is a field beside the chance, not a third percentage: the word
                         // "gap" introduces it in both the line and the text.
                         s.reorder = NetemReorder{NetemChance{k25, k50}, 5};
                     },
                     "delay 10ms, reorder 25% 50% gap 5"},
        AcceptedLine{"ReorderGapWithoutCorrelation", "delay 10ms reorder 25% gap 1",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 10 * kMs;
                         // A zero correlation can be left out of the text here, because the word
                         // "gap" marks what follows and no value depends on its position.
                         s.reorder = NetemReorder{NetemChance{k25, 0}, 1};
                     },
                     "delay 10ms, reorder 25% gap 1"},
        AcceptedLine{"ReorderBeforeDelay", "reorder 25% 50% delay 10ms",
                     [](NetemSettings &s) {
                         s.delay.timeNs = 10 * kMs;
                         // Reorder needs a delay above zero, yet may stand before it, so that rule
                         // can be judged only once the whole line is read. The gap keeps its
                         // default and is not written.
                         s.reorder.chance = NetemChance{k25, k50};
                     },
                     "delay 10ms, reorder 25% 50%"},
        AcceptedLine{"RateManualExample", "rate 5kbit 20 100 5",
                     [](NetemSettings &s) { s.rate = NetemRate{5000000, 20, 100, 5}; },
                     "rate 5kbit 20 100 5"},
        AcceptedLine{"RateNegativeOverhead", "rate 100mbit -14",
                     [](NetemSettings &s) { s.rate = NetemRate{100000000000ULL, -14, 0, 0}; },
                     "rate 100mbit -14"},
        AcceptedLine{"RateCellOverheadOnly", "rate 1mbit 0 0 -5",
                     [](NetemSettings &s) { s.rate = NetemRate{1000000000ULL, 0, 0, -5}; },
                     "rate 1mbit 0 0 -5"},
        AcceptedLine{"RateBytes", "rate 2kbps",
                     [](NetemSettings &s) { s.rate.millibitsPerSecond = 16000000; },
                     "rate 16kbit"},
        AcceptedLine{"RateIecBits", "rate 1kibit",
                     [](NetemSettings &s) { s.rate.millibitsPerSecond = 1024000; },
                     "rate 1024bit"},
        AcceptedLine{"RateIecBytes", "rate 1mibps",
                     [](NetemSettings &s) { s.rate.millibitsPerSecond = 8388608000ULL; },
                     "rate 8388608bit"},
        AcceptedLine{"RateFraction", "rate 1.0005kbit",
                     [](NetemSettings &s) { s.rate.millibitsPerSecond = 1000500; },
                     "rate 1000.5bit"},
        AcceptedLine{"SlotMin", "slot 800us",
                     [](NetemSettings &s) {
                         s.slot.kind = NetemSlotKind::Fixed;
                         // A single time is both the smallest and the largest, a fixed slot of
                         // 800us, and the text then writes it once.
                         s.slot.minNs = s.slot.maxNs = 800000;
                     },
                     "slot 800us"},
        AcceptedLine{"SlotMinMaxLimits", "slot 1ms 5ms packets 10 bytes 1500",
                     [](NetemSettings &s) {
                         s.slot.kind = NetemSlotKind::Fixed;
                         s.slot.minNs = kMs;
                         s.slot.maxNs = 5 * kMs;
                         s.slot.packets = 10;
                         s.slot.bytes = 1500;
                     },
                     "slot 1ms 5ms packets 10 bytes 1500"},
        AcceptedLine{"SlotNanoseconds", "slot 0 1500ns",
                     [](NetemSettings &s) {
                         s.slot.kind = NetemSlotKind::Fixed;
                         // The smallest time stays at its default of 0 and is still written, since
                         // the largest is the second value by position. 1500ns is not a whole
                         // number of microseconds, so the text stays in nanoseconds.
                         s.slot.maxNs = 1500;
                     },
                     "slot 0 1500ns"},
        AcceptedLine{"SlotDistribution", "slot distribution pareto 1ms 2ms bytes 3000 packets 4",
                     [](NetemSettings &s) {
                         s.slot.kind = NetemSlotKind::Distribution;
                         // After "distribution" the two times are a delay and a jitter, not a
                         // smallest and a largest, so they go to fields of their own.
                         s.slot.distribution = "pareto";
                         s.slot.delayNs = kMs;
                         s.slot.jitterNs = 2 * kMs;
                         // The line gives bytes before packets and the text gives packets first:
                         // the two limits are taken in either order but written in one.
                         s.slot.packets = 4;
                         s.slot.bytes = 3000;
                     },
                     "slot distribution pareto 1ms 2ms packets 4 bytes 3000"},
        AcceptedLine{"Seed", "seed 18446744073709551615",
                     [](NetemSettings &s) {
                         // A flag of its own is needed because 0 is a seed like any other: "seed
                         // 0" and no seed at all have the same number and differ just here.
                         s.seedGiven = true;
                         // The largest 64-bit value must get through whole, so the number cannot
                         // pass through a signed integer or a double on its way.
                         s.seed = UINT64_MAX;
                     },
                     "seed 18446744073709551615"},
        AcceptedLine{"SeedZero", "seed 0", [](NetemSettings &s) { s.seedGiven = true; },
                     "seed 0"},
        AcceptedLine{"Everything",
                     "seed 7 slot 1ms 2ms packets 3 rate 5kbit 20 100 5 reorder 25% 50% gap 5 "
                     "corrupt 0.1% duplicate 1% ecn loss random 1% 25% delay 100ms 10ms 25% "
                     "distribution normal limit 50",
                     [](NetemSettings &s) {
                         // The line gives its clauses in the reverse of the canonical order, so
                         // this case shows that the order of clauses has no effect on the settings
                         // and that the text puts them back in one fixed order.
                         s.limitPackets = 50;
                         s.delay = NetemDelay{100 * kMs, 10 * kMs, k25, "normal"};
                         s.loss.kind = NetemLossKind::Random;
                         s.loss.random = NetemChance{k1, k25};
                         s.loss.ecn = true;
                         s.duplicate.probability = k1;
                         s.corrupt.probability = kTenth;
                         s.reorder = NetemReorder{NetemChance{k25, k50}, 5};
                         // Rates are in thousandths of a bit per second, so 5kbit is 5000 * 1000 =
                         // 5000000. This lets a rate such as 1000.5bit be held exactly as 1000500.
                         s.rate = NetemRate{5000000, 20, 100, 5};
                         s.slot.kind = NetemSlotKind::Fixed;
                         s.slot.minNs = kMs;
                         s.slot.maxNs = 2 * kMs;
                         s.slot.packets = 3;
                         s.seedGiven = true;
                         s.seed = 7;
                     },
                     "limit 50, delay 100ms 10ms 25% distribution normal, loss random 1% 25% ecn, "
                     "duplicate 1%, corrupt 0.1%, reorder 25% 50% gap 5, rate 5kbit 20 100 5, "
                     "slot 1ms 2ms packets 3, seed 7"}),
    testsupport::CaseName());

// `word` is the time alone; the test puts "delay " in front of it. `ns` is the exact count
// expected.
struct TimeCase {
    const char *name;
    const char *word;
    int64_t ns;
};

class NetemTimeUnits : public ::testing::TestWithParam<TimeCase> {};

// Goes through the delay clause, as a time by itself is not a line. The result is compared as an
// integer, so a slip of one nanosecond in the conversion fails.
TEST_P(NetemTimeUnits, GiveNanoseconds) {
    NetemSettings s;
    std::string why;
    ASSERT_EQ(parseNetem((std::string("delay ") + GetParam().word).c_str(), &s, &why), 0) << why;
    EXPECT_EQ(s.delay.timeNs, GetParam().ns);
}

// A bare number is in microseconds: 7 gives 7000 ns, and 0.0015 is 1.5 ns, which rounds to 2. The
// last case is the upper limit itself, which is still allowed; the refused lines hold
// 3600.000001s, just above it.
INSTANTIATE_TEST_SUITE_P(Units, NetemTimeUnits,
                         ::testing::Values(TimeCase{"Bare", "7", 7000},
                                           TimeCase{"BareFraction", "0.0015", 2},
                                           TimeCase{"Ns", "7ns", 7}, TimeCase{"Nsec", "7nsec", 7},
                                           TimeCase{"Nsecs", "7nsecs", 7},
                                           TimeCase{"Us", "7us", 7000},
                                           TimeCase{"Usec", "7usec", 7000},
                                           TimeCase{"Usecs", "7usecs", 7000},
                                           TimeCase{"Ms", "7ms", 7 * kMs},
                                           TimeCase{"Msec", "7msec", 7 * kMs},
                                           TimeCase{"Msecs", "7msecs", 7 * kMs},
                                           TimeCase{"S", "7s", 7000 * kMs},
                                           TimeCase{"Sec", "7sec", 7000 * kMs},
                                           TimeCase{"Secs", "7secs", 7000 * kMs},
                                           TimeCase{"LeadingDot", ".5ms", 500000},
                                           TimeCase{"Largest", "3600s", kNetemMaxTimeNs}),
                         testsupport::CaseName());

// A line that must fail and the full text of its reason. The text is compared whole, so rewording
// a message in the parser means changing its case here.
struct RefusedLine {
    const char *name;
    const char *line;
    const char *why;
};

class NetemRefused : public ::testing::TestWithParam<RefusedLine> {};

// A refusal must give -1, name its reason and change nothing. Many of the lines start with a
// clause that is good and fail later, as "limit 5 limit 6" does, so the parser may not store
// clauses in the caller's settings as it goes.
TEST_P(NetemRefused, GivesItsReasonAndLeavesTheSettings) {
    NetemSettings settings;
    // Neither 9 nor 3 is a default or a value in the refused lines, so both a partial write and a
    // reset to the defaults would show in the comparison at the end.
    settings.limitPackets = 9;
    settings.delay.timeNs = 3;
    // A copy taken before the call, to compare the whole of the settings and not just the two
    // fields set above.
    NetemSettings before = settings;
    std::string why;
    EXPECT_EQ(parseNetem(GetParam().line, &settings, &why), -1);
    EXPECT_EQ(why, GetParam().why);
    EXPECT_TRUE(netemSettingsEqual(settings, before));
}

// Limits are tried just past their edge: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
// Numbers are read as far as they go and the rest is taken as the unit, so "1.2.3ms" reads 1.2 and
// complains of ".3ms". In the sum checks, 60% + 50% is 110%, too much to leave one state. The
// control character must come back escaped as \x1b, so a reason can be printed without acting on a
// terminal.
INSTANTIATE_TEST_SUITE_P(
    Lines, NetemRefused,
    ::testing::Values(
        RefusedLine{"UnknownWord", "jitter 10ms", "unknown word 'jitter'"},
        RefusedLine{"WordsHaveCase", "Delay 10ms", "unknown word 'Delay'"},
        RefusedLine{"ValueTooMany", "delay 10ms 5ms 25% 30%", "a value too many: '30%'"},
        RefusedLine{"GemodelValueTooMany", "loss gemodel 1% 2% 3% 4% 5%",
                    "a value too many: '5%'"},
        RefusedLine{"LimitZero", "limit 0", "limit: '0' is out of range from 1 to 4294967295"},
        RefusedLine{"LimitTooLarge", "limit 4294967296",
                    "limit: '4294967296' is out of range from 1 to 4294967295"},
        RefusedLine{"LimitNotCount", "limit 10k",
                    "limit: '10k' is not an integer from 1 to 4294967295"},
        RefusedLine{"LimitNoValue", "limit", "limit needs a packet count"},
        RefusedLine{"LimitTwice", "limit 5 limit 6", "limit given twice"},
        RefusedLine{"DelayNoTime", "delay loss 1%", "delay needs a time"},
        RefusedLine{"DelayNegative", "delay -1ms", "delay: '-1ms' is negative"},
        RefusedLine{"JitterNegative", "delay 10ms -1ms", "delay jitter: '-1ms' is negative"},
        RefusedLine{"DelayUnknownUnit", "delay 10min",
                    "delay: unknown time unit 'min' in '10min'"},
        RefusedLine{"DelayUnitCase", "delay 10MS", "delay: unknown time unit 'MS' in '10MS'"},
        RefusedLine{"DelayTooLong", "delay 3600.000001s", "delay: '3600.000001s' is above 3600s"},
        RefusedLine{"DelayNotNumber", "delay 1.2.3ms",
                    "delay: unknown time unit '.3ms' in '1.2.3ms'"},
        RefusedLine{"DelayDotWord", "delay .ms", "delay needs a time"},
        RefusedLine{"JitterWithoutDelay", "delay 0 10ms",
                    "delay: a jitter needs a delay above zero"},
        RefusedLine{"DistributionWithoutJitter", "delay 10ms distribution normal",
                    "distribution needs a delay with a jitter above zero"},
        RefusedLine{"DistributionNoName", "delay 10ms 1ms distribution",
                    "distribution needs a name (normal, pareto, paretonormal, uniform or a file)"},
        RefusedLine{"DistributionBadName", "delay 10ms 1ms distribution normal.dist",
                    "distribution: 'normal.dist' is neither a table's name (letters, digits, '-', "
                    "'_') nor a path"},
        RefusedLine{"DistributionAlone", "distribution normal",
                    "distribution only follows delay TIME JITTER [CORRELATION] or slot"},
        RefusedLine{"DelayCorrelationAbove", "delay 10ms 1ms 101%",
                    "delay correlation: '101%' is above 100%"},
        RefusedLine{"DelayTwice", "delay 10ms delay 20ms", "delay given twice"},
        RefusedLine{"LossNoModel", "loss", "loss needs random, state, gemodel or a percentage"},
        RefusedLine{"LossUnknownModel", "loss bursty 1%",
                    "loss needs random, state, gemodel or a percentage"},
        RefusedLine{"LossRandomNoValue", "loss random", "loss random needs a percentage"},
        RefusedLine{"LossAbove", "loss 100.0001%", "loss random: '100.0001%' is above 100%"},
        RefusedLine{"LossNegative", "loss -1%", "loss random: '-1%' is negative"},
        RefusedLine{"LossTwoPercents", "loss 1%%",
                    "loss random: '1%%' is not a percentage (as in 1%, 0.5 or 25%)"},
        RefusedLine{"LossExponent", "loss 1e-3",
                    "loss random: '1e-3' is not a percentage (as in 1%, 0.5 or 25%)"},
        RefusedLine{"LossCorrelationAbove", "loss 1% 200",
                    "loss random correlation: '200' is above 100%"},
        RefusedLine{"LossTwice", "loss 1% loss state 2%", "loss given twice"},
        RefusedLine{"StateNoValue", "loss state", "loss state needs p13"},
        RefusedLine{"StateAbove", "loss state 1% 101%", "loss state p31: '101%' is above 100%"},
        RefusedLine{"StateOutOfThree", "loss state 1% 60% 50%",
                    "loss state: p31 and p32 add up to more than 100%"},
        RefusedLine{"StateOutOfOne", "loss state 60% 50% 0% 100% 50%",
                    "loss state: p13 and p14 add up to more than 100%"},
        RefusedLine{"GemodelNoValue", "loss gemodel", "loss gemodel needs p"},
        RefusedLine{"GemodelNegative", "loss gemodel 1% 2% -3%",
                    "loss gemodel 1-h: '-3%' is negative"},
        RefusedLine{"RandomAlone", "random 1%", "random only follows loss"},
        RefusedLine{"EcnWithoutLoss", "delay 10ms ecn",
                    "ecn needs a loss model (loss random, state or gemodel)"},
        RefusedLine{"EcnTwice", "ecn loss 1% ecn", "ecn given twice"},
        RefusedLine{"DuplicateNoValue", "duplicate", "duplicate needs a percentage"},
        RefusedLine{"DuplicateCorrelationAbove", "duplicate 1% 120%",
                    "duplicate correlation: '120%' is above 100%"},
        RefusedLine{"CorruptAbove", "corrupt 101", "corrupt: '101' is above 100%"},
        RefusedLine{"CorruptTwice", "corrupt 1 corrupt 2", "corrupt given twice"},
        RefusedLine{"ReorderWithoutDelay", "reorder 25%", "reorder needs a delay above zero"},
        RefusedLine{"ReorderZeroDelay", "delay 0 reorder 25%",
                    "reorder needs a delay above zero"},
        RefusedLine{"GapWithoutReorder", "delay 10ms gap 5",
                    "gap only follows reorder PERCENT [CORRELATION]"},
        RefusedLine{"GapNoValue", "delay 10ms reorder 25% gap", "gap needs a distance"},
        RefusedLine{"GapZero", "delay 10ms reorder 25% gap 0",
                    "gap: '0' is out of range from 1 to 4294967295"},
        RefusedLine{"RateNoValue", "rate", "rate needs a rate (as in 20mbit)"},
        RefusedLine{"RateNoUnit", "rate 100", "rate: '100': no unit (as in 20mbit or 2.5gbit)"},
        RefusedLine{"RateUnknownUnit", "rate 100mb", "rate: '100mb': unknown unit 'mb'"},
        RefusedLine{"RateOutOfRange", "rate 1tbit",
                    "rate: '1tbit': out of range (1kbit to 100gbit)"},
        RefusedLine{"OverheadOutOfRange", "rate 1mbit 65536",
                    "rate packet overhead: '65536' is out of range from -65535 to 65535"},
        RefusedLine{"CellSizeNegative", "rate 1mbit 20 -48",
                    "rate cell size: '-48' is not an integer from 0 to 65535"},
        RefusedLine{"CellOverheadNotInteger", "rate 1mbit 20 48 5.5",
                    "rate cell overhead: '5.5' is not an integer from -65535 to 65535"},
        RefusedLine{"RateTwice", "rate 1mbit rate 2mbit", "rate given twice"},
        RefusedLine{"SlotNoTime", "slot", "slot needs a time"},
        RefusedLine{"SlotZero", "slot 0", "slot needs a time above zero"},
        RefusedLine{"SlotMaxBelowMin", "slot 5ms 1ms",
                    "slot: the largest time is below the smallest"},
        RefusedLine{"SlotPacketsZero", "slot 1ms packets 0",
                    "slot packets: '0' is out of range from 1 to 4294967295"},
        RefusedLine{"SlotPacketsTwice", "slot 1ms packets 2 packets 3",
                    "slot packets given twice"},
        RefusedLine{"SlotBytesNoValue", "slot 1ms bytes", "slot bytes needs a count"},
        RefusedLine{"SlotDistributionNoJitter", "slot distribution normal 1ms",
                    "slot distribution needs a jitter"},
        RefusedLine{"SlotDistributionNoTimes", "slot distribution normal",
                    "slot distribution needs a delay and a jitter"},
        RefusedLine{"SlotDistributionZeroJitter", "slot distribution normal 1ms 0",
                    "slot distribution needs a delay and a jitter above zero"},
        RefusedLine{"PacketsAlone", "packets 5", "packets only follows slot's times"},
        RefusedLine{"SlotTwice", "slot 1ms slot 2ms", "slot given twice"},
        RefusedLine{"SeedTooLarge", "seed 18446744073709551616",
                    "seed: '18446744073709551616' is out of range from 0 to 18446744073709551615"},
        RefusedLine{"SeedNegative", "seed -1",
                    "seed: '-1' is not an integer from 0 to 18446744073709551615"},
        RefusedLine{"SeedNoValue", "seed", "seed needs a number"},
        RefusedLine{"ControlCharacter", "delay 10ms\x1b[2J",
                    "delay: unknown time unit 'ms\\x1b[2J' in '10ms\\x1b[2J'"}),
    testsupport::CaseName());

// Two inputs that do not fit the case table: one has a length built from the limit, the other is
// no string at all.
TEST(NetemRefusedText, TooLongAndNull) {
    NetemSettings s;
    std::string why;
    // One character over the limit, blanks but for the last. If the length were not checked first,
    // the reason would be about the unknown word 'x'.
    const std::string longText = std::string(kNetemMaxText, ' ') + "x";
    EXPECT_EQ(parseNetem(longText.c_str(), &s, &why), -1);
    EXPECT_EQ(why, "netem settings longer than 4096 characters");
    // `why` still holds the reason of the call before, so the check that follows also shows that
    // it is replaced.
    EXPECT_EQ(parseNetem(nullptr, &s, &why), -1);
    EXPECT_EQ(why, "no netem settings");
}

// A chance in parts of 2^32 and its shortest text. `chance` is the exact number, so the test can
// compare both ways without a tolerance.
struct PercentCase {
    const char *name;
    uint64_t chance;
    const char *text;
};

class NetemPercentText : public ::testing::TestWithParam<PercentCase> {};

// The shortest text that parses back to the very chance, so that what a
// banner shows is what the settings hold.
TEST_P(NetemPercentText, IsShortestAndParsesBack) {
    // One part of 2^32 is about 0.0000000233 %. The text "0.00000002%" is enough for it, as that
    // is 0.86 of a part and rounds back to 1, while one decimal fewer would leave 0.
    EXPECT_EQ(netemPercentText(GetParam().chance), GetParam().text);
    NetemSettings s;
    std::string why;
    // "corrupt" is used because it takes a percentage and needs no other clause to be valid.
    ASSERT_EQ(parseNetem((std::string("corrupt ") + GetParam().text).c_str(), &s, &why), 0) << why;
    EXPECT_EQ(s.corrupt.probability, GetParam().chance);
}

// The cases sit at the ends of the range and one part away from round numbers, where a text cut
// too short would fall back to the neighbour: k1 + 1 must be 1.00000002%, since "1%" already
// stands for k1.
INSTANTIATE_TEST_SUITE_P(
    Chances, NetemPercentText,
    ::testing::Values(PercentCase{"Zero", 0, "0%"}, PercentCase{"All", kAll, "100%"},
                      PercentCase{"One", k1, "1%"}, PercentCase{"Tenth", kTenth, "0.1%"},
                      PercentCase{"SmallestPart", 1, "0.00000002%"},
                      PercentCase{"OnePartBelowAll", kAll - 1, "99.99999998%"},
                      PercentCase{"OnePartAboveOnePercent", k1 + 1, "1.00000002%"}),
    testsupport::CaseName());

// Every chance near a few round percentages parses back from its text.
TEST(NetemPercentTextRoundTrip, HoldsForEveryNearbyChance) {
    // Six centres with 300 parts on either side. The two ends of the range give 301 chances each
    // and the four others 601, so 3006 round trips in all.
    for (uint64_t centre : {uint64_t(0), k1, k25, k50, k99, kAll}) {
        for (int64_t d = -300; d <= 300; ++d) {
            // Signed, so that going below the centre 0 gives a negative number that the check
            // after it can skip. In unsigned arithmetic it would wrap to a huge chance.
            const int64_t c = static_cast<int64_t>(centre) + d;
            if (c < 0 || c > static_cast<int64_t>(kAll)) {
                continue;
            }
            NetemSettings s;
            std::string why;
            const std::string line = "duplicate " + netemPercentText(static_cast<uint64_t>(c));
            // ASSERT and not EXPECT: a fault in the writer would probably hit many neighbours, and
            // the first failure says enough.
            ASSERT_EQ(parseNetem(line.c_str(), &s, &why), 0) << why;
            ASSERT_EQ(s.duplicate.probability, static_cast<uint64_t>(c)) << line;
        }
    }
}

// ---- Distribution tables

const char *const kInstalled[] = {"normal", "pareto", "paretonormal", "experimental"};

// Loads each table by its plain name, which also tests the search in the installed directory.
// These tables must be installed where distTableDirectory() points, or the test fails at the first
// one.
TEST(DistTableInstalled, EveryTableLoadsWithItsValues) {
    for (const char *name : kInstalled) {
        DistTable table;
        std::string why;
        ASSERT_EQ(loadDistTable(name, &table, &why), 0) << why;
        EXPECT_EQ(table.values.size(), 4096u) << name;
        // Inverse cumulative functions: what the correlated draw's place in
        // the table relies on.
        EXPECT_TRUE(std::is_sorted(table.values.begin(), table.values.end())) << name;
        // `source` is the full path that was read and not the short name that was asked for.
        EXPECT_EQ(table.source, std::string(distTableDirectory()) + "/" + name + ".dist");
    }
}

// A normal table read whole, signs included, has the standard normal's
// mean and spread in units of kDistScale.
TEST(DistTableInstalled, NormalHasMeanZeroAndUnitSpread) {
    DistTable table;
    std::string why;
    ASSERT_EQ(loadDistTable("normal", &table, &why), 0) << why;
    double sum = 0, squares = 0;
    for (int16_t v : table.values) {
        // Table values are in 1/8192 of a standard deviation, so 8192 counts as 1.0 and -4096 as
        // -0.5.
        sum += v / 8192.0;
        squares += (v / 8192.0) * (v / 8192.0);
    }
    const double n = static_cast<double>(table.values.size());
    const double mean = sum / n;
    // This is the check that sees the signs. If the minus signs were lost, the values would follow
    // a half normal, whose mean is about 0.8 and not 0.
    EXPECT_NEAR(mean, 0, 0.02);
    // The variance as the mean of squares less the square of the mean; its root is the spread,
    // which is 1 in these units.
    EXPECT_NEAR(sqrt(squares / n - mean * mean), 1, 0.05);
}

// A slash is what tells a path from a name: "normal" gets the directory and ".dist" added, while
// "./my.dist" and "/tmp/x" are returned as they are, with no suffix added.
TEST(DistTablePath, PlainNamesLiveInTheDirectoryPathsStandAlone) {
    EXPECT_EQ(distTablePath("normal"), std::string(distTableDirectory()) + "/normal.dist");
    EXPECT_EQ(distTablePath("./my.dist"), "./my.dist");
    EXPECT_EQ(distTablePath("/tmp/x"), "/tmp/x");
}

// A file's text and the values it must give, in order. The text is a C string, so a case with a
// NUL inside cannot be written here.
struct GoodText {
    const char *name;
    const char *text;
    std::vector<int16_t> values;
};

class DistTextGood : public ::testing::TestWithParam<GoodText> {};

// Writes the text to a scratch file and loads it by path, so opening, reading and parsing are
// tested together.
TEST_P(DistTextGood, GivesItsValues) {
    testsupport::ScratchDir dir;
    // The test cannot go on without its directory, so a failure to make it stops here and is not
    // reported as a fault of the loader.
    ASSERT_TRUE(dir.made());
    const std::string path = dir.write("t.dist", GetParam().text);
    DistTable table;
    std::string why;
    ASSERT_EQ(loadDistTable(path, &table, &why), 0) << why;
    EXPECT_EQ(table.values, GetParam().values);
    EXPECT_EQ(table.source, path);
}

// Blanks, tabs and both kinds of line ending separate values, and several may share a line. A '#'
// starts a comment even right after a digit, so "4#tail 99" gives 4 and the 99 is skipped. Both
// ends of the int16 range are allowed, "+3" is 3 and "-0" is 0.
INSTANTIATE_TEST_SUITE_P(
    Files, DistTextGood,
    ::testing::Values(GoodText{"OneValue", "5", {5}},
                      GoodText{"CommentsAndBlanks",
                               "# a table\n1 -2\t+3\r\n\n  # more\n4#tail 99\n-5",
                               {1, -2, 3, 4, -5}},
                      GoodText{"Extremes", "-32768 32767 0 -0", {-32768, 32767, 0, 0}},
                      GoodText{"NoFinalNewline", "7\n8", {7, 8}}),
    testsupport::CaseName());

struct BadText {
    const char *name;
    // A std::string and not a C string, because one case has a NUL byte in the middle and others
    // are built to a given length.
    std::string text;
    const char *why;  // after "distribution 'PATH': 'PATH': "
};

// Makes n lines of one value each, two bytes per line. 65537 of them take 131074 bytes, well under
// the limit on file size, so that case meets the limit on the count of values.
std::string zeros(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "0\n";
    }
    return text;
}

class DistTextBad : public ::testing::TestWithParam<BadText> {};

// A bad file must be refused with the line at fault, and the caller's table must stay as it was.
TEST_P(DistTextBad, IsRefusedWithItsLine) {
    testsupport::ScratchDir dir;
    ASSERT_TRUE(dir.made());
    const std::string path = dir.write("t.dist", GetParam().text);
    DistTable table;
    // A value that none of the files contains, so that clearing the table or filling it in part
    // before the error would be seen below.
    table.values = {42};
    std::string why;
    EXPECT_EQ(loadDistTable(path, &table, &why), -1);
    EXPECT_EQ(why, "distribution '" + path + "': '" + path + "': " + GetParam().why);
    EXPECT_EQ(table.values, std::vector<int16_t>{42});
}

INSTANTIATE_TEST_SUITE_P(
    Files, DistTextBad,
    ::testing::Values(
        BadText{"Empty", "", "no values"}, BadText{"OnlyComments", "# a\n# b\n", "no values"},
        BadText{"Word", "1 2\n3 x", "line 2: 'x' is not an integer"},
        BadText{"Fraction", "1.5", "line 1: '1.5' is not an integer"},
        BadText{"InnerSign", "1-2", "line 1: '1-2' is not an integer"},
        BadText{"SignAlone", "- 1", "line 1: '-' is not an integer"},
        BadText{"TwoSigns", "--1", "line 1: '--1' is not an integer"},
        BadText{"Nul", std::string("1 2\0 3", 6), "line 1: '2\\x00' is not an integer"},
        BadText{"AboveRange", "1\n\n32768", "line 3: 32768 is out of range (-32768 to 32767)"},
        BadText{"BelowRange", "-32769", "line 1: -32769 is out of range (-32768 to 32767)"},
        BadText{"Huge", "99999999999999999999999",
                "line 1: 99999999999999999999999 is out of range (-32768 to 32767)"},
        BadText{"TooMany", zeros(65537),
                "more than 65536 values"},
        BadText{"TooLarge", std::string(kDistMaxFileBytes + 1, ' '),
                "larger than 1048576 bytes"}),
    testsupport::CaseName());

// Names that lead to no readable table: a missing file, a directory, a pipe, an unknown plain name
// and an empty one. Each must come back with a reason that tells which it was.
TEST(DistTableFiles, MissingDirectoryAndPipeAreRefusedAtOnce) {
    testsupport::ScratchDir dir;
    ASSERT_TRUE(dir.made());
    DistTable table;
    std::string why;
    EXPECT_EQ(loadDistTable(dir.file("none.dist"), &table, &why), -1);
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    // The trailing slash still names the directory itself, which can be opened but holds no table.
    EXPECT_EQ(loadDistTable(dir.dir() + "/", &table, &why), -1);
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    const std::string fifo = dir.file("pipe");
    // Opening a pipe for reading normally waits for a writer, and there is none here. The loader
    // therefore has to refuse without waiting, or the test would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(loadDistTable(fifo, &table, &why), -1);
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    EXPECT_EQ(loadDistTable("no-such-table", &table, &why), -1);
    // The reason must hold the full path that was tried, so the user of a plain name learns where
    // it was looked for.
    EXPECT_NE(why.find(distTablePath("no-such-table")), std::string::npos) << why;
    EXPECT_EQ(loadDistTable("", &table, &why), -1);
    EXPECT_EQ(why, "empty distribution name");
}

// ---- Draws

struct RoundCase {
    const char *name;
    // The table entry that is drawn. The draw is mu + value * sigma / 8192, rounded to a whole
    // number, so 8192 moves it by one sigma.
    int16_t value;
    int64_t mu;
    int64_t sigma;
    int64_t draw;
};

class DistDrawRounding : public ::testing::TestWithParam<RoundCase> {};

// Checks the rounding of value * sigma / 8192 and how the uniform number picks an entry.
TEST_P(DistDrawRounding, HalvesGoAwayFromZero) {
    DistTable table;
    // Two entries make the choice visible: an odd number picks the value under test and an even
    // one picks the 0, which must give mu unchanged.
    table.values = {0, GetParam().value};
    EXPECT_EQ(distDraw(table, GetParam().mu, GetParam().sigma, 1), GetParam().draw);
    // Index u % size: 3 lands on the same entry, 2 on the other.
    EXPECT_EQ(distDraw(table, GetParam().mu, GetParam().sigma, 3), GetParam().draw);
    EXPECT_EQ(distDraw(table, GetParam().mu, GetParam().sigma, 2), GetParam().mu);
}

// 4096 * 1 / 8192 is 0.5 and goes to 1, and -4096 goes to -1. 12288 gives 1.5, so mu 10 becomes
// 12, and its negative gives 8: the offset is rounded, not the sum. -32768 is four sigmas down,
// the farthest a table can reach. In the last case the offset would carry the sum past INT64_MAX,
// so the draw must stop there and not wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, DistDrawRounding,
    ::testing::Values(RoundCase{"HalfUp", 4096, 0, 1, 1}, RoundCase{"HalfDown", -4096, 0, 1, -1},
                      RoundCase{"BelowHalf", 4095, 0, 1, 0},
                      RoundCase{"BelowHalfNegative", -4095, 0, 1, 0},
                      RoundCase{"AboveHalfNegative", -4097, 0, 1, -1},
                      RoundCase{"OneAndHalf", 12288, 10, 1, 12},
                      RoundCase{"OneAndHalfNegative", -12288, 10, 1, 8},
                      RoundCase{"Scaled", -8192, 100 * kMs, 10 * kMs, 90 * kMs},
                      RoundCase{"ScaledOdd", -4096, 0, 3, -2},
                      RoundCase{"Extreme", -32768, 0, kNetemMaxTimeNs, -4 * kNetemMaxTimeNs},
                      RoundCase{"Saturates", 32767, INT64_MAX, kNetemMaxTimeNs, INT64_MAX}),
    testsupport::CaseName());

// The range is 2 * sigma wide, starts at mu - sigma and leaves out its upper end.
TEST(DistDraw, UniformSpansMuMinusSigmaToMuPlusSigma) {
    EXPECT_EQ(uniformDraw(100, 10, 0), 90);
    EXPECT_EQ(uniformDraw(100, 10, 1u << 31), 100);
    // 20 * (2^32 - 1) / 2^32 is just under 20 and is cut to 19, so the largest draw is 90 + 19 =
    // 109 and not 110.
    EXPECT_EQ(uniformDraw(100, 10, UINT32_MAX), 109);
    EXPECT_EQ(uniformDraw(100, 0, 12345), 100);
}

// 100000 draws at sigma = kDistScale give the table's own values; their
// distribution must be the table's, by Kolmogorov-Smirnov at alpha 0.01
// (the critical value of continuous distributions, conservative for this
// discrete one).
TEST(DistDraw, NormalTableDrawsFollowTheTable) {
    DistTable table;
    std::string why;
    ASSERT_EQ(loadDistTable("normal", &table, &why), 0) << why;
    std::map<int, double> tableMass, drawMass;
    for (int16_t v : table.values) {
        // Values that occur several times add up their share, so the map holds the probability of
        // each distinct value.
        tableMass[v] += 1.0 / static_cast<double>(table.values.size());
    }
    RandStream stream{};
    // A fixed seed makes the run repeatable: the statistical check passes or fails the same way
    // each time, until the generator or the draw changes.
    randStreamSeed(&stream, 20240601);
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        const int64_t v = distDraw(table, 0, kDistScale, uniform32(&stream));
        // A value that the table lacks must stop the test here, because the walk below goes over
        // the table's values and would never see it.
        ASSERT_TRUE(tableMass.count(static_cast<int>(v))) << v;
        drawMass[static_cast<int>(v)] += 1.0 / n;
    }
    double tableCdf = 0, drawCdf = 0, d = 0;
    // std::map runs through its keys in ascending order, which the two running sums need in order
    // to be cumulative distributions.
    for (const auto &entry : tableMass) {
        tableCdf += entry.second;
        // operator[] gives 0 for a value that was never drawn, so it still counts as a step of the
        // table's distribution.
        drawCdf += drawMass[entry.first];
        d = std::max(d, fabs(tableCdf - drawCdf));
    }
    // With 100000 draws the bound is about 0.0051.
    EXPECT_LT(d, 1.628 / sqrt(n));
}

// The sum of products of neighbours, taken about the mean, over the sum of squares. For 1, 0, 1, 0
// the mean is 0.5, the three products add up to -0.75 and the squares to 1, so the result is
// -0.75. A series that never changes gives 0 / 0, so callers must pass one that varies.
double lagOneCorrelation(const std::vector<double> &x) {
    const size_t n = x.size();
    double mean = 0;
    for (double v : x) {
        mean += v;
    }
    mean /= static_cast<double>(n);
    double num = 0, den = 0;
    for (size_t i = 0; i < n; ++i) {
        den += (x[i] - mean) * (x[i] - mean);
        // The last value has no successor, so it counts in the squares only. At the lengths used
        // here the one missing product makes no difference that matters.
        if (i + 1 < n) {
            num += (x[i] - mean) * (x[i + 1] - mean);
        }
    }
    return num / den;
}

class CorrelatedUniform : public ::testing::TestWithParam<double> {};

// The mixed uniform is a first-order autoregression: its lag-1 correlation
// is rho (within 99 % of its sampling spread, (1 - rho^2) / n), and its
// spread narrows to (1 - rho) / (1 + rho) of the uniform's.
TEST_P(CorrelatedUniform, HasLagOneCorrelationRho) {
    const double rho = GetParam();
    // Scales rho to parts of 2^32. The cast drops the fraction: 0.9 becomes 3865470566, which is
    // off by less than one part.
    const uint64_t correlation = static_cast<uint64_t>(rho * static_cast<double>(kAll));
    RandStream stream{};
    randStreamSeed(&stream, 7);
    // Holds what one draw hands on to the next, so it has to live outside the loop. A new one for
    // each draw would leave nothing to correlate with.
    NetemCorrelated series;
    const int n = 100000;
    std::vector<double> x;
    for (int i = 0; i < n; ++i) {
        x.push_back(netemCorrelatedUniform(&series, uniform32(&stream), correlation) /
                    static_cast<double>(kAll));
    }
    const double r = lagOneCorrelation(x);
    // The bound is about 0.010 at rho 0 and 0.006 at rho 0.9, as the estimate gets tighter when
    // rho grows; 0.002 is added as slack.
    EXPECT_NEAR(r, rho, 2.576 * sqrt((1 - rho * rho) / n) + 0.002);
    double mean = 0, squares = 0;
    for (double v : x) {
        mean += v;
        squares += v * v;
    }
    mean /= n;
    // A uniform on 0 to 1 has variance 1/12, so the factor 12 makes it 1. Mixing x' = (1 - rho) *
    // u + rho * x gives (1 - rho)^2 / (1 - rho^2), which is (1 - rho) / (1 + rho): 1/3 for rho 0.5
    // and about 0.053 for rho 0.9.
    EXPECT_NEAR((squares / n - mean * mean) * 12, (1 - rho) / (1 + rho), 0.05 * (1 - rho) + 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rhos, CorrelatedUniform, ::testing::Values(0.0, 0.25, 0.5, 0.9));

// Correlated events at 50 % (where the narrowed spread leaves the rate as
// it is) come in runs: their lag-1 correlation is far above zero, and none
// without a correlation.
TEST(CorrelatedEvents, ComeInRunsOnlyWithACorrelation) {
    const int n = 100000;
    // The 99 % bound for the lag-1 correlation of independent values, about 0.008 here.
    const double bound = 2.576 / sqrt(n);
    for (uint64_t correlation : {uint64_t(0), k50}) {
        // The stream is seeded anew for each correlation, so both passes see the same random
        // numbers and differ in the correlation alone.
        RandStream stream{};
        randStreamSeed(&stream, 11);
        NetemCorrelated series;
        std::vector<double> x;
        double fired = 0;
        for (int i = 0; i < n; ++i) {
            const bool e = netemChanceEvent(&series, uniform32(&stream), NetemChance{k50, correlation});
            x.push_back(e ? 1 : 0);
            fired += e;
        }
        const double r = lagOneCorrelation(x);
        if (correlation == 0) {
            EXPECT_NEAR(r, 0, bound);
            // The rate of a 50 % event has a standard deviation of 0.5 / sqrt(n), so this bound is
            // twice as wide as 99 % would need.
            EXPECT_NEAR(fired / n, 0.5, bound);
        } else {
            // Five bounds is about 0.04. The test asks for clear runs and does not tie the events
            // to an exact figure, as a yes or no keeps just part of the correlation of the number
            // behind it.
            EXPECT_GT(r, 5 * bound);
        }
    }
    NetemCorrelated series;
    // The smallest random number is the hardest test for a chance of zero: the comparison must be
    // strictly below, or 0 would fire.
    EXPECT_FALSE(netemChanceEvent(&series, 0, NetemChance{0, 0}));
    // The other edge: the largest random number, 2^32 - 1, is still below kAll, so 100 % fires for
    // it too.
    EXPECT_TRUE(netemChanceEvent(&series, UINT32_MAX, NetemChance{kAll, 0}));
    // Under full correlation the number carried over counts and not the new one. It is still below
    // 2^32, so a chance of 100 % must fire as before.
    EXPECT_TRUE(netemChanceEvent(&series, UINT32_MAX, NetemChance{kAll, kAll}));
}

// The same comparison for draws from a table. Neighbouring random numbers have to give
// neighbouring values for the correlation to survive, which holds when the table is sorted.
TEST(DistDraw, CorrelatedDrawsFollowEachOtherOnlyWithACorrelation) {
    DistTable table;
    std::string why;
    ASSERT_EQ(loadDistTable("normal", &table, &why), 0) << why;
    const int n = 50000;
    for (uint64_t correlation : {uint64_t(0), k50}) {
        RandStream stream{};
        randStreamSeed(&stream, 3);
        NetemCorrelated series;
        std::vector<double> x;
        for (int i = 0; i < n; ++i) {
            x.push_back(static_cast<double>(distDrawCorrelated(table, 0, 10 * kMs, &series,
                                                               uniform32(&stream), correlation)));
        }
        if (correlation == 0) {
            EXPECT_NEAR(lagOneCorrelation(x), 0, 2.576 / sqrt(n));
        } else {
            // A loose lower limit. The table's shape and the narrowed spread change the figure, so
            // it is not compared with the 0.5 that was asked for.
            EXPECT_GT(lagOneCorrelation(x), 0.3);
        }
    }
}

// ---- Markov loss models

// The formulas against the textbook cases they reduce to.
TEST(LossFormulas, ReduceToTheirSpecialCases) {
    // Taken from the rounded constants and not written as 0.05 and 0.2, so that the rounding to
    // parts of 2^32 stays out of the differences below.
    const double p = k5 / static_cast<double>(kAll), r = k20 / static_cast<double>(kAll);
    // Bernoulli: loss p, runs geometric with 1 / (1 - p).
    EXPECT_NEAR(netemStateLossRate(NetemStateModel{k5, kAll - k5, 0, kAll, 0}), p, 1e-9);
    // With p = 0.05 a run of losses lasts 1 / 0.95, about 1.053 datagrams.
    EXPECT_NEAR(netemStateMeanBurst(NetemStateModel{k5, kAll - k5, 0, kAll, 0}), 1 / (1 - p), 1e-9);
    EXPECT_NEAR(netemGeLossRate(NetemGeModel{k5, kAll - k5, kAll, 0}), p, 1e-9);
    EXPECT_NEAR(netemGeMeanBurst(NetemGeModel{k5, kAll - k5, kAll, 0}), 1 / (1 - p), 1e-9);
    // Simple Gilbert: loss p / (p + r), runs 1 / r.
    EXPECT_NEAR(netemGeLossRate(NetemGeModel{k5, k20, kAll, 0}), p / (p + r), 1e-9);
    // With p = 0.05 and r = 0.2 the loss is 0.05 / 0.25 = 0.2 and a run lasts 1 / 0.2 = 5
    // datagrams. The four-state model must agree with these when p32 and p14 are zero.
    EXPECT_NEAR(netemGeMeanBurst(NetemGeModel{k5, k20, kAll, 0}), 1 / r, 1e-9);
    EXPECT_NEAR(netemStateLossRate(NetemStateModel{k5, k20, 0, kAll, 0}), p / (p + r), 1e-9);
    EXPECT_NEAR(netemStateMeanBurst(NetemStateModel{k5, k20, 0, kAll, 0}), 1 / r, 1e-9);
    // Only isolated losses: each a run of one.
    EXPECT_NEAR(netemStateLossRate(NetemStateModel{0, 0, 0, 0, k5}), p / (1 + p), 1e-9);
    // An isolated loss is followed by a datagram that gets through, so the rate is p / (1 + p),
    // about 0.048 for 5 %, and not p itself.
    EXPECT_NEAR(netemStateMeanBurst(NetemStateModel{0, 0, 0, 0, k5}), 1, 1e-9);
    EXPECT_EQ(netemStateLossRate(NetemStateModel{}), 0);
    // A model that never loses has no runs to average; the formula must give 0 and not the 0 / 0
    // it would otherwise come to.
    EXPECT_EQ(netemStateMeanBurst(NetemStateModel{}), 0);
    // With r = 0 the bad state is never left, so in the long run the loss is total and a run has
    // no end: the rate is exactly 1 and the mean run infinite.
    EXPECT_EQ(netemGeLossRate(NetemGeModel{k5, 0, kAll, 0}), 1);
    EXPECT_TRUE(isinf(netemGeMeanBurst(NetemGeModel{k5, 0, kAll, 0})));
}

// `line` must be a "loss state" or "loss gemodel" clause, because the test treats a model that is
// not State as a GeModel.
struct ModelCase {
    const char *name;
    const char *line;
};

class LossModel : public ::testing::TestWithParam<ModelCase> {};

// Forty seeded runs of 25000 datagrams each: the mean of their loss rates
// and of their mean run lengths lie within the 99 % t interval (39 degrees
// of freedom) of the model's formulas.
TEST_P(LossModel, MatchesItsFormulas) {
    NetemSettings s;
    std::string why;
    ASSERT_EQ(parseNetem(GetParam().line, &s, &why), 0) << why;
    const bool state = s.loss.kind == NetemLossKind::State;
    const double rate = state ? netemStateLossRate(s.loss.state) : netemGeLossRate(s.loss.ge);
    const double burst = state ? netemStateMeanBurst(s.loss.state) : netemGeMeanBurst(s.loss.ge);
    const int runs = 40, steps = 25000;
    std::vector<double> rates, bursts;
    for (int run = 0; run < runs; ++run) {
        RandStream stream{};
        // Each run has a seed of its own, 1000 to 1039, so the runs are independent samples and
        // still the same on each execution.
        randStreamSeed(&stream, 1000 + static_cast<unsigned>(run));
        // The chains hold the current state between steps. New ones for each run keep a run from
        // starting where the last one stopped.
        NetemStateChain stateChain;
        NetemGeChain geChain;
        int lost = 0, starts = 0;
        // Lets a loss at the very first step count as the start of a run.
        bool before = false;
        for (int i = 0; i < steps; ++i) {
            bool loss;
            if (state) {
                loss = netemStateStep(s.loss.state, &stateChain, uniform32(&stream));
            } else {
                // Drawn in a statement of its own because C++ does not fix the order in which
                // arguments are evaluated. With both draws inside the call, the results for a seed
                // could differ between compilers.
                const uint32_t move = uniform32(&stream);
                loss = netemGeStep(s.loss.ge, &geChain, move, uniform32(&stream));
            }
            lost += loss;
            // A run starts at a loss that does not follow another. For kept, lost, lost, kept,
            // lost there are 3 losses and 2 starts, a mean run of 1.5.
            starts += loss && !before;
            before = loss;
        }
        rates.push_back(static_cast<double>(lost) / steps);
        // Each run must lose at least one datagram, or this is 0 / 0 and the comparison fails. The
        // models below lose a few percent or more of 25000, far from that.
        bursts.push_back(static_cast<double>(lost) / starts);
    }
    // Compares the mean of the forty figures with the formula, and takes the allowed error from
    // their own scatter, so no variance has to be worked out for each model.
    const auto check = [&](const std::vector<double> &x, double expected, const char *what) {
        double mean = 0, var = 0;
        for (double v : x) {
            mean += v;
        }
        mean /= runs;
        for (double v : x) {
            var += (v - mean) * (v - mean);
        }
        // Divides by one less than the count, as the mean was estimated from the same figures;
        // that is what the 39 degrees of freedom refer to.
        var /= runs - 1;
        EXPECT_NEAR(mean, expected, 2.708 * sqrt(var / runs)) << what;
    };
    check(rates, rate, "loss rate");
    check(bursts, burst, "mean burst");
}

// For each family the cases go from one value up to the full set, so the defaults that the parser
// fills in are run through the chains as well as compared as numbers.
INSTANTIATE_TEST_SUITE_P(
    Models, LossModel,
    ::testing::Values(ModelCase{"StateBernoulli", "loss state 5%"},
                      ModelCase{"StateTwo", "loss state 2% 25%"},
                      ModelCase{"StateThree", "loss state 2% 30% 10% 40%"},
                      ModelCase{"StateFour", "loss state 2% 30% 10% 40% 1%"},
                      ModelCase{"GeBernoulli", "loss gemodel 5%"},
                      ModelCase{"GeSimpleGilbert", "loss gemodel 2% 25%"},
                      ModelCase{"GeGilbert", "loss gemodel 2% 25% 70%"},
                      ModelCase{"GeElliott", "loss gemodel 2% 25% 70% 1%"}),
    testsupport::CaseName());

}  // namespace
