// The event loop with real pipes and real signals: input registration and
// dispatch, the single poll, failed waits, signal delivery inside the wait
// only, and relative timers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventsupport.h"
#include "multimer.h"
#include "notify.h"
#include "testsupport.h"

namespace {

// ---- what the handlers saw ----

struct InputCall {
    Notify_client client;
    int fd;
    int which;  // 1 for onInput, 2 for onInputOther
};
// Filled in the order the loop calls the handlers. Several tests run the loop more than once and
// clear this in between, so that each run is judged by its own calls.
std::vector<InputCall> inputCalls;

// The descriptor of each input call, in the order made.
std::vector<int> inputFds() {
    std::vector<int> fds;
    for (const InputCall &call : inputCalls) {
        fds.push_back(call.fd);
    }
    return fds;
}

// The same with the client that each call was made for.
using Dispatch = std::pair<int, Notify_client>;
// The descriptor comes first and the client second, the reverse of InputCall's fields; expected
// lists in the tests are written {fd, client}.
std::vector<Dispatch> inputDispatches() {
    std::vector<Dispatch> got;
    for (const InputCall &call : inputCalls) {
        got.emplace_back(call.fd, call.client);
    }
    return got;
}
// Tests store lambdas here that hold references to their own locals, so a hook must not outlive
// the test body or the loop pass that set it.
std::function<void(Notify_client, int)> inputHook;

// Non-zero while an input handler or a timer function of a test runs.
volatile sig_atomic_t inCode = 0;

// Shared body of onInput and onInputOther. The call is stored before the hook runs, so a hook that
// looks at inputCalls already finds the current call in it. inCode covers the hook too, which lets
// a signal function tell whether it broke into handler code.
Notify_value recordInput(Notify_client client, int fd, int which) {
    inCode = 1;
    inputCalls.push_back({client, fd, which});
    if (inputHook) {
        inputHook(client, fd);
    }
    inCode = 0;
    return NOTIFY_DONE;
}

Notify_value onInput(Notify_client client, int fd) {
    return recordInput(client, fd, 1);
}

// Does the same as onInput under a second address, so that the recorded 2 proves which of two
// registered functions the loop ran.
Notify_value onInputOther(Notify_client client, int fd) {
    return recordInput(client, fd, 2);
}

// Runs no hook and leaves the byte in the pipe. The descriptor therefore stays readable, and a
// second loop run in the same test is ended by the same handler without another feed().
Notify_value onInputAndStop(Notify_client client, int fd) {
    inputCalls.push_back({client, fd, 1});
    notify_stop();
    return NOTIFY_DONE;
}

// Only counts: for a descriptor that stays readable pass after pass.
long inputCount = 0;
// Keeps no InputCall, since a descriptor that is never drained may be dispatched a great many
// times before the loop ends.
Notify_value countInput(Notify_client, int) {
    inputCount += 1;
    return NOTIFY_DONE;
}

// Serves clearFd(), which needs some function that is not null to register for a moment.
Notify_value ignoreInput(Notify_client, int) {
    return NOTIFY_DONE;
}

struct TimerCall {
    Notify_client client;
    struct timeval at;
};
std::vector<TimerCall> timerCalls;
std::function<void(Notify_client)> timerHook;

// Like recordInput(), stores the call before running the hook: on the third firing a hook sees
// timerCalls.size() == 3.
Notify_value onTimer(Notify_client client) {
    inCode = 1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    timerCalls.push_back({client, now});
    if (timerHook) {
        timerHook(client);
    }
    inCode = 0;
    return NOTIFY_DONE;
}

// Goes through onTimer() first, so the firing is recorded and the hook has run by the time the
// loop is told to stop.
Notify_value onTimerAndStop(Notify_client client) {
    onTimer(client);
    notify_stop();
    return NOTIFY_DONE;
}

// Signal functions record into fixed storage: they run in signal context.
struct SignalCall {
    Notify_client client;
    int sig;
    Notify_signal_mode mode;
    int which;        // 1 for onSignal, 2 for onSignalOther
    int duringCode;   // inCode when it ran
    int nestedDepth;  // signal functions already running when it began
    // Compared with mainThread_ to show that the loop's own thread ran the function, not a helper
    // thread.
    pthread_t thread;
};
// Calls past the sixteenth are still counted in signalCount but not stored, so an index into
// signalCalls must stay below both numbers.
constexpr int kMaxSignalCalls = 16;
SignalCall signalCalls[kMaxSignalCalls];
volatile sig_atomic_t signalCount = 0;
volatile sig_atomic_t signalDepth = 0;
volatile sig_atomic_t stopInSignal = 0;
// A bare function pointer, not a std::function like the other hooks, because it is read and called
// in signal context. The pointer itself is volatile, not what it points to.
void (*volatile signalHook)(int sig) = nullptr;

// Records one call, then runs the hook, then stops the loop if asked. The count goes up before the
// hook runs, so a hook reading signalCount during the first signal gets 1. Should another signal
// function break in during the hook, it would find signalDepth at 1 and store that as its
// nestedDepth.
void recordSignal(Notify_client client, int sig, Notify_signal_mode mode, int which) {
    int depth = signalDepth;
    signalDepth = depth + 1;
    int n = signalCount;
    if (n < kMaxSignalCalls) {
        signalCalls[n] = {client, sig, mode, which, inCode, depth, pthread_self()};
    }
    signalCount = n + 1;
    // Copied once, so that the null test and the call use the same value of the volatile pointer.
    void (*hook)(int) = signalHook;
    if (hook != nullptr) {
        hook(sig);
    }
    if (stopInSignal) {
        notify_stop();
    }
    // Puts back the depth found on entry rather than 0, so a nested call returning would leave the
    // outer call's depth right.
    signalDepth = depth;
}

Notify_value onSignal(Notify_client client, int sig, Notify_signal_mode mode) {
    recordSignal(client, sig, mode, 1);
    return NOTIFY_DONE;
}

Notify_value onSignalOther(Notify_client client, int sig, Notify_signal_mode mode) {
    recordSignal(client, sig, mode, 2);
    return NOTIFY_DONE;
}

// Set when the watchdog of runLoop() had to end the loop.
volatile sig_atomic_t watchdogFired = 0;

// The reading end r becomes -1 once closeReadEnd() has closed it; w stays open until TearDown().
struct Pipe {
    int r;
    int w;
};

// Runs fn with every signal blocked in the calling thread, so a thread that
// fn starts inherits a mask that leaves every signal to the loop's thread.
template <typename Fn>
void withSignalsBlocked(Fn fn) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    fn();
    // The mask belongs to the calling thread alone: threads started by fn keep everything blocked
    // after this restores the caller.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Handlers, timers and signal functions are registered for the whole process, so they would leak
// from one test into the next. The helpers note each descriptor, client, signal and pipe they are
// given, and TearDown() undoes them from those lists. A test that registers something directly
// must note it through a helper, as useSignal() does, or remove it itself.
class Notifier : public ::testing::Test {
   protected:
    void SetUp() override {
        testsupport::useRealClock();
        // A leftover timer would keep this test's loop running or fire in it. A fatal failure here
        // makes gtest skip the test body.
        ASSERT_EQ(timer_pending(), 0) << "an earlier test left a timer pending";
        // With a null set this only reads the current mask, which TearDown() puts back.
        sigprocmask(SIG_SETMASK, nullptr, &savedMask_);
        inputCalls.clear();
        inputHook = nullptr;
        timerCalls.clear();
        timerHook = nullptr;
        inCode = 0;
        signalCount = 0;
        signalDepth = 0;
        stopInSignal = 0;
        signalHook = nullptr;
        watchdogFired = 0;
        inputCount = 0;
        mainThread_ = pthread_self();
    }

