// The real program under a wall clock that steps while datagrams are in
// flight: a preloaded library moves its wall clock an hour on and then two
// hours back. Departures must not notice, and the records must.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

namespace {

using clitest::Program;
using clitest::Relay;
using nlohmann::json;

using testsupport::kAddressSanitizer;

constexpr int kDatagrams = 500;
constexpr long long kSpacingUs = 5000;  // 200 a second, for 2.5 s
constexpr long long kDelayUs = 50000;
constexpr long long kHourUs = 3600LL * 1000000LL;
// Where the wall clock of the program steps, from its start.
constexpr long long kStepOnUs = 500000;
constexpr long long kStepBackUs = 1500000;
const char *const kSteps = "0.5:3600,1.5:-3600";
// Loopback, and the wake-ups of the test's own threads on a shared machine.
constexpr long long kMarginUs = 100000;

long long microsOn(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

// The datagram of index i: its size tells it apart in the log.
std::string datagramOf(int i) {
    std::string d = std::to_string(i);
    d.resize(static_cast<size_t>(20 + i), 'x');
    return d;
}

// When the test saw each datagram leave and come back, on its own clocks,
// which the library does not move.
struct Passage {
    long long sentMono = -1;
    long long arrivedMono = -1;
    long long arrivedWall = -1;
    int copies = 0;
};

// Receives on fd until stop, stamping each arrival at once.
void receiveAll(int fd, std::vector<Passage> *passages, const std::atomic<bool> *stop,
                std::atomic<int> *received) {
    struct timeval wait = {0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[2048];
    while (!stop->load()) {
        long n = recv(fd, buf, sizeof buf, 0);
        if (n < 20) {
            continue;
        }
        long long mono = microsOn(CLOCK_MONOTONIC);
        long long wall = microsOn(CLOCK_REALTIME);
        int i = static_cast<int>(n) - 20;
        if (i >= kDatagrams || std::string(buf, static_cast<size_t>(n)) != datagramOf(i)) {
            continue;
        }
        Passage &p = (*passages)[static_cast<size_t>(i)];
        if (p.copies++ == 0) {
            p.arrivedMono = mono;
            p.arrivedWall = wall;
            received->fetch_add(1);
        }
    }
}

// Sends the datagrams at their pace, on the monotonic clock.
void sendPaced(const Relay &relay, std::vector<Passage> *passages) {
    long long start = microsOn(CLOCK_MONOTONIC);
    for (int i = 0; i < kDatagrams; ++i) {
        long long at = start + i * kSpacingUs;
        struct timespec ts = {static_cast<time_t>(at / 1000000),
                              static_cast<long>(at % 1000000) * 1000L};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        (*passages)[static_cast<size_t>(i)].sentMono = microsOn(CLOCK_MONOTONIC);
        relay.sender.sendTo(relay.ports.first, datagramOf(i));
    }
}

// The library in the program, with the steps to take. A program carrying
// the address sanitizer wants its runtime first among the libraries; the
// library needs none of it, so the check of that order is turned off.
bool preloadSteps() {
    if (setenv("LD_PRELOAD", CLOCKSTEP_SHIM, 1) != 0 ||
        setenv("TARVIC_CLOCKSTEPS", kSteps, 1) != 0) {
        return false;
    }
    if (kAddressSanitizer) {
        const char *old = getenv("ASAN_OPTIONS");
        std::string options = old != nullptr ? std::string(old) + ":" : std::string();
        options += "verify_asan_link_order=0";
        return setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
    }
    return true;
}

// The wall-clock offset that the library applies at a moment of the
// program's run; none when the moment lies too near a step to tell.
std::optional<long long> offsetAt(long long sinceStartUs) {
    constexpr long long kNear = 200000;
    for (long long step : {kStepOnUs, kStepBackUs}) {
        if (sinceStartUs > step - kNear && sinceStartUs < step + kNear) {
            return std::nullopt;
        }
    }
    if (sinceStartUs < kStepOnUs) {
        return 0;
    }
    return sinceStartUs < kStepBackUs ? kHourUs : -kHourUs;
}

struct LogLine {
    int size = 0;
    long long arrival = 0;
    long long departure = 0;
    long long sent = 0;
};

// The forward link's sent datagrams in the log.
std::vector<LogLine> sentLines(const std::string &csv) {
    std::vector<LogLine> lines;
    for (const std::string &line : clitest::splitLines(csv)) {
        std::vector<std::string> f;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, ',')) {
            f.push_back(field);
        }
        if (f.size() < 7 || f[0] != "forward" || f[6] != "sent") {
            continue;
        }
        lines.push_back(LogLine{std::stoi(f[2]), std::stoll(f[3]), std::stoll(f[4]),
                                std::stoll(f[5])});
    }
    return lines;
}

TEST(CliClockStep, DeparturesKeepTheirTimesWhenTheWallClockSteps) {
    Relay relay;
    clitest::ScratchDir dir;
    std::string log = dir.file("run.csv");
    std::string report = dir.file("run.json");
    std::vector<std::string> args = relay.args(
        {"-d", "0.05", "-s", "50000", "-q", "16384", "--log=" + log, "--json=" + report});
    long long programStart = microsOn(CLOCK_MONOTONIC);
    Program p(args, clitest::Input::Pipe, TARVIC_BINARY, preloadSteps);
    ASSERT_TRUE(p.waitServing()) << p.errSoFar();

    std::vector<Passage> passages(kDatagrams);
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread receiver(receiveAll, relay.receiver.fd, &passages, &stop, &received);
    sendPaced(relay, &passages);
    clitest::Clock::time_point sent = clitest::Clock::now();
    while (received.load() < kDatagrams && clitest::msSince(sent) < 3000) {
        p.stillRunningAfter(10);
    }
    stop.store(true);
    receiver.join();
    EXPECT_EQ(received.load(), kDatagrams);
    int early = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        const Passage &pass = passages[static_cast<size_t>(i)];
        if (pass.copies != 0) {
            EXPECT_EQ(pass.copies, 1) << "datagram " << i;
            early += pass.arrivedMono - pass.sentMono < kDelayUs;
        }
    }
    EXPECT_EQ(early, 0) << "datagrams that came before their delay was up";

