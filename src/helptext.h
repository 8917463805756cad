// What --help and --version print: every option on a line of its own, and
// the program's version.
#ifndef TARVIC_HELPTEXT_H
#define TARVIC_HELPTEXT_H

// The options, each with its argument and what it does, on standard output.
void printHelp(const char *argv0);
// "tarvic VERSION" on standard output.
void printVersion();

#endif
