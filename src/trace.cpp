#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "rate.h"

namespace {

const char kRateHeader[] = "# tarvic-rate";
const int64_t kNsPerMs = 1000000;
// An opportunity's bits x 10^12: the unit a rate in millibits per second
// times nanoseconds counts in.
const unsigned __int128 kOpportunityCredit =
    static_cast<unsigned __int128>(kTraceOpportunityBytes) * 8 * 1000000000000ULL;

// The whole file in one buffer: one read per call, no stream per line.
bool readWhole(const char *path, std::string *text, std::string *why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string(path) + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *why = std::string(path) + ": " + strerror(EISDIR);
        return false;
    }
    // One byte beyond the size sees the end without growing the buffer.
    size_t room = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    text->resize(room);
    size_t have = 0;
    for (;;) {
        if (have == text->size()) {
            text->resize(text->size() * 2);
        }
        ssize_t n = read(fd, &(*text)[have], text->size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *why = std::string(path) + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    text->resize(have);
    return true;
}

std::string at(const char *path, uint64_t line, const char *reason) {
    return std::string(path) + ":" + std::to_string(line) + ": " + reason;
}

// The digits at p (up to end): a time in ms, false when none or too large.
bool readMs(const char **p, const char *end, uint32_t *ms) {
    const char *q = *p;
    uint64_t value = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        value = value * 10 + static_cast<uint64_t>(*q - '0');
        if (value > UINT32_MAX) {
            return false;
        }
        ++q;
    }
    if (q == *p) {
        return false;
    }
    *p = q;
    *ms = static_cast<uint32_t>(value);
    return true;
}

// The millisecond form: one pass, every line checked as it is read.
Trace *loadMs(const char *path, const std::string &text, std::string *why) {
    const char *p = text.data();
    const char *end = p + text.size();
    // A line per newline, and one more when the last has none.
    uint64_t lines = static_cast<uint64_t>(std::count(p, end, '\n'));
    if (text.back() != '\n') {
        lines += 1;
    }
    std::unique_ptr<uint32_t, decltype(&free)> ms(
        static_cast<uint32_t *>(malloc(std::max<uint64_t>(lines, 1) * sizeof(uint32_t))), free);
    if (ms == nullptr) {
        *why = std::string(path) + ": " + strerror(ENOMEM);
        return nullptr;
    }
    uint32_t *out = ms.get();
    uint64_t line = 0;
    uint32_t last = 0;
    while (p < end) {
        ++line;
        if (*p == '\n') {
            *why = at(path, line, "an empty line");
            return nullptr;
        }
        uint32_t value = 0;
        if (!readMs(&p, end, &value)) {
            *why = at(path, line, p < end && *p >= '0' && *p <= '9'
                                      ? "a time beyond 4294967295 ms"
                                      : "not a whole number of milliseconds");
            return nullptr;
        }
        if (p < end && *p != '\n') {
            *why = at(path, line, "not a whole number of milliseconds");
            return nullptr;
        }
        if (value < last) {
            *why = at(path, line, "the time goes back");
            return nullptr;
        }
        last = value;
        out[line - 1] = value;
        if (p < end) {
            ++p;  // the newline
        }
    }
    if (last == 0) {
        *why = at(path, line, "the last time is 0: the trace has no length");
        return nullptr;
    }
    Trace *t = new Trace{};
    t->path = path;
    t->ms = ms.release();
    t->count = line;
    t->opportunities = line;
    t->periodNs = int64_t(last) * kNsPerMs;
    return t;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The rate form, after its header line.
Trace *loadRate(const char *path, const std::string &text, std::string *why) {
    const char *p = text.data() + strlen(kRateHeader);
    const char *end = text.data() + text.size();
    if (p < end && *p == '\n') {
        ++p;
    }
    std::vector<TraceStep> steps;
    uint64_t line = 1;
    uint32_t last = 0;
    unsigned __int128 credit = 0;
    while (p < end) {
        ++line;
        const char *eol = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (eol == nullptr) {
            eol = end;
        }
        if (eol == p) {
            *why = at(path, line, "an empty line");
            return nullptr;
        }
        uint32_t ms = 0;
        const char *q = p;
        if (!readMs(&q, eol, &ms) || q == eol || !isBlank(*q)) {
            *why = at(path, line, "not a line \"MILLISECONDS RATE\"");
            return nullptr;
        }
        while (q < eol && isBlank(*q)) {
            ++q;
        }
        const char *rateEnd = q;
        while (rateEnd < eol && !isBlank(*rateEnd)) {
            ++rateEnd;
        }
        const char *tail = rateEnd;
        while (tail < eol && isBlank(*tail)) {
            ++tail;
        }
        if (q == rateEnd || tail != eol) {
            *why = at(path, line, "not a line \"MILLISECONDS RATE\"");
            return nullptr;
        }
        std::string rateText(q, rateEnd);
        Rate rate;
        std::string reason;
        if (parseRate(rateText.c_str(), &rate, &reason) != 0) {
            *why = at(path, line, reason.c_str());
            return nullptr;
        }
        if (ms < last) {
            *why = at(path, line, "the time goes back");
            return nullptr;
        }
        TraceStep s{};
        s.startNs = int64_t(last) * kNsPerMs;
        s.endNs = int64_t(ms) * kNsPerMs;
        s.millibits = rate.millibitsPerSecond;
        s.creditAtStart = credit;
        credit += static_cast<unsigned __int128>(s.millibits) * uint64_t(s.endNs - s.startNs);
        s.firstOpp = static_cast<uint64_t>(s.creditAtStart / kOpportunityCredit);
        s.endOpp = static_cast<uint64_t>(credit / kOpportunityCredit);
        steps.push_back(s);
        last = ms;
        p = eol < end ? eol + 1 : end;
    }
    if (steps.empty()) {
        *why = at(path, line + 1, "no steps after the header");
        return nullptr;
    }
    if (last == 0) {
        *why = at(path, line, "the last time is 0: the trace has no length");
        return nullptr;
    }
    // The part of an opportunity left at the end rounds up to a whole one
    // at the end, so that the period repeats whole.
    if (credit % kOpportunityCredit != 0) {
        steps.back().endOpp += 1;
    }
    Trace *t = new Trace{};
    t->path = path;
    t->count = steps.size();
    t->steps = static_cast<TraceStep *>(malloc(steps.size() * sizeof(TraceStep)));
    if (t->steps == nullptr) {
        delete t;
        *why = std::string(path) + ": " + strerror(ENOMEM);
        return nullptr;
    }
    std::copy(steps.begin(), steps.end(), t->steps);
    t->opportunities = steps.back().endOpp;
    t->periodNs = int64_t(last) * kNsPerMs;
    return t;
}

// The step that holds opportunity i: the first whose end is past it.
uint64_t stepOf(const Trace *t, uint64_t i) {
    const TraceStep *s = std::upper_bound(
        t->steps, t->steps + t->count, i,
        [](uint64_t index, const TraceStep &step) { return index < step.endOpp; });
    return static_cast<uint64_t>(s - t->steps);
}

int64_t stepOpportunityNs(const Trace *t, uint64_t step, uint64_t i) {
    const TraceStep &s = t->steps[step];
    const unsigned __int128 need = static_cast<unsigned __int128>(i + 1) * kOpportunityCredit;
    const unsigned __int128 stepEnd =
        s.creditAtStart + static_cast<unsigned __int128>(s.millibits) * uint64_t(s.endNs - s.startNs);
    if (need > stepEnd) {
        return s.endNs;  // the rounded-up rest at the period's end
    }
    // Delivered once the last of its bits has passed: rounded up.
    const unsigned __int128 passed = need - s.creditAtStart;
    return s.startNs + static_cast<int64_t>((passed + s.millibits - 1) / s.millibits);
}

// The first opportunity from index `from` on whose time is at least rel
// (0 < rel <= period, from the period's start).
uint64_t firstAtOrAfter(const Trace *t, int64_t rel, uint64_t from) {
    if (t->ms != nullptr) {
        const uint64_t wantMs = static_cast<uint64_t>((rel + kNsPerMs - 1) / kNsPerMs);
        const uint32_t *hit = std::lower_bound(t->ms + from, t->ms + t->count, wantMs,
                                               [](uint32_t v, uint64_t w) { return v < w; });
        return static_cast<uint64_t>(hit - t->ms);
    }
    const TraceStep *s = std::lower_bound(
        t->steps, t->steps + t->count, rel,
        [](const TraceStep &step, int64_t r) { return step.endNs < r; });
    uint64_t i = s->firstOpp;
    if (rel > s->startNs) {
        // Its time is at least rel once more than (rel - start - 1) ns of
        // credit past the step's start are needed.
        const unsigned __int128 before =
            s->creditAtStart + static_cast<unsigned __int128>(s->millibits) * uint64_t(rel - s->startNs - 1);
        i = std::max<uint64_t>(i, static_cast<uint64_t>(before / kOpportunityCredit));
    }
    return std::max(i, from);
}

void place(TraceCursor *c, uint64_t i) {
    const Trace *t = c->trace;
    c->index = i;
    if (t->ms != nullptr) {
        c->atNs = c->periodStartNs + int64_t(t->ms[i]) * kNsPerMs;
        return;
    }
    if (c->step >= t->count || i < t->steps[c->step].firstOpp || i >= t->steps[c->step].endOpp) {
        c->step = stepOf(t, i);
    }
    c->atNs = c->periodStartNs + stepOpportunityNs(t, c->step, i);
}

void wrap(TraceCursor *c) {
    if (c->once) {
        c->atNs = kTraceEnded;
        return;
    }
    c->periodStartNs += c->trace->periodNs;
    c->step = 0;
    place(c, 0);
}

// A kept trace and the file it was read from, as stat() tells them apart:
// the same path naming an unchanged file gives the trace already loaded, so
// a schedule's set, checked before the run and taken in it, or a console's
// set repeated, holds one copy; a file written anew since is loaded again.
// What it costs: a stat() a call, and a rewrite of the same size within the
// file system's time stamp granularity passes for unchanged.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modifiedNs;
};

struct KeptTrace {
    std::unique_ptr<Trace, void (*)(Trace *)> trace;
    FileIdentity file;
    bool known;  // file holds the identity; without it, never matched
};

std::vector<KeptTrace> &kept() {
    static std::vector<KeptTrace> traces;
    return traces;
}

bool identityOf(const char *path, FileIdentity *id) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    id->device = st.st_dev;
    id->inode = st.st_ino;
    id->size = st.st_size;
    id->modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool sameFile(const FileIdentity &a, const FileIdentity &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNs == b.modifiedNs;
}

}  // namespace

