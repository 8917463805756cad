// The timer queue against a clock the tests set: order of firing, moving and
// cancelling, the remaining-time arithmetic, repeating timers, timer functions
// that change the queue, entry recycling and the time assertions, and long
// randomized runs compared step by step with a plain reference model.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "eventsupport.h"
#include "clock.h"
#include "multimer.h"
#include "testsupport.h"

namespace {

struct timeval tv(long sec, long usec) {
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

bool sameTime(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// One microsecond earlier, kept normalised.
struct timeval justBefore(const struct timeval &t) {
    if (t.tv_usec == 0) {
        return tv(t.tv_sec - 1, 999999);
    }
    return tv(t.tv_sec, t.tv_usec - 1);
}

// What the timer functions saw, in calling order.
struct Firing {
    Notify_client client;
    int pendingDuringCall;  // timer_pending() while the function ran
};
std::vector<Firing> fired;

// Lets a test give its timer functions a body of their own.
std::function<void(Notify_client)> onFire;

Notify_value record(Notify_client client) {
    fired.push_back({client, timer_pending()});
    if (onFire) {
        onFire(client);
    }
    return NOTIFY_DONE;
}

Notify_value recordOther(Notify_client client) {
    // Marks the firing so a test can tell which function ran.
    fired.push_back({client + 1000, timer_pending()});
    return NOTIFY_DONE;
}

std::vector<Notify_client> firedClients() {
    std::vector<Notify_client> clients;
    for (const Firing &f : fired) {
        clients.push_back(f.client);
    }
    return clients;
}

class TimerQueue : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(timer_pending(), 0) << "an earlier test left a timer pending";
        fired.clear();
        onFire = nullptr;
        testsupport::setClock(100, 0);
    }

    void TearDown() override {
        onFire = nullptr;
        for (Notify_client client : used) {
            timer_set(nullptr, record, client, 0);
        }
        // Entries this test touched lie near the top of the free stack.
        eventsupport::scrubFreeTimers(touched.size() + 16);
        testsupport::useRealClock();
        fired.clear();
        EXPECT_EQ(timer_pending(), 0);
    }

    struct timeval *setAt(Notify_client client, long sec, long usec, Notify_func func = record) {
        struct timeval due = tv(sec, usec);
        return remember(client, timer_set(&due, func, client, 0));
    }

    struct timeval *setIn(Notify_client client, long sec, long usec, Notify_func func = record) {
        struct timeval delay = tv(sec, usec);
        return remember(client, timer_set(&delay, func, client, 1));
    }

    struct timeval *remember(Notify_client client, struct timeval *period) {
        used.push_back(client);
        if (period != nullptr) {
            touched.insert(period);
        }
        return period;
    }

