// The relay end to end inside the test process, over real UDP sockets on
// 127.0.0.1: what the receive path lets in, what it keeps out and counts,
// what reaches the receiver, and the trace lines of each datagram's fate.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "relayfixture.h"

namespace {

using relaytest::kRandOne;
using relaytest::kStartSec;
using relaytest::microsOf;
using relaytest::patterned;
using relaytest::RelayTest;
using relaytest::sameTime;
using relaytest::stderrOf;
using relaytest::stdoutOf;
using relaytest::tvOf;

// Feeds datagrams to the relay and checks its counters, queue, timers, printed lines and the bytes
// that come out. The settings in opts are made before start() or startScripted(); the deliver
// calls then run the receive path, and runAllTimers() or fireAt() lets sendHandler() send what has
// been queued. fwdLink is the state both paths share: uq.qUsed and uq.queue hold what is waiting,
// rUdpC and sUdpC the bytes taken in and sent, and stat the outcomes. Time is a clock set by hand
// that begins at kStart, in microseconds, except in the event loop test, which uses the real one.
constexpr long long kStart = kStartSec * 1000000LL;

// ---------------------------------------------------------------------------
// Payloads

using Relaying = RelayTest;

// Each datagram leaves before the next arrives, so the buffer only has to hold one at a time, and
// the largest size equals it exactly. The seed changes with every payload, so bytes left over from
// an earlier one would not match.
TEST_F(Relaying, PayloadsOfEverySizeArriveByteForByte) {
    opts.inQBufSize = 16384;
    opts.speed = 50000;
    start();
    const size_t sizes[] = {1, 2, 17, 100, 1472, 4096, 9000, 16383, 16384};
    uint32_t total = 0;
    unsigned seed = 1;
    for (size_t len : sizes) {
        std::string payload = patterned(len, seed++);
        ASSERT_TRUE(deliver(payload)) << len;
        runAllTimers();
        std::string got;
        ASSERT_TRUE(receiveOne(&got)) << len;
        EXPECT_EQ(got.size(), len);
        EXPECT_TRUE(got == payload) << "payload of " << len << " bytes changed on the way";
        total += static_cast<uint32_t>(len);
    }
    const int count = static_cast<int>(sizeof sizes / sizeof sizes[0]);
    EXPECT_EQ(fwdLink.stat.rPacket, count);
    EXPECT_EQ(fwdLink.stat.sPacket, count);
    // Both byte counters run on over the whole test: the nine sizes add up to 47455.
    EXPECT_EQ(fwdLink.rUdpC, total);
    EXPECT_EQ(fwdLink.sUdpC, total);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 0);
    EXPECT_TRUE(receiverIdle());
}

// The lengths are all below 600, so 24 of them stay under 14400 bytes and fit the 16384-byte
// buffer together. The first is empty, as 0 * 97 is 0. Nothing leaves while the clock is moved by
// hand, so all 24 are queued when the timers run.
TEST_F(Relaying, BurstLeavesInArrivalOrderUnchanged) {
    opts.inQBufSize = 16384;
    start();
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 24; ++i) {
        sent.push_back(patterned((i * 97) % 600, i + 1));
        ASSERT_TRUE(deliver(sent.back()));
        relaytest::setClockMicros(relaytest::clockMicros() + 100);
    }
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 24);
    runAllTimers();
    std::vector<std::string> got = receiveN(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(got[i] == sent[i]) << "datagram " << i;
    }
    EXPECT_TRUE(receiverIdle());
}

// A datagram longer than the read buffer is refused whole as too large: no
// part of it is relayed, and one that just fits still passes.
TEST_F(Relaying, DatagramLongerThanTheReadBufferIsRefusedWhole) {
    opts.inQBufSize = 16384;
    opts.speed = 50000;
    start();
    std::string payload = patterned(20000, 7);
    ASSERT_TRUE(deliver(payload));
    EXPECT_EQ(fwdLink.rUdpC, 0u);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    EXPECT_EQ(fwdLink.stat.congPack, 1u);
    // The count is the datagram's full length, not the 16384 bytes that fit in the buffer, so the
    // receive path has to learn the true length even of a datagram it cannot hold.
    EXPECT_EQ(fwdLink.stat.congBytes, 20000u);
    EXPECT_EQ(fwdLink.stat.rPacket, 0u);
    runAllTimers();
    EXPECT_TRUE(receiverIdle(20));
    std::string whole = patterned(16384, 8);
    ASSERT_TRUE(deliver(whole));
    runAllTimers();
    std::string got;
    ASSERT_TRUE(receiveOne(&got));
    EXPECT_TRUE(got == whole);
}

// An empty datagram changes neither qUsed nor the byte counters, so only the queue's entries and
// the packet counts show that it exists.
TEST_F(Relaying, EveryEmptyDatagramArrivesAlsoAmongNonEmptyOnes) {
    start();
    const size_t sizes[] = {0, 0, 0, 100, 0, 0, 50, 0};
    std::vector<std::string> sent;
    for (size_t len : sizes) {
        sent.push_back(patterned(len, static_cast<unsigned>(sent.size() + 1)));
        ASSERT_TRUE(deliver(sent.back()));
    }
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 8);
    // A timer that fires with nothing queued prints an error, so an empty stderr shows that no
    // surplus timer was set.
    std::string errors = stderrOf([] { runAllTimers(); });
    EXPECT_EQ(errors, "");
    std::vector<std::string> got = receiveN(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(got[i] == sent[i]) << "datagram " << i << " of " << sizes[i] << " bytes";
    }
    EXPECT_EQ(fwdLink.stat.sPacket, 8);
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 0);
    EXPECT_EQ(timer_pending(), 0);
    EXPECT_TRUE(receiverIdle());
}

