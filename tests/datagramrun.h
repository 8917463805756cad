// Runs of the real program between a sender and a receiver of the test's
// own on loopback: the datagrams numbered in their payloads, what the
// receiver saw of them and when, and the run's output, log and report.
// For the tests of the faults to the datagram and of --netem.
#ifndef TARVIC_TESTS_DATAGRAMRUN_H
#define TARVIC_TESTS_DATAGRAMRUN_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"
#include "v6fixture.h"

namespace datagramrun {

using clitest::Outcome;
using clitest::Program;
using clitest::Relay;
using nlohmann::json;

// The two link models, each case of a test runs on both.
struct Model {
    const char *name;
    std::vector<std::string> args;
};

inline void PrintTo(const Model &m, std::ostream *os) {
    *os << m.name;
}

inline const Model kBuffer = {"Buffer", {"--rate=100mbit", "-q", "16384"}};
inline const Model kQueue = {"Queue", {"--rate=100mbit", "--queue=packets=20000"}};

inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A payload that names its number in its first six bytes, of size bytes.
inline std::string numbered(long n, size_t size) {
    char head[16];
    snprintf(head, sizeof head, "%06ld", n);
    std::string s(head);
    s.resize(std::max(size, s.size()), '.');
    return s;
}

inline long numberOf(const std::string &payload) {
    return strtol(payload.substr(0, 6).c_str(), nullptr, 10);
}

// What a run gave: the receiver's datagrams in their order, with the time
// each came and the time it was sent, and the run's output, log and report.
struct Seen {
    std::vector<std::string> received;
    std::vector<double> arrivedAt;
    std::map<long, double> sentAt;  // by number
    Outcome outcome;
    std::vector<v6test::LogRow> log;
    json report;
};

using Sender = std::function<bool(const std::string &)>;

// Sends every payload, pacing by burst (or gapMs between datagrams), while
// the receiver is read; then ends the run and reads what the drain sends.
// The log and the report are read back into seen.
inline testing::AssertionResult relay(const std::vector<std::string> &args, uint16_t readPort,
                               const Sender &send, int receiverFd,
                               const std::vector<std::string> &payloads, Seen *seen,
                               int gapMs = 0) {
    clitest::ScratchDir dir;
    std::string logPath = dir.file("run.csv");
    std::string jsonPath = dir.file("run.json");
    clitest::stampArrivals(receiverFd);
    Program p(joined(args, {"--log=" + logPath, "--json=" + jsonPath}));
    if (!p.waitServing()) {
        return testing::AssertionFailure() << "not serving: " << p.finish(2000).err;
    }
    auto readAll = [&]() {
        std::string payload;
        double at = 0;
        while (clitest::receiveStamped(receiverFd, &payload, &at)) {
            seen->received.push_back(payload);
            seen->arrivedAt.push_back(at);
        }
    };
    for (size_t i = 0; i < payloads.size(); ++i) {
        seen->sentAt[numberOf(payloads[i])] = clitest::wallSeconds();
        if (!send(payloads[i])) {
            return testing::AssertionFailure() << "datagram " << i << " not sent";
        }
        if (gapMs > 0) {
            p.collect(0);
            clitest::sleepMs(gapMs);
            readAll();
        } else if (i % 50 == 49) {
            if (!clitest::waitAllRead(readPort)) {
                return testing::AssertionFailure() << "the program stopped reading";
            }
            p.collect(0);
            readAll();
        }
    }
    if (!clitest::waitAllRead(readPort) || !p.write("quit\n")) {
        return testing::AssertionFailure() << "the program stopped reading";
    }
    while (p.stillRunningAfter(5)) {
        readAll();
    }
    seen->outcome = p.finish(5000);
    readAll();
    if (!clitest::endedCleanly(seen->outcome)) {
        return testing::AssertionFailure() << "ended badly: " << seen->outcome.err;
    }
    std::optional<std::vector<v6test::LogRow>> rows = v6test::readLog(logPath);
    if (!rows) {
        return testing::AssertionFailure() << "no log: " << clitest::readFile(logPath);
    }
    seen->log = *rows;
    seen->report = json::parse(clitest::readFile(jsonPath), nullptr, false);
    if (seen->report.is_discarded()) {
        return testing::AssertionFailure() << "no report: " << clitest::readFile(jsonPath);
    }
    return testing::AssertionSuccess();
}

// The same on an IPv4 relay of the test's own.
inline testing::AssertionResult relayV4(Relay &r, const std::vector<std::string> &extra,
                                 const std::vector<std::string> &payloads, Seen *seen,
                                 int gapMs = 0) {
    Sender send = [&r](const std::string &data) {
        return r.sender.sendTo(r.ports.first, data) == static_cast<long>(data.size());
    };
    return relay(r.args(extra), r.ports.first, send, r.receiver.fd, payloads, seen, gapMs);
}

inline std::set<long> numbersReceived(const Seen &s) {
    std::set<long> got;
    for (const std::string &d : s.received) {
        got.insert(numberOf(d));
    }
    return got;
}

// The log's fates in the order of the datagrams' numbers.
inline std::vector<std::pair<long, std::string>> fatesBySeq(const Seen &s) {
    std::vector<std::pair<long, std::string>> fates;
    for (const v6test::LogRow &row : s.log) {
        fates.emplace_back(strtol(row.at("seq").c_str(), nullptr, 10), row.at("fate"));
    }
    std::sort(fates.begin(), fates.end());
    return fates;
}

inline long countFate(const Seen &s, const std::string &fate) {
    long n = 0;
    for (const v6test::LogRow &row : s.log) {
        n += row.at("fate") == fate ? 1 : 0;
    }
    return n;
}

inline std::vector<std::string> payloadsOf(long count, size_t size) {
    std::vector<std::string> p;
    for (long n = 1; n <= count; ++n) {
        p.push_back(numbered(n, size));
    }
    return p;
}

// Starts the program on args between a relay's ports. With console empty it
// must refuse to start, shown being the first line of its standard error;
// else, after settleMs of its output are taken (0: none), console is typed
// and the run must end well with shown somewhere in what it printed.
inline void expectTakenOrRefused(const std::vector<std::string> &args, const std::string &console,
                                 const std::string &shown, int settleMs) {
    Relay r;
    Program p(r.args(args));
    if (console.empty()) {
        Outcome o = p.finish(5000);
        ASSERT_TRUE(clitest::exitedWith(o, 1));
        EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), shown);
        return;
    }
    ASSERT_TRUE(p.waitServing());
    if (settleMs > 0) {
        p.collect(settleMs);
    }
    ASSERT_TRUE(p.write(console + "\nquit\n"));
    Outcome o = p.finish(5000);
    ASSERT_TRUE(clitest::exitedWith(o, 0));
    EXPECT_NE((o.out + o.err).find(shown), std::string::npos) << o.out << o.err;
}

}  // namespace datagramrun

#endif
