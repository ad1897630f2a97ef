#include "AppFixture.h"

#include "app/NoWindowFrontEnd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(NoWindowFrontEnd, ExitCodeFromTheRecordedStatus)
{
    const std::pair<std::int16_t, int> cases[] = {
        { 0, 0 }, { 1 * 256, 1 }, { 127 * 256, 127 },
        { std::int16_t(0xFF00), 255 }, // exit 255 is negative in 16 bits
        { 9, 128 + 9 }, // killed by SIGKILL
        { 6 | 0x80, 128 + 6 }, // SIGABRT with a core dump
    };
    for (auto [status, code] : cases)
        EXPECT_EQ(ExitCodeForStatus(status), code) << status;
}

TEST(NoWindowFrontEnd, SameOpenFile)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int copy = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
    EXPECT_TRUE(SameOpenFile(fds[1], copy));
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    EXPECT_FALSE(SameOpenFile(fds[1], other[1]));
    EXPECT_FALSE(SameOpenFile(fds[1], -1));
    for (int fd : { fds[0], fds[1], copy, other[0], other[1] })
        ::close(fd);
}

} // namespace

namespace {

// A launch failure leaves the job's recorded status at 0; the front end must still not
// report success. The fork is made to fail in a child of the test that gives up root.
TEST(NoWindowFrontEnd, ALaunchFailureExitsOneNotZero)
{
    TempBundle bundle;
    bundle.setScript("<?php\necho \"never\\n\";\n");
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int input[2];
        if (::pipe(input) != 0 || ::write(input[1], "secret\n", 7) != 7 || ::dup2(input[0], 0) != 0)
            ::_exit(10);
        ::close(input[1]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        struct rlimit none {
            0, 0
        };
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            ::_exit(10);
        KilnOptions options;
        options.mode = KilnOptions::Mode::NoWindow;
        options.download = true;
        options.baseVersion = kBaseVersion;
        options.passwordStdin = true;
        ::_exit(RunNoWindow(options, *files::PathForResource("MainWindow", "ui")));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10)
        GTEST_SKIP() << "cannot give up root to make the fork fail";
    EXPECT_EQ(WEXITSTATUS(status), kExitLaunchFailed);
}

} // namespace
