// What the line-rate floors, the load tools and their probe share: the stamp
// every datagram carries, the split of a coalesced (GRO) buffer into its
// datagrams, the one-line records the tools print at their end, and the
// process's CPU time and core.
#ifndef TARVIC_BENCH_LINERATEKIT_H
#define TARVIC_BENCH_LINERATEKIT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>

namespace linerate {

// The first bytes of every measured datagram. The sender's clock is
// CLOCK_MONOTONIC: sender and receiver share the host, so one-way lateness
// needs no clock of a peer.
struct Stamp {
    uint64_t seq;
    int64_t sentNs;  // CLOCK_MONOTONIC
};

long long monotonicNs();
// CLOCK_REALTIME minus CLOCK_MONOTONIC now: turns the kernel's arrival
// stamps (SO_TIMESTAMPNS, on the wall clock) to the monotonic clock. A step
// of the wall clock during a run would shift lateness by the step.
long long realtimeOffsetNs();

// A buffer of len bytes read with UDP_GRO holds whole datagrams of segment
// bytes each and a shorter last one; segment 0 (no GRO control message) means
// one datagram. The count of datagrams and the length of datagram i.
struct Segments {
    size_t count = 0;
    size_t segment = 0;
    size_t len = 0;
    size_t lengthOf(size_t i) const;
};
Segments splitSegments(size_t len, size_t segment);

// A tool's result line: "what key=value key=value ...". Values are numbers.
using Record = std::map<std::string, double>;
std::string recordLine(const char *what, const Record &r);
// The record of the last line that starts with what (and a space) in text;
// empty when there is none.
Record findRecord(const std::string &text, const char *what);
// The value of key, or fallback when it is not there.
double valueOf(const Record &r, const char *key, double fallback = -1);

// User + system time of the calling process so far (getrusage).
double cpuSecondsSelf();

// Pins the calling process (its main thread and every later one) to core;
// false when the core is not ours to use.
bool pinToCore(int core);

// Reads a tool's command line, "tool MODE --name [VALUE]...": *mode gets
// MODE, and take is handed each option with the word after it (nullptr after
// the last) and answers how many words it used: 1 for a flag, 2 with its
// value, 0 for an option it does not know or a value that is missing. False
// when there is no mode or take answered 0; the tool then prints its usage.
using TakeOption = std::function<int(const std::string &name, const char *value)>;
bool readToolArgs(int argc, char **argv, std::string *mode, const TakeOption &take);

// Sends SIGINT and SIGTERM to onStop, without SA_RESTART, so that a blocked
// read or sleep returns at once to look at the tool's stop flag.
void catchStop(void (*onStop)(int));

}  // namespace linerate

#endif
