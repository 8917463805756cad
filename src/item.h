// One buffered datagram.
#ifndef TARVIC_ITEM_H
#define TARVIC_ITEM_H

#include <stdint.h>
#include <sys/time.h>

typedef struct item_s {
    char *data;  // the datagram's bytes, a buffer of exactly `bytes` bytes
    int bytes;
    // What the run's log tells of it once its fate is known.
    uint64_t seq;              // its number among the datagrams read on its link
    struct timeval arrival;    // when it came in
    struct timeval departure;  // when its link would deliver it
    struct timeval serialised;  // the queue model: its serialisation began; else zero
    bool moved;                // moved behind later datagrams by reordering
    bool lost;                 // its loss, drawn when it was accepted
    bool lostTwoState;         // and lost by the two-state model, not the random draw
    bool droppedByList;        // lost because --drop names it
    unsigned drawSeed;         // with a seed: the series of its other draws
    unsigned char tos;         // its TOS or traffic-class byte (DSCP and ECN), as it came
    bool v6;                   // it came over IPv6: its IP header was 40 bytes, not 20
    struct flow_s *flow;       // two-way runs: the client's flow it belongs to; else null
    // --netem's decisions, drawn when it was accepted (netemlink.h).
    unsigned char netemLoss;   // the loss model of netem's that lost it (NetemLossKind); 0 none
    bool netemMarked;          // ecn: to be marked CE instead of lost
    bool netemDuplicate;       // a copy leaves right after it
    bool netemAtOnce;          // reorder: sent without the delay
    int32_t netemBit;          // corrupt: the bit flipped, from the first byte's lowest; -1 none
} Item;

#endif
