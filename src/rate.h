// A link rate as written on the command line, in the units of tc: SI bit
// units (bit, kbit, mbit, gbit, tbit; 1000-based), byte units (bps, kbps,
// mbps, gbps, tbps: bytes per second), and IEC forms (kibit ... tibit,
// kibps ... tibps; 1024-based). Units are matched without regard to case.
#ifndef TARVIC_RATE_H
#define TARVIC_RATE_H

#include <stdint.h>

#include <string>

enum { RATE_TEXT_MAX = 31 };

// Millibits per second keep a decimal such as 1.0005kbit exact and keep the
// serialiser in 64-bit arithmetic: a rate written with more precision than a
// millibit is rounded to the nearest one, an error below 5e-7 of the rate.
const uint64_t kRateMinMillibits = 1000ULL * 1000;                      // 1 kbit
const uint64_t kRateMaxMillibits = 100ULL * 1000 * 1000 * 1000 * 1000;  // 100 gbit

struct Rate {
    uint64_t millibitsPerSecond;
    char written[RATE_TEXT_MAX + 1];  // the text as given, for display
};

// 0 and *rate set, or -1 with a one-line reason in *why and *rate unchanged.
int parseRate(const char *text, Rate *rate, std::string *why);

// The rate in the unit it was written in and in bits per second:
// "20mbit (20000000 bit/s)", "1.0005kbit (1000.5 bit/s)".
std::string rateDisplay(const Rate &rate);

// Bits per second as a decimal with at most three places and no trailing
// zeros: "20000000", "1000.5".
std::string bitsPerSecondText(uint64_t millibitsPerSecond);

#endif
