/*
 * Turns the text of a queue setting into a record and back, driven by one table row per kind.
 * Parsing splits the text at commas, picks the row from the first field, passes each remaining
 * field through the checks for limits and parameters, and runs the row's own check last. The
 * caller's record is written once everything has passed. Parameter names in a record point at the
 * static tables, so records can be copied freely. The canonical writer, the comparison with a
 * running queue and the default lookup read the same tables. A separate parser reads memory sizes.
 */
#include "queuesettings.h"

#include <stdio.h>
#include <string.h>

#include "optiontext.h"

namespace {

// How a parameter's value is written. Times and fractions are read as
// decimals with up to three places and kept as integers (microseconds,
// thousandths), so that the canonical text gives back the very value.
enum class ParamForm { Millis, Fraction, Flag };

// A name a kind takes beyond the limits; `alias` is another name for it,
// kept as `name`. min, max and dflt are in the kept unit.
struct ParamRule {
    const char *name;
    const char *alias;
    ParamForm form;
    int64_t min;
    int64_t max;
    int64_t dflt;
};

// One row per kind: adding a discipline is a row, its parameter rules and,
// when its parameters depend on one another, a check of the whole settings.
struct KindRule {
    // Matched exactly, case included, when the text is parsed.
    const char *name;
    QueueKind kind;
    const ParamRule *params;
    // Must equal the length of the params array, as every walk over the rules is bounded by it. It
    // must also stay within QUEUE_MAX_PARAMS, because insertParam stores without checking for
    // room.
    int paramCount;
    // Called after all fields are read, so it sees the finished settings and may compare fields
    // given in any order.
    bool (*check)(const QueueSettings &settings, std::string *why);
    bool aqm;
};

// Zero stands for no limit, so a kind named alone, such as "codel", is refused here. One of the
// two limits is enough.
bool needsALimit(const QueueSettings &settings, std::string *why) {
    if (settings.limitBytes == 0 && settings.limitPackets == 0) {
        *why = std::string(queueKindName(settings.kind)) + " needs bytes= or packets=";
        return false;
    }
    return true;
}

// Up to ten seconds for every time: longer ones would hold a queue of
// minutes before acting, which no link wants.
const int64_t kMaxMicros = 10 * 1000 * 1000;

// Row order is the order parameters take in a record and in the canonical text. Times are in
// microseconds, so the default target of 5000 is written as 5 ms. For a flag the min and max are
// not consulted: giving it stores 1, and leaving it out reads as the default 0.
const ParamRule kCodelParams[] = {
    {"target", nullptr, ParamForm::Millis, 1, kMaxMicros, 5000},
    {"interval", nullptr, ParamForm::Millis, 1, kMaxMicros, 100000},
    {"ecn", nullptr, ParamForm::Flag, 1, 1, 0},
};

// Fractions are in thousandths: alpha 125 is 0.125 and beta 1250 is 1.25. A max_burst of 0 is
// accepted, while the other times start at 0.001 ms.
const ParamRule kPieParams[] = {
    {"target", "qdelay_ref", ParamForm::Millis, 1, kMaxMicros, 15000},
    {"tupdate", nullptr, ParamForm::Millis, 1, kMaxMicros, 15000},
    {"alpha", nullptr, ParamForm::Fraction, 0, 100000, 125},
    {"beta", nullptr, ParamForm::Fraction, 0, 100000, 1250},
    {"max_burst", nullptr, ParamForm::Millis, 0, kMaxMicros, 150000},
    {"ecn", nullptr, ParamForm::Flag, 1, 1, 0},
};

// The first row does double duty: it is the kind taken when the text names none, and the row
// ruleOf falls back on.
const KindRule kKinds[] = {
    {"droptail", QueueKind::DropTail, nullptr, 0, needsALimit, false},
    {"drophead", QueueKind::DropHead, nullptr, 0, needsALimit, false},
    {"codel", QueueKind::CoDel, kCodelParams, 3, needsALimit, true},
    {"pie", QueueKind::Pie, kPieParams, 6, needsALimit, true},
};

const KindRule *findKind(const std::string &name) {
    for (const KindRule &rule : kKinds) {
        if (name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

// Returns a reference, so a kind without a row yields the first row instead of null. A new
// QueueKind therefore needs its row here, or it would be named and treated as droptail.
const KindRule &ruleOf(QueueKind kind) {
    for (const KindRule &rule : kKinds) {
        if (rule.kind == kind) {
            return rule;
        }
    }
    return kKinds[0];
}

// Decimal digits only: no sign, no spaces, no suffix.
bool readCount(const std::string &text, uint64_t max, uint64_t *value) {
    if (text.empty()) {
        return false;
    }
    // The limit is tested after each digit, so v is at most max before the next multiplication.
    // With max at 2^40, the product stays far inside 64 bits however long the text is.
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max) {
            return false;
        }
    }
    // Zero is refused because a stored limit of 0 means that no limit was given.
    if (v == 0) {
        return false;
    }
    *value = v;
    return true;
}

// A non-zero *limit shows that the name was already seen. That works because readCount refuses 0,
// so a limit once set cannot look unset.
bool setLimit(const std::string &name, const std::string &value, uint64_t max, uint64_t *limit,
              std::string *why) {
    if (*limit != 0) {
        *why = name + " given twice";
        return false;
    }
    if (!readCount(value, max, limit)) {
        *why = name + " must be a positive integer up to " + std::to_string(max);
        return false;
    }
    return true;
}

// An alias leads to the same rule as the main name. Callers store rule.name, so the alias itself
// does not reach a record.
const ParamRule *findParam(const KindRule &kind, const std::string &name) {
    for (int i = 0; i < kind.paramCount; ++i) {
        const ParamRule &rule = kind.params[i];
        if (name == rule.name || (rule.alias != nullptr && name == rule.alias)) {
            return &rule;
        }
    }
    return nullptr;
}

// A decimal with at most three places, scaled by a thousand: "2.5" is
// 2500. No sign, no exponent, no spaces.
bool readThousandths(const std::string &text, int64_t max, int64_t *value) {
    int64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        whole = whole * 10 + (text[i] - '0');
        // Here max is in thousandths while whole is in units, so this is a loose bound that keeps
        // the arithmetic from overflowing. The exact test comes after scaling: with max 10000000,
        // "10000.001" passes here and is refused below as 10000001.
        if (whole > max) {
            return false;
        }
    }
    // A digit is required before the point, and the test on places requires one after it, so both
    // ".5" and "5." are refused.
    if (i == 0) {
        return false;
    }
    int64_t fraction = 0;
    int places = 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (++places > 3) {
                return false;
            }
            fraction = fraction * 10 + (text[i] - '0');
        }
        if (places == 0) {
            return false;
        }
    }
    if (i != text.size()) {
        return false;
    }
    // Pads the fraction to three places: "2.5" has fraction 5 and one place, becomes 500 after two
    // rounds, and gives 2 * 1000 + 500 = 2500.
    for (; places < 3; ++places) {
        fraction *= 10;
    }
    const int64_t v = whole * 1000 + fraction;
    if (v > max) {
        return false;
    }
    *value = v;
    return true;
}

