#include "multimer.h"

// The four time assertions guard every caller against unnormalised values;
// they stay on in every build type.
#undef NDEBUG
#include <assert.h>
#include <stdlib.h>

// Pending timers sorted by due time; equal times stand in setting order.
static TQE *timerQ = nullptr;
// Entries no longer pending, reused last in first out. Entries never go back
// to the heap, so steady state costs no allocation.
static TQE *freeTQEQ = nullptr;

// Non-zero when *a is strictly earlier than *b.
static int timerless(struct timeval *a, struct timeval *b) {
    if (a->tv_sec != b->tv_sec) {
        return a->tv_sec < b->tv_sec;
    }
    return a->tv_usec < b->tv_usec;
}

static void pushFree(TQE *entry) {
    entry->link = freeTQEQ;
    freeTQEQ = entry;
}

// Takes the most recently freed entry, or a fresh one with a zero period.
// Null only when the heap is exhausted.
static TQE *takeEntry() {
    TQE *entry = freeTQEQ;
    if (entry != nullptr) {
        freeTQEQ = entry->link;
        entry->link = nullptr;
        return entry;
    }
    entry = static_cast<TQE *>(calloc(1, sizeof(TQE)));
    return entry;
}

// Unlinks and returns the pending entry of client, or null.
static TQE *unlinkClient(Notify_client client) {
    TQE **where = &timerQ;
    while (*where != nullptr) {
        TQE *entry = *where;
        if (entry->client == client) {
            *where = entry->link;
            entry->link = nullptr;
            return entry;
        }
        where = &entry->link;
    }
    return nullptr;
}

// Behind every entry due at the same moment or earlier.
static void insertSorted(TQE *tp) {
    TQE **where = &timerQ;
    while (*where != nullptr && !timerless(&tp->time, &(*where)->time)) {
        where = &(*where)->link;
    }
    tp->link = *where;
    *where = tp;
}

struct timeval *timer_set(struct timeval *interval, Notify_func func, Notify_client client,
                          int relative) {
    TQE *tp = unlinkClient(client);
    if (interval == nullptr) {
        if (tp != nullptr) {
            pushFree(tp);
        }
        return nullptr;
    }
    if (tp == nullptr) {
        tp = takeEntry();
        if (tp == nullptr) {
            // No memory for one more timer: nothing is set and the caller is
            // told by the null result.
            return nullptr;
        }
    }
    if (relative) {
        gettimeofday(&tp->time, nullptr);
        tp->time.tv_sec += interval->tv_sec;
        tp->time.tv_usec += interval->tv_usec;
        if (tp->time.tv_usec > 999999) {
            tp->time.tv_usec -= 1000000;
            tp->time.tv_sec += 1;
        }
        assert(tp->time.tv_usec < 1000000);
    } else {
        // interval may be the entry's own time (a repeating timer re-armed).
        tp->time = *interval;
    }
    tp->client = client;
    tp->func = func;
    tp->which = 0;
    insertSorted(tp);
    timer_check();
    return &tp->interval;
}

struct timeval *timer_get(struct timeval *timeout) {
    timer_check();
    while (timerQ != nullptr) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        TQE *head = timerQ;
        if (timerless(&now, &head->time)) {
            timeout->tv_sec = head->time.tv_sec - now.tv_sec;
            long usec = head->time.tv_usec - now.tv_usec;
            if (usec < 0) {
                usec += 1000000;
                timeout->tv_sec -= 1;
            }
            timeout->tv_usec = usec;
            assert(timeout->tv_usec < 1000000);
            return timeout;
        }
        timerQ = head->link;
        pushFree(head);
        // Read before the function runs: it may reuse this very entry.
        Notify_func func = head->func;
        Notify_client client = head->client;
        if (head->interval.tv_sec != 0 || head->interval.tv_usec != 0) {
            // The next period counts from the previous due time, so missed
            // periods fire one by one in this same call.
            head->time.tv_sec += head->interval.tv_sec;
            head->time.tv_usec += head->interval.tv_usec;
            if (head->time.tv_usec > 999999) {
                head->time.tv_usec -= 1000000;
                head->time.tv_sec += 1;
            }
            timer_set(&head->time, func, client, 0);
        }
        func(client);
    }
    return nullptr;
}

int timer_pending() {
    return timerQ != nullptr ? 1 : 0;
}

void timer_check() {
    for (TQE *np = timerQ; np != nullptr; np = np->link) {
        assert(np->time.tv_usec < 1000000);
        assert(np->interval.tv_usec < 1000000);
    }
}