Trace *traceLoad(const char *path, std::string *why, bool *unreadable) {
    *unreadable = false;
    std::string text;
    if (!readWhole(path, &text, why)) {
        *unreadable = true;
        return nullptr;
    }
    if (text.empty()) {
        *why = at(path, 1, "the file is empty");
        return nullptr;
    }
    const size_t header = strlen(kRateHeader);
    if (text.compare(0, header, kRateHeader) == 0 &&
        (text.size() == header || text[header] == '\n')) {
        return loadRate(path, text, why);
    }
    return loadMs(path, text, why);
}

void traceFree(Trace *t) {
    if (t == nullptr) {
        return;
    }
    free(t->ms);
    free(t->steps);
    delete t;
}

const Trace *traceLoadKept(const char *path, std::string *why, bool *unreadable) {
    // Taken before the read: a file changed while it is read is seen as
    // changed by the next call, never kept as the one read.
    FileIdentity id{};
    const bool known = identityOf(path, &id);
    if (known) {
        for (const KeptTrace &k : kept()) {
            if (k.known && k.trace->path == path && sameFile(k.file, id)) {
                *unreadable = false;
                return k.trace.get();
            }
        }
    }
    Trace *t = traceLoad(path, why, unreadable);
    if (t != nullptr) {
        kept().push_back(
            KeptTrace{std::unique_ptr<Trace, void (*)(Trace *)>(t, traceFree), id, known});
    }
    return t;
}

