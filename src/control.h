// The control API's server: --control's address, its listening socket and
// the HTTP server on it, run by the relay's own event loop on its one
// thread. What the requests do is in controlapi.h.
#ifndef TARVIC_CONTROL_H
#define TARVIC_CONTROL_H

#include <nlohmann/json.hpp>
#include <string>

// Why --control=address is refused ("" when it is taken): unix:PATH, or
// HOST:PORT with HOST a numeric address or localhost, one off loopback only
// when tokenGiven.
std::string controlAddressRefusal(const char *address, bool tokenGiven);

// The first line of the token file at path; false, with why, when it cannot
// be read or that line is empty.
bool readControlToken(const char *path, std::string *token, std::string *why);

// Starts serving the --control of the run, when it has one: 0, or 1 after a
// line on standard error.
int startControl();
// Stops serving: connections close, the timers go and a Unix socket's file
// is removed. Safe to call again, and when nothing is served.
void stopControl();

// Where the API is served, "http://127.0.0.1:PORT/" or "unix:PATH"; null
// without --control.
const char *controlUrl();
// The report's "control" block; null without --control.
nlohmann::json controlReportJson();

#endif
