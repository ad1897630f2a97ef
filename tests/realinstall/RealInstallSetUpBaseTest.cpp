// The first run on a machine that has only Debian's Free Pascal packages: no base under
// /usr/local, no source tree. The job checks the base's setup from the packaged compiler,
// fetches Debian's source package of exactly the packaged version, builds the cross compiler
// with the packaged compiler and lands it together with the base's links, in one transaction;
// the packages stay as they were, and a second run finds the base and reuses the build.

#include "RealInstall.h"

#include <gtest/gtest.h>

namespace {

using namespace realinstall;

const char* const kPackages[] = { "fp-compiler-3.2.2", "fp-units-rtl-3.2.2", "fp-utils-3.2.2" };

RunResult VerifyPackages(const std::string& home)
{
    std::vector<std::string> argv = { "/usr/bin/dpkg", "--verify" };
    argv.insert(argv.end(), std::begin(kPackages), std::end(kPackages));
    return RunCommand(argv, PlainEnvironment(home));
}

TEST(RealInstallSetUpBase, DebiansPackagesAloneGiveAWorkingCrossCompiler)
{
    if (auto missing = MissingPrerequisite())
        GTEST_SKIP() << *missing;
    for (const char* package : kPackages) {
        RunResult listed = RunCommand(
            { "/usr/bin/dpkg-query", "-W", "-f", "${Status}", package }, PlainEnvironment(WorkDir()));
        if (listed.output != "install ok installed")
            GTEST_SKIP() << "the Debian package " << package << " is not installed";
    }
    // Its build of a tree of its own takes every processor: it takes turns with the other
    // real tests, whose interruptions are timed, as they do with each other.
    TreeLock lock(WorkDir() + "/tree.lock");
    // The base's packages as they are before: whatever dpkg already finds changed stays out.
    RunResult verifiedBefore = VerifyPackages(WorkDir());
    std::string scratch = WorkDir() + "/set-up-base", local = scratch + "/local", tree = scratch + "/src";
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    // A fresh Debian's /usr/local: empty folders only.
    for (const char* dir : { "bin", "etc", "include", "lib", "sbin", "share", "src" })
        fs::create_directories(local + "/" + dir);
    fs::permissions(local, fs::perms(0755));
    fs::create_directories(scratch + "/home");

    // Through the terminal front end, as a user types it.
    auto job = [&](std::vector<std::string> steps) {
        std::vector<std::string> argv = { KILN_EXECUTABLE, "--no-window" };
        argv.insert(argv.end(), steps.begin(), steps.end());
        argv.insert(argv.end(), { "--directory", tree, "--base-version", kBaseVersion, "--password-stdin" });
        return Inside(local, argv);
    };
    auto env = PlainEnvironment(scratch + "/home");
    // The download of Debian's source package is kept between runs, as the other tests' is.
    env["KILN_INSTALL_SOURCE_CACHE"] = std::string(KILN_TEST_CACHE_DIR) + "/set-up-base-apt";

    RunResult first = RunCommand(job({ "--set-up-base", "--download", "--install", "--symbolic-link" }), env,
        "unused\n", kBuildDeadline);
    ASSERT_FALSE(first.timedOut) << first.output;
    if (first.output.find("apt-get could not download the source package") != std::string::npos)
        GTEST_SKIP() << "Debian's source package could not be downloaded here:\n" << first.output;
    EXPECT_EQ(first.status, 0) << first.output;
    ASSERT_TRUE(first.output.ends_with("\nInstallation finished.\n")) << first.output;
    const std::string base = std::string("/usr/local/lib/fpc/") + kBaseVersion;
    EXPECT_NE(first.output.find(
                  "Step 1 of 5: Set up the base installation " + base + " from Debian's Free Pascal 3.2.2\n"),
        std::string::npos)
        << first.output;
    EXPECT_NE(first.output.find("Step 2 of 5: Download Debian's source package fpc " KILN_FPC_SOURCE_VERSION
                                " into "
                  + tree + "\n"),
        std::string::npos)
        << first.output;
    Record("set up base, download and build: " + std::to_string(first.seconds) + " s, "
        + std::to_string(CountLines(first.output)) + " lines");
    // Before the base exists, the packaged compiler builds; then one landing for everything.
    EXPECT_NE(first.output.find("\n  Building with " KILN_FPC_LIBDIR "/ppcx64 and "), std::string::npos)
        << first.output;
    std::size_t landings = 0;
    for (std::size_t at = first.output.find("\n  Installed "); at != std::string::npos;
         at = first.output.find("\n  Installed ", at + 1))
        ++landings;
    EXPECT_EQ(landings, 1u) << first.output;
    EXPECT_EQ(fs::read_symlink(local + "/lib/fpc/3.2.2/ppcx64"), KILN_FPC_LIBDIR "/ppcx64");
    EXPECT_EQ(
        fs::read_symlink(local + "/lib/fpc/3.2.2/units/x86_64-linux"), KILN_FPC_LIBDIR "/units/x86_64-linux");
    EXPECT_EQ(fs::read_symlink(local + "/bin/fpc"), "/usr/bin/x86_64-linux-gnu-fpc-3.2.2");
    EXPECT_EQ(ReadText(tree + "/compiler/version.inc"), "'" KILN_FPC_SOURCE_VERSION "'\n");
    ExpectTheInstalledCompilerWorks(local, scratch);
    RunResult verified = VerifyPackages(scratch);
    EXPECT_EQ(verified.output, verifiedBefore.output) << "the packages' files were changed";
    EXPECT_EQ(verified.status, verifiedBefore.status);

    // A second run finds the base, and the tree already built by this very compiler.
    RunResult second = RunCommand(
        job({ "--set-up-base", "--install", "--symbolic-link" }), env, "unused\n", kBuildDeadline);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_TRUE(second.output.ends_with("\nInstallation finished.\n")) << second.output;
    EXPECT_NE(second.output.find(
                  "The base installation " + base + " is there already; it is not set up again.\nPlan:\n"),
        std::string::npos)
        << second.output;
    EXPECT_EQ(second.output.find("Set up the base"), std::string::npos) << second.output;
    // The tree's record of the packaged compiler is the one of the base's link to it.
    EXPECT_NE(second.output.find("by this compiler"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("with the same options; that build is used.\n"), std::string::npos)
        << second.output;
    ExpectTheInstalledCompilerWorks(local, scratch);
    EXPECT_EQ(VerifyPackages(scratch).output, verifiedBefore.output);
    fs::remove_all(scratch, ignored);
}

} // namespace
