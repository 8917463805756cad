/*
 * Reads the options for link faults, decides per datagram which fault strikes, and runs timed
 * blackholes. An option's code selects its parser, which changes the options only after the whole
 * text has been accepted. The per-datagram functions work on the random stream or FaultState their
 * caller passes in. Two things are kept here: the store of drop lists, into which the options
 * point, and one blackhole record per link. A blackhole advances from phase to phase by a timer
 * callback that arms its own successor until the repeats are done or it is cancelled.
 */
#include "faults.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "baselib.h"
#include "clock.h"
#include "multimer.h"
#include "tarvic.h"
#include "tarvic_internal.h"
#include "units.h"

// ---------------------------------------------------------------------------
// The options

const char *faultOptionName(int c) {
    // The same six codes are handled in applyFaultOption; a new option needs a case in both. A
    // null result says that the code is none of them.
    switch (c) {
        case LONG_LOSS:
            return "loss";
        case LONG_JITTER:
            return "jitter";
        case LONG_DELAY:
            return "delay";
        case LONG_DROP:
            return "drop";
        case LONG_MTU:
            return "mtu";
        case LONG_MAX_LOSS_RUN:
            return "max-loss-run";
        default:
            return nullptr;
    }
}

static bool allDigits(const char *text) {
    // Empty text fails. strtoull alone would let leading blanks and a sign through, so the digits
    // are checked first.
    return *text != '\0' && strspn(text, "0123456789") == strlen(text);
}

