// Link rates in tc's units: every unit, the IEC forms, decimals, the range
// and every refusal, and the display of a rate as the banner shows it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "rate.h"
#include "testsupport.h"

namespace {

// Runs parseRate() over tables of texts it must take and texts it must refuse, then checks how a
// parsed rate is printed. Each suite pairs a row type with a fixture that adds nothing of its own,
// so a new case is one more row in a table. Accepted rates are compared as whole millibits per
// second, which lets a value such as 54975581388.8 bit/s be checked exactly, with no
// floating-point tolerance. The display cases go through parseRate() first, because rateDisplay()
// prints the text as written beside the computed bits.
struct AcceptedRate {
    const char *name;
    const char *text;
    uint64_t millibits;
};

class RateAccepted : public ::testing::TestWithParam<AcceptedRate> {};

// The text must come back as typed: "00020mbit" keeps its zeros and "20Mbit" its capital. The
// return code is asserted, so a refusal ends the case with its reason before the fields are
// compared.
TEST_P(RateAccepted, GivesExactMillibitsAndKeepsTheText) {
    Rate rate{};
    std::string why;
    ASSERT_EQ(parseRate(GetParam().text, &rate, &why), 0) << why;
    EXPECT_EQ(rate.millibitsPerSecond, GetParam().millibits);
    EXPECT_STREQ(rate.written, GetParam().text);
}

// Its 64-bit type widens the products in the tables: 24000000 * kMb is 24000000000, which no
// longer fits in 32 bits.
const uint64_t kMb = 1000;  // millibits in a bit

// A unit in "bps" counts bytes, so its value is eight times the "bit" one: 1kbps is 8000 bit/s. An
// "i" makes the step 1024 instead of 1000. The tera rows use fractions because a whole 1tbit lies
// above the 100gbit ceiling; 0.0125tbps is 0.0125 x 8 x 10^12, exactly the ceiling.
INSTANTIATE_TEST_SUITE_P(
    Units, RateAccepted,
    ::testing::Values(
        AcceptedRate{"Bit", "50000bit", 50000 * kMb}, AcceptedRate{"Kbit", "1kbit", 1000 * kMb},
        AcceptedRate{"Mbit", "20mbit", 20000000 * kMb},
        AcceptedRate{"Gbit", "10gbit", 10000000000ULL * kMb},
        AcceptedRate{"Tbit", "0.1tbit", 100000000000ULL * kMb},
        AcceptedRate{"Bps", "125bps", 1000 * kMb}, AcceptedRate{"Kbps", "1kbps", 8000 * kMb},
        AcceptedRate{"Mbps", "3mbps", 24000000 * kMb},
        AcceptedRate{"Gbps", "12gbps", 96000000000ULL * kMb},
        AcceptedRate{"Tbps", "0.0125tbps", 100000000000ULL * kMb},
        AcceptedRate{"Kibit", "1kibit", 1024 * kMb}, AcceptedRate{"Mibit", "1mibit", 1048576 * kMb},
        AcceptedRate{"Gibit", "1gibit", 1073741824ULL * kMb},
        // 0.05 x 2^40 = 54975581388.8 bit/s.
        AcceptedRate{"Tibit", "0.05tibit", 54975581388800ULL},
        AcceptedRate{"Kibps", "1kibps", 8192 * kMb}, AcceptedRate{"Mibps", "1mibps", 8388608 * kMb},
        AcceptedRate{"Gibps", "2gibps", 17179869184ULL * kMb},
        // 0.01 x 8 x 2^40 = 87960930222.08 bit/s.
        AcceptedRate{"Tibps", "0.01tibps", 87960930222080ULL}),
    testsupport::CaseName());

// Both ends of the range are accepted themselves, here 1000bit and 100gbit. Unit letters may be in
// either case, and a point needs digits on one side only. 1.0005kbit is 1000.5 bit/s, kept as
// 1000500 millibits.
INSTANTIATE_TEST_SUITE_P(
    Forms, RateAccepted,
    ::testing::Values(AcceptedRate{"Decimal", "2.5gbit", 2500000000ULL * kMb},
                      AcceptedRate{"IecDecimal", "1.5kibit", 1536 * kMb},
                      AcceptedRate{"LeadingPoint", ".5mbit", 500000 * kMb},
                      AcceptedRate{"TrailingPoint", "5.mbit", 5000000 * kMb},
                      AcceptedRate{"UpperCase", "20Mbit", 20000000 * kMb},
                      AcceptedRate{"MixedCase", "1KiBps", 8192 * kMb},
                      AcceptedRate{"LeadingZeros", "00020mbit", 20000000 * kMb},
                      AcceptedRate{"HalfBit", "1.0005kbit", 1000500},
                      // 1234.56789 bit/s, rounded to the nearest millibit.
                      AcceptedRate{"BeyondMillibits", "1.23456789kbit", 1234568},
                      AcceptedRate{"Floor", "1000bit", 1000 * kMb},
                      AcceptedRate{"Ceiling", "100gbit", 100000000000ULL * kMb},
                      AcceptedRate{"CeilingInBits", "100000000000bit", 100000000000ULL * kMb}),
    testsupport::CaseName());

struct RefusedRate {
    const char *name;
    const char *text;
    const char *why;
};

class RateRefused : public ::testing::TestWithParam<RefusedRate> {};

// The rate starts with values that no text in the table gives, so a parser that stores anything
// before it has finished checking is caught by the last two comparisons.
TEST_P(RateRefused, GivesItsReasonAndLeavesTheRate) {
    Rate rate{};
    rate.millibitsPerSecond = 77;
    strcpy(rate.written, "before");
    std::string why;
    EXPECT_EQ(parseRate(GetParam().text, &rate, &why), -1);
    EXPECT_EQ(why, GetParam().why);
    EXPECT_EQ(rate.millibitsPerSecond, 77u);
    EXPECT_STREQ(rate.written, "before");
}

// Where two reasons could apply, the expected text fixes which one wins: "0" has no unit either,
// yet it is refused for being zero. The unit is whatever follows the longest number, so
// "1.2.3mbit" reads 1.2 and reports '.3mbit'. A control byte is shown escaped in the reason. The
// last row has the value 1kbit, which is in range, and is refused for its length alone.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RateRefused,
    ::testing::Values(
        RefusedRate{"Empty", "", "empty rate"},
        RefusedRate{"Zero", "0", "the rate must be above zero"},
        RefusedRate{"ZeroWithUnit", "0.0mbit", "the rate must be above zero"},
        RefusedRate{"NoUnit", "20", "no unit (as in 20mbit or 2.5gbit)"},
        RefusedRate{"UnknownUnit", "20mbits", "unknown unit 'mbits'"},
        RefusedRate{"NewlineInUnit", "20mbit\n", "unknown unit 'mbit\\x0a'"},
        RefusedRate{"SpaceBeforeUnit", "20 mbit", "unknown unit ' mbit'"},
        RefusedRate{"Exponent", "1e3kbit", "unknown unit 'e3kbit'"},
        RefusedRate{"TwoPoints", "1.2.3mbit", "unknown unit '.3mbit'"},
        RefusedRate{"UnitOnly", "mbit", "not a number"},
        RefusedRate{"PointOnly", ".mbit", "not a number"},
        RefusedRate{"Negative", "-1mbit", "not a number"},
        RefusedRate{"Plus", "+1mbit", "not a number"},
        RefusedRate{"BelowFloor", "999bit", "out of range (1kbit to 100gbit)"},
        // Refused, not rounded up to the floor.
        RefusedRate{"HairBelowFloor", "999.9999bit", "out of range (1kbit to 100gbit)"},
        RefusedRate{"FloorInKibit", "0.9kibit", "out of range (1kbit to 100gbit)"},
        RefusedRate{"AboveCeiling", "100.000001gbit", "out of range (1kbit to 100gbit)"},
        RefusedRate{"Tbit", "1tbit", "out of range (1kbit to 100gbit)"},
        RefusedRate{"Tibps", "1tibps", "out of range (1kbit to 100gbit)"},
        RefusedRate{"TooManyDigits", "1.000000000000000000001kbit", "too many digits"},
        RefusedRate{"HugeNumber", "123456789012345678901bit", "too many digits"},
        RefusedRate{"TooLong", "00000000000000000000000000000001kbit", "too long"}),
    testsupport::CaseName());

