/*
 * Holds the process-wide state behind the tests' random numbers and clock, and the socket,
 * scheduler and capture helpers beside it. Scripted draws are consumed from the front of a queue,
 * and a fixed time is handed out unchanged until it is moved. This state outlives a single test
 * and has no lock, so tests reset it between runs and change it from one thread.
 */
#include "testsupport.h"

#include "loopnet.h"

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>

namespace testsupport {

namespace {
bool inPrivateNetwork = false;
std::deque<int> randScript;
size_t randCount = 0;
bool clockFixed = false;
struct timeval fixedClock = {0, 0};
}  // namespace

// Called once by the test programs' main before any test runs.
void enterPrivateNetwork() {
    inPrivateNetwork = loopnet::enterPrivateNetwork();
}

bool privateNetwork() {
    return inPrivateNetwork;
}

void scriptRand(std::initializer_list<int> values) {
    randScript.assign(values.begin(), values.end());
}

void clearRandScript() {
    randScript.clear();
}

size_t randScriptLeft() {
    return randScript.size();
}

size_t randCalls() {
    return randCount;
}

void resetRandCalls() {
    randCount = 0;
}

int nextRand() {
    // Scripted and library draws both count, so a test can check how many were made.
    randCount += 1;
    if (!randScript.empty()) {
        int value = randScript.front();
        randScript.pop_front();
        return value;
    }
    using RandFn = int (*)();
    // RTLD_NEXT searches only the objects after this one, so a rand() defined in the program
    // itself is not found and cannot call back here forever.
    static RandFn real = reinterpret_cast<RandFn>(dlsym(RTLD_NEXT, "rand"));
    return real();
}

void setClock(long sec, long usec) {
    clockFixed = true;
    fixedClock.tv_sec = sec;
    fixedClock.tv_usec = usec;
}

void advanceClock(long usec) {
    // Carries whole seconds: 900000 us moved on by 250000 makes 1150000, which adds one second and
    // leaves 150000.
    long total = fixedClock.tv_usec + usec;
    fixedClock.tv_sec += total / 1000000;
    fixedClock.tv_usec = total % 1000000;
}

void useRealClock() {
    clockFixed = false;
}

bool fixedClockNow(struct timeval *tv) {
    if (clockFixed) {
        *tv = fixedClock;
    }
    return clockFixed;
}

int readClock(struct timeval *tv) {
    if (clockFixed) {
        *tv = fixedClock;
        return 0;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

int boundUdpSocket(uint16_t *port) {
    return loopnet::udpSocketOn("127.0.0.1", 0, port);
}

uint16_t freeUdpPort() {
    return loopnet::freeUdpPort();
}

long sendTo(int fd, uint16_t port, const void *data, size_t len) {
    struct sockaddr_in addr = loopnet::loopbackAddress(port);
    return sendto(fd, data, len, 0, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
}

long receiveWithin(int fd, void *buf, size_t len, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout and a failed poll both give -1, while an empty datagram gives 0.
    if (poll(&p, 1, timeoutMs) != 1) {
        return -1;
    }
    return recv(fd, buf, len, 0);
}

SchedSample schedSample(pid_t pid) {
    SchedSample sample;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    sample.monotonicNs = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return sample;
    }
    long long onCpu = 0;
    long long waiting = 0;
    bool any = false;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // Fields: time on a processor, time waiting on a run queue (both
        // in ns), time slices run.
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        long long run = 0;
        long long wait = 0;
        // A thread may end between the listing and this read; it is then left out of the sums.
        if (stat >> run >> wait) {
            onCpu += run;
            waiting += wait;
            any = true;
        }
    }
    closedir(dir);
    if (any) {
        sample.onCpuNs = onCpu;
        sample.waitingNs = waiting;
    }
    return sample;
}

double runnableShare(const SchedSample &from, const SchedSample &to) {
    long long wall = to.monotonicNs - from.monotonicNs;
    if (from.onCpuNs < 0 || to.onCpuNs < 0 || wall <= 0) {
        return -1;
    }
    // Growth of 30 ms running and 20 ms waiting over 100 ms of wall time gives 0.5; several busy
    // threads can exceed 1.
    long long runnable = (to.onCpuNs - from.onCpuNs) + (to.waitingNs - from.waitingNs);
    return static_cast<double>(runnable) / static_cast<double>(wall);
}

StreamCapture::StreamCapture(FILE *stream) : stream_(stream) {
    // Text buffered earlier must go to the old destination, not into the capture.
    fflush(stream_);
    char path[] = "/tmp/tarvic-capture-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) {
        return;
    }
    // The open descriptor keeps the nameless file alive, so nothing is left in /tmp even after a
    // crash.
    unlink(path);
    saved_ = dup(fileno(stream_));
    if (saved_ < 0 || dup2(file_, fileno(stream_)) < 0) {
        if (saved_ >= 0) {
            close(saved_);
            saved_ = -1;
        }
        close(file_);
        file_ = -1;
    }
}

StreamCapture::~StreamCapture() {
    finish();
}

std::string StreamCapture::finish() {
    // After the first call, or a failed setup, there is nothing to restore, so the destructor may
    // call this again.
    if (saved_ < 0) {
        return text_;
    }
    // Flushed while the descriptor still points at the file, or the last text would escape the
    // capture.
    fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    saved_ = -1;
    // The duplicated descriptor shares this file's offset, which writing left at the end.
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

}  // namespace testsupport