    void TearDown() override {
        // The hooks go first: they may refer to locals of the test body, which no longer exist.
        inputHook = nullptr;
        timerHook = nullptr;
        signalHook = nullptr;
        for (int fd : fds_) {
            clearFd(fd);
        }
        for (Notify_client client : timerClients_) {
            // A null delay cancels. The timer may have been set with another function, such as
            // onTimerAndStop, so the cancel relies on the client alone; the timer_pending() check
            // at the end shows whether one was left.
            timer_set(nullptr, onTimer, client, 0);
        }
        eventsupport::scrubFreeTimers(timerClients_.size() + 16);
        for (int sig : signals_) {
            notify_set_signal_func(0, nullptr, sig, NOTIFY_SYNC);
        }
        // Unblocks what this test registered; a signal still pending meets a
        // slot without a function and does nothing.
        sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
        for (const Pipe &p : pipes_) {
            // An end closed by closeReadEnd() is skipped. Its number may have been given out again
            // since, and closing it twice would close somebody else's descriptor.
            if (p.r >= 0) {
                close(p.r);
            }
            close(p.w);
        }
        testsupport::useRealClock();
        EXPECT_EQ(timer_pending(), 0);
    }

    // Non-blocking ends are what let drain() finish. The pipe is returned by value, so a caller's
    // copy keeps the old number after closeReadEnd().
    Pipe makePipe() {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        pipes_.push_back({ends[0], ends[1]});
        return pipes_.back();
    }

    // Pipes ordered by their reading descriptor, lowest first.
    std::vector<Pipe> makePipes(size_t n) {
        std::vector<Pipe> made;
        for (size_t i = 0; i < n; ++i) {
            made.push_back(makePipe());
        }
        // The kernel hands out the lowest free number, so gaps left by earlier closes can make a
        // later pipe get a lower descriptor. Tests that reason about order or about the highest
        // descriptor need p[0].r < p[1].r < p[2].r.
        std::sort(made.begin(), made.end(), [](const Pipe &a, const Pipe &b) { return a.r < b.r; });
        return made;
    }

    // Closes the descriptor but leaves its handler registered, which is how a test makes the
    // loop's wait fail.
    void closeReadEnd(int fd) {
        for (Pipe &p : pipes_) {
            if (p.r == fd) {
                close(p.r);
                p.r = -1;
            }
        }
    }

    static void feed(const Pipe &p) {
        ASSERT_EQ(write(p.w, "x", 1), 1);
    }

    static void drain(int fd) {
        char buf[256];
        // Ends when the empty non-blocking pipe makes read() return -1, or 0 if the writing end
        // were closed.
        while (read(fd, buf, sizeof buf) > 0) {
        }
    }

    // The descriptor is noted before it is registered, so TearDown() clears it whatever happens. A
    // null result is expected even when a handler is already there. Noting the same descriptor
    // twice only means it is cleared twice.
    void setInput(Notify_client client, Notify_func_input func, int fd) {
        fds_.push_back(fd);
        EXPECT_EQ(notify_set_input_func(client, func, fd), nullptr);
    }

