#include "queue.h"

#include <stdio.h>
#include <stdlib.h>

#include "intrusive.h"

Queue *openQueue() {
    Queue *queue = static_cast<Queue *>(malloc(sizeof(Queue)));
    if (queue == nullptr) {
        printf("ERROR: No memory for Queue!\n");
        return nullptr;
    }
    queue->count = 0;
    queue->root = nullptr;
    queue->last = nullptr;
    return queue;
}

int countQueue(Queue *queue) {
    return queue->count;
}

Queue *addQueue(Queue *queue, QItems *newItem) {
    // The limit is tested first, so a null item offered to a full queue draws
    // the full-queue message.
    if (queue->count >= QUEUE_MAX_ENTRIES) {
        fprintf(stderr, "Error! Too much data for Queue.\n");
        return nullptr;
    }
    if (newItem == nullptr) {
        fprintf(stderr, "getQueue(): newItem is NULL.\n");
        return nullptr;
    }
    QueueNode *node = static_cast<QueueNode *>(malloc(sizeof(QueueNode)));
    if (node == nullptr) {
        fprintf(stderr, "addQueue(): No memory for a queue node.\n");
        return nullptr;
    }
    node->items = newItem;
    // The newest stands at the root; prev points toward it.
    linkAtEnd(&queue->root, &queue->last, node, &QueueNode::prev, &QueueNode::next);
    queue->count += 1;
    return queue;
}

// Unlinks the oldest node and hands back its item; the queue must not be empty.
static QItems *takeOldest(Queue *queue) {
    QueueNode *oldest = queue->last;
    QItems *item = oldest->items;
    QueueNode *newOldest = nullptr;
    if (oldest == queue->root) {
        queue->root = nullptr;
    } else {
        newOldest = oldest->prev;
        newOldest->next = nullptr;
    }
    queue->last = newOldest;
    free(oldest);
    queue->count -= 1;
    return item;
}

Queue *getQueue(Queue *queue, QItems **itemToReturn) {
    if (queue->count <= 0) {
        fprintf(stderr, "Error! No more data in Queue.\n");
        return nullptr;
    }
    *itemToReturn = takeOldest(queue);
    return queue;
}

void closeQueue(Queue *queue) {
    if (queue == nullptr) {
        fprintf(stderr, "closeQueue(): ERROR: queue is NULL.\n");
        return;
    }
    // Datagrams that never left are released with their queue, so a run that
    // ends with datagrams unsent leaks nothing.
    while (queue->count != 0) {
        QItems *item = takeOldest(queue);
        if (item != nullptr) {
            free(item->data);
            free(item);
        }
    }
    free(queue);
}
