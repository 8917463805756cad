// The text of --queue and of --max-memory: the kinds, the limits, every
// refusal, and the canonical text that parses back to the same settings.
#include <gtest/gtest.h>

#include <string>

#include "queuesettings.h"
#include "testsupport.h"

namespace {

// One text the parser must take, with the settings it must give. A limit the text leaves out is
// expected as 0, so "packets=25" carries bytes 0. The canonical text spells out the kind even
// where the text did not.
struct AcceptedSpec {
    const char *name;
    const char *text;
    QueueKind kind;
    uint64_t bytes;
    uint64_t packets;
    const char *canonical;
};

// The fixture holds no state of its own; the test body reads its row through GetParam().
class QueueSettingsAccepted : public ::testing::TestWithParam<AcceptedSpec> {};

// Goes round once: text to settings, settings to canonical text, and that text to a second
// settings object. Comparing the canonical text with a literal as well catches a parser and a
// printer that are wrong in the same way, which the round trip alone would let through.
TEST_P(QueueSettingsAccepted, GivesKindAndLimitsAndParsesBackFromItsText) {
    QueueSettings settings{};
    std::string why;
    // An assertion rather than an expectation, because the checks below read settings that a
    // refused text would not have filled in.
    ASSERT_EQ(parseQueueSettings(GetParam().text, &settings, &why), 0) << why;
    EXPECT_EQ(settings.kind, GetParam().kind);
    EXPECT_EQ(settings.limitBytes, GetParam().bytes);
    EXPECT_EQ(settings.limitPackets, GetParam().packets);
    // The rows use only droptail and drophead, which take no parameters, so nothing but the kind
    // and the limits may be recorded.
    EXPECT_EQ(settings.paramCount, 0);
    const std::string text = queueSettingsText(settings);
    EXPECT_EQ(text, GetParam().canonical);
    QueueSettings again{};
    ASSERT_EQ(parseQueueSettings(text.c_str(), &again, &why), 0) << why;
    EXPECT_EQ(again.kind, settings.kind);
    EXPECT_EQ(again.limitBytes, settings.limitBytes);
    EXPECT_EQ(again.limitPackets, settings.limitPackets);
}

// A text that starts with a limit gets droptail. The canonical text puts bytes before packets
// whichever came first, and drops leading zeros, so "packets=007" prints as 7. The largest limits
// are accepted themselves: 1099511627776 is 2^40 and 4294967296 is 2^32, the latter one more than
// 32 bits can hold, so the packet limit has to stay a 64-bit value on its way through.
INSTANTIATE_TEST_SUITE_P(
    Settings, QueueSettingsAccepted,
    ::testing::Values(AcceptedSpec{"PacketsOnly", "packets=25", QueueKind::DropTail, 0, 25,
                                   "droptail,packets=25"},
                      AcceptedSpec{"BytesOnly", "bytes=300000", QueueKind::DropTail, 300000, 0,
                                   "droptail,bytes=300000"},
                      AcceptedSpec{"DropTailNamed", "droptail,packets=1", QueueKind::DropTail, 0, 1,
                                   "droptail,packets=1"},
                      AcceptedSpec{"DropHeadBoth", "drophead,bytes=300000,packets=200",
                                   QueueKind::DropHead, 300000, 200,
                                   "drophead,bytes=300000,packets=200"},
                      AcceptedSpec{"EitherOrder", "drophead,packets=200,bytes=300000",
                                   QueueKind::DropHead, 300000, 200,
                                   "drophead,bytes=300000,packets=200"},
                      AcceptedSpec{"LargestLimits", "bytes=1099511627776,packets=4294967296",
                                   QueueKind::DropTail, kQueueMaxBytes, kQueueMaxPackets,
                                   "droptail,bytes=1099511627776,packets=4294967296"},
                      AcceptedSpec{"LeadingZeros", "packets=007", QueueKind::DropTail, 0, 7,
                                   "droptail,packets=7"}),
    testsupport::CaseName());

// One text the parser must refuse, with the exact reason; the wording is compared whole, so a
// changed message has to be changed here too.
struct RefusedSettings {
    const char *name;
    const char *text;
    const char *why;
};

class QueueSettingsRefused : public ::testing::TestWithParam<RefusedSettings> {};

// A refusal must be all or nothing. In "packets=5,drophead" the first field is good and only the
// second fails, yet the caller's packet limit must still be 9 afterwards, so the parser may not
// write to the caller's settings field by field.
TEST_P(QueueSettingsRefused, GivesItsReasonAndLeavesTheSpec) {
    QueueSettings settings{};
    // Preset values that a partial write would disturb: "drophead,packets=5,target=5" would turn
    // the 9 into 5 before its last field is refused. The byte limit stays at 0 for the same check.
    settings.kind = QueueKind::DropHead;
    settings.limitPackets = 9;
    std::string why;
    EXPECT_EQ(parseQueueSettings(GetParam().text, &settings, &why), -1);
    EXPECT_EQ(why, GetParam().why);
    EXPECT_EQ(settings.kind, QueueKind::DropHead);
    EXPECT_EQ(settings.limitPackets, 9u);
    EXPECT_EQ(settings.limitBytes, 0u);
}

// One message answers every bad limit value, be it zero, a sign, a suffix, a space or too many
// digits. The bound is written out in digits, so it must move together with kQueueMaxBytes, and
// the one below with kQueueMaxPackets.
const char kBytesRange[] = "bytes must be a positive integer up to 1099511627776";
const char kPacketsRange[] = "packets must be a positive integer up to 4294967296";

// The lower bound of 0.001 ms is one microsecond, the smallest step that three decimals can
// express.
const char *const kCodelTargetRange =
    "target must be a time in ms from 0.001 to 10000, with at most three decimals";

// The first field is read as a kind only if it is neither a name with a value nor a bare limit:
// "fifo,bytes=10" is an unknown kind, but "packets" alone needs a value. Later fields are names,
// so a second kind is an unknown name. An alias counts as the parameter it stands for, which makes
// target=5,qdelay_ref=6 a repeat of target. Control bytes from the text come back escaped, a
// newline as the four characters \x0a, so a message cannot break the line or drive a terminal.
INSTANTIATE_TEST_SUITE_P(
    Refusals, QueueSettingsRefused,
    ::testing::Values(
        RefusedSettings{"Empty", "", "empty queue settings"},
        RefusedSettings{"BytesZero", "bytes=0", kBytesRange},
        RefusedSettings{"PacketsNegative", "packets=-1", kPacketsRange},
        RefusedSettings{"PacketsPlus", "packets=+1", kPacketsRange},
        RefusedSettings{"PacketsSuffix", "packets=10k", kPacketsRange},
        RefusedSettings{"PacketsSpace", "packets= 10", kPacketsRange},
        RefusedSettings{"BytesOverLimit", "bytes=1099511627777", kBytesRange},
        RefusedSettings{"BytesOverflow", "bytes=99999999999999999999999", kBytesRange},
        RefusedSettings{"UnknownKind", "fifo,bytes=10", "unknown queue kind 'fifo'"},
        RefusedSettings{"KindCase", "DropTail,bytes=10", "unknown queue kind 'DropTail'"},
        RefusedSettings{"CodelNoLimit", "codel,target=5", "codel needs bytes= or packets="},
        RefusedSettings{"PieNoLimit", "pie,ecn", "pie needs bytes= or packets="},
        RefusedSettings{"TargetZero", "codel,packets=9,target=0", kCodelTargetRange},
        RefusedSettings{"IntervalZero", "codel,packets=9,interval=0",
                    "interval must be a time in ms from 0.001 to 10000, with at most three decimals"},
        RefusedSettings{"TargetFourDecimals", "codel,packets=9,target=0.0005", kCodelTargetRange},
        RefusedSettings{"TargetBareDot", "codel,packets=9,target=5.", kCodelTargetRange},
        RefusedSettings{"TargetLeadingDot", "codel,packets=9,target=.5", kCodelTargetRange},
        RefusedSettings{"TargetUnit", "codel,packets=9,target=5ms", kCodelTargetRange},
        RefusedSettings{"TargetOverLimit", "codel,packets=9,target=10000.001", kCodelTargetRange},
        RefusedSettings{"TargetHuge", "codel,packets=9,target=99999999999999999999", kCodelTargetRange},
        RefusedSettings{"AlphaNegative", "pie,packets=9,alpha=-1",
                    "alpha must be a number from 0 to 100, with at most three decimals"},
        RefusedSettings{"TargetTwice", "codel,packets=9,target=5,target=6", "target given twice"},
        RefusedSettings{"AliasAndName", "pie,packets=9,target=5,qdelay_ref=6", "target given twice"},
        RefusedSettings{"EcnTwice", "codel,ecn,packets=9,ecn", "ecn given twice"},
        RefusedSettings{"EcnValue", "codel,packets=9,ecn=1", "ecn takes no value"},
        RefusedSettings{"TargetBare", "codel,packets=9,target", "target needs a value"},
        RefusedSettings{"AliasOnCodel", "codel,packets=9,qdelay_ref=5",
                    "unknown name 'qdelay_ref' for codel"},
        RefusedSettings{"PieParamOnCodel", "codel,packets=9,tupdate=5", "unknown name 'tupdate' for codel"},
        RefusedSettings{"EcnOnDropTail", "droptail,packets=9,ecn", "unknown name 'ecn' for droptail"},
        RefusedSettings{"EcnOnDropHead", "drophead,ecn,packets=9", "unknown name 'ecn' for drophead"},
        RefusedSettings{"UnknownKindRed", "red,packets=9", "unknown queue kind 'red'"},
        RefusedSettings{"ControlInKind", "dr\n,bytes=1", "unknown queue kind 'dr\\x0a'"},
        RefusedSettings{"EscapeInName", "size\x1b[2J=1", "unknown name 'size\\x1b[2J' for droptail"},
        RefusedSettings{"Twice", "bytes=10,bytes=20", "bytes given twice"},
        RefusedSettings{"PacketsTwice", "drophead,packets=1,bytes=5,packets=1", "packets given twice"},
        RefusedSettings{"UnknownName", "droptail,size=10", "unknown name 'size' for droptail"},
        RefusedSettings{"ParamOfLaterKind", "drophead,packets=5,target=5",
                    "unknown name 'target' for drophead"},
        RefusedSettings{"KindNotFirst", "packets=5,drophead", "unknown name 'drophead' for droptail"},
        RefusedSettings{"MissingValue", "bytes=", "bytes needs a value"},
        RefusedSettings{"BareLimit", "packets", "packets needs a value"},
        RefusedSettings{"MissingName", "=10", "a field without a name"},
        RefusedSettings{"NoLimit", "droptail", "droptail needs bytes= or packets="},
        RefusedSettings{"NoLimitDropHead", "drophead", "drophead needs bytes= or packets="},
        RefusedSettings{"TwoKinds", "drophead,droptail,bytes=5",
                    "unknown name 'droptail' for drophead"},
        RefusedSettings{"EmptyField", "droptail,,bytes=10", "an empty field"},
        RefusedSettings{"TrailingComma", "bytes=10,", "an empty field"},
        RefusedSettings{"LeadingComma", ",bytes=10", "an empty field"}),
    testsupport::CaseName());

// The kinds with parameters: each value as kept (microseconds, thousandths,
// 1 for a flag) or its default, and the canonical text in the table's order.
struct AqmCase {
    // The test body does not read this; it labels the row.
    const char *name;
    const char *text;
    QueueKind kind;
    // Parameters left at their default are absent here, so "codel,packets=100" prints unchanged
    // although its target reads as 5000.
    const char *canonical;
    // The name the value is asked for by. It is the canonical one even where the text used an
    // alias: the qdelay_ref=20 row asks for target.
    const char *param;
    // In the stored unit, not the one typed: target=2.5 is 2500, and alpha=0.25 is 250.
    int64_t value;
};

// Stateless like the fixture above; several rows may share one text and differ only in the
// parameter they look at.
class AqmSettings : public ::testing::TestWithParam<AqmCase> {};

// A row looks up a single parameter by value; the others it sets are covered by the canonical
// text. Printing the reparsed settings must give the same text again, so the canonical form is a
// fixed point.
TEST_P(AqmSettings, KeepTheValueAndParseBackFromTheCanonicalText) {
    QueueSettings settings{};
    std::string why;
    ASSERT_EQ(parseQueueSettings(GetParam().text, &settings, &why), 0) << why;
    EXPECT_EQ(settings.kind, GetParam().kind);
    EXPECT_TRUE(queueKindIsAqm(settings.kind));
    EXPECT_EQ(queueParamValue(settings, GetParam().param), GetParam().value);
    const std::string text = queueSettingsText(settings);
    EXPECT_EQ(text, GetParam().canonical);
    QueueSettings again{};
    ASSERT_EQ(parseQueueSettings(text.c_str(), &again, &why), 0) << why;
    EXPECT_EQ(queueSettingsText(again), text);
    EXPECT_EQ(queueParamValue(again, GetParam().param), GetParam().value);
}

// An explicit zero is not the same as nothing given: max_burst=0 is kept and printed, while
// without it the value is 150000. Fractions lose their trailing zeros, 100.500 becoming 100.5, and
// beta's default of 1250 means 1.25. The ecn flag prints last and without a value, and is left out
// when off.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AqmSettings,
    ::testing::Values(
        AqmCase{"CodelDefaultTarget", "codel,packets=100", QueueKind::CoDel, "codel,packets=100",
                "target", 5000},
        AqmCase{"CodelDefaultInterval", "codel,packets=100", QueueKind::CoDel, "codel,packets=100",
                "interval", 100000},
        AqmCase{"CodelNoEcnByDefault", "codel,bytes=9000", QueueKind::CoDel, "codel,bytes=9000", "ecn", 0},
        AqmCase{"CodelTableOrder", "codel,ecn,interval=50,packets=10,target=2.5", QueueKind::CoDel,
                "codel,packets=10,target=2.5,interval=50,ecn", "target", 2500},
        AqmCase{"CodelEcn", "codel,ecn,packets=10", QueueKind::CoDel, "codel,packets=10,ecn", "ecn", 1},
        AqmCase{"CodelSmallestTarget", "codel,packets=10,target=0.001", QueueKind::CoDel,
                "codel,packets=10,target=0.001", "target", 1},
        AqmCase{"CodelTrailingZeros", "codel,packets=10,interval=100.500", QueueKind::CoDel,
                "codel,packets=10,interval=100.5", "interval", 100500},
        AqmCase{"PieDefaults", "pie,packets=100", QueueKind::Pie, "pie,packets=100", "beta", 1250},
        AqmCase{"PieDefaultBurst", "pie,packets=100", QueueKind::Pie, "pie,packets=100", "max_burst",
                150000},
        AqmCase{"PieAlias", "pie,qdelay_ref=20,packets=100", QueueKind::Pie, "pie,packets=100,target=20",
                "target", 20000},
        AqmCase{"PieFractions", "pie,beta=0.5,alpha=0.25,packets=100", QueueKind::Pie,
                "pie,packets=100,alpha=0.25,beta=0.5", "alpha", 250},
        AqmCase{"PieNoBurst", "pie,max_burst=0,packets=100", QueueKind::Pie,
                "pie,packets=100,max_burst=0", "max_burst", 0},
        AqmCase{"PieAll", "pie,ecn,max_burst=100,beta=2,alpha=0.1,tupdate=10,target=5,bytes=30000",
                QueueKind::Pie, "pie,bytes=30000,target=5,tupdate=10,alpha=0.1,beta=2,max_burst=100,ecn",
                "tupdate", 10000}),
    testsupport::CaseName());

