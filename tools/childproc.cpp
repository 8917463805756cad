#include "childproc.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

namespace childproc {
namespace {

// The ends of one stream's pipe, or -1s when it has none.
struct Ends {
    int child = -1;
    int parent = -1;
};

void closeFd(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// Made before the fork for a standard stream of the child; for standard
// input the child reads, for the others it writes.
bool pipeFor(const Stream &s, bool childReads, Ends *ends) {
    if (s.kind != Kind::Pipe) {
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    ends->child = childReads ? fds[0] : fds[1];
    ends->parent = childReads ? fds[1] : fds[0];
    return true;
}

// The environment the child runs with: the parent's, with each NAME=value
// of the plan in place of its name's entry or added at the end. Built before
// the fork, as the child of a threaded parent must not allocate.
std::vector<std::string> mergedEnvironment(const std::vector<std::string> &additions) {
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string &add : additions) {
        size_t eq = add.find('=');
        std::string prefix = add.substr(0, eq == std::string::npos ? add.size() : eq + 1);
        bool replaced = false;
        for (std::string &old : env) {
            if (old.compare(0, prefix.size(), prefix) == 0) {
                old = add;
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(add);
        }
    }
    return env;
}

std::vector<char *> pointersTo(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (std::string &s : strings) {
        p.push_back(&s[0]);
    }
    p.push_back(nullptr);
    return p;
}

// Puts one standard stream in place in the child; false when it cannot.
bool place(const Stream &s, int childEnd, int target, bool reads) {
    int fd = -1;
    switch (s.kind) {
        case Kind::Inherit:
            return true;
        case Kind::Pipe:
            fd = childEnd;
            break;
        case Kind::DevNull:
            fd = open("/dev/null", reads ? O_RDONLY : O_WRONLY);
            break;
        case Kind::File:
            fd = s.fd;
            break;
    }
    // dup2 leaves the copy open across the exec, whatever the original's flag.
    return fd >= 0 && dup2(fd, target) == target;
}

void resetSignals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void runChild(const Plan &plan, const Ends &in, const Ends &out, const Ends &err,
                           char **argv, char **envp) {
    if (!place(plan.in, in.child, STDIN_FILENO, true) ||
        !place(plan.out, out.child, STDOUT_FILENO, false) ||
        !place(plan.err, err.child, STDERR_FILENO, false)) {
        _exit(plan.setupFailedStatus);
    }
    if (plan.ownGroup) {
        setpgid(0, 0);
    }
    if (!plan.workDir.empty() && chdir(plan.workDir.c_str()) != 0) {
        _exit(plan.setupFailedStatus);
    }
    if (plan.cleanSlate) {
        resetSignals();
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
    }
    if (envp != nullptr) {
        environ = envp;
    }
    if (plan.beforeExec && !plan.beforeExec()) {
        _exit(plan.setupFailedStatus);
    }
    execv(plan.path.c_str(), argv);
    _exit(kExecFailed);
}

}  // namespace

Started start(const Plan &plan) {
    Started started;
    Ends in;
    Ends out;
    Ends err;
    if (!pipeFor(plan.in, true, &in) || !pipeFor(plan.out, false, &out) ||
        !pipeFor(plan.err, false, &err)) {
        for (int fd : {in.child, in.parent, out.child, out.parent, err.child, err.parent}) {
            closeFd(fd);
        }
        return started;
    }
    std::vector<std::string> args = plan.argv;
    if (args.empty()) {
        args.push_back(plan.path);
    }
    std::vector<char *> argv = pointersTo(args);
    std::vector<std::string> env;
    std::vector<char *> envp;
    if (!plan.env.empty()) {
        env = mergedEnvironment(plan.env);
        envp = pointersTo(env);
    }
    pid_t pid = fork();
    if (pid == 0) {
        runChild(plan, in, out, err, argv.data(), envp.empty() ? nullptr : envp.data());
    }
    for (int fd : {in.child, out.child, err.child}) {
        closeFd(fd);
    }
    if (pid < 0) {
        for (int fd : {in.parent, out.parent, err.parent}) {
            closeFd(fd);
        }
        return started;
    }
    // Both sides set the group, so it exists before either goes on.
    if (plan.ownGroup) {
        setpgid(pid, pid);
    }
    started.pid = pid;
    started.in = in.parent;
    started.out = out.parent;
    started.err = err.parent;
    return started;
}

}  // namespace childproc