// A whole number from low to high, digits only.
static bool wholeNumber(const char *text, uint64_t low, uint64_t high, uint64_t *value) {
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so strtoull cannot
    // overflow. Leading zeros count towards the nineteen.
    if (!allDigits(text) || strlen(text) > 19) {
        return false;
    }
    unsigned long long v = strtoull(text, nullptr, 10);
    if (v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

// -d's own bound: below 11 s, kept to the microsecond as every delay is.
static const int64_t kLongestNs = 11000000000LL;

static bool microsecondTime(const char *text, int64_t *us, const char *what, std::string *why) {
    int64_t ns = 0;
    if (!parseTime(text, &ns, why)) {
        return false;
    }
    // 1500 ns is refused rather than rounded, while 2000 ns becomes 2 us.
    if (ns % 1000 != 0) {
        *why = std::string("finer than a microsecond, which ") + what + " is kept to";
        return false;
    }
    if (ns >= kLongestNs) {
        *why = std::string(what) + " is below 11s, as -d takes it";
        return false;
    }
    *us = ns / 1000;
    return true;
}

static bool lossOption(Options *o, const char *arg, std::string *why) {
    uint32_t parts = 0;
    if (!parsePercent(arg, &parts, why)) {
        return false;
    }
    // One loss setting holds at a time: the later of -L and --loss.
    o->lossFineGiven = true;
    // The flag beside it lets a given loss of 0 be told from no --loss at all.
    o->lossFine = parts;
    o->randomLoss = 0;
    o->netemLossHolds = false;
    return true;
}

static bool jitterOption(Options *o, const char *arg, std::string *why) {
    int64_t us = 0;
    if (!microsecondTime(arg, &us, "a jitter", why)) {
        return false;
    }
    // The later of -J and --jitter holds.
    o->jitterUs = us;
    o->jitter = 0;
    return true;
}

static bool delayOption(Options *o, const char *arg, std::string *why) {
    int64_t us = 0;
    if (!microsecondTime(arg, &us, "a delay", why)) {
        return false;
    }
    // Split so that tv_usec stays below a million: 1500000 us becomes 1 s and 500000 us.
    o->delay.tv_sec = static_cast<time_t>(us / 1000000);
    o->delay.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return true;
}

static bool mtuOption(Options *o, const char *arg, std::string *why) {
    uint64_t bytes = 0;
    if (strcmp(arg, "none") == 0) {
        // 0 stands for no limit, and aboveMtu() tests for it.
        o->mtu = 0;
        return true;
    }
    // 68 bytes is the least MTU IPv4 allows; IPv6's 1280 is not enforced,
    // so that a smaller one can be tried on either.
    if (!wholeNumber(arg, 68, 65535, &bytes)) {
        *why = "bytes of the IP packet, 68 to 65535, or none";
        return false;
    }
    o->mtu = static_cast<int>(bytes);
    return true;
}

static bool maxLossRunOption(Options *o, const char *arg, std::string *why) {
    uint64_t run = 0;
    if (strcmp(arg, "none") == 0) {
        // 0 stands for no cap: capLossRun() then lets a run grow without end.
        o->maxLossRun = 0;
        return true;
    }
    if (!wholeNumber(arg, 1, 1000000, &run)) {
        *why = "datagrams lost in a row at most, 1 to 1000000, or none";
        return false;
    }
    o->maxLossRun = static_cast<int>(run);
    return true;
}

bool applyFaultOption(struct options_s *o, int c, const char *arg, std::string *why) {
    // The parsers use the text as a C string without a test for null, so a missing argument
    // becomes an empty one.
    const char *text = arg != nullptr ? arg : "";
    switch (c) {
        case LONG_LOSS:
            return lossOption(o, text, why);
        case LONG_JITTER:
            return jitterOption(o, text, why);
        case LONG_DELAY:
            return delayOption(o, text, why);
        case LONG_DROP:
            return parseDropList(text, &o->drops, why);
        case LONG_MTU:
            return mtuOption(o, text, why);
        case LONG_MAX_LOSS_RUN:
            return maxLossRunOption(o, text, why);
        default:
            *why = "not a link option";
            return false;
    }
}

// ---------------------------------------------------------------------------
// The drop list

// Every list made in the run, for as long as it runs: settings are copied
// whole and keep a pointer, never a list of their own. A list already made
// is used again, so a schedule that sets the same one each second keeps one.
static std::vector<std::unique_ptr<DropList>> dropLists;

static std::string rangeText(const DropRange &r) {
    // A single number is written as N, not N-N, so that equal lists have equal texts;
    // parseDropList compares them to find a list it already has.
    std::string text = std::to_string(r.first);
    return r.first == r.last ? text : text + "-" + std::to_string(r.last);
}

// Has 19 digits, the most wholeNumber() takes, and leaves room for the last + 1 computed when
// ranges are merged.
static const uint64_t kHighestNumber = 1000000000000000000ULL;

// One item: N or A-B.
static bool dropItem(const std::string &item, DropRange *r, std::string *why) {
    if (item.empty()) {
        *why = "an empty item";
        return false;
    }
    size_t dash = item.find('-');
    // Without a dash, substr() takes the whole item. "-5" leaves first empty and "1-2-3" leaves
    // last as "2-3"; both fail the digit check below.
    std::string first = item.substr(0, dash);
    std::string last = dash == std::string::npos ? first : item.substr(dash + 1);
    if (!wholeNumber(first.c_str(), 0, kHighestNumber, &r->first) ||
        !wholeNumber(last.c_str(), 0, kHighestNumber, &r->last)) {
        *why = "\"" + item + "\" is no datagram number N or range A-B";
        return false;
    }
    // The lower bound above is 0, not 1, so that a zero gets this clearer reason. Testing first is
    // enough: a zero last after a higher first runs backwards.
    if (r->first == 0) {
        *why = "datagrams are counted from 1";
        return false;
    }
    if (r->first > r->last) {
        *why = "the range " + item + " runs backwards";
        return false;
    }
    return true;
}

bool parseDropList(const char *text, const DropList **list, std::string *why) {
    if (strcmp(text, "none") == 0) {
        *list = nullptr;
        return true;
    }
    // Works on local copies until the text is accepted, then sorts and merges the ranges, so that
    // listedForDrop() can rely on them being ascending and apart. "7,3-5,4-6" sorts to 3-5, 4-6,
    // 7; the first two merge to 3-6, and 7 touches that, which leaves 3-7.
    std::vector<DropRange> ranges;
    std::string s = text;
    size_t from = 0;
    for (;;) {
        size_t comma = s.find(',', from);
        DropRange r;
        if (!dropItem(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from),
                      &r, why)) {
            *why = "datagram numbers N and ranges A-B, by commas, or none: " + *why;
            return false;
        }
        ranges.push_back(r);
        // Tested after the item is read, so a trailing comma leads to one more, empty item, which
        // is refused.
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const DropRange &a, const DropRange &b) { return a.first < b.first; });
    auto made = std::make_unique<DropList>();
    for (const DropRange &r : ranges) {
        // The + 1 joins ranges that only touch, such as 1-2 and 3. The larger last is kept because
        // a later range may lie wholly inside the one before: 1-9 and 2-3 stay 1-9.
        if (!made->ranges.empty() && r.first <= made->ranges.back().last + 1) {
            made->ranges.back().last = std::max(made->ranges.back().last, r.last);
        } else {
            made->ranges.push_back(r);
        }
    }
    for (const DropRange &r : made->ranges) {
        made->text += (made->text.empty() ? "" : ",") + rangeText(r);
    }
    // The texts compared are those of the merged ranges, so "1,2" and "1-2" share one list.
    for (const std::unique_ptr<DropList> &known : dropLists) {
        if (known->text == made->text) {
            *list = known.get();
            return true;
        }
    }
    // When the vector grows it moves the owning pointers, not the lists, so addresses handed out
    // earlier stay valid.
    dropLists.push_back(std::move(made));
    *list = dropLists.back().get();
    return true;
}

