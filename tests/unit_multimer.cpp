// The timer queue against a clock the tests set: order of firing, moving and
// cancelling, the remaining-time arithmetic, repeating timers, timer functions
// that change the queue, entry recycling and the time assertions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <functional>
#include <set>
#include <vector>

#include "eventsupport.h"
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

}  // namespace
