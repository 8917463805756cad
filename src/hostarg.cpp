#include "hostarg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include "baselib.h"
#include "host2ip.h"

// getHost takes no more than this; the longer text is refused the same way.
enum { MAX_ARG_TEXT = 1023 };

static const char *const kNoAddress = "resolves to no usable address";
static const char *const kNoUsableFamily = "resolves to no address of a usable family";
static const char *const kNotV6 = "not an IPv6 address";
static const char *const kNotPort = "not a port";
static const char *const kPortRange = "port out of range";
static const char *const kUseBrackets =
    "an IPv6 address with a port goes in brackets, as in [::1]:5000";
static const char *const kAmbiguous = "ambiguous without brackets: write [addr] or [addr]:port";

static int ipv6OfName(const char *name, Endpoint *addrs, int max) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // No AI_ADDRCONFIG: whether the machine has an IPv6 address of its own
    // other than loopback says nothing of whether ::1 or a peer is reachable.
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *all = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &all) != 0) {
        return 0;
    }
    int count = 0;
    for (struct addrinfo *a = all; a != nullptr && count < max; a = a->ai_next) {
        if (endpointFrom(&addrs[count], a->ai_addr, a->ai_addrlen)) {
            setEndpointPort(&addrs[count], 0);
            ++count;
        }
    }
    freeaddrinfo(all);
    return count;
}

HostLookup systemHostLookup() {
    HostLookup lookup;
    lookup.ipv4 = host2ipAll;
    lookup.ipv6 = ipv6OfName;
    lookup.ipv6Usable = machineHasIpv6();
    return lookup;
}

bool hostSetAdd(HostSet *s, const Endpoint *e) {
    if (s->count >= MAX_HOST_ADDRESSES || hostSetHas(s, e)) {
        return false;
    }
    s->addrs[s->count++] = *e;
    return true;
}

const Endpoint *hostSetFirst(const HostSet *s, int family) {
    for (int i = 0; i < s->count; ++i) {
        if (s->addrs[i].sa.sa_family == family) {
            return &s->addrs[i];
        }
    }
    return nullptr;
}

// A port as the bracketed forms take it: "*", or the whole text a number
// in strtol's notation (base 0) from 0 to 65535.
static const char *strictPort(const char *text, in_port_t *port) {
    if (strcmp(text, "*") == 0) {
        *port = 0;
        return nullptr;
    }
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (end == text || *end != '\0') {
        return kNotPort;
    }
    if (errno == ERANGE || value < 0 || value > 65535) {
        return kPortRange;
    }
    *port = htons(static_cast<uint16_t>(value));
    return nullptr;
}

// A port as getHost takes it, text after the digits and all: "*..." is
// any port, else str2l's reading. The reason tells a number out of range
// from text that is none.
static const char *laxPort(const char *text, in_port_t *port) {
    if (text[0] == '*') {
        *port = 0;
        return nullptr;
    }
    long value;
    if (str2l(&value, text, 0, 0, 65535) == 0) {
        *port = htons(static_cast<uint16_t>(value));
        return nullptr;
    }
    char *end = nullptr;
    strtol(text, &end, 0);
    return end != text && *end == '\0' ? kPortRange : kNotPort;
}

static bool isIpv6Text(const char *text, size_t len) {
    char buf[INET6_ADDRSTRLEN];
    struct in6_addr a;
    if (len >= sizeof buf) {
        return false;
    }
    memcpy(buf, text, len);
    buf[len] = '\0';
    return inet_pton(AF_INET6, buf, &a) == 1;
}

// The interface a scope names, by name or by number; 0 when none.
static unsigned scopeOf(const char *scope) {
    // The kernel reads "lo:5000" as the alias 5000 of lo: no interface
    // name holds ":" or "/" here, so that a port is never taken for one.
    if (scope[0] == '\0' || strpbrk(scope, ":/") != nullptr) {
        return 0;
    }
    if (strspn(scope, "0123456789") == strlen(scope)) {
        char name[IF_NAMESIZE];
        errno = 0;
        unsigned long index = strtoul(scope, nullptr, 10);
        if (errno != 0 || index == 0 || index > 0xFFFFFFFFUL ||
            if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
            return 0;
        }
        return static_cast<unsigned>(index);
    }
    return if_nametoindex(scope);
}

