/*
 * Turns socket addresses of either family into one normal form and compares, hashes and prints
 * them in that form. endpointFrom does the normalising: it unmaps IPv4 and clears the IPv6 fields
 * that do not tell hosts apart, and sameHost, sameEndpoint and endpointHash rely on this when they
 * look at fields directly. endpointForSocket goes the other way just before a send. The helpers
 * choose the union member by the family, and a value of neither family has port 0 and equals
 * nothing.
 */
#include "address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static bool isMapped(const struct in6_addr *a) {
    return IN6_IS_ADDR_V4MAPPED(a);
}

bool endpointFrom(Endpoint *e, const struct sockaddr *sa, socklen_t len) {
    // Cleared before any check, so each false return leaves family 0, which is AF_UNSPEC, and an
    // IPv4 result has zeros in the rest of the union.
    memset(e, 0, sizeof *e);
    if (sa == nullptr) {
        return false;
    }
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
        memcpy(&e->v4, sa, sizeof e->v4);
        return true;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
        struct sockaddr_in6 six;
        memcpy(&six, sa, sizeof six);
        if (isMapped(&six.sin6_addr)) {
            e->v4.sin_family = AF_INET;
            e->v4.sin_port = six.sin6_port;
            memcpy(&e->v4.sin_addr, &six.sin6_addr.s6_addr[12], sizeof e->v4.sin_addr);
            return true;
        }
        e->v6 = six;
        e->v6.sin6_flowinfo = 0;
        // Only a link-local address needs its interface to be told apart.
        if (!IN6_IS_ADDR_LINKLOCAL(&six.sin6_addr)) {
            // sameHost compares scopes, so a scope left on a global address would make one host
            // look like two.
            e->v6.sin6_scope_id = 0;
        }
        return true;
    }
    return false;
}

Endpoint endpointOfV4(struct in_addr ip, in_port_t port) {
    Endpoint e;
    memset(&e, 0, sizeof e);
    e.v4.sin_family = AF_INET;
    e.v4.sin_addr = ip;
    e.v4.sin_port = port;
    return e;
}

bool endpointIsV4(const Endpoint *e) {
    return e->sa.sa_family == AF_INET;
}

bool endpointIsV6(const Endpoint *e) {
    return e->sa.sa_family == AF_INET6;
}

in_port_t endpointPort(const Endpoint *e) {
    if (endpointIsV4(e)) {
        return e->v4.sin_port;
    }
    return endpointIsV6(e) ? e->v6.sin6_port : 0;
}

void setEndpointPort(Endpoint *e, in_port_t port) {
    if (endpointIsV4(e)) {
        e->v4.sin_port = port;
    } else if (endpointIsV6(e)) {
        e->v6.sin6_port = port;
    }
}

bool sameHost(const Endpoint *a, const Endpoint *b) {
    if (a->sa.sa_family != b->sa.sa_family) {
        return false;
    }
    if (endpointIsV4(a)) {
        return a->v4.sin_addr.s_addr == b->v4.sin_addr.s_addr;
    }
    if (endpointIsV6(a)) {
        return memcmp(&a->v6.sin6_addr, &b->v6.sin6_addr, sizeof a->v6.sin6_addr) == 0 &&
               a->v6.sin6_scope_id == b->v6.sin6_scope_id;
    }
    // Two values that are no address do not match, not even a value with itself.
    return false;
}

bool sameEndpoint(const Endpoint *a, const Endpoint *b) {
    return sameHost(a, b) && endpointPort(a) == endpointPort(b);
}

// FNV-1a over the address bytes and the port: cheap, and spread well
// enough for a table of clients that differ mostly in their ports.
uint64_t endpointHash(const Endpoint *e) {
    // Must take in no field that sameEndpoint ignores, or equal endpoints could hash apart and a
    // table lookup would miss.
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ULL;
        }
    };
    in_port_t port = endpointPort(e);
    mix(&port, sizeof port);
    if (endpointIsV4(e)) {
        mix(&e->v4.sin_addr, sizeof e->v4.sin_addr);
    } else if (endpointIsV6(e)) {
        mix(&e->v6.sin6_addr, sizeof e->v6.sin6_addr);
        mix(&e->v6.sin6_scope_id, sizeof e->v6.sin6_scope_id);
    }
    // Multiplying carries differences only towards the high bits; the shift folds them back into
    // the low ones, which a table index usually uses.
    return h ^ (h >> 29);
}