// Arrivals are 10 ms apart and the delay is 100 ms, so all five wait together: the last arrives at
// 40 ms, the first leaves at 100 ms and the next at 110 ms. If an empty datagram shared its
// neighbour's timer, two would leave at once or one too late.
TEST_F(Relaying, EmptyDatagramsLeaveEachAtItsOwnDepartureTime) {
    opts.speed = 50000;  // no transmission delay, intervals of a few µs
    opts.delay = tvOf(0, 100000);
    start();
    const size_t sizes[] = {0, 0, 30, 0, 0};
    for (size_t i = 0; i < 5; ++i) {
        relaytest::setClockMicros(kStart + static_cast<long long>(i) * 10000);
        ASSERT_TRUE(deliverSize(sizes[i], static_cast<unsigned>(i + 1)));
    }
    for (size_t i = 0; i < 5; ++i) {
        long long due = kStart + static_cast<long long>(i) * 10000 + 100000;
        // Checked one microsecond before the due time and again at it, which pins the departure to
        // the exact microsecond.
        fireAt(due - 1);
        EXPECT_TRUE(receiverIdle(20)) << "datagram " << i << " left before its time";
        fireAt(due);
        std::string got;
        ASSERT_TRUE(receiveOne(&got)) << "datagram " << i << " did not leave at its time";
        EXPECT_EQ(got.size(), sizes[i]);
        EXPECT_EQ(fwdLink.stat.sPacket, static_cast<int>(i + 1));
    }
    EXPECT_EQ(timer_pending(), 0);
}

TEST_F(Relaying, FirstDatagramIsTheFirstByCountEvenWhenEmpty) {
    // An empty datagram adds no bytes; the first one is still the first, and
    // the ones after it are not.
    start();
    struct Step {
        size_t len;
        const char *printed;
    } steps[] = {
        {0, "Received the first packet:\n"}, {0, ""}, {0, ""}, {10, ""}, {5, ""}, {0, ""},
    };
    long long at = kStart;
    long long startime = 0;
    for (const Step &step : steps) {
        relaytest::setClockMicros(at);
        // A failed ASSERT inside the lambda returns from the lambda only; the failure is recorded
        // and the checks below still run.
        std::string out = stdoutOf([&] { ASSERT_TRUE(deliverSize(step.len)); });
        EXPECT_EQ(out, step.printed) << "datagram of " << step.len << " bytes at " << at;
        // The expected start time is set only by the step that prints the notice, so it stays at
        // kStart while the clock moves on 1 ms a step.
        if (*step.printed != '\0') {
            startime = at;
        }
        EXPECT_EQ(microsOf(fwdLink.stat.startime), startime);
        at += 1000;
    }
    EXPECT_EQ(fwdLink.rUdpC, 15u);
    EXPECT_EQ(fwdLink.stat.rPacket, 6);
}

// Setting a timer with a null time cancels the one that has this handler and key. The key is the
// byte total after the datagram has been counted: 100 for the first and 150 for the second. So 50,
// the second one's own length, matches neither.
TEST_F(Relaying, TimersAreKeyedByTheRunningByteTotal) {
    start();
    ASSERT_TRUE(deliverSize(100));
    ASSERT_TRUE(deliverSize(50));
    EXPECT_EQ(fwdLink.rUdpC, 150u);
    // A key that no datagram has cancels nothing; the two real ones cancel
    // one timer each.
    timer_set(nullptr, sendHandler, 50, 0);
    // timer_pending() tells whether a timer is set, not how many: it gives 1 here with two timers
    // standing, and 1 again when one has been cancelled.
    EXPECT_EQ(timer_pending(), 1);
    timer_set(nullptr, sendHandler, 100, 0);
    EXPECT_EQ(timer_pending(), 1);
    timer_set(nullptr, sendHandler, 150, 0);
    EXPECT_EQ(timer_pending(), 0);
}

// An empty datagram leaves the byte total where it was. Keyed by that total alone, it would share
// a key with the datagram before it, and setting or cancelling one timer would touch the other.
TEST_F(Relaying, EmptyDatagramsHaveKeysNoByteTotalTakes) {
    start();
    ASSERT_TRUE(deliverSize(0));
    ASSERT_TRUE(deliverSize(100));
    ASSERT_TRUE(deliverSize(0));
    ASSERT_TRUE(deliverSize(50));
    // Cancelling every byte total the run has had leaves the two timers of
    // the empty datagrams, and nothing else.
    for (Notify_client key : {0UL, 100UL, 150UL}) {
        timer_set(nullptr, sendHandler, key, 0);
    }
    // This says only that some timer is left. That it is two shows in the sends below: of four
    // queued datagrams two go out and two stay.
    EXPECT_EQ(timer_pending(), 1);
    runAllTimers();
    EXPECT_EQ(fwdLink.stat.sPacket, 2);
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 2);
}

