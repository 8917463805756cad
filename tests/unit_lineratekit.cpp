// The line-rate probe's own arithmetic: how a coalesced (GRO) buffer splits
// into its datagrams, and the result lines its tools print and it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineratekit.h"

namespace {

struct SplitCase {
    size_t len;
    size_t segment;
    std::vector<size_t> lengths;
};

class GroSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(GroSplit, GivesEveryDatagramItsLength) {
    const SplitCase &c = GetParam();
    linerate::Segments s = linerate::splitSegments(c.len, c.segment);
    ASSERT_EQ(s.count, c.lengths.size());
    size_t total = 0;
    for (size_t i = 0; i < s.count; ++i) {
        EXPECT_EQ(s.lengthOf(i), c.lengths[i]) << "datagram " << i;
        total += s.lengthOf(i);
    }
    EXPECT_EQ(total, c.len);
    EXPECT_EQ(s.lengthOf(s.count), 0u);  // past the end
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, GroSplit,
    testing::Values(SplitCase{0, 0, {}}, SplitCase{0, 1472, {}},
                    SplitCase{100, 0, {100}},     // no GRO message: one datagram
                    SplitCase{100, 1472, {100}},  // a segment size past the buffer
                    SplitCase{2944, 1472, {1472, 1472}},
                    SplitCase{3000, 1472, {1472, 1472, 56}},  // the last one shorter
                    SplitCase{64768, 1472, std::vector<size_t>(44, 1472)}));

TEST(ResultLine, ReadsBackWhatWasWritten) {
    linerate::Record r = {{"sent", 250000}, {"late_p99_us", 12.5}, {"cpu_s", 0.001953125}};
    std::string text = "noise before\n" + linerate::recordLine("sender", r);
    linerate::Record back = linerate::findRecord(text, "sender");
    EXPECT_EQ(back, r);
}

TEST(ResultLine, TakesTheLastLineOfItsOwnName) {
    std::string text =
        "receiver datagrams=1\n"
        "receiverx datagrams=7\n"
        "sender sent=3\n"
        "receiver datagrams=2 stray =5 bad\n";
    linerate::Record r = linerate::findRecord(text, "receiver");
    EXPECT_EQ(linerate::valueOf(r, "datagrams"), 2);
    EXPECT_EQ(r.size(), 1u);  // words without a name are skipped
    EXPECT_EQ(linerate::valueOf(r, "sent", -7), -7);
    EXPECT_TRUE(linerate::findRecord(text, "floor").empty());
}

}  // namespace
