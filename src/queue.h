// The first-in first-out list of buffered datagrams, at most 2048 entries.
#ifndef TARVIC_QUEUE_H
#define TARVIC_QUEUE_H

#include "item.h"

typedef Item QItems;

typedef struct queuenode_s {
    QItems *items;
    struct queuenode_s *prev;  // next newer entry; null at the newest
    struct queuenode_s *next;  // next older entry; null at the oldest
} QueueNode;

typedef struct queue_s {
    int count;
    QueueNode *root;  // newest entry
    QueueNode *last;  // oldest entry, the next to leave
} Queue;

enum { QUEUE_MAX_ENTRIES = 2048 };

Queue *openQueue();
int countQueue(Queue *queue);
// Appends at the newest end; null (queue unchanged, item still the caller's)
// when full, when newItem is null or when no node can be had.
Queue *addQueue(Queue *queue, QItems *newItem);
// Takes the oldest entry into *itemToReturn; null when the queue is empty.
Queue *getQueue(Queue *queue, QItems **itemToReturn);
// Releases the queue together with any items still in it.
void closeQueue(Queue *queue);

#endif
