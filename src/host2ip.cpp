#include "host2ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <rpcsvc/ypclnt.h>
#include <stdlib.h>
#include <string.h>

// The default NIS domain, asked for once; the NIS library owns the text.
static char *domain = nullptr;

// The last resort for names the resolver does not know.
static in_addr_t nisLookup(const char *host) {
    if (domain == nullptr) {
        yp_get_default_domain(&domain);
    }
    if (domain == nullptr) {
        return 0;
    }
    char *value = nullptr;
    int valueLen = 0;
    if (yp_match(domain, "hosts.byname", host, (int)strlen(host), &value, &valueLen) != 0) {
        return 0;
    }
    // inet_addr reads the leading dotted quad of the hosts line and stops at
    // the white space before the names.
    in_addr_t addr = inet_addr(value);
    free(value);
    return addr;
}

int host2ipAll(const char *host, struct in_addr *addrs, int max) {
    if (host == nullptr || host[0] == '\0' || max < 1) {
        return 0;
    }
    int count = 0;
    in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        addrs[count++].s_addr = numeric;
    } else {
        struct hostent *entry = gethostbyname(host);
        if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_addr_list[0] != nullptr) {
            for (char **a = entry->h_addr_list; *a != nullptr && count < max; ++a) {
                memcpy(&addrs[count++].s_addr, *a, sizeof addrs[0].s_addr);
            }
        } else {
            addrs[count++].s_addr = nisLookup(host);
        }
    }
    // Address 0 is the mark of a host that did not resolve.
    return addrs[0].s_addr == 0 ? 0 : count;
}

struct in_addr host2ip(char *host) {
    struct in_addr ip;
    ip.s_addr = 0;
    host2ipAll(host, &ip, 1);
    return ip;
}
