// The report for machines beside the text report of the same run: the
// settings as the banner shows them, and the losses of empty datagrams.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using clitest::Report;
using nlohmann::json;

namespace {

std::optional<json> jsonIn(const std::string &path) {
    json j = json::parse(clitest::readFile(path), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return std::nullopt;
    }
    return j;
}

// The fields of the first line of out that matches pattern; empty when none.
std::vector<std::string> fieldsOf(const std::string &out, const char *pattern) {
    for (const std::string &line : clitest::splitLines(out)) {
        std::vector<std::string> fields;
        if (clitest::scanLine(line, pattern, fields)) {
            return fields;
        }
    }
    return {};
}

// The number a text of the banner reads as.
double numberOf(const std::string &text) {
    return strtod(text.c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// Settings

struct Shown {
    const char *name;
    std::vector<std::string> extra;
};

void PrintTo(const Shown &c, std::ostream *os) {
    *os << c.name;
}

class CliJsonSettings : public ::testing::TestWithParam<Shown> {};

// Each setting in the JSON is the number the banner shows, to the last
// digit: none carries what single precision makes of it.
TEST_P(CliJsonSettings, NumbersAreTheBannersNumbers) {
    const Shown &c = GetParam();
    Relay relay;
    clitest::ScratchDir dir;
    std::string path = dir.file("run.json");
    std::vector<std::string> args = relay.args(c.extra);
    args.push_back("--json=" + path);
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::optional<json> doc = jsonIn(path);
    ASSERT_TRUE(doc.has_value()) << clitest::readFile(path);
    const json &set = (*doc)["links"][0]["settings"];

    std::vector<std::string> delay = fieldsOf(r.out, "delay            : # sec");
    ASSERT_EQ(delay.size(), 1u) << r.out;
    EXPECT_EQ(set["delay_s"].get<double>(), numberOf(delay[0])) << set["delay_s"].dump();

    std::vector<std::string> two =
        fieldsOf(r.out, "         conditional: #  unconditional: #  total: #");
    ASSERT_EQ(two.size(), 3u) << r.out;
    const char *keys[] = {"conditional", "unconditional", "total"};
    for (size_t i = 0; i < 3; ++i) {
        const json &v = set["two_state"][keys[i]];
        EXPECT_EQ(v.get<double>(), numberOf(two[i])) << keys[i] << ": " << v.dump();
        // The JSON's text is no longer than the banner's: no digits past it.
        EXPECT_LE(v.dump().size(), two[i].size()) << keys[i] << ": " << v.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, CliJsonSettings,
    ::testing::Values(Shown{"ThreeAndOne", {"-C", "0.3", "-U", "0.1"}},
                      Shown{"OneAndFiveHundredths", {"-C", "0.1", "-U", "0.05"}},
                      Shown{"ThreeDigits", {"-C", "0.123", "-U", "0.05", "-d", "0.123"}},
                      Shown{"PastSixDigits", {"-C", "0.1234567", "-U", "0.0123456"}},
                      Shown{"OddDelay", {"-C", "0.7", "-U", "0.3", "-d", "1.000003"}}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Empty datagrams

// Ten empty datagrams at half loss with a fixed seed: no byte is accepted,
// yet the losses are errors emulated, and the text says as many as the JSON.
TEST(CliEmptyDatagrams, LossesAreReported) {
    Relay relay;
    clitest::ScratchDir dir;
    std::string path = dir.file("run.json");
    std::vector<std::string> args = relay.args({"-L", "50", "-d", "0.001", "--seed=7"});
    args.push_back("--json=" + path);
    Program p(args);
    ASSERT_TRUE(p.waitServing());
    const int count = 10;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, ""), 0);
    }
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::optional<json> doc = jsonIn(path);
    ASSERT_TRUE(doc.has_value()) << clitest::readFile(path);
    const json &l = (*doc)["links"][0];
    ASSERT_EQ(l["received"]["packets"], count);
    ASSERT_EQ(l["received"]["bytes"], 0);
    long lost = l["lost"]["packets"].get<long>();
    // This seed loses some and sends some: both halves of the fates show.
    ASSERT_GT(lost, 0);
    ASSERT_LT(lost, count);

    std::optional<Report> rep = clitest::parseReport(r.out);
    ASSERT_TRUE(rep.has_value()) << r.out;
    EXPECT_EQ(rep->rPacket, count);
    EXPECT_EQ(rep->sPacket + lost, count);
    ASSERT_TRUE(rep->hasErrors) << r.out;
    EXPECT_EQ(rep->lost, lost);
}

}  // namespace