uint64_t traceMeanMillibits(const Trace *t) {
    const unsigned __int128 credit = static_cast<unsigned __int128>(t->opportunities) * kOpportunityCredit;
    return static_cast<uint64_t>(credit / static_cast<uint64_t>(t->periodNs));
}

int64_t traceOpportunityNs(const Trace *t, uint64_t i) {
    if (t->ms != nullptr) {
        return int64_t(t->ms[i]) * kNsPerMs;
    }
    return stepOpportunityNs(t, stepOf(t, i), i);
}

void traceCursorInit(TraceCursor *c, const Trace *t, int64_t startNs, bool once) {
    *c = TraceCursor{};
    c->trace = t;
    c->periodStartNs = startNs;
    c->once = once;
    place(c, 0);
}

void traceCursorNext(TraceCursor *c) {
    if (c->atNs == kTraceEnded) {
        return;
    }
    if (c->index + 1 >= c->trace->opportunities) {
        wrap(c);
        return;
    }
    place(c, c->index + 1);
}

void traceCursorSeek(TraceCursor *c, int64_t ns) {
    if (c->atNs >= ns) {
        return;
    }
    const Trace *t = c->trace;
    int64_t rel = ns - c->periodStartNs;
    uint64_t from = c->index;
    if (rel > t->periodNs) {
        if (c->once) {
            c->atNs = kTraceEnded;
            return;
        }
        // A time that is exactly a period's end is that period's last
        // opportunity's, not the next period's start.
        const int64_t periods = (rel - 1) / t->periodNs;
        c->periodStartNs += periods * t->periodNs;
        rel -= periods * t->periodNs;
        from = 0;
    }
    const uint64_t i = firstAtOrAfter(t, rel, from);
    if (i >= t->opportunities) {
        wrap(c);
        return;
    }
    place(c, i);
}
