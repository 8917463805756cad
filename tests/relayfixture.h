// Drives the relay inside the test process: its own UDP endpoints on
// 127.0.0.1, a fixed clock that the tests move by hand, and a teardown that
// leaves the relay, the timer queue and the loss model clean for the next
// test of the same program.
#ifndef TARVIC_TESTS_RELAYFIXTURE_H
#define TARVIC_TESTS_RELAYFIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "baselib.h"
#include "loopnet.h"
#include "multimer.h"
#include "notify.h"
#include "queue.h"
#include "randmath.h"
#include "tarvic.h"
#include "tarvic_internal.h"
#include "testsupport.h"

namespace relaytest {

// Where the fixed clock starts: far enough from zero that no time stamp of
// the relay is mistaken for "not yet set".
constexpr long kStartSec = 1000;

// rand() results whose uniform deviate is exactly 0, 1/2 and 1.
constexpr int kRandZero = 0;
constexpr int kRandHalf = 1073741824;
constexpr int kRandOne = 2147483647;

// The rand() result whose deviate is u; exact for multiples of 2^-31 that a
// float holds, which is all the tests use.
inline int randFor(double u) {
    double r = u * 2147483648.0;
    return r >= 2147483647.0 ? kRandOne : static_cast<int>(r);
}

// A series whose numbers are the unit-test program's rand(): the scripted
// results first, the C library's generator after them.
inline RandStream *scriptedDraws() {
    static RandStream scripted = [] {
        RandStream r = {};
        r.source = rand;
        return r;
    }();
    return &scripted;
}

inline struct timeval tvOf(long sec, long usec) {
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

inline long long microsOf(const struct timeval &t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

inline struct timeval tvFromMicros(long long us) {
    return tvOf(static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
}

inline bool sameTime(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// The fixed clock in microseconds. The unit-test program's gettimeofday()
// answers from it once setClock() has been called.
inline long long clockMicros() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return microsOf(now);
}

inline void setClockMicros(long long us) {
    testsupport::setClock(static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
}

// What fn printed on stream.
inline std::string outputOf(FILE *stream, const std::function<void()> &fn) {
    testsupport::StreamCapture capture(stream);
    fn();
    return capture.finish();
}

inline std::string stdoutOf(const std::function<void()> &fn) {
    return outputOf(stdout, fn);
}

inline std::string stderrOf(const std::function<void()> &fn) {
    return outputOf(stderr, fn);
}

inline bool readableWithin(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// A payload whose bytes depend on seed and position, so that datagrams of
// one test differ and any moved, lost or changed byte shows.
inline std::string patterned(size_t len, unsigned seed) {
    std::string s(len, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Field by field: the record has padding that a copy need not keep.
inline bool sameStats(const Statistics &a, const Statistics &b) {
    return sameTime(a.startime, b.startime) && sameTime(a.lasttime, b.lasttime) &&
           sameTime(a.prvRcv_tv, b.prvRcv_tv) && sameTime(a.prvIntervled_tv, b.prvIntervled_tv) &&
           a.minSp == b.minSp && a.maxSp == b.maxSp && a.rPacket == b.rPacket &&
           a.sPacket == b.sPacket && a.rejPack == b.rejPack && a.rejBytes == b.rejBytes &&
           a.congPack == b.congPack && a.congBytes == b.congBytes && a.randomLoss == b.randomLoss &&
           a.biterror == b.biterror && a.outOfOrder == b.outOfOrder &&
           a.sendFailed == b.sendFailed && a.sendFailedBytes == b.sendFailedBytes;
}

inline int popcountDiff(const std::string &a, const std::string &b) {
    int bits = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bits += __builtin_popcount(static_cast<unsigned char>(a[i] ^ b[i]));
    }
    return bits;
}

// The relay with a sender and a receiver of the test's own. Options are
// filled with the defaults and pointed at the test's sockets; a test changes
// what it needs and then calls start(), which opens the relay as the
// program does. The clock is fixed at kStartSec until the test moves it.
class RelayTest : public ::testing::Test {
   protected:
    Options opts;
    int sender = -1;
    uint16_t senderPort = 0;
    int receiver = -1;
    uint16_t receiverPort = 0;
    bool started = false;
    std::vector<int> extraFds;

    void SetUp() override {
        testsupport::clearRandScript();
        testsupport::setClock(kStartSec, 0);
        resetRelayState();
        testsupport::resetRandCalls();

        ASSERT_EQ(initOptions(&opts, const_cast<char *>("tarvic")), 0);
        sender = testsupport::boundUdpSocket(&senderPort);
        receiver = testsupport::boundUdpSocket(&receiverPort);
        ASSERT_GE(sender, 0);
        ASSERT_GE(receiver, 0);
        // A roomy receive buffer: a test may let many datagrams pile up
        // before it reads them.
        int big = 4 << 20;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

        std::pair<uint16_t, uint16_t> ports = loopnet::twoFreeUdpPorts();
        ASSERT_NE(ports.first, 0);
        ASSERT_NE(ports.second, 0);
        opts.readPort = htons(ports.first);
        opts.writPort = htons(ports.second);
        opts.srceHostIpN.s_addr = htonl(INADDR_LOOPBACK);
        opts.srceHostPort = htons(senderPort);
        opts.destHostIpN.s_addr = htonl(INADDR_LOOPBACK);
        opts.destHostPort = htons(receiverPort);
        fwdLink.uq.o = &opts;
    }

    void TearDown() override {
        // Whatever is still scheduled runs now, quietly, so that no timer of
        // this test fires in the next one.
        Queue *spare = nullptr;
        if (fwdLink.uq.queue == nullptr && timer_pending()) {
            spare = openQueue();
            fwdLink.uq.queue = spare;
        }
        fwdLink.uq.o = &opts;
        stderrOf([] {
            stdoutOf([] {
                testsupport::setClock(2000000000, 0);
                for (int i = 0; i < 100000 && timer_pending(); ++i) {
                    struct timeval left;
                    timer_get(&left);
                }
            });
        });
        if (receiver >= 0) {
            notify_set_input_func(0, nullptr, receiver);
        }
        if (started) {
            notify_set_input_func(0, nullptr, fwdLink.uq.readfd);
            destroy();
        } else if (spare != nullptr) {
            closeQueue(spare);
        }
        for (int fd : extraFds) {
            close(fd);
        }
        if (sender >= 0) {
            close(sender);
        }
        if (receiver >= 0) {
            close(receiver);
        }
        testsupport::useRealClock();
        testsupport::clearRandScript();
        resetRelayState();
    }

    // Whether every draw of the forward link comes from the test program's
    // rand(), in the order the link makes them, or from its own series.
    static void drawFromRand(bool scripted) {
        for (RandStream *s : {&fwdLink.sendDraws, &fwdLink.receiveDraws, &fwdLink.datagramDraws}) {
            s->source = scripted ? rand : nullptr;
        }
    }

    static void resetRelayState() {
        kernelArrivalTimes = true;
        debug = 0;
        returnOn = false;
        fwdLink = freshLink(FORWARD_LINK);
        retLink = freshLink(RETURN_LINK);
        // Until start() seeds them, the link's draws are the test's rand().
        drawFromRand(true);
    }

    // Opens the relay from opts and seeds it as the program does.
    void start(unsigned seed = 1) {
        ASSERT_EQ(init(&opts), 0);
        started = true;
        // Arrivals on the test's own clock, not the kernel's stamps.
        kernelArrivalTimes = false;
        seedRun(seed);
        drawFromRand(false);
        testsupport::resetRandCalls();
    }

    // As start, but every draw of the forward link comes from the test
    // program's rand() in the order the link makes them: the scripted
    // results first, then the C library's generator seeded with seed.
    void startScripted(unsigned seed = 1) {
        start(seed);
        drawFromRand(true);
        srand(seed);
    }

    int relayPort() const {
        return ntohs(opts.readPort);
    }

    // Sends one datagram from fd to the relay and lets the receive path
    // handle it. False when it did not reach the relay's socket.
    bool deliverFrom(int fd, const std::string &payload) {
        if (testsupport::sendTo(fd, static_cast<uint16_t>(relayPort()), payload.data(),
                                payload.size()) != static_cast<long>(payload.size())) {
            return false;
        }
        if (!readableWithin(fwdLink.uq.readfd, 2000)) {
            return false;
        }
        readHandler(0, fwdLink.uq.readfd);
        return true;
    }

    bool deliver(const std::string &payload) {
        return deliverFrom(sender, payload);
    }

    bool deliverSize(size_t len, unsigned seed = 0) {
        return deliver(patterned(len, seed == 0 ? static_cast<unsigned>(len) : seed));
    }

    // A further socket on ip, closed by the teardown.
    int extraSocket(const char *ip, uint16_t *port) {
        int fd = loopnet::udpSocketOn(ip, 0, port);
        if (fd >= 0) {
            extraFds.push_back(fd);
        }
        return fd;
    }

    // Runs the timers due at the clock's present time.
    static void fireDue() {
        struct timeval left;
        timer_get(&left);
    }

    // Moves the clock to us and runs what is due by then.
    static void fireAt(long long us) {
        setClockMicros(us);
        fireDue();
    }

    // Runs every pending timer, moving the clock to each due time in turn.
    static void runAllTimers() {
        for (int i = 0; i < 1000000 && timer_pending(); ++i) {
            struct timeval left;
            if (timer_get(&left) != nullptr) {
                testsupport::advanceClock(static_cast<long>(microsOf(left)));
            }
        }
    }

    // The next datagram at the receiver; false when none came in time.
    bool receiveOne(std::string *out, int timeoutMs = 1000) {
        char buf[65536];
        long n = testsupport::receiveWithin(receiver, buf, sizeof buf, timeoutMs);
        if (n < 0) {
            return false;
        }
        out->assign(buf, static_cast<size_t>(n));
        return true;
    }

    // Up to n datagrams from the receiver, each waited for a while; fewer
    // when the relay sent fewer.
    std::vector<std::string> receiveN(size_t n, int timeoutMs = 2000) {
        std::vector<std::string> got;
        std::string one;
        while (got.size() < n && receiveOne(&one, timeoutMs)) {
            got.push_back(one);
        }
        return got;
    }

    // True when no further datagram turns up within a short wait.
    bool receiverIdle(int waitMs = 50) {
        std::string one;
        return !receiveOne(&one, waitMs);
    }
};

}  // namespace relaytest

#endif
