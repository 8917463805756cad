// Checks shared by the targets that parse options: every setting within the
// bounds the command line accepts.
#ifndef TARVIC_FUZZ_FUZZOPTIONS_H
#define TARVIC_FUZZ_FUZZOPTIONS_H

#include "tarvic.h"

namespace fuzzsupport {

// The link's own settings, the ones -s -d -J -e -q -B -L -C -U -O -m set.
void checkLinkSettings(const Options &o);

// True when o and before differ in nothing but the link's own settings.
bool onlyLinkSettingsDiffer(const Options &o, const Options &before);

// True when a and b hold the same settings, field by field.
bool sameSettings(const Options &a, const Options &b);

// The defaults of a run, taken once.
const Options &defaultOptions();

}  // namespace fuzzsupport

#endif
