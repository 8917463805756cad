// Starts a program as a child process with its standard streams where the
// caller wants them: the one way the tests, the measuring programs and the
// soak run start the real program.
#ifndef TARVIC_TOOLS_CHILDPROC_H
#define TARVIC_TOOLS_CHILDPROC_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace childproc {

// Where one of the child's standard streams goes.
enum class Kind {
    Inherit,  // the parent's own
    Pipe,     // a pipe whose other end the parent gets back
    DevNull,  // /dev/null
    File,     // a descriptor of the caller's, which stays the caller's to close
};

struct Stream {
    Kind kind = Kind::Inherit;
    int fd = -1;  // for Kind::File
};

// Everything one start needs.
struct Plan {
    std::string path;               // the program executed
    std::vector<std::string> argv;  // its arguments, argv[0] (the name it sees) first
    std::vector<std::string> env;   // NAME=value, set on top of the parent's environment
    Stream in;
    Stream out;
    Stream err;
    bool ownGroup = false;  // a process group of its own, led by the child
    std::string workDir;    // where it starts; empty: the parent's
    // Default signal dispositions, no blocked signal and no descriptor open
    // but the three streams, so nothing of the parent's state reaches it.
    bool cleanSlate = false;
    // Runs in the child last before the exec; false ends the child with
    // setupFailedStatus instead of running the program.
    std::function<bool()> beforeExec;
    int setupFailedStatus = 126;
};

// A started child: its pid and the parent's ends of the pipes asked for.
// The pipe ends are closed on exec, so no later child holds them.
struct Started {
    pid_t pid = -1;  // -1 when the child could not be started
    int in = -1;     // write end of its standard input
    int out = -1;    // read end of its standard output
    int err = -1;    // read end of its standard error
};

// Exit status of a child whose exec failed.
constexpr int kExecFailed = 127;

// Forks and executes plan.path. On failure to fork or to make a pipe
// nothing is left open and pid is -1; a failed exec ends the child with
// kExecFailed.
Started start(const Plan &plan);

}  // namespace childproc

#endif
