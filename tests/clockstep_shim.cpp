// Preloaded into the real program to step its wall clock while it runs, as
// a time server or a hand-set date would: gettimeofday(), clock_gettime() of
// the wall clocks, and the kernel's wall-clock arrival stamps that recvmsg()
// and recvmmsg() hand over all move by one offset. The monotonic clock is
// left alone. TARVIC_CLOCKSTEPS holds the steps, each "after:offset" in
// seconds from the moment the program started, comma-separated and in
// order: "0.5:3600,1.5:-3600" is an hour on from half a second in, and an
// hour back from true time from a second and a half.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

namespace {

enum { MAX_STEPS = 16 };

struct Step {
    long long afterUs;
    long long offsetUs;
};

struct Plan {
    Step steps[MAX_STEPS];
    int count;
    long long startUs;  // monotonic
};

Plan plan;

using ClockGettime = int (*)(clockid_t, struct timespec *);
using Gettimeofday = int (*)(struct timeval *, void *);
using Recvmsg = ssize_t (*)(int, struct msghdr *, int);
using Recvmmsg = int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *);

template <typename Fn>
Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

long long monotonicUs() {
    static ClockGettime clockGettime = real<ClockGettime>("clock_gettime");
    struct timespec ts;
    clockGettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

long long secondsToUs(const char *text, char **end) {
    return static_cast<long long>(strtod(text, end) * 1e6);
}

// A step the text does not spell out whole ends the plan there.
void readPlan() {
    plan.startUs = monotonicUs();
    const char *text = getenv("TARVIC_CLOCKSTEPS");
    while (text != nullptr && *text != '\0' && plan.count < MAX_STEPS) {
        char *end;
        long long after = secondsToUs(text, &end);
        if (end == text || *end != ':') {
            return;
        }
        text = end + 1;
        long long offset = secondsToUs(text, &end);
        if (end == text) {
            return;
        }
        plan.steps[plan.count++] = Step{after, offset};
        text = *end == ',' ? end + 1 : end;
    }
}

__attribute__((constructor)) void startPlan() {
    readPlan();
}

long long offsetNowUs() {
    long long elapsed = monotonicUs() - plan.startUs;
    long long offset = 0;
    for (int i = 0; i < plan.count && plan.steps[i].afterUs <= elapsed; ++i) {
        offset = plan.steps[i].offsetUs;
    }
    return offset;
}

void shiftTimeval(struct timeval *tv, long long offsetUs) {
    long long us = static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec + offsetUs;
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void shiftTimespec(struct timespec *ts, long long offsetUs) {
    ts->tv_sec += static_cast<time_t>(offsetUs / 1000000);
    ts->tv_nsec += static_cast<long>(offsetUs % 1000000) * 1000L;
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000L;
        ts->tv_sec -= 1;
    } else if (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec += 1;
    }
}

void shiftStamps(struct msghdr *h) {
    long long offset = offsetNowUs();
    for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
            struct timeval tv;
            memcpy(&tv, CMSG_DATA(c), sizeof tv);
            shiftTimeval(&tv, offset);
            memcpy(CMSG_DATA(c), &tv, sizeof tv);
        } else if (c->cmsg_type == SCM_TIMESTAMPNS &&
                   c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            shiftTimespec(&ts, offset);
            memcpy(CMSG_DATA(c), &ts, sizeof ts);
        }
    }
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept {
    static ClockGettime next = real<ClockGettime>("clock_gettime");
    int result = next(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        shiftTimespec(ts, offsetNowUs());
    }
    return result;
}

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept {
    static Gettimeofday next = real<Gettimeofday>("gettimeofday");
    int result = next(tv, tz);
    if (result == 0) {
        shiftTimeval(tv, offsetNowUs());
    }
    return result;
}

extern "C" ssize_t recvmsg(int fd, struct msghdr *h, int flags) {
    static Recvmsg next = real<Recvmsg>("recvmsg");
    ssize_t got = next(fd, h, flags);
    if (got >= 0) {
        shiftStamps(h);
    }
    return got;
}

extern "C" int recvmmsg(int fd, struct mmsghdr *msgs, unsigned int vlen, int flags,
                        struct timespec *timeout) {
    static Recvmmsg next = real<Recvmmsg>("recvmmsg");
    int got = next(fd, msgs, vlen, flags, timeout);
    for (int i = 0; i < got; ++i) {
        shiftStamps(&msgs[i].msg_hdr);
    }
    return got;
}
