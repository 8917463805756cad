// --precise spins out the end of each wait: every datagram still arrives,
// in order, and none leaves before its own departure time, in either link
// model. --realtime takes SCHED_FIFO and locked memory where permitted, and
// where not says so in one line and runs as before.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

namespace {

using clitest::Outcome;
using clitest::Program;

// One link setup to run the test body with: link holds the options that pick the model, and the
// test appends them after its own common options.
struct PreciseCase {
    const char *name;
    std::vector<std::string> link;
};

class CliPrecise : public ::testing::TestWithParam<PreciseCase> {};

// Cuts the line at each comma and keeps empty fields, so a column keeps its index: "a,,b" gives
// "a", "" and "b", and an empty line gives one empty field. Quotes mean nothing here; a comma
// inside them splits too.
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

// Two sources are checked: the receiving socket shows that the datagrams came complete and in
// order, and the program's own log shows that each left no earlier than it was due.
TEST_P(CliPrecise, NoDatagramLeavesBeforeItsDeparture) {
    clitest::ScratchDir dir;
    ASSERT_TRUE(dir.made());
    clitest::Relay relay;
    std::vector<std::string> args = {"--precise", "-d", "0.003", "--log=" + dir.file("run.csv")};
    args.insert(args.end(), GetParam().link.begin(), GetParam().link.end());
    Program p(relay.args(args));
    // Nothing may be sent before the program serves, or a datagram could be lost and the exact
    // count below would fail.
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    const int count = 40;
    for (int i = 0; i < count; ++i) {
        std::string d = "d" + std::to_string(i);
        ASSERT_EQ(relay.sender.sendTo(relay.ports.first, d), static_cast<long>(d.size()));
        clitest::sleepMs(1);
    }
    // The loop below ends at the first receive that yields nothing, so the last datagrams need
    // this time to get through the link.
    clitest::sleepMs(50);
    std::vector<std::string> got;
    std::string payload;
    double at = 0;
    while (clitest::receiveStamped(relay.receiver.fd, &payload, &at)) {
        got.push_back(payload);
    }
    // The log is read only once the program has ended, so its last lines are written by then.
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0)) << r.err;
    EXPECT_EQ(r.err, "");
    // An assertion that stops the test, because the loop after it indexes got up to count.
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)], "d" + std::to_string(i));
    }
    std::vector<std::string> lines = clitest::splitLines(clitest::readFile(dir.file("run.csv")));
    // One heading line and one line for each datagram: 41 for 40 sent. The loop therefore starts
    // at 1.
    ASSERT_EQ(lines.size(), static_cast<size_t>(count + 1));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = fieldsOf(lines[i]);
        ASSERT_GE(f.size(), 7u) << lines[i];
        EXPECT_EQ(f[6], "sent") << lines[i];
        // Field 4 is the time the datagram was due and field 5 the time it left. Equal times pass,
        // one unit less fails, and lateness is not judged here.
        EXPECT_GE(std::stoll(f[5]), std::stoll(f[4])) << "left early: " << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, CliPrecise,
    ::testing::Values(PreciseCase{"BufferModel", {"-s", "50000", "-q", "16384"}},
                      PreciseCase{"QueueModel", {"--rate=1gbit", "--queue=packets=100"}}),
    testsupport::CaseName());

// The child loses the capabilities for good, across its exec as root too:
// from the bounding set, and from what it may inherit.
bool dropCapabilities(const std::vector<int> &caps) {
    // Version 3 of the header spreads the capabilities over two 32-bit words, hence data[2]; pid 0
    // means the caller itself.
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    // The present sets are read first so that capset() below clears only the named bits and leaves
    // the others as they were.
    if (syscall(SYS_capget, &head, data) != 0) {
        return false;
    }
    for (int cap : caps) {
        // The bounding set comes before capset(): dropping from it needs CAP_SETPCAP, which must
        // still be held. Without this step an exec as root would bring the capability back.
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return false;
        }
        // The word is cap / 32 and the bit cap % 32: CAP_SYS_NICE, 23, is bit 23 of word 0, while
        // a capability 38 would be bit 6 of word 1.
        unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    if (syscall(SYS_capset, &head, data) != 0) {
        return false;
    }
    // Without the capabilities only these limits would allow them.
    struct rlimit none = {0, 0};
    // A process that keeps its capabilities is not bound by these limits, so the case that drops
    // nothing can still get both.
    return setrlimit(RLIMIT_RTPRIO, &none) == 0 && setrlimit(RLIMIT_MEMLOCK, &none) == 0;
}

// The kB of locked memory /proc tells for the process; -1 when unread.
long lockedKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmLck:") == 0) {
            // stol() skips the blanks after the colon and stops at the unit, so "VmLck:    2048
            // kB" gives 2048.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

struct RealtimeCase {
    const char *name;
    std::vector<int> dropped;  // capabilities the child runs without
    const char *warning;       // its one line on stderr; "" when both took
};

class CliRealtime : public ::testing::TestWithParam<RealtimeCase> {};

TEST_P(CliRealtime, TakesWhatIsPermittedAndRunsAllTheSame) {
    const RealtimeCase &c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the cases are made by dropping root's capabilities";
    }
    if (testsupport::kAddressSanitizer) {
        GTEST_SKIP() << "the sanitizer's runtime answers mlockall() itself, locking nothing";
    }
    clitest::Relay relay;
    std::vector<int> dropped = c.dropped;
    Program p(relay.args({"--realtime", "--precise", "-s", "50000", "-q", "16384"}),
              clitest::Input::Pipe, TARVIC_BINARY, [dropped] { return dropCapabilities(dropped); });
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();
    ASSERT_EQ(relay.sender.sendTo(relay.ports.first, "one"), 3);
    std::string got;
    double at = 0;
    // Polls for about a second at most, 200 tries 5 ms apart, and stops at the first datagram.
    for (int i = 0; i < 200 && !clitest::receiveStamped(relay.receiver.fd, &got, &at); ++i) {
        clitest::sleepMs(5);
    }
    EXPECT_EQ(got, "one");
    // Both states are read before quit is sent, since a process that has ended has neither a
    // scheduling policy nor a status file to read.
    bool fifo = sched_getscheduler(p.pid()) == SCHED_FIFO;
    long locked = lockedKb(p.pid());
    ASSERT_TRUE(p.write("quit\n"));
    Outcome r = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(r, 0)) << r.err;
    EXPECT_EQ(r.err, c.warning);
    // The two go together: if either is refused, neither may be in force, so one flag serves both
    // checks.
    bool both = std::string(c.warning).empty();
    EXPECT_EQ(fifo, both);
    EXPECT_EQ(locked > 0, both) << locked << " kB locked";
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, CliRealtime,
    ::testing::Values(
        RealtimeCase{"Permitted", {}, ""},
        RealtimeCase{"NoMemoryLock",
                     {CAP_IPC_LOCK},
                     "tarvic: --realtime: locking its memory refused (Operation not permitted); "
                     "running without it\n"},
        RealtimeCase{"NoRealtimeScheduling",
                     {CAP_SYS_NICE},
                     "tarvic: --realtime: SCHED_FIFO refused (Operation not permitted); running "
                     "without it\n"}),
    testsupport::CaseName());

}  // namespace
