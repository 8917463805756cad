// What every fuzz target shares: a private network entered before the first
// input, the input as the text a parser takes, and checks that stop the run
// as a finding.
#ifndef TARVIC_FUZZ_FUZZSUPPORT_H
#define TARVIC_FUZZ_FUZZSUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fuzzsupport {

// Prints the failed check where libFuzzer prints its reports, then aborts,
// which libFuzzer takes as a crash: it saves the input and ends non-zero.
[[noreturn]] void fail(const char *check, const char *file, int line);

// The input as a NUL-terminated text in a buffer of exactly its size, so
// that a read past the terminator is a sanitizer report. A NUL inside the
// input ends the text there, as it would end an argument.
class Text {
   public:
    Text(const uint8_t *data, size_t size);
    char *get() {
        return bytes_.data();
    }
    // True while the parser has left the text as it was given.
    bool unchanged() const;

   private:
    std::vector<char> bytes_;
    std::vector<char> original_;
};

}  // namespace fuzzsupport

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzzsupport::fail(#cond, __FILE__, __LINE__))

#endif