// The parameter rows above only ever see the true answer; this also pins the false one for the two
// plain kinds.
TEST(QueueKinds, OnlyCodelAndPieAreAqm) {
    EXPECT_FALSE(queueKindIsAqm(QueueKind::DropTail));
    EXPECT_FALSE(queueKindIsAqm(QueueKind::DropHead));
    EXPECT_TRUE(queueKindIsAqm(QueueKind::CoDel));
    EXPECT_TRUE(queueKindIsAqm(QueueKind::Pie));
}

// One size text with the return value, the number left in the output and the reason, which is
// empty on success.
struct MemoryCase {
    const char *name;
    const char *text;
    int result;
    // For a refused text this is the 12345 the test starts with, since the output must not be
    // touched.
    uint64_t bytes;
    const char *why;
};

// Stateless; accepted and refused sizes share this one fixture because the same three checks fit
// both.
class MemorySize : public ::testing::TestWithParam<MemoryCase> {};

// Runs the same checks for success and failure: the output either holds the parsed size or keeps
// its starting value.
TEST_P(MemorySize, AcceptsBinarySuffixesAndRefusesTheRest) {
    // A starting value that no accepted row expects, so a success that wrote nothing would show as
    // well as a refusal that wrote something.
    uint64_t bytes = 12345;
    std::string why;
    EXPECT_EQ(parseMemorySize(GetParam().text, &bytes, &why), GetParam().result);
    EXPECT_EQ(bytes, GetParam().bytes);
    EXPECT_EQ(why, GetParam().why);
}

