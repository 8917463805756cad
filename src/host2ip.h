// Host text to an IPv4 address, with the NIS hosts map as the last resort.
#ifndef TARVIC_HOST2IP_H
#define TARVIC_HOST2IP_H

#include <netinet/in.h>

// The address in network byte order, or 0 when the host cannot be resolved.
struct in_addr host2ip(char *host);

// The same lookups, keeping every address the resolver's entry lists: at
// most max of them into addrs, and how many were stored. The first is
// host2ip's answer; 0 stored when that would be 0.
int host2ipAll(const char *host, struct in_addr *addrs, int max);

#endif
