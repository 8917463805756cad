#include "slot.h"

#include <new>

#include "disttable.h"

namespace {

typedef unsigned __int128 Wide;

bool usesTable(const NetemSlot &slot) {
    return slot.kind == NetemSlotKind::Distribution && slot.distribution != "uniform";
}

uint64_t nextBits(RandStream *s) {
    // Three 31-bit numbers give 64 bits with a few to spare.
    uint64_t r = static_cast<uint64_t>(randNext(s));
    r = (r << 31) | static_cast<uint64_t>(randNext(s));
    return (r << 31) ^ static_cast<uint64_t>(randNext(s));
}

bool fits(const SlotGate *g, uint32_t bytes) {
    if (g->packets == 0) {
        return true;
    }
    const NetemSlot &s = g->settings;
    return (s.packets == 0 || g->packets < s.packets) &&
           (s.bytes == 0 || g->bytes + bytes <= s.bytes);
}

void beginSlot(SlotGate *g, int64_t atNs) {
    g->begun = true;
    g->startNs = atNs;
    g->nextNs = atNs + slotLength(g, nextBits(&g->draws));
    g->packets = 0;
    g->bytes = 0;
}

}  // namespace

bool slotSettingsUsable(const NetemSlot &slot, std::string *why) {
    if (!usesTable(slot)) {
        return true;
    }
    DistTable table;
    std::string reason;
    if (loadDistTable(slot.distribution, &table, &reason) != 0) {
        *why = "slot distribution " + slot.distribution + ": " + reason;
        return false;
    }
    return true;
}

bool slotGateInit(SlotGate *g, const NetemSlot &slot, std::string *why) {
    *g = SlotGate{};
    g->settings = slot;
    randStreamSeed(&g->draws, 0);
    if (!usesTable(slot)) {
        return true;
    }
    DistTable *table = new (std::nothrow) DistTable();
    std::string reason;
    if (table == nullptr || loadDistTable(slot.distribution, table, &reason) != 0) {
        delete table;
        g->settings.kind = NetemSlotKind::None;
        *why = "slot distribution " + slot.distribution + ": " +
               (table == nullptr ? std::string("no memory") : reason);
        return false;
    }
    g->table = table;
    return true;
}

void slotGateClose(SlotGate *g) {
    delete g->table;
    g->table = nullptr;
}

void slotGateSeed(SlotGate *g, unsigned seed) {
    randStreamSeed(&g->draws, seed);
}

int64_t slotLength(const SlotGate *g, uint64_t r) {
    const NetemSlot &s = g->settings;
    int64_t ns = 0;
    if (s.kind == NetemSlotKind::Fixed) {
        // The top bits scaled to the width: every length from MIN to MAX
        // to within one part in 2^64, none beyond MAX.
        const uint64_t width = static_cast<uint64_t>(s.maxNs - s.minNs) + 1;
        ns = s.minNs + static_cast<int64_t>((Wide(r) * width) >> 64);
    } else if (g->table != nullptr) {
        ns = distDraw(*g->table, s.delayNs, s.jitterNs, static_cast<uint32_t>(r >> 32));
    } else {
        ns = uniformDraw(s.delayNs, s.jitterNs, static_cast<uint32_t>(r >> 32));
    }
    // A table's tail may fall below zero. The parser holds DELAY and JITTER
    // to an hour, so even a table's far end keeps a slot within hours and
    // the sum of slots far inside 64 bits.
    return ns > 0 ? ns : 1;
}

int64_t slotGateDepart(SlotGate *g, int64_t readyNs, uint32_t bytes) {
    if (g->settings.kind == NetemSlotKind::None) {
        return readyNs;
    }
    if (!g->begun) {
        beginSlot(g, readyNs);
    }
    // Two turns at most: a fresh slot takes its first datagram, and it
    // starts no earlier than the datagram is ready.
    while (readyNs > g->startNs || !fits(g, bytes)) {
        beginSlot(g, readyNs > g->nextNs ? readyNs : g->nextNs);
    }
    g->packets += 1;
    g->bytes += bytes;
    return g->startNs;
}
