#include "queuesettings.h"

#include <string.h>

#include "optiontext.h"

namespace {

// A name a kind takes beyond the limits. Values are positive integers for
// now; a kind that needs times or fractions adds a value form here.
struct ParamRule {
    const char *name;
    int64_t min;
    int64_t max;
};

// One row per kind: adding a discipline is a row, its parameter rules and,
// when its parameters depend on one another, a check of the whole settings.
struct KindRule {
    const char *name;
    QueueKind kind;
    const ParamRule *params;
    int paramCount;
    bool (*check)(const QueueSettings &settings, std::string *why);
};

bool needsALimit(const QueueSettings &settings, std::string *why) {
    if (settings.limitBytes == 0 && settings.limitPackets == 0) {
        *why = std::string(queueKindName(settings.kind)) + " needs bytes= or packets=";
        return false;
    }
    return true;
}

const KindRule kKinds[] = {
    {"droptail", QueueKind::DropTail, nullptr, 0, needsALimit},
    {"drophead", QueueKind::DropHead, nullptr, 0, needsALimit},
};

const KindRule *findKind(const std::string &name) {
    for (const KindRule &rule : kKinds) {
        if (name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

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
    if (v == 0) {
        return false;
    }
    *value = v;
    return true;
}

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

const ParamRule *findParam(const KindRule &kind, const std::string &name) {
    for (int i = 0; i < kind.paramCount; ++i) {
        if (name == kind.params[i].name) {
            return &kind.params[i];
        }
    }
    return nullptr;
}

bool setParam(const ParamRule &rule, const std::string &value, QueueSettings *settings, std::string *why) {
    for (int j = 0; j < settings->paramCount; ++j) {
        if (settings->params[j].name == rule.name) {
            *why = std::string(rule.name) + " given twice";
            return false;
        }
    }
    uint64_t v = 0;
    if (!readCount(value, static_cast<uint64_t>(rule.max), &v) ||
        static_cast<int64_t>(v) < rule.min) {
        *why = std::string(rule.name) + " must be an integer from " + std::to_string(rule.min) +
               " to " + std::to_string(rule.max);
        return false;
    }
    settings->params[settings->paramCount++] = QueueParam{rule.name, static_cast<int64_t>(v)};
    return true;
}

// The name is known before its value is looked at, so that every reason
// that repeats a name repeats one of the table's own.
bool setField(const KindRule &kind, const std::string &field, QueueSettings *settings, std::string *why) {
    const size_t eq = field.find('=');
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
    if (eq == std::string::npos || eq + 1 == field.size()) {
        *why = name + " needs a value";
        return false;
    }
    const std::string value = field.substr(eq + 1);
    if (name == "bytes") {
        return setLimit(name, value, kQueueMaxBytes, &settings->limitBytes, why);
    }
    if (name == "packets") {
        return setLimit(name, value, kQueueMaxPackets, &settings->limitPackets, why);
    }
    return setParam(*rule, value, settings, why);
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
        if (len == 0) {
            *why = "an empty field";
            return false;
        }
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
    if (lead.find('=') == std::string::npos && lead != "bytes" && lead != "packets") {
        kind = findKind(lead);
        if (kind == nullptr) {
            *why = "unknown queue kind " + quotedText(lead);
            return -1;
        }
        first = 1;
    }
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

std::string queueSettingsText(const QueueSettings &settings) {
    std::string text = queueKindName(settings.kind);
    if (settings.limitBytes != 0) {
        text += ",bytes=" + std::to_string(settings.limitBytes);
    }
    if (settings.limitPackets != 0) {
        text += ",packets=" + std::to_string(settings.limitPackets);
    }
    for (int i = 0; i < settings.paramCount; ++i) {
        text += std::string(",") + settings.params[i].name + "=" + std::to_string(settings.params[i].value);
    }
    return text;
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
        if (shift < 0 || p[1] != '\0') {
            *why = "unknown suffix " + quotedText(p) + " (k, M or G)";
            return -1;
        }
    }
    if (value == 0) {
        *why = "the size must be above zero";
        return -1;
    }
    if (value > (UINT64_MAX >> shift)) {
        *why = "too large";
        return -1;
    }
    *bytes = value << shift;
    return 0;
}
