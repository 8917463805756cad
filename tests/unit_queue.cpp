// The packet queue: first-in first-out order, its bound of 2048 entries, the
// refusals and their messages, the links between nodes, and closing a queue
// that still holds datagrams.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "queue.h"

namespace {

// An item as the receive path makes it: record and bytes from malloc, so the
// queue may release whatever is left in it when it is closed.
QItems *makeItem(int tag) {
    QItems *item = static_cast<QItems *>(malloc(sizeof(QItems)));
    item->bytes = static_cast<int>(sizeof tag);
    item->data = static_cast<char *>(malloc(sizeof tag));
    memcpy(item->data, &tag, sizeof tag);
    return item;
}

int tagOf(const QItems *item) {
    int tag;
    memcpy(&tag, item->data, sizeof tag);
    return tag;
}

void freeItem(QItems *item) {
    free(item->data);
    free(item);
}

// Checks every structural rule the queue promises and returns the tags from
// oldest to newest, so a test can compare contents and links at once.
std::vector<int> walk(const Queue *queue) {
    std::vector<int> newestFirst;
    if (queue->count == 0) {
        EXPECT_EQ(queue->root, nullptr);
        EXPECT_EQ(queue->last, nullptr);
        return newestFirst;
    }
    EXPECT_NE(queue->root, nullptr);
    EXPECT_NE(queue->last, nullptr);
    if (queue->root == nullptr || queue->last == nullptr) {
        return newestFirst;
    }
    EXPECT_EQ(queue->root->prev, nullptr);
    EXPECT_EQ(queue->last->next, nullptr);
    if (queue->root->prev != nullptr || queue->last->next != nullptr) {
        return newestFirst;  // the ends point on, maybe into released nodes
    }

    const QueueNode *node = queue->root;
    const QueueNode *visited = nullptr;
    while (node != nullptr && static_cast<int>(newestFirst.size()) <= queue->count) {
        EXPECT_EQ(node->prev, visited) << "prev does not point back to the newer node";
        newestFirst.push_back(tagOf(node->items));
        visited = node;
        node = node->next;
    }
    EXPECT_EQ(visited, queue->last) << "next chain from root does not end at last";
    EXPECT_EQ(static_cast<int>(newestFirst.size()), queue->count);

    std::vector<int> oldestFirst;
    node = queue->last;
    visited = nullptr;
    while (node != nullptr && static_cast<int>(oldestFirst.size()) <= queue->count) {
        oldestFirst.push_back(tagOf(node->items));
        visited = node;
        node = node->prev;
    }
    EXPECT_EQ(visited, queue->root) << "prev chain from last does not end at root";
    EXPECT_EQ(oldestFirst, std::vector<int>(newestFirst.rbegin(), newestFirst.rend()));
    return oldestFirst;
}

class QueueTest : public testing::Test {
   protected:
    void SetUp() override {
        queue = openQueue();
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(countQueue(queue), 0);
        EXPECT_EQ(queue->root, nullptr);
        EXPECT_EQ(queue->last, nullptr);
    }
    // Whatever a test leaves queued goes with the queue.
    void TearDown() override {
        closeQueue(queue);
    }

    void add(int tag) {
        QItems *item = makeItem(tag);
        ASSERT_EQ(addQueue(queue, item), queue);
    }

    // Takes the oldest entry and returns its tag; -1 when refused.
    int take() {
        QItems *item = nullptr;
        if (getQueue(queue, &item) != queue || item == nullptr) {
            return -1;
        }
        int tag = tagOf(item);
        freeItem(item);
        return tag;
    }

