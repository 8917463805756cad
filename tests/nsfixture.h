// A name service of the test's own for a child process: files written by the
// test and bind-mounted over the system's in a mount namespace of the
// child's own, and a host name of its own in a UTS namespace. The test's own
// process and the machine keep theirs.
#ifndef TARVIC_TESTS_NSFIXTURE_H
#define TARVIC_TESTS_NSFIXTURE_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "childproc.h"
#include "clifixture.h"

namespace nstest {

// The machine's node name.
inline std::string nodeName() {
    struct utsname name;
    uname(&name);
    return name.nodename;
}

// The system's nsswitch.conf with its hosts line replaced: the other
// databases stay as they are.
inline std::string nsswitchWithHosts(const std::string &sources) {
    std::ifstream in("/etc/nsswitch.conf");
    std::ostringstream out;
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("hosts:", 0) == 0) {
            out << "hosts: " << sources << "\n";
            replaced = true;
        } else {
            out << line << "\n";
        }
    }
    if (!replaced) {
        out << "hosts: " << sources << "\n";
    }
    return out.str();
}

// Whether a mount this process sees is shared with another namespace (or
// the table cannot be read): what is mounted beside it would show there.
inline bool anyMountShared() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) {
        return true;
    }
    for (std::string line; std::getline(in, line);) {
        // The optional fields come between the mount options and " - ".
        std::string head = line.substr(0, line.find(" - "));
        if (head.find(" shared:") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class NameWorld {
   public:
    // Each file is put in place of the system's path of the same name.
    NameWorld(const std::vector<std::pair<std::string, std::string>> &files,
              const std::string &hostName = "")
        : hostName_(hostName) {
        for (const auto &[path, text] : files) {
            char temp[] = "/tmp/tarvic-names-XXXXXX";
            int fd = mkstemp(temp);
            if (fd < 0) {
                ok_ = false;
                continue;
            }
            ok_ = ok_ && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            fchmod(fd, 0644);
            close(fd);
            mounts_.emplace_back(temp, path);
        }
    }
    NameWorld(const NameWorld &) = delete;
    NameWorld &operator=(const NameWorld &) = delete;
    ~NameWorld() {
        for (const auto &m : mounts_) {
            unlink(m.first.c_str());
        }
    }

    // What the child runs before its exec.
    clitest::ChildSetup setup() const {
        std::vector<std::pair<std::string, std::string>> mounts = mounts_;
        std::string hostName = hostName_;
        bool ok = ok_;
        bool shared = anyMountShared();
        return [mounts, hostName, ok, shared]() {
            int flags = CLONE_NEWNS | (hostName.empty() ? 0 : CLONE_NEWUTS);
            if (!ok || unshare(flags) != 0) {
                return false;
            }
            // Private all the way down: nothing mounted here reaches the
            // machine's namespace. In a chroot whose / is no mount point
            // that cannot be asked for; the mounts are then taken as they
            // are, but only when none of them is shared.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
                (errno != EINVAL || shared)) {
                return false;
            }
            for (const auto &[from, to] : mounts) {
                if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    mount(nullptr, to.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
                    return false;
                }
            }
            return hostName.empty() || sethostname(hostName.data(), hostName.size()) == 0;
        };
    }

   private:
    std::vector<std::pair<std::string, std::string>> mounts_;  // temporary file, system path
    std::string hostName_;
    bool ok_ = true;
};

// A command run in a child with setup applied, its output thrown away.
inline pid_t spawn(const std::vector<std::string> &argv, const clitest::ChildSetup &setup) {
    childproc::Plan plan;
    plan.path = argv.empty() ? "" : argv[0];
    plan.argv = argv;
    plan.in.kind = childproc::Kind::DevNull;
    plan.out.kind = childproc::Kind::DevNull;
    plan.err.kind = childproc::Kind::DevNull;
    // What it sees of names must come from setup alone, not from a
    // descriptor or a disposition of the test's.
    plan.cleanSlate = true;
    plan.beforeExec = setup;
    plan.setupFailedStatus = clitest::kSetupFailed;
    return childproc::start(plan).pid;
}

// The exit status of pid within timeoutMs; -1 when it had to be killed or
// ended by a signal.
inline int reap(pid_t pid, int timeoutMs) {
    clitest::Clock::time_point start = clitest::Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clitest::msSince(start) >= timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        clitest::sleepMs(5);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a child can have a mount and a UTS namespace of its own here (not
// so without root nor user namespaces).
inline bool namespacesAvailable() {
    NameWorld world({{"/etc/hosts", "127.0.0.1 localhost\n"}}, "tarvic-probe");
    return reap(spawn({"/bin/true"}, world.setup()), 5000) == 0;
}

}  // namespace nstest

#endif
