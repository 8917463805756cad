// Sends datagrams with chosen TOS or traffic-class bytes, and receives
// datagrams telling the byte each arrived with: the two ends of a test of
// what a path does to DSCP and ECN.
//
//   tosprobe send HOST PORT TOS[,TOS...] [--from-port P]
//       One datagram per TOS value, in order, from one UDP socket of HOST's
//       family (HOST is a numeric address, never looked up); the payload of
//       the i-th (from 0) is "probe i".
//   tosprobe recv [--v6] PORT COUNT TIMEOUT_MS
//       Binds 0.0.0.0, or with --v6 :: taking IPv4 too, at PORT (0: the
//       system picks), says "ready PORT" on standard error, then prints
//       "INDEX TOS" for each datagram as it comes ("?" for a payload not a
//       probe's, "-" when no byte came with it). Exits 0 after COUNT
//       datagrams, 1 when TIMEOUT_MS passed first.
//
// Exit status 2 for a bad command line, 1 for a socket that failed.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: tosprobe send HOST PORT TOS[,TOS...] [--from-port P]\n"
    "       tosprobe recv [--v6] PORT COUNT TIMEOUT_MS\n";

int usage(const char *why) {
    fprintf(stderr, "tosprobe: %s\n%s", why, kUsage);
    return 2;
}

int failed(const char *what) {
    fprintf(stderr, "tosprobe: %s: %s\n", what, strerror(errno));
    return 1;
}

// A whole decimal (or 0x hexadecimal) number from 0 to max; false otherwise.
bool numberOf(const char *text, unsigned long max, unsigned long *value) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *value = v;
    return true;
}

bool tosListOf(const char *text, std::vector<int> *list) {
    std::string all(text);
    size_t from = 0;
    for (;;) {
        size_t comma = all.find(',', from);
        std::string one = all.substr(from, comma == std::string::npos ? comma : comma - from);
        unsigned long v;
        if (!numberOf(one.c_str(), 255, &v)) {
            return false;
        }
        list->push_back(static_cast<int>(v));
        if (comma == std::string::npos) {
            return true;
        }
        from = comma + 1;
    }
}

// The byte goes with each datagram as ancillary data, not as a socket
// option, so that one socket sends any mix of values without a call between.
bool sendWithTos(int fd, const struct sockaddr_storage *to, socklen_t toLen, int tos,
                 const std::string &payload) {
    struct iovec iov;
    iov.iov_base = const_cast<char *>(payload.data());
    iov.iov_len = payload.size();
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = const_cast<struct sockaddr_storage *>(to);
    m.msg_namelen = toLen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.buf;
    m.msg_controllen = sizeof control.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    bool v6 = to->ss_family == AF_INET6;
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &tos, sizeof tos);
    return sendmsg(fd, &m, 0) == static_cast<ssize_t>(payload.size());
}

int sendProbes(int argc, char **argv) {
    std::vector<const char *> words;
    unsigned long fromPort = 0;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--from-port") == 0) {
            if (i + 1 >= argc || !numberOf(argv[i + 1], 65535, &fromPort)) {
                return usage("--from-port takes a port from 0 to 65535");
            }
            ++i;
        } else {
            words.push_back(argv[i]);
        }
    }
    if (words.size() != 3) {
        return usage("send takes HOST PORT TOS[,TOS...]");
    }
    unsigned long port;
    if (!numberOf(words[1], 65535, &port) || port == 0) {
        return usage("PORT is a port from 1 to 65535");
    }
    std::vector<int> tosList;
    if (!tosListOf(words[2], &tosList)) {
        return usage("each TOS is a number from 0 to 255, the numbers apart by commas");
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(words[0], words[1], &hints, &found) != 0 || found == nullptr) {
        return usage("HOST is a numeric IPv4 or IPv6 address");
    }
    struct sockaddr_storage to;
    memset(&to, 0, sizeof to);
    memcpy(&to, found->ai_addr, found->ai_addrlen);
    socklen_t toLen = found->ai_addrlen;
    freeaddrinfo(found);

    int fd = socket(to.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) {
        return failed("socket");
    }
    if (fromPort != 0) {
        struct sockaddr_storage local;
        memset(&local, 0, sizeof local);
        local.ss_family = to.ss_family;
        in_port_t p = htons(static_cast<uint16_t>(fromPort));
        if (to.ss_family == AF_INET6) {
            reinterpret_cast<struct sockaddr_in6 *>(&local)->sin6_port = p;
        } else {
            reinterpret_cast<struct sockaddr_in *>(&local)->sin_port = p;
        }
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), toLen) != 0) {
            return failed("bind");
        }
    }
    for (size_t i = 0; i < tosList.size(); ++i) {
        if (!sendWithTos(fd, &to, toLen, tosList[i], "probe " + std::to_string(i))) {
            return failed("sendmsg");
        }
    }
    close(fd);
    return 0;
}

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The byte the datagram came with, from whichever family's message the
// kernel gave; -1 when none.
int tosOf(struct msghdr *m) {
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS &&
            c->cmsg_len >= CMSG_LEN(sizeof(unsigned char))) {
            return *CMSG_DATA(c);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int tclass;
            memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
            return tclass;
        }
    }
    return -1;
}

