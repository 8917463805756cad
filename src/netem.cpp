/*
 * Turns the text of a traffic control line for network emulation (delay, loss, reorder, rate, slot
 * and so on) into settings, and writes settings back as text. parseNetem splits the text into
 * words and hands the rest of the list to the reader of each group's first word; that reader takes
 * its values off the shared cursor and stops at the first word it can't use. Readers gather a
 * group in a local copy or check each value before storing it, and rules that span groups wait
 * until the whole text is read. Chances are whole parts of kNetemCertain and times whole
 * nanoseconds, rounded to the nearest, so parsed settings can be compared exactly.
 */
#include "netem.h"

#include <string.h>

#include <vector>

#include "optiontext.h"
#include "rate.h"

namespace {

// 128 bits, because a mantissa of eighteen digits times a unit of 10^9 ns does not fit in 64.
typedef unsigned __int128 Wide;

// The words of the list and the one read next.
struct Words {
    std::vector<std::string> list;
    size_t at = 0;

    // Must hold before take, which doesn't check the end itself. A numeric peek or a peek equal to
    // a keyword proves it just as well.
    bool more() const {
        return at < list.size();
    }
    // Past the end this gives an empty word, which is neither numeric nor a keyword, so a reader
    // can test for an optional part without asking more() first.
    const std::string &peek() const {
        static const std::string none;
        return more() ? list[at] : none;
    }
    // The reference stays valid while later words are taken, as the list doesn't change once
    // splitWords has filled it.
    const std::string &take() {
        return list[at++];
    }
};

std::string countText(uint64_t v) {
    return std::to_string(v);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The set is spelled out, so unlike isspace it does not hang on the locale, and a char with a
// negative value is simply not blank.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether a word is a value rather than the next keyword: optional values
// are known by their first character, as no keyword begins with a digit.
bool looksNumeric(const std::string &word) {
    size_t i = 0;
    // Signs are let through so that "-5ms" reaches parseTime and is refused as negative, not as a
    // missing value, and so that a rate's overheads can be below zero.
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
        i = 1;
    }
    if (i < word.size() && word[i] == '.') {
        ++i;
    }
    return i < word.size() && isDigit(word[i]);
}

// Eighteen digits keep mantissa x 10^9 x 2^32 far below 2^128.
const int kMaxDigits = 18;

// The value is mantissa / 10^places, kept exact until a caller scales and rounds it: "1.50" is
// mantissa 150 with places 2.
struct Decimal {
    Wide mantissa;
    int places;
};

// Gives 1 for n of zero or less. 10^38 is the largest power that fits in Wide; callers pass at
// most kMaxDigits or ten.
Wide powerOfTen(int n) {
    Wide p = 1;
    while (n-- > 0) {
        p *= 10;
    }
    return p;
}

// Digits with an optional fraction; *rest is what follows them.
bool readDecimal(const std::string &word, Decimal *out, std::string *rest) {
    Decimal d{0, 0};
    int digits = 0;
    int significant = 0;
    bool inFraction = false;
    size_t i = 0;
    for (; i < word.size(); ++i) {
        const char c = word[i];
        // Only the first point belongs to the number. In "1.2.3ms" the second one ends it, and
        // ".3ms" is left over as a unit that no table row matches.
        if (c == '.' && !inFraction) {
            inFraction = true;
            continue;
        }
        if (!isDigit(c)) {
            break;
        }
        ++digits;
        // Leading zeros add nothing to the mantissa and are not counted, so "007" has one
        // significant digit. Those after the point still count as places, which bounds the power
        // of ten that callers divide by.
        if (significant > 0 || c != '0') {
            ++significant;
        }
        if (inFraction) {
            ++d.places;
        }
        if (significant > kMaxDigits || d.places > kMaxDigits) {
            return false;
        }
        d.mantissa = d.mantissa * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches an empty word, a lone "." and words that start with a letter or a sign.
    if (digits == 0) {
        return false;
    }
    *out = d;
    *rest = word.substr(i);
    return true;
}

struct TimeUnit {
    const char *name;
    uint64_t ns;
};

// A bare number is microseconds, as on a traffic control line.
const TimeUnit kTimeUnits[] = {
    {"", 1000},          {"ns", 1},           {"nsec", 1},         {"nsecs", 1},
    {"us", 1000},        {"usec", 1000},      {"usecs", 1000},     {"ms", 1000000},
    {"msec", 1000000},   {"msecs", 1000000},  {"s", 1000000000},   {"sec", 1000000000},
    {"secs", 1000000000},
};

// For "1.5s" readDecimal gives mantissa 15 with places 1 and the unit "s"; exact is 15 x 10^9,
// scale is 10, and the result is 1500000000 ns. *ns is written only on success.
bool parseTime(const std::string &what, const std::string &word, int64_t *ns, std::string *why) {
    if (!word.empty() && word[0] == '-') {
        *why = what + ": " + quotedText(word) + " is negative";
        return false;
    }
    Decimal d;
    std::string unit;
    if (!readDecimal(word, &d, &unit)) {
        *why = what + ": " + quotedText(word) + " is not a time (as in 100ms, 800us or 1.5s)";
        return false;
    }
    const TimeUnit *found = nullptr;
    for (const TimeUnit &u : kTimeUnits) {
        if (unit == u.name) {
            found = &u;
        }
    }
    if (found == nullptr) {
        *why = what + ": unknown time unit " + quotedText(unit) + " in " + quotedText(word);
        return false;
    }
    const Wide scale = powerOfTen(d.places);
    const Wide exact = d.mantissa * found->ns;
    // The bound is multiplied up instead of dividing exact down, so no fraction is lost in the
    // comparison, and what passes fits in int64_t. Half the scale is then added to round to the
    // nearest: "0.4ns" becomes 0, and later tests for zero see that rounded value.
    if (exact > Wide(kNetemMaxTimeNs) * scale) {
        *why = what + ": " + quotedText(word) + " is above 3600s";
        return false;
    }
    *ns = static_cast<int64_t>((exact + scale / 2) / scale);
    return true;
}

// The nearest chance to mantissa / 10^places percent.
uint64_t chanceOf(Wide mantissa, int places) {
    const Wide whole = Wide(100) * powerOfTen(places);
    return static_cast<uint64_t>((mantissa * kNetemCertain + whole / 2) / whole);
}

// A percentage, with or without its '%': the manual's PERCENT and
// CORRELATION are both percentages, never fractions.
bool parsePercent(const std::string &what, const std::string &word, uint64_t *chance,
                  std::string *why) {
    if (!word.empty() && word[0] == '-') {
        *why = what + ": " + quotedText(word) + " is negative";
        return false;
    }
    Decimal d;
    std::string rest;
    // Nothing but a single '%' may follow the number, so "5%%" and "5x" are both refused.
    if (!readDecimal(word, &d, &rest) || (!rest.empty() && rest != "%")) {
        *why = what + ": " + quotedText(word) + " is not a percentage (as in 1%, 0.5 or 25%)";
        return false;
    }
    if (d.mantissa > Wide(100) * powerOfTen(d.places)) {
        *why = what + ": " + quotedText(word) + " is above 100%";
        return false;
    }
    *chance = chanceOf(d.mantissa, d.places);
    return true;
}

// Decimal digits, with a sign when min is below zero.
bool parseInteger(const std::string &what, const std::string &word, __int128 min, __int128 max,
                  __int128 *value, std::string *why) {
    // The bounds are printed through int64_t and uint64_t and must fit them. The upper one has to
    // be unsigned because the seed's limit, UINT64_MAX, is beyond int64_t.
    const std::string range = " from " + std::to_string(static_cast<int64_t>(min)) + " to " +
                              countText(static_cast<uint64_t>(max));
    size_t i = 0;
    bool negative = false;
    if (min < 0 && !word.empty() && (word[0] == '-' || word[0] == '+')) {
        negative = word[0] == '-';
        i = 1;
    }
    // False for an empty word or a lone sign. With min at zero or above no sign is skipped, so
    // "-3" ends up as not an integer instead of out of range.
    bool digits = i < word.size();
    __int128 v = 0;
    for (; i < word.size(); ++i) {
        if (!isDigit(word[i])) {
            digits = false;
            break;
        }
        // Past every range already: the digits still have to be digits.
        if (v <= max) {
            v = v * 10 + (word[i] - '0');
        }
    }
    if (!digits) {
        *why = what + ": " + quotedText(word) + " is not an integer" + range;
        return false;
    }
    if (negative) {
        v = -v;
    }
    if (v < min || v > max) {
        *why = what + ": " + quotedText(word) + " is out of range" + range;
        return false;
    }
    *value = v;
    return true;
}

// Only looks at the next word, so a missing value is reported under the group's own name and a
// keyword in its place stays unread.
bool needValue(Words &words, const std::string &what, const char *needs, std::string *why) {
    if (!words.more() || !looksNumeric(words.peek())) {
        *why = what + " needs " + needs;
        return false;
    }
    return true;
}

bool takeTime(Words &words, const std::string &what, const char *needs, int64_t *ns,
              std::string *why) {
    // The order matters: take may run only after needValue has shown that there is a word.
    return needValue(words, what, needs, why) && parseTime(what, words.take(), ns, why);
}

bool takePercent(Words &words, const std::string &what, const char *needs, uint64_t *chance,
                 std::string *why) {
    return needValue(words, what, needs, why) && parsePercent(what, words.take(), chance, why);
}

// PERCENT [CORRELATION].
bool takeChance(Words &words, const std::string &what, NetemChance *chance, std::string *why) {
    NetemChance c;
    if (!takePercent(words, what, "a percentage", &c.probability, why)) {
        return false;
    }
    if (looksNumeric(words.peek()) &&
        !parsePercent(what + " correlation", words.take(), &c.correlation, why)) {
        return false;
    }
    *chance = c;
    return true;
}

// The words a keyword uses up; none of them may be taken for a value.
const char *const kKeywords[] = {"limit",    "delay",   "distribution", "loss",  "random",
                                 "state",    "gemodel", "ecn",          "corrupt",
                                 "duplicate", "reorder", "gap",         "rate",  "slot",
                                 "packets",  "bytes",   "seed"};

// A word that starts or continues a group has to be listed in kKeywords as well as in kWords or
// kFollowers. Otherwise takeDistribution would accept it as a table's name, as with "distribution
// loss 1%", where "loss" must be seen as the next group.
bool isKeyword(const std::string &word) {
    for (const char *k : kKeywords) {
        if (word == k) {
            return true;
        }
    }
    return false;
}

// A table's name: a plain name looked up among the installed tables, or a
// path, told apart by its '/'. A plain name keeps to letters, digits, '-'
// and '_', so it can only name a file of that directory.
bool takeDistribution(Words &words, const std::string &what, std::string *name, std::string *why) {
    if (!words.more() || isKeyword(words.peek()) || looksNumeric(words.peek())) {
        *why = what + " needs a name (normal, pareto, paretonormal, uniform or a file)";
        return false;
    }
    const std::string &word = words.take();
    // A '/' anywhere makes the word a path, which may hold any printable ASCII character. Without
    // one, a '.' is refused too, so "normal.dist" is an error but "./normal.dist" is a path.
    const bool path = word.find('/') != std::string::npos;
    for (char c : word) {
        const unsigned char b = static_cast<unsigned char>(c);
        const bool plain = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '-' || c == '_';
        if (b < 0x21 || b > 0x7e || (!path && !plain)) {
            *why = what + ": " + quotedText(word) +
                   " is neither a table's name (letters, digits, '-', '_') nor a path";
            return false;
        }
    }
    *name = word;
    return true;
}

bool readLimit(Words &words, NetemSettings *s, std::string *why) {
    __int128 v = 0;
    if (!words.more()) {
        *why = "limit needs a packet count";
        return false;
    }
    if (!parseInteger("limit", words.take(), 1, UINT32_MAX, &v, why)) {
        return false;
    }
    s->limitPackets = static_cast<uint32_t>(v);
    // Kept besides the count so that netemSettingsText can show a limit that was written out, even
    // when it equals the default.
    s->limitGiven = true;
    return true;
}

// delay TIME [JITTER [CORRELATION]] [distribution NAME]
bool readDelay(Words &words, NetemSettings *s, std::string *why) {
    NetemDelay d;
    if (!takeTime(words, "delay", "a time", &d.timeNs, why)) {
        return false;
    }
    // The values are told apart by position alone: the second number is the jitter, the third the
    // correlation. A correlation can therefore only be given after a jitter, if need be one of 0.
    if (looksNumeric(words.peek())) {
        if (!parseTime("delay jitter", words.take(), &d.jitterNs, why)) {
            return false;
        }
        if (looksNumeric(words.peek()) &&
            !parsePercent("delay correlation", words.take(), &d.correlation, why)) {
            return false;
        }
    }
    // Tested after rounding to nanoseconds, and before the distribution is read, so this error
    // comes ahead of any about the table's name.
    if (d.jitterNs > 0 && d.timeNs == 0) {
        *why = "delay: a jitter needs a delay above zero";
        return false;
    }
    if (words.peek() == "distribution") {
        words.take();
        if (!takeDistribution(words, "distribution", &d.distribution, why)) {
            return false;
        }
        if (d.jitterNs == 0) {
            *why = "distribution needs a delay with a jitter above zero";
            return false;
        }
    }
    s->delay = d;
    return true;
}

// P13 [P31 [P32 [P23 [P14]]]]: what is left out is the Bernoulli model's,
// P31 = 1 - P13, P32 = 0, P23 = 1, P14 = 0.
bool readStateModel(Words &words, NetemStateModel *model, std::string *why) {
    NetemStateModel m;
    if (!takePercent(words, "loss state", "p13", &m.p13, why)) {
        return false;
    }
    // These follow from p13, so they can be set only once it is read. "loss state 1%" gives p13 =
    // 42949673 and p31 = 4252017623, which add up to kNetemCertain.
    m.p31 = kNetemCertain - m.p13;
    m.p23 = kNetemCertain;
    uint64_t *const rest[] = {&m.p31, &m.p32, &m.p23, &m.p14};
    const char *const names[] = {"loss state p31", "loss state p32", "loss state p23",
                                 "loss state p14"};
    // Fills the values in the order of the text and stops at the first word that isn't numeric;
    // the rest keep their defaults. A fifth number stays in the list, and parseNetem reports it as
    // one value too many.
    for (int i = 0; i < 4 && looksNumeric(words.peek()); ++i) {
        if (!parsePercent(names[i], words.take(), rest[i], why)) {
            return false;
        }
    }
    // p13 and p14 share one total of 100%, as do p31 and p32 below. "loss state 1% 99% 5%" fails
    // the second test, since giving p32 does not lower p31 to make room.
    if (m.p13 + m.p14 > kNetemCertain) {
        *why = "loss state: p13 and p14 add up to more than 100%";
        return false;
    }
    if (m.p31 + m.p32 > kNetemCertain) {
        *why = "loss state: p31 and p32 add up to more than 100%";
        return false;
    }
    *model = m;
    return true;
}

// P [R [1-H [1-K]]]: what is left out is the Bernoulli model's, R = 1 - P,
// 1-H = 1, 1-K = 0.
bool readGeModel(Words &words, NetemGeModel *model, std::string *why) {
    NetemGeModel m;
    if (!takePercent(words, "loss gemodel", "p", &m.p, why)) {
        return false;
    }
    m.r = kNetemCertain - m.p;
    m.oneMinusH = kNetemCertain;
    // The order of these pointers is the order of the values in the text and must match names,
    // which is used only for error messages.
    uint64_t *const rest[] = {&m.r, &m.oneMinusH, &m.oneMinusK};
    const char *const names[] = {"loss gemodel r", "loss gemodel 1-h", "loss gemodel 1-k"};
    for (int i = 0; i < 3 && looksNumeric(words.peek()); ++i) {
        if (!parsePercent(names[i], words.take(), rest[i], why)) {
            return false;
        }
    }
    *model = m;
    return true;
}

bool readLoss(Words &words, NetemSettings *s, std::string *why) {
    NetemLoss loss;
    // ecn lives inside the loss settings but is a word of its own that may come first. Without
    // this copy, "ecn loss 1%" would lose the flag when s->loss is replaced below.
    loss.ecn = s->loss.ecn;
    // Refers to the word itself, not to the cursor, so it still reads "random" after that word has
    // been taken.
    const std::string &next = words.peek();
    if (next == "random" || looksNumeric(next)) {
        if (next == "random") {
            words.take();
        }
        loss.kind = NetemLossKind::Random;
        if (!takeChance(words, "loss random", &loss.random, why)) {
            return false;
        }
    } else if (next == "state") {
        words.take();
        loss.kind = NetemLossKind::State;
        if (!readStateModel(words, &loss.state, why)) {
            return false;
        }
    } else if (next == "gemodel") {
        words.take();
        loss.kind = NetemLossKind::GeModel;
        if (!readGeModel(words, &loss.ge, why)) {
            return false;
        }
    } else {
        *why = "loss needs random, state, gemodel or a percentage";
        return false;
    }
    s->loss = loss;
    return true;
}

bool readEcn(Words &, NetemSettings *s, std::string *) {
    // Whether there is a loss model to go with it can't be told yet, as "loss" may still follow;
    // checkCombinations decides at the end.
    s->loss.ecn = true;
    return true;
}

bool readDuplicate(Words &words, NetemSettings *s, std::string *why) {
    return takeChance(words, "duplicate", &s->duplicate, why);
}

bool readCorrupt(Words &words, NetemSettings *s, std::string *why) {
    return takeChance(words, "corrupt", &s->corrupt, why);
}

// reorder PERCENT [CORRELATION] [gap DISTANCE]
bool readReorder(Words &words, NetemSettings *s, std::string *why) {
    NetemReorder r;
    if (!takeChance(words, "reorder", &r.chance, why)) {
        return false;
    }
    if (words.peek() == "gap") {
        words.take();
        __int128 gap = 0;
        if (!words.more()) {
            *why = "gap needs a distance";
            return false;
        }
        // Zero is refused, which leaves a gap of 0 in the settings to mean that none was given;
        // netemSettingsText relies on that.
        if (!parseInteger("gap", words.take(), 1, UINT32_MAX, &gap, why)) {
            return false;
        }
        r.gap = static_cast<uint32_t>(gap);
    }
    s->reorder = r;
    return true;
}

// rate RATE [PACKETOVERHEAD [CELLSIZE [CELLOVERHEAD]]]
bool readRate(Words &words, NetemSettings *s, std::string *why) {
    NetemRate r;
    // Unlike the other values the rate isn't tested with looksNumeric; anything but a keyword goes
    // to parseRate, whose reason ends up in the message.
    if (!words.more() || isKeyword(words.peek())) {
        *why = "rate needs a rate (as in 20mbit)";
        return false;
    }
    const std::string &word = words.take();
    Rate rate;
    std::string reason;
    if (parseRate(word.c_str(), &rate, &reason) != 0) {
        *why = "rate: " + quotedText(word) + ": " + reason;
        return false;
    }
    r.millibitsPerSecond = rate.millibitsPerSecond;
    __int128 v = 0;
    // Each further value is looked for only if the one before it was there, so a cell size needs a
    // packet overhead in front of it: "rate 20mbit 0 64" sets a cell size of 64 with no overhead.
    if (looksNumeric(words.peek())) {
        if (!parseInteger("rate packet overhead", words.take(), -kNetemMaxOverhead,
                          kNetemMaxOverhead, &v, why)) {
            return false;
        }
        r.packetOverhead = static_cast<int32_t>(v);
        if (looksNumeric(words.peek())) {
            if (!parseInteger("rate cell size", words.take(), 0, kNetemMaxCellSize, &v, why)) {
                return false;
            }
            r.cellSize = static_cast<uint32_t>(v);
            if (looksNumeric(words.peek())) {
                if (!parseInteger("rate cell overhead", words.take(), -kNetemMaxOverhead,
                                  kNetemMaxOverhead, &v, why)) {
                    return false;
                }
                r.cellOverhead = static_cast<int32_t>(v);
            }
        }
    }
    s->rate = r;
    return true;
}

// slot MIN [MAX] | slot distribution NAME DELAY JITTER, then [packets N]
// [bytes B] in either order.
bool readSlot(Words &words, NetemSettings *s, std::string *why) {
    NetemSlot slot;
    if (words.peek() == "distribution") {
        words.take();
        slot.kind = NetemSlotKind::Distribution;
        // Both times must be given here, while the fixed form below can do without its second one.
        if (!takeDistribution(words, "slot distribution", &slot.distribution, why) ||
            !takeTime(words, "slot distribution", "a delay and a jitter", &slot.delayNs, why) ||
            !takeTime(words, "slot distribution", "a jitter", &slot.jitterNs, why)) {
            return false;
        }
        if (slot.delayNs == 0 || slot.jitterNs == 0) {
            *why = "slot distribution needs a delay and a jitter above zero";
            return false;
        }
    } else {
        slot.kind = NetemSlotKind::Fixed;
        if (!takeTime(words, "slot", "a time", &slot.minNs, why)) {
            return false;
        }
        // With one time the slots are evenly spaced: "slot 800us" sets both bounds to 800000 ns. A
        // second time replaces the upper bound.
        slot.maxNs = slot.minNs;
        if (looksNumeric(words.peek()) && !parseTime("slot", words.take(), &slot.maxNs, why)) {
            return false;
        }
        if (slot.maxNs < slot.minNs) {
            *why = "slot: the largest time is below the smallest";
            return false;
        }
        // Slots no time apart would deliver without end in one instant.
        if (slot.maxNs == 0) {
            *why = "slot needs a time above zero";
            return false;
        }
    }
    while (words.peek() == "packets" || words.peek() == "bytes") {
        const std::string what = "slot " + words.take();
        uint64_t *limit = what == "slot packets" ? &slot.packets : &slot.bytes;
        // A count is at least 1 once read, so anything but zero means that this word has already
        // been seen in the group.
        if (*limit != 0) {
            *why = what + " given twice";
            return false;
        }
        __int128 v = 0;
        if (!words.more()) {
            *why = what + " needs a count";
            return false;
        }
        if (!parseInteger(what, words.take(), 1, UINT32_MAX, &v, why)) {
            return false;
        }
        *limit = static_cast<uint64_t>(v);
    }
    s->slot = slot;
    return true;
}

bool readSeed(Words &words, NetemSettings *s, std::string *why) {
    __int128 v = 0;
    if (!words.more()) {
        *why = "seed needs a number";
        return false;
    }
    if (!parseInteger("seed", words.take(), 0, UINT64_MAX, &v, why)) {
        return false;
    }
    s->seedGiven = true;
    s->seed = static_cast<uint64_t>(v);
    return true;
}

// One row per word that starts a group; each may be given once.
struct WordRule {
    const char *word;
    bool (*read)(Words &words, NetemSettings *settings, std::string *why);
};

// The index of a row is also its index in the given array of parseNetem and checkCombinations.
// Each word must appear in one row only.
const WordRule kWords[] = {
    {"limit", readLimit},         {"delay", readDelay},     {"loss", readLoss},
    {"ecn", readEcn},             {"duplicate", readDuplicate}, {"corrupt", readCorrupt},
    {"reorder", readReorder},     {"rate", readRate},       {"slot", readSlot},
    {"seed", readSeed},
};
const size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Words that only follow another, for a reason that says which.
struct Follower {
    const char *word;
    const char *follows;
};

const Follower kFollowers[] = {
    {"distribution", "delay TIME JITTER [CORRELATION] or slot"},
    {"gap", "reorder PERCENT [CORRELATION]"},
    {"packets", "slot's times"},
    {"bytes", "slot's times"},
    {"random", "loss"},
    {"state", "loss"},
    {"gemodel", "loss"},
};

// Every word put in the list has at least one character, so the empty word from peek can't be
// mistaken for a real one. Text of blanks alone gives an empty list and succeeds.
bool splitWords(const char *text, Words *words, std::string *why) {
    const size_t len = strlen(text);
    if (len > kNetemMaxText) {
        *why = "netem settings longer than " + std::to_string(kNetemMaxText) + " characters";
        return false;
    }
    size_t i = 0;
    while (i < len) {
        if (isBlank(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < len && !isBlank(text[end])) {
            ++end;
        }
        words->list.emplace_back(text + i, end - i);
        i = end;
    }
    return true;
}

// Runs after the last word because groups come in any order: "reorder 25% delay 10ms" is valid
// although the delay is unknown when reorder is read. Only words that were given are tested.
bool checkCombinations(const NetemSettings &s, const bool given[], std::string *why) {
    for (size_t i = 0; i < kWordCount; ++i) {
        if (!given[i]) {
            continue;
        }
        const std::string word = kWords[i].word;
        if (word == "reorder" && s.delay.timeNs == 0) {
            *why = "reorder needs a delay above zero";
            return false;
        }
        if (word == "ecn" && s.loss.kind == NetemLossKind::None) {
            *why = "ecn needs a loss model (loss random, state or gemodel)";
            return false;
        }
    }
    return true;
}

std::string rateText(uint64_t millibits) {
    // A part of a bit can't be shown by the whole units below, so such a rate is written in bits
    // per second.
    if (millibits % 1000 != 0) {
        return bitsPerSecondText(millibits) + "bit";
    }
    const uint64_t bits = millibits / 1000;
    static const struct {
        const char *unit;
        uint64_t bits;
    } units[] = {{"tbit", 1000000000000ULL}, {"gbit", 1000000000ULL}, {"mbit", 1000000ULL},
                 {"kbit", 1000ULL}};
    // Units run from large to small and the first that divides evenly wins, so nothing is rounded:
    // 20000000 bits give "20mbit", 1500000 give "1500kbit". Zero would match the first row, but
    // the caller leaves a rate of zero out.
    for (const auto &u : units) {
        if (bits % u.bits == 0) {
            return std::to_string(bits / u.bits) + u.unit;
        }
    }
    return std::to_string(bits) + "bit";
}

std::string chanceText(const NetemChance &c) {
    std::string text = netemPercentText(c.probability);
    if (c.correlation != 0) {
        text += " " + netemPercentText(c.correlation);
    }
    return text;
}

bool sameChance(const NetemChance &a, const NetemChance &b) {
    return a.probability == b.probability && a.correlation == b.correlation;
}

bool isDefault(const NetemChance &c) {
    return c.probability == 0 && c.correlation == 0;
}

}  // namespace

// Returns 0, or -1 with *why set and *settings untouched. Text without words is valid and gives
// the default settings.
int parseNetem(const char *text, NetemSettings *settings, std::string *why) {
    if (text == nullptr) {
        *why = "no netem settings";
        return -1;
    }
    Words words;
    if (!splitWords(text, &words, why)) {
        return -1;
    }
    NetemSettings parsed;
    bool given[kWordCount] = {};
    while (words.more()) {
        const std::string &word = words.take();
        // kWordCount, one past the last row, stands for no match.
        size_t row = kWordCount;
        for (size_t i = 0; i < kWordCount; ++i) {
            if (word == kWords[i].word) {
                row = i;
            }
        }
        if (row == kWordCount) {
            for (const Follower &f : kFollowers) {
                if (word == f.word) {
                    *why = word + " only follows " + f.follows;
                    return -1;
                }
            }
            // A reader leaves alone what it has no place for, so a surplus number turns up here:
            // in "delay 1ms 2ms 3% 4%" it is "4%".
            if (looksNumeric(word)) {
                *why = "a value too many: " + quotedText(word);
            } else {
                *why = "unknown word " + quotedText(word);
            }
            return -1;
        }
        if (given[row]) {
            *why = word + " given twice";
            return -1;
        }
        given[row] = true;
        if (!kWords[row].read(words, &parsed, why)) {
            return -1;
        }
    }
    if (!checkCombinations(parsed, given, why)) {
        return -1;
    }
    *settings = parsed;
    return 0;
}

// Finds the fewest decimal places that parse back to the same chance. For 21474836, no places give
// m = 0, which doesn't match; one place gives m = 5, and chanceOf(5, 1) is 21474836 again, so the
// text is "0.5%".
std::string netemPercentText(uint64_t chance) {
    // 2^32 parts to 100 % are 2.3e-8 % each, so ten places always find one.
    for (int places = 0; places <= 10; ++places) {
        const Wide scale = powerOfTen(places);
        const Wide m = (Wide(chance) * 100 * scale + kNetemCertain / 2) / kNetemCertain;
        if (chanceOf(m, places) != chance) {
            continue;
        }
        std::string digits = countText(static_cast<uint64_t>(m / scale));
        if (places > 0) {
            std::string fraction = countText(static_cast<uint64_t>(m % scale));
            // The remainder loses its leading zeros as a number and gets them back here: with two
            // places and m = 5 the fraction "5" becomes "05", for "0.05%". It is below 10^places,
            // so it never has more digits than places and the subtraction can't wrap.
            fraction.insert(0, static_cast<size_t>(places) - fraction.size(), '0');
            digits += "." + fraction;
        }
        return digits + "%";
    }
    return countText(chance) + "/4294967296";
}

std::string netemTimeText(int64_t ns) {
    // Handled apart because zero divides evenly by every unit and would come out as "0s".
    if (ns == 0) {
        return "0";
    }
    static const struct {
        const char *unit;
        int64_t ns;
    } units[] = {{"s", 1000000000}, {"ms", 1000000}, {"us", 1000}, {"ns", 1}};
    // Takes the largest unit that leaves no remainder, so 1500000 ns is "1500us" and not a rounded
    // "2ms". The last row, 1 ns, divides everything.
    for (const auto &u : units) {
        if (ns % u.ns == 0) {
            return std::to_string(ns / u.ns) + u.unit;
        }
    }
    return std::to_string(ns) + "ns";
}

std::string netemSettingsText(const NetemSettings &s) {
    std::vector<std::string> groups;
    if (s.limitPackets != kNetemDefaultLimit || s.limitGiven) {
        groups.push_back("limit " + countText(s.limitPackets));
    }
    const NetemDelay &d = s.delay;
    if (d.timeNs != 0 || d.jitterNs != 0 || d.correlation != 0 || !d.distribution.empty()) {
        std::string g = "delay " + netemTimeText(d.timeNs);
        // The values are known by position, so a jitter of 0 is still written when a correlation
        // follows; without it the correlation would stand in the jitter's place. The rate's
        // overheads and cell size below follow the same rule.
        if (d.jitterNs != 0 || d.correlation != 0) {
            g += " " + netemTimeText(d.jitterNs);
        }
        if (d.correlation != 0) {
            g += " " + netemPercentText(d.correlation);
        }
        if (!d.distribution.empty()) {
            g += " distribution " + d.distribution;
        }
        groups.push_back(g);
    }
    const NetemLoss &l = s.loss;
    std::string loss;
    if (l.kind == NetemLossKind::Random) {
        loss = "loss random " + chanceText(l.random);
    } else if (l.kind == NetemLossKind::State) {
        loss = "loss state";
        // All five are written, defaults included, in the order in which readStateModel takes
        // them.
        for (uint64_t p : {l.state.p13, l.state.p31, l.state.p32, l.state.p23, l.state.p14}) {
            loss += " " + netemPercentText(p);
        }
    } else if (l.kind == NetemLossKind::GeModel) {
        loss = "loss gemodel";
        for (uint64_t p : {l.ge.p, l.ge.r, l.ge.oneMinusH, l.ge.oneMinusK}) {
            loss += " " + netemPercentText(p);
        }
    }
    // Joined to the loss group when there is a model; alone it makes a group of its own.
    if (l.ecn) {
        loss += loss.empty() ? "ecn" : " ecn";
    }
    if (!loss.empty()) {
        groups.push_back(loss);
    }
    if (!isDefault(s.duplicate)) {
        groups.push_back("duplicate " + chanceText(s.duplicate));
    }
    if (!isDefault(s.corrupt)) {
        groups.push_back("corrupt " + chanceText(s.corrupt));
    }
    if (!isDefault(s.reorder.chance) || s.reorder.gap != 0) {
        std::string g = "reorder " + chanceText(s.reorder.chance);
        if (s.reorder.gap != 0) {
            g += " gap " + countText(s.reorder.gap);
        }
        groups.push_back(g);
    }
    const NetemRate &r = s.rate;
    if (r.millibitsPerSecond != 0) {
        std::string g = "rate " + rateText(r.millibitsPerSecond);
        if (r.packetOverhead != 0 || r.cellSize != 0 || r.cellOverhead != 0) {
            g += " " + std::to_string(r.packetOverhead);
        }
        if (r.cellSize != 0 || r.cellOverhead != 0) {
            g += " " + countText(r.cellSize);
        }
        if (r.cellOverhead != 0) {
            g += " " + std::to_string(r.cellOverhead);
        }
        groups.push_back(g);
    }
    const NetemSlot &sl = s.slot;
    if (sl.kind != NetemSlotKind::None) {
        std::string g = "slot ";
        if (sl.kind == NetemSlotKind::Fixed) {
            g += netemTimeText(sl.minNs);
            // One time stands for two equal ones, just as readSlot fills in the upper bound.
            if (sl.maxNs != sl.minNs) {
                g += " " + netemTimeText(sl.maxNs);
            }
        } else {
            g += "distribution " + sl.distribution + " " + netemTimeText(sl.delayNs) + " " +
                 netemTimeText(sl.jitterNs);
        }
        if (sl.packets != 0) {
            g += " packets " + countText(sl.packets);
        }
        if (sl.bytes != 0) {
            g += " bytes " + countText(sl.bytes);
        }
        groups.push_back(g);
    }
    if (s.seedGiven) {
        groups.push_back("seed " + countText(s.seed));
    }
    // Only reached with the default limit and nothing else set; naming that limit keeps the text
    // from being empty.
    if (groups.empty()) {
        return "limit " + countText(s.limitPackets);
    }
    std::string text = groups[0];
    for (size_t i = 1; i < groups.size(); ++i) {
        text += ", " + groups[i];
    }
    return text;
}

// Compares values as stored, so "100ms" and "0.1s" are equal. limitGiven is not compared: a
// default limit that was written out equals one left out, though netemSettingsText shows the two
// differently. A new field of the settings has to be added here by hand, or a change in it will go
// unnoticed.
bool netemSettingsEqual(const NetemSettings &a, const NetemSettings &b) {
    const NetemStateModel &sa = a.loss.state, &sb = b.loss.state;
    const NetemGeModel &ga = a.loss.ge, &gb = b.loss.ge;
    return a.limitPackets == b.limitPackets && a.delay.timeNs == b.delay.timeNs &&
           a.delay.jitterNs == b.delay.jitterNs && a.delay.correlation == b.delay.correlation &&
           a.delay.distribution == b.delay.distribution && a.loss.kind == b.loss.kind &&
           sameChance(a.loss.random, b.loss.random) && sa.p13 == sb.p13 && sa.p31 == sb.p31 &&
           sa.p32 == sb.p32 && sa.p23 == sb.p23 && sa.p14 == sb.p14 && ga.p == gb.p &&
           ga.r == gb.r && ga.oneMinusH == gb.oneMinusH && ga.oneMinusK == gb.oneMinusK &&
           a.loss.ecn == b.loss.ecn && sameChance(a.duplicate, b.duplicate) &&
           sameChance(a.corrupt, b.corrupt) && sameChance(a.reorder.chance, b.reorder.chance) &&
           a.reorder.gap == b.reorder.gap && a.rate.millibitsPerSecond == b.rate.millibitsPerSecond &&
           a.rate.packetOverhead == b.rate.packetOverhead && a.rate.cellSize == b.rate.cellSize &&
           a.rate.cellOverhead == b.rate.cellOverhead && a.slot.kind == b.slot.kind &&
           a.slot.minNs == b.slot.minNs && a.slot.maxNs == b.slot.maxNs &&
           a.slot.distribution == b.slot.distribution && a.slot.delayNs == b.slot.delayNs &&
           a.slot.jitterNs == b.slot.jitterNs && a.slot.packets == b.slot.packets &&
           a.slot.bytes == b.slot.bytes && a.seedGiven == b.seedGiven && a.seed == b.seed;
}
