// The real job, end to end: `kiln --no-window` builds a PowerPC cross compiler from the
// complete Free Pascal source tree with the host's compiler and installs it into a base
// installation made from Debian's packages; the installed compiler then builds a program
// that the emulator runs.

#include "RealInstall.h"

#include <gtest/gtest.h>

namespace {

using namespace realinstall;

TEST(RealInstall, TheCommandLineInstallsAWorkingCrossCompiler)
{
    if (auto missing = MissingPrerequisite())
        GTEST_SKIP() << *missing;
    std::string why;
    TreeLock lock(WorkDir() + "/tree.lock");
    std::string tree = SharedTree(why);
    if (tree.empty())
        GTEST_SKIP() << why;
    std::string scratch = WorkDir() + "/cli", local = scratch + "/local";
    MakeBase(local);
    fs::create_directories(scratch + "/home");
    std::vector<std::string> kiln = { KILN_EXECUTABLE, "--no-window", "--install", "--symbolic-link",
        "--directory", tree, "--base-version", kBaseVersion, "--password-stdin" };

    bool built = fs::exists(tree + "/compiler/ppcrossppc");
    RunResult first
        = RunCommand(Inside(local, kiln), PlainEnvironment(scratch + "/home"), "unused\n", kBuildDeadline);
    ASSERT_FALSE(first.timedOut) << first.output;
    EXPECT_EQ(first.status, 0) << first.output;
    ASSERT_TRUE(first.output.ends_with("\nInstallation finished.\n")) << first.output;
    EXPECT_NE(first.output.find("Step 3 of 3: Check the new compiler\n"), std::string::npos) << first.output;
    Record(std::string("cli ") + (built ? "rebuild" : "build") + ": " + std::to_string(first.seconds) + " s, "
        + std::to_string(CountLines(first.output)) + " lines");
    for (const char* installed : { "lib/fpc/3.2.2/ppcppc", "lib/fpc/3.2.2/units/powerpc-linux/rtl/system.ppu",
             "lib/fpc/3.2.2/units/powerpc-linux/fcl-base/contnrs.ppu", "lib/fpc/3.2.2/powerpc-linux-as" })
        EXPECT_TRUE(fs::exists(local + "/" + installed)) << installed;
    EXPECT_EQ(fs::read_symlink(local + "/bin/ppcppc"), "/usr/local/lib/fpc/3.2.2/ppcppc");
    ExpectTheInstalledCompilerWorks(local, scratch);

    // Over the finished installation, everything is already built and the same again.
    RunResult second
        = RunCommand(Inside(local, kiln), PlainEnvironment(scratch + "/home"), "unused\n", kBuildDeadline);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_TRUE(second.output.ends_with("\nInstallation finished.\n")) << second.output;
    Record("cli second run: " + std::to_string(second.seconds) + " s, "
        + std::to_string(CountLines(second.output)) + " lines");
    ExpectTheInstalledCompilerWorks(local, scratch);
}

} // namespace
