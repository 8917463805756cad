/*
 * Builds the quoted text in one pass, byte by byte.
 */
#include "optiontext.h"

#include <stdio.h>

std::string quotedText(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // Where char is signed, 0xe9 would otherwise widen to ffffffe9 and be cut to \xff.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out + "'";
}