// The one test here that lets notify_start() call the handlers itself. The four datagrams are sent
// before the loop runs and wait in the relay's socket until readHandler() is called for them.
TEST_F(Relaying, RelaysThroughTheEventLoopNoEarlierThanTheDelay) {
    testsupport::useRealClock();
    opts.speed = 50000;
    opts.delay = tvOf(0, 50000);
    start();

    struct Arrivals {
        size_t expected;
        std::vector<std::string> payloads;
        std::vector<long long> at;
        int fd;
    };
    // Static because the callbacks are passed as plain functions and so cannot capture anything.
    // It is assigned afresh below, since a static would keep the payloads of an earlier run of
    // this test in the same process.
    static Arrivals arrivals;
    arrivals = Arrivals{4, {}, {}, receiver};
    auto onReceiver = [](Notify_client, int fd) -> Notify_value {
        char buf[65536];
        long n = recv(fd, buf, sizeof buf, 0);
        // Zero is an empty datagram and counts as an arrival; only a negative result is a failed
        // read.
        if (n >= 0) {
            arrivals.payloads.emplace_back(buf, static_cast<size_t>(n));
            arrivals.at.push_back(relaytest::clockMicros());
        }
        if (arrivals.payloads.size() >= arrivals.expected) {
            notify_stop();
        }
        return NOTIFY_DONE;
    };
    // Ends the loop when a datagram goes missing, so the test fails on the payload count below
    // instead of waiting forever.
    auto giveUp = [](Notify_client) -> Notify_value {
        notify_stop();
        return NOTIFY_DONE;
    };
    notify_set_input_func(0, readHandler, fwdLink.uq.readfd);
    notify_set_input_func(0, onReceiver, receiver);
    // The last argument of 1 makes these five seconds run from now. The other timers set in these
    // tests pass 0 with an absolute time.
    struct timeval limit = tvOf(5, 0);
    timer_set(&limit, giveUp, 0xdeadbeefULL, 1);

    std::vector<std::string> sent;
    std::vector<long long> sentAt;
    for (unsigned i = 0; i < arrivals.expected; ++i) {
        sent.push_back(patterned(200 + i * 300, i + 3));
        sentAt.push_back(relaytest::clockMicros());
        ASSERT_EQ(testsupport::sendTo(sender, static_cast<uint16_t>(relayPort()),
                                      sent.back().data(), sent.back().size()),
                  static_cast<long>(sent.back().size()));
    }
    EXPECT_EQ(notify_start(), NOTIFY_OK);
    // The event loop's timers and inputs belong to the process, not to this test, so the unused
    // time limit and both inputs are taken out again.
    timer_set(nullptr, giveUp, 0xdeadbeefULL, 0);
    notify_set_input_func(0, nullptr, receiver);
    notify_set_input_func(0, nullptr, fwdLink.uq.readfd);

    ASSERT_EQ(arrivals.payloads.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(arrivals.payloads[i] == sent[i]) << "datagram " << i;
        // Left at arrival + 50 ms or later; the arrival was after the send.
        EXPECT_GE(arrivals.at[i], sentAt[i] + 50000 - 1000) << "datagram " << i << " too early";
    }
    EXPECT_EQ(fwdLink.stat.sPacket, 4);
}

// ---------------------------------------------------------------------------
// Who may send

struct FilterCase {
    const char *name;
    bool fromOtherHost;  // sender bound to 127.0.0.2
    bool fromOtherPort;  // another socket than the configured one
    bool anyPort;        // source port configured as 0
    bool accepted;
};

class Filtering : public RelayTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filtering, AcceptsOnlyTheConfiguredSource) {
    const FilterCase &c = GetParam();
    if (c.fromOtherHost && !testsupport::privateNetwork()) {
        // The notice looks the sender's address up, and 127.0.0.2 is in no
        // hosts file: the lookup would leave the machine.
        GTEST_SKIP() << "needs a private network";
    }
    int from = sender;
    uint16_t fromPort = senderPort;
    const char *fromIp = "127.0.0.1";
    if (c.fromOtherHost) {
        fromIp = "127.0.0.2";
        from = extraSocket(fromIp, &fromPort);
        // The other host uses the very port number that is configured, so
        // only its address can tell it apart.
        opts.srceHostPort = htons(fromPort);
    } else if (c.fromOtherPort) {
        from = extraSocket(fromIp, &fromPort);
    }
    ASSERT_GE(from, 0);
    // This comes after the branches above, so that with another host and any port the setting ends
    // as 0, not as that host's port.
    if (c.anyPort) {
        opts.srceHostPort = 0;
    }
    opts.verbose = 1;
    start();

    std::string payload = patterned(33, 5);
    std::string out = stdoutOf([&] { ASSERT_TRUE(deliverFrom(from, payload)); });
    if (c.accepted) {
        EXPECT_EQ(out, "Received the first packet:\n");
        EXPECT_EQ(fwdLink.stat.rPacket, 1);
        EXPECT_EQ(fwdLink.rUdpC, 33u);
        EXPECT_EQ(fwdLink.uq.qUsed, 33);
        EXPECT_EQ(fwdLink.stat.rejPack, 0);
        EXPECT_EQ(fwdLink.stat.rejBytes, 0);
        EXPECT_EQ(microsOf(fwdLink.stat.prvRcv_tv), kStart);
    } else {
        struct sockaddr_in from_addr;
        struct in_addr ip;
        ip.s_addr = inet_addr(fromIp);
        setSockAddr(&from_addr, &ip, htons(fromPort));
        // The rejected sender is named by number: no resolver on this path.
        std::string text = std::string(fromIp) + "/" + std::to_string(fromPort);
        EXPECT_EQ(out, std::string("!Packet from invalid host: ") + text +
                           "\n  discarded packet: recv counter: 0  size: 33 bytes\n");
        // A wrong source has counters of its own; the congestion counters stay at zero, and
        // nothing is queued or timed.
        EXPECT_EQ(fwdLink.stat.rejPack, 1);
        EXPECT_EQ(fwdLink.stat.rejBytes, 33);
        EXPECT_EQ(fwdLink.stat.rPacket, 0);
        EXPECT_EQ(fwdLink.stat.congPack, 0);
        EXPECT_EQ(fwdLink.rUdpC, 0u);
        EXPECT_EQ(fwdLink.uq.qUsed, 0);
        EXPECT_EQ(countQueue(fwdLink.uq.queue), 0);
        EXPECT_EQ(timer_pending(), 0);
        // A rejected datagram takes no part in the rate measurement.
        EXPECT_EQ(microsOf(fwdLink.stat.prvRcv_tv), 0);
        EXPECT_EQ(fwdLink.stat.minSp, 0u);
    }
    runAllTimers();
    std::string got;
    if (c.accepted) {
        ASSERT_TRUE(receiveOne(&got));
        EXPECT_TRUE(got == payload);
    } else {
        EXPECT_TRUE(receiverIdle());
    }
}