// ---------------------------------------------------------------------------
// Per datagram

bool fineLossDraw(RandStream *draws, uint32_t partsPerBillion) {
    // Compares r / 2^31 with the loss as a fraction of kPercentWhole, multiplied out so that no
    // division rounds. The right side fits: a 32-bit count times 2^31 stays below 2^63. The strict
    // comparison means a loss of 0 never drops.
    uint64_t r = static_cast<uint64_t>(randNext(draws));
    return r * kPercentWhole < static_cast<uint64_t>(partsPerBillion) * 2147483648ULL;
}

bool capLossRun(FaultState *f, int maxRun, bool lost) {
    // Takes the loss decision already made and returns the one to act on, so it must see each
    // datagram once and in order. With maxRun 2 and every datagram lost, the results are lost,
    // lost, passed, lost, lost, passed, and runsCut rises at each pass.
    if (!lost) {
        f->lossRun = 0;
        return false;
    }
    if (maxRun != 0 && f->lossRun >= static_cast<uint64_t>(maxRun)) {
        f->lossRun = 0;
        f->runsCut += 1;
        return false;
    }
    f->lossRun += 1;
    return true;
}

bool listedForDrop(FaultState *f, const DropList *list, uint64_t n) {
    // Leaves walked and the cursor alone, so if the same list is set again the walk goes on from
    // where it stood.
    if (list == nullptr) {
        return false;
    }
    const std::vector<DropRange> &ranges = list->ranges;
    // Comparing addresses is enough because lists are never changed or freed once stored. A new
    // list may come in mid-run, so the cursor starts at the first range not yet wholly behind n.
    if (f->walked != list) {
        f->walked = list;
        f->cursor = static_cast<size_t>(
            std::lower_bound(ranges.begin(), ranges.end(), n,
                             [](const DropRange &r, uint64_t v) { return r.last < v; }) -
            ranges.begin());
    }
    // The cursor only moves forward, so for one list n must not go down: ranges already passed are
    // not looked at again. In return each range is stepped over once, however many datagrams come.
    while (f->cursor < ranges.size() && ranges[f->cursor].last < n) {
        f->cursor += 1;
    }
    // The range at the cursor ends at n or later, so only its start is left to test. With 3-5,9
    // and n = 6 the cursor stands at 9, and 6 is not listed.
    return f->cursor < ranges.size() && ranges[f->cursor].first <= n;
}

bool aboveMtu(int mtu, int payload, bool ipv6) {
    // The MTU counts the whole IP packet, so the headers are added to the payload: an MTU of 1500
    // lets 1472 bytes through on IPv4 and 1452 on IPv6.
    return mtu != 0 && payload + (ipv6 ? 48 : 28) > mtu;
}