// Suffixes are powers of 1024 in either case, so 64k is 65536. What follows the digits is taken
// whole as the suffix, hence '.5G' for "1.5G". The G boundary is exact: 17179869183 is 2^34 - 1
// and still fits when shifted by 30 bits, while 17179869184G would be 2^64. That number fits 64
// bits before the shift, so checking the digits alone would not catch it.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MemorySize,
    ::testing::Values(
        MemoryCase{"Bytes", "1500", 0, 1500, ""}, MemoryCase{"Kilo", "64k", 0, 65536, ""},
        MemoryCase{"KiloUpper", "64K", 0, 65536, ""}, MemoryCase{"Mega", "3M", 0, 3u << 20, ""},
        MemoryCase{"MegaLower", "3m", 0, 3u << 20, ""}, MemoryCase{"Giga", "1G", 0, 1u << 30, ""},
        MemoryCase{"LargestGiga", "17179869183G", 0, 17179869183ULL << 30, ""},
        MemoryCase{"LargestBytes", "18446744073709551615", 0, UINT64_MAX, ""},
        MemoryCase{"Empty", "", -1, 12345, "empty size"},
        MemoryCase{"Zero", "0", -1, 12345, "the size must be above zero"},
        MemoryCase{"ZeroWithSuffix", "0k", -1, 12345, "the size must be above zero"},
        MemoryCase{"UnknownSuffix", "1X", -1, 12345, "unknown suffix 'X' (k, M or G)"},
        MemoryCase{"LongSuffix", "1kB", -1, 12345, "unknown suffix 'kB' (k, M or G)"},
        MemoryCase{"Terabytes", "1T", -1, 12345, "unknown suffix 'T' (k, M or G)"},
        MemoryCase{"Decimal", "1.5G", -1, 12345, "unknown suffix '.5G' (k, M or G)"},
        MemoryCase{"SuffixOnly", "G", -1, 12345, "not a number"},
        MemoryCase{"Negative", "-1", -1, 12345, "not a number"},
        MemoryCase{"OverflowDigits", "18446744073709551616", -1, 12345, "too large"},
        MemoryCase{"OverflowShift", "17179869184G", -1, 12345, "too large"}),
    testsupport::CaseName());

}  // namespace

