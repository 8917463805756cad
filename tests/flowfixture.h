// Helpers of the tests of the flows of a two-way run: many clients at once,
// the console's flows listing read back, the datagram log read by column
// names, and ports in a row that no socket holds.
#ifndef TARVIC_TESTS_FLOWFIXTURE_H
#define TARVIC_TESTS_FLOWFIXTURE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clifixture.h"
#include "twowayfixture.h"

namespace flowtest {

using clitest::Clock;
using clitest::Program;

// A run whose clients may come from any port of 127.0.0.1, each one its
// own flow, toward a server of the test's.
struct FlowRun {
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    twoway::Server server;

    explicit FlowRun(bool echo = true) : server(echo) {}

    uint16_t receivePort() const {
        return ports.first;
    }
    uint16_t sendPort() const {
        return ports.second;
    }

    // back: the return link's own options, if any.
    std::vector<std::string> args(const std::vector<std::string> &extra = {},
                                  const std::string &back = "") const {
        std::vector<std::string> a = {"-p",
                                      clitest::portPair(ports.first, ports.second),
                                      "-i",
                                      "127.0.0.1:*",
                                      "-o",
                                      clitest::loopbackWithPort(server.port()),
                                      back.empty() ? "--return" : "--return=" + back};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Sends from the server's own socket to one of tarvic's ports, as a
    // server answering late, or from another port, would.
    long serverSends(uint16_t to, const std::string &data) const {
        return testsupport::sendTo(server.fd(), to, data.data(), data.size());
    }
};

// Clients on sockets of their own, each connected to tarvic's receive port
// (so each hears only datagrams from there), and what each has received.
class Crowd {
   public:
    Crowd(uint16_t to, size_t n) : got_(n) {
        for (size_t i = 0; i < n; ++i) {
            members_.push_back(std::make_unique<twoway::Client>(to));
        }
    }

    bool connected() const {
        for (const auto &m : members_) {
            if (!m->connected) {
                return false;
            }
        }
        return true;
    }
    size_t size() const {
        return members_.size();
    }
    const twoway::Client &operator[](size_t i) const {
        return *members_[i];
    }
    // The member whose socket has this port; size() when none has.
    size_t indexOfPort(uint16_t port) const {
        for (size_t i = 0; i < members_.size(); ++i) {
            if (members_[i]->port() == port) {
                return i;
            }
        }
        return members_.size();
    }

    // Takes what waits on every member's socket, without waiting.
    void collect() {
        for (size_t i = 0; i < members_.size(); ++i) {
            clitest::receiveAvailable(members_[i]->fd(), got_[i]);
        }
    }
    const std::vector<std::string> &got(size_t i) const {
        return got_[i];
    }
    size_t total() const {
        size_t n = 0;
        for (const auto &g : got_) {
            n += g.size();
        }
        return n;
    }