// The four flags are in field order: other host, other port, any port, accepted. A configured port
// of 0 lifts the check on the port alone, so another port passes while another host is still
// turned away.
INSTANTIATE_TEST_SUITE_P(
    Sources, Filtering,
    ::testing::Values(FilterCase{"ConfiguredHostAndPort", false, false, false, true},
                      FilterCase{"SameHostOtherPort", false, true, false, false},
                      FilterCase{"OtherHostSamePortNumber", true, false, false, false},
                      FilterCase{"AnyPortOtherPort", false, true, true, true},
                      FilterCase{"AnyPortConfiguredPort", false, false, true, true},
                      FilterCase{"AnyPortOtherHost", true, false, true, false}),
    testsupport::CaseName());

// The source is checked before the size: 500 bytes would not fit the 100-byte buffer, but they
// count as rejected and not as congestion. The rejected bytes are again the full length.
TEST_F(Relaying, WrongSenderCountsAsRejectedEvenWhenTooLarge) {
    uint16_t otherPort = 0;
    int other = extraSocket("127.0.0.1", &otherPort);
    ASSERT_GE(other, 0);
    opts.inQBufSize = 100;
    start();
    ASSERT_TRUE(deliverFrom(other, patterned(500, 1)));
    EXPECT_EQ(fwdLink.stat.rejPack, 1);
    EXPECT_EQ(fwdLink.stat.rejBytes, 500);
    EXPECT_EQ(fwdLink.stat.congPack, 0);
    EXPECT_EQ(fwdLink.stat.congBytes, 0);
}

// ---------------------------------------------------------------------------
// Room in the buffer

struct SizeCase {
    int bufSize;
    size_t len;
    bool accepted;
};

class SizeLimit : public RelayTest, public ::testing::WithParamInterface<SizeCase> {};

// A datagram that could not fit even an empty buffer is turned away before the arrival time is
// recorded. Budget below shows the other case, where one that merely finds too little room has
// already been measured.
TEST_P(SizeLimit, DatagramLargerThanTheBufferIsDroppedBeforeTheRateSample) {
    const SizeCase &c = GetParam();
    opts.inQBufSize = c.bufSize;
    opts.verbose = 1;
    opts.speed = 50000;
    start();
    // One datagram before, gone again, so that the rate measurement has a
    // previous arrival that the case must leave alone when it is refused.
    stdoutOf([&] { ASSERT_TRUE(deliverSize(1)); });
    runAllTimers();
    ASSERT_EQ(receiveN(1).size(), 1u);
    long long before = microsOf(fwdLink.stat.prvRcv_tv);
    // The clock moves on 5 ms so that a changed arrival time cannot be mistaken for the one
    // recorded before.
    long long at = relaytest::clockMicros() + 5000;
    relaytest::setClockMicros(at);

    std::string out = stdoutOf([&] { ASSERT_TRUE(deliverSize(c.len)); });
    if (c.accepted) {
        // Nothing is printed because the notice of the first packet was already used up by the
        // one-byte datagram.
        EXPECT_EQ(out, "");
        EXPECT_EQ(fwdLink.stat.rPacket, 2);
        EXPECT_EQ(fwdLink.stat.congPack, 0);
        EXPECT_EQ(fwdLink.uq.qUsed, static_cast<int>(c.len));
        EXPECT_EQ(microsOf(fwdLink.stat.prvRcv_tv), at);
    } else {
        char expected[256];
        snprintf(expected, sizeof expected,
                 "!Packet is larger then the queueing buffer.\n"
                 "  packet size: %zu bytes  buffer size: %d bytes\n"
                 "  discarded packet: recv counter: 1  size: %zu bytes\n",
                 c.len, c.bufSize, c.len);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(fwdLink.stat.rPacket, 1);
        EXPECT_EQ(fwdLink.stat.congPack, 1);
        EXPECT_EQ(fwdLink.stat.congBytes, static_cast<int>(c.len));
        EXPECT_EQ(fwdLink.uq.qUsed, 0);
        // The 1 is the byte of the earlier datagram, which is also the "recv counter: 1" in the
        // expected text; the refused one adds nothing.
        EXPECT_EQ(fwdLink.rUdpC, 1u);
        EXPECT_EQ(timer_pending(), 0);
        EXPECT_EQ(microsOf(fwdLink.stat.prvRcv_tv), before);
    }
    runAllTimers();
    EXPECT_EQ(receiveN(1, c.accepted ? 2000 : 50).size(), c.accepted ? 1u : 0u);
}

// A datagram exactly as long as the buffer passes and one byte more does not, as with 100 and 101
// for a buffer of 100.
INSTANTIATE_TEST_SUITE_P(Limits, SizeLimit,
                         ::testing::Values(SizeCase{1, 1, true}, SizeCase{1, 2, false},
                                           SizeCase{100, 100, true}, SizeCase{100, 101, false},
                                           SizeCase{8192, 8192, true}, SizeCase{8192, 8193, false},
                                           SizeCase{16384, 16384, true}));

struct BudgetCase {
    size_t prefill;  // bytes already buffered, in one datagram
    size_t len;
    bool accepted;
};

class Budget : public RelayTest, public ::testing::WithParamInterface<BudgetCase> {};

