/*
 * Converts times and percentages between text and integers with integer arithmetic alone, so an
 * accepted value is exact. Both parsers let readDecimal split the text into digit strings, judge
 * for themselves what follows the number, and turn digits into integers only after bounding how
 * many there are. The result is written on success only, and the reason on failure only.
 * Formatting runs the other way through exactQuotient, which parseTime also reaches through
 * timeText to word one of its refusals.
 */
#include "units.h"

#include <string.h>

namespace {

struct Unit {
    const char *name;
    int64_t ns;
};

// Largest first: timeText picks the first one the time is at least one of.
const Unit kUnits[] = {{"s", 1000000000}, {"ms", 1000000}, {"us", 1000}, {"ns", 1}};

const char *const kUnitList = "s, ms, us or ns";

// The digits of a decimal number: whole part, then the fraction.
struct Decimal {
    std::string whole;
    std::string fraction;
    // Points into the caller's text, so it is valid only as long as that text is.
    const char *end;  // what follows the number
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits, then a point with at least one digit after it; false with why.
bool readDecimal(const char *text, Decimal *d, std::string *why) {
    const char *p = text;
    if (*p == '.') {
        *why = "a digit must come before the point";
        return false;
    }
    if (!isDigit(*p)) {
        *why = "not a number";
        return false;
    }
    while (isDigit(*p)) {
        d->whole += *p++;
    }
    if (*p == '.') {
        ++p;
        if (!isDigit(*p)) {
            *why = "a digit must follow the point";
            return false;
        }
        while (isDigit(*p)) {
            d->fraction += *p++;
        }
    }
    d->end = p;
    // Leading zeros carry nothing, and would only count against the limits.
    size_t nonZero = d->whole.find_first_not_of('0');
    // "007" becomes "7" and "0" becomes empty, so an empty whole part means a number below 1;
    // parseTime relies on this.
    d->whole = nonZero == std::string::npos ? "" : d->whole.substr(nonZero);
    return true;
}

bool allZero(const std::string &digits) {
    return digits.find_first_not_of('0') == std::string::npos;
}

// Does not check for overflow: callers limit the digit count first. No digits give 0, which suits
// a stripped whole part.
int64_t valueOf(const std::string &digits) {
    int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
    }
    return v;
}

int64_t powerOfTen(size_t n) {
    int64_t p = 1;
    while (n-- > 0) {
        p *= 10;
    }
    return p;
}

// The digits of value / scale: the whole part, then a fraction without the
// zeros it ends in.
std::string exactQuotient(int64_t value, int64_t scale, int digits) {
    std::string text = std::to_string(value / scale);
    int64_t rest = value % scale;
    if (rest == 0) {
        return text;
    }
    std::string fraction = std::to_string(rest);
    // Restores the leading zeros that to_string drops, so digits must be the power of ten in
    // scale: 1050 / 1000 with 3 digits leaves 50, padded to "050", then trimmed to give "1.05".
    fraction.insert(0, static_cast<size_t>(digits) - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return text + "." + fraction;
}

}  // namespace

bool parseTime(const char *text, int64_t *ns, std::string *why) {
    Decimal d;
    if (!readDecimal(text, &d, why)) {
        return false;
    }
    if (*d.end == '\0') {
        if (d.whole.empty() && allZero(d.fraction)) {
            *ns = 0;
            return true;
        }
        *why = std::string("a unit must follow the number (") + kUnitList +
               "): alone it could be seconds or milliseconds";
        return false;
    }
    const Unit *unit = nullptr;
    for (const Unit &u : kUnits) {
        // Compares the entire rest of the text, so a space before the unit or anything after it is
        // refused.
        if (strcmp(d.end, u.name) == 0) {
            unit = &u;
        }
    }
    if (unit == nullptr) {
        *why = std::string("unknown unit \"") + d.end + "\"; the units are " + kUnitList;
        return false;
    }
    // 10^9 of the largest unit is some thirty years: more than any option
    // takes, and no product below overflows.
    if (d.whole.size() > 9 || d.fraction.size() > 9) {
        *why = d.whole.size() > 9 ? "too long a time" : "at most 9 digits after the point";
        return false;
    }
    int64_t scale = powerOfTen(d.fraction.size());
    int64_t fractionNs = valueOf(d.fraction) * unit->ns;
    // "1.5us" gives 5 * 1000 over a scale of 10, which is 500 ns; "1.5ns" gives 5 over 10, which
    // leaves a remainder.
    if (fractionNs % scale != 0) {
        *why = "finer than a nanosecond";
        return false;
    }
    int64_t total = valueOf(d.whole) * unit->ns + fractionNs / scale;
    // "0.05s" totals 50000000 ns and is refused with "50ms"; "0.0s" totals 0 and passes.
    if (d.whole.empty() && total != 0) {
        *why = std::string("less than 1") + unit->name + ": write it as " + timeText(total);
        return false;
    }
    *ns = total;
    return true;
}

std::string timeText(int64_t ns) {
    if (ns == 0) {
        return "0s";
    }
    const Unit *unit = &kUnits[3];
    for (const Unit &u : kUnits) {
        if (ns >= u.ns) {
            unit = &u;
            break;
        }
    }
    int digits = 0;
    for (int64_t s = unit->ns; s > 1; s /= 10) {
        ++digits;
    }
    return exactQuotient(ns, unit->ns, digits) + unit->name;
}

bool parsePercent(const char *text, uint32_t *partsPerBillion, std::string *why) {
    static const char *const range = "a percentage from 0 to 100";
    Decimal d;
    if (!readDecimal(text, &d, why)) {
        *why += std::string(": ") + range;
        return false;
    }
    if (strcmp(d.end, "%") != 0 && *d.end != '\0') {
        *why = std::string(range) + ", % after it or nothing";
        return false;
    }
    if (d.fraction.size() > 7) {
        *why = "at most 7 digits after the point";
        return false;
    }
    // Padded to 7 digits, the fraction counts parts of 10^9 directly: "1.5" gives 10000000 +
    // 5000000.
    std::string fraction = d.fraction + std::string(7 - d.fraction.size(), '0');
    // The length test comes first so that valueOf never sees a whole part long enough to overflow.
    if (d.whole.size() > 3 || valueOf(d.whole) * 10000000 + valueOf(fraction) > kPercentWhole) {
        *why = range;
        return false;
    }
    *partsPerBillion = static_cast<uint32_t>(valueOf(d.whole) * 10000000 + valueOf(fraction));
    return true;
}

std::string percentText(uint32_t partsPerBillion) {
    return exactQuotient(partsPerBillion, 10000000, 7);
}
