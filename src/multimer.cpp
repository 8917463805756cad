#include "multimer.h"

#include "clock.h"

// The four time assertions guard every caller against unnormalised values;
// they stay on in every build type.
#undef NDEBUG
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// Pending timers sorted by due time; equal times stand in setting order.
// Linked both ways (link forward, prev back) so that an entry leaves in a few
// steps and a new one is placed from the tail, where a relay's departure
// timers nearly always belong.
static TQE *timerQ = nullptr;
static TQE *timerQTail = nullptr;
// Entries no longer pending, reused last in first out. Entries never go back
// to the heap, so steady state costs no allocation.
static TQE *freeTQEQ = nullptr;

// Client index: 2^slotBits chains through TQE::sameSlot holding exactly the
// pending entries, so finding a client's timer does not walk the queue. There
// are at least as many slots as entries ever taken, which keeps the chains
// short; the table grows only when a new entry is taken from the heap, so
// steady state allocates nothing here either.
static TQE **slots = nullptr;
static unsigned slotBits = 0;
static size_t entriesTaken = 0;

// The only pending entries whose fields can differ from what timer_check last
// verified: the one timer_set has just placed, and the one whose period
// pointer the caller was given last (the caller may write a period through it
// until the next timer_set hands out another). Every other pending entry was
// verified when it was set, and nothing writes to it afterwards, so
// timer_check looks at these two instead of the whole queue.
static TQE *justSet = nullptr;
static TQE *handedOut = nullptr;

// Non-zero when *a is strictly earlier than *b.
static int timerless(struct timeval *a, struct timeval *b) {
    if (a->tv_sec != b->tv_sec) {
        return a->tv_sec < b->tv_sec;
    }
    return a->tv_usec < b->tv_usec;
}

// Fibonacci hashing: the top bits of the product spread running byte counts
// and small keys alike over the table.
static TQE **slotOf(Notify_client client) {
    uint64_t mixed = static_cast<uint64_t>(client) * 0x9E3779B97F4A7C15ULL;
    return &slots[mixed >> (64 - slotBits)];
}

static void indexAdd(TQE *entry) {
    TQE **slot = slotOf(entry->client);
    entry->sameSlot = *slot;
    *slot = entry;
}

// entry must be in the index under its current client.
static void indexRemove(TQE *entry) {
    TQE **where = slotOf(entry->client);
    while (*where != entry) {
        where = &(*where)->sameSlot;
    }
    *where = entry->sameSlot;
    entry->sameSlot = nullptr;
}

// The pending entry of client, or null.
static TQE *findClient(Notify_client client) {
    if (slots == nullptr) {
        return nullptr;
    }
    for (TQE *entry = *slotOf(client); entry != nullptr; entry = entry->sameSlot) {
        if (entry->client == client) {
            return entry;
        }
    }
    return nullptr;
}

// Makes the index big enough for count entries. Doubling and re-filling it
// walks the queue once, which happens only when the number of entries ever
// taken doubles. False, with the index as it was, when the heap cannot give a
// bigger table.
static bool reserveSlots(size_t count) {
    size_t have = slots == nullptr ? 0 : static_cast<size_t>(1) << slotBits;
    if (count <= have) {
        return true;
    }
    unsigned bits = slots == nullptr ? 6 : slotBits + 1;
    TQE **bigger = static_cast<TQE **>(calloc(static_cast<size_t>(1) << bits, sizeof(TQE *)));
    if (bigger == nullptr) {
        return false;
    }
    free(slots);
    slots = bigger;
    slotBits = bits;
    for (TQE *entry = timerQ; entry != nullptr; entry = entry->link) {
        indexAdd(entry);
    }
    return true;
}

static int isPending(const TQE *entry) {
    return entry == timerQ || entry->prev != nullptr;
}

// Behind every entry due at the same moment or earlier. A time strictly
// earlier than the head's goes in front at once; any other is placed by
// walking from both ends at once, a step each: back from the tail past the
// entries due strictly later, forward from the head past those due no later.
// A relay's departures are found at the tail's end at once; a link timer,
// due before a long delay line's departures, at the head's end; the cost is
// the distance from the nearer end.
static void insertPending(TQE *tp) {
    TQE *before = nullptr;  // the entry tp goes behind; null: at the head
    if (timerQ != nullptr && !timerless(&tp->time, &timerQ->time)) {
        TQE *back = timerQTail;
        TQE *ahead = timerQ;  // never later than tp
        // The backward walk stops at the head at the latest, since tp is not
        // earlier than it.
        for (;;) {
            if (!timerless(&tp->time, &back->time)) {
                before = back;
                break;
            }
            back = back->prev;
            TQE *next = ahead->link;
            if (next == nullptr || timerless(&tp->time, &next->time)) {
                before = ahead;
                break;
            }
            ahead = next;
        }
    }
    TQE *after = before == nullptr ? timerQ : before->link;
    tp->prev = before;
    tp->link = after;
    if (before == nullptr) {
        timerQ = tp;
    } else {
        before->link = tp;
    }
    if (after == nullptr) {
        timerQTail = tp;
    } else {
        after->prev = tp;
    }
    indexAdd(tp);
}