   private:
    std::vector<std::unique_ptr<twoway::Client>> members_;
    std::vector<std::vector<std::string>> got_;
};

// Waits, collecting tarvic's output, until progress() has stayed the same
// for quietMs: every datagram of a burst has gone as far as it will. False
// when that did not happen within timeoutMs or tarvic ended.
template <class Progress>
bool settle(Program &p, Progress progress, int quietMs = 250, int timeoutMs = 10000) {
    auto last = progress();
    Clock::time_point still = Clock::now();
    return twoway::waitUntil(
        p,
        [&] {
            auto now = progress();
            if (now != last) {
                last = now;
                still = Clock::now();
            }
            return clitest::msSince(still) >= quietMs;
        },
        timeoutMs);
}

// Types line on the console and waits until what it prints from then on
// holds reply.
inline bool command(Program &p, const std::string &line, const std::string &reply,
                    int timeoutMs = 5000) {
    size_t from = p.outputSoFar().size();
    return p.write(line + "\n") && p.waitForOutput(reply, timeoutMs, from);
}

// ---------------------------------------------------------------------------
// The console's flows listing

struct ListedFlow {
    uint32_t id = 0;
    std::string clientHost;
    uint16_t clientPort = 0;
    uint16_t port = 0;  // its socket's, toward the destination
    double age = -1;
    double idle = -1;
    uint64_t forwardPackets = 0;
    uint64_t forwardBytes = 0;
    uint64_t replyPackets = 0;
    uint64_t replyBytes = 0;
    uint64_t rejected = 0;
};

struct Listing {
    uint32_t open = 0;
    uint32_t max = 0;
    std::vector<ListedFlow> flows;
};

// The listing that text starts with, every line in its exact format;
// nullopt when it is not exactly that. Only IPv4 clients are read.
inline std::optional<Listing> parseListing(const std::string &text) {
    std::vector<std::string> lines = clitest::splitLines(text);
    std::vector<std::string> f;
    Listing l;
    if (lines.empty() || !clitest::scanLine(lines[0], "flows: # open, at most #", f) ||
        !clitest::isFixed(f[0], 0) || !clitest::isFixed(f[1], 0)) {
        return std::nullopt;
    }
    l.open = static_cast<uint32_t>(std::stoul(f[0]));
    l.max = static_cast<uint32_t>(std::stoul(f[1]));
    if (lines.size() < 1 + static_cast<size_t>(l.open)) {
        return std::nullopt;
    }
    for (size_t i = 1; i <= l.open; ++i) {
        f.clear();
        if (!clitest::scanLine(lines[i],
                               "  flow #  #/#  port #  age # s  idle # s  forward # packets # "
                               "bytes  replies # packets # bytes  rejected #",
                               f)) {
            return std::nullopt;
        }
        for (size_t k : {0, 2, 3, 6, 7, 8, 9, 10}) {
            if (!clitest::isFixed(f[k], 0)) {
                return std::nullopt;
            }
        }
        if (!clitest::isFixed(f[4], 1) || !clitest::isFixed(f[5], 1)) {
            return std::nullopt;
        }
        ListedFlow one;
        one.id = static_cast<uint32_t>(std::stoul(f[0]));
        one.clientHost = f[1];
        one.clientPort = static_cast<uint16_t>(std::stoul(f[2]));
        one.port = static_cast<uint16_t>(std::stoul(f[3]));
        one.age = std::stod(f[4]);
        one.idle = std::stod(f[5]);
        one.forwardPackets = std::stoull(f[6]);
        one.forwardBytes = std::stoull(f[7]);
        one.replyPackets = std::stoull(f[8]);
        one.replyBytes = std::stoull(f[9]);
        one.rejected = std::stoull(f[10]);
        l.flows.push_back(one);
    }
    return l;
}

// Types flows on the console and reads the listing it prints: nullopt when
// none came whole within timeoutMs, or it was not in its format.
inline std::optional<Listing> listFlows(Program &p, int timeoutMs = 5000) {
    size_t from = p.outputSoFar().size();
    if (!p.write("flows\n") || !p.waitForOutput("flows: ", timeoutMs, from)) {
        return std::nullopt;
    }
    size_t at = p.outputSoFar().find("flows: ", from);
    Clock::time_point start = Clock::now();
    for (;;) {
        std::string text = p.outputSoFar().substr(at);
        std::vector<std::string> f;
        size_t headEnd = text.find('\n');
        if (headEnd != std::string::npos &&
            clitest::scanLine(text.substr(0, headEnd), "flows: # open, at most #", f)) {
            size_t want = 1 + std::stoul(f[0]);
            if (twoway::countOf(text, "\n") >= want) {
                return parseListing(text);
            }
        }
        if (clitest::msSince(start) > timeoutMs || !p.stillRunningAfter(1)) {
            return std::nullopt;
        }
    }
}

inline const ListedFlow *listedClient(const Listing &l, uint16_t clientPort) {
    for (const ListedFlow &f : l.flows) {
        if (f.clientPort == clientPort) {
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The run's records

// The datagram log, each field found by its column's name.
struct LogTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    bool has(const std::string &column) const {
        return index(column) < columns.size();
    }
    size_t index(const std::string &column) const {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == column) {
                return i;
            }
        }
        return columns.size();
    }
    const std::string &at(size_t row, const std::string &column) const {
        return rows.at(row).at(index(column));
    }
};

inline std::vector<std::string> splitFields(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

// The log at path; nullopt when a line has not as many fields as the header.
inline std::optional<LogTable> readLog(const std::string &path) {
    std::vector<std::string> lines = clitest::splitLines(clitest::readFile(path));
    if (lines.empty()) {
        return std::nullopt;
    }
    LogTable t;
    t.columns = splitFields(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        t.rows.push_back(splitFields(lines[i]));
        if (t.rows.back().size() != t.columns.size()) {
            return std::nullopt;
        }
    }
    return t;
}

// The report for machines at path; a discarded value when it is no JSON.
inline nlohmann::json readJson(const std::string &path) {
    return nlohmann::json::parse(clitest::readFile(path), nullptr, false);
}

// The entry of the report's flow list for the client at clientPort; null
// when there is none.
inline const nlohmann::json *jsonFlowOf(const nlohmann::json &report, uint16_t clientPort) {
    if (!report.is_object() || !report.contains("flows") || !report["flows"].contains("flows")) {
        return nullptr;
    }
    for (const nlohmann::json &f : report["flows"]["flows"]) {
        if (f["client"]["port"] == clientPort) {
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Ports

// Whether a socket of any address could be bound to port now.
inline bool portFree(uint16_t port) {
    uint16_t bound = 0;
    int fd = loopnet::udpSocketOn("0.0.0.0", port, &bound);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// The first of n ports in a row that no socket holds, below the range the
// system hands out on its own (so that no socket of the run takes one of
// them meanwhile); 0 when there is none.
inline uint16_t freePortRun(uint16_t n, uint16_t from = 20000) {
    for (uint32_t base = from; base + n < 32768; base += n) {
        bool free = true;
        for (uint16_t k = 0; k < n && free; ++k) {
            free = portFree(static_cast<uint16_t>(base + k));
        }
        if (free) {
            return static_cast<uint16_t>(base);
        }
    }
    return 0;
}

// A port of 127.0.0.1 held by the test for as long as the object lives.
class HeldPort {
   public:
    explicit HeldPort(uint16_t port) {
        uint16_t bound = 0;
        fd_ = loopnet::udpSocketOn("127.0.0.1", port, &bound);
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    ~HeldPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool held() const {
        return fd_ >= 0;
    }

   private:
    int fd_ = -1;
};

// The datagram a client sends: it names the client and its count, so that
// whoever receives it can tell whose it is; padded to size with dots.
inline std::string tagged(size_t client, int count, size_t size = 0) {
    std::string text = "c" + std::to_string(client) + " r" + std::to_string(count) + " ";
    if (text.size() < size) {
        text.resize(size, '.');
    }
    return text;
}

// The client a tagged datagram names; -1 for one that names none.
inline long clientOf(const std::string &data) {
    if (data.size() < 2 || data[0] != 'c') {
        return -1;
    }
    size_t end = data.find(' ');
    if (end == std::string::npos || end == 1 || data.find_first_not_of("0123456789", 1) != end) {
        return -1;
    }
    return std::stol(data.substr(1, end - 1));
}

}  // namespace flowtest

#endif