// "probe N" gives N; anything else "?".
std::string indexOf(const char *data, ssize_t n) {
    std::string text(data, static_cast<size_t>(n));
    const std::string prefix = "probe ";
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size() ||
        text.find_first_not_of("0123456789", prefix.size()) != std::string::npos ||
        text.size() > prefix.size() + 9) {
        return "?";
    }
    return text.substr(prefix.size());
}

int receiveProbes(int argc, char **argv) {
    bool v6 = argc > 0 && strcmp(argv[0], "--v6") == 0;
    if (v6) {
        --argc;
        ++argv;
    }
    unsigned long port, count, timeoutMs;
    if (argc != 3 || !numberOf(argv[0], 65535, &port) || !numberOf(argv[1], 1000000, &count) ||
        !numberOf(argv[2], 3600000, &timeoutMs)) {
        return usage("recv takes [--v6] PORT COUNT TIMEOUT_MS");
    }
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return failed("socket");
    }
    int on = 1, off = 0;
    if (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        return failed("IPV6_V6ONLY");
    }
    // An IPv6 socket that takes IPv4 reports those datagrams' byte as IPv4's.
    if (setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) != 0) {
        return failed("IP_RECVTOS");
    }
    if (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on) != 0) {
        return failed("IPV6_RECVTCLASS");
    }
    struct sockaddr_storage local;
    memset(&local, 0, sizeof local);
    socklen_t len;
    if (v6) {
        struct sockaddr_in6 *a = reinterpret_cast<struct sockaddr_in6 *>(&local);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        struct sockaddr_in *a = reinterpret_cast<struct sockaddr_in *>(&local);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), len) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        return failed("bind");
    }
    in_port_t bound = v6 ? reinterpret_cast<struct sockaddr_in6 *>(&local)->sin6_port
                         : reinterpret_cast<struct sockaddr_in *>(&local)->sin_port;
    fprintf(stderr, "ready %u\n", static_cast<unsigned>(ntohs(bound)));
    fflush(stderr);

    long long deadline = nowMs() + static_cast<long long>(timeoutMs);
    static char data[65536];
    for (unsigned long got = 0; got < count;) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            return 1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return failed("poll");
        }
        if (ready <= 0) {
            continue;
        }
        struct iovec iov = {data, sizeof data};
        union {
            char buf[256];
            struct cmsghdr align;
        } control;
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return failed("recvmsg");
        }
        int tos = tosOf(&m);
        std::string index = (m.msg_flags & MSG_TRUNC) != 0 ? "?" : indexOf(data, n);
        if (tos < 0) {
            printf("%s -\n", index.c_str());
        } else {
            printf("%s %d\n", index.c_str(), tos);
        }
        fflush(stdout);
        ++got;
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "send") == 0) {
        return sendProbes(argc - 2, argv + 2);
    }
    if (argc >= 2 && strcmp(argv[1], "recv") == 0) {
        return receiveProbes(argc - 2, argv + 2);
    }
    return usage("say send or recv");
}
