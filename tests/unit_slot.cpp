// netem's rate, slots and limit in the queue model: the bytes a datagram
// holds the link for, the slot gate's departures and caps, the slot
// lengths and their seed, and a limit that counts the delay line.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "disttable.h"
#include "queuemodel.h"
#include "slot.h"

namespace {

const int64_t kUs = 1000;
const int64_t kMs = 1000 * kUs;
// At 8 mbit one byte holds the link for exactly one microsecond.
const uint64_t k8Mbit = 8000000ULL * 1000;

// One row for linkBytes: a datagram's wire size, the cost as {overhead, cell size, cell overhead},
// and the bytes it must hold the link for. A cell size of 0 means no cells at all, so only the
// overhead is added.
struct CostCase {
    const char *name;
    uint32_t wire;
    LinkCost cost;
    uint32_t bytes;
};

class LinkCostOf : public ::testing::TestWithParam<CostCase> {};

TEST_P(LinkCostOf, IsTheArithmeticOfOverheadAndCells) {
    EXPECT_EQ(linkBytes(GetParam().wire, GetParam().cost), GetParam().bytes);
}

// ManualExample traced: 1000 + 20 = 1020 bytes need 11 cells of 100, the last one padded, and each
// carries 5 more, so 11 x 105 = 1155. A negative cell overhead shrinks each cell instead: 101
// bytes take two cells of 100 - 10, which is 180. A sum at or below zero gives 0 and does not wrap
// round, and 65535 cells of 65536 bytes are held one below the serialiser's limit.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkCostOf,
    ::testing::Values(
        CostCase{"Bare", 1500, {0, 0, 0}, 1500},
        CostCase{"PacketOverhead", 1500, {14, 0, 0}, 1514},
        CostCase{"NegativeOverhead", 1500, {-14, 0, 0}, 1486},
        // The manual's ATM case: 50 bytes take two cells of 48, 53 each.
        CostCase{"AtmTwoCells", 50, {0, 48, 5}, 106},
        CostCase{"AtmOneCellExactly", 48, {0, 48, 5}, 53},
        CostCase{"AtmOneByteOver", 49, {0, 48, 5}, 106},
        // The overhead counts before the cells: 28 + 20 = 48, one cell.
        CostCase{"OverheadThenCells", 28, {20, 48, 5}, 53},
        CostCase{"ManualExample", 1000, {20, 100, 5}, 11 * 105},
        CostCase{"CellsWithoutCellOverhead", 101, {0, 100, 0}, 200},
        CostCase{"NegativeCellOverhead", 101, {0, 100, -10}, 180},
        CostCase{"OverheadTakesAll", 28, {-28, 48, 5}, 0},
        CostCase{"OverheadBelowZero", 28, {-100, 0, 0}, 0},
        CostCase{"CellOverheadBelowZero", 100, {0, 10, -20}, 0},
        CostCase{"HeldBelowTheSerialisersLimit", 65535, {0, 1, 65535},
                 kSerialiserMaxWireBytes - 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Builds a slot whose length lies between minNs and maxNs. A cap left at 0 is no cap: in the table
// below, three datagrams share one start with both caps at 0.
NetemSlot fixedSlot(int64_t minNs, int64_t maxNs, uint64_t packets = 0, uint64_t bytes = 0) {
    NetemSlot s;
    s.kind = NetemSlotKind::Fixed;
    s.minNs = minNs;
    s.maxNs = maxNs;
    s.packets = packets;
    s.bytes = bytes;
    return s;
}

// A datagram as the gate sees it: when it could leave, and the size that counts against the bytes
// cap.
struct Ready {
    int64_t atNs;
    uint32_t bytes;
};

// One run of the gate from fresh: departs[i] is the time expected for ready[i], so both lists have
// the same length.
struct GateCase {
    const char *name;
    NetemSlot slot;
    std::vector<Ready> ready;
    std::vector<int64_t> departs;
};

class SlotGateDepartures : public ::testing::TestWithParam<GateCase> {};

TEST_P(SlotGateDepartures, LeaveAtSlotStartsWithinTheCaps) {
    SlotGate g;
    std::string why;
    ASSERT_TRUE(slotGateInit(&g, GetParam().slot, &why)) << why;
    std::vector<int64_t> departs;
    // One gate takes the whole list in order, since each answer depends on the slot and the counts
    // the earlier ones left. BothCapsTheSmallerRules shows it: with caps of 3 packets and 250
    // bytes, two datagrams of 100 leave at 0, and the third would make 300 bytes, so it goes to 10
    // ms. The last, of 10 bytes, would still fit the first slot but follows at 10 ms, because the
    // gate does not go back.
    for (const Ready &r : GetParam().ready) {
        departs.push_back(slotGateDepart(&g, r.atNs, r.bytes));
    }
    EXPECT_EQ(departs, GetParam().departs);
    slotGateClose(&g);
}

// Slots of exactly 10 ms: the first datagram opens one at its time.
INSTANTIATE_TEST_SUITE_P(
    Table, SlotGateDepartures,
    ::testing::Values(
        GateCase{"LoneLeavesAtOnce", fixedSlot(10 * kMs, 10 * kMs), {{5 * kMs, 100}}, {5 * kMs}},
        GateCase{"ThoseBetweenWaitForTheNextStart",
                 fixedSlot(10 * kMs, 10 * kMs),
                 {{0, 100}, {1 * kMs, 100}, {9 * kMs, 100}, {10 * kMs, 100}, {11 * kMs, 100}},
                 {0, 10 * kMs, 10 * kMs, 10 * kMs, 20 * kMs}},
        GateCase{"PacketsCapSpillsToTheNextSlot",
                 fixedSlot(10 * kMs, 10 * kMs, 2),
                 {{0, 100}, {1 * kMs, 100}, {2 * kMs, 100}, {3 * kMs, 100}, {4 * kMs, 100}},
                 {0, 10 * kMs, 10 * kMs, 20 * kMs, 20 * kMs}},
        GateCase{"BytesCapSpillsToTheNextSlot",
                 fixedSlot(10 * kMs, 10 * kMs, 0, 1000),
                 {{0, 600}, {1 * kMs, 600}, {2 * kMs, 400}, {3 * kMs, 1}},
                 {0, 10 * kMs, 10 * kMs, 20 * kMs}},
        GateCase{"LargerThanTheBytesCapStillLeaves",
                 fixedSlot(10 * kMs, 10 * kMs, 0, 1000),
                 {{0, 5000}, {1 * kMs, 5000}, {2 * kMs, 10}},
                 {0, 10 * kMs, 20 * kMs}},
        GateCase{"BothCapsTheSmallerRules",
                 fixedSlot(10 * kMs, 10 * kMs, 3, 250),
                 {{0, 100}, {0, 100}, {0, 100}, {0, 10}},
                 {0, 0, 10 * kMs, 10 * kMs}},
        GateCase{"IdlePastTheNextStartBeginsAfresh",
                 fixedSlot(10 * kMs, 10 * kMs),
                 {{0, 100}, {1 * kMs, 100}, {35 * kMs, 100}, {36 * kMs, 100}},
                 {0, 10 * kMs, 35 * kMs, 45 * kMs}},
        GateCase{"ReadyAtTheStartLeavesThere",
                 fixedSlot(10 * kMs, 10 * kMs),
                 {{0, 100}, {10 * kMs, 100}, {20 * kMs, 100}},
                 {0, 10 * kMs, 20 * kMs}},
        GateCase{"EarlierThanTheCurrentStartLeavesThere",
                 fixedSlot(10 * kMs, 10 * kMs),
                 {{0, 100}, {5 * kMs, 100}, {2 * kMs, 100}},
                 {0, 10 * kMs, 10 * kMs}}),
    [](const auto &info) { return std::string(info.param.name); });

// The draw is passed in, so the edges can be tested exactly. Lengths 10 to 13 are four values, and
// each gets a quarter of the 64-bit range: UINT64_MAX / 4 + 1 is 2^62, the first draw that gives
// 11, while 3 x 2^62 - 1 is the last for 12 and the next one gives 13.
TEST(SlotLength, FixedIsUniformOnMinToMaxBothIncluded) {
    SlotGate g;
    std::string why;
    ASSERT_TRUE(slotGateInit(&g, fixedSlot(10, 13), &why));
    EXPECT_EQ(slotLength(&g, 0), 10);
    EXPECT_EQ(slotLength(&g, UINT64_MAX), 13);
    EXPECT_EQ(slotLength(&g, UINT64_MAX / 4 + 1), 11);
    EXPECT_EQ(slotLength(&g, (UINT64_MAX / 4 + 1) * 3 - 1), 12);
    EXPECT_EQ(slotLength(&g, (UINT64_MAX / 4 + 1) * 3), 13);
    slotGateClose(&g);
}

TEST(SlotLength, DistributionDrawsFromTheTableAndNeverBelowOneNs) {
    // A test table of its own: the draw is DELAY + JITTER x entry / 8192.
    char path[] = "/tmp/tarvic-slot-XXXXXX";
    // mkstemp writes the real name over the X's in path, so the path goes into the settings only
    // after this call.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "-16384 0 8192 16384\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    NetemSlot s;
    s.kind = NetemSlotKind::Distribution;
    s.distribution = path;
    s.delayNs = 5 * kMs;
    s.jitterNs = 4 * kMs;
    std::string why;
    EXPECT_TRUE(slotSettingsUsable(s, &why)) << why;
    SlotGate g;
    ASSERT_TRUE(slotGateInit(&g, s, &why)) << why;
    std::set<int64_t> seen;
    for (uint64_t i = 0; i < 4; ++i) {
        // The four draws differ only in their upper 32 bits and must between them reach all four
        // entries. The set leaves open which draw picks which entry.
        seen.insert(slotLength(&g, i << 32));
    }
    // With 5 ms of delay and 4 ms of jitter, the entries weigh -2, 0, 1 and 2: 5 - 8 = -3 ms is
    // raised to 1 ns, and the others give 5, 9 and 13 ms.
    EXPECT_EQ(seen, (std::set<int64_t>{1, 5 * kMs, 9 * kMs, 13 * kMs}));
    slotGateClose(&g);
    unlink(path);
    // With the file gone the same settings are refused, and the reason names the path. Only its
    // fixed beginning is compared, as the rest is random.
    EXPECT_FALSE(slotSettingsUsable(s, &why));
    EXPECT_NE(why.find("slot distribution /tmp/tarvic-slot-"), std::string::npos) << why;
}

// Returns the slot starts that a seed produces, read from the departures: datagrams that leave
// together share a start, so a time equal to the last one is skipped.
std::vector<int64_t> slotStarts(unsigned seed) {
    SlotGate g;
    std::string why;
    EXPECT_TRUE(slotGateInit(&g, fixedSlot(1 * kMs, 9 * kMs), &why));
    // Seeded before the first departure, so that the whole run follows from the seed.
    slotGateSeed(&g, seed);
    std::vector<int64_t> out;
    // One datagram ready every 100 us: every slot finds some waiting.
    for (int64_t t = 0; t < 200 * kMs; t += 100 * kUs) {
        int64_t at = slotGateDepart(&g, t, 100);
        if (out.empty() || out.back() != at) {
            out.push_back(at);
        }
    }
    slotGateClose(&g);
    return out;
}

TEST(SlotGate, SeedReplaysTheSlotsAndAnotherSeedDrawsOthers) {
    std::vector<int64_t> a = slotStarts(7);
    EXPECT_EQ(slotStarts(7), a);
    EXPECT_NE(slotStarts(8), a);
    // Keeps the loop below from passing on a short list. Even if every slot lasted the full 9 ms,
    // covering ready times up to 199.9 ms would take 24 starts.
    ASSERT_GT(a.size(), 20u);
    for (size_t i = 1; i < a.size(); ++i) {
        EXPECT_GE(a[i] - a[i - 1], 1 * kMs);
        EXPECT_LE(a[i] - a[i - 1], 9 * kMs);
    }
}

// The model driven at one moment: datagrams arrive, every start due is
// taken; what is refused is counted.
struct NetemModel {
    // The gate is borrowed: whoever passes it sets it up first and closes it after the last
    // departure. Netem's settings go onto a model that is already initialised.
    explicit NetemModel(int64_t delayNs, uint64_t limit, SlotGate *slot = nullptr,
                        LinkCost cost = LinkCost{0, 0, 0})
        : pool(64) {
        QueueModelConfig config{QueueSettings{}, k8Mbit, delayNs, false, kDefaultMaxMemory};
        queueModelInit(&model, config);
        queueModelSetNetem(&model, cost, limit, slot);
    }
    // Catches up before the arrival, so that the datagram meets the queue as it stands at now, and
    // again after it, so that one the link can take at once is not left among the waiting.
    // Successive calls must not go back in time.
    Arrival arrive(int64_t now, uint32_t wire) {
        catchUp(now);
        QueuedDatagram *d = &pool.at(used++);
        *d = QueuedDatagram{};
        d->arrivalNs = now;
        d->wireBytes = wire;
        d->payloadBytes = wire;
        DatagramChain dropped;
        chainInit(&dropped);
        Arrival a = queueModelArrive(&model, d, now, &dropped);
        refused += dropped.count;
        catchUp(now);
        return a;
    }
    // Starts each datagram whose turn has come by now and notes its departure. It does not deliver
    // them, so a started datagram keeps its place in the limit until a test calls
    // queueModelDeliver.
    void catchUp(int64_t now) {
        DatagramChain dropped;
        chainInit(&dropped);
        Start s;
        while (queueModelCanStart(&model, now) &&
               queueModelStartNext(&model, now, 0, &s, &dropped)) {
            departs.push_back(s.departNs);
        }
    }
    QueueModel model;
    // Owns the datagrams. The model is handed pointers into it, so it has its full size from the
    // start and is not grown; at() throws on a 65th arrival.
    std::vector<QueuedDatagram> pool;
    size_t used = 0;
    uint32_t refused = 0;
    std::vector<int64_t> departs;
};

TEST(NetemLimit, CountsTheDelayLineAsWellAsTheWait) {
    // 100 bytes take 100 us; the delay holds each for 200 ms.
    NetemModel m(200 * kMs, 10);
    // Arrivals 1 ms apart find the link free again after 100 us, so none of the ten waits and the
    // delay line alone fills the limit.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(m.arrive(i * kMs, 100), Arrival::Queued) << i;
    }
    EXPECT_EQ(waitQueuePackets(&m.model.wait), 0u);
    EXPECT_EQ(m.arrive(10 * kMs, 100), Arrival::Congestion);
    EXPECT_EQ(m.refused, 1u);
    EXPECT_EQ(queueModelWaitStats(&m.model).congestionPackets, 1u);
    // One delivered makes room for one.
    queueModelDeliver(&m.model, &m.pool[0]);
    // The clock is far from the 200 ms of delay: it is the delivery call that freed the place. One
    // arrival takes it, and the next is refused.
    EXPECT_EQ(m.arrive(11 * kMs, 100), Arrival::Queued);
    EXPECT_EQ(m.arrive(11 * kMs, 100), Arrival::Congestion);
}

TEST(NetemLimit, CountsTheWaitingToo) {
    // A burst at one moment: one on the link, the rest wait.
    NetemModel m(0, 3);
    EXPECT_EQ(m.arrive(0, 1000), Arrival::Queued);
    EXPECT_EQ(m.arrive(0, 1000), Arrival::Queued);
    EXPECT_EQ(m.arrive(0, 1000), Arrival::Queued);
    EXPECT_EQ(m.arrive(0, 1000), Arrival::Congestion);
    // 1000 bytes hold the link for 1 ms, so at time 0 only the first has started. It still counts:
    // 1 + 2 waiting makes the limit of 3.
    EXPECT_EQ(waitQueuePackets(&m.model.wait), 2u);
}

TEST(NetemModel, CellsSetTheSerialisationAndTheSlotGatesTheDeparture) {
    SlotGate g;
    std::string why;
    ASSERT_TRUE(slotGateInit(&g, fixedSlot(5 * kMs, 5 * kMs), &why));
    // 50 bytes in ATM cells: 106 us each at 8 mbit, then 1 ms of delay.
    NetemModel m(1 * kMs, 0, &g, LinkCost{0, 48, 5});
    for (int i = 0; i < 4; ++i) {
        m.arrive(0, 50);
    }
    // At 0 only the first could start; the others follow at 106, 212 and 318 us, so one catch-up
    // at 1 ms takes them all. Their departures are worked out at the start, ahead of the clock.
    m.catchUp(1 * kMs);
    // Ready at 1.106, 1.212, 1.318 and 1.424 ms: the first opens a slot,
    // the rest wait for its end.
    EXPECT_EQ(m.departs, (std::vector<int64_t>{1106 * kUs, 6106 * kUs, 6106 * kUs, 6106 * kUs}));
    // The slot holds back departures, not the link, which is free after 4 x 106 = 424 us.
    EXPECT_EQ(queueModelLinkFreeAt(&m.model), 4 * 106 * kUs);
    slotGateClose(&g);
}

}  // namespace
