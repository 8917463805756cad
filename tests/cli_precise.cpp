// --precise spins out the end of each wait: every datagram still arrives,
// in order, and none leaves before its own departure time, in either link
// model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

namespace {

using clitest::Outcome;
using clitest::Program;

struct PreciseCase {
    const char *name;
    std::vector<std::string> link;
};

class CliPrecise : public ::testing::TestWithParam<PreciseCase> {};

std::vector<std::string> fieldsOf(const std::string &line) {
    std::vector<std::string> f;
    size_t from = 0;
    for (;;) {
        size_t comma = line.find(',', from);
        f.push_back(line.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) {
            return f;
        }
        from = comma + 1;
    }
}

TEST_P(CliPrecise, NoDatagramLeavesBeforeItsDeparture) {
    clitest::ScratchDir dir;
    ASSERT_TRUE(dir.made());
    clitest::Relay relay;
    std::vector<std::string> args = {"--precise", "-d", "0.003", "--log=" + dir.file("run.csv")};
    args.insert(args.end(), GetParam().link.begin(), GetParam().link.end());
    Program p(relay.args(args));
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    const int count = 40;
    for (int i = 0; i < count; ++i) {
        std::string d = "d" + std::to_string(i);
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, d), static_cast<long>(d.size()));
        clitest::sleepMs(1);
    }
    clitest::sleepMs(50);
    std::vector<std::string> got;
    std::string payload;
    double at = 0;
    while (clitest::receiveStamped(relay.receiver.fd, &payload, &at)) {
        got.push_back(payload);
    }
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0)) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)], "d" + std::to_string(i));
    }
    std::vector<std::string> lines = clitest::splitLines(clitest::readFile(dir.file("run.csv")));
    ASSERT_EQ(lines.size(), static_cast<size_t>(count + 1));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = fieldsOf(lines[i]);
        ASSERT_GE(f.size(), 7u) << lines[i];
        EXPECT_EQ(f[6], "sent") << lines[i];
        EXPECT_GE(std::stoll(f[5]), std::stoll(f[4])) << "left early: " << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, CliPrecise,
    ::testing::Values(PreciseCase{"BufferModel", {"-s", "50000", "-q", "16384"}},
                      PreciseCase{"QueueModel", {"--rate=1gbit", "--queue=packets=100"}}),
    testsupport::CaseName());

}  // namespace