    std::vector<Notify_client> used;
    std::set<struct timeval *> touched;
};

TEST_F(TimerQueue, FiresInDueOrderAndEqualTimesInSettingOrder) {
    struct Setting {
        Notify_client client;
        struct timeval due;
    };
    const std::vector<Setting> settings = {{1, tv(105, 0)},   {2, tv(103, 0)},      {3, tv(105, 0)},
                                           {4, tv(101, 500)}, {5, tv(103, 0)},      {6, tv(105, 0)},
                                           {7, tv(101, 499)}, {8, tv(101, 500)},    {9, tv(100, 0)},
                                           {10, tv(99, 0)},   {11, tv(105, 999999)}};
    for (const Setting &s : settings) {
        ASSERT_NE(setAt(s.client, s.due.tv_sec, s.due.tv_usec), nullptr);
    }
    std::vector<Setting> expected = settings;
    std::stable_sort(expected.begin(), expected.end(), [](const Setting &a, const Setting &b) {
        return a.due.tv_sec != b.due.tv_sec ? a.due.tv_sec < b.due.tv_sec
                                            : a.due.tv_usec < b.due.tv_usec;
    });
    std::vector<Notify_client> expectedOrder;
    for (const Setting &s : expected) {
        expectedOrder.push_back(s.client);
    }

    testsupport::setClock(200, 0);
    struct timeval timeout = tv(7, 7);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(firedClients(), expectedOrder);
    EXPECT_EQ(timer_pending(), 0);
}

TEST_F(TimerQueue, MovedTimerGoesBehindTimersOfTheSameTime) {
    struct Case {
        const char *what;
        Notify_client moved;
        struct timeval newDue;
        std::vector<Notify_client> order;
    };
    const std::vector<Case> cases = {
        {"first moved to the shared time", 1, tv(105, 0), {2, 3, 1}},
        {"middle moved to the shared time", 2, tv(105, 0), {1, 3, 2}},
        {"last moved to the shared time", 3, tv(105, 0), {1, 2, 3}},
        {"last moved earlier", 3, tv(104, 999999), {3, 1, 2}},
        {"first moved later", 1, tv(105, 1), {2, 3, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::setClock(100, 0);
        fired.clear();
        for (Notify_client client : {1, 2, 3}) {
            ASSERT_NE(setAt(client, 105, 0), nullptr);
        }
        ASSERT_NE(setAt(c.moved, c.newDue.tv_sec, c.newDue.tv_usec), nullptr);
        testsupport::setClock(106, 0);
        struct timeval timeout;
        EXPECT_EQ(timer_get(&timeout), nullptr);
        EXPECT_EQ(firedClients(), c.order);
    }
}

TEST_F(TimerQueue, MovingKeepsOneTimerPerClientWithTheLatestFunction) {
    ASSERT_NE(setAt(42, 150, 0), nullptr);
    ASSERT_NE(setAt(42, 103, 0), nullptr);
    ASSERT_NE(setAt(42, 107, 0), nullptr);
    ASSERT_NE(setIn(42, 2, 0, recordOther), nullptr);  // now due at 102

    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_TRUE(sameTime(timeout, tv(2, 0)));

    testsupport::setClock(200, 0);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(firedClients(), std::vector<Notify_client>{1042});
    EXPECT_EQ(timer_pending(), 0);
}

TEST_F(TimerQueue, CancelledTimerNeverFiresAndOthersStay) {
    ASSERT_NE(setAt(1, 101, 0), nullptr);
    ASSERT_NE(setAt(2, 102, 0), nullptr);
    ASSERT_NE(setAt(3, 103, 0), nullptr);

    EXPECT_EQ(timer_set(nullptr, record, 2, 0), nullptr);
    // A client without a timer: nothing to cancel and nothing changes.
    EXPECT_EQ(timer_set(nullptr, record, 77, 0), nullptr);
    EXPECT_EQ(timer_set(nullptr, record, 2, 1), nullptr);

    testsupport::setClock(200, 0);
    struct timeval timeout;
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(firedClients(), (std::vector<Notify_client>{1, 3}));
}

TEST_F(TimerQueue, CancellingTheOnlyTimerEmptiesTheQueue) {
    ASSERT_NE(setAt(5, 101, 0), nullptr);
    EXPECT_EQ(timer_pending(), 1);
    EXPECT_EQ(timer_set(nullptr, record, 5, 0), nullptr);
    EXPECT_EQ(timer_pending(), 0);
    testsupport::setClock(500, 0);
    struct timeval timeout = tv(3, 4);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(sameTime(timeout, tv(3, 4)));
}

TEST_F(TimerQueue, DueAtOrBeforeTheClockFiresInTheNextGet) {
    struct Case {
        const char *what;
        struct timeval due;
    };
    const std::vector<Case> cases = {
        {"due exactly now", tv(100, 0)},
        {"one microsecond ago", tv(99, 999999)},
        {"long ago", tv(3, 500000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fired.clear();
        ASSERT_NE(setAt(8, c.due.tv_sec, c.due.tv_usec), nullptr);
        struct timeval timeout = tv(9, 9);
        EXPECT_EQ(timer_get(&timeout), nullptr);
        EXPECT_EQ(firedClients(), std::vector<Notify_client>{8});
        EXPECT_TRUE(sameTime(timeout, tv(9, 9)));
    }
}

TEST_F(TimerQueue, OneMicrosecondAheadIsNotDue) {
    ASSERT_NE(setAt(8, 100, 1), nullptr);
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(sameTime(timeout, tv(0, 1)));
    EXPECT_EQ(timer_pending(), 1);
}

TEST_F(TimerQueue, GetWithNothingPendingLeavesTimeoutAlone) {
    struct timeval timeout = tv(123, 456);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_TRUE(sameTime(timeout, tv(123, 456)));
    EXPECT_EQ(timer_pending(), 0);

    // Likewise when the call itself fires the last timer.
    ASSERT_NE(setAt(3, 99, 0), nullptr);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_TRUE(sameTime(timeout, tv(123, 456)));
    EXPECT_EQ(timer_pending(), 0);
}

TEST_F(TimerQueue, RemainingTimeUntilTheHead) {
    struct Case {
        struct timeval due;
        struct timeval now;
        struct timeval remaining;
    };
    const std::vector<Case> cases = {
        {tv(10, 100), tv(9, 999900), tv(0, 200)},  // borrow from the seconds
        {tv(10, 500), tv(10, 100), tv(0, 400)},   {tv(12, 0), tv(10, 999999), tv(1, 1)},
        {tv(10, 100), tv(10, 99), tv(0, 1)},      {tv(11, 999999), tv(10, 0), tv(1, 999999)},
        {tv(1000, 0), tv(10, 0), tv(990, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "due " << c.due.tv_sec << "." << c.due.tv_usec << " now "
                                        << c.now.tv_sec << "." << c.now.tv_usec);
        testsupport::setClock(c.now.tv_sec, c.now.tv_usec);
        ASSERT_NE(setAt(4, c.due.tv_sec, c.due.tv_usec), nullptr);
        // A later timer must not disturb the head's figure.
        ASSERT_NE(setAt(5, c.due.tv_sec + 1, c.due.tv_usec), nullptr);
        struct timeval timeout = tv(-1, -1);
        ASSERT_EQ(timer_get(&timeout), &timeout);
        EXPECT_EQ(timeout.tv_sec, c.remaining.tv_sec);
        EXPECT_EQ(timeout.tv_usec, c.remaining.tv_usec);
        EXPECT_TRUE(fired.empty());
    }
}

TEST_F(TimerQueue, RelativeDueTimeCarriesIntoTheSeconds) {
    struct Case {
        struct timeval clock;
        struct timeval delay;
        struct timeval due;
    };
    const std::vector<Case> cases = {
        {tv(5, 600000), tv(0, 700000), tv(6, 300000)},
        {tv(5, 0), tv(2, 999999), tv(7, 999999)},
        {tv(5, 999999), tv(0, 1), tv(6, 0)},
        {tv(5, 1), tv(0, 999999), tv(6, 0)},
        // One carry is all it takes for a delay of up to two seconds' worth.
        {tv(5, 500000), tv(0, 1499999), tv(6, 999999)},
        {tv(5, 250000), tv(0, 0), tv(5, 250000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "clock " << c.clock.tv_sec << "." << c.clock.tv_usec
                                        << " delay " << c.delay.tv_sec << "." << c.delay.tv_usec);
        fired.clear();
        testsupport::setClock(c.clock.tv_sec, c.clock.tv_usec);
        ASSERT_NE(setIn(6, c.delay.tv_sec, c.delay.tv_usec), nullptr);

        struct timeval before = justBefore(c.due);
        testsupport::setClock(before.tv_sec, before.tv_usec);
        struct timeval timeout;
        ASSERT_EQ(timer_get(&timeout), &timeout);
        EXPECT_TRUE(sameTime(timeout, tv(0, 1)));
        EXPECT_TRUE(fired.empty());

        testsupport::setClock(c.due.tv_sec, c.due.tv_usec);
        EXPECT_EQ(timer_get(&timeout), nullptr);
        EXPECT_EQ(firedClients(), std::vector<Notify_client>{6});
    }
}

TEST_F(TimerQueue, RepeatingTimerCatchesUpOncePerMissedPeriod) {
    struct timeval *period = setAt(7, 96, 500000);
    ASSERT_NE(period, nullptr);
    *period = tv(1, 0);

    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    // Due at 96.5, 97.5, 98.5 and 99.5; the next is 100.5.
    ASSERT_EQ(fired.size(), 4u);
    for (const Firing &f : fired) {
        EXPECT_EQ(f.client, 7u);
        EXPECT_EQ(f.pendingDuringCall, 1) << "the next occurrence is queued before the call";
    }
    EXPECT_TRUE(sameTime(timeout, tv(0, 500000)));
    EXPECT_EQ(timer_pending(), 1);

    // Later periods count from the previous due time, not from the call.
    testsupport::setClock(100, 500000);
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(fired.size(), 5u);
    EXPECT_TRUE(sameTime(timeout, tv(1, 0)));
}

TEST_F(TimerQueue, RepeatingPeriodCarriesIntoTheSeconds) {
    struct timeval *period = setAt(7, 100, 700000);
    ASSERT_NE(period, nullptr);
    *period = tv(0, 600000);
    testsupport::setClock(100, 700000);
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_TRUE(sameTime(timeout, tv(0, 600000)));  // next at 101.300000

    testsupport::setClock(101, 299999);
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(fired.size(), 1u);
    testsupport::setClock(101, 300000);
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(TimerQueue, OneShotThatSetsItsOwnClientAgainStaysPending) {
    struct timeval *first = setAt(9, 100, 0);
    ASSERT_NE(first, nullptr);
    struct timeval *again = nullptr;
    onFire = [&](Notify_client client) {
        onFire = nullptr;
        struct timeval delay = tv(2, 0);
        again = timer_set(&delay, recordOther, client, 1);
    };
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(firedClients(), std::vector<Notify_client>{9});
    EXPECT_EQ(fired[0].pendingDuringCall, 0);
    EXPECT_EQ(timer_pending(), 1);
    EXPECT_TRUE(sameTime(timeout, tv(2, 0)));
    // The new setting takes the entry that just fired.
    EXPECT_EQ(again, first);

    testsupport::setClock(102, 0);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(firedClients(), (std::vector<Notify_client>{9, 1009}));
}

TEST_F(TimerQueue, RepeatingTimerThatCancelsItselfStops) {
    struct timeval *period = setAt(11, 90, 0);
    ASSERT_NE(period, nullptr);
    *period = tv(1, 0);
    onFire = [](Notify_client client) {
        if (client == 11) {
            timer_set(nullptr, record, client, 0);
        }
    };
    struct timeval timeout = tv(4, 4);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(firedClients(), std::vector<Notify_client>{11});
    EXPECT_EQ(timer_pending(), 0);
}

TEST_F(TimerQueue, TimerSetByATimerFunctionForNowFiresInTheSameGet) {
    ASSERT_NE(setAt(1, 99, 0), nullptr);
    ASSERT_NE(setAt(2, 150, 0), nullptr);
    used.push_back(3);
    onFire = [](Notify_client client) {
        if (client == 1) {
            struct timeval now = tv(100, 0);
            timer_set(&now, record, 3, 0);
        }
    };
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(firedClients(), (std::vector<Notify_client>{1, 3}));
    EXPECT_TRUE(sameTime(timeout, tv(50, 0)));
}

TEST_F(TimerQueue, FreedEntriesAreReusedLastInFirstOut) {
    struct timeval *a = setAt(1, 110, 0);
    struct timeval *b = setAt(2, 120, 0);
    struct timeval *c = setAt(3, 130, 0);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    EXPECT_TRUE(a != b && b != c && a != c);

    timer_set(nullptr, record, 1, 0);
    timer_set(nullptr, record, 2, 0);
    timer_set(nullptr, record, 3, 0);
    EXPECT_EQ(setAt(4, 140, 0), c);
    EXPECT_EQ(setAt(5, 140, 0), b);
    EXPECT_EQ(setAt(6, 140, 0), a);

    // A fired entry goes back on the stack too.
    testsupport::setClock(140, 0);
    struct timeval timeout;
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(setAt(7, 150, 0), a);
}

TEST_F(TimerQueue, SteadyStateReusesTheSameEntries) {
    // Four timers in flight at any moment, thousands of settings: the entries
    // handed out never go beyond four.
    std::set<struct timeval *> seen;
    Notify_client next = 100;
    for (int i = 0; i < 4; ++i) {
        seen.insert(setIn(next++, 0, 1000 * (i + 1)));
    }
    onFire = [&](Notify_client) {
        struct timeval delay = tv(0, 4000);
        Notify_client client = next++;
        used.push_back(client);
        seen.insert(timer_set(&delay, record, client, 1));
    };
    struct timeval timeout;
    for (int i = 0; i < 2000; ++i) {
        testsupport::advanceClock(1000);
        ASSERT_EQ(timer_get(&timeout), &timeout);
    }
    onFire = nullptr;
    EXPECT_EQ(fired.size(), 2000u);
    EXPECT_EQ(seen.count(nullptr), 0u);
    EXPECT_LE(seen.size(), 4u);
}

TEST_F(TimerQueue, ReusedEntryKeepsItsPeriod) {
    struct timeval *period = setAt(1, 101, 0);
    ASSERT_NE(period, nullptr);
    *period = tv(2, 500000);
    timer_set(nullptr, record, 1, 0);

    struct timeval *reused = setAt(2, 101, 0);
    ASSERT_EQ(reused, period);
    EXPECT_TRUE(sameTime(*reused, tv(2, 500000)));

    // Moving a repeating timer keeps it repeating as well.
    ASSERT_EQ(setAt(2, 102, 0), period);
    testsupport::setClock(102, 0);
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_TRUE(sameTime(timeout, tv(2, 500000)));
}

using TimerQueueDeathTest = TimerQueue;

TEST_F(TimerQueueDeathTest, UnnormalisedTimesAbortWithTheirCondition) {
    struct Case {
        const char *condition;
        std::function<void()> breakIt;
    };
    const std::vector<Case> cases = {
        {"np->time.tv_usec < 1000000",
         [] {
             struct timeval due = tv(101, 1000000);
             timer_set(&due, record, 1, 0);
         }},
        {"np->interval.tv_usec < 1000000",
         [] {
             struct timeval due = tv(101, 0);
             struct timeval *period = timer_set(&due, record, 1, 0);
             *period = tv(0, 1000000);
             timer_check();
         }},
        {"np->interval.tv_usec < 1000000",
         [] {
             struct timeval due = tv(101, 0);
             struct timeval *period = timer_set(&due, record, 1, 0);
             *period = tv(0, 1000000);
             struct timeval timeout;
             timer_get(&timeout);
         }},
        {"tp->time.tv_usec < 1000000",
         [] {
             testsupport::setClock(100, 500000);
             struct timeval delay = tv(0, 1500000);
             timer_set(&delay, record, 1, 1);
         }},
        {"tp->time.tv_usec < 1000000",
         [] {
             testsupport::setClock(100, 1);
             struct timeval delay = tv(0, 1999999);
             timer_set(&delay, record, 1, 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        std::string pattern = std::string("multimer.*Assertion `") + c.condition + "' failed";
        EXPECT_DEATH(c.breakIt(), pattern);
    }
    EXPECT_EQ(timer_pending(), 0);
}

// ---- equal due times wherever the new place is found ----

TEST_F(TimerQueue, EqualTimesKeepSettingOrderWhereverTheTimerGoes) {
    struct Setting {
        Notify_client client;
        long sec;
    };
    struct Case {
        const char *what;
        std::vector<Setting> settings;  // in this order; a client seen before is moved
        std::vector<Notify_client> order;
    };
    const std::vector<Case> cases = {
        {"new at the tail's time goes behind it",
         {{1, 101}, {2, 102}, {3, 103}, {4, 103}, {5, 103}},
         {1, 2, 3, 4, 5}},
        {"new before later ones goes behind its equals",
         {{1, 101}, {2, 103}, {3, 103}, {4, 104}, {5, 105}, {6, 103}},
         {1, 2, 3, 6, 4, 5}},
        {"earlier than the head goes first",
         {{1, 102}, {2, 102}, {3, 103}, {4, 101}},
         {4, 1, 2, 3}},
        {"equal to the head goes behind the head's group",
         {{1, 101}, {2, 101}, {3, 103}, {4, 104}, {5, 101}},
         {1, 2, 5, 3, 4}},
        {"moved from the head to a time others share",
         {{1, 101}, {2, 103}, {3, 103}, {4, 104}, {1, 103}},
         {2, 3, 1, 4}},
        {"moved from the tail to the head's time",
         {{1, 101}, {2, 101}, {3, 103}, {4, 104}, {4, 101}},
         {1, 2, 4, 3}},
        {"moved within its own group goes to its end",
         {{1, 101}, {2, 103}, {3, 103}, {4, 103}, {5, 104}, {2, 103}},
         {1, 3, 4, 2, 5}},
        {"moved to its own time while it is the tail", {{1, 101}, {2, 102}, {2, 102}}, {1, 2}},
        {"moved before everything", {{1, 101}, {2, 102}, {3, 103}, {3, 100}}, {3, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::setClock(100, 0);
        fired.clear();
        for (const Setting &s : c.settings) {
            ASSERT_NE(setAt(s.client, s.sec, 0), nullptr);
        }
        testsupport::setClock(200, 0);
        struct timeval timeout;
        EXPECT_EQ(timer_get(&timeout), nullptr);
        EXPECT_EQ(firedClients(), c.order);
    }
}

TEST_F(TimerQueue, EqualTimesKeepSettingOrderDeepInALongQueue) {
    // 300 timers due at 103 set alternately with 300 due at 104, so a new or
    // moved timer at 103 has all of the later ones between it and the tail.
    for (Notify_client i = 0; i < 300; ++i) {
        ASSERT_NE(setAt(100 + i, 103, 0), nullptr);
        ASSERT_NE(setAt(400 + i, 104, 0), nullptr);
    }
    ASSERT_NE(setAt(1, 103, 0), nullptr);
    ASSERT_NE(setAt(100, 103, 0), nullptr);  // from the head to the end of its group
    ASSERT_NE(setAt(400, 104, 0), nullptr);  // from the middle to the tail
    std::vector<Notify_client> expected;
    for (Notify_client c = 101; c < 400; ++c) {
        expected.push_back(c);
    }
    expected.push_back(1);
    expected.push_back(100);
    for (Notify_client c = 401; c < 700; ++c) {
        expected.push_back(c);
    }
    expected.push_back(400);

    testsupport::setClock(103, 0);
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_TRUE(sameTime(timeout, tv(1, 0)));
    EXPECT_EQ(fired.size(), 301u);
    testsupport::setClock(104, 0);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(firedClients(), expected);
}

// ---- the same runs on the queue and on a reference model ----

bool earlier(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

// t moved by usec (either sign), normalised.
struct timeval shifted(const struct timeval &t, long usec) {
    long long total = t.tv_sec * 1000000LL + t.tv_usec + usec;
    return tv(static_cast<long>(total / 1000000), static_cast<long>(total % 1000000));
}

// Seconds and six digits of microseconds, for messages.
std::string text(const struct timeval &t) {
    char buf[48];
    snprintf(buf, sizeof buf, "%ld.%06ld", static_cast<long>(t.tv_sec),
             static_cast<long>(t.tv_usec));
    return buf;
}

// The queue as documented, written the plainest way: entries by number, the
// pending ones in a vector kept sorted by due time (a new or moved one behind
// every equal time), the others on a stack.
class ReferenceQueue {
   public:
    struct Entry {
        struct timeval time;
        struct timeval interval;
        Notify_func func;
        Notify_client client;
    };

    // Told of every timer that fires, after its next period is queued.
    std::function<void(Notify_func, Notify_client, const struct timeval &due)> onFire;

    // The number of the entry set, or -1 when it cancelled or did nothing.
    int set(const struct timeval *interval, Notify_func func, Notify_client client, int relative) {
        int id = -1;
        auto mine = std::find_if(pending_.begin(), pending_.end(),
                                 [&](int e) { return entries_[e].client == client; });
        if (mine != pending_.end()) {
            id = *mine;
            pending_.erase(mine);
        }
        if (interval == nullptr) {
            if (id >= 0) {
                free_.push_back(id);
            }
            return -1;
        }
        if (id < 0 && !free_.empty()) {
            id = free_.back();
            free_.pop_back();
        }
        if (id < 0) {
            entries_.push_back(Entry{tv(0, 0), tv(0, 0), nullptr, 0});
            id = static_cast<int>(entries_.size()) - 1;
        }
        struct timeval due = *interval;
        if (relative) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            due = tv(now.tv_sec + interval->tv_sec, now.tv_usec + interval->tv_usec);
            if (due.tv_usec > 999999) {
                due = tv(due.tv_sec + 1, due.tv_usec - 1000000);
            }
        }
        Entry &e = entries_[id];
        e.time = due;
        e.func = func;
        e.client = client;
        auto place = std::upper_bound(pending_.begin(), pending_.end(), id, [&](int a, int b) {
            return earlier(entries_[a].time, entries_[b].time);
        });
        pending_.insert(place, id);
        return id;
    }

    // Runs the due timers. False when none is left; otherwise *timeout is the
    // time until the first.
    bool get(struct timeval *timeout) {
        while (!pending_.empty()) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            int id = pending_.front();
            const Entry head = entries_[id];
            if (earlier(now, head.time)) {
                *timeout = tv(head.time.tv_sec - now.tv_sec, head.time.tv_usec - now.tv_usec);
                if (timeout->tv_usec < 0) {
                    *timeout = tv(timeout->tv_sec - 1, timeout->tv_usec + 1000000);
                }
                return true;
            }
            pending_.erase(pending_.begin());
            free_.push_back(id);
            if (head.interval.tv_sec != 0 || head.interval.tv_usec != 0) {
                struct timeval next = tv(head.time.tv_sec + head.interval.tv_sec,
                                         head.time.tv_usec + head.interval.tv_usec);
                if (next.tv_usec > 999999) {
                    next = tv(next.tv_sec + 1, next.tv_usec - 1000000);
                }
                set(&next, head.func, head.client, 0);
            }
            onFire(head.func, head.client, head.time);
        }
        return false;
    }

    bool pending() const {
        return !pending_.empty();
    }
    size_t size() const {
        return pending_.size();
    }
    bool has(Notify_client client) const {
        return std::any_of(pending_.begin(), pending_.end(),
                           [&](int e) { return entries_[e].client == client; });
    }
    const Entry &entry(int id) const {
        return entries_[id];
    }
    void writePeriod(int id, const struct timeval &period) {
        entries_[id].interval = period;
    }

   private:
    std::vector<Entry> entries_;
    std::vector<int> pending_;
    std::vector<int> free_;  // top at the back
};

// One randomized run: its seed and the mix of operations.
struct Script {
    std::string name;
    uint32_t seed;
    int clients;            // size of the pool of clients
    int ops;                // operations in the run
    int getPercent;         // operations that advance the clock and call timer_get
    int nextClientPercent;  // sets that take the pool's clients in turn, as the relay does
    int jitterPercent;      // absolute sets placed a little before the tail
    int periodPercent;      // sets followed by a period written through the result
    int reactPercent;       // firings whose function sets or cancels a timer
    long maxAdvance;        // largest clock step before a timer_get, microseconds
    size_t minDeepest;      // the run must reach this many timers pending at once
};

// Names the script in failure messages instead of dumping its bytes.
void PrintTo(const Script &script, std::ostream *out) {
    *out << script.name << " (seed " << script.seed << ")";
}

// What a run went through, so that a script that stops reaching a case shows.
struct Coverage {
    size_t firings = 0;
    size_t equalTimes = 0;  // firings right behind another client's due at the same time
    size_t catchUps = 0;    // firings of a client that fired before in the same timer_get
    size_t moves = 0;       // sets of a client whose timer was pending
    size_t reused = 0;      // sets given an entry that was handed out before
    size_t reactions = 0;   // sets and cancels made by timer functions
    size_t deepest = 0;     // most timers pending at once
};

// What a timer function of one side saw and did.
struct SideFiring {
    Notify_client client;
    char func;
    int pending;
    struct timeval *pointer;  // the queue's side: what its own timer_set returned
    int entry;                // the model's side: the same
};

// What a timer function does when it runs: take the next reaction of a list
// that both sides walk in the order their timers fire.
struct Reaction {
    enum Kind { kNone, kSet, kCancel } kind;
    size_t client;  // index into the pool
    long offset;    // due this long after the clock, microseconds
    bool otherFunc;
};

Notify_value equivalenceA(Notify_client client);
Notify_value equivalenceB(Notify_client client);

// Due times fall on a grid of 250 microseconds most of the time, so that many
// timers share one.
constexpr long kGrid = 250;

class Equivalence {
   public:
    explicit Equivalence(const Script &script) : script_(script), rng_(script.seed) {
        Notify_client key = 1;
        for (int i = 0; i < script.clients; ++i) {
            key += 1 + rng_() % 1000;  // like running byte totals
            pool_.push_back(key);
        }
        for (int i = 0; i < 997; ++i) {
            Reaction r{Reaction::kNone, rng_() % pool_.size(), 0, rng_() % 2 == 0};
            int roll = static_cast<int>(rng_() % 100);
            if (roll < script.reactPercent) {
                r.kind = rng_() % 4 == 0 ? Reaction::kCancel : Reaction::kSet;
                // Now or a little later, so that some fire in the same call.
                r.offset = kGrid * static_cast<long>(rng_() % 8);
            }
            reactions_.push_back(r);
        }
        model_.onFire = [this](Notify_func func, Notify_client client, const struct timeval &due) {
            note(client, due);
            modelFired_.push_back(fire(func, client, false));
        };
    }

    const std::vector<Notify_client> &pool() const {
        return pool_;
    }

    // Runs the script on both sides; the first difference, or "".
    std::string run() {
        now_ = tv(1000, 0);
        tail_ = now_;
        testsupport::setClock(now_.tv_sec, now_.tv_usec);
        for (op_ = 0; op_ < script_.ops; ++op_) {
            std::string difference = step();
            if (!difference.empty()) {
                std::ostringstream where;
                where << "operation " << op_ << " (" << what_ << "): " << difference;
                return where.str();
            }
        }
        return "";
    }

    // Timer functions of the queue's side come here.
    void realFired(Notify_func func, Notify_client client) {
        realFired_.push_back(fire(func, client, true));
    }

    std::set<struct timeval *> pointers;  // every entry the queue handed out
    Coverage coverage;

   private:
    // Counts what a firing of the model covers.
    void note(Notify_client client, const struct timeval &due) {
        coverage.firings += 1;
        if (!firedThisGet_.empty() && firedThisGet_.back() != client && sameTime(lastDue_, due)) {
            coverage.equalTimes += 1;
        }
        if (std::find(firedThisGet_.begin(), firedThisGet_.end(), client) != firedThisGet_.end()) {
            coverage.catchUps += 1;
        }
        firedThisGet_.push_back(client);
        lastDue_ = due;
    }

    // A firing on either side: note it and do the next reaction, on that side.
    SideFiring fire(Notify_func func, Notify_client client, bool real) {
        SideFiring f{client, func == equivalenceA ? 'A' : 'B', 0, nullptr, -1};
        f.pending = real ? timer_pending() : (model_.pending() ? 1 : 0);
        size_t &count = real ? realFirings_ : modelFirings_;
        int &budget = real ? realBudget_ : modelBudget_;
        const Reaction &r = reactions_[count++ % reactions_.size()];
        if (r.kind == Reaction::kNone || budget == 0) {
            return f;
        }
        // A bounded number per timer_get, or timers that set themselves for
        // now would never let the call end.
        budget -= 1;
        if (!real) {
            coverage.reactions += 1;
        }
        Notify_func next = r.otherFunc ? equivalenceB : equivalenceA;
        struct timeval due = shifted(now_, r.offset);
        const struct timeval *arg = r.kind == Reaction::kSet ? &due : nullptr;
        if (real) {
            f.pointer = timer_set(const_cast<struct timeval *>(arg), next, pool_[r.client], 0);
            if (f.pointer != nullptr) {
                pointers.insert(f.pointer);
            }
        } else {
            f.entry = model_.set(arg, next, pool_[r.client], 0);
        }
        return f;
    }

    // Pairs the queue's entries with the model's numbers, one to one.
    bool sameEntry(struct timeval *pointer, int entry) {
        if (pointer == nullptr || entry < 0) {
            return pointer == nullptr && entry < 0;
        }
        auto byEntry = pointerOf_.find(entry);
        auto byPointer = entryOf_.find(pointer);
        if (byEntry == pointerOf_.end() && byPointer == entryOf_.end()) {
            pointerOf_[entry] = pointer;
            entryOf_[pointer] = entry;
            return true;
        }
        coverage.reused += 1;
        return byEntry != pointerOf_.end() && byPointer != entryOf_.end() &&
               byEntry->second == pointer && byPointer->second == entry;
    }

    Notify_client pickClient() {
        if (static_cast<int>(rng_() % 100) < script_.nextClientPercent) {
            return pool_[next_++ % pool_.size()];
        }
        return pool_[rng_() % pool_.size()];
    }

    struct timeval absoluteTime() {
        int roll = static_cast<int>(rng_() % 100);
        if (roll < 5) {
            return shifted(now_, -kGrid * static_cast<long>(1 + rng_() % 8));  // already due
        }
        if (roll < 7) {
            return shifted(now_, 2000000 + static_cast<long>(rng_() % 3000000));  // far off
        }
        if (roll < 7 + script_.jitterPercent) {
            return shifted(tail_, -kGrid * static_cast<long>(rng_() % 7));
        }
        static const long steps[] = {0, 0, 1, 1, 2, 4};
        if (earlier(tail_, now_)) {
            tail_ = now_;
        }
        tail_ = shifted(tail_, kGrid * steps[rng_() % 6]);
        return tail_;
    }

    struct timeval relativeDelay() {
        int roll = static_cast<int>(rng_() % 10);
        if (roll == 0) {
            return tv(0, static_cast<long>(rng_() % 1000000));  // off the grid
        }
        if (roll == 1) {
            return tv(0, 999750);  // carries into the seconds
        }
        return tv(0, kGrid * static_cast<long>(rng_() % 20));
    }

    struct timeval period() {
        int roll = static_cast<int>(rng_() % 20);
        if (roll < 10) {
            return tv(0, 0);  // back to one-shot
        }
        if (roll == 10) {
            return tv(1, kGrid * static_cast<long>(rng_() % 4));
        }
        return tv(0, kGrid * static_cast<long>(1 + rng_() % 16));
    }

    std::string compareSet(struct timeval *pointer, int entry) {
        if (!sameEntry(pointer, entry)) {
            return "timer_set handed out another entry than the model's";
        }
        if (pointer != nullptr && !sameTime(*pointer, model_.entry(entry).interval)) {
            return "the entry's period differs from the model's";
        }
        return "";
    }

    std::string compareFirings() {
        if (realFired_.size() != modelFired_.size()) {
            std::ostringstream out;
            out << realFired_.size() << " timers fired, the model fired " << modelFired_.size();
            return out.str();
        }
        for (size_t i = 0; i < realFired_.size(); ++i) {
            const SideFiring &r = realFired_[i];
            const SideFiring &m = modelFired_[i];
            std::ostringstream out;
            out << "firing " << i << ": client " << r.client << r.func << " pending " << r.pending
                << ", the model's " << m.client << m.func << " pending " << m.pending;
            if (r.client != m.client || r.func != m.func || r.pending != m.pending) {
                return out.str();
            }
            std::string set = compareSet(r.pointer, m.entry);
            if (!set.empty()) {
                return out.str() + ": " + set;
            }
        }
        return "";
    }

    std::string step() {
        realFired_.clear();
        modelFired_.clear();
        int roll = static_cast<int>(rng_() % 100);
        std::string difference;
        if (roll < script_.getPercent) {
            difference = stepGet();
        } else if (roll < script_.getPercent + 10) {
            Notify_client client = pool_[rng_() % pool_.size()];
            what_ = "cancel " + std::to_string(client);
            struct timeval *pointer = timer_set(nullptr, equivalenceA, client, 0);
            difference = compareSet(pointer, model_.set(nullptr, equivalenceA, client, 0));
        } else {
            difference = stepSet(roll < script_.getPercent + 20);
        }
        coverage.deepest = std::max(coverage.deepest, model_.size());
        if (difference.empty() && (timer_pending() != 0) != model_.pending()) {
            difference = "timer_pending() differs from the model";
        }
        return difference;
    }

    std::string stepSet(bool relative) {
        Notify_client client = pickClient();
        Notify_func func = rng_() % 4 == 0 ? equivalenceB : equivalenceA;
        struct timeval value = relative ? relativeDelay() : absoluteTime();
        std::ostringstream what;
        what << (relative ? "set relative " : "set ") << client << " " << text(value);
        what_ = what.str();
        if (model_.has(client)) {
            coverage.moves += 1;
        }
        struct timeval *pointer = timer_set(&value, func, client, relative);
        if (pointer != nullptr) {
            pointers.insert(pointer);
        }
        int entry = model_.set(&value, func, client, relative);
        std::string difference = compareSet(pointer, entry);
        if (difference.empty() && pointer != nullptr &&
            static_cast<int>(rng_() % 100) < script_.periodPercent) {
            struct timeval p = period();
            *pointer = p;
            model_.writePeriod(entry, p);
        }
        return difference;
    }

    std::string stepGet() {
        long advance = kGrid * static_cast<long>(rng_() % (script_.maxAdvance / kGrid + 1));
        if (rng_() % 10 == 0) {
            advance += 1 + static_cast<long>(rng_() % 999);  // off the grid
        }
        now_ = shifted(now_, advance);
        testsupport::setClock(now_.tv_sec, now_.tv_usec);
        std::ostringstream what;
        what << "timer_get at " << text(now_);
        what_ = what.str();
        realBudget_ = modelBudget_ = 16;
        firedThisGet_.clear();
        struct timeval realTimeout = tv(-7, -7);
        struct timeval modelTimeout = tv(-7, -7);
        struct timeval *result = timer_get(&realTimeout);
        bool modelPending = model_.get(&modelTimeout);
        std::string difference = compareFirings();
        if (!difference.empty()) {
            return difference;
        }
        if (result != (modelPending ? &realTimeout : nullptr)) {
            return "timer_get's result differs from the model";
        }
        if (!sameTime(realTimeout, modelTimeout)) {
            std::ostringstream out;
            out << "timeout " << text(realTimeout) << ", the model's " << text(modelTimeout);
            return out.str();
        }
        return "";
    }

    Script script_;
    std::mt19937 rng_;
    std::vector<Notify_client> pool_;
    std::vector<Reaction> reactions_;
    ReferenceQueue model_;
    std::vector<SideFiring> realFired_;
    std::vector<SideFiring> modelFired_;
    size_t realFirings_ = 0;
    size_t modelFirings_ = 0;
    int realBudget_ = 0;
    int modelBudget_ = 0;
    std::map<int, struct timeval *> pointerOf_;
    std::map<struct timeval *, int> entryOf_;
    struct timeval now_ = {0, 0};
    struct timeval tail_ = {0, 0};
    size_t next_ = 0;
    int op_ = 0;
    std::vector<Notify_client> firedThisGet_;
    struct timeval lastDue_ = {0, 0};
    std::string what_;
};

Equivalence *running = nullptr;

Notify_value equivalenceA(Notify_client client) {
    running->realFired(equivalenceA, client);
    return NOTIFY_DONE;
}

Notify_value equivalenceB(Notify_client client) {
    running->realFired(equivalenceB, client);
    return NOTIFY_DONE;
}

class TimerQueueEquivalence : public TimerQueue, public ::testing::WithParamInterface<Script> {};

TEST_P(TimerQueueEquivalence, SameFiringsTimeoutsAndEntriesAsTheModel) {
    const Script &script = GetParam();
    Equivalence equivalence(script);
    for (Notify_client client : equivalence.pool()) {
        used.push_back(client);
    }
    // Entries other tests left on the free stack come back first, as fresh
    // ones do on the model's side: they must have no period either.
    eventsupport::scrubFreeTimers(static_cast<size_t>(script.clients) + 16);
    running = &equivalence;
    std::string difference = equivalence.run();
    running = nullptr;
    touched.insert(equivalence.pointers.begin(), equivalence.pointers.end());
    ASSERT_EQ(difference, "");

    // Every run reaches each case many times, so a change of the generator
    // cannot quietly stop testing one.
    const Coverage &c = equivalence.coverage;
    EXPECT_GE(c.deepest, script.minDeepest);
    const std::vector<std::pair<const char *, size_t>> reached = {
        {"firings", c.firings},
        {"firings behind another timer due at the same time", c.equalTimes},
        {"missed periods caught up", c.catchUps},
        {"moves of a pending timer", c.moves},
        {"entries handed out again", c.reused},
        {"sets and cancels by timer functions", c.reactions},
    };
    for (const auto &r : reached) {
        EXPECT_GE(r.second, 50u) << r.first;
    }
}

// name, seed, clients, ops, get %, next client %, jitter %, period %, react %,
// largest clock step, timers that must be pending at once at some point
INSTANTIATE_TEST_SUITE_P(
    Scripts, TimerQueueEquivalence,
    ::testing::Values(
        Script{"FewClientsManyEqualTimes", 11, 4, 6000, 35, 50, 30, 30, 20, 3000, 4},
        Script{"RelayPatternLongQueue", 23, 3000, 8000, 15, 95, 10, 1, 2, 1000, 1000},
        Script{"JitterAndMoves", 37, 64, 6000, 35, 40, 50, 10, 10, 5000, 32},
        Script{"RepeatingAndMissedPeriods", 41, 16, 5000, 35, 50, 20, 60, 10, 20000, 8},
        Script{"FunctionsThatChangeTheQueue", 53, 32, 5000, 35, 50, 20, 20, 60, 4000, 16}),
    testsupport::CaseName());

// ---- assertions at the same call as a check of the whole queue ----

// 2048 timers a millisecond apart, from 101 s to 103.047 s.
void fillLongQueue(std::vector<Notify_client> *used) {
    for (Notify_client i = 0; i < 2048; ++i) {
        struct timeval due =
            tv(101 + static_cast<long>(i / 1000), static_cast<long>(i % 1000) * 1000);
        ASSERT_NE(timer_set(&due, record, 5000 + i, 0), nullptr);
        used->push_back(5000 + i);
    }
}

TEST_F(TimerQueueDeathTest, PeriodWrittenDeepInALongQueueAbortsAtTheNextCall) {
    struct Case {
        const char *what;
        std::function<void()> before;  // calls that must not abort
        std::function<void()> next;    // the call that must
    };
    const std::vector<Case> cases = {
        {"next timer_get", [] {},
         [] {
             struct timeval timeout;
             timer_get(&timeout);
         }},
        {"next timer_set at the tail", [] {},
         [] {
             struct timeval due = tv(300, 0);
             timer_set(&due, record, 77, 0);
         }},
        {"next timer_set at the head", [] {},
         [] {
             struct timeval due = tv(100, 5);
             timer_set(&due, record, 77, 0);
         }},
        {"next relative timer_set", [] {},
         [] {
             struct timeval delay = tv(0, 10);
             timer_set(&delay, record, 77, 1);
         }},
        {"timer_get after cancelling others and asking what is pending",
         [] {
             timer_set(nullptr, record, 5000, 0);
             timer_set(nullptr, record, 7000, 0);
             timer_set(nullptr, record, 12345, 0);
             EXPECT_EQ(timer_pending(), 1);
         },
         [] {
             struct timeval timeout;
             timer_get(&timeout);
         }},
        {"timer_check called directly", [] {}, [] { timer_check(); }},
    };
    fillLongQueue(&used);
    used.push_back(77);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The last entry set sits in the middle of the queue.
        struct timeval *period = setAt(6000, 101, 1500);
        ASSERT_NE(period, nullptr);
        *period = tv(0, 1000000);
        c.before();
        EXPECT_DEATH(c.next(), "multimer.*Assertion `np->interval.tv_usec < 1000000' failed");
        *period = tv(0, 0);
    }
}

TEST_F(TimerQueueDeathTest, BrokenTimeSetFromTheTailAbortsInThatSet) {
    fillLongQueue(&used);
    used.push_back(77);
    // In front of the head, past the middle, near the tail and at the tail.
    for (long sec : {100L, 101L, 102L, 103L}) {
        SCOPED_TRACE(sec);
        EXPECT_DEATH(
            {
                struct timeval due = tv(sec, 1000000);
                timer_set(&due, record, 77, 0);
            },
            "multimer.*Assertion `np->time.tv_usec < 1000000' failed");
    }
}

TEST_F(TimerQueueDeathTest, OfTwoBrokenEntriesTheEarlierDueIsReported) {
    struct Case {
        const char *what;
        long periodAt;  // due time of the entry given a broken period
        struct timeval brokenDue;
        const char *condition;
    };
    const std::vector<Case> cases = {
        {"broken time due first", 105, tv(103, 1000000), "np->time.tv_usec < 1000000"},
        {"broken period due first", 103, tv(105, 1000000), "np->interval.tv_usec < 1000000"},
    };
    fillLongQueue(&used);
    used.push_back(77);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct timeval *period = setAt(78, c.periodAt, 0);
        ASSERT_NE(period, nullptr);
        *period = tv(0, 1000000);
        std::string pattern = std::string("multimer.*Assertion `") + c.condition + "' failed";
        EXPECT_DEATH(
            {
                struct timeval due = c.brokenDue;
                timer_set(&due, record, 77, 0);
            },
            pattern);
        *period = tv(0, 0);
    }
}

TEST_F(TimerQueueDeathTest, BrokenPeriodOfACancelledEntryAbortsWhenTheEntryIsSetAgain) {
    fillLongQueue(&used);
    struct timeval *period = setAt(79, 150, 0);
    ASSERT_NE(period, nullptr);
    *period = tv(0, 1000000);
    ASSERT_EQ(timer_set(nullptr, record, 79, 0), nullptr);
    // Off the queue the entry is nobody's to check.
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    timer_check();
    EXPECT_DEATH(setAt(80, 160, 0), "multimer.*Assertion `np->interval.tv_usec < 1000000' failed");
    *period = tv(0, 0);
}

TEST_F(TimerQueueDeathTest, PeriodWrittenAfterARepeatingTimerWasReArmedAbortsAtTheNextCall) {
    struct timeval *repeating = setAt(1, 100, 0);
    ASSERT_NE(repeating, nullptr);
    *repeating = tv(0, 250000);
    struct timeval *period = setAt(2, 150, 0);
    ASSERT_NE(period, nullptr);
    // Re-arming client 1 is the queue's own doing, not a new pointer handed
    // out: the one for client 2 is still the caller's to write through.
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    ASSERT_EQ(fired.size(), 1u);
    *period = tv(0, 1000000);
    EXPECT_DEATH(timer_get(&timeout),
                 "multimer.*Assertion `np->interval.tv_usec < 1000000' failed");
    *period = tv(0, 0);
    *repeating = tv(0, 0);
}

TEST_F(TimerQueueDeathTest, PeriodWrittenByATimerFunctionAbortsAtTheNextCheck) {
    struct timeval *repeating = setAt(1, 101, 0);
    ASSERT_NE(repeating, nullptr);
    *repeating = tv(10, 0);
    ASSERT_NE(setAt(2, 100, 0), nullptr);
    used.push_back(3);
    struct timeval *written = nullptr;
    onFire = [&written](Notify_client client) {
        if (client == 2) {
            struct timeval due = tv(150, 0);
            written = timer_set(&due, record, 3, 0);
            *written = tv(0, 1000000);
        }
    };
    // Client 1's timer fires after client 2's in the same call; re-arming it
    // checks the queue.
    testsupport::setClock(102, 0);
    EXPECT_DEATH(
        {
            struct timeval timeout;
            timer_get(&timeout);
        },
        "multimer.*Assertion `np->interval.tv_usec < 1000000' failed");

    // Without a repeating timer behind it the call ends, and the next one
    // aborts.
    ASSERT_EQ(timer_set(nullptr, record, 1, 0), nullptr);
    *repeating = tv(0, 0);
    struct timeval timeout;
    EXPECT_EQ(timer_get(&timeout), &timeout);
    onFire = nullptr;
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(timer_pending(), 1);
    EXPECT_DEATH(timer_get(&timeout),
                 "multimer.*Assertion `np->interval.tv_usec < 1000000' failed");
    *written = tv(0, 0);
}

}  // namespace

namespace {

// The batch of a pass: timers of the gathering kind add to it, and the
// flush, which the send of a batch makes slow, moves the clock on.
std::vector<Notify_client> gatheredNow;
std::vector<std::vector<Notify_client>> batches;
long flushTakesUs = 0;

Notify_value gatherOne(Notify_client client) {
    gatheredNow.push_back(client);
    return NOTIFY_DONE;
}

bool gathersAll(Notify_func func) {
    return func == gatherOne;
}

bool flushBatch() {
    if (gatheredNow.empty()) {
        return false;
    }
    batches.push_back(gatheredNow);
    gatheredNow.clear();
    struct timeval now;
    clockNow(&now);
    long long us = now.tv_sec * 1000000LL + now.tv_usec + flushTakesUs;
    testsupport::setClock(us / 1000000, us % 1000000);
    return true;
}

// Timers that come due while a batch is sent run in the same call; waiting
// for batches, the call ends there and they run in the next pass, and none
// runs before its time either way.
TEST_F(TimerQueue, BatchWaitHoldsWhatCameDueDuringTheFlushForTheNextPass) {
    struct Case {
        bool batchWait;
        std::vector<std::vector<Notify_client>> firstPass;
        std::vector<std::vector<Notify_client>> secondPass;
    };
    const Case cases[] = {
        {false, {{1}, {2, 3}}, {}},
        {true, {{1}}, {{2, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.batchWait ? "batch wait" : "run at once");
        testsupport::setClock(100, 0);
        timer_set_gathering(gathersAll, flushBatch);
        timer_set_batch_wait(c.batchWait);
        batches.clear();
        flushTakesUs = 30;
        // 1 due now; 2 and 3 due 10 and 20 us on, within the flush's 30.
        ASSERT_NE(setAt(1, 100, 0, gatherOne), nullptr);
        ASSERT_NE(setAt(2, 100, 10, gatherOne), nullptr);
        ASSERT_NE(setAt(3, 100, 20, gatherOne), nullptr);
        ASSERT_NE(setAt(4, 101, 0), nullptr);  // far off: stays pending
        struct timeval timeout;
        ASSERT_EQ(timer_get(&timeout), &timeout);
        EXPECT_EQ(batches, c.firstPass);
        if (c.batchWait) {
            // Told to come back at once, not after the far one's wait.
            EXPECT_TRUE(sameTime(timeout, tv(0, 0)));
            batches.clear();
            flushTakesUs = 0;
            ASSERT_EQ(timer_get(&timeout), &timeout);
            EXPECT_EQ(batches, c.secondPass);
        }
        // The far one's wait, reckoned after the last flush.
        EXPECT_TRUE(sameTime(timeout, tv(0, c.batchWait ? 999970 : 999940))) << timeout.tv_usec;
        EXPECT_EQ(timer_pending(), 1);
        timer_set(nullptr, record, 4, 0);
        timer_set_gathering(nullptr, nullptr);
        timer_set_batch_wait(false);
    }
}

}  // namespace
