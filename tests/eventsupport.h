// Helpers of the event core tests: standard error captured through a
// temporary file, and a clean-up for recycled timer entries.
#ifndef TARVIC_TESTS_EVENTSUPPORT_H
#define TARVIC_TESTS_EVENTSUPPORT_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "multimer.h"

namespace eventsupport {

// Redirects descriptor 2 into a temporary file until finish().
class StderrCapture {
   public:
    StderrCapture() {
        fflush(stderr);
        char path[] = "/tmp/tarvic-stderr-XXXXXX";
        file_ = mkstemp(path);
        if (file_ >= 0) {
            unlink(path);
            saved_ = dup(STDERR_FILENO);
            dup2(file_, STDERR_FILENO);
        }
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    ~StderrCapture() {
        finish();
    }

    // Restores standard error and returns what was written meanwhile.
    std::string finish() {
        if (saved_ < 0) {
            return text_;
        }
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        lseek(file_, 0, SEEK_SET);
        char chunk[4096];
        ssize_t n;
        while ((n = read(file_, chunk, sizeof chunk)) > 0) {
            text_.append(chunk, static_cast<size_t>(n));
        }
        close(file_);
        file_ = -1;
        return text_;
    }

   private:
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

inline Notify_value scrubNothing(Notify_client) {
    return NOTIFY_DONE;
}

// An entry on the timer queue's free stack keeps the period it had, so one
// left by a repeating timer would make the next one-shot timer repeat. Takes
// the top depth entries off the stack, clears their periods and puts them
// back. Call with no timer of the keys 0x5C0000.. pending.
inline void scrubFreeTimers(size_t depth) {
    const Notify_client scratch = 0x5C0000;
    struct timeval far;
    far.tv_sec = 2000000000L;
    far.tv_usec = 0;
    for (size_t i = 0; i < depth; ++i) {
        struct timeval *period = timer_set(&far, scrubNothing, scratch + i, 0);
        if (period != nullptr) {
            period->tv_sec = 0;
            period->tv_usec = 0;
        }
    }
    for (size_t i = 0; i < depth; ++i) {
        timer_set(nullptr, scrubNothing, scratch + i, 0);
    }
}

}  // namespace eventsupport

#endif
