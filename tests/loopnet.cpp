#include "loopnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopnet {

namespace {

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

// A new namespace starts with its loopback device down.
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

bool enterPrivateNetwork() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        return unshare(CLONE_NEWNET) == 0 && loopbackUp();
    }
    // Without root, a user namespace of our own grants what the network
    // namespace needs; we stay ourselves in it through the identity maps.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    char map[64];
    writeFile("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    writeFile("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    writeFile("/proc/self/gid_map", map);
    return loopbackUp();
}

struct sockaddr_in addressOf(const char *ip, uint16_t port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip);
    addr.sin_port = htons(port);
    return addr;
}

int udpSocketOn(const char *ip, uint16_t port, uint16_t *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in addr = addressOf(ip, port);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}


// The program's own defaults, 41191 to 41194: a run given a free port that
// is one of them would meet its default source or destination there (the
// destination its own receive port, say) and fail for no fault of its own.
static bool defaultPort(uint16_t port) {
    return port >= 41191 && port <= 41194;
}

// Ports are handed out from below the kernel's ephemeral range (32768 up
// by default), in turn, so that a socket bound to port 0 later, a client or
// a sender, can never be given one while the program it was meant for is
// still starting; and a process never hands out one port twice. Each is
// checked free on both families, as the program binds its receive socket
// dual-stack. What it costs: a bind or two per port.
static bool portFree(uint16_t port) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        struct sockaddr_in6 any;
        memset(&any, 0, sizeof any);
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any) == 0;
        close(fd);
        return ok;
    }
    struct sockaddr_in addr = addressOf("0.0.0.0", port);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

const uint32_t HANDED_LOW = 20000;
const uint32_t HANDED_HIGH = 32000;

static uint16_t nextHandedPort() {
    // Apart between processes that share a namespace, in turn within one.
    static uint32_t next = HANDED_LOW + static_cast<uint32_t>(getpid()) * 7919u %
                                            (HANDED_HIGH - HANDED_LOW);
    uint16_t port = static_cast<uint16_t>(next);
    next = next + 1 >= HANDED_HIGH ? HANDED_LOW : next + 1;
    return port;
}

uint16_t freeUdpPort() {
    for (int attempt = 0; attempt < 256; ++attempt) {
        uint16_t port = nextHandedPort();
        if (!defaultPort(port) && portFree(port)) {
            return port;
        }
    }
    return 0;
}

std::pair<uint16_t, uint16_t> twoFreeUdpPorts() {
    uint16_t first = freeUdpPort();
    uint16_t second = freeUdpPort();
    if (first == 0 || second == 0) {
        return {0, 0};
    }
    return {first, second};
}

}  // namespace loopnet