// The inverse of readThousandths for values of zero or more. The fraction is padded to three
// digits before its trailing zeros go, so 2050 becomes "2" and ".050", then "2.05". The trimming
// loop stops because the fraction is not zero.
std::string thousandthsText(int64_t v) {
    std::string text = std::to_string(v / 1000);
    int64_t fraction = v % 1000;
    if (fraction != 0) {
        char digits[16];
        snprintf(digits, sizeof digits, ".%03d", static_cast<int>(fraction));
        std::string f(digits);
        while (f.back() == '0') {
            f.pop_back();
        }
        text += f;
    }
    return text;
}

std::string rangeText(const ParamRule &rule) {
    if (rule.form == ParamForm::Millis) {
        return std::string(rule.name) + " must be a time in ms from " + thousandthsText(rule.min) +
               " to " + thousandthsText(rule.max) + ", with at most three decimals";
    }
    return std::string(rule.name) + " must be a number from " + thousandthsText(rule.min) + " to " +
           thousandthsText(rule.max) + ", with at most three decimals";
}

// Kept in the order of the kind's table, whatever the order given, so that
// two texts meaning the same settings give the same record.
void insertParam(const KindRule &kind, QueueSettings *settings, const ParamRule &rule, int64_t v) {
    // The rule must be an element of kind.params, as its rank is its distance from the start of
    // that array. For codel given "ecn,target=5", ecn (rank 2) is stored first; target (rank 0)
    // then shifts it up one place and takes the front.
    const int rank = static_cast<int>(&rule - kind.params);
    int at = settings->paramCount;
    while (at > 0 && findParam(kind, settings->params[at - 1].name) - kind.params > rank) {
        settings->params[at] = settings->params[at - 1];
        --at;
    }
    settings->params[at] = QueueParam{rule.name, v};
    settings->paramCount += 1;
}