    ASSERT_TRUE(p.write("quit\n"));
    clitest::Outcome r = p.finish(10000);
    ASSERT_TRUE(clitest::endedCleanly(r)) << r.err;

    json j = json::parse(clitest::readFile(report), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    long long lateMax = static_cast<long long>(j["lateness"]["max_us"].get<double>());
    EXPECT_EQ(j["lateness"]["early"].get<long long>(), 0);
    // The span is the true time of the run, not the wall clock's difference.
    double total = j["links"][0]["total_time_s"].get<double>();
    EXPECT_GT(total, 2.0);
    EXPECT_LT(total, 60.0);

    int late = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        const Passage &pass = passages[static_cast<size_t>(i)];
        if (pass.copies != 0) {
            late += pass.arrivedMono - pass.sentMono > kDelayUs + lateMax + kMarginUs;
        }
    }
    EXPECT_EQ(late, 0) << "datagrams later than the lateness the run reports, " << lateMax
                       << " us at most";

    // The log's times are wall times, steps and all; within a line they
    // keep the true differences.
    std::vector<LogLine> lines = sentLines(clitest::readFile(log));
    EXPECT_EQ(lines.size(), static_cast<size_t>(kDatagrams));
    int checked[3] = {0, 0, 0};
    for (const LogLine &line : lines) {
        int i = line.size - 20;
        ASSERT_GE(i, 0);
        ASSERT_LT(i, kDatagrams);
        EXPECT_GE(line.departure - line.arrival, kDelayUs) << "datagram " << i;
        EXPECT_GE(line.sent, line.departure) << "datagram " << i;
        const Passage &pass = passages[static_cast<size_t>(i)];
        std::optional<long long> offset = offsetAt(pass.arrivedMono - programStart);
        if (pass.copies == 0 || !offset) {
            continue;
        }
        checked[*offset == 0 ? 0 : *offset > 0 ? 1 : 2] += 1;
        long long shown = line.sent - pass.arrivedWall;
        EXPECT_NEAR(static_cast<double>(shown), static_cast<double>(*offset), 100000.0)
            << "datagram " << i << " sent at " << line.sent;
    }
    // Every stretch of the run has datagrams whose times were checked.
    EXPECT_GT(checked[0], 0);
    EXPECT_GT(checked[1], 0);
    EXPECT_GT(checked[2], 0);
}

}  // namespace
