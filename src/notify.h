// The event loop: input handlers on descriptors, signal handlers and timers
// served by one select() loop on one thread.
#ifndef TARVIC_NOTIFY_H
#define TARVIC_NOTIFY_H

#include <sys/time.h>
#include <time.h>

// Opaque value stored with every registration and handed back to its handler;
// for timers it is also the key (one pending timer per client).
typedef unsigned long Notify_client;

typedef enum notify_value : int {
    NOTIFY_DONE = 0,
    NOTIFY_IGNORED = 1,
    NOTIFY_UNEXPECTED = 2
} Notify_value;

typedef enum notify_signal_mode : int { NOTIFY_SYNC = 0, NOTIFY_ASYNC = 1 } Notify_signal_mode;

// Only NOTIFY_OK is ever returned, besides -1 from a failed wait; the fixed
// underlying type lets the enumeration hold that -1.
typedef enum notify_error : int {
    NOTIFY_OK = 0,
    NOTIFY_UNKNOWN_CLIENT = 1,
    NOTIFY_NO_CONDITION = 2,
    NOTIFY_BAD_ITIMER = 3,
    NOTIFY_BAD_SIGNAL = 4,
    NOTIFY_NOT_STARTED = 5,
    NOTIFY_DESTROY_VETOED = 6,
    NOTIFY_INTERNAL_ERROR = 7,
    NOTIFY_SRCH = 8,
    NOTIFY_BADF = 9,
    NOTIFY_NOMEM = 10,
    NOTIFY_INVAL = 11,
    NOTIFY_FUNC_LIMIT = 12
} Notify_error;

typedef Notify_value (*Notify_func)(Notify_client client);
typedef Notify_value (*Notify_func_input)(Notify_client client, int fd);
typedef Notify_value (*Notify_func_signal)(Notify_client client, int sig, Notify_signal_mode when);

// Adds, replaces (keeping the entry's client) or, with a null func, removes
// the input handler of fd. Always returns null. fd outside 0..1023 is refused.
Notify_func_input notify_set_input_func(Notify_client client, Notify_func_input func, int fd);

// Sets the relative (possibly repeating) timer of client; a null value cancels.
// which and ovalue are ignored. Always returns null.
Notify_func notify_set_itimer_func(Notify_client client, Notify_func timer_func, int which,
                                   struct itimerval *value, struct itimerval *ovalue);

// Makes signal_func the handler of sig (1..64; others are refused and return
// null). Returns the function the slot held before.
Notify_func_signal notify_set_signal_func(Notify_client client, Notify_func_signal signal_func,
                                          int sig, Notify_signal_mode when);

// Adds sock to the read (flag 0), write (1) or exception (2) master set.
void notify_set_socket(int sock, int flag);

// Runs the loop until notify_stop; NOTIFY_OK, or -1 when the wait failed.
Notify_error notify_start();

// Ends the loop at the end of its current pass. Safe to call from a signal.
Notify_error notify_stop();

// Makes func run at the end of every pass, just before the loop waits (null:
// nothing). Whatever the pass produced, output above all, can be settled
// there before the process sleeps.
void notify_set_before_wait(void (*func)());

// Waits end this many microseconds before the first timer is due, and the
// loop spins on the clock for the rest, so that the timer runs within a
// microsecond or two of its time and not a wake-up's latency late; 0 (the
// default): no spinning. The cost is the CPU of the spins.
void notify_set_spin_margin(long marginUs);

// The wait to ask of select() for a timeout, so that it does not end late:
// a long one is cut short, and a later wait covers the rest.
void notify_wait_span(const struct timeval *timeout, struct timespec *wait);

// Empties the three master sets the first time it runs.
void check_clr_fd();

#endif