// A null value means the field had no equals sign, and an empty one means nothing followed it. A
// flag accepts just the first, so "ecn=" is refused. Duplicates are found by the table's name, so
// pie refuses "target=5,qdelay_ref=5" as target given twice.
bool setParam(const KindRule &kind, const ParamRule &rule, const std::string *value,
              QueueSettings *settings, std::string *why) {
    for (int j = 0; j < settings->paramCount; ++j) {
        if (strcmp(settings->params[j].name, rule.name) == 0) {
            *why = std::string(rule.name) + " given twice";
            return false;
        }
    }
    if (rule.form == ParamForm::Flag) {
        if (value != nullptr) {
            *why = std::string(rule.name) + " takes no value";
            return false;
        }
        insertParam(kind, settings, rule, 1);
        return true;
    }
    int64_t v = 0;
    if (value == nullptr || value->empty()) {
        *why = std::string(rule.name) + " needs a value";
        return false;
    }
    if (!readThousandths(*value, rule.max, &v) || v < rule.min) {
        *why = rangeText(rule);
        return false;
    }
    insertParam(kind, settings, rule, v);
    return true;
}

// The name is known before its value is looked at, so that every reason
// that repeats a name repeats one of the table's own.
bool setField(const KindRule &kind, const std::string &field, QueueSettings *settings, std::string *why) {
    const size_t eq = field.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole field as the name.
    const std::string name = field.substr(0, eq);
    if (name.empty()) {
        *why = "a field without a name";
        return false;
    }
    const bool isLimit = name == "bytes" || name == "packets";
    const ParamRule *rule = isLimit ? nullptr : findParam(kind, name);
    if (!isLimit && rule == nullptr) {
        *why = "unknown name " + quotedText(name) + " for " + kind.name;
        return false;
    }
    if (!isLimit) {
        const std::string value = eq == std::string::npos ? std::string() : field.substr(eq + 1);
        return setParam(kind, *rule, eq == std::string::npos ? nullptr : &value, settings, why);
    }
    if (eq == std::string::npos || eq + 1 == field.size()) {
        *why = name + " needs a value";
        return false;
    }
    const std::string value = field.substr(eq + 1);
    if (name == "bytes") {
        return setLimit(name, value, kQueueMaxBytes, &settings->limitBytes, why);
    }
    return setLimit(name, value, kQueueMaxPackets, &settings->limitPackets, why);
}

// The fields between commas; an empty one (",," or a comma at either end)
// is refused rather than skipped.
bool splitFields(const char *text, std::string fields[], int maxFields, int *count,
                 std::string *why) {
    int n = 0;
    const char *p = text;
    for (;;) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        // After a trailing comma p stands at the terminator, so the length is 0 and the comma is
        // caught here too.
        if (len == 0) {
            *why = "an empty field";
            return false;
        }
        // Tested before the store, so the array is not overrun when the text has more fields than
        // it can hold.
        if (n == maxFields) {
            *why = "too many fields";
            return false;
        }
        fields[n++].assign(p, len);
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    *count = n;
    return true;
}

}  // namespace

const char *queueKindName(QueueKind kind) {
    return ruleOf(kind).name;
}

int parseQueueSettings(const char *text, QueueSettings *settings, std::string *why) {
    if (text == nullptr || *text == '\0') {
        *why = "empty queue settings";
        return -1;
    }
    // The kind, both limits and every parameter, each at most once.
    const int maxFields = 3 + QUEUE_MAX_PARAMS;
    std::string fields[maxFields];
    int count = 0;
    if (!splitFields(text, fields, maxFields, &count, why)) {
        return -1;
    }
    int first = 0;
    const KindRule *kind = &kKinds[0];
    const std::string &lead = fields[0];
    // A first field with no equals sign names the kind. A bare "bytes" or "packets" is left to
    // setField, whose reason, that it needs a value, is more helpful than an unknown kind.
    if (lead.find('=') == std::string::npos && lead != "bytes" && lead != "packets") {
        kind = findKind(lead);
        if (kind == nullptr) {
            *why = "unknown queue kind " + quotedText(lead);
            return -1;
        }
        first = 1;
    }
    // Fields collect in a local record, so a failure halfway leaves the caller's settings as they
    // were.
    QueueSettings parsed{kind->kind, 0, 0, 0, {}};
    for (int i = first; i < count; ++i) {
        if (!setField(*kind, fields[i], &parsed, why)) {
            return -1;
        }
    }
    if (!kind->check(parsed, why)) {
        return -1;
    }
    *settings = parsed;
    return 0;
}