    // Registering and then removing a handler is the one way to take a
    // descriptor out of the read set again.
    static void clearFd(int fd) {
        // Client 0 will do for a handler registered under another client, because removal goes by
        // descriptor.
        notify_set_input_func(0, ignoreInput, fd);
        notify_set_input_func(0, nullptr, fd);
    }

    void setSocket(int fd, int flag) {
        fds_.push_back(fd);
        notify_set_socket(fd, flag);
    }

    // Splits the delay into seconds and microseconds: 1234567 becomes {1, 234567}. It is counted
    // from the current clock, so a test that sets the clock must do so before this call.
    void setTimerIn(Notify_client client, long usec, Notify_func func) {
        timerClients_.push_back(client);
        struct timeval delay = {usec / 1000000, usec % 1000000};
        ASSERT_NE(timer_set(&delay, func, client, 1), nullptr);
    }

    // A null value cancels the client's timer. The previous function is returned for the test to
    // check.
    Notify_func setItimer(Notify_client client, struct itimerval *value,
                          struct itimerval *ovalue = nullptr) {
        timerClients_.push_back(client);
        return notify_set_itimer_func(client, onTimer, ITIMER_REAL, value, ovalue);
    }

    // Only notes the signal for TearDown(). The tests call notify_set_signal_func() themselves,
    // since its result is part of what they check.
    void useSignal(int sig) {
        signals_.push_back(sig);
    }

    // The loop under a watchdog that ends it after a few seconds. The
    // watchdog is a thread, not a signal: a loop that never truly waits would
    // hold a signal back.
    Notify_error runLoop() {
        std::mutex lock;
        std::condition_variable wake;
        bool done = false;
        std::thread guard;
        // The tests send signals with kill() to the whole process, and the kernel may pick any
        // thread that does not block them. The watchdog must not be such a thread.
        withSignalsBlocked([&] {
            guard = std::thread([&] {
                std::unique_lock<std::mutex> held(lock);
                // False only if three seconds pass with done still unset. A timer meant to end the
                // loop has to be shorter than that; the longest in these tests is 2 s.
                if (!wake.wait_for(held, std::chrono::seconds(3), [&] { return done; })) {
                    watchdogFired = 1;
                    notify_stop();
                }
            });
        });
        Notify_error result = notify_start();
        {
            // Set under the lock, so the watchdog cannot check done, find it false and then miss
            // the wake-up.
            std::lock_guard<std::mutex> held(lock);
            done = true;
        }
        wake.notify_all();
        // The watchdog uses this function's locals by reference, so it has to be finished before
        // they go. Joining also settles watchdogFired before it is checked.
        guard.join();
        EXPECT_EQ(watchdogFired, 0) << "the loop did not end by itself";
        // A later runLoop() in the same test must not be blamed for this one.
        watchdogFired = 0;
        return result;
    }

    // The loop, which must end by itself with NOTIFY_OK; returns what it
    // printed on standard error meanwhile.
    std::string loopErrors() {
        testsupport::StreamCapture err(stderr);
        EXPECT_EQ(runLoop(), NOTIFY_OK);
        return err.finish();
    }

    pthread_t mainThread_;