// The datagram alone would fit the 1000-byte buffer, so only what is already waiting can refuse
// it: 600 + 400 fills it exactly, 600 + 401 is one byte over. An empty datagram still fits when
// the buffer is full.
TEST_P(Budget, DatagramThatDoesNotFitTheRoomLeftIsCongestion) {
    const BudgetCase &c = GetParam();
    opts.inQBufSize = 1000;
    opts.verbose = 1;
    start();
    if (c.prefill > 0) {
        stdoutOf([&] { ASSERT_TRUE(deliverSize(c.prefill, 3)); });
    }
    ASSERT_EQ(fwdLink.uq.qUsed, static_cast<int>(c.prefill));
    long long at = kStart + 2000;
    relaytest::setClockMicros(at);
    std::string out = stdoutOf([&] { ASSERT_TRUE(deliverSize(c.len, 4)); });
    // The number of datagrams ahead of this one, 0 or 1; the counts below are measured from it.
    const int before = c.prefill > 0 ? 1 : 0;
    // Accepted or not, this datagram has been through the rate measurement.
    EXPECT_EQ(microsOf(fwdLink.stat.prvRcv_tv), at);
    if (c.accepted) {
        EXPECT_EQ(fwdLink.uq.qUsed, static_cast<int>(c.prefill + c.len));
        EXPECT_EQ(fwdLink.stat.rPacket, before + 1);
        EXPECT_EQ(fwdLink.stat.congPack, 0);
        EXPECT_EQ(countQueue(fwdLink.uq.queue), before + 1);
    } else {
        char expected[160];
        snprintf(expected, sizeof expected,
                 "!Congestion:\n  discarded packet: recv counter: %zu  size: %zu bytes\n",
                 c.prefill, c.len);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(fwdLink.uq.qUsed, static_cast<int>(c.prefill));
        EXPECT_EQ(fwdLink.stat.rPacket, before);
        EXPECT_EQ(fwdLink.stat.congPack, 1);
        EXPECT_EQ(fwdLink.stat.congBytes, static_cast<int>(c.len));
        EXPECT_EQ(fwdLink.rUdpC, static_cast<uint32_t>(c.prefill));
        EXPECT_EQ(countQueue(fwdLink.uq.queue), before);
    }
    runAllTimers();
    // Only the earlier datagram and an accepted one may come out, and afterwards the whole budget
    // must be free again.
    size_t expectedOut = static_cast<size_t>(before) + (c.accepted ? 1 : 0);
    EXPECT_EQ(receiveN(expectedOut).size(), expectedOut);
    EXPECT_TRUE(receiverIdle());
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
}

INSTANTIATE_TEST_SUITE_P(Room, Budget,
                         ::testing::Values(BudgetCase{600, 400, true}, BudgetCase{600, 401, false},
                                           BudgetCase{999, 1, true}, BudgetCase{999, 2, false},
                                           BudgetCase{1000, 1, false}, BudgetCase{1000, 0, true},
                                           BudgetCase{0, 1000, true}));

// 700 + 300 fills the buffer, so one further byte is refused. Both leave after the 10 ms delay,
// and a datagram of the full 1000 bytes then fits, which it could not if either had failed to give
// its bytes back.
TEST_F(Relaying, RoomComesBackAsDatagramsLeave) {
    opts.inQBufSize = 1000;
    opts.delay = tvOf(0, 10000);
    opts.speed = 50000;
    start();
    ASSERT_TRUE(deliverSize(700));
    ASSERT_TRUE(deliverSize(300));
    ASSERT_TRUE(deliverSize(1));
    EXPECT_EQ(fwdLink.stat.congPack, 1);
    fireAt(kStart + 10000);  // both have left
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    ASSERT_TRUE(deliverSize(1000));
    EXPECT_EQ(fwdLink.stat.congPack, 1);
    EXPECT_EQ(fwdLink.uq.qUsed, 1000);
}

// ---------------------------------------------------------------------------
// Refusals and failures further down

TEST_F(Relaying, DatagramTheQueueRefusesIsDroppedAsCongestion) {
    opts.inQBufSize = 16384;
    start();
    // One-byte datagrams use up the queue's entries while there is still room in bytes, so the
    // refusal that follows comes from addQueue() and not from the byte budget.
    for (int i = 0; i < QUEUE_MAX_ENTRIES; ++i) {
        ASSERT_TRUE(deliver("x")) << i;
    }
    ASSERT_EQ(countQueue(fwdLink.uq.queue), QUEUE_MAX_ENTRIES);
    // Kept to check that the refused datagram does not move prvIntervled_tv, as later departures
    // would otherwise be pushed back for something that is never sent.
    struct timeval linkFree = fwdLink.stat.prvIntervled_tv;
    std::string errors = stderrOf([&] { ASSERT_TRUE(deliver("yz")); });
    EXPECT_EQ(errors, "Error! Too much data for Queue.\ntarvic: readHandler(): addQueue():\n");
    EXPECT_EQ(fwdLink.stat.congPack, 1);
    // Two bytes but one packet, so a mix-up of the two counters would show.
    EXPECT_EQ(fwdLink.stat.congBytes, 2);
    EXPECT_EQ(fwdLink.stat.rPacket, QUEUE_MAX_ENTRIES);
    EXPECT_EQ(fwdLink.rUdpC, static_cast<uint32_t>(QUEUE_MAX_ENTRIES));
    EXPECT_EQ(fwdLink.uq.qUsed, QUEUE_MAX_ENTRIES);
    EXPECT_TRUE(sameTime(fwdLink.stat.prvIntervled_tv, linkFree));

    // One timer per queued datagram, and none for the refused one.
    errors = stderrOf([] { runAllTimers(); });
    EXPECT_EQ(errors, "");
    EXPECT_EQ(fwdLink.stat.sPacket, QUEUE_MAX_ENTRIES);
    EXPECT_EQ(fwdLink.sUdpC, static_cast<uint32_t>(QUEUE_MAX_ENTRIES));
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    EXPECT_EQ(countQueue(fwdLink.uq.queue), 0);
}

