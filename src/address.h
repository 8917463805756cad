// Addresses of either family: how the relay reads them from its options,
// compares them, prints them and hands them to a socket.
#ifndef TARVIC_ADDRESS_H
#define TARVIC_ADDRESS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// A UDP endpoint of IPv4 or IPv6, ports in network byte order. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always held as the IPv4
// address it maps, so that the two forms compare equal. A value with
// sa.sa_family AF_UNSPEC is no address.
typedef union endpoint_u {
    struct sockaddr sa;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
} Endpoint;

// What the kernel gave (any length it gave), mapped addresses made IPv4.
// False, and *e no address, for a family other than the two.
bool endpointFrom(Endpoint *e, const struct sockaddr *sa, socklen_t len);
Endpoint endpointOfV4(struct in_addr ip, in_port_t port);
bool endpointIsV4(const Endpoint *e);
bool endpointIsV6(const Endpoint *e);
in_port_t endpointPort(const Endpoint *e);
void setEndpointPort(Endpoint *e, in_port_t port);

// The same address (scope included for link-local IPv6), ports aside.
bool sameHost(const Endpoint *a, const Endpoint *b);
// The same address and port.
bool sameEndpoint(const Endpoint *a, const Endpoint *b);
// A hash of address and port, for tables keyed by client.
uint64_t endpointHash(const Endpoint *e);

// The endpoint as a socket of `family` takes it in sendto()/connect():
// an IPv4 endpoint becomes IPv4-mapped for an IPv6 socket. *len is the
// length to pass.
Endpoint endpointForSocket(const Endpoint *e, int family, socklen_t *len);

// Numeric text without any lookup: "127.0.0.1" and "::1" (scope as
// "%lo"). Null when it does not fit.
char *hostText(char *text, size_t len, const Endpoint *e);
// "127.0.0.1/5000" and "[::1]/5000"; a port of 0 shows as "*****", as the
// banner shows an open port. Null when it does not fit.
char *endpointText(char *text, size_t len, const Endpoint *e);

// Every address a host name or literal names, both families, in the order
// found; ports unused. A datagram from any of them is from that host.
enum { MAX_HOST_ADDRESSES = 16 };
typedef struct hostset_s {
    int count;
    Endpoint addrs[MAX_HOST_ADDRESSES];
} HostSet;

bool hostSetHas(const HostSet *s, const Endpoint *e);
// Whether the set holds an address of IPv6 (mapped ones are IPv4).
bool hostSetHasV6(const HostSet *s);

// Whether this machine can open an IPv6 socket at all.
bool machineHasIpv6();

#endif
