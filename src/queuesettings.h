// The text of --queue=SETTINGS, [KIND,]NAME=VALUE[,NAME=VALUE], and of
// --max-memory=SIZE. Every kind takes the limits bytes= and packets=; a kind
// may take parameters of its own, listed in its row of the parser's table.
#ifndef TARVIC_QUEUESETTINGS_H
#define TARVIC_QUEUESETTINGS_H

#include <stdint.h>

#include <string>

enum class QueueKind { DropTail, DropHead, CoDel, Pie };

// Large enough for any buffer a run could fill, small enough that sums of
// many limits stay far inside 64 bits.
const uint64_t kQueueMaxBytes = 1ULL << 40;
const uint64_t kQueueMaxPackets = 1ULL << 32;

enum { QUEUE_MAX_PARAMS = 8 };

// A parameter of the kind, its value in the unit its table row gives:
// times in microseconds (written in ms, up to three decimals), fractions in
// thousandths (up to three decimals), a flag as 1.
struct QueueParam {
    const char *name;  // the table's own text
    int64_t value;
};

struct QueueSettings {
    QueueKind kind;
    uint64_t limitBytes;    // wire bytes waiting for the link; 0: no limit
    uint64_t limitPackets;  // datagrams waiting for the link; 0: no limit
    int paramCount;
    QueueParam params[QUEUE_MAX_PARAMS];
};

// 0 and *settings set, or -1 with a one-line reason in *why and *settings unchanged.
int parseQueueSettings(const char *text, QueueSettings *settings, std::string *why);

// A running queue keeps its kind and parameters (its discipline's state is
// built from them); only the limits change. Settings asked for with the
// bare limits (droptail, no parameters) take the running kind and
// parameters: true. Another kind or other parameters: false and a reason.
bool keepRunningKind(const QueueSettings &running, QueueSettings *asked, std::string *why);

// The canonical text of a settings, which parses back to the same record:
// "drophead,bytes=300000,packets=200".
std::string queueSettingsText(const QueueSettings &settings);

const char *queueKindName(QueueKind kind);

// Whether the kind judges datagrams by their time in the queue (codel,
// pie): the report says its drops and marks apart.
bool queueKindIsAqm(QueueKind kind);

// The value of the parameter `name` (the table's own name, not an alias)
// as given, else the kind's default; 0 for a name the kind does not take.
int64_t queueParamValue(const QueueSettings &settings, const char *name);

// --max-memory: a positive byte count with an optional suffix k, M or G
// (either case, 1024-based). 0 and *bytes set, or -1 with a reason.
int parseMemorySize(const char *text, uint64_t *bytes, std::string *why);

const uint64_t kDefaultMaxMemory = 1ULL << 30;

#endif
