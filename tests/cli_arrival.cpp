// Arrival times from the kernel and drops in the kernel: what happens to
// datagrams while the relay is not reading.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;

namespace {

double realtimeSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The next datagram on fd with the kernel's stamp of its arrival, in
// seconds; a negative stamp when none came within timeoutMs.
double receiveStamped(int fd, std::string *payload, int timeoutMs) {
    clitest::stampArrivals(fd);
    clitest::Clock::time_point start = clitest::Clock::now();
    double at = -1;
    while (!clitest::receiveStamped(fd, payload, &at)) {
        if (clitest::msSince(start) >= timeoutMs) {
            return -1;
        }
        clitest::sleepMs(1);
    }
    return at;
}

// A datagram that waits in the socket while the relay cannot read (here:
// the process is stopped) leaves at its arrival plus the delay, not at the
// moment it was read plus the delay.
TEST(CliArrival, DatagramThatWaitedInTheSocketLeavesAtItsArrivalPlusDelay) {
    Relay relay;
    clitest::ScratchDir dir;
    std::string report = dir.file("run.json");
    Program p(relay.args({"-d", "0.3", "-s", "50000", "-q", "16384", "--json=" + report}));
    ASSERT_TRUE(p.waitServing());
    const double delay = 0.3;
    ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
    std::vector<double> sentAt;
    for (int i = 0; i < 5; ++i) {
        sentAt.push_back(realtimeSeconds());
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "datagram " + std::to_string(i)), 10);
        clitest::sleepMs(20);
    }
    // Stopped for 200 ms after the first datagram came in.
    clitest::sleepMs(100);
    ASSERT_EQ(kill(p.pid(), SIGCONT), 0);
    std::vector<double> lates;
    for (int i = 0; i < 5; ++i) {
        std::string got;
        double at = receiveStamped(relay.receiver.fd, &got, 3000);
        ASSERT_GT(at, 0) << "datagram " << i << " did not arrive";
        EXPECT_EQ(got, "datagram " + std::to_string(i));
        double late = at - (sentAt[static_cast<size_t>(i)] + delay);
        EXPECT_GT(late, -0.001) << "datagram " << i << " left early";
        lates.push_back(late);
    }
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    // Read after the stop, datagram 0 would be 200 ms late, the last one
    // some 100 ms. Beside the lateness the run admits, a margin for
    // loopback and the test's own send after its stamp.
    nlohmann::json j = nlohmann::json::parse(clitest::readFile(report), nullptr, false);
    double admitted =
        j.is_object() && j.contains("lateness") ? j["lateness"].value("max_us", 1e6) / 1e6 : 1.0;
    for (size_t i = 0; i < lates.size(); ++i) {
        EXPECT_LT(lates[i], 0.05 + admitted)
            << "datagram " << i << " left " << lates[i] << " s late; admitted " << admitted;
    }
}

// The number that follows prefix in out, or -1 when prefix is not there.
long reportField(const std::string &out, const std::string &prefix) {
    size_t at = out.find(prefix);
    if (at == std::string::npos) {
        return -1;
    }
    return std::stol(out.substr(at + prefix.size()));
}

// While the relay is stopped, a flood overruns even its large receive
// buffer: those datagrams never reach the link, and the report says how
// many the kernel dropped, so that the counts add up.
TEST(CliArrival, DropsInTheKernelAreReported) {
    Relay relay;
    Program p(relay.args({"-s", "50000", "-q", "16384", "-e", "3"}));
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
    const long flood = 60000;
    for (long i = 0; i < flood; ++i) {
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "x"), 1);
    }
    ASSERT_EQ(kill(p.pid(), SIGCONT), 0);
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first, 10000));
    // One more, after the drops, so that the count of them comes along.
    clitest::sleepMs(200);
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "y"), 1);
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first, 10000));
    clitest::sleepMs(100);
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(20000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    long received = reportField(r.out, "      received: ");
    long congested = reportField(r.out, "Dropped by congestion: ");
    long kernel = reportField(r.out, "Dropped by the kernel: ");
    ASSERT_GT(kernel, 0) << r.out;
    EXPECT_EQ(received + congested + kernel, flood + 1) << r.out;
}

// With nothing dropped in the kernel there is no such line.
TEST(CliArrival, NoKernelLineWithoutKernelDrops) {
    Relay relay;
    Program p(relay.args());
    ASSERT_TRUE(p.waitServing());
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "one"), 3);
    ASSERT_TRUE(clitest::waitAllRead(relay.ports.first));
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r));
    EXPECT_EQ(r.out.find("Dropped by the kernel"), std::string::npos) << r.out;
}

}  // namespace
