// The argument of -i and -o: a host of either family and a port.
#ifndef TARVIC_HOSTARG_H
#define TARVIC_HOSTARG_H

#include <netinet/in.h>

#include "address.h"

// What one argument names. A port alone names no host (hosts.count 0) and a
// host alone no port, so that the option keeps the part not named.
typedef struct hostarg_s {
    HostSet hosts;   // every address of the host, IPv4 first, ports 0
    bool portGiven;  // false: the argument named no port
    in_port_t port;  // network byte order; 0 for "*"
} HostArg;

// Where the addresses of a host name come from. A test puts in lookups of
// its own, so that a name of both families needs no name service.
typedef struct hostlookup_s {
    // The IPv4 addresses of a name, as host2ipAll gives them.
    int (*ipv4)(const char *name, struct in_addr *addrs, int max);
    // Its IPv6 addresses (mapped ones made IPv4), ports 0.
    int (*ipv6)(const char *name, Endpoint *addrs, int max);
    // False on a machine without IPv6: its addresses are of no use there.
    bool ipv6Usable;
} HostLookup;

// The system's: the resolver and NIS for IPv4, getaddrinfo for IPv6.
HostLookup systemHostLookup();

// Whether text is written as IPv4's forms are (no brackets, not two colons
// before any "/"): such text keeps the lines it always had when refused.
bool hostArgIpv4Form(const char *text);
// Whether a reason says the host resolved, but only to addresses of a
// family this machine cannot use.
bool hostArgUnusableFamily(const char *why);

// Reads one argument of -i or -o:
//   host, host:port, host/port, host:*, host/*, :port, /port   (as getHost)
//   [v6]:port, [v6]/port, [v6]:*, [v6]/*, [v6]                  (v6 may end in %interface)
//   v6 without brackets, when the whole text is the address: no port.
// A host name gives its IPv4 addresses from the resolver then NIS, and its
// IPv6 ones from getaddrinfo; a dotted quad is IPv4 alone. 0, or -1 with a
// short reason in *why (never null then, and *arg left undefined).
int parseHostArg(const char *text, HostArg *arg, const char **why);
int parseHostArgWith(const HostLookup *lookup, const char *text, HostArg *arg, const char **why);

// Adds e unless the set holds it already or is full; false when not added.
bool hostSetAdd(HostSet *s, const Endpoint *e);
// The set's first address of the family (AF_INET or AF_INET6), or null.
const Endpoint *hostSetFirst(const HostSet *s, int family);

#endif
