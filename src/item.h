// One buffered datagram.
#ifndef TARVIC_ITEM_H
#define TARVIC_ITEM_H

typedef struct item_s {
    char *data;  // the datagram's bytes, a buffer of exactly `bytes` bytes
    int bytes;
} Item;

#endif