   private:
    sigset_t savedMask_;
    std::vector<Pipe> pipes_;
    std::vector<int> fds_;
    std::vector<Notify_client> timerClients_;
    std::vector<int> signals_;
};

// Must match the loop's message to the letter, since the tests compare the whole of standard
// error.
std::string noHandlerLine(int fd) {
    return "No handler for fd " + std::to_string(fd) + "\n";
}

// ---- input handlers ----

TEST_F(Notifier, ReadableDescriptorsAreDispatchedInAscendingOrderWithTheirClients) {
    std::vector<Pipe> p = makePipes(3);
    // Registered as highest, lowest, middle, so that dispatch in order of registration would not
    // pass for ascending order.
    setInput(30, onInput, p[2].r);
    setInput(10, onInput, p[0].r);
    setInput(20, onInput, p[1].r);
    for (const Pipe &each : p) {
        feed(each);
    }
    // The lowest stops the loop; the rest of its pass still runs.
    inputHook = [&](Notify_client, int fd) {
        // Without this the unread bytes would make the descriptors ready again on a further pass.
        drain(fd);
        if (fd == p[0].r) {
            notify_stop();
        }
    };
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    EXPECT_EQ(inputDispatches(), (std::vector<Dispatch>{{p[0].r, 10}, {p[1].r, 20}, {p[2].r, 30}}));
}

TEST_F(Notifier, ReplacingAHandlerKeepsItsClientAndMakesNoSecondEntry) {
    std::vector<Pipe> p = makePipes(2);
    setInput(11, onInput, p[0].r);
    setInput(22, onInputOther, p[0].r);
    setInput(5, onInputAndStop, p[1].r);
    feed(p[0]);
    feed(p[1]);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    ASSERT_EQ(inputCalls.size(), 2u);
    EXPECT_EQ(inputCalls[0].fd, p[0].r);
    EXPECT_EQ(inputCalls[0].which, 2) << "the new function runs";
    EXPECT_EQ(inputCalls[0].client, 11u) << "with the client of the first registration";

    // One removal leaves no handler behind: put the descriptor back in the
    // read set and it is reported as having none.
    EXPECT_EQ(notify_set_input_func(22, nullptr, p[0].r), nullptr);
    // The byte in p[0] was never read, so it is still readable here. Had the second registration
    // made a second entry, one would have survived the removal and been called instead of the line
    // being printed.
    setSocket(p[0].r, 0);
    inputCalls.clear();
    EXPECT_EQ(loopErrors(), noHandlerLine(p[0].r));
    EXPECT_EQ(inputFds(), std::vector<int>{p[1].r});
}

TEST_F(Notifier, RemovalWorksWithAnyClient) {
    // The handler belongs to client 7, so only the first of these is its own; ~0UL is the largest
    // value the type holds.
    const Notify_client removers[] = {7, 8, 0, ~0UL};
    for (Notify_client remover : removers) {
        SCOPED_TRACE(remover);
        std::vector<Pipe> p = makePipes(2);
        setInput(7, onInput, p[0].r);
        setInput(1, onInputAndStop, p[1].r);
        feed(p[0]);
        feed(p[1]);
        EXPECT_EQ(notify_set_input_func(remover, nullptr, p[0].r), nullptr);
        inputCalls.clear();
        // Gone from the read set too: not even reported.
        EXPECT_EQ(loopErrors(), "");
        EXPECT_EQ(inputFds(), std::vector<int>{p[1].r});
        // Takes out the handler that ends the loop, so the next round starts with none registered.
        notify_set_input_func(0, nullptr, p[1].r);
    }
}

TEST_F(Notifier, RemovingADescriptorWithoutHandlerChangesNothing) {
    std::vector<Pipe> p = makePipes(3);
    setInput(8, onInputAndStop, p[1].r);
    // One descriptor below the registered one, one above it, and both ends of the range when
    // FD_SETSIZE is 1024.
    for (int fd : {p[0].r, p[2].r, 0, 1023}) {
        EXPECT_EQ(notify_set_input_func(8, nullptr, fd), nullptr);
    }
    for (const Pipe &each : p) {
        feed(each);
    }
    EXPECT_EQ(loopErrors(), "");
    EXPECT_EQ(inputDispatches(), (std::vector<Dispatch>{{p[1].r, 8}}));
}

TEST_F(Notifier, DescriptorInReadSetWithoutHandlerIsReportedOnEveryPass) {
    std::vector<Pipe> p = makePipes(3);
    setInput(1, onInput, p[0].r);
    // Never fed. As the highest handler it stretches the wait over p[1], which has none.
    setInput(3, onInput, p[2].r);
    setSocket(p[1].r, 0);
    feed(p[0]);
    feed(p[1]);
    int passes = 0;
    inputHook = [&](Notify_client, int fd) {
        // p[0] is not drained, so every pass calls this. On the third pass the stop comes before
        // p[1] is looked at, yet the pass is finished, which makes three lines and not two.
        if (fd == p[0].r && ++passes == 3) {
            notify_stop();
        }
    };
    std::string line = noHandlerLine(p[1].r);
    EXPECT_EQ(loopErrors(), line + line + line);
    EXPECT_EQ(passes, 3);
}

TEST_F(Notifier, RemovingTheHighestHandlerStopsWaitingAboveTheNextHighest) {
    std::vector<Pipe> p = makePipes(3);
    setInput(1, onInputAndStop, p[0].r);
    // Never readable; it is here only to be the highest handler, above p[1], in the first run.
    setInput(3, onInput, p[2].r);
    setSocket(p[1].r, 0);
    feed(p[0]);
    feed(p[1]);
    EXPECT_EQ(loopErrors(), noHandlerLine(p[1].r));

    // Now the highest handler is below the descriptor that has none, so the
    // wait no longer covers it.
    EXPECT_EQ(notify_set_input_func(3, nullptr, p[2].r), nullptr);
    inputCalls.clear();
    EXPECT_EQ(loopErrors(), "");
    EXPECT_EQ(inputFds(), std::vector<int>{p[0].r});
}

TEST_F(Notifier, HandlerRemovedEarlierInThePassIsReportedForThatPass) {
    std::vector<Pipe> p = makePipes(3);
    setInput(1, onInput, p[0].r);
    setInput(2, onInput, p[1].r);
    setInput(3, onInput, p[2].r);
    feed(p[0]);
    feed(p[1]);
    int passes = 0;
    inputHook = [&](Notify_client, int fd) {
        if (fd != p[0].r) {
            return;
        }
        // p[0] stays readable. In pass 1 the wait has already found p[1] readable when its handler
        // goes, so it is reported once. In pass 2 it has left the read set, and p[0] stops the
        // loop.
        if (++passes == 1) {
            notify_set_input_func(0, nullptr, p[1].r);
        } else {
            notify_stop();
        }
    };
    EXPECT_EQ(loopErrors(), noHandlerLine(p[1].r));
    EXPECT_EQ(passes, 2);
    for (const InputCall &call : inputCalls) {
        EXPECT_NE(call.fd, p[1].r);
    }
}

TEST_F(Notifier, SetSocketAddsToTheReadSetOnlyForFlagZero) {
    struct Case {
        int flag;
        bool reported;
    };
    // Flags 1 and 2 fill the write and exception sets, which nothing can
    // empty again; they stay out of a test that shares its process.
    const Case cases[] = {{0, true}, {3, false}, {-1, false}, {4, false}, {1000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        std::vector<Pipe> p = makePipes(3);
        setInput(1, onInputAndStop, p[0].r);
        // Keeps p[1] below the highest handler. Without it no flag could lead to a report, and the
        // zero case would fail.
        setInput(3, onInput, p[2].r);
        setSocket(p[1].r, c.flag);
        feed(p[0]);
        feed(p[1]);
        EXPECT_EQ(loopErrors(), c.reported ? noHandlerLine(p[1].r) : "");
        // Includes p[1], which may be in the read set without a handler and would be reported
        // again in the next round.
        for (const Pipe &each : p) {
            clearFd(each.r);
        }
    }
}

TEST_F(Notifier, OutOfRangeDescriptorsAreRefused) {
    // FD_SETSIZE is the first number that does not fit an fd_set; setting a bit for it would write
    // past the set.
    const int bad[] = {-1, -1000, INT_MIN, FD_SETSIZE, FD_SETSIZE + 1, 100000, INT_MAX};
    for (int fd : bad) {
        EXPECT_EQ(notify_set_input_func(4, onInput, fd), nullptr);
        for (int flag = 0; flag <= 2; ++flag) {
            notify_set_socket(fd, flag);
        }
    }
    // Nothing was registered, so the loop polls once and returns.
    EXPECT_EQ(loopErrors(), "");
    EXPECT_TRUE(inputCalls.empty());
    for (int fd : bad) {
        EXPECT_EQ(notify_set_input_func(4, nullptr, fd), nullptr);
    }
}

// ---- the loop's passes ----

TEST_F(Notifier, WithoutTimersAndWithNothingAboveStdinTheLoopPollsOnce) {
    struct Case {
        const char *what;
        bool handler;      // input handler on descriptor 0
        bool readSetOnly;  // descriptor 0 in the read set without a handler
        bool data;
        size_t calls;
        bool reported;
    };
    const Case cases[] = {
        {"nothing registered", false, false, true, 0, false},
        {"handler, nothing to read", true, false, false, 0, false},
        {"handler, input waiting", true, false, true, 1, false},
        {"read set only, input waiting", false, true, true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pipe in = makePipe();
        int savedStdin = dup(STDIN_FILENO);
        ASSERT_GE(savedStdin, 0);
        // The pipe takes the place of standard input, because descriptor 0 is the highest one that
        // still leaves the loop with a single poll.
        ASSERT_EQ(dup2(in.r, STDIN_FILENO), STDIN_FILENO);
        if (c.handler) {
            setInput(6, onInput, STDIN_FILENO);
        }
        if (c.readSetOnly) {
            setSocket(STDIN_FILENO, 0);
        }
        if (c.data) {
            feed(in);
        }
        inputCalls.clear();
        // The handler leaves the input unread: a second pass would see it again.
        EXPECT_EQ(loopErrors(), c.reported ? noHandlerLine(0) : "");
        EXPECT_EQ(inputCalls.size(), c.calls);
        for (const InputCall &call : inputCalls) {
            EXPECT_EQ(call.fd, 0);
            EXPECT_EQ(call.client, 6u);
        }
        // Taken out of the read set before the real standard input comes back, so the loop does
        // not go on watching it.
        clearFd(STDIN_FILENO);
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
    }
}

TEST_F(Notifier, RemovingTheLastHandlerBringsBackTheSinglePoll) {
    std::vector<Pipe> p = makePipes(2);
    setInput(1, onInput, p[0].r);
    setInput(2, onInput, p[1].r);
    // The higher one goes first, so the highest handler has to fall to p[0] and then to none. If
    // it stuck at either, the loop would wait on and the watchdog would end it.
    notify_set_input_func(0, nullptr, p[1].r);
    notify_set_input_func(0, nullptr, p[0].r);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    EXPECT_TRUE(inputCalls.empty());
}

TEST_F(Notifier, PendingTimerKeepsTheLoopRunningWithoutDescriptors) {
    setTimerIn(40, 20000, onTimerAndStop);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    ASSERT_EQ(timerCalls.size(), 1u);
    EXPECT_EQ(timerCalls[0].client, 40u);
}

TEST_F(Notifier, HandlerAboveStdinKeepsTheLoopWaitingForInput) {
    Pipe p = makePipe();
    setInput(9, onInputAndStop, p.r);
    std::thread writer;
    withSignalsBlocked([&] {
        writer = std::thread([&] {
            // The failed-wait test shows a default wait of 0.1 s, so at 0.15 s at least one wait
            // must run out with nothing ready and the loop must go on.
            usleep(150000);  // longer than the default wait
            feed(p);
        });
    });
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    writer.join();
    EXPECT_EQ(inputFds(), std::vector<int>{p.r});
}

TEST_F(Notifier, StopBeforeStartHasNoEffect) {
    Pipe p = makePipe();
    setInput(1, onInput, p.r);
    // Had the early stop been remembered, the loop would end before this timer fired. The pipe is
    // never fed, so nothing else ends it.
    setTimerIn(41, 30000, onTimerAndStop);
    EXPECT_EQ(notify_stop(), NOTIFY_OK);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    EXPECT_EQ(timerCalls.size(), 1u) << "the loop ran until the timer stopped it";
}

TEST_F(Notifier, FailedWaitReportsItsTimeoutAndKeepsTheRegistrations) {
    struct Case {
        const char *what;
        bool timer;
        const char *line;
    };
    const Case cases[] = {
        {"no timer: the default wait", false, "Timeout: 0.100000\n"},
        {"a timer 1.234567 s ahead", true, "Timeout: 1.234567\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.timer) {
            // Both starts must print exactly 1.234567, so the clock may not move between setting
            // the timer and the second run.
            testsupport::setClock(1000, 500000);
            setTimerIn(42, 1234567, onTimer);
        }
        Pipe p = makePipe();
        int fd = p.r;
        setInput(1, onInput, fd);
        testsupport::StreamCapture err(stderr);  // before the close: it takes a descriptor
        closeReadEnd(fd);
        // Waiting on a closed descriptor fails with EBADF, and the loop hands the failure back
        // instead of trying again.
        EXPECT_EQ(runLoop(), -1);
        // Still registered, so a second start fails alike.
        EXPECT_EQ(runLoop(), -1);
        EXPECT_EQ(err.finish(), std::string(c.line) + c.line);
        EXPECT_TRUE(inputCalls.empty());
        EXPECT_TRUE(timerCalls.empty());
        notify_set_input_func(0, nullptr, fd);
        timer_set(nullptr, onTimer, 42, 0);
        testsupport::useRealClock();
    }
}

TEST_F(Notifier, LoopAsksForTheLeastTimerSlack) {
    int before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // An earlier test's loop in this thread may have left the slack at 1 ns. Raising it to 50000
    // ns first means the 1 read below was set by this run.
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL), 0);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0UL, 0UL, 0UL);
}

