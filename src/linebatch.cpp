#include "linebatch.h"

#include <errno.h>
#include <netinet/udp.h>
#include <string.h>

#include "clock.h"

bool sameSegmentKind(const OutgoingDatagram *a, const OutgoingDatagram *b) {
    return a->fd == b->fd && a->size == b->size && a->toLen == b->toLen &&
           a->controlLen == b->controlLen && memcmp(&a->to, &b->to, a->toLen) == 0 &&
           memcmp(a->control.room, b->control.room, a->controlLen) == 0;
}

// Whether d joins the segmented send g of datagrams like first.
static bool joins(const SendGroup &g, const OutgoingDatagram *first, const OutgoingDatagram *d,
                  size_t largest) {
    return d->size <= largest && g.count < GSO_MAX_SEGMENTS && (g.count + 1) * d->size <= GSO_MAX_BYTES &&
           d->size != 0 && sameSegmentKind(first, d);
}

int planSends(const OutgoingDatagram *d, int n, size_t largestSegment, int *order,
              SendGroup *groups) {
    // At most SEND_BATCH datagrams, so the quadratic walk costs little and
    // needs no memory of its own beyond the flags.
    bool placed[SEND_BATCH] = {};
    int placedCount = 0;
    int groupCount = 0;
    for (int i = 0; i < n && i < SEND_BATCH; ++i) {
        if (placed[i]) {
            continue;
        }
        int fd = d[i].fd;
        for (int j = i; j < n && j < SEND_BATCH; ++j) {
            if (placed[j] || d[j].fd != fd) {
                continue;
            }
            placed[j] = true;
            order[placedCount] = j;
            SendGroup *last = groupCount > 0 ? &groups[groupCount - 1] : nullptr;
            if (last != nullptr && last->fd == fd &&
                joins(*last, &d[order[last->first]], &d[j], largestSegment)) {
                last->count += 1;
            } else {
                groups[groupCount] = SendGroup{fd, placedCount, 1, d[j].size};
                groupCount += 1;
            }
            placedCount += 1;
        }
    }
    return groupCount;
}

bool gsoAvailable(int fd) {
    int segment = 0;
    socklen_t len = sizeof segment;
    return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
}

// The messages of one call, with room for every datagram's vector and each
// message's control data plus its segment size.
enum { GROUP_CONTROL_ROOM = SEND_CONTROL_ROOM + CMSG_SPACE(sizeof(uint16_t)) };

struct SendMessages {
    struct mmsghdr msgs[SEND_BATCH];
    struct iovec iov[SEND_BATCH];
    struct {
        alignas(struct cmsghdr) char room[GROUP_CONTROL_ROOM];
    } control[SEND_BATCH];
};

static SendMessages messages;

// Sizes from this one up are sent one by one: a segmented send of one of
// them failed where its datagrams alone did not.
static size_t refusedFrom = GSO_MAX_BYTES + 1;

static void setResult(OutgoingDatagram *d, ssize_t written, int error, const struct timeval *at) {
    d->written = written;
    d->error = error;
    d->sentAt = *at;
}

// One datagram on its own, by sendmsg(): a segmented send tried again.
static void sendOne(OutgoingDatagram *d) {
    struct iovec iov = {const_cast<char *>(d->bytes), d->size};
    struct msghdr h;
    memset(&h, 0, sizeof h);
    h.msg_name = &d->to;
    h.msg_namelen = d->toLen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = d->controlLen != 0 ? d->control.room : nullptr;
    h.msg_controllen = d->controlLen;
    struct timeval at;
    clockNow(&at);
    ssize_t w = sendmsg(d->fd, &h, 0);
    int error = errno;
    setResult(d, w, w < 0 ? error : 0, &at);
}

static void buildMessage(OutgoingDatagram *d, const int *order, const SendGroup &g, int m,
                         int *iovUsed) {
    OutgoingDatagram *first = &d[order[g.first]];
    struct msghdr *h = &messages.msgs[m].msg_hdr;
    memset(h, 0, sizeof *h);
    h->msg_name = &first->to;
    h->msg_namelen = first->toLen;
    h->msg_iov = &messages.iov[*iovUsed];
    h->msg_iovlen = static_cast<size_t>(g.count);
    for (int k = 0; k < g.count; ++k) {
        OutgoingDatagram *e = &d[order[g.first + k]];
        messages.iov[*iovUsed + k] = {const_cast<char *>(e->bytes), e->size};
    }
    *iovUsed += g.count;
    char *room = messages.control[m].room;
    size_t used = first->controlLen;
    memcpy(room, first->control.room, used);
    if (g.count > 1) {
        struct cmsghdr *c = reinterpret_cast<struct cmsghdr *>(room + used);
        uint16_t segment = static_cast<uint16_t>(g.segment);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof segment);
        memcpy(CMSG_DATA(c), &segment, sizeof segment);
        used += CMSG_SPACE(sizeof segment);
    }
    h->msg_control = used != 0 ? room : nullptr;
    h->msg_controllen = used;
}