// One normal datagram goes through first, so the counters hold real values when the stray timer
// fires, and any change to them shows against the copy.
TEST_F(Relaying, SendTimerWithNothingQueuedChangesNothing) {
    start();
    ASSERT_TRUE(deliverSize(40));
    runAllTimers();
    ASSERT_EQ(receiveN(1).size(), 1u);
    Statistics before = fwdLink.stat;
    uint32_t sentBefore = fwdLink.sUdpC;

    struct timeval now = tvOf(kStartSec + 1, 0);
    // The clock is set to the timer's own time, so that fireDue() finds it due.
    relaytest::setClockMicros(microsOf(now));
    timer_set(&now, sendHandler, 77, 0);
    std::string out;
    std::string errors = stderrOf([&] { out = stdoutOf([] { fireDue(); }); });
    EXPECT_EQ(errors, "Error! No more data in Queue.\ntarvic: sendHandler(): getQueue():\n");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(relaytest::sameStats(before, fwdLink.stat));
    EXPECT_EQ(fwdLink.sUdpC, sentBefore);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    EXPECT_EQ(timer_pending(), 0);
    EXPECT_TRUE(receiverIdle());
}

// A datagram that sendto() refuses has left the buffer all the same, so its 25 bytes must come off
// qUsed, or the room would shrink with each failure. It is counted as failed, not as sent and not
// as a random loss.
TEST_F(Relaying, FailedSendGivesItsBytesBackAndTheRunGoesOn) {
    opts.destHostPort = 0;  // sendto() refuses port 0
    opts.verbose = 2;
    start();
    stdoutOf([&] { ASSERT_TRUE(deliverSize(25)); });
    std::string out;
    std::string errors = stderrOf([&] { out = stdoutOf([] { runAllTimers(); }); });
    EXPECT_EQ(errors, "sendHandler(): sendto(): Invalid argument\n");
    // The trace line appears although the send fails, since it is printed before sendto() is
    // called.
    EXPECT_EQ(out, "send    : send counter: 0  size: 25 bytes\n");
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
    EXPECT_EQ(fwdLink.stat.sendFailed, 1);
    EXPECT_EQ(fwdLink.stat.sendFailedBytes, 25);
    EXPECT_EQ(fwdLink.stat.sPacket, 0);
    EXPECT_EQ(fwdLink.sUdpC, 0u);
    EXPECT_EQ(microsOf(fwdLink.stat.lasttime), 0);
    EXPECT_EQ(fwdLink.stat.randomLoss, 0);

    // The destination put right, the next datagram goes out as usual.
    opts.destHostPort = htons(receiverPort);
    opts.verbose = 0;
    std::string payload = patterned(12, 9);
    ASSERT_TRUE(deliver(payload));
    runAllTimers();
    std::string got;
    ASSERT_TRUE(receiveOne(&got));
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(fwdLink.stat.sPacket, 1);
    // Only the 12 bytes that went out; the failed 25 were never added.
    EXPECT_EQ(fwdLink.sUdpC, 12u);
    EXPECT_EQ(fwdLink.stat.sendFailed, 1);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
}

struct BrokenBudgetCase {
    const char *name;
    bool lost;
    int forcedQUsed;  // a budget that no longer matches the buffer
};

class BrokenBudget : public RelayTest, public ::testing::WithParamInterface<BrokenBudgetCase> {};

