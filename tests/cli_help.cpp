// --help and --version: every option on a line of its own, on standard
// output with status 0, beside the short usage of -h that stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "clifixture.h"

using clitest::Outcome;

namespace {

// Every long option the program takes, control API included.
const std::set<std::string> kLongOptions = {"return",       "seed",
                                            "log",          "pcap",
                                            "json",         "schedule",
                                            "queue",        "rate",
                                            "overhead",     "max-memory",
                                            "max-flows",    "flow-timeout",
                                            "flow-ports",   "any-server-port",
                                            "interval",     "help",
                                            "version",      "control",
                                             "trace",        "trace-once",
                                             "loss",         "jitter",
                                             "delay",        "drop",
                                             "mtu",          "max-loss-run",
                                             "netem",        "jitter-reorders",
                                             "control-token", "link-log",
                                             "precise",      "realtime"};

// The letters of the short options, as getopt takes them.
const char kShortOptions[] = "piodseqBLCUOJmvhz";

struct HelpTable {
    std::set<std::string> longNames;
    std::string letters;
    std::vector<std::string> refused;  // option lines of any other shape
};

// The lines under "Options:": two blanks, one option with its argument, at
// least two blanks, what it does.
HelpTable readHelp(const std::string &out) {
    static const std::regex line(
        R"(^  (-([A-Za-z])( [A-Z][A-Z:\[\]]*)?|--([a-z][a-z-]*)(\[?=[A-Z][A-Z:-]*\]?)?) {2,}([^ -].*)$)");
    HelpTable t;
    std::vector<std::string> lines = clitest::splitLines(out);
    auto start = std::find(lines.begin(), lines.end(), "Options:");
    for (auto it = start == lines.end() ? lines.end() : start + 1; it != lines.end(); ++it) {
        std::smatch m;
        if (!std::regex_match(*it, m, line)) {
            t.refused.push_back(*it);
        } else if (m[2].matched) {
            t.letters += m[2].str();
        } else if (!t.longNames.insert(m[4].str()).second) {
            t.refused.push_back("twice: " + *it);
        }
    }
    return t;
}

TEST(CliHelpText, ListsEveryOptionOnALineOfItsOwn) {
    Outcome r = clitest::run({"--help"});
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_EQ(r.out.rfind("Usage: tarvic [OPTION]...\n", 0), 0u) << r.out;
    HelpTable t = readHelp(r.out);
    EXPECT_TRUE(t.refused.empty()) << testing::PrintToString(t.refused);
    EXPECT_EQ(t.longNames, kLongOptions);
    std::string letters = t.letters;
    std::string expected = kShortOptions;
    std::sort(letters.begin(), letters.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(letters, expected);
}

// The first of -h and --help decides; either way nothing else is parsed,
// and -h's text and status stay those of the short usage.
struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    bool fullHelp;
};

void PrintTo(const HelpCase &c, std::ostream *os) {
    *os << c.name;
}

class CliHelpTextOrder : public testing::TestWithParam<HelpCase> {};

TEST_P(CliHelpTextOrder, FirstOneAnswers) {
    const HelpCase &c = GetParam();
    Outcome r = clitest::run(c.args, "", 10000, "/usr/bin/linkemu");
    ASSERT_TRUE(clitest::exitedWith(r, c.status));
    EXPECT_EQ(r.err, "");
    if (c.fullHelp) {
        EXPECT_EQ(r.out.rfind("Usage: linkemu [OPTION]...\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\n  --interval=SECONDS "), std::string::npos);
    } else {
        EXPECT_EQ(r.out, clitest::usageText("linkemu"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliHelpTextOrder,
    testing::Values(HelpCase{"ShortUsage", {"-h"}, 1, false},
                    HelpCase{"ShortFirst", {"-h", "--help"}, 1, false},
                    HelpCase{"HelpFirst", {"--help", "-h"}, 0, true},
                    HelpCase{"HelpBeforeABadValue", {"--help", "-e", "9"}, 0, true},
                    HelpCase{"Abbreviated", {"--he"}, 0, true},
                    HelpCase{"AfterGoodOptions", {"-s", "64", "--interval=1", "--help"}, 0, true}),
    [](const testing::TestParamInfo<HelpCase> &i) { return i.param.name; });

// A bad value before --help is refused as it always is.
TEST(CliHelpText, BadValueBeforeItIsRefused) {
    Outcome r = clitest::run({"-e", "9", "--help"});
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.err, "tarvic: Invalid option: -e 9\n\n");
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

// The name is the program's, whatever argv0 says; the number the build's.
TEST(CliVersion, PrintsTheNameAndTheBuildsVersion) {
    for (const char *argv0 : {TARVIC_BINARY, "/somewhere/linkemu"}) {
        SCOPED_TRACE(argv0);
        Outcome r = clitest::run({"--version"}, "", 10000, argv0);
        ASSERT_TRUE(clitest::endedCleanly(r));
        EXPECT_EQ(r.out, std::string("tarvic ") + TARVIC_PROJECT_VERSION + "\n");
    }
}

}  // namespace
