// A network of the process's own and UDP endpoints on it, for the test
// programs and the measuring programs alike; nothing here needs a test
// framework.
#ifndef TARVIC_TESTS_LOOPNET_H
#define TARVIC_TESTS_LOOPNET_H

#include <netinet/in.h>
#include <stdint.h>

#include <utility>

namespace loopnet {

// Moves the calling process into a new network namespace with only loopback
// up (inside a new user namespace first when it is not root). True when
// that worked; false leaves it on the machine's network, or in a namespace
// without loopback when only the last step failed.
bool enterPrivateNetwork();

// The IPv4 address ip (a dotted quad) with port, in host order.
struct sockaddr_in addressOf(const char *ip, uint16_t port);

inline struct sockaddr_in loopbackAddress(uint16_t port) {
    return addressOf("127.0.0.1", port);
}

// A UDP socket bound to ip on port, or on a port of the system's choosing
// when port is 0; the port it holds is stored in *bound. The socket is
// closed on exec, so a program started from a child never holds it. -1 when
// it cannot be had.
int udpSocketOn(const char *ip, uint16_t port, uint16_t *bound);

// A loopback port that no socket holds at this moment; 0 when none could be
// found.
uint16_t freeUdpPort();

// Two such ports, told apart: both are held at once while they are chosen.
// Zeros when they could not be had.
std::pair<uint16_t, uint16_t> twoFreeUdpPorts();

}  // namespace loopnet

#endif
