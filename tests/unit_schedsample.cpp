// The scheduler's figures that the black-box tests use to tell a spinning
// loop from a waiting one: a child that spins is running or ready to run
// all the time, one that sleeps almost never, on a busy machine as on an
// idle one.
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "childproc.h"
#include "testsupport.h"

namespace {

double shareOfShell(const char *script) {
    childproc::Plan plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", script};
    childproc::Started child = childproc::start(plan);
    if (child.pid <= 0) {
        return -2;
    }
    // Past the shell's own start-up, whatever it costs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testsupport::SchedSample from = testsupport::schedSample(child.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    testsupport::SchedSample to = testsupport::schedSample(child.pid);
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    return testsupport::runnableShare(from, to);
}

TEST(SchedSample, TellsASpinningChildFromASleepingOne) {
    double spinning = shareOfShell("while :; do :; done");
    double sleeping = shareOfShell("exec sleep 30");
    EXPECT_GT(spinning, 0.7);
    EXPECT_GE(sleeping, 0);
    EXPECT_LT(sleeping, 0.1);
}

TEST(SchedSample, ReadableUntilTheProcessIsReaped) {
    childproc::Plan plan;
    plan.path = "/bin/true";
    childproc::Started child = childproc::start(plan);
    ASSERT_GT(child.pid, 0);
    // Ended but not reaped: its figures stay, so a test may read them
    // after the program's end.
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
    testsupport::SchedSample zombie = testsupport::schedSample(child.pid);
    EXPECT_GE(zombie.onCpuNs, 0);
    waitpid(child.pid, nullptr, 0);
    testsupport::SchedSample gone = testsupport::schedSample(child.pid);
    EXPECT_EQ(gone.onCpuNs, -1);
    EXPECT_EQ(testsupport::runnableShare(zombie, gone), -1);
}

}  // namespace