    Queue *queue = nullptr;
};

TEST_F(QueueTest, ItemsLeaveInTheOrderTheyCame) {
    for (int tag = 1; tag <= 5; ++tag) {
        add(tag);
        EXPECT_EQ(countQueue(queue), tag);
    }
    EXPECT_EQ(walk(queue), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(take(), 1);
    EXPECT_EQ(take(), 2);
    add(6);
    EXPECT_EQ(walk(queue), (std::vector<int>{3, 4, 5, 6}));
    for (int expected : {3, 4, 5, 6}) {
        EXPECT_EQ(take(), expected);
    }
    EXPECT_EQ(countQueue(queue), 0);
    walk(queue);
}

TEST_F(QueueTest, HandsBackTheSamePointerItWasGiven) {
    QItems *given = makeItem(42);
    ASSERT_EQ(addQueue(queue, given), queue);
    EXPECT_EQ(queue->root->items, given);
    QItems *taken = nullptr;
    ASSERT_EQ(getQueue(queue, &taken), queue);
    EXPECT_EQ(taken, given);
    freeItem(taken);
}

TEST_F(QueueTest, TakingTheOnlyEntryEmptiesBothEnds) {
    add(7);
    EXPECT_EQ(queue->root, queue->last);
    EXPECT_EQ(take(), 7);
    EXPECT_EQ(countQueue(queue), 0);
    EXPECT_EQ(queue->root, nullptr);
    EXPECT_EQ(queue->last, nullptr);

    // The next entry is both ends again, with no stale links.
    add(8);
    EXPECT_EQ(countQueue(queue), 1);
    ASSERT_NE(queue->root, nullptr);
    EXPECT_EQ(queue->root, queue->last);
    EXPECT_EQ(queue->root->prev, nullptr);
    EXPECT_EQ(queue->root->next, nullptr);
    EXPECT_EQ(walk(queue), (std::vector<int>{8}));
}

TEST_F(QueueTest, EmptyQueueRefusesGetAndLeavesCallersPointer) {
    add(1);
    EXPECT_EQ(take(), 1);  // empty after having held something

    QItems sentinel;
    QItems *item = &sentinel;
    testing::internal::CaptureStderr();
    Queue *result = getQueue(queue, &item);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(item, &sentinel);
    EXPECT_EQ(err, "Error! No more data in Queue.\n");
    EXPECT_EQ(countQueue(queue), 0);
    walk(queue);
}

TEST_F(QueueTest, NullItemIsRefusedAndLeavesQueueAsItWas) {
    struct Case {
        int queued;
    };
    for (Case c : {Case{0}, Case{1}, Case{3}}) {
        SCOPED_TRACE(c.queued);
        for (int tag = 0; tag < c.queued; ++tag) {
            add(tag);
        }
        QueueNode *rootBefore = queue->root;
        QueueNode *lastBefore = queue->last;
        testing::internal::CaptureStderr();
        Queue *result = addQueue(queue, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(err, "getQueue(): newItem is NULL.\n");
        EXPECT_EQ(countQueue(queue), c.queued);
        EXPECT_EQ(queue->root, rootBefore);
        EXPECT_EQ(queue->last, lastBefore);
        std::vector<int> expected;
        for (int tag = 0; tag < c.queued; ++tag) {
            expected.push_back(tag);
        }
        EXPECT_EQ(walk(queue), expected);
        while (countQueue(queue) > 0) {
            take();
        }
    }
}

TEST_F(QueueTest, HoldsExactly2048Entries) {
    for (int tag = 0; tag < 2048; ++tag) {
        QItems *item = makeItem(tag);
        if (addQueue(queue, item) != queue) {
            freeItem(item);
            FAIL() << "entry " << tag + 1 << " refused";
        }
    }
    EXPECT_EQ(countQueue(queue), 2048);
    QueueNode *rootBefore = queue->root;

    // The 2049th is refused and stays the caller's.
    QItems *extra = makeItem(2048);
    testing::internal::CaptureStderr();
    Queue *result = addQueue(queue, extra);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(err, "Error! Too much data for Queue.\n");
    EXPECT_EQ(countQueue(queue), 2048);
    EXPECT_EQ(queue->root, rootBefore);
    EXPECT_EQ(tagOf(queue->root->items), 2047);
    freeItem(extra);

    // On a full queue the bound is what a null item runs into.
    testing::internal::CaptureStderr();
    result = addQueue(queue, nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(err, "Error! Too much data for Queue.\n");
    EXPECT_EQ(countQueue(queue), 2048);

    std::vector<int> expected;
    for (int tag = 0; tag < 2048; ++tag) {
        expected.push_back(tag);
    }
    EXPECT_EQ(walk(queue), expected);

    // Room for exactly one more once one has left.
    EXPECT_EQ(take(), 0);
    add(5000);
    EXPECT_EQ(countQueue(queue), 2048);
    extra = makeItem(5001);
    testing::internal::CaptureStderr();
    EXPECT_EQ(addQueue(queue, extra), nullptr);
    testing::internal::GetCapturedStderr();
    freeItem(extra);
}

// Taking the oldest and appending it again is how datagrams are reordered.
TEST_F(QueueTest, TakeAndAddAgainMovesOldestToNewest) {
    for (int tag = 1; tag <= 4; ++tag) {
        add(tag);
    }
    QItems *item = nullptr;
    ASSERT_EQ(getQueue(queue, &item), queue);
    ASSERT_EQ(addQueue(queue, item), queue);
    EXPECT_EQ(countQueue(queue), 4);
    EXPECT_EQ(walk(queue), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_EQ(queue->root->items, item);
}

TEST_F(QueueTest, TakeAndAddAgainOnOneEntryLeavesItAsItWas) {
    add(9);
    QItems *item = nullptr;
    ASSERT_EQ(getQueue(queue, &item), queue);
    ASSERT_EQ(addQueue(queue, item), queue);
    EXPECT_EQ(countQueue(queue), 1);
    ASSERT_NE(queue->root, nullptr);
    EXPECT_EQ(queue->root, queue->last);
    EXPECT_EQ(queue->root->items, item);
    EXPECT_EQ(walk(queue), (std::vector<int>{9}));
}

// The links stay consistent through a long mix of appends and takes.
TEST_F(QueueTest, LinksStayConsistentThroughMixedUse) {
    std::vector<int> model;
    size_t head = 0;
    int next = 0;
    // A fixed pattern of appends (1) and takes (0) that empties the queue
    // several times on the way.
    const char *pattern = "1101100111010001111100000110101100";
    for (const char *op = pattern; *op != '\0'; ++op) {
        if (*op == '1') {
            add(next);
            model.push_back(next++);
        } else {
            ASSERT_LT(head, model.size());
            EXPECT_EQ(take(), model[head++]);
        }
        std::vector<int> expected(model.begin() + static_cast<long>(head), model.end());
        ASSERT_EQ(walk(queue), expected) << "after op " << (op - pattern);
        ASSERT_EQ(countQueue(queue), static_cast<int>(expected.size()));
    }
}

// The leak checker of the sanitizer build shows whether the remaining items
// and nodes are released.
TEST(QueueClose, ReleasesRemainingEntriesSilently) {
    Queue *queue = openQueue();
    ASSERT_NE(queue, nullptr);
    for (int tag = 0; tag < 10; ++tag) {
        ASSERT_EQ(addQueue(queue, makeItem(tag)), queue);
    }
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    closeQueue(queue);
    std::string printed = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(err, "");
}

TEST(QueueClose, EmptyQueueClosesSilently) {
    Queue *queue = openQueue();
    ASSERT_NE(queue, nullptr);
    testing::internal::CaptureStderr();
    closeQueue(queue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(QueueClose, NullQueueIsReported) {
    testing::internal::CaptureStderr();
    closeQueue(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "closeQueue(): ERROR: queue is NULL.\n");
}

}  // namespace