// An IPv6 literal of len bytes, "%interface" allowed, into *e (an IPv4
// address when it is a mapped one).
static const char *ipv6Literal(const char *text, size_t len, Endpoint *e) {
    const char *pct = static_cast<const char *>(memchr(text, '%', len));
    size_t addrLen = pct != nullptr ? static_cast<size_t>(pct - text) : len;
    char buf[INET6_ADDRSTRLEN];
    struct sockaddr_in6 six;
    memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    if (addrLen >= sizeof buf) {
        return kNotV6;
    }
    memcpy(buf, text, addrLen);
    buf[addrLen] = '\0';
    if (inet_pton(AF_INET6, buf, &six.sin6_addr) != 1) {
        return kNotV6;
    }
    if (pct != nullptr) {
        char scope[IF_NAMESIZE + 12];
        size_t scopeLen = len - addrLen - 1;
        if (scopeLen >= sizeof scope) {
            return "no such interface";
        }
        memcpy(scope, pct + 1, scopeLen);
        scope[scopeLen] = '\0';
        six.sin6_scope_id = scopeOf(scope);
        if (six.sin6_scope_id == 0) {
            return "no such interface";
        }
    }
    // Such an address is one on every link: without its interface no
    // datagram can be sent to it, nor told to come from it.
    if (IN6_IS_ADDR_LINKLOCAL(&six.sin6_addr) && six.sin6_scope_id == 0) {
        return "a link-local address needs its interface, as in [fe80::1%eth0]";
    }
    endpointFrom(e, reinterpret_cast<const struct sockaddr *>(&six), sizeof six);
    return nullptr;
}

// A literal as the whole of a host.
static const char *literalHost(const HostLookup *lookup, const char *text, size_t len,
                               HostSet *hosts) {
    Endpoint e;
    const char *why = ipv6Literal(text, len, &e);
    if (why != nullptr) {
        return why;
    }
    if (endpointIsV6(&e) && !lookup->ipv6Usable) {
        return "this machine has no IPv6";
    }
    // ::ffff:0.0.0.0 is 0.0.0.0, which names no host, as in getHost.
    if (endpointIsV4(&e) && e.v4.sin_addr.s_addr == 0) {
        return kNoAddress;
    }
    hostSetAdd(hosts, &e);
    return nullptr;
}

// "[v6]" with what may follow it.
static const char *bracketed(const HostLookup *lookup, const char *text, HostArg *arg) {
    const char *close = strchr(text, ']');
    if (close == nullptr) {
        return "no closing bracket";
    }
    const char *why =
        literalHost(lookup, text + 1, static_cast<size_t>(close - text - 1), &arg->hosts);
    if (why != nullptr) {
        return why;
    }
    const char *rest = close + 1;
    if (*rest == '\0') {
        return nullptr;
    }
    if (*rest != ':' && *rest != '/') {
        return "only :port or /port may follow ]";
    }
    arg->portGiven = true;
    return strictPort(rest + 1, &arg->port);
}

// Two colons before any "/": text that can only be meant as IPv6.
static bool looksIpv6(const char *text) {
    size_t hostLen = strcspn(text, "/");
    const char *first = static_cast<const char *>(memchr(text, ':', hostLen));
    return first != nullptr &&
           memchr(first + 1, ':', hostLen - static_cast<size_t>(first + 1 - text)) != nullptr;
}

// Whether the text reads as an IPv6 address followed by ":port" as well:
// "::1:5000" is ::1 with port 5000 as much as the address ::1:5000. With a
// scope it cannot be, as a port would follow the scope.
static bool ambiguousIpv6(const char *text) {
    const char *last = strrchr(text, ':');
    if (last == nullptr || strchr(text, '%') != nullptr) {
        return false;
    }
    size_t digits = strlen(last + 1);
    return digits > 0 && strspn(last + 1, "0123456789") == digits &&
           isIpv6Text(text, static_cast<size_t>(last - text));
}

