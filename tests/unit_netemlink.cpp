// The buffer model's queue in leaving order: the newest datagram put among
// the others by its departure (--jitter-reorders) or ahead of every one
// leaving after it (netem's sent at once), with the links both ways intact.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "netemlink.h"
#include "queue.h"

namespace {

// Departures in milliseconds, oldest first; the item's bytes are its
// departure too, so that the order can be read back.
Queue *queueOf(const std::vector<int> &departuresMs) {
    Queue *q = openQueue();
    for (int ms : departuresMs) {
        QItems *item = static_cast<QItems *>(calloc(1, sizeof(QItems)));
        item->bytes = ms;
        item->departure.tv_sec = ms / 1000;
        item->departure.tv_usec = (ms % 1000) * 1000;
        EXPECT_NE(addQueue(q, item), nullptr);
    }
    return q;
}

// Oldest first, after checking that the links both ways and the count agree.
std::vector<int> order(const Queue *q) {
    std::vector<int> oldestFirst, newestFirst;
    const QueueNode *before = nullptr;
    for (const QueueNode *n = q->last; n != nullptr; n = n->prev) {
        EXPECT_EQ(n->next, before);
        oldestFirst.push_back(n->items->bytes);
        before = n;
    }
    EXPECT_EQ(before, q->root);
    for (const QueueNode *n = q->root; n != nullptr; n = n->next) {
        newestFirst.push_back(n->items->bytes);
    }
    EXPECT_EQ(std::vector<int>(newestFirst.rbegin(), newestFirst.rend()), oldestFirst);
    EXPECT_EQ(static_cast<int>(oldestFirst.size()), q->count);
    return oldestFirst;
}

struct PlaceCase {
    const char *name;
    bool atOnce;
    std::vector<int> before;  // oldest first, the newest last
    std::vector<int> after;
};

void PrintTo(const PlaceCase &c, std::ostream *os) {
    *os << c.name;
}

class Placing : public testing::TestWithParam<PlaceCase> {};

TEST_P(Placing, NewestGoesToItsPlace) {
    const PlaceCase &c = GetParam();
    Queue *q = queueOf(c.before);
    if (c.atOnce) {
        placeNewestAtOnce(q);
    } else {
        placeNewestByDeparture(q);
    }
    EXPECT_EQ(order(q), c.after);
    closeQueue(q);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placing,
    testing::Values(
        PlaceCase{"Alone", false, {5}, {5}},
        PlaceCase{"AlreadyLast", false, {1, 2, 3}, {1, 2, 3}},
        PlaceCase{"Middle", false, {10, 20, 30, 15}, {10, 15, 20, 30}},
        PlaceCase{"First", false, {10, 20, 30, 5}, {5, 10, 20, 30}},
        PlaceCase{"TieStaysBehind", false, {10, 20, 20, 20}, {10, 20, 20, 20}},
        PlaceCase{"TieAmongLater", false, {10, 20, 30, 20}, {10, 20, 20, 30}},
        // Sent at once in a queue that keeps the order: ahead of the first
        // that would leave after it, behind all that leave before.
        PlaceCase{"AtOnceToTheHead", true, {50, 52, 51, 3}, {3, 50, 52, 51}},
        PlaceCase{"AtOnceBehindEarlier", true, {2, 50, 1, 3}, {2, 3, 50, 1}},
        PlaceCase{"AtOnceLatestStays", true, {1, 2, 3}, {1, 2, 3}},
        PlaceCase{"AtOnceAlone", true, {7}, {7}}),
    [](const testing::TestParamInfo<PlaceCase> &info) { return std::string(info.param.name); });

}  // namespace
