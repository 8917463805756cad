// Times and percentages written with their units, for the options that
// take them (--delay, --jitter, --loss). Each parser reads the whole text or
// refuses it with one line saying why; nothing is rounded in silence.
#ifndef TARVIC_UNITS_H
#define TARVIC_UNITS_H

#include <stdint.h>

#include <string>

// A time: a decimal number and one of the units s, ms, us or ns, nothing
// else ("50ms", "1.5s", "250us", "2000ns"). A plain "0" needs no unit; any
// other number without one is refused, since it could be seconds as -d
// reads it or milliseconds as many tools do. A number below one of its unit
// ("0.05s") is refused with the same time in the next unit ("50ms"): it is
// what -d misreads, and a leading dot (".05") is refused for the same
// reason. At most 9 digits after the point; the result in nanoseconds.
bool parseTime(const char *text, int64_t *ns, std::string *why);

// Parts of 10^9 in a whole: 100 % is kPercentWhole.
constexpr uint32_t kPercentWhole = 1000000000;

// A percentage from 0 to 100, the sign optional: "1.5%", "0.01", "100%". At
// most 7 digits after the point, so 1e-7 % is exact; the result in parts of
// 10^9.
bool parsePercent(const char *text, uint32_t *partsPerBillion, std::string *why);

// The same percentage as text, with no more digits than it needs ("1.5",
// "0.0000001", "100").
std::string percentText(uint32_t partsPerBillion);

// A time in nanoseconds as text in the largest unit it is at least one of,
// exact ("50ms", "1.5s", "250us", "0s").
std::string timeText(int64_t ns);

#endif
