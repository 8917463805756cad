// The parsers of times and percentages written with their units: what each
// reads, exactly, and the line that says why a text is refused.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"
#include "units.h"

namespace {

// One text for parseTime. A null why marks a text that must be taken, and then ns is its value;
// otherwise ns is not looked at.
struct TimeCase {
    const char *name;
    const char *text;
    int64_t ns;       // when taken
    const char *why;  // when refused: the reason, whole
};

// GoogleTest finds this through the type's namespace, so it must stay beside TimeCase. Without it
// a failure would show the struct as raw bytes.
void PrintTo(const TimeCase &c, std::ostream *os) {
    *os << c.name;
}

class UnitsTime : public testing::TestWithParam<TimeCase> {};

TEST_P(UnitsTime, ReadsExactlyOrSaysWhy) {
    const TimeCase &c = GetParam();
    // No row expects -1, so a parser that wrote to its output before refusing would show up below.
    int64_t ns = -1;
    std::string why;
    bool taken = parseTime(c.text, &ns, &why);
    if (c.why == nullptr) {
        ASSERT_TRUE(taken) << why;
        EXPECT_EQ(ns, c.ns);
        EXPECT_TRUE(why.empty());
    } else {
        EXPECT_FALSE(taken) << "read as " << ns;
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(ns, -1) << "a refusal left a value";
    }
}

// Shared by 50 and 0.05: the missing unit is reported before the rule against values below one
// unit. A plain 0 needs no unit.
const char *const kNoUnit =
    "a unit must follow the number (s, ms, us or ns): alone it could be seconds or milliseconds";

// A fraction below one whole unit is refused even where it is exact, and the reason gives the form
// to use: 0.05s becomes 50ms, 0.0015ms becomes 1.5us. Zero is exempt, so 0.0s is taken. What
// follows the number is read as the unit, blanks included, which is why 1e3ms fails on "e3ms". The
// ten digits of 1234567890s are too long although the value, about 1.23 x 10^18 ns, would fit an
// int64_t.
INSTANTIATE_TEST_SUITE_P(
    Table, UnitsTime,
    testing::Values(
        TimeCase{"Milliseconds", "50ms", 50000000, nullptr},
        TimeCase{"FractionOfSeconds", "1.5s", 1500000000, nullptr},
        TimeCase{"Microseconds", "250us", 250000, nullptr},
        TimeCase{"Nanoseconds", "2000ns", 2000, nullptr},
        TimeCase{"NineDigitsOfSeconds", "1.000000001s", 1000000001, nullptr},
        TimeCase{"LeadingZerosOfAWholeNumber", "007ms", 7000000, nullptr},
        TimeCase{"ZeroAlone", "0", 0, nullptr}, TimeCase{"ZeroWithAUnit", "0ms", 0, nullptr},
        TimeCase{"ZeroWithAFraction", "0.0s", 0, nullptr}, TimeCase{"BareNumber", "50", 0, kNoUnit},
        TimeCase{"BareFraction", "0.05", 0, kNoUnit},
        TimeCase{"LeadingPoint", ".05", 0, "a digit must come before the point"},
        TimeCase{"LeadingPointWithUnit", ".05s", 0, "a digit must come before the point"},
        TimeCase{"BelowOneSecond", "0.05s", 0, "less than 1s: write it as 50ms"},
        TimeCase{"BelowOneMillisecond", "0.0015ms", 0, "less than 1ms: write it as 1.5us"},
        TimeCase{"BelowOneMicrosecond", "0.5us", 0, "less than 1us: write it as 500ns"},
        TimeCase{"FinerThanANanosecond", "1.5ns", 0, "finer than a nanosecond"},
        TimeCase{"TenDigitsAfterThePoint", "1.0000000001s", 0, "at most 9 digits after the point"},
        TimeCase{"TooLong", "1234567890s", 0, "too long a time"},
        TimeCase{"PointWithoutDigits", "5.ms", 0, "a digit must follow the point"},
        TimeCase{"UnknownUnit", "5min", 0, "unknown unit \"min\"; the units are s, ms, us or ns"},
        TimeCase{"UpperCase", "5MS", 0, "unknown unit \"MS\"; the units are s, ms, us or ns"},
        TimeCase{"BlankBeforeTheUnit", "5 ms", 0,
                 "unknown unit \" ms\"; the units are s, ms, us or ns"},
        TimeCase{"Negative", "-5ms", 0, "not a number"},
        TimeCase{"Exponent", "1e3ms", 0, "unknown unit \"e3ms\"; the units are s, ms, us or ns"},
        TimeCase{"Empty", "", 0, "not a number"}),
    testsupport::CaseName());

// One text for parsePercent, with a null why again for those taken. 100% is 10^9 parts, so 1% is
// 10^7 and 1.5% is 15,000,000.
struct PercentCase {
    const char *name;
    const char *text;
    uint32_t parts;   // of 10^9, when taken
    const char *why;  // when refused
};

void PrintTo(const PercentCase &c, std::ostream *os) {
    *os << c.name;
}

class UnitsPercent : public testing::TestWithParam<PercentCase> {};

TEST_P(UnitsPercent, ReadsExactlyOrSaysWhy) {
    const PercentCase &c = GetParam();
    // 7 is the result of no row, so it serves as the mark of an untouched output.
    uint32_t parts = 7;
    std::string why;
    bool taken = parsePercent(c.text, &parts, &why);
    if (c.why == nullptr) {
        ASSERT_TRUE(taken) << why;
        EXPECT_EQ(parts, c.parts);
    } else {
        EXPECT_FALSE(taken) << "read as " << parts;
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(parts, 7u) << "a refusal left a value";
    }
}

// Seven digits after the point reach exactly one part: 0.0000001% is 1, and an eighth digit would
// need a tenth of a part. 100.0000001 would be 1,000,000,001 parts, one too many. Unlike a time, a
// percentage may go without its sign and may be below 1.
INSTANTIATE_TEST_SUITE_P(
    Table, UnitsPercent,
    testing::Values(
        PercentCase{"WithSign", "1.5%", 15000000, nullptr},
        PercentCase{"WithoutSign", "1.5", 15000000, nullptr},
        PercentCase{"Hundredth", "0.01%", 100000, nullptr},
        PercentCase{"Finest", "0.0000001%", 1, nullptr},
        PercentCase{"AMillionthOfAPercent", "0.000001", 10, nullptr},
        PercentCase{"Whole", "100%", 1000000000, nullptr}, PercentCase{"Zero", "0", 0, nullptr},
        PercentCase{"AboveWhole", "100.0000001", 0, "a percentage from 0 to 100"},
        PercentCase{"FarAbove", "1000", 0, "a percentage from 0 to 100"},
        PercentCase{"EightDigits", "0.00000001", 0, "at most 7 digits after the point"},
        PercentCase{"LeadingPoint", ".5%", 0,
                    "a digit must come before the point: a percentage from 0 to 100"},
        PercentCase{"Negative", "-1", 0, "not a number: a percentage from 0 to 100"},
        PercentCase{"TwoSigns", "1%%", 0, "a percentage from 0 to 100, % after it or nothing"},
        PercentCase{"Garbage", "1.5x", 0, "a percentage from 0 to 100, % after it or nothing"},
        PercentCase{"Empty", "", 0, "not a number: a percentage from 0 to 100"}),
    testsupport::CaseName());

// What the banner shows is what was read, to the last digit.
TEST(UnitsText, NamesTheValueReadAgain) {
    for (const char *text : {"1.5", "0.0000001", "100", "0", "12.345"}) {
        uint32_t parts = 0;
        std::string why;
        ASSERT_TRUE(parsePercent(text, &parts, &why)) << text;
        // The texts can be compared as they stand because the samples have no sign and no needless
        // zeros, the form percentText writes.
        EXPECT_EQ(percentText(parts), text);
    }
    for (const char *text : {"50ms", "1.5s", "250us", "2000ns", "0s", "1.000001s", "999ns"}) {
        int64_t ns = 0;
        std::string why;
        ASSERT_TRUE(parseTime(text, &ns, &why)) << text;
        std::string shown = timeText(ns);
        int64_t again = 0;
        // Times are compared by value, since timeText picks the unit itself and 2000ns comes back
        // as 2us. Reading the text again also holds it to the parser's rules: 999ns must not be
        // shown as 0.999us, which parseTime would refuse.
        ASSERT_TRUE(parseTime(shown.c_str(), &again, &why)) << shown;
        EXPECT_EQ(again, ns) << text << " shown as " << shown;
    }
    EXPECT_EQ(timeText(2000), "2us");
    EXPECT_EQ(timeText(1500000000), "1.5s");
}

}  // namespace
