// The queue model's data path inside the test process: a datagram waits,
// serialises at the link's rate when the link is free, leaves after the
// delay, and every drop is counted where it belongs.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "linkfigures.h"
#include "queuepath.h"
#include "relayfixture.h"

using relaytest::RelayTest;

namespace {

constexpr long long kStartUs = relaytest::kStartSec * 1000000LL;
// 1472 payload bytes are 1500 on the wire: 1200 µs at 10 Mb/s.
constexpr size_t kPayload = 1472;
constexpr long long kSerialiseUs = 1200;
constexpr long long kDelayUs = 15000;

class QueuePathTest : public RelayTest {
   protected:
    // The model at 10 Mb/s over 15 ms, with the queue settings given.
    void startQueued(const char *settings, uint64_t maxMemory = 0) {
        std::string why;
        opts.queueModel = true;
        ASSERT_EQ(parseQueueSettings(settings, &opts.queue, &why), 0) << why;
        opts.rateGiven = true;
        ASSERT_EQ(parseRate("10mbit", &opts.rate, &why), 0) << why;
        opts.delay = relaytest::tvOf(0, kDelayUs);
        opts.maxMemory = maxMemory;
        start();
        ASSERT_NE(fwdLink.qpath, nullptr);
    }

    static uint64_t waiting() {
        return waitQueuePackets(&fwdLink.qpath->model.wait);
    }
    static uint64_t onTheLine() {
        return fwdLink.qpath->model.line.held.count;
    }
    // The departures of the datagrams on the line, oldest first.
    static std::vector<long long> departures() {
        std::vector<long long> at;
        for (QueuedDatagram *q = fwdLink.qpath->model.line.held.head; q != nullptr; q = q->next) {
            at.push_back(relaytest::microsOf(pathDatagramOf(q)->meta.departure));
        }
        return at;
    }
};

// A burst finds the link busy: each datagram starts when the one before it
// has been serialised, by the link timer, and leaves a delay after its end.
TEST_F(QueuePathTest, BurstSerialisesBackToBackAndLeavesAfterTheDelay) {
    startQueued("packets=25");
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 4; ++i) {
        sent.push_back(relaytest::patterned(kPayload, i + 1));
        ASSERT_TRUE(deliver(sent.back()));
    }
    EXPECT_EQ(onTheLine(), 1u);
    EXPECT_EQ(waiting(), 3u);
    for (int k = 1; k <= 3; ++k) {
        fireAt(kStartUs + k * kSerialiseUs);
        EXPECT_EQ(onTheLine(), static_cast<uint64_t>(k + 1));
    }
    std::vector<long long> expected;
    for (int k = 1; k <= 4; ++k) {
        expected.push_back(kStartUs + k * kSerialiseUs + kDelayUs);
    }
    EXPECT_EQ(departures(), expected);
    // Nothing leaves a microsecond early.
    fireAt(expected[0] - 1);
    EXPECT_TRUE(receiverIdle(20));
    runAllTimers();
    EXPECT_EQ(receiveN(4), sent);
    EXPECT_EQ(fwdLink.stat.sPacket, 4u);
    EXPECT_EQ(bufferedPackets(&fwdLink), 0u);
    EXPECT_EQ(fwdLink.uq.qUsed, 0);
}

struct LimitCase {
    const char *settings;
    int burst;
    uint64_t dropped;
    std::vector<uint64_t> sentSeqs;  // by number, in the order they arrive
};

void PrintTo(const LimitCase &c, std::ostream *os) {
    *os << c.settings;
}

class QueueLimits : public QueuePathTest, public testing::WithParamInterface<LimitCase> {};

// One starts at once; what waits beyond the limit is dropped as congestion,
// the newcomer under droptail and the oldest waiting under drophead.
TEST_P(QueueLimits, DropWhatDoesNotFitAsCongestion) {
    const LimitCase &c = GetParam();
    startQueued(c.settings);
    for (int i = 0; i < c.burst; ++i) {
        ASSERT_TRUE(deliverSize(kPayload, static_cast<unsigned>(i + 1)));
    }
    EXPECT_EQ(fwdLink.stat.congPack, c.dropped);
    EXPECT_EQ(fwdLink.stat.congBytes, c.dropped * kPayload);
    runAllTimers();
    std::vector<std::string> got = receiveN(c.sentSeqs.size() + 1, 300);
    std::vector<std::string> expected;
    for (uint64_t seq : c.sentSeqs) {
        expected.push_back(relaytest::patterned(kPayload, static_cast<unsigned>(seq)));
    }
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, QueueLimits,
    testing::Values(LimitCase{"packets=2", 6, 3, {1, 2, 3}},
                    LimitCase{"drophead,packets=2", 6, 3, {1, 5, 6}},
                    LimitCase{"bytes=3000", 5, 2, {1, 2, 3}}));

// The memory ceiling counts every payload byte held; a drop there is no
// congestion, is counted apart and said once for a burst.
TEST_F(QueuePathTest, MemoryCeilingDropsAreCountedApartAndSaidOnce) {
    startQueued("packets=100", 3 * kPayload);
    std::string err = relaytest::stderrOf([&] {
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(deliverSize(kPayload, static_cast<unsigned>(i + 1)));
        }
    });
    EXPECT_EQ(err, "tarvic: memory ceiling of 4416 bytes reached; datagrams dropped\n");
    QueueModelFigures f;
    ASSERT_TRUE(queueModelFiguresOf(&fwdLink, &f));
    EXPECT_EQ(f.memoryDrops, 3u);
    EXPECT_EQ(f.memoryDropBytes, 3 * kPayload);
    EXPECT_EQ(f.peakWaitingPackets, 2u);
    EXPECT_EQ(f.peakDelayLineBytes, kPayload);
    EXPECT_EQ(fwdLink.stat.congPack, 0u);
    EXPECT_EQ(fwdLink.stat.rPacket, 3u);
    // The drops not yet said are said at the end of the run.
    EXPECT_EQ(relaytest::stderrOf([] { sayFloodRefusals(&fwdLink); }),
              "tarvic: memory ceiling of 4416 bytes reached; 2 more datagrams dropped\n");
}

