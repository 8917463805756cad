/*
 * Parses a rate such as "2.5gbit" into whole millibits per second and formats it for display. The
 * number is read as an integer mantissa and a count of decimal places, then multiplied by its unit
 * in 128-bit integers, so nothing is rounded until the range has been checked. The text as written
 * is kept beside the value, and the display shows both.
 */
#include "rate.h"

#include <stddef.h>
#include <string.h>
#include <strings.h>

#include "optiontext.h"

namespace {

typedef unsigned __int128 Wide;

struct RateUnit {
    const char *name;
    uint64_t bitsPerSecond;  // of one unit
};

const uint64_t kKi = 1024;
// The names ending in bps count bytes, hence the factor 8, and the "i" forms step by 1024.
const RateUnit kUnits[] = {
    {"bit", 1},
    {"kbit", 1000ULL},
    {"mbit", 1000ULL * 1000},
    {"gbit", 1000ULL * 1000 * 1000},
    {"tbit", 1000ULL * 1000 * 1000 * 1000},
    {"bps", 8},
    {"kbps", 8 * 1000ULL},
    {"mbps", 8 * 1000ULL * 1000},
    {"gbps", 8 * 1000ULL * 1000 * 1000},
    {"tbps", 8 * 1000ULL * 1000 * 1000 * 1000},
    {"kibit", kKi},
    {"mibit", kKi *kKi},
    {"gibit", kKi *kKi *kKi},
    {"tibit", kKi *kKi *kKi *kKi},
    {"kibps", 8 * kKi},
    {"mibps", 8 * kKi *kKi},
    {"gibps", 8 * kKi *kKi *kKi},
    {"tibps", 8 * kKi *kKi *kKi *kKi},
};

// Twenty digits keep mantissa x unit x 1000 below 2^128 for every unit.
const int kMaxDigits = 20;

// A decimal number: mantissa / 10^places.
struct Decimal {
    Wide mantissa;
    int places;
};

// The whole name must match, in either case, so "Mbit" and "mbit" are the same unit.
const RateUnit *findUnit(const char *name) {
    for (const RateUnit &unit : kUnits) {
        if (strcasecmp(unit.name, name) == 0) {
            return &unit;
        }
    }
    return nullptr;
}

Wide powerOfTen(int n) {
    Wide p = 1;
    while (n-- > 0) {
        p *= 10;
    }
    return p;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads digits with an optional fraction; *end is where the unit begins.
// Leading zeros are not counted against the digit limit.
bool readDecimal(const char *text, Decimal *out, const char **end, std::string *why) {
    Decimal d{0, 0};
    int digits = 0;
    int significant = 0;
    bool inFraction = false;
    const char *p = text;
    for (;; ++p) {
        // A second point is not consumed: it ends the number and becomes the start of the unit,
        // which then matches no name.
        if (*p == '.' && !inFraction) {
            inFraction = true;
            continue;
        }
        if (!isDigit(*p)) {
            break;
        }
        ++digits;
        if (significant > 0 || *p != '0') {
            ++significant;
        }
        if (inFraction) {
            ++d.places;
        }
        // Places have a limit of their own because leading zeros after the point are not
        // significant digits, yet each raises the power of ten used as the scale.
        if (significant > kMaxDigits || d.places > kMaxDigits) {
            *why = "too many digits";
            return false;
        }
        d.mantissa = d.mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    // Digits on one side of the point are enough, so ".5" and "5." are read, but a lone point is
    // not.
    if (digits == 0) {
        *why = "not a number";
        return false;
    }
    *out = d;
    *end = p;
    return true;
}

}  // namespace

int parseRate(const char *text, Rate *rate, std::string *why) {
    if (text == nullptr || *text == '\0') {
        *why = "empty rate";
        return -1;
    }
    if (strlen(text) > RATE_TEXT_MAX) {
        *why = "too long";
        return -1;
    }
    Decimal value;
    const char *unitText = nullptr;
    if (!readDecimal(text, &value, &unitText, why)) {
        return -1;
    }
    if (value.mantissa == 0) {
        *why = "the rate must be above zero";
        return -1;
    }
    if (*unitText == '\0') {
        *why = "no unit (as in 20mbit or 2.5gbit)";
        return -1;
    }
    const RateUnit *unit = findUnit(unitText);
    if (unit == nullptr) {
        *why = "unknown unit " + quotedText(unitText);
        return -1;
    }
    // Compared exactly, so that a rate a hair under 1 kbit is refused rather
    // than rounded up into range.
    const Wide exact = value.mantissa * unit->bitsPerSecond * 1000;
    // For "2.5gbit" the mantissa is 25 and places is 1, so exact is 25000000000000 and scale is
    // 10. Multiplying the bounds by scale avoids a division before the comparison.
    const Wide scale = powerOfTen(value.places);
    if (exact < Wide(kRateMinMillibits) * scale || exact > Wide(kRateMaxMillibits) * scale) {
        *why = "out of range (1kbit to 100gbit)";
        return -1;
    }
    // Adding half the scale rounds to the nearest millibit, halves upward: "1.0000005kbit" is
    // 1000000.5 millibits and is stored as 1000001.
    rate->millibitsPerSecond = static_cast<uint64_t>((exact + scale / 2) / scale);
    // The extra byte copies the terminator; the length test at the top bounds this copy.
    memcpy(rate->written, text, strlen(text) + 1);
    return 0;
}

std::string bitsPerSecondText(uint64_t millibitsPerSecond) {
    std::string text = std::to_string(millibitsPerSecond / 1000);
    unsigned fraction = static_cast<unsigned>(millibitsPerSecond % 1000);
    if (fraction != 0) {
        char places[5];
        int n = 3;
        // Dropping trailing zeros shortens n, the number of places to print. The digits are then
        // filled from the right, which restores leading zeros: 50 becomes 5 with n at 2, and
        // prints as ".05".
        while (fraction % 10 == 0) {
            fraction /= 10;
            --n;
        }
        places[0] = '.';
        for (int i = n; i >= 1; --i) {
            places[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        places[n + 1] = '\0';
        text += places;
    }
    return text;
}

std::string rateDisplay(const Rate &rate) {
    return std::string(rate.written) + " (" + bitsPerSecondText(rate.millibitsPerSecond) +
           " bit/s)";
}
