// Shared fixtures of the test programs: a private network, scripted
// randomness, a settable clock, loopback UDP endpoints and captured output.
#ifndef TARVIC_TESTS_TESTSUPPORT_H
#define TARVIC_TESTS_TESTSUPPORT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace testsupport {

// True when the test process runs in a network namespace of its own, with
// only loopback up: no lookup can leave the machine and every port is ours.
bool privateNetwork();

// rand() of the unit test program: scripted results first, the C library's
// generator once the script is used up.
void scriptRand(std::initializer_list<int> values);
void clearRandScript();
size_t randScriptLeft();
size_t randCalls();  // calls since the last resetRandCalls()
void resetRandCalls();

// gettimeofday() and clock_gettime() (the monotonic and the wall clock) of
// the unit test program: the real clocks unless fixed here.
void setClock(long sec, long usec);
void advanceClock(long usec);
void useRealClock();

// A UDP socket bound to 127.0.0.1 on a port of the system's choosing.
int boundUdpSocket(uint16_t *port);
// A port that no socket holds at this moment.
uint16_t freeUdpPort();
// Sends bytes from fd to 127.0.0.1:port; returns what sendto() returned.
long sendTo(int fd, uint16_t port, const void *data, size_t len);
// Receives one datagram within timeoutMs; -1 when none came.
long receiveWithin(int fd, void *buf, size_t len, int timeoutMs);

// What the scheduler has seen of a process, summed over its threads: time
// on a processor and time ready to run but waiting for one. A process that
// never sleeps is always in one or the other, however busy the machine, so
// their growth against the wall clock tells a loop that spins from one that
// waits without assuming an idle machine. It can be read until the process
// is reaped.
struct SchedSample {
    long long monotonicNs = 0;  // when it was taken
    long long onCpuNs = -1;     // -1s when it could not be read
    long long waitingNs = -1;
};
SchedSample schedSample(pid_t pid);

// The share of the wall time between two samples that the process was
// running or ready to run: near 1 for a spinning loop, near 0 for one that
// sleeps; -1 when either sample could not be read.
double runnableShare(const SchedSample &from, const SchedSample &to);

// Sends what the process writes to stream (stdout or stderr, through the
// stream or straight to its descriptor) into a temporary file, from
// construction until finish(), which puts the stream back and returns the
// text. A capture that could not be set up leaves the stream alone and
// returns "".
class StreamCapture {
   public:
    explicit StreamCapture(FILE *stream);
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;
    ~StreamCapture();

    std::string finish();

   private:
    FILE *stream_;
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

// A directory of the test's own, removed with all it holds.
class ScratchDir {
   public:
    ScratchDir() {
        char name[] = "/tmp/tarvic-test-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            dir_ = name;
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    bool made() const {
        return !dir_.empty();
    }
    const std::string &dir() const {
        return dir_;
    }
    std::string file(const std::string &name) const {
        return dir_ + "/" + name;
    }
    // Writes text to a file of that name in the directory; its path.
    std::string write(const std::string &name, const std::string &text) const {
        std::string path = file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

   private:
    std::string dir_;
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names each instance of a parameterised test after the name field of its
// case, as the last argument of INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <class Info>
    std::string operator()(const Info &info) const {
        return info.param.name;
    }
};

// Whether this build runs under AddressSanitizer, whose shadow memory and
// preload order some tests must allow for. The tests' own code is compiled
// without it, so the build says so (TARVIC_UNDER_SANITIZERS).
#if defined(TARVIC_UNDER_SANITIZERS) || defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace testsupport

#endif
