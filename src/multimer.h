// The timer queue: every pending timer of the process in one list sorted by
// due time, with one timer per client and recycled entries. Setting a timer at
// or near the tail, finding a client's timer and firing the head cost the same
// whatever the number pending.
#ifndef TARVIC_MULTIMER_H
#define TARVIC_MULTIMER_H

#include <sys/time.h>

#include "notify.h"

struct TQE {
    TQE *link;                // next entry of whichever list holds this one
    struct timeval time;      // absolute due time
    struct timeval interval;  // repeat period; zero for a one-shot timer
    Notify_func func;
    Notify_client client;  // key of the timer and argument of func
    TQE *prev;             // previous pending entry; null for the head and when not pending
    TQE *sameSlot;         // next pending entry in the same slot of the client index
};

// Sets, moves or (null interval) cancels the timer of client. relative != 0:
// due at now + *interval; otherwise *interval is the absolute due time.
// Returns the entry's period field, or null when it cancelled or did nothing.
// Write a period through it before the next timer_set: the next call that
// checks the queue verifies it. A write through an older pointer is verified
// only when that entry is set again (a repeating timer's re-arm included).
struct timeval *timer_set(struct timeval *interval, Notify_func func, Notify_client client,
                          int relative);

// Runs every due timer, then writes the time left until the next one into
// *timeout and returns timeout; null (timeout untouched) when none is pending.
struct timeval *timer_get(struct timeval *timeout);

// Work that the timers due in one pass gather to do at once (the sends of
// a batch): flush runs before any timer whose function is not one that
// gathers, so that it sees that work done, and once the due timers are
// done; it says whether it had anything to do. Null functions: nothing is
// gathered.
void timer_set_gathering(bool (*gathers)(Notify_func func), bool (*flush)());

// The due time of the timer whose function is running; false, *due
// untouched, outside one.
bool timer_running_due(struct timeval *due);

// The time by which the running timer was found due, while its function
// runs (a read of the clock saved); else the clock.
void timer_now(struct timeval *now);

// Off, a timer that came due while the gathered work was done runs in the
// same call; on, the call ends there and it waits for the next pass with
// the ones due by then, so that they are gathered together. Off unless
// set: a run that spins for exact departures keeps it off.
void timer_set_batch_wait(bool on);

// The due time of the first pending timer into *due; false when none is.
bool timer_first_due(struct timeval *due);

// 1 while any timer is pending, else 0.
int timer_pending();

// Asserts the time invariants of the pending list: of the entry just set and
// of the one whose period field was handed out last, the only ones that can
// have changed since the last check.
void timer_check();

#endif
