// The one way the tests and the measuring programs start a child: each field
// of the plan has its effect in the child, and only there.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "childproc.h"

namespace {

// Everything the child wrote to the pipe at fd, until it closes; fd is closed.
// Everything until the end of the stream, or what came within `waitMs`
// when the end does not come: a writer that holds the pipe open shows as
// text cut short, not as a test that hangs.
std::string readAll(int fd, int waitMs = 20000) {
    std::string text;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) {
            break;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The exit status of pid, or -1 when it did not exit by itself.
int exitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

childproc::Plan shell(const std::string &script) {
    childproc::Plan plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", script};
    plan.out.kind = childproc::Kind::Pipe;
    return plan;
}

// What the shell prints is what the child saw of its own state.
TEST(ChildProc, PlanShapesTheChildAlone) {
    struct Case {
        const char *name;
        std::string script;
        void (*shape)(childproc::Plan *);
        std::string expected;
    };
    const Case cases[] = {
        {"arguments", "echo \"$0|$1\"", [](childproc::Plan *p) { p->argv.push_back("given name"); },
         "given name|\n"},
        {"environment added and replaced", "echo \"$CHILDPROC_A|$CHILDPROC_B\"",
         [](childproc::Plan *p) {
             p->env = {"CHILDPROC_A=new", "CHILDPROC_B=replaced"};
         },
         "new|replaced\n"},
        {"working directory", "pwd", [](childproc::Plan *p) { p->workDir = "/"; }, "/\n"},
        {"own process group", "cut -d' ' -f5 /proc/$$/stat; echo $$",
         [](childproc::Plan *p) { p->ownGroup = true; }, ""},
        {"standard input from /dev/null", "readlink /proc/$$/fd/0",
         [](childproc::Plan *p) { p->in.kind = childproc::Kind::DevNull; }, "/dev/null\n"},
    };
    setenv("CHILDPROC_B", "old", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        childproc::Plan plan = shell(c.script);
        c.shape(&plan);
        childproc::Started child = childproc::start(plan);
        ASSERT_GT(child.pid, 0);
        std::string out = readAll(child.out);
        EXPECT_EQ(exitStatus(child.pid), 0);
        if (plan.ownGroup) {
            // The group's number is the child's own pid.
            size_t nl = out.find('\n');
            ASSERT_NE(nl, std::string::npos) << out;
            EXPECT_EQ(out.substr(0, nl + 1), out.substr(nl + 1)) << out;
            EXPECT_EQ(out.substr(nl + 1), std::to_string(child.pid) + "\n");
        } else {
            EXPECT_EQ(out, c.expected);
        }
    }
    EXPECT_STREQ(getenv("CHILDPROC_B"), "old") << "the parent's environment changed";
    EXPECT_EQ(getenv("CHILDPROC_A"), nullptr);
    unsetenv("CHILDPROC_B");
}

// Standard output and error both into one descriptor of the caller's, which
// the caller closes; the child's copies keep it open until it ends.
TEST(ChildProc, StreamsShareADescriptorOfTheCaller) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    childproc::Plan plan = shell("echo out; echo err >&2");
    plan.out = {childproc::Kind::File, ends[1]};
    plan.err = {childproc::Kind::File, ends[1]};
    childproc::Started child = childproc::start(plan);
    close(ends[1]);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.out, -1);
    EXPECT_EQ(child.err, -1);
    EXPECT_EQ(readAll(ends[0]), "out\nerr\n");
    EXPECT_EQ(exitStatus(child.pid), 0);
}

// A clean slate: an ignored signal back to its default, no blocked signal
// and no descriptor of the parent's past the three standard streams.
TEST(ChildProc, CleanSlateLeavesNothingOfTheParent) {
    int stray = open("/dev/null", O_RDONLY);  // not closed on exec
    ASSERT_GE(stray, 3);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t saved;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &saved), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedHup = {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &savedHup), 0);
    // Run straight, not through a shell, which would clear its mask itself.
    auto seenBy = [](bool clean, const std::vector<std::string> &argv) {
        childproc::Plan plan;
        plan.path = argv[0];
        plan.argv = argv;
        plan.out.kind = childproc::Kind::Pipe;
        plan.err.kind = childproc::Kind::DevNull;
        plan.cleanSlate = clean;
        childproc::Started child = childproc::start(plan);
        std::string out = child.pid > 0 ? readAll(child.out) : "(not started)";
        if (child.pid > 0) {
            waitpid(child.pid, nullptr, 0);
        }
        return out;
    };
    const std::vector<std::string> signals = {"/bin/grep", "-E", "^Sig(Blk|Ign)",
                                              "/proc/self/status"};
    const std::vector<std::string> descriptor = {"/bin/readlink",
                                                 "/proc/self/fd/" + std::to_string(stray)};
    std::string seen[2];
    for (bool clean : {false, true}) {
        seen[clean] = seenBy(clean, signals) + seenBy(clean, descriptor);
    }
    sigaction(SIGHUP, &savedHup, nullptr);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(stray);
    // Without a clean slate the child keeps all three, which shows the
    // check would see them.
    EXPECT_NE(seen[0].find("/dev/null"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("SigBlk:\t0000000000000000"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1].find("/dev/null"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("SigBlk:\t0000000000000000"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("SigIgn:\t0000000000000000"), std::string::npos) << seen[1];
}

TEST(ChildProc, FailuresEndTheChildWithTheirStatus) {
    struct Case {
        const char *name;
        void (*shape)(childproc::Plan *);
        int status;
    };
    const Case cases[] = {
        {"program missing", [](childproc::Plan *p) { p->path = "/nonexistent/program"; },
         childproc::kExecFailed},
        {"set-up refused", [](childproc::Plan *p) { p->beforeExec = [] { return false; }; }, 126},
        {"set-up refused, own status",
         [](childproc::Plan *p) {
             p->beforeExec = [] { return false; };
             p->setupFailedStatus = 99;
         },
         99},
        {"working directory missing", [](childproc::Plan *p) { p->workDir = "/nonexistent"; }, 126},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        childproc::Plan plan = shell("echo ran");
        c.shape(&plan);
        childproc::Started child = childproc::start(plan);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(readAll(child.out), "");
        EXPECT_EQ(exitStatus(child.pid), c.status);
    }
}

// The parent's pipe ends are its alone: a second child does not hold the
// first one's standard input open, so the first still sees its end.
TEST(ChildProc, PipeEndsDoNotLeakIntoLaterChildren) {
    childproc::Plan reader = shell("cat; echo done");
    reader.in.kind = childproc::Kind::Pipe;
    childproc::Started first = childproc::start(reader);
    ASSERT_GT(first.pid, 0);
    childproc::Plan sleeper = shell("exec sleep 30");
    sleeper.out.kind = childproc::Kind::Inherit;
    childproc::Started second = childproc::start(sleeper);
    ASSERT_GT(second.pid, 0);
    ASSERT_EQ(write(first.in, "x\n", 2), 2);
    close(first.in);
    // A write end held by the sleeper would keep cat from its end of input
    // for as long as the sleeper lives.
    EXPECT_EQ(readAll(first.out, 5000), "x\ndone\n");
    kill(second.pid, SIGKILL);
    EXPECT_EQ(exitStatus(first.pid), 0);
    waitpid(second.pid, nullptr, 0);
}

}  // namespace