// Ten bytes are queued, and then the budget is overwritten. With 3, taking 10 off would go below
// zero; 101 is more than the 100-byte buffer can hold. In both cases decQUsed() reports the values
// and leaves them alone, and sendHandler() stops before it counts the datagram as sent or lost.
TEST_P(BrokenBudget, SendPathStopsWithoutCountingTheDatagram) {
    const BrokenBudgetCase &c = GetParam();
    opts.inQBufSize = 100;
    opts.randomLoss = c.lost ? 50 : 0;
    startScripted();
    // The loss is drawn when the datagram is accepted.
    if (c.lost) {
        testsupport::scriptRand({0});
    }
    ASSERT_TRUE(deliverSize(10));
    // Set only after the delivery, which needs a true budget to accept the datagram and adds its
    // ten bytes to it.
    fwdLink.uq.qUsed = c.forcedQUsed;
    std::string errors = stderrOf([] { runAllTimers(); });
    char expected[96];
    snprintf(expected, sizeof expected, "tarvic: decQUsed(): uq.qUsed: %d wBytes: 10.\n",
             c.forcedQUsed);
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(fwdLink.uq.qUsed, c.forcedQUsed);
    EXPECT_EQ(fwdLink.stat.randomLoss, 0);
    EXPECT_EQ(fwdLink.stat.sPacket, 0);
    EXPECT_EQ(fwdLink.sUdpC, 0u);
    EXPECT_EQ(microsOf(fwdLink.stat.lasttime), 0);
    // After a send the datagram is out all the same; after a loss it is not.
    EXPECT_EQ(receiveN(1, c.lost ? 50 : 2000).size(), c.lost ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BrokenBudget,
    ::testing::Values(BrokenBudgetCase{"SentWithTooLittleBuffered", false, 3},
                      BrokenBudgetCase{"SentWithMoreThanTheBuffer", false, 101},
                      BrokenBudgetCase{"LostWithTooLittleBuffered", true, 3},
                      BrokenBudgetCase{"LostWithMoreThanTheBuffer", true, 101}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Arrival rate

struct RateCase {
    const char *name;
    size_t firstLen;
    long long gapUs;  // second arrival minus first; zero or negative too
    size_t secondLen;
    uint64_t samples;  // samples taken by the second arrival
    uint32_t minSp;    // both rates mean something only once sampled
    uint32_t maxSp;
};

class ArrivalRate : public RelayTest, public ::testing::WithParamInterface<RateCase> {};

// The rate is the second datagram's bits over the gap, and the first one's length plays no part:
// 1500 bytes after 1 ms is 12000 bits in 0.001 s, or 12000000 bit/s. A gap of zero or less gives
// no sample, which also keeps the division from a zero divisor. 16384 bytes after 1 µs would be
// 131072000000 bit/s, so the result is held at the largest 32-bit value.
TEST_P(ArrivalRate, SampleOfTheSecondArrival) {
    const RateCase &c = GetParam();
    opts.inQBufSize = 16384;
    start();
    ASSERT_TRUE(deliverSize(c.firstLen));
    EXPECT_EQ(fwdLink.stat.rateSamples, 0u);
    relaytest::setClockMicros(kStart + c.gapUs);
    ASSERT_TRUE(deliverSize(c.secondLen));
    EXPECT_EQ(fwdLink.stat.rateSamples, c.samples);
    if (c.samples != 0) {
        EXPECT_EQ(fwdLink.stat.minSp, c.minSp);
        EXPECT_EQ(fwdLink.stat.maxSp, c.maxSp);
    }
    // The arrival time is taken over even without a sample and even when the clock went back, so
    // the next gap is measured from the new time.
    EXPECT_EQ(microsOf(fwdLink.stat.prvRcv_tv), kStart + c.gapUs);
}

// The first sample is both the least and the greatest rate: no starting
// minimum stands above a fast sender's every sample.
INSTANTIATE_TEST_SUITE_P(
    Samples, ArrivalRate,
    ::testing::Values(
        RateCase{"HundredBytesAfterTenMs", 100, 10000, 100, 1, 80000, 80000},
        RateCase{"FifteenHundredBytesAfterOneMs", 100, 1000, 1500, 1, 12000000, 12000000},
        RateCase{"SlowSender", 10, 1000000, 10, 1, 80, 80},
        RateCase{"SameMicrosecondTakesNoSample", 100, 0, 100, 0, 0, 0},
        RateCase{"ClockSetBackTakesNoSample", 100, -5000, 100, 0, 0, 0},
        RateCase{"BeyondThirtyTwoBitsIsHeldAtTheTop", 10, 1, 16384, 1, 4294967295u, 4294967295u}),
    testsupport::CaseName());

// The gap of 0 belongs to the first arrival, which has nothing before it to measure from. The
// other three give 80000, 800000 and 8000 bit/s, so the second sample raises the maximum and the
// third lowers the minimum.
TEST_F(Relaying, LaterSamplesMoveTheLeastAndGreatestRates) {
    opts.inQBufSize = 16384;
    start();
    long long at = kStart;
    for (long long gap : {0LL, 10000LL, 1000LL, 100000LL}) {
        at += gap;
        relaytest::setClockMicros(at);
        ASSERT_TRUE(deliverSize(100));
    }
    EXPECT_EQ(fwdLink.stat.rateSamples, 3u);
    EXPECT_EQ(fwdLink.stat.minSp, 8000u);
    EXPECT_EQ(fwdLink.stat.maxSp, 800000u);
}

// ---------------------------------------------------------------------------
// Trace lines of each fate

enum Fate { Delivered, Rejected, TooLarge, Congested, Lost, Corrupted, Reordered };

// A trace line and the verbosity levels, from lowest to highest, that print
// it: most lines come from -v on or with -vv only, but the plain notice of
// the first datagram gives way to a line of its own under -vv.
struct TraceLine {
    int lowest;
    int highest;
    const char *text;  // without its newline; "%HOST%" stands for the rejected sender's text
};

constexpr int kVV = 2;

TraceLine onlyVV(const char *text) {
    return {kVV, kVV, text};
}

TraceLine fromV(const char *text) {
    return {1, kVV, text};
}

// Starts at level 0, so the notice of the first datagram is the one line in these tables that is
// printed without -v.
TraceLine belowVV(const char *text) {
    return {0, kVV - 1, text};
}

// Every line that one fate can print, in the order printed.
struct FateTraces {
    const char *name;
    Fate fate;
    std::vector<TraceLine> lines;
};

// GoogleTest finds this by argument-dependent lookup and names the case in a failure, where it
// would otherwise print the raw bytes of the struct.
void PrintTo(const FateTraces &c, std::ostream *os) {
    *os << c.name;
}

// The tuple pairs a fate with a verbosity level, so one list of lines serves every level.
class Traces : public RelayTest,
               public ::testing::WithParamInterface<std::tuple<FateTraces, int>> {};

// The first switch makes the settings, which have to stand before startScripted(); the second
// causes the fate with output captured. The sends run inside the capture too, since several fates
// print only when the datagram leaves.
TEST_P(Traces, PrintedExactly) {
    const FateTraces &c = std::get<0>(GetParam());
    opts.verbose = std::get<1>(GetParam());
    int other = -1;
    uint16_t otherPort = 0;
    switch (c.fate) {
        case Rejected:
            other = extraSocket("127.0.0.1", &otherPort);
            ASSERT_GE(other, 0);
            break;
        case TooLarge:
        case Congested:
            // Shared by two fates: 101 bytes exceed the buffer on their own, while 50 fit it but
            // not the 40 bytes left once 60 are waiting.
            opts.inQBufSize = 100;
            break;
        case Lost:
            opts.randomLoss = 50;
            break;
        case Corrupted:
            opts.bitError = 1;
            break;
        case Reordered:
            opts.outOfOrder = 50;
            break;
        case Delivered:
            break;
    }
    startScripted();
    std::string out = stdoutOf([&] {
        switch (c.fate) {
            case Delivered:
                ASSERT_TRUE(deliverSize(10));
                break;
            case Rejected:
                ASSERT_TRUE(deliverFrom(other, patterned(12, 1)));
                break;
            case TooLarge:
                ASSERT_TRUE(deliverSize(101));
                break;
            case Congested:
                ASSERT_TRUE(deliverSize(60));
                ASSERT_TRUE(deliverSize(50));
                break;
            case Lost:
                // The first is kept (1 is not below 50 %), the second lost.
                testsupport::scriptRand({kRandOne, 0});
                // The fate is drawn on arrival but printed on departure, which is why the "Packet
                // loss:" line follows the send of the first datagram and shows a send counter of
                // 15.
                ASSERT_TRUE(deliverSize(15));
                ASSERT_TRUE(deliverSize(20));
                break;
            case Corrupted:
                // The seed of the datagram's own draws at its arrival; then one
                // inversion: the deviate 1 and then 0 make the count 1, the
                // last 0 puts it on bit 0.
                testsupport::scriptRand({0, kRandOne, 0, 0});
                ASSERT_TRUE(deliverSize(2));
                break;
            case Reordered:
                // Each datagram's seed at its arrival, then the draws as they
                // leave: the first moves the second behind the third.
                testsupport::scriptRand({0, 0, 0, 0, kRandOne, kRandOne});
                // The lengths differ so that the order can be read from the trace: they leave as
                // 5, 7 and 6 bytes, with send counters 0, 5 and 12.
                ASSERT_TRUE(deliverSize(5));
                ASSERT_TRUE(deliverSize(6));
                ASSERT_TRUE(deliverSize(7));
                break;
        }
        runAllTimers();
    });
    std::string expected;
    // Keeps the lines whose range covers the level of this case. For Delivered that is the plain
    // notice alone at levels 0 and 1, and the three other lines at level 2.
    for (const TraceLine &line : c.lines) {
        if (opts.verbose >= line.lowest && opts.verbose <= line.highest) {
            expected += std::string(line.text) + "\n";
        }
    }
    // The port is known only once the socket exists, so the table carries a mark of six characters
    // in its place. At level 0 a rejected datagram prints nothing and the mark is not found.
    size_t host = expected.find("%HOST%");
    if (host != std::string::npos) {
        expected.replace(host, 6, "127.0.0.1/" + std::to_string(otherPort));
    }
    EXPECT_EQ(out, expected);
}

// The "received" line comes before any check, so rejected and oversized datagrams have it too.
// Each counter shows the bytes before the datagram in question: after 60 accepted bytes the
// congested one prints 60. The order of the lines is part of the test, as they are joined and
// compared as one text.
const FateTraces kFateTraces[] = {
    {"Delivered",
     Delivered,
     {onlyVV("received: recv counter: 0  size: 10 bytes"), belowVV("Received the first packet:"),
      onlyVV("  this is the first packet:"), onlyVV("send    : send counter: 0  size: 10 bytes")}},
    {"Rejected",
     Rejected,
     {onlyVV("received: recv counter: 0  size: 12 bytes"),
      fromV("!Packet from invalid host: %HOST%"),
      fromV("  discarded packet: recv counter: 0  size: 12 bytes")}},
    {"TooLarge",
     TooLarge,
     {onlyVV("received: recv counter: 0  size: 101 bytes"),
      fromV("!Packet is larger then the queueing buffer."),
      fromV("  packet size: 101 bytes  buffer size: 100 bytes"),
      fromV("  discarded packet: recv counter: 0  size: 101 bytes")}},
    {"Congested",
     Congested,
     {onlyVV("received: recv counter: 0  size: 60 bytes"), belowVV("Received the first packet:"),
      onlyVV("  this is the first packet:"), onlyVV("received: recv counter: 60  size: 50 bytes"),
      fromV("!Congestion:"), fromV("  discarded packet: recv counter: 60  size: 50 bytes"),
      onlyVV("send    : send counter: 0  size: 60 bytes")}},
    {"Lost",
     Lost,
     {onlyVV("received: recv counter: 0  size: 15 bytes"), belowVV("Received the first packet:"),
      onlyVV("  this is the first packet:"), onlyVV("received: recv counter: 15  size: 20 bytes"),
      onlyVV("send    : send counter: 0  size: 15 bytes"), fromV("Packet loss:"),
      fromV("  discarded packet: send counter: 15  size: 20 bytes")}},
    {"Corrupted",
     Corrupted,
     {onlyVV("received: recv counter: 0  size: 2 bytes"), belowVV("Received the first packet:"),
      onlyVV("  this is the first packet:"), fromV("Bit error:  corrupt bits: 1"),
      fromV("  corrupted packet: send counter: 0  size: 2 bytes"),
      onlyVV("send    : send counter: 0  size: 2 bytes")}},
    {"Reordered",
     Reordered,
     {onlyVV("received: recv counter: 0  size: 5 bytes"), belowVV("Received the first packet:"),
      onlyVV("  this is the first packet:"), onlyVV("received: recv counter: 5  size: 6 bytes"),
      onlyVV("received: recv counter: 11  size: 7 bytes"), fromV("Out of order:"),
      fromV("  packet: send counter: 0  size: 5 bytes"),
      onlyVV("send    : send counter: 0  size: 5 bytes"),
      onlyVV("send    : send counter: 5  size: 7 bytes"),
      onlyVV("send    : send counter: 12  size: 6 bytes")}},
};

// "DeliveredQuiet", "DeliveredV", "DeliveredVV" and so on.
std::string traceCaseName(const ::testing::TestParamInfo<std::tuple<FateTraces, int>> &info) {
    // Indexed by the verbosity itself, so a level added to the suite below needs an entry here, or
    // the lookup runs past the end.
    static const char *const levels[] = {"Quiet", "V", "VV"};
    return std::string(std::get<0>(info.param).name) + levels[std::get<1>(info.param)];
}

// Seven fates at three levels make 21 cases, each with its own name as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Fates, Traces,
                         ::testing::Combine(::testing::ValuesIn(kFateTraces),
                                            ::testing::Values(0, 1, kVV)),
                         traceCaseName);

}  // namespace
