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

struct in_addr host2ip(char *host) {
    struct in_addr ip;
    ip.s_addr = 0;
    if (host == nullptr || host[0] == '\0') {
        return ip;
    }
    in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        ip.s_addr = numeric;
        return ip;
    }
    struct hostent *entry = gethostbyname(host);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_addr_list[0] != nullptr) {
        memcpy(&ip.s_addr, entry->h_addr_list[0], sizeof ip.s_addr);
        return ip;
    }
    ip.s_addr = nisLookup(host);
    return ip;
}