// Limits come first, then parameters in table order under their main names.
// "pie,ecn,qdelay_ref=20,packets=100" comes back as "pie,packets=100,target=20,ecn".
std::string queueSettingsText(const QueueSettings &settings) {
    std::string text = queueKindName(settings.kind);
    if (settings.limitBytes != 0) {
        text += ",bytes=" + std::to_string(settings.limitBytes);
    }
    if (settings.limitPackets != 0) {
        text += ",packets=" + std::to_string(settings.limitPackets);
    }
    const KindRule &kind = ruleOf(settings.kind);
    for (int i = 0; i < settings.paramCount; ++i) {
        const QueueParam &p = settings.params[i];
        const ParamRule *rule = findParam(kind, p.name);
        text += std::string(",") + p.name;
        if (rule != nullptr && rule->form != ParamForm::Flag) {
            text += "=" + thousandthsText(p.value);
        }
    }
    return text;
}

// On success the limits in asked stay as requested, and in the bare case the running kind and
// parameters are filled in around them.
bool keepRunningKind(const QueueSettings &running, QueueSettings *asked, std::string *why) {
    if (asked->kind == QueueKind::DropTail && asked->paramCount == 0) {
        asked->kind = running.kind;
        asked->paramCount = running.paramCount;
        for (int i = 0; i < running.paramCount; ++i) {
            asked->params[i] = running.params[i];
        }
        return true;
    }
    // Comparing index by index is enough because both lists are kept in table order. The equal
    // counts tested first keep the loop inside both.
    bool same = asked->kind == running.kind && asked->paramCount == running.paramCount;
    for (int i = 0; same && i < running.paramCount; ++i) {
        same = strcmp(asked->params[i].name, running.params[i].name) == 0 &&
               asked->params[i].value == running.params[i].value;
    }
    if (!same) {
        *why = "a running queue keeps its kind and parameters (" + queueSettingsText(running) +
               "); only bytes= and packets= change";
    }
    return same;
}

bool queueKindIsAqm(QueueKind kind) {
    return ruleOf(kind).aqm;
}

// Parameters left out are not stored in the record, so the table's default is looked up at the
// time of asking.
int64_t queueParamValue(const QueueSettings &settings, const char *name) {
    for (int i = 0; i < settings.paramCount; ++i) {
        if (strcmp(settings.params[i].name, name) == 0) {
            return settings.params[i].value;
        }
    }
    const KindRule &kind = ruleOf(settings.kind);
    for (int i = 0; i < kind.paramCount; ++i) {
        if (strcmp(kind.params[i].name, name) == 0) {
            return kind.params[i].dflt;
        }
    }
    return 0;
}

int parseMemorySize(const char *text, uint64_t *bytes, std::string *why) {
    if (text == nullptr || *text == '\0') {
        *why = "empty size";
        return -1;
    }
    uint64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // Rearranged from value * 10 + digit > UINT64_MAX, so that the test itself cannot
        // overflow.
        if (value > (UINT64_MAX - digit) / 10) {
            *why = "too large";
            return -1;
        }
        value = value * 10 + digit;
    }
    if (p == text) {
        *why = "not a number";
        return -1;
    }
    int shift = 0;
    if (*p != '\0') {
        switch (*p) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                shift = -1;
                break;
        }
        // One suffix letter must end the text: "64k" passes and "64kb" does not.
        if (shift < 0 || p[1] != '\0') {
            *why = "unknown suffix " + quotedText(p) + " (k, M or G)";
            return -1;
        }
    }
    if (value == 0) {
        *why = "the size must be above zero";
        return -1;
    }
    // Checks that the shift loses no high bits. With G the largest value is 17179869183, since
    // 2^34 shifted by 30 would need 65 bits.
    if (value > (UINT64_MAX >> shift)) {
        *why = "too large";
        return -1;
    }
    *bytes = value << shift;
    return 0;
}
