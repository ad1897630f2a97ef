// The helper every test runs its children with: what it hands the child, what it takes
// back, and that it leaves nothing behind.

#include "tests/support/RunCommand.h"
#include "tests/support/OpenFdCount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace {

TEST(RunCommand, InputAndOutputPassEachOtherWhateverTheirSize)
{
    const int fdsBefore = OpenFdCount();
    // Far more than a pipe holds in both directions at once: written whole before reading,
    // the input would wait for a child that waits for its output to be read.
    std::string input;
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + "\n";
    RunOptions options;
    options.input = input;
    options.deadline = std::chrono::seconds(60);
    RunResult run = RunCommand({ "/bin/cat" }, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.output.substr(0, 200);
    EXPECT_TRUE(run.output == input) << run.output.size() << " of " << input.size() << " bytes";

    ProcessResult apart = RunProcess(
        { "/bin/sh", "-c", "read line; echo \"out $line\"; echo err >&2; exit 3" }, "typed\nnot read\n");
    EXPECT_EQ(apart.exitCode, 3);
    EXPECT_EQ(apart.out, "out typed\n");
    EXPECT_EQ(apart.err, "err\n");
    EXPECT_EQ(OpenFdCount(), fdsBefore);
}

// A shell starts a program with SIGPIPE at its default; a test that ran a child before (and
// so ignores SIGPIPE itself) must not hand the ignoring on to the next.
TEST(RunCommand, EveryChildStartsWithSigpipeAtItsDefault)
{
    const std::string ignored = "grep '^SigIgn' /proc/self/status";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ProcessResult status = RunProcess({ "/bin/sh", "-c", ignored });
        ASSERT_EQ(status.exitCode, 0) << status.err;
        unsigned long long mask = std::stoull(status.out.substr(status.out.find(':') + 1), nullptr, 16);
        EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << status.out;
        RunResult function = RunFunction(
            [] {
                struct sigaction now { };
                sigaction(SIGPIPE, nullptr, &now);
                return now.sa_handler == SIG_DFL ? 0 : 1;
            },
            {});
        EXPECT_EQ(function.status, 0);
    }
}

// Past the deadline the child's whole group goes, a grandchild too, and the run says so.
TEST(RunCommand, ADeadlineEndsTheWholeGroup)
{
    const int fdsBefore = OpenFdCount();
    RunOptions options;
    options.deadline = std::chrono::milliseconds(500);
    RunResult run = RunCommand({ "/bin/sh", "-c", "sleep 60 & wait" }, options);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(run.status, 128 + SIGKILL);
    // The sleep holds the output pipe: the reading ended before its grace only if it went too.
    EXPECT_LT(run.seconds, 9) << "a process of the group outlived the deadline";

    RunResult function = RunFunction([] { return ::pause(); }, options);
    EXPECT_TRUE(function.timedOut);
    EXPECT_EQ(function.signal, SIGKILL);
    EXPECT_EQ(OpenFdCount(), fdsBefore);
}

// A function in a fork: its exit code, its two streams, and its standard output elsewhere.
TEST(RunCommand, AFunctionRunsInAForkWithItsOwnStreams)
{
    RunOptions apart;
    apart.mergeErrors = false;
    apart.input = "in\n";
    RunResult run = RunFunction(
        [] {
            char c[3] = {};
            if (::read(0, c, 3) != 3 || ::write(1, "out:", 4) != 4 || ::write(1, c, 3) != 3
                || ::write(2, "err\n", 4) != 4)
                return 1;
            return 7;
        },
        apart);
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.output, "out:in\n");
    EXPECT_EQ(run.errors, "err\n");

    const std::pair<RunOptions::Output, int> cases[] = {
        { RunOptions::Output::Closed, EBADF },
        { RunOptions::Output::File, ENOSPC },
    };
    for (auto [output, error] : cases) {
        RunOptions elsewhere;
        elsewhere.output = output;
        elsewhere.outputFile = "/dev/full";
        RunResult written = RunFunction(
            [] {
                errno = 0;
                (void)!::write(1, "x", 1);
                return errno;
            },
            elsewhere);
        EXPECT_EQ(written.status, error) << std::strerror(error);
        EXPECT_EQ(written.output, "");
    }
}

} // namespace