Endpoint endpointForSocket(const Endpoint *e, int family, socklen_t *len) {
    Endpoint out = *e;
    if (family == AF_INET6 && endpointIsV4(e)) {
        // The IPv4 fields share bytes with the IPv6 ones, so the copy is wiped first; otherwise
        // the old address would remain as flow information. The fields are then filled from e, not
        // from out.
        memset(&out, 0, sizeof out);
        out.v6.sin6_family = AF_INET6;
        out.v6.sin6_port = e->v4.sin_port;
        out.v6.sin6_addr.s6_addr[10] = 0xff;
        out.v6.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&out.v6.sin6_addr.s6_addr[12], &e->v4.sin_addr, sizeof e->v4.sin_addr);
    }
    *len = endpointIsV4(&out) ? sizeof out.v4 : sizeof out.v6;
    return out;
}

char *hostText(char *text, size_t len, const Endpoint *e) {
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    if (endpointIsV4(e)) {
        if (inet_ntop(AF_INET, &e->v4.sin_addr, buf, sizeof buf) == nullptr) {
            return nullptr;
        }
    } else if (endpointIsV6(e)) {
        if (inet_ntop(AF_INET6, &e->v6.sin6_addr, buf, sizeof buf) == nullptr) {
            return nullptr;
        }
        if (e->v6.sin6_scope_id != 0) {
            char name[IF_NAMESIZE];
            size_t n = strlen(buf);
            if (if_indextoname(e->v6.sin6_scope_id, name) != nullptr) {
                snprintf(buf + n, sizeof buf - n, "%%%s", name);
            } else {
                // An index that no longer has an interface name is printed as its number, as in
                // fe80::1%3.
                snprintf(buf + n, sizeof buf - n, "%%%u", e->v6.sin6_scope_id);
            }
        }
    } else {
        snprintf(buf, sizeof buf, "?");
    }
    size_t n = strlen(buf);
    if (n >= len) {
        return nullptr;
    }
    memcpy(text, buf, n + 1);
    return text;
}

char *endpointText(char *text, size_t len, const Endpoint *e) {
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    if (hostText(host, sizeof host, e) == nullptr) {
        return nullptr;
    }
    char port[8];
    in_port_t p = endpointPort(e);
    if (p == 0) {
        snprintf(port, sizeof port, "*****");
    } else {
        snprintf(port, sizeof port, "%u", static_cast<unsigned>(ntohs(p)));
    }
    int n = endpointIsV6(e) ? snprintf(text, len, "[%s]/%s", host, port)
                            : snprintf(text, len, "%s/%s", host, port);
    // snprintf returns the length the whole text needs, so a result of len or more means it was
    // cut. Unlike in hostText, text may then already hold the cut part.
    if (n < 0 || static_cast<size_t>(n) >= len) {
        return nullptr;
    }
    return text;
}

// Ports are left out of the match, so an entry stored with port 0 matches a sender on any port.
bool hostSetHas(const HostSet *s, const Endpoint *e) {
    for (int i = 0; i < s->count; ++i) {
        if (sameHost(&s->addrs[i], e)) {
            return true;
        }
    }
    return false;
}

bool hostSetHasV6(const HostSet *s) {
    for (int i = 0; i < s->count; ++i) {
        if (endpointIsV6(&s->addrs[i])) {
            return true;
        }
    }
    return false;
}

bool machineHasIpv6() {
    // -1 means not yet tried. The first call's answer is kept for the life of the process, so IPv6
    // enabled or disabled later goes unnoticed.
    static int known = -1;
    if (known < 0) {
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        known = fd >= 0 ? 1 : 0;
        if (fd >= 0) {
            close(fd);
        }
    }
    return known == 1;
}
