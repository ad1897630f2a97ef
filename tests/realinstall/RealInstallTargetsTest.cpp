// Several targets in one job, end to end through `kiln --no-window --target ...`: a cross
// compiler for AArch64 Linux and the units for 64-bit Windows (which the host's own
// compiler builds for) are built from the shared tree at the same time (the second in a copy
// of it) or, where the tree holds the build of one already, one after another, and installed
// one after another, each in its own transaction; what users then build with them runs
// under qemu-aarch64 and wine. Removing both puts the base back as it was.

#include "RealInstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace realinstall;

TEST(RealInstall, SeveralTargetsInOneJobEachWorkAndAreRemovedAgain)
{
    OnSharedTree on;
    if (auto why = PrepareOnSharedTree("targets", on))
        GTEST_SKIP() << *why;
    const std::string &tree = on.tree, &scratch = on.scratch, &local = on.local;
    MakeBase(local);
    fs::create_directories(on.home);
    std::map<std::string, std::string> before = TreeState(local, false);
    std::string hostCompiler = ReadText(local + "/lib/fpc/3.2.2/ppcx64");

    // Through the terminal front end, as users call it: the targets after the other options.
    auto kiln = [&](std::vector<std::string> steps) {
        std::vector<std::string> argv = { KILN_EXECUTABLE, "--no-window" };
        argv.insert(argv.end(), steps.begin(), steps.end());
        for (std::string piece : { "--directory", tree.c_str(), "--base-version", kBaseVersion,
                 "--password-stdin", "--target", "aarch64-linux", "--target", "x86_64-win64" })
            argv.push_back(piece);
        return RunCommand(Inside(local, argv), PlainEnvironment(on.home), "unused\n", kBuildDeadline);
    };
    RunResult install = kiln({ "--install", "--symbolic-link" });
    ASSERT_FALSE(install.timedOut) << install.output;
    EXPECT_EQ(install.status, 0) << install.output;
    ASSERT_TRUE(install.output.ends_with("\nInstallation finished.\n")) << install.output;
    Record("targets aarch64-linux + x86_64-win64: " + std::to_string(install.seconds) + " s");
    // The tree the real tests share keeps the build of the target that built in it.
    bool atOnce
        = install.output.find(
              "\nStep 1 of 6: Build the compilers for aarch64-linux, x86_64-win64 (at the same time)\n")
        != std::string::npos;
    std::vector<const char*> steps
        = { "Step 1 of 5: Build and install the ppca64 compiler for aarch64-linux into ",
              "Step 3 of 5: Check the new compiler for aarch64-linux\n",
              "Step 4 of 5: Build and install the units for x86_64-win64 into ",
              "Step 5 of 5: Check the new compiler for x86_64-win64\n" };
    if (atOnce)
        steps = { "Step 2 of 6: Install the ppca64 compiler for aarch64-linux into ",
            "Step 4 of 6: Check the new compiler for aarch64-linux\n",
            "Step 5 of 6: Install the units for x86_64-win64 into ",
            "Step 6 of 6: Check the new compiler for x86_64-win64\n", "\n  [aarch64-linux] ",
            "\n  [x86_64-win64] " };
    Record(std::string("targets built ") + (atOnce ? "at the same time" : "one after another"));
    steps.push_back("which ran under qemu-aarch64.\n");
    steps.push_back("which ran under wine.\n");
    for (const char* step : steps)
        EXPECT_NE(install.output.find(step), std::string::npos) << step << "\n" << install.output;
    for (const char* installed : { "lib/fpc/3.2.2/ppca64", "lib/fpc/3.2.2/units/aarch64-linux/rtl/system.ppu",
             "lib/fpc/3.2.2/units/aarch64-linux/fcl-base/contnrs.ppu", "lib/fpc/3.2.2/aarch64-linux-as",
             "lib/fpc/3.2.2/units/x86_64-win64/rtl/system.ppu",
             "lib/fpc/3.2.2/units/x86_64-win64/fcl-base/contnrs.ppu" })
        EXPECT_TRUE(fs::exists(local + "/" + installed)) << installed;
    EXPECT_EQ(fs::read_symlink(local + "/bin/ppca64"), "/usr/local/lib/fpc/3.2.2/ppca64");
    // The host's compiler builds for Windows as it is: it is never replaced.
    EXPECT_EQ(ReadText(local + "/lib/fpc/3.2.2/ppcx64"), hostCompiler);
    EXPECT_FALSE(fs::exists(local + "/lib/fpc/3.2.2/ppcrossx64"));

    ExpectProgramsRun(local, scratch, "aarch64-linux",
        { "exec /usr/local/bin/ppca64 -Tlinux greet.pas",
            "PATH=/usr/local/bin:$PATH exec /usr/local/bin/fpc -Paarch64 -Tlinux greet.pas" },
        { "/usr/bin/qemu-aarch64" }, "aarch64");
    ExpectProgramsRun(local, scratch, "x86_64-win64",
        { "exec /usr/local/bin/ppcx64 -Twin64 greet.pas",
            "PATH=/usr/local/bin:$PATH exec /usr/local/bin/fpc -Px86_64 -Twin64 greet.pas" },
        { "/usr/bin/wine" }, "x86_64");
    RunCommand({ "/usr/bin/wineserver", "-k" }, [&] {
        auto env = PlainEnvironment(scratch);
        env["WINEPREFIX"] = scratch + "/wine";
        return env;
    }());

    RunResult remove = kiln({ "--uninstall" });
    EXPECT_EQ(remove.status, 0) << remove.output;
    EXPECT_TRUE(remove.output.ends_with("\nInstallation finished.\n")) << remove.output;
    EXPECT_EQ(TreeState(local, false), before) << remove.output;
}

} // namespace
