#include "serialiser.h"

#include <assert.h>

namespace {

const uint64_t kMillibitNsPerBit = 1000ULL * 1000 * 1000 * 1000;  // 10^9 ns x 10^3

}  // namespace

void serialiserInit(Serialiser *s, uint64_t millibitsPerSecond) {
    s->millibitsPerSecond = millibitsPerSecond;
    s->freeAtNs = 0;
    s->carry = 0;
}

Serialisation serialise(Serialiser *s, int64_t arrivalNs, uint32_t wireBytes) {
    assert(wireBytes < kSerialiserMaxWireBytes);
    Serialisation out;
    if (arrivalNs > s->freeAtNs) {
        // An idle link starts afresh at the arrival: the fraction left by
        // the last busy spell belongs to a moment already past.
        s->freeAtNs = arrivalNs;
        s->carry = 0;
    }
    out.startNs = s->freeAtNs;
    // Below 2^23 bits x 10^12 plus a carry below 10^14: inside 64 bits.
    const uint64_t scaled = uint64_t(wireBytes) * 8 * kMillibitNsPerBit + s->carry;
    s->freeAtNs += static_cast<int64_t>(scaled / s->millibitsPerSecond);
    s->carry = scaled % s->millibitsPerSecond;
    out.endNs = s->freeAtNs;
    return out;
}

void serialiserSetRate(Serialiser *s, uint64_t millibitsPerSecond) {
    if (s->millibitsPerSecond != millibitsPerSecond) {
        s->millibitsPerSecond = millibitsPerSecond;
        s->carry = 0;
    }
}

void serialiserHoldUntil(Serialiser *s, int64_t untilNs) {
    if (untilNs > s->freeAtNs) {
        s->freeAtNs = untilNs;
        s->carry = 0;
    }
}
