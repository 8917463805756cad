// How late the event loop wakes for a timer, next to a bare select() of the
// same length, with the kernel's default timer slack and with the least.
//
//   wakeup_probe [samples]     (default 2000 per variant)
//
// Lateness of a timer: the moment its function starts minus its due time.
// Lateness of a bare select(): the moment it returns minus (start + 1 ms).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "clock.h"
#include "multimer.h"
#include "notify.h"

// The timer function: records how late it runs and arms the next timer.
static Notify_value onDue(Notify_client client);

namespace {

constexpr unsigned long kDefaultSlackNs = 50000;  // the kernel's default for a normal thread
constexpr unsigned long kLeastSlackNs = 1;
constexpr long kPeriodUs = 1000;

long long nowNs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Figures {
    double p50;
    double p99;
    double max;
};

// Nanosecond samples to microsecond percentiles.
Figures summarise(std::vector<long long> samples) {
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(n - 1) + 0.5);
        return static_cast<double>(samples[i]) / 1000.0;
    };
    return {at(0.50), at(0.99), static_cast<double>(samples[n - 1]) / 1000.0};
}

void setSlack(unsigned long ns) {
    prctl(PR_SET_TIMERSLACK, ns, 0UL, 0UL, 0UL);
}

unsigned long currentSlack() {
    return static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

std::vector<long long> bareSelect(size_t samples) {
    std::vector<long long> late;
    late.reserve(samples);
    for (size_t i = 0; i < samples; ++i) {
        struct timeval wait = {0, kPeriodUs};
        long long start = nowNs(CLOCK_MONOTONIC);
        select(0, nullptr, nullptr, nullptr, &wait);
        late.push_back(nowNs(CLOCK_MONOTONIC) - (start + kPeriodUs * 1000LL));
    }
    return late;
}

// ---- the notifier ----

enum class Arming { AbsoluteTimerSet, RelativeItimer };

struct Run {
    Arming arming;
    size_t samples;
    unsigned long slackInLoop;  // set by the first timer function
    bool slackSet;
    long long dueNs;  // wall-clock due time of the pending timer
    std::vector<long long> late;
};
Run run;

constexpr Notify_client kProbeClient = 0x9E0;

void arm() {
    if (run.arming == Arming::AbsoluteTimerSet) {
        struct timeval due;
        clockNow(&due);
        due.tv_usec += kPeriodUs;
        if (due.tv_usec > 999999) {
            due.tv_usec -= 1000000;
            due.tv_sec += 1;
        }
        run.dueNs = due.tv_sec * 1000000000LL + due.tv_usec * 1000LL;
        timer_set(&due, onDue, kProbeClient, 0);
    } else {
        // The queue takes the clock itself; this reading is at most a few
        // hundred nanoseconds earlier and truncated to microseconds as well.
        struct timeval set;
        clockNow(&set);
        run.dueNs = set.tv_sec * 1000000000LL + (set.tv_usec + kPeriodUs) * 1000LL;
        struct itimerval value = {{0, 0}, {0, kPeriodUs}};
        notify_set_itimer_func(kProbeClient, onDue, ITIMER_REAL, &value, nullptr);
    }
}

}  // namespace

static Notify_value onDue(Notify_client) {
    long long ranNs = nowNs(CLOCK_MONOTONIC);
    if (!run.slackSet) {
        // The loop has lowered the slack when it started; put back what this
        // run measures with. The first sample predates it and is dropped.
        setSlack(run.slackInLoop);
        run.slackSet = true;
    } else {
        run.late.push_back(ranNs - run.dueNs);
    }
    if (run.late.size() >= run.samples) {
        notify_stop();
        return NOTIFY_DONE;
    }
    arm();
    return NOTIFY_DONE;
}

namespace {

Notify_value idleInput(Notify_client, int) {
    return NOTIFY_DONE;
}

std::vector<long long> notifierLoop(Arming arming, size_t samples, unsigned long slack,
                                    int idleFd) {
    run.arming = arming;
    run.samples = samples;
    run.slackInLoop = slack;
    run.slackSet = false;
    run.late.clear();
    run.late.reserve(samples);
    // An input handler on a pipe that stays quiet: the loop waits in its
    // select() for every timer rather than polling once.
    notify_set_input_func(0, idleInput, idleFd);
    arm();
    if (notify_start() != NOTIFY_OK) {
        fprintf(stderr, "wakeup_probe: the loop failed\n");
        exit(1);
    }
    notify_set_input_func(0, nullptr, idleFd);
    return run.late;
}

void print(const char *what, unsigned long slack, size_t samples, const Figures &f) {
    printf("%-42s %9lu %8zu %9.1f %9.1f %9.1f\n", what, slack, samples, f.p50, f.p99, f.max);
}

}  // namespace

int main(int argc, char **argv) {
    size_t samples = 2000;
    if (argc > 1) {
        samples = static_cast<size_t>(strtoul(argv[1], nullptr, 10));
        if (samples < 10) {
            fprintf(stderr, "usage: %s [samples >= 10]\n", argv[0]);
            return 1;
        }
    }
    int ends[2];
    if (pipe(ends) != 0) {
        perror("wakeup_probe: pipe()");
        return 1;
    }
    printf("wake-up lateness for a 1 ms wait, microseconds (slack at start: %lu ns)\n",
           currentSlack());
    printf("%-42s %9s %8s %9s %9s %9s\n", "variant", "slack_ns", "samples", "p50", "p99", "max");

    // Bare select() first, before any notifier call lowers the slack.
    setSlack(kDefaultSlackNs);
    Figures bareDefault = summarise(bareSelect(samples));
    print("bare select()", kDefaultSlackNs, samples, bareDefault);
    setSlack(kLeastSlackNs);
    Figures bareLeast = summarise(bareSelect(samples));
    print("bare select()", kLeastSlackNs, samples, bareLeast);

    Figures absLeast =
        summarise(notifierLoop(Arming::AbsoluteTimerSet, samples, kLeastSlackNs, ends[0]));
    print("notifier, timer_set absolute", kLeastSlackNs, samples, absLeast);
    Figures itimerLeast =
        summarise(notifierLoop(Arming::RelativeItimer, samples, kLeastSlackNs, ends[0]));
    print("notifier, notify_set_itimer_func", kLeastSlackNs, samples, itimerLeast);
    Figures absDefault =
        summarise(notifierLoop(Arming::AbsoluteTimerSet, samples, kDefaultSlackNs, ends[0]));
    print("notifier, timer_set absolute", kDefaultSlackNs, samples, absDefault);

    printf(
        "\nratio notifier p50 / bare select() p50, slack %lu ns: %.2f (timer_set), %.2f "
        "(itimer)\n",
        kLeastSlackNs, absLeast.p50 / bareLeast.p50, itimerLeast.p50 / bareLeast.p50);
    printf("ratio notifier p50 / bare select() p50, slack %lu ns: %.2f (timer_set)\n",
           kDefaultSlackNs, absDefault.p50 / bareDefault.p50);
    close(ends[0]);
    close(ends[1]);
    return 0;
}