// The outcome of message m for each of its datagrams.
static void settleGroup(OutgoingDatagram *d, const int *order, const SendGroup &g, bool sent,
                        int error, const struct timeval *at) {
    if (!sent && g.count > 1) {
        bool allWent = true;
        for (int k = 0; k < g.count; ++k) {
            OutgoingDatagram *e = &d[order[g.first + k]];
            sendOne(e);
            allWent = allWent && e->written >= 0;
        }
        if (allWent && g.segment < refusedFrom) {
            refusedFrom = g.segment;
        }
        return;
    }
    for (int k = 0; k < g.count; ++k) {
        OutgoingDatagram *e = &d[order[g.first + k]];
        setResult(e, sent ? static_cast<ssize_t>(e->size) : -1, sent ? 0 : error, at);
    }
}

// The messages groups[from .. to) all of one socket, in as few calls as the
// kernel takes them: a call sends a leading part, and the message it
// stopped at failed, with the error the next call gives.
static void sendRun(OutgoingDatagram *d, const int *order, const SendGroup *groups, int from,
                    int to) {
    int iovUsed = 0;
    for (int m = from; m < to; ++m) {
        buildMessage(d, order, groups[m], m - from, &iovUsed);
    }
    int count = to - from;
    int done = 0;
    while (done < count) {
        // A datagram's send time is when it is handed to the kernel: what
        // the call itself takes is the path's, as on the wire.
        struct timeval at;
        clockNow(&at);
        int got = sendmmsg(groups[from].fd, &messages.msgs[done], static_cast<unsigned>(count - done),
                           0);
        int error = errno;
        if (got < 0 && error == EINTR) {
            continue;
        }
        if (got <= 0) {
            settleGroup(d, order, groups[from + done], false, got < 0 ? error : EIO, &at);
            done += 1;
            continue;
        }
        for (int k = 0; k < got; ++k) {
            settleGroup(d, order, groups[from + done + k], true, 0, &at);
        }
        done += got;
    }
}

void sendDatagrams(OutgoingDatagram *d, int n, bool *gso) {
    int order[SEND_BATCH];
    SendGroup groups[SEND_BATCH];
    // Nowhere to go: failed without a call, as a send to no address would.
    OutgoingDatagram *going[SEND_BATCH];
    int goingCount = 0;
    struct timeval now;
    clockNow(&now);
    for (int i = 0; i < n && i < SEND_BATCH; ++i) {
        if (d[i].to.sa.sa_family == AF_UNSPEC || d[i].fd < 0) {
            setResult(&d[i], -1, EDESTADDRREQ, &now);
        } else {
            going[goingCount++] = &d[i];
        }
    }
    if (goingCount == 0) {
        return;
    }
    // The planner walks a dense array; the ones going are copied only when
    // some were left out, which a run does not do in the common case.
    OutgoingDatagram *base = d;
    static OutgoingDatagram dense[SEND_BATCH];
    if (goingCount != n) {
        for (int i = 0; i < goingCount; ++i) {
            dense[i] = *going[i];
        }
        base = dense;
    }
    // Asked of the kernel once: every socket here is a UDP one.
    static int kernelSegments = -1;
    if (*gso && kernelSegments < 0) {
        kernelSegments = gsoAvailable(base[0].fd) ? 1 : 0;
    }
    bool segmented = *gso && kernelSegments == 1;
    if (!segmented) {
        *gso = false;
    }
    int groupCount =
        planSends(base, goingCount, segmented ? refusedFrom - 1 : 0, order, groups);
    int from = 0;
    while (from < groupCount) {
        int to = from + 1;
        while (to < groupCount && groups[to].fd == groups[from].fd) {
            to += 1;
        }
        sendRun(base, order, groups, from, to);
        from = to;
    }
    if (base == dense) {
        for (int i = 0; i < goingCount; ++i) {
            going[i]->written = dense[i].written;
            going[i]->error = dense[i].error;
            going[i]->sentAt = dense[i].sentAt;
        }
    }
}

int splitCoalesced(size_t length, size_t segment, ReadPiece *pieces, int max) {
    if (max <= 0) {
        return 0;
    }
    if (segment == 0 || segment >= length) {
        pieces[0] = ReadPiece{0, length};
        return 1;
    }
    int n = 0;
    for (size_t at = 0; at < length && n < max; at += segment) {
        size_t left = length - at;
        pieces[n++] = ReadPiece{at, left < segment ? left : segment};
    }
    return n;
}

bool askForCoalescing(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

size_t coalescedSegment(const struct cmsghdr *c) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) {
        return 0;
    }
    if (c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int segment;
        memcpy(&segment, CMSG_DATA(c), sizeof segment);
        return segment > 0 ? static_cast<size_t>(segment) : 0;
    }
    if (c->cmsg_len >= CMSG_LEN(sizeof(uint16_t))) {
        uint16_t segment;
        memcpy(&segment, CMSG_DATA(c), sizeof segment);
        return segment;
    }
    return 0;
}