// ---- signals ----

TEST_F(Notifier, SignalRegistrationReturnsThePreviousFunction) {
    const int sigs[] = {SIGUSR1, SIGUSR2, SIGRTMAX};
    for (int sig : sigs) {
        SCOPED_TRACE(sig);
        useSignal(sig);
        EXPECT_EQ(notify_set_signal_func(1, onSignal, sig, NOTIFY_SYNC), nullptr);
        EXPECT_EQ(notify_set_signal_func(2, onSignalOther, sig, NOTIFY_ASYNC), onSignal);

        // The second registration's client, function and mode are the ones used.
        signalCount = 0;
        stopInSignal = 1;
        // Sent from inside the loop, when the signal function is in place and the loop will wait
        // again.
        timerHook = [sig](Notify_client) { kill(getpid(), sig); };
        setTimerIn(43, 0, onTimer);
        EXPECT_EQ(runLoop(), NOTIFY_OK);
        ASSERT_EQ(signalCount, 1);
        EXPECT_EQ(signalCalls[0].which, 2);
        EXPECT_EQ(signalCalls[0].client, 2u);
        EXPECT_EQ(signalCalls[0].sig, sig);
        EXPECT_EQ(signalCalls[0].mode, NOTIFY_ASYNC);

        EXPECT_EQ(notify_set_signal_func(0, nullptr, sig, NOTIFY_SYNC), onSignalOther);
        // The second removal finds nothing, so the first one did empty the slot.
        EXPECT_EQ(notify_set_signal_func(0, nullptr, sig, NOTIFY_SYNC), nullptr);
    }
}