TEST_F(QueuePathTest, BufferModelLinkHasNoQueueFigures) {
    start();
    QueueModelFigures f{};
    f.memoryDrops = 4;
    EXPECT_FALSE(queueModelFiguresOf(&fwdLink, &f));
    EXPECT_EQ(f.memoryDrops, 4u);
}

// Down, nothing serialises and nothing leaves; up, what was due leaves at
// once and the rest serialises from then on, the time down no credit.
TEST_F(QueuePathTest, DownHoldsTheQueueAndUpReleasesIt) {
    startQueued("packets=25");
    ASSERT_TRUE(deliverSize(kPayload, 1));
    ASSERT_TRUE(deliverSize(kPayload, 2));
    fwdLink.down = true;
    fireAt(kStartUs + 100000);
    EXPECT_TRUE(receiverIdle(20));
    EXPECT_EQ(onTheLine(), 1u);
    EXPECT_EQ(waiting(), 1u);
    long long upAt = kStartUs + 200000;
    relaytest::setClockMicros(upAt);
    linkUp(&fwdLink);
    EXPECT_EQ(onTheLine(), 2u);
    fireDue();
    std::string one;
    ASSERT_TRUE(receiveOne(&one));
    EXPECT_EQ(one, relaytest::patterned(kPayload, 1));
    EXPECT_EQ(departures(), std::vector<long long>{upAt + kSerialiseUs + kDelayUs});
    runAllTimers();
    ASSERT_TRUE(receiveOne(&one));
    EXPECT_EQ(one, relaytest::patterned(kPayload, 2));
}

// A datagram far larger than the buffer model's largest passes whole.
TEST_F(QueuePathTest, LargestDatagramsPassWhole) {
    startQueued("bytes=200000");
    std::string big = relaytest::patterned(60000, 7);
    std::string largest = relaytest::patterned(QUEUE_MAX_DATAGRAM, 8);
    ASSERT_TRUE(deliver(big));
    ASSERT_TRUE(deliver(largest));
    runAllTimers();
    EXPECT_EQ(receiveN(2), (std::vector<std::string>{big, largest}));
    EXPECT_EQ(fwdLink.stat.congPack, 0u);
}

// A set that changes the rate applies from the next serialisation on.
TEST_F(QueuePathTest, ChangedRateAppliesToTheNextSerialisation) {
    startQueued("packets=25");
    ASSERT_TRUE(deliverSize(kPayload, 1));
    ASSERT_TRUE(deliverSize(kPayload, 2));
    std::string why;
    ASSERT_EQ(parseRate("1mbit", &opts.rate, &why), 0);
    fireAt(kStartUs + kSerialiseUs);
    EXPECT_EQ(departures(), (std::vector<long long>{kStartUs + kSerialiseUs + kDelayUs,
                                                    kStartUs + kSerialiseUs + 12000 + kDelayUs}));
}

}  // namespace

namespace {

// Records are recycled by size class: one freed and taken again for another
// datagram must hold that datagram's bytes alone, with nothing of the
// record's earlier life left in it, whatever sizes follow one another.
TEST(PathDatagramRecords, RecycledRecordsHoldOnlyTheirOwnDatagram) {
    const int sizes[] = {0, 1, 64, 511, 512, 513, 1472, 2048, 2049, 9000, 9216, 9217, 65507, 65536,
                         70000};
    std::vector<PathDatagram *> held;
    for (int round = 0; round < 3; ++round) {
        for (int size : sizes) {
            std::string bytes(size_t(size), char('a' + (round * 7 + size) % 26));
            PathDatagram *d = newPathDatagram(bytes.data(), size);
            ASSERT_NE(d, nullptr);
            d->held = true;
            d->serialised.tv_sec = 5;
            held.push_back(d);
        }
        // Free every other one, then take the same sizes again: a fresh
        // record must come back cleared, and the ones still held intact.
        std::vector<PathDatagram *> kept;
        for (size_t i = 0; i < held.size(); ++i) {
            if (i % 2 == 0) {
                freePathDatagram(held[i]);
            } else {
                kept.push_back(held[i]);
            }
        }
        held = kept;
        for (int size : sizes) {
            std::string bytes(size_t(size), char('A' + size % 26));
            PathDatagram *d = newPathDatagram(bytes.data(), size);
            ASSERT_NE(d, nullptr);
            EXPECT_FALSE(d->held) << size;
            EXPECT_EQ(d->serialised.tv_sec, 0) << size;
            EXPECT_EQ(d->meta.bytes, size);
            EXPECT_EQ(d->q.payloadBytes, uint32_t(size));
            EXPECT_EQ(d->q.owner, d);
            EXPECT_EQ(std::string(d->meta.data, size_t(size)), bytes) << size;
            held.push_back(d);
        }
    }
    // No two records held at once share their bytes.
    for (size_t i = 0; i < held.size(); ++i) {
        memset(held[i]->meta.data, int(i + 1), size_t(held[i]->meta.bytes));
    }
    for (size_t i = 0; i < held.size(); ++i) {
        PathDatagram *d = held[i];
        EXPECT_EQ(std::string(d->meta.data, size_t(d->meta.bytes)),
                  std::string(size_t(d->meta.bytes), char(i + 1)))
            << "record " << i;
        freePathDatagram(d);
    }
}

}  // namespace
