// Datagrams moved in batches: the sends of one pass of the loop gathered
// and handed to the kernel in one sendmmsg() per socket (consecutive ones
// of one size and one destination as one segmented send where the kernel
// takes UDP_SEGMENT), and a coalesced read (UDP_GRO) cut back into its
// datagrams. Only the mechanics live here; what a datagram's fate is and
// how it is counted stays with the link.
#ifndef TARVIC_LINEBATCH_H
#define TARVIC_LINEBATCH_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include "address.h"

// Datagrams gathered before the batch goes out whether the pass is over or
// not: a pass that sends more makes several calls of this many.
enum { SEND_BATCH = 64 };

// The control data one datagram carries: its header byte and the address
// it leaves from.
enum { SEND_CONTROL_ROOM = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct in6_pktinfo)) };

// The most datagrams one segmented send carries, and the most bytes: the
// kernel refuses more segments, and a UDP datagram cannot be longer.
enum { GSO_MAX_SEGMENTS = 64, GSO_MAX_BYTES = 65507 };

struct OutgoingDatagram {
    int fd;
    Endpoint to;  // in the form the socket takes; AF_UNSPEC: nowhere to go
    socklen_t toLen;
    const char *bytes;
    size_t size;
    struct {
        alignas(struct cmsghdr) char room[SEND_CONTROL_ROOM];
    } control;
    size_t controlLen;
    // What the send gave: the bytes written, or -1 and the error.
    ssize_t written;
    int error;
    struct timeval sentAt;
};

// One message of a sendmmsg() call: count datagrams, in order[first ..
// first + count), of one socket; more than one leave as one segmented send
// of segment bytes each.
struct SendGroup {
    int fd;
    int first;
    int count;
    size_t segment;
};

// Whether two datagrams may share a segmented send: same socket, size,
// destination and control data (so the same header byte and source).
bool sameSegmentKind(const OutgoingDatagram *a, const OutgoingDatagram *b);

// The messages for datagrams d[0 .. n): order gets the indices grouped by
// socket, each socket's in their own order, sockets in the order of their
// first datagram; groups the messages in that order (runs of the same kind
// of at most largestSegment bytes each share one; 0: none do). Returns the
// number of groups.
int planSends(const OutgoingDatagram *d, int n, size_t largestSegment, int *order,
              SendGroup *groups);

// Sends d[0 .. n), filling each one's result and send time. A segmented
// send that fails is tried again datagram by datagram, so each failure
// carries its own error; a size whose segmented send failed while each of
// its datagrams went alone is not segmented again (a path whose MTU it
// passes, say). *gso says whether segmented sends are tried; it is turned
// off when the kernel has none.
void sendDatagrams(OutgoingDatagram *d, int n, bool *gso);

// Whether the kernel takes UDP_SEGMENT on sockets of this kind.
bool gsoAvailable(int fd);

// The datagrams of one read: a coalesced buffer of length bytes holds
// datagrams of segment bytes each, the last one possibly shorter; a
// segment of 0 (the read was not coalesced) is the one datagram. Writes
// each one's offset and length; returns how many, at most max.
struct ReadPiece {
    size_t offset;
    size_t length;
};
int splitCoalesced(size_t length, size_t segment, ReadPiece *pieces, int max);

// Asks the kernel to coalesce what the socket reads; false where it has no
// UDP_GRO.
bool askForCoalescing(int fd);

// The segment size of a coalesced read, from its control message; 0 when
// there is none.
size_t coalescedSegment(const struct cmsghdr *c);

#endif
