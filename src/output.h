// Standard output while the relay runs: a reader that stops reading must not
// stop the link. What is printed goes into a bounded buffer, and the loop
// writes the buffer out once a pass without ever blocking; when the buffer is
// full, whole lines are dropped and counted.
#ifndef TARVIC_OUTPUT_H
#define TARVIC_OUTPUT_H

#include <stddef.h>

// The buffer's size unless TARVIC_OUTPUT_BUFFER gives one (in bytes).
enum { OUTPUT_BUFFER_DEFAULT = 4 << 20, OUTPUT_BUFFER_MIN = 4096, OUTPUT_BUFFER_MAX = 1 << 30 };

// From here on stdout goes through the buffer. name begins the lines said on
// standard error. A size in the environment that cannot be used is said
// there and the default taken instead.
void outputStart(const char *name);

// Writes what the descriptor takes now, without waiting. 0, or the errno of
// a write that failed; what could not be written after a failure is dropped.
int outputPass();

// True while written text waits for the reader.
bool outputWaiting();

// Writes out everything still buffered, waiting as long as it takes, and
// puts the plain stream back in place, so the report is written whole. 0, or
// the errno of a failed write.
int outputFinish();

// Lines dropped since the start because the reader did not keep up.
unsigned long long outputDroppedLines();

// Parses a buffer size: false unless text is a whole decimal number within
// OUTPUT_BUFFER_MIN..OUTPUT_BUFFER_MAX.
bool parseOutputBufferSize(const char *text, size_t *size);

#endif
