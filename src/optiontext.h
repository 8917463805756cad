// An option's text inside a one-line reason: between quotes, with every
// byte that is not printable ASCII shown as \xNN, so that a newline or a
// terminal escape in an argument can neither split nor garble the message.
#ifndef TARVIC_OPTIONTEXT_H
#define TARVIC_OPTIONTEXT_H

#include <string>

std::string quotedText(const std::string &text);

#endif
