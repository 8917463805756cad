// Host text to an IPv4 address, with the NIS hosts map as the last resort.
#ifndef TARVIC_HOST2IP_H
#define TARVIC_HOST2IP_H

#include <netinet/in.h>

// The address in network byte order, or 0 when the host cannot be resolved.
struct in_addr host2ip(char *host);

#endif
