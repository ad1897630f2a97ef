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

// A program that needs a unit of the packages, built as users call the compiler (directly,
// and through the base's fpc driver, which picks the compiler by the processor) and run by
// the target's emulator.
void ExpectProgramsRun(const std::string& local, const std::string& scratch, const std::string& name,
    const std::vector<std::string>& calls, const std::vector<std::string>& runner, const std::string& cpu)
{
    std::string dir = scratch + "/program-" + name;
    for (const std::string& call : calls) {
        SCOPED_TRACE(call);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        WriteFile(dir + "/greet.pas",
            "program greet;\n"
            "uses SysUtils, Classes, StrUtils;\n"
            "var Words: TStringList;\n"
            "begin\n"
            "  Words := TStringList.Create;\n"
            "  Words.CommaText := 'cross,' + ReverseString('delipmoc') + ',' + {$I %FPCTARGETCPU%};\n"
            "  Words.Sort;\n"
            "  WriteLn(Format('%s: %d words', [Words.CommaText, Words.Count]));\n"
            "  Words.Free;\n"
            "end.\n");
        RunResult compile = RunCommand(
            Inside(local, { "/bin/sh", "-c", "cd \"$0\" && " + call, dir }), PlainEnvironment(scratch));
        ASSERT_EQ(compile.status, 0) << compile.output;
        std::string program = dir + (name.ends_with("win64") ? "/greet.exe" : "/greet");
        std::vector<std::string> argv = runner;
        argv.push_back(program);
        auto env = PlainEnvironment(scratch);
        env["WINEPREFIX"] = scratch + "/wine";
        env["WINEDEBUG"] = "-all";
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
        RunResult run = RunCommand(argv, env);
        std::string output = run.output;
        std::erase(output, '\r');
        EXPECT_EQ(run.status, 0) << output;
        std::vector<std::string> words = { "cross", "compiled", cpu };
        std::sort(words.begin(), words.end());
        EXPECT_NE(output.find(words[0] + "," + words[1] + "," + words[2] + ": 3 words\n"), std::string::npos)
            << output;
    }
}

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
