// The real job, end to end: `kiln --no-window` builds a PowerPC cross compiler from the
// complete Free Pascal source tree with the host's compiler and installs it into a base
// installation made from Debian's packages; the installed compiler then builds a program
// that the emulator runs.

#include "RealInstall.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace {

using namespace realinstall;

TEST(RealInstall, TheCommandLineInstallsAWorkingCrossCompiler)
{
    OnSharedTree on;
    if (auto why = PrepareOnSharedTree("cli", on))
        GTEST_SKIP() << *why;
    const std::string &tree = on.tree, &scratch = on.scratch, &local = on.local;
    MakeBase(local);
    fs::create_directories(on.home);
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

    // The tree has no iPhone units and no headers: those options are refused before the script
    // starts, naming the folder, and nothing changes.
    auto list = [&] {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(local))
            paths.push_back(entry.path().string());
        return paths;
    };
    std::vector<std::string> before = list();
    for (auto [option, folder] :
        { std::pair { "--iphone", "/iphone/units" }, { "--copy-headers", "/headers" } }) {
        RunResult missing = RunCommand(Inside(local,
                                           { KILN_EXECUTABLE, "--no-window", option, "--directory", tree,
                                               "--base-version", kBaseVersion, "--password-stdin" }),
            PlainEnvironment(scratch + "/home"), "unused\n");
        EXPECT_EQ(missing.status, 2) << missing.output;
        EXPECT_EQ(missing.output,
            "kiln: " + std::string(option) + " needs the folder " + std::string(folder + 1) + " in " + tree
                + ", which is not there\n");
    }
    EXPECT_EQ(list(), before);
}

// A file of /proc, read with plain reads: one of a process that is ending fails to read.
std::string ReadProcFile(const std::string& path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    ::close(fd);
    return text;
}

// Reads the argument vector and environment of every process while alive and counts
// those that hold the needle.
class ProcessScanner {
public:
    explicit ProcessScanner(std::string needle)
        : m_needle(std::move(needle))
        , m_thread([this] { scan(); })
    {
    }
    ~ProcessScanner() { stop(); }
    ProcessScanner(const ProcessScanner&) = delete;
    ProcessScanner& operator=(const ProcessScanner&) = delete;

    // How many times a process was seen with the needle, and how many scans were made.
    std::pair<int, int> stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return { m_sightings, m_scans };
    }

private:
    void scan()
    {
        while (!m_stop) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator("/proc", error)) {
                for (const char* part : { "cmdline", "environ" })
                    if (ReadProcFile((entry.path() / part).string()).find(m_needle) != std::string::npos)
                        ++m_sightings;
            }
            ++m_scans;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string m_needle;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_sightings { 0 };
    std::atomic<int> m_scans { 0 };
    std::thread m_thread;
};

// A user of its own, known only inside the test's namespace: copies of the account files
// with it added, and a sudoers file that lets it run anything as root with its password.
struct TestUser {
    static constexpr char kName[] = "kilntest";
    uid_t uid = 0;
    std::string password;
    std::string etc;

    static std::optional<std::string> Make(const std::string& etc, TestUser& user)
    {
        std::string passwd = ReadText("/etc/passwd"), group = ReadText("/etc/group");
        for (user.uid = 61000; user.uid < 62000; ++user.uid) {
            // Appended, not ":" + ...: GCC 12 at -O3 reports a false -Wrestrict for that.
            std::string id(":");
            id += std::to_string(user.uid);
            id += ':';
            if (passwd.find(id) == std::string::npos && group.find(id) == std::string::npos)
                break;
        }
        std::random_device random;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%08x%08x", random(), random());
        // A space and quotes, as a real password may have.
        user.password = std::string("kiln ") + hex + " \"pw\"";
        RunResult hash = RunCommand(
            { "/usr/bin/openssl", "passwd", "-6", "-stdin" }, PlainEnvironment(etc), user.password + "\n");
        if (hash.status != 0 || !hash.output.starts_with("$6$"))
            return "openssl could not hash a password: " + hash.output;
        hash.output.pop_back();
        user.etc = etc;
        std::error_code ignored;
        fs::remove_all(etc, ignored);
        std::string id = std::to_string(user.uid);
        std::string home = etc + "/../home";
        fs::create_directories(etc + "/sudoers.d");
        WriteFile(etc + "/passwd", passwd + kName + ":x:" + id + ":" + id + "::" + home + ":/bin/sh\n");
        WriteFile(etc + "/group", group + kName + ":x:" + id + ":\n");
        WriteFile(etc + "/shadow",
            ReadText("/etc/shadow") + kName + ":" + hash.output + ":19000:0:99999:7:::\n", fs::perms(0600));
        WriteFile(etc + "/sudoers",
            "Defaults !lecture\nDefaults !syslog\nDefaults passwd_tries=1\n"
            "root ALL=(ALL:ALL) ALL\n"
                + std::string(kName) + " ALL=(root) ALL\n",
            fs::perms(0440));
        return std::nullopt;
    }
};