TEST_F(Notifier, OutOfRangeSignalNumbersAreRefused) {
    // Linux numbers its signals from 1 to 64, so 0 and 65 are the nearest on either side.
    const int bad[] = {-1, 0, 65, 1000, INT_MIN, INT_MAX};
    for (int sig : bad) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(notify_set_signal_func(1, onSignal, sig, NOTIFY_SYNC), nullptr);
        EXPECT_EQ(notify_set_signal_func(2, onSignalOther, sig, NOTIFY_ASYNC), nullptr)
            << "nothing was stored";
    }
    // The loop still runs normally afterwards.
    setTimerIn(44, 0, onTimerAndStop);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    EXPECT_EQ(timerCalls.size(), 1u);
}

enum class Raiser { TimerFunction, InputHandler };

// kill() to itself from code the loop runs: a signal that were not blocked
// would run its function before kill() returned.
TEST_F(Notifier, SignalRaisedOutsideTheWaitWaitsForTheNextWait) {
    const Raiser raisers[] = {Raiser::TimerFunction, Raiser::InputHandler};
    for (Raiser raiser : raisers) {
        SCOPED_TRACE(raiser == Raiser::TimerFunction ? "from a timer function"
                                                     : "from an input handler");
        useSignal(SIGUSR2);
        notify_set_signal_func(12, onSignal, SIGUSR2, NOTIFY_ASYNC);
        signalCount = 0;
        stopInSignal = 1;
        // Stays -1 if the signal is never raised, so the later check for 0 also shows that raise()
        // ran.
        int countAfterKill = -1;
        auto raise = [&] {
            kill(getpid(), SIGUSR2);
            countAfterKill = signalCount;
        };
        Pipe p = makePipe();
        if (raiser == Raiser::TimerFunction) {
            setInput(1, onInput, p.r);  // so that the loop has something to wait on
            timerHook = [&](Notify_client) { raise(); };
            setTimerIn(45, 0, onTimer);
        } else {
            setInput(1, onInput, p.r);
            inputHook = [&](Notify_client, int fd) {
                // Otherwise the descriptor would be dispatched again and a second signal sent.
                drain(fd);
                raise();
            };
            feed(p);
        }
        EXPECT_EQ(runLoop(), NOTIFY_OK);
        EXPECT_EQ(countAfterKill, 0) << "delivered outside the wait";
        ASSERT_EQ(signalCount, 1);
        EXPECT_EQ(signalCalls[0].duringCode, 0);
        EXPECT_EQ(signalCalls[0].client, 12u);
        EXPECT_EQ(signalCalls[0].sig, SIGUSR2);
        EXPECT_EQ(signalCalls[0].mode, NOTIFY_ASYNC);
        // Both hooks refer to raise and countAfterKill, which end with this round.
        timerHook = nullptr;
        inputHook = nullptr;
        notify_set_input_func(0, nullptr, p.r);
    }
}

enum class Sender { Thread, ChildProcess };

