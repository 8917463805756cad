#include "testsupport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>

namespace testsupport {

namespace {
bool inPrivateNetwork = false;
std::deque<int> randScript;
size_t randCount = 0;
bool clockFixed = false;
struct timeval fixedClock = {0, 0};

bool writeFile(const char *path, const char *text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    ssize_t len = static_cast<ssize_t>(strlen(text));
    bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}
}  // namespace

// Called once by the test programs' main before any test runs.
void enterPrivateNetwork() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        inPrivateNetwork = unshare(CLONE_NEWNET) == 0 && loopbackUp();
        return;
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return;
    }
    char map[64];
    writeFile("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    writeFile("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    writeFile("/proc/self/gid_map", map);
    inPrivateNetwork = loopbackUp();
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
    randCount += 1;
    if (!randScript.empty()) {
        int value = randScript.front();
        randScript.pop_front();
        return value;
    }
    using RandFn = int (*)();
    static RandFn real = reinterpret_cast<RandFn>(dlsym(RTLD_NEXT, "rand"));
    return real();
}

void setClock(long sec, long usec) {
    clockFixed = true;
    fixedClock.tv_sec = sec;
    fixedClock.tv_usec = usec;
}

void advanceClock(long usec) {
    long total = fixedClock.tv_usec + usec;
    fixedClock.tv_sec += total / 1000000;
    fixedClock.tv_usec = total % 1000000;
}

void useRealClock() {
    clockFixed = false;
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
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

uint16_t freeUdpPort() {
    uint16_t port = 0;
    int fd = boundUdpSocket(&port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

long sendTo(int fd, uint16_t port, const void *data, size_t len) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return sendto(fd, data, len, 0, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
}

long receiveWithin(int fd, void *buf, size_t len, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) {
        return -1;
    }
    return recv(fd, buf, len, 0);
}

std::string captureStdout(void (*fn)(void *), void *arg) {
    fflush(stdout);
    char path[] = "/tmp/tarvic-capture-XXXXXX";
    int tmp = mkstemp(path);
    unlink(path);
    int saved = dup(STDOUT_FILENO);
    dup2(tmp, STDOUT_FILENO);
    fn(arg);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    lseek(tmp, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = read(tmp, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(tmp);
    return text;
}

}  // namespace testsupport
