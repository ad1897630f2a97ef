// A real installation interrupted at the points where a half-done one would hurt: during
// the build, while the files are written beside their places, between the renames, after
// the commit and during the check; by Ctrl-C, SIGTERM and SIGKILL to kiln, and SIGKILL to
// the install script and to its root helper. Each time the base installation must be as it
// was or completely installed, and the next run must succeed.
//
// KILN_INTERRUPT_EVERY_SIGNAL=1 tries every signal at every point (a longer run).

#include "RealInstall.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <thread>

namespace {

using namespace realinstall;

std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process ids below `root`, with their command lines.
std::map<pid_t, std::string> Descendants(pid_t root)
{
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> lines;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = ReadSmallFile(entry.path() / "stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        pid_t pid = std::stoi(name);
        parents[pid] = parent;
        lines[pid] = ReadSmallFile(entry.path() / "cmdline");
    }
    std::map<pid_t, std::string> found;
    for (const auto& [pid, parent] : parents) {
        for (pid_t p = parent; p > 1 && parents.count(p); p = parents[p]) {
            if (p == root) {
                found[pid] = lines[pid];
                break;
            }
        }
    }
    return found;
}

// Processes in the mount namespace `ns`: the run's own, which outlive kiln for a moment.
bool AnyProcessIn(const std::string& ns)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        if (fs::read_symlink(entry.path() / "ns/mnt", error).string() == ns)
            return true;
    }
    return false;
}

enum class Target { Kiln, Script, Helper };

struct Interruption {
    int signal;
    Target target;
    const char* name;
};

constexpr Interruption kInterruptions[] = {
    { SIGINT, Target::Kiln, "Ctrl-C to kiln" },
    { SIGTERM, Target::Kiln, "SIGTERM to kiln" },
    { SIGKILL, Target::Kiln, "SIGKILL to kiln" },
    { SIGKILL, Target::Script, "SIGKILL to the script" },
    { SIGKILL, Target::Helper, "SIGKILL to the helper" },
};

struct Point {
    const char* name;
    const char* pause; // the helper's pause point, or null for a line of the log
    const char* line;
    bool landed; // whether the installation is complete once this point is reached
};

constexpr Point kPoints[] = {
    { "during the build", nullptr, "  Building with ", false },
    { "after the first file is written", "file-1", nullptr, false },
    { "after half the files are written", "file-half", nullptr, false },
    { "with all files but one written", "file-all-but-one", nullptr, false },
    { "between the unit move and the compiler move", "applied-0", nullptr, false },
    { "after the compiler move, before its links", "applied-2", nullptr, false },
    { "between the binutils links", "applied-4", nullptr, false },
    { "after the commit", "committed", nullptr, true },
    { "during the check", nullptr, "Step 3 of 3: Check the new compiler", true },
};

