// Each link's events as a text log of the kind that trace-driven link
// shells write, so that the throughput and delay plots made for that
// format read a tarvic run too (--link-log=FILE: FILE.forward, and
// FILE.return with --return). One line per event, times in whole
// milliseconds since the run's start (the banner's moment):
//
//   TIME + SIZE         a datagram arrived at the link (SIZE: its IP packet)
//   TIME - SIZE DELAY   it left; DELAY is its TIME less its arrival's TIME
//   TIME # 1504         a delivery opportunity of 1504 bytes
//   TIME d COUNT BYTES  datagrams dropped at that moment, and their bytes
//
// Off until openLinkLogs opens the files; every hook takes the link's log,
// null when off, and then costs a test. The log never holds up the relay:
// it is written through a large buffer, and a write that fails is said
// once on standard error, after which that link's log stops.
#ifndef TARVIC_LINKLOG_H
#define TARVIC_LINKLOG_H

#include <stdint.h>
#include <sys/time.h>

struct LinkLog;
struct link_s;
struct options_s;
struct item_s;

// The two files of the run's links, created now: false after a line on
// standard error naming the file that could not be opened. A path of null
// opens nothing and is true.
bool openLinkLogs(const char *argv0, const char *path, bool withReturn);
// The run's clock starts at `at` (the banner's moment, time 0 of a trace
// too): the headers (the links' settings, the wall time of the start) are
// written, and every time counts from then.
void startLinkLogs(const struct timeval *at);
// The opportunities still due are written, the files closed; a failed
// write still unsaid is said.
void closeLinkLogs();

// The log of a link; null when the run writes none. Open before the start
// too, so that a link can say how its opportunities come (below) before the
// header is written; events before the start are not written.
LinkLog *linkLogOf(const struct link_s *l);

// The bytes of a datagram's IP packet: its payload, its UDP header and an
// IPv4 header, or an IPv6 one.
int linkLogPacketBytes(int payload, bool v6);

// A datagram from the link's source arrived at `at` (monotonic clock):
// payload bytes, over IPv6 or not. A refusal or drop of it right away is
// linkLogRefused.
void linkLogArrived(LinkLog *log, const struct timeval *at, int payload, bool v6);
// The datagram that arrived last is dropped at once (no room, too large).
void linkLogRefused(LinkLog *log, const struct timeval *at);
// A datagram the link held left at `at`, or was dropped there (lost, its
// send failed, or dropped by the queue after its arrival). A drop's time is
// never before the line written last: a queue that drops an older datagram
// for a newcomer does so at the newcomer's arrival.
void linkLogLeft(LinkLog *log, const struct timeval *at, const struct item_s *meta);
void linkLogDropped(LinkLog *log, const struct timeval *at, const struct item_s *meta);
// netem's copy of the datagram left at `at`, right after it: a departure of
// its own, with the datagram's size and arrival.
void linkLogCopyLeft(LinkLog *log, const struct timeval *at, const struct item_s *meta);

// The link's settings changed at once (set, the schedule, the control API):
// the opportunities due so far are written at the old rate, the later ones
// at the new.
void linkLogSettings(LinkLog *log, const struct options_s *o);
// The link went down (it delivers nothing, so no opportunity is generated)
// or came up again: the next one a step from now.
void linkLogDown(LinkLog *log, bool down);

// Delivery opportunities. A link of a constant rate gets them generated: one
// per 1504 bytes' time at its rate, from an arrival at an empty link for as
// long as it holds any datagram, each written once a later event comes (so
// no timer is woken for them). A link whose capacity comes from elsewhere
// (a recorded trace) turns the generated ones off, before startLinkLogs so
// that the header says so, and writes its own: each at its moment, ns on the
// monotonic clock (clockNow's), in order; due ones first, before the event
// that follows them.
void linkLogOwnOpportunities(LinkLog *log, bool generated);
void linkLogOpportunity(LinkLog *log, int64_t ns);

#endif