TEST_F(Notifier, SignalDuringTheWaitRunsItsFunctionOnceAndIsNoFailure) {
    struct Case {
        const char *what;
        Sender sender;
        bool stopInFunction;
    };
    const Case cases[] = {
        {"thread, function stops the loop", Sender::Thread, true},
        {"child process, function stops the loop", Sender::ChildProcess, true},
        {"thread, loop goes on", Sender::Thread, false},
        {"child process, loop goes on", Sender::ChildProcess, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        useSignal(SIGUSR1);
        notify_set_signal_func(13, onSignal, SIGUSR1, NOTIFY_SYNC);
        signalCount = 0;
        stopInSignal = c.stopInFunction ? 1 : 0;
        timerCalls.clear();
        // Keeps the loop waiting; when the function does not stop the loop,
        // this timer does, later.
        setTimerIn(46, c.stopInFunction ? 2000000 : 300000, onTimerAndStop);

        std::thread sender;
        pid_t child = -1;
        if (c.sender == Sender::Thread) {
            withSignalsBlocked([&] {
                sender = std::thread([] {
                    usleep(30000);
                    kill(getpid(), SIGUSR1);
                });
            });
        } else {
            pid_t parent = getpid();
            // Done before runLoop() starts its watchdog, while no helper thread of this test is
            // running.
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                usleep(30000);
                kill(parent, SIGUSR1);
                // Leaves at once, without running the parent's exit handlers or flushing its
                // copied output buffers a second time.
                _exit(0);
            }
        }
        std::string errors = loopErrors();
        if (sender.joinable()) {
            sender.join();
        }
        if (child > 0) {
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
        }
        // The signal breaks off the wait, which must not be taken for a failed wait and printed as
        // a timeout.
        EXPECT_EQ(errors, "");
        ASSERT_EQ(signalCount, 1);
        EXPECT_TRUE(pthread_equal(signalCalls[0].thread, mainThread_));
        EXPECT_EQ(signalCalls[0].duringCode, 0);
        EXPECT_EQ(signalCalls[0].client, 13u);
        EXPECT_EQ(signalCalls[0].sig, SIGUSR1);
        EXPECT_EQ(signalCalls[0].mode, NOTIFY_SYNC);
        EXPECT_EQ(timerCalls.size(), c.stopInFunction ? 0u : 1u);
        // When the function stopped the loop, the 2 s timer is still pending and would fire in a
        // later round.
        timer_set(nullptr, onTimer, 46, 0);
    }
}

// pselect() lets a pending signal in only when it has nothing to report, so
// with a descriptor that is readable on every pass the loop has to open the
// mask some other way.
TEST_F(Notifier, SignalIsDeliveredWhileADescriptorStaysReadable) {
    useSignal(SIGUSR1);
    notify_set_signal_func(14, onSignal, SIGUSR1, NOTIFY_SYNC);
    stopInSignal = 1;
    Pipe p = makePipe();
    setInput(1, countInput, p.r);
    // Fed once and never drained, so every wait from here on has something to report.
    feed(p);  // never read
    std::thread sender;
    withSignalsBlocked([&] {
        sender = std::thread([] {
            usleep(30000);
            kill(getpid(), SIGUSR1);
        });
    });
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    sender.join();
    EXPECT_GT(inputCount, 0);
    ASSERT_EQ(signalCount, 1) << "held back for as long as the descriptor was readable";
    EXPECT_EQ(signalCalls[0].duringCode, 0);
    EXPECT_EQ(signalCalls[0].client, 14u);
}

int secondSignal = 0;
// The -1 also works as a guard: raiseSecond() sends the second signal only while this is still
// negative.
int countWhenSecondSent = -1;
// The first signal's function sends the second; the second's ends the loop.
void raiseSecond(int sig) {
    if (sig == secondSignal) {
        notify_stop();
    } else if (countWhenSecondSent < 0) {
        kill(getpid(), secondSignal);
        // Read straight after kill(). It is 1 if the second signal was held back, and 2 if its
        // function ran inside the first one's.
        countWhenSecondSent = signalCount;
    }
}

// Two notifier signals, the later registered sent from the function of the
// earlier one: it must wait until that function is done.
TEST_F(Notifier, OneSignalFunctionNeverInterruptsAnother) {
    // Signals no other test registers, so the order of registration is this
    // test's own.
    const int first = SIGRTMIN + 4;
    secondSignal = SIGRTMIN + 5;
    useSignal(first);
    useSignal(secondSignal);
    // The order of these two registrations matters: the earlier function must run with the later
    // registered signal already blocked.
    notify_set_signal_func(1, onSignal, first, NOTIFY_SYNC);
    notify_set_signal_func(2, onSignalOther, secondSignal, NOTIFY_SYNC);
    countWhenSecondSent = -1;
    signalHook = raiseSecond;
    timerHook = [first](Notify_client) { kill(getpid(), first); };
    setTimerIn(47, 0, onTimer);
    Pipe p = makePipe();
    setInput(1, onInput, p.r);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    ASSERT_EQ(signalCount, 2);
    EXPECT_EQ(signalCalls[0].sig, first);
    EXPECT_EQ(signalCalls[1].sig, secondSignal);
    EXPECT_EQ(countWhenSecondSent, 1) << "the second function ran inside the first";
    EXPECT_EQ(signalCalls[1].nestedDepth, 0) << "the second function ran inside the first";
}

// ---- relative timers ----

