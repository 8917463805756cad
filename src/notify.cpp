#include "notify.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/select.h>

#include "clock.h"
#include "multimer.h"

typedef enum { N_input = 0, N_itimer = 1 } type_t;

typedef struct event_s {
    struct event_s *next;
    Notify_client client;
    Notify_func_input func;
    int fd;
    type_t type;
} event_t;

enum { MAX_SIGNAL = 64 };

static event_t *el = nullptr;
static int max_fd = 0;
static fd_set Readfds, Writefds, Exceptfds;
// Set from signal context and read after every pass.
static volatile sig_atomic_t stop = 0;

static struct {
    Notify_client client;
    Notify_func_signal signal_func;
    Notify_signal_mode when;
} s[MAX_SIGNAL + 1];

// The signals registered here are blocked everywhere but inside the wait, so
// their functions run only while no handler, list change or output call is
// under way. waitMask is the mask the wait runs under: the caller's mask less
// those signals.
static sigset_t registered;
static sigset_t waitMask;
static bool signalsInitialised = false;

static void (*beforeWait)() = nullptr;

void notify_set_before_wait(void (*func)()) {
    beforeWait = func;
}

// The kernel lets any wait of select() or pselect() of a normal task end up
// to a thousandth of its length late (at most 100 ms), whatever the timer
// slack: a second's wait for a departure ends a millisecond late. A long
// wait therefore stops short by that share and a margin for the wake-up,
// and the pass that follows waits out the rest, short enough to be exact.
// That costs one wake-up more for each wait of more than a millisecond.
void notify_wait_span(const struct timeval *timeout, struct timespec *wait) {
    long long us = static_cast<long long>(timeout->tv_sec) * 1000000LL + timeout->tv_usec;
    enum { EXACT_BELOW_US = 2000, WAKE_MARGIN_US = 500 };
    if (us > EXACT_BELOW_US) {
        long long slack = us / 1000;
        if (slack > 100000) {
            slack = 100000;
        }
        us -= slack + WAKE_MARGIN_US;
    }
    wait->tv_sec = static_cast<time_t>(us / 1000000);
    wait->tv_nsec = static_cast<long>(us % 1000000) * 1000;
}

static long spinMarginUs = 0;

void notify_set_spin_margin(long marginUs) {
    spinMarginUs = marginUs > 0 ? marginUs : 0;
}

// The wait of this pass when it spins out its end: the timeout less the
// margin, or none at all when the timer is due within the margin.
static struct timeval shortOfTheMargin(const struct timeval *timeout) {
    long long us = static_cast<long long>(timeout->tv_sec) * 1000000LL + timeout->tv_usec;
    us = us > spinMarginUs ? us - spinMarginUs : 0;
    struct timeval t = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return t;
}

// A wait shorter than this, for a timer, is drawn out to it, unless the
// loop spins: when departures come faster than the machine wakes up, the
// pass that wakes sends all those due by then in one batch. On a virtual
// machine a wait of a few microseconds costs about as much CPU as it lasts
// (arming the timer traps to the host), so at 1 Gbit/s, one datagram every
// 12 us, waking for each kept a core busy. It costs a departure up to this
// much lateness, within what a wake-up from a longer wait costs anyway
// (tens of microseconds); a datagram still never leaves before its time.
enum { COALESCE_US = 20 };

static void drawOutShortWait(struct timeval *wait) {
    if (wait->tv_sec == 0 && wait->tv_usec < COALESCE_US) {
        wait->tv_usec = COALESCE_US;
    }
}

// Only a wait short enough to end on time is spun out: a longer one ends
// well before its time anyway (see notify_wait_span), and the short wait
// of the pass after it is.
static bool spinsThisWait(const struct timeval *timeout) {
    enum { EXACT_WAIT_US = 2000 };
    long long us = static_cast<long long>(timeout->tv_sec) * 1000000LL + timeout->tv_usec;
    return us <= EXACT_WAIT_US + spinMarginUs;
}

// Spins until the first timer is due: the pass that follows runs it on
// time. A timer moved or cancelled meanwhile cannot be, since nothing else
// runs here.
static void spinUntilDue() {
    struct timeval due;
    if (!timer_first_due(&due)) {
        return;
    }
    struct timeval now;
    do {
        clockNow(&now);
    } while (timercmp(&now, &due, <));
}

