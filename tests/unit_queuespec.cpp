// The text of --queue and of --max-memory: the kinds, the limits, every
// refusal, and the canonical text that parses back to the same spec.
#include <gtest/gtest.h>

#include <string>

#include "queuespec.h"
#include "testsupport.h"

namespace {

// Feeds tables of option texts to parseQueueSpec and parseMemorySize and compares return value,
// outputs and message with each row. An accepted queue text is parsed, written out by
// queueSpecText and parsed again, so parser and writer are checked against each other. A refused
// text is parsed into a spec that already holds values, which must come through unchanged. The
// memory sizes use one table for both outcomes, with a preset number standing for an untouched
// output.
struct AcceptedSpec {
    const char *name;
    const char *text;
    QueueKind kind;
    // Zero in either limit means the text did not give it. This is unambiguous because the parser
    // refuses an explicit zero.
    uint64_t bytes;
    uint64_t packets;
    // Always names the kind, puts bytes before packets, and leaves out a limit that was not given.
    const char *canonical;
};

class QueueSpecAccepted : public ::testing::TestWithParam<AcceptedSpec> {};

TEST_P(QueueSpecAccepted, GivesKindAndLimitsAndParsesBackFromItsText) {
    QueueSpec spec{};
    std::string why;
    // Fatal on failure, because the checks below would only compare a spec that was never filled
    // in; the parser's reason is printed with it.
    ASSERT_EQ(parseQueueSpec(GetParam().text, &spec, &why), 0) << why;
    EXPECT_EQ(spec.kind, GetParam().kind);
    EXPECT_EQ(spec.limitBytes, GetParam().bytes);
    EXPECT_EQ(spec.limitPackets, GetParam().packets);
    EXPECT_EQ(spec.paramCount, 0);
    const std::string text = queueSpecText(spec);
    EXPECT_EQ(text, GetParam().canonical);
    // A second, zeroed spec: a limit that queueSpecText dropped shows up as 0 here instead of
    // being hidden by the first parse.
    QueueSpec again{};
    ASSERT_EQ(parseQueueSpec(text.c_str(), &again, &why), 0) << why;
    EXPECT_EQ(again.kind, spec.kind);
    EXPECT_EQ(again.limitBytes, spec.limitBytes);
    EXPECT_EQ(again.limitPackets, spec.limitPackets);
}

// Without a kind the text means droptail. In EitherOrder the packets come first in the input but
// second in the canonical text. LargestLimits sits exactly on both bounds, 2^40 bytes and 2^32
// packets; the latter no longer fits in 32 bits, so the count needs its 64-bit type.
INSTANTIATE_TEST_SUITE_P(
    Specs, QueueSpecAccepted,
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

struct RefusedSpec {
    const char *name;
    const char *text;
    // Compared whole, so a change to the parser's wording must be made here too.
    const char *why;
};

class QueueSpecRefused : public ::testing::TestWithParam<RefusedSpec> {};

TEST_P(QueueSpecRefused, GivesItsReasonAndLeavesTheSpec) {
    QueueSpec spec{};
    // Values that a partly applied parse would overwrite: "droptail,size=10" would change the
    // kind, and "drophead,packets=1,bytes=5,packets=1" would leave 1 packet and 5 bytes, if fields
    // were stored before the whole text was accepted.
    spec.kind = QueueKind::DropHead;
    spec.limitPackets = 9;
    std::string why;
    EXPECT_EQ(parseQueueSpec(GetParam().text, &spec, &why), -1);
    EXPECT_EQ(why, GetParam().why);
    EXPECT_EQ(spec.kind, QueueKind::DropHead);
    EXPECT_EQ(spec.limitPackets, 9u);
    EXPECT_EQ(spec.limitBytes, 0u);
}

// One message serves zero, signs, suffixes, spaces and overflow alike. The number in it has to
// match kQueueMaxBytes, which the LargestLimits row ties to the same digits.
const char kBytesRange[] = "bytes must be a positive integer up to 1099511627776";
const char kPacketsRange[] = "packets must be a positive integer up to 4294967296";

// Only the first field can be a kind. In "packets=5,drophead" the kind is already droptail, so the
// later word is refused as an unknown name for it. Control bytes are quoted as visible escapes: a
// newline in the kind appears in the message as the four characters \x0a.
INSTANTIATE_TEST_SUITE_P(
    Refusals, QueueSpecRefused,
    ::testing::Values(
        RefusedSpec{"Empty", "", "empty queue spec"},
        RefusedSpec{"BytesZero", "bytes=0", kBytesRange},
        RefusedSpec{"PacketsNegative", "packets=-1", kPacketsRange},
        RefusedSpec{"PacketsPlus", "packets=+1", kPacketsRange},
        RefusedSpec{"PacketsSuffix", "packets=10k", kPacketsRange},
        RefusedSpec{"PacketsSpace", "packets= 10", kPacketsRange},
        RefusedSpec{"BytesOverLimit", "bytes=1099511627777", kBytesRange},
        RefusedSpec{"BytesOverflow", "bytes=99999999999999999999999", kBytesRange},
        RefusedSpec{"UnknownKind", "fifo,bytes=10", "unknown queue kind 'fifo'"},
        RefusedSpec{"KindCase", "DropTail,bytes=10", "unknown queue kind 'DropTail'"},
        RefusedSpec{"LaterKindCodel", "codel,target=5,interval=100,packets=100",
                    "unknown queue kind 'codel'"},
        RefusedSpec{"LaterKindPie", "pie,target=15,packets=100", "unknown queue kind 'pie'"},
        RefusedSpec{"ControlInKind", "dr\n,bytes=1", "unknown queue kind 'dr\\x0a'"},
        RefusedSpec{"EscapeInName", "size\x1b[2J=1", "unknown name 'size\\x1b[2J' for droptail"},
        RefusedSpec{"Twice", "bytes=10,bytes=20", "bytes given twice"},
        RefusedSpec{"PacketsTwice", "drophead,packets=1,bytes=5,packets=1", "packets given twice"},
        RefusedSpec{"UnknownName", "droptail,size=10", "unknown name 'size' for droptail"},
        RefusedSpec{"ParamOfLaterKind", "drophead,packets=5,target=5",
                    "unknown name 'target' for drophead"},
        RefusedSpec{"KindNotFirst", "packets=5,drophead", "unknown name 'drophead' for droptail"},
        RefusedSpec{"MissingValue", "bytes=", "bytes needs a value"},
        RefusedSpec{"BareLimit", "packets", "packets needs a value"},
        RefusedSpec{"MissingName", "=10", "a field without a name"},
        RefusedSpec{"NoLimit", "droptail", "droptail needs bytes= or packets="},
        RefusedSpec{"NoLimitDropHead", "drophead", "drophead needs bytes= or packets="},
        RefusedSpec{"TwoKinds", "drophead,droptail,bytes=5",
                    "unknown name 'droptail' for drophead"},
        RefusedSpec{"EmptyField", "droptail,,bytes=10", "an empty field"},
        RefusedSpec{"TrailingComma", "bytes=10,", "an empty field"},
        RefusedSpec{"LeadingComma", ",bytes=10", "an empty field"}),
    testsupport::CaseName());

struct MemoryCase {
    const char *name;
    const char *text;
    int result;
    // On refusal this is 12345, the value the test puts in beforehand.
    uint64_t bytes;
    const char *why;
};

class MemorySize : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemorySize, AcceptsBinarySuffixesAndRefusesTheRest) {
    // No accepted row yields this number, so finding it afterwards shows that nothing was stored.
    uint64_t bytes = 12345;
    std::string why;
    EXPECT_EQ(parseMemorySize(GetParam().text, &bytes, &why), GetParam().result);
    EXPECT_EQ(bytes, GetParam().bytes);
    // Accepted rows expect an empty string, so success must leave the message unwritten.
    EXPECT_EQ(why, GetParam().why);
}

// Suffixes are powers of 1024, so 64k is 65536. The largest size in G is 17179869183, or 2^34 - 1:
// shifted by 30 bits it stays below 2^64, while one more gives exactly 2^64 and is too large.
// Everything after the leading digits counts as the suffix, which is why "1.5G" is refused for
// '.5G'.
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