TEST(RealInstall, AUserInstallsThroughSudoWithThePasswordOnStandardInput)
{
    if (auto missing = MissingPrerequisite())
        GTEST_SKIP() << *missing;
    for (const char* tool : { "/usr/bin/sudo", "/usr/bin/setpriv", "/usr/bin/openssl" })
        if (::access(tool, X_OK) != 0)
            GTEST_SKIP() << "there is no " << tool;
    // Outside the build tree, which may lie in a folder the test user cannot enter (a clone
    // under /root, a 0700 scratch folder); root's own, as an installed Kiln is.
    char pattern[] = "/var/tmp/kiln-sudo-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    std::string scratch = pattern, local = scratch + "/local", tree = scratch + "/tree";
    std::error_code ignored;
    struct RemoveScratch {
        std::string dir;
        ~RemoveScratch()
        {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } removeScratch { scratch };
    fs::permissions(scratch, fs::perms(0755));
    // Root runs only a helper nobody else can change: Kiln as `cmake --install` lays it out.
    RunResult installed
        = RunCommand({ KILN_CMAKE, "--install", KILN_BUILD_DIR, "--prefix", scratch + "/prefix" },
            PlainEnvironment(scratch));
    ASSERT_EQ(installed.status, 0) << installed.output;
    std::string kilnProgram = scratch + "/prefix/bin/kiln";
    TestUser user;
    auto made = TestUser::Make(scratch + "/etc", user);
    ASSERT_FALSE(made) << *made;
    std::string owner = std::to_string(user.uid) + ":" + std::to_string(user.uid);
    {
        // The user builds in a tree of its own, a copy of the shared one with its times.
        std::string why;
        TreeLock lock(WorkDir() + "/tree.lock");
        std::string shared = SharedTree(why);
        if (shared.empty())
            GTEST_SKIP() << why;
        RunResult copy = RunCommand({ "/bin/cp", "-a", shared, tree }, PlainEnvironment(scratch));
        ASSERT_EQ(copy.status, 0) << copy.output;
    }
    for (const std::string& dir : { scratch + "/home", scratch + "/tmp" })
        fs::create_directories(dir);
    RunResult chown = RunCommand(
        { "/bin/chown", "-R", owner, tree, scratch + "/home", scratch + "/tmp" }, PlainEnvironment(scratch));
    ASSERT_EQ(chown.status, 0) << chown.output;
    MakeBase(local);

    auto env = PlainEnvironment(scratch + "/home");
    env["TMPDIR"] = scratch + "/tmp";
    env["USER"] = env["LOGNAME"] = TestUser::kName;
    std::vector<std::string> kiln = { "/usr/bin/unshare", "-m", "/bin/bash", KILN_REAL_INSTALL_SCRIPT,
        "as-user", local, user.etc, std::to_string(user.uid), "--", kilnProgram, "--no-window", "--install",
        "--symbolic-link", "--directory", tree, "--base-version", kBaseVersion, "--password-stdin" };
    ProcessScanner scanner(user.password);

    auto before = TreeState(local);
    auto beforeShape = TreeState(local);
    RunResult wrong = RunCommand(kiln, env, "not " + user.password + "\n", kBuildDeadline);
    EXPECT_EQ(wrong.status, 1) << wrong.output;
    EXPECT_TRUE(
        wrong.output.ends_with("\nInstallation failed: the administrator password was not accepted.\n"))
        << wrong.output;
    EXPECT_EQ(TreeState(local), before) << "a refused password changed the installation";
    EXPECT_EQ(wrong.output.find("Step 1 of"), std::string::npos)
        << "the password is checked before the build";
    Record("sudo: a wrong password's verdict after " + std::to_string(wrong.seconds) + " s");

    RunResult right = RunCommand(kiln, env, user.password + "\n", kBuildDeadline);
    auto [sightings, scans] = scanner.stop();
    EXPECT_EQ(right.status, 0) << right.output;
    EXPECT_TRUE(right.output.ends_with("\nInstallation finished.\n")) << right.output;
    Record("sudo: " + std::to_string(right.seconds) + " s, " + std::to_string(CountLines(right.output))
        + " lines; " + std::to_string(scans) + " scans of every process, " + std::to_string(sightings)
        + " with the password");
    struct stat st { };
    ASSERT_EQ(::stat((local + "/lib/fpc/3.2.2/ppcppc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the compiler was installed by root";
    EXPECT_EQ(fs::read_symlink(local + "/bin/ppcppc"), "/usr/local/lib/fpc/3.2.2/ppcppc");
    ExpectTheInstalledCompilerWorks(local, scratch);

    EXPECT_EQ(sightings, 0) << "the password was seen in a process's arguments or environment";
    EXPECT_GT(scans, 0);
    for (const RunResult* run : { &wrong, &right })
        EXPECT_EQ(run->output.find(user.password), std::string::npos) << "the password was shown";
    // Nor in any file the run could have written: its trees, its home and its temporary files.
    std::string needle = WorkDir() + "/sudo-needle";
    WriteFile(needle, user.password + "\n", fs::perms(0600));
    RunResult grep = RunCommand({ "/usr/bin/grep", "-rlF", "-f", needle, local + "/", tree + "/",
                                    scratch + "/home/", scratch + "/tmp/" },
        PlainEnvironment(scratch));
    fs::remove(needle, ignored);
    EXPECT_EQ(grep.status, 1) << "the password is in " << grep.output;

    // A Kiln the user could change (a build tree of theirs) is not given root at all.
    RunResult copied = RunCommand(
        { "/bin/cp", "-a", scratch + "/prefix", scratch + "/users-prefix" }, PlainEnvironment(scratch));
    ASSERT_EQ(copied.status, 0) << copied.output;
    RunResult given = RunCommand(
        { "/bin/chown", "-R", owner, scratch + "/users-prefix/lib/kiln" }, PlainEnvironment(scratch));
    ASSERT_EQ(given.status, 0) << given.output;
    std::vector<std::string> fromUsersCopy = kiln;
    std::replace(fromUsersCopy.begin(), fromUsersCopy.end(), kilnProgram, scratch + "/users-prefix/bin/kiln");
    auto installedState = TreeState(local);
    RunResult refused = RunCommand(fromUsersCopy, env, user.password + "\n", kBuildDeadline);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("install Kiln with cmake --install, or run it as root"), std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("Step 1 of"), std::string::npos)
        << "refused before the build: " << refused.output;
    EXPECT_EQ(TreeState(local), installedState);

    // Removing it, through root as installing was, gives the base back as it was.
    std::vector<std::string> remove = { "/usr/bin/unshare", "-m", "/bin/bash", KILN_REAL_INSTALL_SCRIPT,
        "as-user", local, user.etc, std::to_string(user.uid), "--", kilnProgram, "--no-window", "--uninstall",
        "--base-version", kBaseVersion, "--password-stdin" };
    RunResult removed = RunCommand(remove, env, user.password + "\n", kBuildDeadline);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_TRUE(removed.output.ends_with("\nInstallation finished.\n")) << removed.output;
    EXPECT_EQ(TreeState(local), beforeShape) << removed.output;
}

TEST(RealInstall, DownloadClonesTheSourcesAndThenUpdatesTheCheckout)
{
    if (auto missing = MissingPrerequisite())
        GTEST_SKIP() << *missing;
    if (::access("/usr/bin/git", X_OK) != 0)
        GTEST_SKIP() << "there is no /usr/bin/git (Debian package git)";
    std::string scratch = WorkDir() + "/download", local = scratch + "/local",
                upstream = scratch + "/upstream.git", checkout = scratch + "/checkout";
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    std::string why, repository = WorkDir() + "/source.git";
    {
        TreeLock lock(WorkDir() + "/tree.lock");
        // Of the pristine tree, so the build's products stay out of it.
        std::string pristine;
        if (SharedTree(why, &pristine).empty())
            GTEST_SKIP() << why;
        RunResult made
            = RunCommand({ "/bin/bash", KILN_REAL_INSTALL_SCRIPT, "repository", pristine, repository },
                PlainEnvironment(WorkDir()), "", std::chrono::minutes(10));
        ASSERT_EQ(made.status, 0) << made.output;
    }
    auto git = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(
            args.begin(), { "/usr/bin/git", "-c", "user.name=Kiln", "-c", "user.email=kiln@localhost" });
        return RunCommand(args, PlainEnvironment(scratch), input);
    };
    ASSERT_EQ(git({ "clone", "-q", "--bare", "--shared", repository, upstream }).status, 0);
    MakeBase(local);
    // The script looks for the base installation under the relocated root, the window's
    // check under /usr/local: both see the same scratch tree.
    fs::create_directories(scratch + "/root/usr");
    fs::create_symlink(local, scratch + "/root/usr/local");
    auto env = PlainEnvironment(scratch);
    env["KILN_INSTALL_ROOT"] = scratch + "/root";
    env["KILN_INSTALL_SOURCE_REPOSITORY"] = upstream;
    std::vector<std::string> kiln = Inside(local,
        { KILN_EXECUTABLE, "--no-window", "--download", "--directory", checkout, "--base-version",
            kBaseVersion, "--password-stdin" });

    RunResult clone = RunCommand(kiln, env, "unused\n", std::chrono::minutes(5));
    EXPECT_EQ(clone.status, 0) << clone.output;
    EXPECT_NE(
        clone.output.find("Step 1 of 1: Download the compiler sources into " + checkout), std::string::npos)
        << clone.output;
    EXPECT_TRUE(clone.output.ends_with("\nInstallation finished.\n")) << clone.output;
    EXPECT_TRUE(fs::is_regular_file(checkout + "/compiler/Makefile.fpc"));
    EXPECT_TRUE(fs::is_regular_file(checkout + "/rtl/linux/powerpc/prt0.as"))
        << "the start-up files are there";

    // A new commit upstream, made without a work tree, arrives with the update.
    RunResult blob = git({ "--git-dir=" + upstream, "hash-object", "-w", "--stdin" }, "updated upstream\n");
    ASSERT_EQ(blob.status, 0) << blob.output;
    std::string index = scratch + "/index";
    auto withIndex = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = { "/usr/bin/env", "GIT_INDEX_FILE=" + index, "/usr/bin/git", "-c",
            "user.name=Kiln", "-c", "user.email=kiln@localhost", "--git-dir=" + upstream };
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = RunCommand(argv, PlainEnvironment(scratch));
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output.substr(0, r.output.find('\n'));
    };
    withIndex({ "read-tree", "HEAD" });
    withIndex(
        { "update-index", "--add", "--cacheinfo", "100644," + blob.output.substr(0, 40) + ",UPDATED.txt" });
    std::string commit
        = withIndex({ "commit-tree", withIndex({ "write-tree" }), "-p", "HEAD", "-m", "Update" });
    withIndex({ "update-ref", "HEAD", commit });

    RunResult update = RunCommand(kiln, env, "unused\n", std::chrono::minutes(5));
    EXPECT_EQ(update.status, 0) << update.output;
    EXPECT_NE(
        update.output.find("Step 1 of 1: Update the compiler sources in " + checkout), std::string::npos)
        << update.output;
    EXPECT_TRUE(update.output.ends_with("\nInstallation finished.\n")) << update.output;
    EXPECT_EQ(ReadText(checkout + "/UPDATED.txt"), "updated upstream\n");
    fs::remove_all(scratch, ignored);
}

} // namespace