static void unlinkPending(TQE *tp) {
    if (tp->prev == nullptr) {
        timerQ = tp->link;
    } else {
        tp->prev->link = tp->link;
    }
    if (tp->link == nullptr) {
        timerQTail = tp->prev;
    } else {
        tp->link->prev = tp->prev;
    }
    tp->link = nullptr;
    tp->prev = nullptr;
    indexRemove(tp);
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
    // Room in the index first, so that either allocation failing leaves
    // every list as it was.
    if (!reserveSlots(entriesTaken + 1)) {
        return nullptr;
    }
    entry = static_cast<TQE *>(calloc(1, sizeof(TQE)));
    if (entry != nullptr) {
        entriesTaken += 1;
    }
    return entry;
}

struct timeval *timer_set(struct timeval *interval, Notify_func func, Notify_client client,
                          int relative) {
    TQE *tp = findClient(client);
    if (tp != nullptr) {
        unlinkPending(tp);
    }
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
        clockNow(&tp->time);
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
    insertPending(tp);
    justSet = tp;
    timer_check();
    handedOut = tp;
    return &tp->interval;
}

static bool (*gathering)(Notify_func) = nullptr;
static bool (*gatheredFlush)() = nullptr;

void timer_set_gathering(bool (*gathers)(Notify_func func), bool (*flush)()) {
    gathering = gathers;
    gatheredFlush = flush;
}

static bool batchWait = false;

void timer_set_batch_wait(bool on) {
    batchWait = on;
}

static bool flushGathered() {
    return gatheredFlush != nullptr && gatheredFlush();
}

// The clock as last read to judge the head, and whether a timer's function
// is running on it: such a function reads the time from here.
static struct timeval judgedAt;
static bool firing = false;
static struct timeval firingDue;  // the running timer's own due time

bool timer_running_due(struct timeval *due) {
    if (firing) {
        *due = firingDue;
    }
    return firing;
}

void timer_now(struct timeval *now) {
    if (firing) {
        *now = judgedAt;
    } else {
        clockNow(now);
    }
}

struct timeval *timer_get(struct timeval *timeout) {
    timer_check();
    // The clock is read again only when the head is not due by the last
    // reading: a pass that fires many timers reads it about once each time
    // the head is found in the future, not once a timer.
    bool read = false;
    while (timerQ != nullptr) {
        struct timeval &now = judgedAt;
        TQE *head = timerQ;
        if (!read || timerless(&now, &head->time)) {
            clockNow(&now);
            read = true;
        }
        if (timerless(&now, &head->time)) {
            // The wait is reckoned after the gathered work is done, on a
            // fresh clock, so that its time does not make the next one late;
            // or, waiting for batches, the ones due meanwhile wait for the
            // next pass and go out together.
            if (flushGathered()) {
                // What was sent may have set or taken timers: the head is
                // read anew.
                if (!batchWait || timerQ == nullptr) {
                    continue;
                }
                clockNow(&now);
                head = timerQ;
                if (!timerless(&now, &head->time)) {
                    timeout->tv_sec = 0;
                    timeout->tv_usec = 0;
                    return timeout;
                }
            }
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
        unlinkPending(head);
        pushFree(head);
        // Read before the function runs: it may reuse this very entry.
        firingDue = head->time;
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
            // The re-arm hands no pointer to a caller: the one the caller
            // holds stays watched.
            TQE *callersEntry = handedOut;
            timer_set(&head->time, func, client, 0);
            handedOut = callersEntry;
        }
        if (gathering != nullptr && !gathering(func)) {
            flushGathered();
        }
        firing = true;
        func(client);
        firing = false;
    }
    flushGathered();
    return nullptr;
}

bool timer_first_due(struct timeval *due) {
    if (timerQ == nullptr) {
        return false;
    }
    *due = timerQ->time;
    return true;
}

int timer_pending() {
    return timerQ != nullptr ? 1 : 0;
}

// Non-zero when entry is pending with a microsecond field out of range.
static int isBroken(const TQE *entry) {
    return entry != nullptr && isPending(entry) &&
           (!(entry->time.tv_usec < 1000000) || !(entry->interval.tv_usec < 1000000));
}

void timer_check() {
    int suspect = isBroken(justSet) || isBroken(handedOut);
    justSet = nullptr;
    if (!suspect) {
        return;
    }
    // Some entry is broken, so this walk aborts. Walking from the head
    // reports the first broken entry in due order, time before period, as a
    // check of the whole queue always has.
    for (TQE *np = timerQ; np != nullptr; np = np->link) {
        assert(np->time.tv_usec < 1000000);
        assert(np->interval.tv_usec < 1000000);
    }
}
