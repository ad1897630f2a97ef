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

} // namespace

namespace {

// A script that cannot be started exits 126, told apart from the script's own failure (1);
// a launch failure leaves the job's recorded status at 0, which must not read as success.
// Each case runs in a child of the test; the fork is made to fail in one that gives up root.
TEST(NoWindowFrontEnd, AScriptThatCannotBeStartedExits126)
{
    enum class Fault { ForkFails, ScriptMissing };
    for (Fault fault : { Fault::ForkFails, Fault::ScriptMissing }) {
        SCOPED_TRACE(fault == Fault::ForkFails ? "the fork fails" : "the script is missing");
        TempBundle bundle;
        bundle.setScript("<?php\necho \"never\\n\";\n");
        if (fault == Fault::ScriptMissing)
            bundle.removeScript();
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int input[2];
            if (::pipe(input) != 0 || ::write(input[1], "secret\n", 7) != 7 || ::dup2(input[0], 0) != 0)
                ::_exit(10);
            ::close(input[1]);
            int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            if (fault == Fault::ForkFails) {
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                    ::_exit(10);
                struct rlimit none {
                    0, 0
                };
                if (::setrlimit(RLIMIT_NPROC, &none) != 0)
                    ::_exit(10);
            }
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
        if (WEXITSTATUS(status) == 10) {
            EXPECT_EQ(fault, Fault::ForkFails);
            continue; // cannot give up root here to make the fork fail
        }
        EXPECT_EQ(WEXITSTATUS(status), 126);
    }
}

} // namespace