static bool validFd(int fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

void check_clr_fd() {
    static int cleared = -1;
    if (cleared == -1) {
        FD_ZERO(&Readfds);
        FD_ZERO(&Writefds);
        FD_ZERO(&Exceptfds);
        cleared = 0;
    }
}

// First entry of the given type and descriptor; the client plays no part.
static event_t *search(Notify_client client, int fd, type_t type, event_t **prev) {
    (void)client;
    event_t *before = nullptr;
    for (event_t *e = el; e != nullptr; e = e->next) {
        if (e->type == type && e->fd == fd) {
            *prev = before;
            return e;
        }
        before = e;
    }
    *prev = nullptr;
    return nullptr;
}

static void set_max_fd() {
    max_fd = 0;
    for (event_t *e = el; e != nullptr; e = e->next) {
        if (e->fd > max_fd) {
            max_fd = e->fd;
        }
    }
}

Notify_func_input notify_set_input_func(Notify_client client, Notify_func_input func, int fd) {
    check_clr_fd();
    if (!validFd(fd)) {
        return nullptr;
    }
    event_t *prev = nullptr;
    event_t *entry = search(client, fd, N_input, &prev);
    if (entry != nullptr) {
        if (func != nullptr) {
            entry->func = func;
            return nullptr;
        }
        FD_CLR(fd, &Readfds);
        if (prev != nullptr) {
            prev->next = entry->next;
        } else {
            el = entry->next;
        }
        free(entry);
        set_max_fd();
        return nullptr;
    }
    if (func == nullptr) {
        return nullptr;
    }
    entry = static_cast<event_t *>(malloc(sizeof(event_t)));
    if (entry == nullptr) {
        return nullptr;
    }
    entry->next = el;
    el = entry;
    if (fd > max_fd) {
        max_fd = fd;
    }
    entry->client = client;
    entry->fd = fd;
    entry->type = N_input;
    entry->func = func;
    FD_SET(fd, &Readfds);
    return nullptr;
}

Notify_func notify_set_itimer_func(Notify_client client, Notify_func timer_func, int which,
                                   struct itimerval *value, struct itimerval *ovalue) {
    (void)which;
    (void)ovalue;
    if (value == nullptr) {
        timer_set(nullptr, timer_func, client, 1);
        return nullptr;
    }
    struct timeval *period = timer_set(&value->it_value, timer_func, client, 1);
    if (period != nullptr) {
        *period = value->it_interval;
    }
    return nullptr;
}

static void sig_handler(int sig) {
    if (sig < 1 || sig > MAX_SIGNAL || s[sig].signal_func == nullptr) {
        return;
    }
    // The interrupted code may be about to read errno.
    int savedErrno = errno;
    s[sig].signal_func(s[sig].client, sig, s[sig].when);
    errno = savedErrno;
}

// Recomputed whenever the set of owned signals changes.
static void computeWaitMask() {
    sigprocmask(SIG_BLOCK, nullptr, &waitMask);
    for (int sig = 1; sig <= MAX_SIGNAL; ++sig) {
        if (sigismember(&registered, sig) == 1) {
            sigdelset(&waitMask, sig);
        }
    }
}

// (Re)installs the catching function for every owned signal. No SA_RESTART:
// the wait must end when a signal function has run. Each owned signal blocks
// all the others, including those registered after it, so one signal
// function never interrupts another; signals not owned here (SIGTERM, say)
// still get through, so a long signal function can be cut short from outside.
static void installHandlers() {
    for (int sig = 1; sig <= MAX_SIGNAL; ++sig) {
        if (sigismember(&registered, sig) != 1) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = sig_handler;
        action.sa_mask = registered;
        action.sa_flags = 0;
        sigaction(sig, &action, nullptr);
    }
}

Notify_func_signal notify_set_signal_func(Notify_client client, Notify_func_signal signal_func,
                                          int sig, Notify_signal_mode when) {
    if (sig < 1 || sig > MAX_SIGNAL) {
        return nullptr;
    }
    if (!signalsInitialised) {
        sigemptyset(&registered);
        signalsInitialised = true;
    }
    Notify_func_signal previous = s[sig].signal_func;
    s[sig].client = client;
    s[sig].signal_func = signal_func;
    s[sig].when = when;

    sigaddset(&registered, sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_BLOCK, &only, nullptr);

    installHandlers();
    computeWaitMask();
    return previous;
}

void notify_set_socket(int sock, int flag) {
    check_clr_fd();
    if (!validFd(sock)) {
        return;
    }
    switch (flag) {
        case 0:
            FD_SET(sock, &Readfds);
            break;
        case 1:
            FD_SET(sock, &Writefds);
            break;
        case 2:
            FD_SET(sock, &Exceptfds);
            break;
        default:
            break;
    }
}

Notify_error notify_stop() {
    stop = 1;
    return NOTIFY_OK;
}

// Linux adds a slack of about 50 us to every timed wake-up; the wait is the
// floor of every departure time, so ask for the least slack there is.
static void minimiseTimerSlack() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// Runs the due timers and chooses this pass's wait; the default 100 ms stays
// when no timer is pending and descriptors are watched. True when nothing is
// left to wait for, so that this pass is the last one.
static bool timer_get_pending(struct timeval *timeout, int watched_max_fd) {
    if (timer_get(timeout) == nullptr && watched_max_fd == 0) {
        timeout->tv_sec = 0;
        timeout->tv_usec = 0;
        stop = 1;
        return true;
    }
    return false;
}

// Whether one of the signals owned here waits, blocked, for delivery.
static bool ownedSignalPending() {
    if (!signalsInitialised || sigisemptyset(&registered)) {
        return false;
    }
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (int sig = 1; sig <= MAX_SIGNAL; ++sig) {
        if (sigismember(&registered, sig) == 1 && sigismember(&pending, sig) == 1) {
            return true;
        }
    }
    return false;
}

// pselect() lets a pending signal in only when it has nothing to report, so
// a descriptor readable on every pass would hold the signal back for good.
// Asking the kernel costs a system call, so it is asked only every few
// passes in a row that found something ready: a signal then waits a few
// passes at most.
static bool heldBackSignal(int *readyPasses) {
    enum { PASSES_BETWEEN_CHECKS = 8 };
    *readyPasses += 1;
    if (*readyPasses < PASSES_BETWEEN_CHECKS) {
        return false;
    }
    *readyPasses = 0;
    return ownedSignalPending();
}

static void dispatch(fd_set *readfds, int nfds) {
    // max_fd is read anew each step, since a handler may change it; a
    // descriptor beyond what this wait covered has no fresh result.
    for (int fd = 0; fd <= max_fd && fd < nfds; ++fd) {
        if (!FD_ISSET(fd, readfds)) {
            continue;
        }
        event_t *prev = nullptr;
        event_t *entry = search(0, fd, N_input, &prev);
        if (entry == nullptr) {
            fprintf(stderr, "No handler for fd %d\n", fd);
        } else if (entry->func != nullptr) {
            entry->func(entry->client, fd);
        }
    }
}

Notify_error notify_start() {
    check_clr_fd();
    stop = 0;
    minimiseTimerSlack();
    if (!signalsInitialised) {
        sigemptyset(&registered);
        signalsInitialised = true;
    }
    computeWaitMask();
    int readyPasses = 0;
    for (;;) {
        fd_set readfds = Readfds;
        fd_set writefds = Writefds;
        fd_set exceptfds = Exceptfds;
        struct timeval timeout = {0, 100000};
        int watched_max_fd = max_fd;
        bool lastPass = timer_get_pending(&timeout, watched_max_fd);

        if (beforeWait != nullptr) {
            beforeWait();
        }
        // A stop asked for by a handler needs no wait: it could last until
        // the next timer, long after the end was asked for. A loop with
        // nothing left still makes its last, zero wait.
        if (stop && !lastPass) {
            return NOTIFY_OK;
        }
        int nfds = max_fd + 1;
        struct timespec wait;
        bool spins = spinMarginUs != 0 && timer_pending() != 0 && spinsThisWait(&timeout);
        struct timeval shorter = spins ? shortOfTheMargin(&timeout) : timeout;
        if (spinMarginUs == 0 && timer_pending() != 0 && !lastPass) {
            drawOutShortWait(&shorter);
        }
        notify_wait_span(&shorter, &wait);
        int found = pselect(nfds, &readfds, &writefds, &exceptfds, &wait, &waitMask);
        if (found == 0 && spins) {
            spinUntilDue();
        }
        if (found > 0 && heldBackSignal(&readyPasses)) {
            // Open the mask here, between passes, and count the pass as
            // interrupted.
            sigset_t normal;
            sigprocmask(SIG_SETMASK, &waitMask, &normal);
            sigprocmask(SIG_SETMASK, &normal, nullptr);
            found = -1;
            errno = EINTR;
        } else if (found <= 0) {
            readyPasses = 0;
        }
        if (found < 0) {
            if (errno != EINTR) {
                fprintf(stderr, "Timeout: %lu.%06lu\n", (unsigned long)timeout.tv_sec,
                        (unsigned long)timeout.tv_usec);
                return static_cast<Notify_error>(-1);
            }
        } else if (found > 0 && max_fd >= 0) {
            dispatch(&readfds, nfds);
        }
        if (stop) {
            return NOTIFY_OK;
        }
    }
}
