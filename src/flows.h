// The clients of a two-way run. Each client (source address and port) that
// the forward link accepts is a flow, with a socket of its own toward the
// destination, so that a reply reaching that socket goes back to that client
// alone. The flows share the emulated link; this table only tells them apart.
#ifndef TARVIC_FLOWS_H
#define TARVIC_FLOWS_H

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include <nlohmann/json.hpp>

#include "address.h"

typedef struct flowsettings_s {
    uint32_t maxFlows;   // flows open at once at most (--max-flows)
    int64_t timeoutNs;   // idle this long, a flow is closed (--flow-timeout)
    uint16_t portLow;    // --flow-ports, host byte order; both 0: the system picks
    uint16_t portHigh;
    bool anyServerPort;  // --any-server-port: replies from any port of the destination host
} FlowSettings;

enum { DEFAULT_MAX_FLOWS = 1024, DEFAULT_FLOW_TIMEOUT_S = 120 };

typedef struct flowcounts_s {
    uint64_t packets;
    uint64_t bytes;
} FlowCounts;

typedef struct flow_s {
    uint32_t id;            // 1, 2, ... in the order the flows opened: the log's flow column
    Endpoint client;        // where its datagrams come from and its replies go
    Endpoint local;         // the address the client sent to, that its replies leave from
    bool localKnown;
    int fd;                 // its socket toward the destination
    in_port_t localPort;    // that socket's port, network byte order
    int retiredFd;          // its socket before the last rebind, still read to count
                            // what reaches it; -1 when none
    in_port_t serverPort;   // where its datagrams go: the destination's port, or the
                            // port its last reply came from (--any-server-port);
                            // 0 from the table, the relay sets it
    bool home;              // its socket is the run's send socket
    int64_t openedNs;       // monotonic
    int64_t lastNs;         // last datagram either way
    uint32_t inFlight;      // datagrams of it still buffered either way: open while any is
    FlowCounts forward;     // accepted from its client
    FlowCounts replies;     // accepted from the destination for it
    uint64_t rejected;      // replies that reached a socket it left by a rebind
    struct flow_s *older;   // the idle order, least recently active first
    struct flow_s *newer;
} Flow;

// Opens a socket of the family toward the destination, bound to port
// (network byte order; 0: the system picks), ready for the relay: the fd,
// or -1 with errno set. The emulator gives one that prepares its sockets.
typedef int (*FlowSocketOpener)(int family, in_port_t port);

// Why no flow was had for a new client.
enum class FlowRefusal { None, TooMany, NoPort, NoSocket };

// Starts the table at nowNs (monotonic; the report's flow times count from
// it): homeFd is the run's send socket (the first flow's), of family, which
// is also the family of every flow's socket; -1: none, every flow gets a
// socket of its own. Raises the soft limit on descriptors toward the hard
// one when maxFlows needs more (best effort). False, errno set: EINVAL for
// settings of no use (no flows, no timeout, a port range upside down or
// with one end 0), EBUSY when the table is open already, or why the
// readiness set could not be made.
bool flowsOpen(const FlowSettings *s, int homeFd, int family, FlowSocketOpener opener,
               int64_t nowNs);
// Closes every flow's sockets but the send socket, and frees the table.
void flowsClose();
bool flowsOn();
const FlowSettings *flowSettings();

// One descriptor that is readable when any flow's socket (or a retired one,
// or the send socket) is: the event loop watches it, so that any number of
// flows costs the loop one descriptor.
int flowsReadyFd();
// Up to max sockets with datagrams waiting, without waiting; 0 when none,
// -1 (errno set) when the readiness set cannot be read.
int flowsReady(int *fds, int max);

// The client's flow; a new one is opened for a client not seen (or closed)
// before, unless the limit or the port range stops it: null then, and *why.
// A client of neither family is no client: null, NoSocket, counted nowhere.
Flow *flowOfClient(const Endpoint *client, int64_t nowNs, FlowRefusal *why);
// The flow whose socket fd is; *retired tells a socket it left by a rebind.
// Null for the send socket when no flow holds it, or a socket of none.
Flow *flowOfSocket(int fd, bool *retired);
Flow *flowById(uint32_t id);

// A datagram of the flow was accepted (either way) or left: it is active now.
void flowTouch(Flow *f, int64_t nowNs);
// A datagram of the flow entered the buffer; flowRelease when it left it.
void flowHold(Flow *f);
void flowRelease(Flow *f, int64_t nowNs);

// When the next flow falls idle for good, if nothing more comes; -1: none.
int64_t flowsNextExpiryNs();
// Closes every flow idle for the timeout by now with nothing buffered: the
// number closed.
int flowsExpire(int64_t nowNs);

// A new socket toward the destination for the client's flow, or every flow
// when client is null; the old one is kept only to count what still reaches
// it. The number of flows rebound; -1 when client has no flow. A flow that
// gets no new socket (the range used up) keeps its own. A flow that leaves
// the send socket keeps no retired one: the send socket stays open and
// read, held by none until the next new flow takes it.
int flowsRebind(const Endpoint *client, int64_t nowNs);

// Flows open now, and counts over the whole run.
uint32_t flowsOpenCount();
typedef struct flowtotals_s {
    uint64_t opened;
    uint64_t closedIdle;     // by the timeout
    uint64_t refusedTooMany; // clients refused by --max-flows
    uint64_t refusedNoPort;  // clients refused for want of a port or a socket
    uint64_t rejectedReplies; // replies for no flow, or at a retired socket
} FlowTotals;
FlowTotals flowTotals();
// A reply that no flow takes: counted.
void flowsCountRejectedReply();
// A reply that reached a socket the flow left by a rebind: counted for the
// flow and in the totals.
void flowCountRejected(Flow *f);

// The console's `flows` text: a header line, then a line per open flow in
// id order, each newline-ended (the format is given in flows.cpp).
std::string flowsListing(int64_t nowNs);
// The report's per-flow block: the open flows and those closed before, in
// id order; null when the table is not open.
nlohmann::json flowsJson(int64_t nowNs);

#endif
