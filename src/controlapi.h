// The control API's requests and their answers, apart from any socket: one
// request in, one answer out, acting on the links of the run as the
// console's commands do. The server in control.cpp hands each request here.
#ifndef TARVIC_CONTROLAPI_H
#define TARVIC_CONTROLAPI_H

#include <stddef.h>

#include <string>

// A request as it came: its method, its path (a query after '?' is
// ignored), its Authorization header ("" when none) and its whole body.
struct ControlRequest {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
};

// The answer: status, body and its type, and the Allow header of a 405 and
// the challenge of a 401 ("" when none).
struct ControlReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::string allow;
    std::string authenticate;
};

// A body longer than this is refused whole (413).
constexpr size_t CONTROL_BODY_LIMIT = 64 * 1024;

// Takes the links' settings as they are now as the command line's, for a
// reset, and token ("" for none) as the one every request must carry.
void controlApiStart(const std::string &token);
// Cancels the timers that would undo a change later (the run is ending).
void controlApiStop();

// Answers one request, acting on the links when it asks a change.
ControlReply controlHandle(const ControlRequest &request);

#endif
