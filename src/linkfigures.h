// The figures of a link in the queue model that only its data path knows,
// for the reports: the most that waited for the link and that was on it at
// once, and what the memory ceiling turned away.
#ifndef TARVIC_LINKFIGURES_H
#define TARVIC_LINKFIGURES_H

#include <stdint.h>

#include "runlog.h"
#include "tarvic.h"

struct QueueModelFigures {
    uint64_t peakWaitingBytes;    // wire bytes waiting for the link, at most at once
    uint64_t peakWaitingPackets;  // datagrams waiting for the link, at most at once
    uint64_t peakDelayLineBytes;  // payload bytes serialising or propagating, at most at once
    uint64_t memoryDrops;         // datagrams dropped at the memory ceiling
    uint64_t memoryDropBytes;     // their payload bytes
    bool aqm;                     // the queue is of a kind that drops by delay (codel, pie)
    uint64_t aqmDrops;            // datagrams it dropped by its judgement
    uint64_t aqmDropBytes;        // their wire bytes
    uint64_t aqmMarks;            // datagrams it marked CE instead
    LatenessFigures queueDelay;   // time waiting for the link, microseconds
};

// The figures of l so far; false, *out untouched, for a link in the buffer
// model.
bool queueModelFiguresOf(const Link *l, QueueModelFigures *out);

#endif
