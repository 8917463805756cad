#include "realtime.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

// Low among the real-time priorities: above every ordinary process, below
// the kernel's own threads and whatever real-time work the machine has.
enum { REALTIME_PRIORITY = 5 };

bool takeRealtime(const char *argv0) {
    const char *refused = nullptr;
    int error = 0;
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        refused = "locking its memory";
        error = errno;
    } else {
        struct sched_param param;
        memset(&param, 0, sizeof param);
        param.sched_priority = REALTIME_PRIORITY;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            refused = "SCHED_FIFO";
            error = errno;
            // The memory is left as it was too: the run goes on as without
            // the option.
            munlockall();
        }
    }
    if (refused == nullptr) {
        return true;
    }
    fprintf(stderr, "%s: --realtime: %s refused (%s); running without it\n", argv0, refused,
            strerror(error));
    return false;
}
