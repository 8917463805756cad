// Numeric parsing, UDP endpoints, address text and time-value arithmetic.
#ifndef TARVIC_BASELIB_H
#define TARVIC_BASELIB_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/time.h>

int str2l(long *result, const char *string, int radix, long min, long max);
int openUDPPort(in_port_t port);
// The same for a family: AF_INET6 opens a socket of both families, on which
// IPv4 peers appear as IPv4-mapped addresses.
int openUDPPortOf(int family, in_port_t port);
void setSockAddr(struct sockaddr_in *sAddr, struct in_addr *ip, in_port_t port);
in_addr_t getLHnameIp(char *hName, size_t len);
char *addr2str(char *string, size_t len, struct sockaddr_in *s);
struct timeval addTimeval(struct timeval *ret, struct timeval *a, struct timeval *b);
struct timeval subTimeval(struct timeval *ret, struct timeval *a, struct timeval *b);
struct timeval maxTimeval(struct timeval *ret, struct timeval *a, struct timeval *b);
double tv2double(struct timeval tv);

#endif