TEST_F(Notifier, ItimerFiresAfterItsValueAndThenEveryInterval) {
    struct Case {
        const char *what;
        struct timeval value;
        struct timeval interval;
        std::vector<size_t> firedBy;  // cumulative, at 100 + 0, 1, 2, 3, 4 s
    };
    const std::vector<Case> cases = {
        {"one-shot in 2 s", {2, 0}, {0, 0}, {0, 0, 1, 1, 1}},
        {"in 2 s, then every second", {2, 0}, {1, 0}, {0, 0, 1, 2, 3}},
        {"at once, one-shot", {0, 0}, {0, 0}, {1, 1, 1, 1, 1}},
        {"at once, then every second", {0, 0}, {1, 0}, {1, 2, 3, 4, 5}},
        {"in 1.5 s, then every 0.5 s", {1, 500000}, {0, 500000}, {0, 0, 2, 4, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        timerCalls.clear();
        testsupport::setClock(100, 0);
        // An itimerval holds the interval first and the value second, the other way round from
        // Case.
        struct itimerval value = {c.interval, c.value};
        // Filled with sevens so that any write to it would show.
        struct itimerval old = {{7, 7}, {7, 7}};
        EXPECT_EQ(setItimer(50, &value, &old), nullptr);
        EXPECT_TRUE(old.it_value.tv_sec == 7 && old.it_value.tv_usec == 7 &&
                    old.it_interval.tv_sec == 7 && old.it_interval.tv_usec == 7)
            << "the old value is never written";
        for (size_t step = 0; step < c.firedBy.size(); ++step) {
            testsupport::setClock(100 + static_cast<long>(step), 0);
            struct timeval timeout;
            // Asking for the next timeout is what runs the timers that are due, once for each
            // repeat missed. With 1.5 s and then 0.5 s, nothing is due at 101; at 102 those due at
            // 101.5 and 102 both run, giving 2; 103 and 104 add two each, giving 4 and 6.
            timer_get(&timeout);
            EXPECT_EQ(timerCalls.size(), c.firedBy[step]) << "at " << 100 + step << " s";
        }
        for (const TimerCall &call : timerCalls) {
            EXPECT_EQ(call.client, 50u);
        }
        // Cancels the repeating cases, so the next one starts with no timer while the clock goes
        // back to 100.
        setItimer(50, nullptr);
    }
}

TEST_F(Notifier, LaterItimerForTheSameClientReplacesTheFirst) {
    testsupport::setClock(100, 0);
    // Every second, starting in 2 s. Had it survived the one-shot set next, the timeout below
    // would be 2 s and not 5.
    struct itimerval repeating = {{1, 0}, {2, 0}};
    struct itimerval oneShot = {{0, 0}, {5, 0}};
    setItimer(51, &repeating);
    setItimer(51, &oneShot);
    struct timeval timeout;
    ASSERT_EQ(timer_get(&timeout), &timeout);
    EXPECT_EQ(timeout.tv_sec, 5);
    EXPECT_EQ(timeout.tv_usec, 0);

    // One microsecond before the one-shot is due at 105, to pin the exact edge.
    testsupport::setClock(104, 999999);
    timer_get(&timeout);
    EXPECT_TRUE(timerCalls.empty());
    testsupport::setClock(105, 0);
    EXPECT_EQ(timer_get(&timeout), nullptr) << "no longer repeating";
    EXPECT_EQ(timerCalls.size(), 1u);

    // And a null value only cancels.
    setItimer(51, &repeating);
    EXPECT_EQ(timer_pending(), 1);
    setItimer(51, nullptr);
    EXPECT_EQ(timer_pending(), 0);
    // Far past 102, when the cancelled timer would first have fired.
    testsupport::setClock(200, 0);
    EXPECT_EQ(timer_get(&timeout), nullptr);
    EXPECT_EQ(timerCalls.size(), 1u);
}

TEST_F(Notifier, RepeatingItimerDrivesTheLoop) {
    // Taken before the timer is set, so the elapsed times below can only come out longer than the
    // true delay, never shorter.
    struct timeval start;
    gettimeofday(&start, nullptr);
    struct itimerval every10ms = {{0, 10000}, {0, 10000}};
    timerHook = [](Notify_client client) {
        if (timerCalls.size() == 3) {
            // Cancels the repeat from inside its own function, so the loop must not put the timer
            // back after the function returns.
            notify_set_itimer_func(client, onTimer, ITIMER_REAL, nullptr, nullptr);
            notify_stop();
        }
    };
    setItimer(52, &every10ms);
    // Never fed; a handler above descriptor 0 keeps the loop waiting whatever the timer does, so
    // only notify_stop() ends it.
    Pipe p = makePipe();
    setInput(1, onInput, p.r);
    EXPECT_EQ(runLoop(), NOTIFY_OK);
    ASSERT_EQ(timerCalls.size(), 3u);
    EXPECT_EQ(timer_pending(), 0);
    for (size_t k = 0; k < timerCalls.size(); ++k) {
        const struct timeval &at = timerCalls[k].at;
        // The microsecond part may be negative and is made up by the seconds: from 5.995000 to
        // 6.005000 gives 1000000 - 990000 = 10000.
        long long elapsed = (at.tv_sec - start.tv_sec) * 1000000LL + (at.tv_usec - start.tv_usec);
        // Only a lower bound, 10, 20 and 30 ms for the three firings, since a busy machine may run
        // them late.
        EXPECT_GE(elapsed, 10000LL * static_cast<long long>(k + 1)) << "fired before it was due";
    }
}

}  // namespace
