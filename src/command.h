// The commands that act on a running link, as one grammar for every place
// that takes them: the console, a schedule file and any later control
// channel. A line becomes a Command record; the caller decides what to print
// for a refusal and runs what is taken.
#ifndef TARVIC_COMMAND_H
#define TARVIC_COMMAND_H

#include <string>

#include "tarvic.h"

enum class CommandKind {
    Empty,    // nothing but blanks
    Unknown,  // the first word is no command
    Stats,
    Show,
    Help,
    Set,
    Down,
    Up,
    Flows,   // the flows of a two-way run
    Rebind,  // new ports toward the destination, for every flow or one
    End,     // quit, q, stop or exit
    Blackhole,  // the link down and up in turn, for seconds given
};

struct Command {
    CommandKind kind = CommandKind::Empty;
    std::string word;          // the first word, as typed
    bool onReturn = false;     // "return" named the return link
    std::string options;       // set: the option text after the link
    Options settings{};        // set: the link's settings once it is done
    bool clientGiven = false;  // rebind: one client named
    Endpoint client{};         // rebind: that client
    BlackholePlan blackhole{};  // blackhole: its phases
    std::string subject;       // what a refusal is about: "set", "down return"
    std::string refusal;       // why it is refused; empty when it is taken
};

// The settings a set starts from; back is null when there is no return link.
struct CommandLinks {
    const Options *forward;
    const Options *back;
};

// Reads one line (without its newline). A set is tried on a copy of the
// named link's settings, so its option warnings are given here.
Command parseCommand(const char *line, const CommandLinks &links);

// A set of the link named by onReturn with the option text options, as a
// line "set [return] OPTIONS" gives it, for a caller that names the link
// apart from the options (so options may not name it by a word).
Command setCommandFor(bool onReturn, const char *options, const CommandLinks &links);

// Whether the command was taken: neither unknown nor refused.
inline bool commandTaken(const Command &c) {
    return c.kind != CommandKind::Unknown && c.refusal.empty();
}

// Runs a taken command on the links of the run. An end word ends the run;
// endLine, its newline included, is the line the notice names.
void runParsedCommand(const Command &c, const char *endLine);

// Parses and runs one console line (without its newline): a line that is
// unknown or refused is said in one line on standard error, from prefixing
// a refusal ("" on the console). True when the command was taken.
bool runCommand(const char *line, const char *from);

#endif