struct DisplayCase {
    const char *name;
    const char *text;
    const char *shown;
};

class RateDisplay : public ::testing::TestWithParam<DisplayCase> {};

// Parsing must succeed first, since a refused rate has nothing to show.
TEST_P(RateDisplay, ShowsTheWrittenUnitAndBitsPerSecond) {
    Rate rate{};
    std::string why;
    ASSERT_EQ(parseRate(GetParam().text, &rate, &why), 0) << why;
    EXPECT_EQ(rateDisplay(rate), GetParam().shown);
}

// The text in front keeps the user's unit and case, while the figure in brackets is always in
// bits: 125.125bps is 125.125 x 8 = 1001 bit/s, printed without a fraction.
INSTANTIATE_TEST_SUITE_P(
    Banner, RateDisplay,
    ::testing::Values(DisplayCase{"Mbit", "20mbit", "20mbit (20000000 bit/s)"},
                      DisplayCase{"Decimal", "2.5gbit", "2.5gbit (2500000000 bit/s)"},
                      DisplayCase{"Bytes", "1kbps", "1kbps (8000 bit/s)"},
                      DisplayCase{"Iec", "1.5kibit", "1.5kibit (1536 bit/s)"},
                      DisplayCase{"HalfBit", "1.0005kbit", "1.0005kbit (1000.5 bit/s)"},
                      DisplayCase{"TenthOfABit", "0.05tibit", "0.05tibit (54975581388.8 bit/s)"},
                      DisplayCase{"Hundredths", "0.01tibps", "0.01tibps (87960930222.08 bit/s)"},
                      DisplayCase{"Thousandths", "125.125bps", "125.125bps (1001 bit/s)"},
                      DisplayCase{"AsWritten", "20MBit", "20MBit (20000000 bit/s)"}),
    testsupport::CaseName());

// The remainder below one bit has three digits, and zeros are dropped only from its right end:
// 1000010 millibits is 1000 and 010, shown as "1000.01". Without the leading zero it would read
// 1000.1, ten times the fraction.
TEST(RateText, KeepsLeadingZerosOfTheFraction) {
    EXPECT_EQ(bitsPerSecondText(1000001), "1000.001");
    EXPECT_EQ(bitsPerSecondText(1000010), "1000.01");
    EXPECT_EQ(bitsPerSecondText(1000100), "1000.1");
    EXPECT_EQ(bitsPerSecondText(1000000), "1000");
}

}  // namespace
