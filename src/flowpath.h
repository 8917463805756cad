// The emulator's side of the flows: the sockets it opens for them, the timer
// that closes idle ones, and the console's flows and rebind.
#ifndef TARVIC_FLOWPATH_H
#define TARVIC_FLOWPATH_H

#include <netinet/in.h>

#include "address.h"

// Starts the flows of a two-way run on the send socket homeFd, of family;
// false (errno set) when they cannot be watched.
bool openFlows(int homeFd, int family);
// A flow may have opened or been active: the timer that closes idle ones is
// set when none is.
void keepFlowTimer();
// No flow closes any more (the run is ending).
void stopFlowTimer();

// A client as the console names it: "127.0.0.1:5000", "127.0.0.1/5000",
// "[::1]:5000". False when it is no numeric address with a port.
bool parseClient(const char *text, Endpoint *client);

// The console's flows: every open flow, a line each.
void flowsCommand();
// Every flow, or the client's, on a new port: how many, or -1 when the
// client has no flow.
int rebindFlows(const Endpoint *client);
// The console's line for such a rebind.
void sayRebound(int rebound, const Endpoint *client);
// The console's rebind: every flow, or the client's, on a new port.
void rebindCommand(const Endpoint *client);

#endif
