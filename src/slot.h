// The slots of a link whose sender waits for its turn on a shared medium
// (Wi-Fi, cellular, cable MACs): datagrams ready to leave wait for the next
// slot's start and leave there together, as many as the slot's caps let.
//
// The gate stands after the delay: a datagram is ready once its
// serialisation has ended and its delay has passed, and the gate defers
// its delivery to a slot start. Slots follow one another at lengths drawn
// one per slot; a link idle past the start of its next slot begins a new
// one when the next datagram is ready, so a lone datagram leaves at once
// and idle time costs no draws.
#ifndef TARVIC_SLOT_H
#define TARVIC_SLOT_H

#include <stdint.h>

#include <string>

#include "netem.h"
#include "randmath.h"

struct DistTable;

struct SlotGate {
    NetemSlot settings;
    DistTable *table;  // slot distribution NAME, other than uniform; else null
    RandStream draws;  // one draw per slot, apart from every other series
    bool begun;        // a slot has started
    int64_t startNs;   // the current slot's start: the moment its datagrams leave
    int64_t nextNs;    // the next slot's start
    uint64_t packets;  // datagrams the current slot has let go
    uint64_t bytes;    // and their bytes
};

// Whether a slot's table can be read: false with a reason naming it.
bool slotSettingsUsable(const NetemSlot &slot, std::string *why);

// No slot has started. False with a reason when the table cannot be read;
// the gate then lets every datagram pass as it comes.
bool slotGateInit(SlotGate *g, const NetemSlot &slot, std::string *why);
void slotGateClose(SlotGate *g);
void slotGateSeed(SlotGate *g, unsigned seed);

// The length of a slot from the 64 random bits r: uniform on [MIN, MAX],
// or the table's draw about DELAY with JITTER; at least 1 ns, so that
// slots always move on.
int64_t slotLength(const SlotGate *g, uint64_t r);

// A datagram of `bytes` bytes ready at readyNs: the slot start it leaves
// at. At most `packets` datagrams and `bytes` bytes leave at one start,
// except that the first of a slot always does, however large, so that no
// datagram waits for ever. Datagrams are gated in the order they left the
// link; one ready before the current start leaves there if it fits.
int64_t slotGateDepart(SlotGate *g, int64_t readyNs, uint32_t bytes);

#endif