// A bare IPv6 address, taken as the host alone only when the text is an
// address in whole and no address with a port as well. That costs such
// addresses as 2001:db8::1:2 their bare form; brackets always do.
static const char *bareIpv6(const HostLookup *lookup, const char *text, HostArg *arg) {
    if (ambiguousIpv6(text)) {
        return kAmbiguous;
    }
    size_t len = strlen(text);
    const char *why = literalHost(lookup, text, len, &arg->hosts);
    if (why == nullptr) {
        return nullptr;
    }
    // An address refused for its scope or its family says so; any other
    // text is taken for an address with a port.
    size_t addrLen = strcspn(text, "%");
    bool whole = strpbrk(text + addrLen, ":/") == nullptr && isIpv6Text(text, addrLen);
    return whole ? why : kUseBrackets;
}

// Every address of a host name or IPv4 text.
static const char *namedHost(const HostLookup *lookup, const char *name, HostSet *hosts) {
    struct in_addr v4[MAX_HOST_ADDRESSES];
    int n = lookup->ipv4(name, v4, MAX_HOST_ADDRESSES);
    // As host2ip: a first address of 0 is no address at all.
    for (int i = 0; i < n && v4[0].s_addr != 0; ++i) {
        if (v4[i].s_addr != 0) {
            Endpoint e = endpointOfV4(v4[i], 0);
            hostSetAdd(hosts, &e);
        }
    }
    struct in_addr quad;
    bool numeric = inet_addr(name) != INADDR_NONE || inet_pton(AF_INET, name, &quad) == 1;
    int unusable = 0;
    if (!numeric) {
        Endpoint v6[MAX_HOST_ADDRESSES];
        int m = lookup->ipv6(name, v6, MAX_HOST_ADDRESSES);
        unusable = m;
        for (int i = 0; i < m; ++i) {
            bool usable = endpointIsV4(&v6[i]) ? v6[i].v4.sin_addr.s_addr != 0
                                               : endpointIsV6(&v6[i]) && lookup->ipv6Usable;
            if (usable) {
                hostSetAdd(hosts, &v6[i]);
                unusable -= 1;
            }
        }
    }
    if (hosts->count != 0) {
        return nullptr;
    }
    return unusable > 0 ? kNoUsableFamily : kNoAddress;
}

// getHost's forms, split as getHost splits them: pieces between runs of
// ":" and "/", the first the host unless the text begins with one of them,
// the next the port, any more ignored.
static const char *ipv4Form(const HostLookup *lookup, const char *text, HostArg *arg) {
    char buf[MAX_ARG_TEXT + 1];
    strcpy(buf, text);
    char *save = nullptr;
    char *piece = strtok_r(buf, ":/", &save);
    bool portOnly = text[0] == ':' || text[0] == '/';
    if (piece != nullptr && !portOnly) {
        const char *why = namedHost(lookup, piece, &arg->hosts);
        if (why != nullptr) {
            return why;
        }
        piece = strtok_r(nullptr, ":/", &save);
    }
    if (piece == nullptr) {
        return nullptr;
    }
    arg->portGiven = true;
    return laxPort(piece, &arg->port);
}

int parseHostArgWith(const HostLookup *lookup, const char *text, HostArg *arg, const char **why) {
    memset(arg, 0, sizeof *arg);
    const char *reason = nullptr;
    if (text == nullptr) {
        reason = "no host";
    } else if (strlen(text) > MAX_ARG_TEXT) {
        reason = "too long";
    } else if (text[0] == '[') {
        reason = bracketed(lookup, text, arg);
    } else if (looksIpv6(text)) {
        reason = bareIpv6(lookup, text, arg);
    } else {
        reason = ipv4Form(lookup, text, arg);
    }
    if (reason != nullptr) {
        *why = reason;
        return -1;
    }
    return 0;
}

bool hostArgIpv4Form(const char *text) {
    return text != nullptr && text[0] != '[' && !looksIpv6(text);
}

bool hostArgUnusableFamily(const char *why) {
    return why == kNoUsableFamily;
}

int parseHostArg(const char *text, HostArg *arg, const char **why) {
    HostLookup lookup = systemHostLookup();
    return parseHostArgWith(&lookup, text, arg, why);
}
