#include "baselib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

int str2l(long *result, const char *string, int radix, long min, long max) {
    if (result == nullptr || string == nullptr) {
        return -1;
    }
    if (radix != 0 && (radix < 2 || radix > 36)) {
        return -1;
    }
    if (min > max) {
        return -1;
    }
    char *end = nullptr;
    long value = strtol(string, &end, radix);
    if (value == 0) {
        // strtol gives 0 for text that is no number at all, so a zero counts
        // only when the whole text was read.
        if (end == string || *end != '\0') {
            return -1;
        }
    }
    if (value < min || value > max) {
        return -1;
    }
    *result = value;
    return 0;
}

int openUDPPort(in_port_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("openUDPPort(): socket()");
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = port;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);

    // No shared use of the port: a second relay on the same port, or both of
    // this relay's sockets on one port, would split the datagrams between
    // them without a word. A port that anyone holds is refused instead.
    const char *failed = nullptr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        failed = "openUDPPort(): bind()";
    }
    if (failed != nullptr) {
        perror(failed);
        // The descriptor is of no use to anyone after a failed step.
        close(fd);
        return -1;
    }
    return fd;
}

int openUDPPortOf(int family, in_port_t port) {
    if (family == AF_INET) {
        return openUDPPort(port);
    }
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("openUDPPort(): socket()");
        return -1;
    }
    // Both families on one socket: an IPv4 client arrives as a mapped
    // address, so one port serves every client whatever it reached for.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    struct sockaddr_in6 addr;
    memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = port;
    addr.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        perror("openUDPPort(): bind()");
        close(fd);
        return -1;
    }
    return fd;
}

void setSockAddr(struct sockaddr_in *sAddr, struct in_addr *ip, in_port_t port) {
    memset(sAddr, 0, sizeof *sAddr);
    sAddr->sin_family = AF_INET;
    sAddr->sin_port = port;
    sAddr->sin_addr = *ip;
}

in_addr_t getLHnameIp(char *hName, size_t len) {
    struct utsname name;
    if (uname(&name) < 0) {
        return static_cast<in_addr_t>(-1);
    }
    struct hostent *entry = gethostbyname(name.nodename);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
        return static_cast<in_addr_t>(-1);
    }
    size_t nameLen = strlen(name.nodename);
    if (nameLen >= len) {
        return static_cast<in_addr_t>(-1);
    }
    memcpy(hName, name.nodename, nameLen + 1);
    in_addr_t addr;
    memcpy(&addr, entry->h_addr_list[0], sizeof addr);
    return addr;
}

char *addr2str(char *string, size_t len, struct sockaddr_in *s) {
    struct hostent *entry = gethostbyaddr(&s->sin_addr, sizeof s->sin_addr, AF_INET);
    int port = ntohs(s->sin_port);
    char dotted[INET_ADDRSTRLEN];
    snprintf(dotted, sizeof dotted, "%s", inet_ntoa(s->sin_addr));

    char scratch[1024];
    int n;
    if (entry != nullptr && entry->h_name != nullptr) {
        if (port != 0) {
            n = snprintf(scratch, sizeof scratch, "%s(%s)/%d", entry->h_name, dotted, port);
        } else {
            n = snprintf(scratch, sizeof scratch, "%s(%s)/*****", entry->h_name, dotted);
        }
    } else if (port != 0) {
        n = snprintf(scratch, sizeof scratch, "%s/%d", dotted, port);
    } else {
        n = snprintf(scratch, sizeof scratch, "%s/*****", dotted);
    }
    // A text cut by the scratch area is as unusable as one that does not fit.
    if (n < 0 || static_cast<size_t>(n) >= sizeof scratch || static_cast<size_t>(n) >= len) {
        return nullptr;
    }
    memcpy(string, scratch, static_cast<size_t>(n) + 1);
    return string;
}

struct timeval addTimeval(struct timeval *ret, struct timeval *a, struct timeval *b) {
    long sec = a->tv_sec + b->tv_sec;
    long usec = a->tv_usec + b->tv_usec;
    if (usec > 999999) {
        usec -= 1000000;
        sec += 1;
    }
    ret->tv_sec = sec;
    ret->tv_usec = usec;
    return *ret;
}

struct timeval subTimeval(struct timeval *ret, struct timeval *a, struct timeval *b) {
    long sec = a->tv_sec - b->tv_sec;
    long usec = a->tv_usec - b->tv_usec;
    if (a->tv_usec < b->tv_usec) {
        usec += 1000000;
        sec -= 1;
    }
    ret->tv_sec = sec;
    ret->tv_usec = usec;
    return *ret;
}

struct timeval maxTimeval(struct timeval *ret, struct timeval *a, struct timeval *b) {
    bool aLater = a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
    *ret = aLater ? *a : *b;
    return *ret;
}

double tv2double(struct timeval tv) {
    return static_cast<double>(tv.tv_usec) * 1e-6 + static_cast<double>(tv.tv_sec);
}
