/*
 * Turns the text of a distribution file into a table of 16-bit entries and draws delays from it.
 * The loader resolves the name, checks and reads the file into memory, then hands the bytes to the
 * parser; both touch the caller's table only once everything has been accepted. The draws scale an
 * entry by sigma in 128 bits, round it and clamp the sum to int64_t. They keep no state here: the
 * caller passes in the random number and, for correlated draws, the series.
 */
#include "disttable.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "optiontext.h"

#ifndef TARVIC_DIST_DIR
#define TARVIC_DIST_DIR "/usr/lib/x86_64-linux-gnu/tc"
#endif

namespace {

// A 64-bit sigma times a 16-bit entry needs up to 79 bits, so products and sums stay in this type
// until saturate() narrows them.
typedef __int128 Wide;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A token is a sign and digits; anything else is named in the reason.
bool readValue(const char *p, size_t len, long *value) {
    // Reads p[0] unchecked, so len must be at least 1; parseDistText passes no empty token.
    size_t i = 0;
    bool negative = false;
    if (p[0] == '-' || p[0] == '+') {
        negative = p[0] == '-';
        i = 1;
    }
    if (i == len) {
        return false;
    }
    long v = 0;
    for (; i < len; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
        // Far outside the range already: stop before the long overflows.
        if (v < 1000000) {
            // Later digits are still checked but no longer added: 123456789 stops at 1234567,
            // which is wrong as a number but still out of range, as the caller then reports.
            v = v * 10 + (p[i] - '0');
        }
    }
    *value = negative ? -v : v;
    return true;
}

int64_t saturate(Wide v) {
    if (v > INT64_MAX) {
        return INT64_MAX;
    }
    if (v < INT64_MIN) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(v);
}

// The nearest integer to n / d for d > 0, halves away from zero: C's
// division truncates toward zero, so the half is added on the side of n's
// sign before it.
Wide roundedQuotient(Wide n, Wide d) {
    // With d = 8192, n = 12288 (1.5) gives 16384 / 8192 = 2 and n = -12288 gives -2.
    return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}

}  // namespace

const char *distTableDirectory() {
    return TARVIC_DIST_DIR;
}

std::string distTablePath(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    return std::string(TARVIC_DIST_DIR) + "/" + name + ".dist";
}

int parseDistText(const char *text, size_t size, DistTable *table, std::string *why) {
    std::vector<int16_t> values;
    size_t line = 1;
    size_t i = 0;
    while (i < size) {
        const char c = text[i];
        // Must come before the isSpace() test, which also accepts a newline and would skip it
        // without counting the line.
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '#') {
            // Stops at the newline, not past it, so that the outer loop counts it.
            while (i < size && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        size_t end = i;
        // A '#' ends a token as a blank does: "12#x" is the value 12 and a comment.
        while (end < size && !isSpace(text[end]) && text[end] != '#') {
            ++end;
        }
        const std::string token(text + i, end - i);
        long value = 0;
        if (!readValue(token.data(), token.size(), &value)) {
            *why = "line " + std::to_string(line) + ": " + quotedText(token) + " is not an integer";
            return -1;
        }
        if (value < kDistMinValue || value > kDistMaxValue) {
            *why = "line " + std::to_string(line) + ": " + token + " is out of range (" +
                   std::to_string(kDistMinValue) + " to " + std::to_string(kDistMaxValue) + ")";
            return -1;
        }
        // Tested before the push, so a table of exactly kDistMaxValues entries is still accepted.
        if (values.size() == kDistMaxValues) {
            *why = "more than " + std::to_string(kDistMaxValues) + " values";
            return -1;
        }
        values.push_back(static_cast<int16_t>(value));
        i = end;
    }
    if (values.empty()) {
        *why = "no values";
        return -1;
    }
    table->values.swap(values);
    table->source.clear();
    return 0;
}

int loadDistTable(const std::string &name, DistTable *table, std::string *why) {
    if (name.empty()) {
        *why = "empty distribution name";
        return -1;
    }
    const std::string path = distTablePath(name);
    // Not blocking, so that opening a FIFO without a writer returns at once.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = "distribution " + quotedText(name) + ": " + quotedText(path) + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    std::string reason;
    std::string text;
    // The open descriptor is examined, not the path, so the file checked is the file read.
    // Failures are gathered in reason, so that every way out passes the one close().
    if (fstat(fd, &st) != 0) {
        reason = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kDistMaxFileBytes) {
        reason = "larger than " + std::to_string(kDistMaxFileBytes) + " bytes";
    } else {
        // One byte more than allowed, so a file that grows while read is
        // still caught.
        text.resize(kDistMaxFileBytes + 1);
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                reason = strerror(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (reason.empty() && got > kDistMaxFileBytes) {
            reason = "larger than " + std::to_string(kDistMaxFileBytes) + " bytes";
        }
        // Drops the unread tail, whose zero bytes the parser would otherwise take for a token.
        text.resize(got);
    }
    close(fd);
    DistTable parsed;
    if (reason.empty()) {
        // The result can be ignored: the parser sets reason whenever it fails.
        parseDistText(text.data(), text.size(), &parsed, &reason);
    }
    if (!reason.empty()) {
        *why = "distribution " + quotedText(name) + ": " + quotedText(path) + ": " + reason;
        return -1;
    }
    parsed.source = path;
    *table = parsed;
    return 0;
}

namespace {

int64_t entryDraw(int16_t entry, int64_t mu, int64_t sigma) {
    // An entry of kDistScale is one sigma: entry 4096 with mu 1000 and sigma 100 gives 1000 +
    // 409600 / 8192 = 1050.
    return saturate(Wide(mu) + roundedQuotient(Wide(sigma) * entry, kDistScale));
}

}  // namespace

int64_t distDraw(const DistTable &table, int64_t mu, int64_t sigma, uint32_t u) {
    if (table.values.empty()) {
        return mu;
    }
    return entryDraw(table.values[u % table.values.size()], mu, sigma);
}

int64_t distDrawCorrelated(const DistTable &table, int64_t mu, int64_t sigma,
                           NetemCorrelated *series, uint32_t u, uint64_t correlation) {
    // Drawn before the test for an empty table, so the series takes part in every call.
    const uint32_t next = netemCorrelatedUniform(series, u, correlation);
    if (table.values.empty()) {
        return mu;
    }
    // next is below 2^32, so the index stays below the size: with 4096 entries, next = 2^31 picks
    // entry 2048.
    const size_t at = static_cast<size_t>((uint64_t(next) * table.values.size()) >> 32);
    return entryDraw(table.values[at], mu, sigma);
}

int64_t uniformDraw(int64_t mu, int64_t sigma, uint32_t u) {
    if (sigma <= 0) {
        return mu;
    }
    // u / 2^32 of the width 2 sigma, so every offset below the width is
    // reached evenly to within one part in 2^32.
    const Wide offset = (Wide(2) * sigma * u) >> 32;
    return saturate(Wide(mu) - sigma + offset);
}