namespace {

// A running queue's settings and the ones asked for. Both texts go through the parser first, so
// each must be valid alone and name a limit.
struct KeepCase {
    const char *name;
    const char *running;
    const char *asked;
    const char *result;  // the settings then, or the reason
};

// Stateless; a row does not say whether the change is allowed, only what text must come out.
class KeepRunningKind : public ::testing::TestWithParam<KeepCase> {};

// A set on a running queue: the bare limits keep the discipline; another
// kind or other parameters are refused with the running settings named.
TEST_P(KeepRunningKind, ChangesOnlyTheLimits) {
    // Serves as the reference for the comparison; the outcome is written into the asked settings
    // instead.
    QueueSettings running{};
    QueueSettings asked{};
    std::string why;
    ASSERT_EQ(parseQueueSettings(GetParam().running, &running, &why), 0) << why;
    ASSERT_EQ(parseQueueSettings(GetParam().asked, &asked, &why), 0) << why;
    // Leaves only what keepRunningKind itself writes to be compared below.
    why.clear();
    // Either branch compares with the same field. A settings text and a refusal sentence never
    // look alike, so taking the wrong branch still fails the row.
    if (keepRunningKind(running, &asked, &why)) {
        // The asked settings are completed in place: "packets=50" parses as droptail, and must
        // come out as codel with the running target of 10.
        EXPECT_EQ(queueSettingsText(asked), GetParam().result);
    } else {
        // The reason quotes the running settings in canonical text, not the ones asked for.
        EXPECT_EQ(why, GetParam().result);
    }
}

// The new limits replace the old ones as a set and are not merged: a queue running with
// packets=100 and asked for bytes=9000 ends with the byte limit alone. Repeating the running kind
// and parameters is accepted. Asking for target=2 where codel runs on its default of 5 is refused,
// even though the limits are the same.
INSTANTIATE_TEST_SUITE_P(
    Sets, KeepRunningKind,
    ::testing::Values(
        KeepCase{"BareLimitsKeepCodel", "codel,target=10,packets=100", "packets=50",
                 "codel,packets=50,target=10"},
        KeepCase{"BareLimitsOnDropHead", "drophead,packets=100", "bytes=9000", "drophead,bytes=9000"},
        KeepCase{"SameKindAndParameters", "pie,ecn,packets=100", "pie,ecn,bytes=5000",
                 "pie,bytes=5000,ecn"},
        KeepCase{"OtherParameter", "codel,packets=100", "codel,target=2,packets=100",
                 "a running queue keeps its kind and parameters (codel,packets=100); only bytes= "
                 "and packets= change"},
        KeepCase{"OtherKind", "droptail,packets=100", "pie,packets=100",
                 "a running queue keeps its kind and parameters (droptail,packets=100); only bytes= "
                 "and packets= change"}),
    testsupport::CaseName());

}  // namespace