TEST(RealInstall, AnInterruptedInstallationLeavesTheBaseAsItWasOrInstalled)
{
    OnSharedTree on;
    if (auto why = PrepareOnSharedTree("interrupt", on))
        GTEST_SKIP() << *why;
    const std::string &tree = on.tree, &scratch = on.scratch, &local = on.local;
    MakeBase(local);
    fs::create_directories(on.home);
    auto env = PlainEnvironment(scratch + "/home");
    std::vector<std::string> kiln = Inside(local,
        { KILN_EXECUTABLE, "--no-window", "--install", "--symbolic-link", "--directory", tree,
            "--base-version", kBaseVersion, "--password-stdin" });
    std::string helper
        = fs::path(KILN_EXECUTABLE).parent_path().parent_path().string() + "/Resources/kiln-helper.php";
    auto uninstall = [&] {
        RunResult removed = RunCommand(
            Inside(
                local, { "/usr/bin/php", helper, "uninstall", "/usr/local/lib/fpc/3.2.2", "powerpc-linux" }),
            env);
        ASSERT_EQ(removed.status, 0) << removed.output;
    };

    auto before = TreeState(local);
    RunResult first = RunCommand(kiln, env, "unused\n", kBuildDeadline);
    ASSERT_TRUE(first.output.ends_with("\nInstallation finished.\n")) << first.output;
    auto installed = TreeState(local, false);
    uninstall();
    ASSERT_EQ(TreeState(local), before) << "removing gives the base back as it was";

    bool everySignal = std::getenv("KILN_INTERRUPT_EVERY_SIGNAL") != nullptr;
    int tried = 0, halfInstalled = 0, index = 0;
    for (const Point& point : kPoints) {
        for (std::size_t k = 0; k < std::size(kInterruptions); ++k) {
            // In the suite each point gets one of the ways in turn; the longer run all of them.
            if (!everySignal && k != std::size_t(index) % std::size(kInterruptions))
                continue;
            Interruption how = kInterruptions[k];
            if (how.target == Target::Helper && !point.pause)
                how = kInterruptions[3];
            SCOPED_TRACE(std::string(point.name) + ", " + how.name);
            auto runEnv = env;
            if (point.pause)
                runEnv["KILN_HELPER_PAUSE_AT"] = point.pause;
            std::string wanted
                = point.pause ? std::string("kiln-helper: paused at ") + point.pause : point.line;
            pid_t pid = -1;
            std::string seen, ns;
            bool sent = false;
            RunResult run = RunCommand(
                kiln, runEnv, "unused\n", kBuildDeadline,
                [&](std::string_view text) {
                    seen += text;
                    if (sent || seen.find(wanted) == std::string::npos || pid <= 0)
                        return;
                    std::error_code error;
                    ns = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error).string();
                    pid_t victim = pid;
                    for (const auto& [p, line] : Descendants(pid)) {
                        if (how.target == Target::Script
                            && line.find("Resources/install.php") != std::string::npos)
                            victim = p;
                        if (how.target == Target::Helper && line.find("kiln-helper.php") != std::string::npos)
                            victim = p;
                    }
                    ::kill(victim, how.signal);
                    sent = true;
                },
                &pid);
            ASSERT_TRUE(sent) << run.output;
            for (int i = 0; i < 600 && !ns.empty() && AnyProcessIn(ns); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(run.output.ends_with("\nInstallation finished.\n") && !point.landed) << run.output;
            // Only a helper killed outright leaves work for the next run to resolve first; a
            // user sees the base through Kiln's next start, which does that before anything.
            if (how.target == Target::Helper) {
                RunResult probe = RunCommand(
                    Inside(local, { "/usr/bin/php", helper, "probe", "/usr/local/lib/fpc/3.2.2" }), env);
                EXPECT_EQ(probe.status, 0) << probe.output;
            }
            bool asBefore = TreeState(local) == before, asInstalled = TreeState(local, false) == installed;
            ++tried;
            if (!asBefore && !asInstalled)
                ++halfInstalled;
            EXPECT_TRUE(asBefore || asInstalled) << "half installed:\n" << run.output;
            EXPECT_EQ(asInstalled, point.landed) << run.output;

            RunResult again = RunCommand(kiln, env, "unused\n", kBuildDeadline);
            EXPECT_TRUE(again.output.ends_with("\nInstallation finished.\n")) << again.output;
            EXPECT_EQ(TreeState(local, false), installed);
            uninstall();
            EXPECT_EQ(TreeState(local), before);
        }
        ++index;
    }
    Record("interruptions: " + std::to_string(tried) + " tried, " + std::to_string(halfInstalled)
        + " left the base half installed");
}

} // namespace

namespace {

// A base on a file system too small for the new compiler: the installation stops before
// anything changes and says how much room it needs.
TEST(RealInstall, ABaseWithoutRoomIsRefusedBeforeAnythingChanges)
{
    OnSharedTree on;
    if (auto why = PrepareOnSharedTree("full", on))
        GTEST_SKIP() << *why;
    const std::string &tree = on.tree, &scratch = on.scratch, &local = on.local;
    MakeBase(local);
    fs::create_directories(on.home);
    // In the namespace a small file system holds a copy of the base; what the run leaves on
    // it is listed before the namespace goes.
    std::string script
        = "set -e; mount --make-rprivate /; mount --bind \"$1\" /usr/local; "
          "base=/usr/local/lib/fpc/3.2.2; cp -a \"$base\" /tmp/kiln-full-base; "
          "mount -t tmpfs -o size=64m tmpfs \"$base\"; cp -a /tmp/kiln-full-base/. \"$base\"/; "
          "rm -rf /tmp/kiln-full-base; before=$(cd \"$base\" && find . -printf '%p %s %m %l\\n' | sort); "
          "set +e; \"$2\" --no-window --install --symbolic-link --directory \"$3\" --base-version 3.2.2 "
          "--password-stdin; status=$?; "
          "after=$(cd \"$base\" && find . -printf '%p %s %m %l\\n' | sort); "
          "[ \"$before\" = \"$after\" ] && echo 'the base is unchanged' || echo 'the base changed'; "
          "exit $status";
    RunResult run = RunCommand(
        { "/usr/bin/unshare", "-m", "/bin/bash", "-c", script, "full", local, KILN_EXECUTABLE, tree },
        PlainEnvironment(scratch + "/home"), "unused\n", kBuildDeadline);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Installation failed: the base installation /usr/local/lib/fpc/3.2.2 needs "),
        std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("the base is unchanged"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(local + "/bin/ppcppc"));
    EXPECT_NE(run.output.find("Step 1 of 3"), std::string::npos) << "the build ran: " << run.output;
}

} // namespace