struct timeval absoluteJitter(RandStream *draws, const struct timeval *delay, int64_t jitterUs) {
    int r = randNext(draws);
    // Maps a draw from 0 to 2147483647 onto -1 to 1, both ends included. A delay of 10000 us with
    // a jitter of 2000 us thus varies from 8000 to 12000.
    double f = static_cast<double>(r) * 2 / 2147483647.0 - 1.0;
    int64_t delayUs = static_cast<int64_t>(delay->tv_sec) * 1000000 + delay->tv_usec;
    double varied = static_cast<double>(delayUs) + f * static_cast<double>(jitterUs);
    // A jitter larger than the delay can go below zero, which becomes no delay: 1000 us less 2000
    // us gives 0.
    int64_t us = varied > 0.0 ? static_cast<int64_t>(varied) : 0;
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// ---------------------------------------------------------------------------
// The blackhole

// Seconds, fractions to the microsecond, more than 0 and a day at most.
static bool blackholeSeconds(const std::string &word, int64_t *us) {
    size_t point = word.find('.');
    std::string whole = word.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : word.substr(point + 1);
    // Digits are needed on both sides of a point, so "1." and ".5" are refused. The length limits
    // keep the sum below far from overflow and refuse anything finer than a microsecond.
    if (!allDigits(whole.c_str()) || (point != std::string::npos && !allDigits(fraction.c_str())) ||
        whole.size() > 5 || fraction.size() > 6) {
        return false;
    }
    // Padding on the right turns the digits into microseconds: "1.5" has the fraction "5", which
    // becomes 500000, for 1500000 us in all. Without a point it becomes six zeros.
    fraction.resize(6, '0');
    int64_t value = static_cast<int64_t>(strtoll(whole.c_str(), nullptr, 10)) * 1000000 +
                    static_cast<int64_t>(strtoll(fraction.c_str(), nullptr, 10));
    // Exactly 86400 passes and 86400.000001 does not; 0.000000 is refused because a phase must
    // have a length.
    if (value <= 0 || value > 86400LL * 1000000) {
        return false;
    }
    *us = value;
    return true;
}

bool parseBlackhole(const char *text, BlackholePlan *plan, std::string *why) {
    // Expects only the text after the command and any "return": that word would be taken for ON
    // here and refused.
    std::vector<std::string> words;
    const char *p = text;
    for (;;) {
        p += strspn(p, " \t\r");
        size_t len = strcspn(p, " \t\r");
        if (len == 0) {
            break;
        }
        words.emplace_back(p, len);
        p += len;
    }
    static const char *const form = "blackhole [return] ON OFF [REPEAT]";
    if (words.size() < 2 || words.size() > 3) {
        *why = std::string("takes ON and OFF seconds and a REPEAT count at most: ") + form;
        return false;
    }
    // A repeat left at 0 means without end. The plan is filled here first, so the caller's stays
    // unchanged when a later word is refused.
    BlackholePlan made = {0, 0, 0};
    if (!blackholeSeconds(words[0], &made.onUs) || !blackholeSeconds(words[1], &made.offUs)) {
        *why = "ON and OFF are seconds, to the microsecond, more than 0 and at most 86400";
        return false;
    }
    if (words.size() == 3 && !wholeNumber(words[2].c_str(), 1, 1000000, &made.repeat)) {
        *why = "REPEAT is a whole number from 1 to 1000000; without it the blackhole goes on";
        return false;
    }
    *plan = made;
    return true;
}

// A link's blackhole under way: its plan, when it began and how many of
// its phases (down, up, down, ...) are over.
struct BlackholeRun {
    // While false, the other fields are left over from an earlier run and mean nothing.
    bool on;
    BlackholePlan plan;
    struct timeval start;
    uint64_t phasesOver;
};

// Indexed by the link's index. Static storage starts zeroed, so neither link has a blackhole at
// first.
static BlackholeRun blackholes[2];

// One timer per link, due at the end of the phase under way: a blackhole
// costs a timer event per phase and nothing per datagram.
static Notify_client blackholeKey(const Link *l) {
    // The added tag tells this timer from others keyed by the same link. The link's own tag must
    // stay readable in it, since blackholeDue() finds the link by RETURN_KEY_TAG.
    return l->keyTag | BLACKHOLE_KEY_TAG;
}

// Declared ahead because the callback and armPhaseEnd() refer to each other.
static Notify_value blackholeDue(Notify_client key);

// Each phase's end counted from the start, so no phase adds the timer's
// lateness to the next.
static void armPhaseEnd(Link *l, BlackholeRun *b) {
    uint64_t k = b->phasesOver;
    int64_t cycle = b->plan.onUs + b->plan.offUs;
    // onUs is the time down and offUs the time up. With 2 s and 3 s, phases 0 to 3 end at 2, 5, 7
    // and 10 s: an even phase ends onUs into its cycle, an odd one at the cycle's end.
    int64_t endUs = static_cast<int64_t>(k / 2) * cycle + (k % 2 == 0 ? b->plan.onUs : cycle);
    struct timeval offset = {static_cast<time_t>(endUs / 1000000),
                             static_cast<suseconds_t>(endUs % 1000000)};
    struct timeval at;
    addTimeval(&at, &b->start, &offset);
    if (timer_set(&at, blackholeDue, blackholeKey(l), 0) == nullptr) {
        // Without a timer the link would stay down: it comes up now.
        fprintf(stderr, "%s: %sblackhole: timer_set():\n", l->uq.o->argv0, l->mark);
        b->on = false;
        linkUp(l);
    }
}

static void sayPhase(const Link *l, bool down) {
    if (l->uq.o->verbose != 0) {
        printf("!Link %s: %s (blackhole)\n", down ? "down" : "up", l->name);
    }
}

static Notify_value blackholeDue(Notify_client key) {
    Link *l = (key & RETURN_KEY_TAG) != 0 ? &retLink : &fwdLink;
    BlackholeRun *b = &blackholes[l->index];
    // An event for a blackhole that is no longer on must not change the link's state.
    if (!b->on) {
        return NOTIFY_DONE;
    }
    // Read before the count goes up: even phases are down, odd ones up. The count must be raised
    // before armPhaseEnd(), which works out the end of the phase now beginning.
    bool downEnds = b->phasesOver % 2 == 0;
    b->phasesOver += 1;
    if (downEnds) {
        linkUp(l);
        sayPhase(l, false);
        // The last up phase needs no timer: the link stays up.
        if (b->plan.repeat != 0 && (b->phasesOver + 1) / 2 >= b->plan.repeat) {
            // The count is odd here, so (phasesOver + 1) / 2 is the number of down phases done.
            // With a repeat of 2 it is 1 after the first and 2 when phasesOver reaches 3, which
            // ends the run.
            b->on = false;
            return NOTIFY_DONE;
        }
    } else {
        l->down = true;
        sayPhase(l, true);
    }
    armPhaseEnd(l, b);
    return NOTIFY_DONE;
}

void startBlackhole(struct link_s *l, const BlackholePlan &plan) {
    // A link has one record and one timer key, so an earlier blackhole is ended before its record
    // is overwritten.
    cancelBlackhole(l);
    BlackholeRun *b = &blackholes[l->index];
    b->on = true;
    b->plan = plan;
    b->phasesOver = 0;
    clockNow(&b->start);
    l->down = true;
    sayPhase(l, true);
    // Comes last: it reads the start, plan and count set above, and if no timer can be had it
    // brings the link up again, which setting down afterwards would undo.
    armPhaseEnd(l, b);
}

void cancelBlackhole(struct link_s *l) {
    BlackholeRun *b = &blackholes[l->index];
    // Ends only the schedule. The link's down flag stays as it is, so a caller that cancels during
    // a down phase must bring the link up itself if it wants it up.
    if (b->on) {
        b->on = false;
        // A null time with the same callback and key removes the pending timer, so both must match
        // those used in armPhaseEnd().
        timer_set(nullptr, blackholeDue, blackholeKey(l), 0);
    }
}

void stopBlackholes() {
    // A link without a blackhole is left untouched, so this can be called at any time and more
    // than once.
    cancelBlackhole(&fwdLink);
    cancelBlackhole(&retLink);
}
