// One IPv4 client, as every run was before the relay had flows and IPv6:
// what it prints and logs must not have changed. The files under
// tests/fixtures/oneclient/ were recorded from the relay as it was before
// flows and IPv6 existed, with the same plans, traffic and seeds as here
// (see oneclient::plans), and masked as oneclient::normalised masks. The
// runs see a name world of their own, so the banner names both ends alike
// on every machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clifixture.h"
#include "nsfixture.h"
#include "testsupport.h"
#include "v6fixture.h"

namespace {

using oneclient::Plan;

class CliUnchanged : public testing::TestWithParam<Plan> {};

// The banner, every trace line in its order and the report (times and
// rates aside) are those of the old relay, and standard error too.
// The log has the old columns where they were, then the header byte (0
// for every datagram of a client that sets none) and, with --return, the
// flow (the one client's, 1).
TEST_P(CliUnchanged, PrintsAndLogsWhatItDidBefore) {
    const Plan &plan = GetParam();
    if (!nstest::namespacesAvailable()) {
        GTEST_SKIP() << "needs a mount namespace for a hosts file of its own";
    }
    nstest::NameWorld world({{"/etc/hosts", oneclient::hostsFile()}});
    oneclient::Result r;
    ASSERT_TRUE(oneclient::runPlan(plan, &r, world.setup()));
    ASSERT_TRUE(clitest::exitedWith(r.outcome, 0));
    EXPECT_EQ(oneclient::normalised(r.outcome.out),
              clitest::readFile(oneclient::fixturePath(plan.name, "out")));
    EXPECT_EQ(r.outcome.err, clitest::readFile(oneclient::fixturePath(plan.name, "err")));

    std::string old = clitest::readFile(oneclient::fixturePath(plan.name, "csv"));
    ASSERT_FALSE(old.empty()) << oneclient::fixturePath(plan.name, "csv");
    std::string expected;
    std::vector<std::string> lines = clitest::splitLines(old);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            expected += lines[i] + ",tos" + (plan.echo ? ",flow" : "") + "\n";
        } else {
            expected += lines[i] + ",0" + (plan.echo ? ",1" : "") + "\n";
        }
    }
    EXPECT_EQ(oneclient::normalisedLog(r.log), expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, CliUnchanged, testing::ValuesIn(oneclient::plans()),
                         testsupport::CaseName());

}  // namespace
