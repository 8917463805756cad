// Distribution tables of delays in the .dist text format: whitespace
// separated signed integers, each the inverse of the distribution's
// cumulative function at evenly spaced points, scaled by kDistScale, with
// '#' starting a comment to the end of its line. A delay is drawn as
// mu + sigma * table[u % size] / kDistScale.
#ifndef TARVIC_DISTTABLE_H
#define TARVIC_DISTTABLE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "netemmodels.h"

const int64_t kDistScale = 8192;
// Each value fits the 16 bits a table entry has; more values than this is
// far more likely a wrong file than a table (the shipped ones hold 4096).
const int kDistMinValue = -32768;
const int kDistMaxValue = 32767;
const size_t kDistMaxValues = 65536;
// A file above this cannot hold a table of kDistMaxValues entries written
// one to a line with comments of any sensible length.
const size_t kDistMaxFileBytes = 1 << 20;

struct DistTable {
    std::vector<int16_t> values;
    std::string source;  // the path it was read from, or "" for a text
};

// Where NAME is looked for: NAME itself when it holds a '/', otherwise
// NAME.dist in the directory the build was configured with (by default the
// one the system's traffic control tools install their tables in).
std::string distTablePath(const std::string &name);
const char *distTableDirectory();

// 0 and *table set, or -1 with a one-line reason in *why and *table
// unchanged. A file that is not a regular file is refused before it is read,
// so that a pipe or a device can neither hang nor flood the reader.
int loadDistTable(const std::string &name, DistTable *table, std::string *why);
int parseDistText(const char *text, size_t size, DistTable *table, std::string *why);

// mu + sigma * table[u % size] / kDistScale, the quotient rounded to the
// nearest integer with halves away from zero, so that a table symmetric
// about zero gives draws symmetric about mu. Saturates at the ends of
// int64_t. An empty table gives mu.
int64_t distDraw(const DistTable &table, int64_t mu, int64_t sigma, uint32_t u);

// The same on the correlated uniform next = (1 - rho) * u + rho * last,
// except that the entry is the one at next's place in the table,
// next * size / 2^32: a remainder by the size keeps only next's low bits,
// which carry next to none of its correlation (a lag-1 correlation of 2e-5
// at rho 50 % on the normal table), while the tables are sorted, so the
// place keeps it. Without a correlation both ways draw every entry evenly.
int64_t distDrawCorrelated(const DistTable &table, int64_t mu, int64_t sigma,
                           NetemCorrelated *series, uint32_t u, uint64_t correlation);

// Jitter without a table: uniform on [mu - sigma, mu + sigma).
int64_t uniformDraw(int64_t mu, int64_t sigma, uint32_t u);

#endif
