// `kiln --no-window` end to end: the real program and the real install script, run by
// /usr/bin/php in a scratch root. The request check looks for the base installation under
// the real /usr/local/lib/fpc/, so those runs happen in a private mount namespace with the
// scratch root's /usr/local/lib mounted in its place.

#include "tests/support/DisableCoreFiles.h"
#include "tests/support/MakeTempDir.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kVersion[] = "2.4.0";
// ASCII, so it reads the same in Mac OS Roman and UTF-8; quotes and a backslash test the
// command line's escaping on the way to sudo.
constexpr char kSecret[] = "Zq7 \"open\" sesame\\";
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr char kNoNamespace[] = "no private mount namespace can be made here";

struct Result {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

int ExitCode(int wait)
{
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : WIFSIGNALED(wait) ? 128 + WTERMSIG(wait) : -1;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class NoWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        DisableCoreFiles();
        m_dir = MakeTempDir("kiln-nowindow");
        m_root = m_dir + "/root";
        m_source = m_dir + "/src";
        fs::create_directories(m_root + "/usr/local/lib/fpc/" + kVersion);
        fs::create_directories(m_root + "/usr/local/bin");
        write(m_root + "/usr/local/lib/fpc/" + kVersion + "/ppc386", "#!/bin/sh\n", 0755);
        write(m_source + "/Makefile", "all:\n");
        write(m_source + "/headers/fpc.h", "header\n");
        write(m_source + "/headers/more.h", "more\n");
        write(m_source + "/headers/last.h", "last\n");
        write(m_dir + "/sudo-password", std::string(kSecret) + "\n");
        write(m_dir + "/lsan.supp", "leak:libfontconfig.so\n");
        // Checks the password it is given, then runs the command, as sudo -S does.
        write(m_root + "/usr/bin/sudo",
            "#!/bin/sh\n"
            "printf 'Password:' >&2\n"
            "IFS= read -r pw\n"
            "[ \"$pw\" = \"$(/bin/cat \"$KILN_TEST_DIR/sudo-password\")\" ] || { echo 'Sorry, try again.' "
            ">&2; exit 1; }\n"
            "while [ $# -gt 0 ]; do case \"$1\" in --) shift; break ;; -p) shift 2 ;; -*) shift ;; *) break "
            ";; "
            "esac; done\n"
            "exec \"$@\"\n",
            0755);
    }

    void TearDown() override
    {
        EXPECT_FALSE(ProcessOfThisTestAlive()) << "a process of the install was left running";
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    static void write(const std::string& path, const std::string& text, int mode = 0644)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms(mode));
    }

    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra) const
    {
        std::map<std::string, std::string> env = {
            { "PATH", "/usr/bin:/bin" },
            { "HOME", m_dir },
            { "KILN_INSTALL_ROOT", m_root },
            { "KILN_TEST_DIR", m_dir },
            { "LANG", "C.UTF-8" },
            // fontconfig keeps its configuration for the life of the process.
            { "LSAN_OPTIONS", "print_suppressions=0:suppressions=" + m_dir + "/lsan.supp" },
        };
        for (const auto& [k, v] : extra)
            env[k] = v;
        return env;
    }

    // The program, inside the namespace when `mounted`.
    std::vector<std::string> command(const std::vector<std::string>& args, bool mounted) const
    {
        std::vector<std::string> argv;
        if (mounted)
            argv = { "/usr/bin/unshare", UnshareFlags().value(), "/bin/sh", "-c",
                "mount --bind \"$0\" /usr/local/lib && exec \"$@\"", m_root + "/usr/local/lib" };
        argv.push_back(KILN_EXECUTABLE);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    enum class Streams { Separate, Merged };

    Result runWithPipes(const std::vector<std::string>& args, const std::string& input, Streams streams,
        bool mounted = true, const std::map<std::string, std::string>& extraEnv = {})
    {
        RunOptions options;
        options.environment = environment(extraEnv);
        options.input = input;
        options.deadline = kDeadline;
        options.mergeErrors = streams == Streams::Merged;
        RunResult run = RunCommand(command(args, mounted), options);
        EXPECT_FALSE(run.timedOut) << "the program did not end in time";
        if (run.status < 0)
            ADD_FAILURE() << run.output << run.errors;
        return { run.status, std::move(run.output), std::move(run.errors) };
    }

    // The program with its standard output on `output` (closed when empty) and its standard
    // error read here: the exit code and what it said.
    std::pair<int, std::string> runWithOutput(const std::vector<std::string>& args, const std::string& input,
        const std::string& output, bool mounted = false)
    {
        RunOptions options;
        options.environment = environment({ { "KILN_INSTALL_AS_UNPRIVILEGED", "1" } });
        options.input = input;
        options.deadline = kDeadline;
        options.mergeErrors = false;
        options.output = output.empty() ? RunOptions::Output::Closed : RunOptions::Output::File;
        options.outputFile = output;
        RunResult run = RunCommand(command(args, mounted), options);
        EXPECT_FALSE(run.timedOut) << "the program did not end in time";
        if (run.status < 0)
            ADD_FAILURE() << run.errors;
        return { run.status, run.errors };
    }

    // Runs the program on a terminal of its own; `interact` sees everything shown so far
    // and may type at the terminal.
    // With `jobControl`, a minimal shell stands between the terminal and the program: it
    // runs the program as the terminal's foreground job and, whenever the job stops, shows
    // whether the terminal echoes at that moment and brings the job back with `fg`.
    Result runOnTerminal(const std::vector<std::string>& args,
        const std::function<void(const std::string& shown, int terminal)>& interact,
        const std::map<std::string, std::string>& extraEnv = {}, bool* echoRestored = nullptr,
        bool jobControl = false)
    {
        std::vector<std::string> argv = command(args, true), env;
        for (const auto& [k, v] : environment(extraEnv))
            env.push_back(k + "=" + v);
        std::vector<char*> argvp = Pointers(argv), envp = Pointers(env);
        int master = -1;
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0 && jobControl)
            RunAsForegroundJob(argvp.data(), envp.data());
        if (pid == 0) {
            ::execve(argvp[0], argvp.data(), envp.data());
            ::_exit(127);
        }
        Result result;
        if (pid < 0) {
            ADD_FAILURE() << "forkpty failed";
            return result;
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        if (CollectChildOutput(pid, { { master, &result.out } }, std::chrono::steady_clock::now() + kDeadline,
                -1, {}, [&](std::string_view) { interact(result.out, master); }))
            ADD_FAILURE() << "the program did not end in time";
        result.status = reap(pid);
        if (echoRestored) {
            struct termios settings { };
            *echoRestored = ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO);
        }
        ::close(master);
        return result;
    }

    // The shell's part, in the child that owns the terminal: only calls that are safe after
    // a fork.
    [[noreturn]] static void RunAsForegroundJob(char** argv, char** envp)
    {
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTTOU, &ignore, nullptr);
        pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::tcsetpgrp(STDIN_FILENO, ::getpid());
            struct sigaction dfl { };
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGTTOU, &dfl, nullptr);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        if (job < 0)
            ::_exit(126);
        ::setpgid(job, job);
        ::tcsetpgrp(STDIN_FILENO, job);
        for (;;) {
            int wait = 0;
            if (::waitpid(job, &wait, WUNTRACED) < 0) {
                if (errno == EINTR)
                    continue;
                ::_exit(126);
            }
            if (!WIFSTOPPED(wait))
                ::_exit(ExitCode(wait));
            struct termios now { };
            ::tcgetattr(STDIN_FILENO, &now);
            const char* shown = (now.c_lflag & ECHO) ? "[stopped, echo on]\n" : "[stopped, echo off]\n";
            (void)!::write(STDOUT_FILENO, shown, std::strlen(shown));
            ::tcsetpgrp(STDIN_FILENO, job);
            ::kill(-job, SIGCONT);
        }
    }

    static int reap(pid_t pid)
    {
        RunResult ended;
        ReapChild(pid, ended);
        return ended.status;
    }

    // Whether any process still carries this test's scratch directory in its environment.
    bool ProcessOfThisTestAlive() const
    {
        std::string marker = "KILN_TEST_DIR=" + m_dir;
        for (int attempt = 0; attempt < 300; ++attempt) {
            bool found = false;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                std::ifstream environ(entry.path() / "environ", std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
                found = found || text.find(marker) != std::string::npos;
            }
            if (!found)
                return false;
            ::usleep(10000);
        }
        return true;
    }

    std::string headersArgs() const { return m_source; }

    std::string m_dir, m_root, m_source;
};

TEST_F(NoWindowTest, HelpVersionAndUnknownOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        { { "--help" }, 0, "Usage: kiln", "" },
        { { "--no-window", "--help" }, 0, "Usage: kiln", "" },
        { { "--version" }, 0, "kiln ", "" },
        { { "--no-window", "--bogus" }, 2, "", "kiln: unknown option --bogus" },
        { { "--download" }, 2, "", "kiln: --download is only for --no-window" },
        { { "--no-window", "--directory" }, 2, "", "kiln: --directory needs a value" },
        { { "--list-targets" }, 0, "TARGET ", "" },
        { { "--no-window", "--target" }, 2, "", "kiln: --target needs a value" },
        { { "--target=aarch64-linux" }, 2, "", "kiln: --target is only for --no-window" },
        { { "--set-up-base" }, 2, "", "kiln: --set-up-base is only for --no-window" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
        Result r = runWithPipes(k.args, "", Streams::Separate, false);
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(r.out.starts_with(k.out)) << r.out;
        EXPECT_TRUE(r.err.starts_with(k.err)) << r.err;
        // A usage error is one line and a pointer to the help, not the whole usage.
        if (k.status != 0) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, k.err + "\nTry 'kiln --help' for more information.\n");
        }
    }
    // The default target is marked in the list, and the help names the new options.
    EXPECT_NE(
        runWithPipes({ "--list-targets" }, "", Streams::Separate, false).out.find("\npowerpc-linux *  "),
        std::string::npos);
    std::string help = runWithPipes({ "--help" }, "", Streams::Separate, false).out;
    for (const char* option : { "--target CPU-OS", "--list-targets", "--set-up-base" })
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST_F(NoWindowTest, ARejectedFormPrintsTheAlertAndExitsTwo)
{
    struct Case {
        std::string input;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        { "\n", { "--directory", m_source, "--base-version", kVersion },
            "kiln: --password-stdin gave an empty line\n" },
        { "", { "--download" }, "kiln: --password-stdin gave an empty line\n" },
        { std::string(kSecret) + "\n", { "--download", "--base-version", "9.9.9" },
            "kiln: You must install FPC 9.9.9 before installing this version.\n" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        std::vector<std::string> args = { "--no-window", "--password-stdin" };
        args.insert(args.end(), k.args.begin(), k.args.end());
        Result r = runWithPipes(args, k.input, Streams::Separate, false);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.message);
    }

    // Without a terminal to ask on, the password must come from standard input.
    Result r = runWithPipes({ "--no-window", "--download" }, "typed\n", Streams::Separate, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kiln: there is no terminal to read the password from (use --password-stdin)\n");
}

TEST_F(NoWindowTest, AFinishedInstallExitsZeroAndShowsEachLineOnce)
{
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    std::vector<std::string> args = { "--no-window", "--password-stdin", "--copy-headers", "--directory",
        m_source, "--base-version", kVersion };
    std::map<std::string, std::string> asUser = { { "KILN_INSTALL_AS_UNPRIVILEGED", "1" } };
    // A line end of \r\n, as typed on some terminals, is a line end too.
    Result r = runWithPipes(args, std::string(kSecret) + "\r\nnot read\n", Streams::Separate, true, asUser);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("/usr/bin/php \"")) << r.out;
    EXPECT_NE(r.out.find(" -copy_headers --password=\"********\" --compiler_target=\"ppcppc\" "),
        std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nInstallation finished.\n")) << r.out;
    EXPECT_TRUE(fs::exists(m_root + "/usr/local/lib/fpc/" + kVersion + "/headers/fpc.h"));
    // Standard output alone carries the job's lines, so `| tee log` shows each once on the
    // terminal and once in the file.
    EXPECT_EQ(r.err, "");
    for (const std::string& text : { r.out, r.err })
        EXPECT_EQ(text.find("Zq7"), std::string::npos) << "the password was shown";

    Result merged = runWithPipes(args, std::string(kSecret) + "\n", Streams::Merged, true, asUser);
    EXPECT_EQ(merged.status, 0) << merged.out;
    EXPECT_EQ(Count(merged.out, "Installation finished."), 1) << merged.out;
    EXPECT_EQ(Count(merged.out, "--password="), 1) << merged.out;
    EXPECT_EQ(merged.out.find("Zq7"), std::string::npos);
}

// Refused before anything starts, with the same exit code as any form that is not accepted.
TEST_F(NoWindowTest, ACharacterTheCommandLineCannotCarryExitsTwo)
{
    if (!UnshareFlags())
        GTEST_SKIP() << "no private mount namespace can be made here";
    Result r = runWithPipes({ "--no-window", "--password-stdin", "--download", "--directory", m_dir + "/日本",
                                "--base-version", kVersion },
        std::string(kSecret) + "\n", Streams::Separate);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
        "kiln: --directory contains \"日\" (U+65E5), which cannot be passed to the install script: it "
        "takes "
        "only characters of Mac OS Roman.\n");
}

TEST_F(NoWindowTest, AFailedInstallExitsWithTheScriptsCode)
{
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    // Only the script looks into the base for a compiler to link to.
    Result r = runWithPipes({ "--no-window", "--password-stdin", "--base-version", kVersion,
                                "--symbolic-link", "--directory", m_source },
        std::string(kSecret) + "\n", Streams::Separate);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.rfind("\nInstallation failed: there is no compiler at "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// What the install script used to refuse once it had started is refused before: exit 2, as
// for any form that is not accepted, and nothing on standard output.
TEST_F(NoWindowTest, WhatTheFormCanKnowIsRefusedBeforeTheScriptStarts)
{
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        { { "--directory", m_source, "--base-version", kVersion },
            "kiln: no step was chosen: give at least one of --download, --install, --iphone, --symbolic-link "
            "and --copy-headers\n" },
        { { "--download", "--directory", m_dir + "/new", "--base-version", "" },
            "kiln: no base version was given: name the installed FPC to build on with --base-version (such "
            "as "
            "3.2.2)\n" },
        { { "--download", "--directory", m_dir + "/new", "--base-version", "../../.." },
            "kiln: --base-version \"../../..\" is not a version number (such as 3.2.2)\n" },
        { { "--copy-headers", "--directory", m_dir + "/root", "--base-version", kVersion },
            "kiln: --copy-headers needs the folder headers in " + m_dir + "/root, which is not there\n" },
        { { "--iphone", "--directory", m_source, "--base-version", kVersion },
            "kiln: --iphone needs the folder iphone/units in " + m_source + ", which is not there\n" },
        { { "--download", "--directory", m_dir + "/new", "--base-version", kVersion, "--target",
              "powerpc-linux", "--target=vax-vms" },
            "kiln: unknown target \"vax-vms\": kiln --list-targets lists the targets Kiln can install\n" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        std::vector<std::string> args = { "--no-window", "--password-stdin" };
        args.insert(args.end(), k.args.begin(), k.args.end());
        Result r = runWithPipes(args, std::string(kSecret) + "\n", Streams::Separate);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.message);
    }
}

// Standard output that cannot be written is named once at the end, and the exit code says
// so; the installation itself goes on. --help and --version too.
TEST_F(NoWindowTest, StandardOutputThatCannotBeWrittenIsReported)
{
    const std::string full = "kiln: standard output: " + std::string(std::strerror(ENOSPC)) + "\n";
    const std::string closed = "kiln: standard output: " + std::string(std::strerror(EBADF)) + "\n";
    for (const char* option : { "--help", "--version" }) {
        SCOPED_TRACE(option);
        EXPECT_EQ(runWithOutput({ option }, "", "/dev/full"), (std::pair<int, std::string>(1, full)));
        EXPECT_EQ(runWithOutput({ option }, "", ""), (std::pair<int, std::string>(1, closed)));
    }
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    std::vector<std::string> args = { "--no-window", "--password-stdin", "--copy-headers", "--directory",
        m_source, "--base-version", kVersion };
    std::string headers = m_root + "/usr/local/lib/fpc/" + kVersion + "/headers/fpc.h";
    for (const auto& [output, message] :
        { std::pair<std::string, std::string>("/dev/full", full), { "", closed } }) {
        SCOPED_TRACE(output.empty() ? "closed" : output);
        std::error_code ignored;
        fs::remove_all(m_root + "/usr/local/lib/fpc/" + kVersion + "/headers", ignored);
        EXPECT_EQ(runWithOutput(args, std::string(kSecret) + "\n", output, true),
            (std::pair<int, std::string>(1, message)));
        EXPECT_TRUE(fs::exists(headers)) << "the installation did not go on";
    }
}

// Ctrl-C, SIGTERM and SIGHUP during a step each cancel the install with an exit code of
// their own; the log's last line says it was cancelled, and the terminal gets its echo back.
TEST_F(NoWindowTest, CtrlCTermAndHangUpCancelTheInstallWithCodesOfTheirOwn)
{
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    struct Case {
        const char* name;
        int signal; // 0: Ctrl-C typed on the terminal
        int code;
    };
    for (const Case& c :
        { Case { "Ctrl-C", 0, 130 }, Case { "SIGTERM", SIGTERM, 143 }, Case { "SIGHUP", SIGHUP, 129 } }) {
        SCOPED_TRACE(c.name);
        bool typed = false, interrupted = false, echoRestored = false;
        Result r = runOnTerminal(
            { "--no-window", "--copy-headers", "--directory", m_source, "--base-version", kVersion },
            [&](const std::string& shown, int terminal) {
                if (!typed && shown.find("Password: ") != std::string::npos) {
                    typed = true;
                    std::string line = std::string(kSecret) + "\n";
                    (void)!::write(terminal, line.data(), line.size());
                }
                if (!typed || interrupted || shown.find("Step 1 of 1") == std::string::npos)
                    return;
                // The program leads the terminal's foreground group; a signal goes to it alone.
                if (c.signal == 0) {
                    interrupted = ::write(terminal, "\x03", 1) == 1;
                } else {
                    pid_t program = ::tcgetpgrp(terminal);
                    interrupted = program > 0 && ::kill(program, c.signal) == 0;
                }
            },
            { { "KILN_INSTALL_COPY_DELAY_MS", "20000" } }, &echoRestored);
        EXPECT_TRUE(interrupted) << r.out;
        EXPECT_EQ(r.status, c.code) << r.out;
        EXPECT_TRUE(echoRestored);
        EXPECT_EQ(r.out.find("Zq7"), std::string::npos) << "the password was shown: " << r.out;
        EXPECT_EQ(Count(r.out, "Step 1 of 1"), 1) << r.out;
        // The terminal itself echoes a typed Ctrl-C.
        EXPECT_TRUE(
            r.out.ends_with(c.signal ? "\nInstallation cancelled.\r\n" : "^CInstallation cancelled.\r\n"))
            << r.out;
        EXPECT_EQ(r.out.find("Installation finished."), std::string::npos);
    }
}

TEST_F(NoWindowTest, CtrlCAtThePasswordPromptRestoresTheTerminal)
{
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    bool interrupted = false, echoRestored = false;
    Result r = runOnTerminal(
        { "--no-window", "--download" },
        [&](const std::string& shown, int terminal) {
            if (!interrupted && shown.find("Password: ") != std::string::npos) {
                interrupted = true;
                (void)!::write(terminal, "Zq7\x03", 4);
            }
        },
        {}, &echoRestored);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(echoRestored);
    EXPECT_EQ(r.out.find("Zq7"), std::string::npos) << r.out;
}

TEST_F(NoWindowTest, CtrlZAndFgAtThePasswordPromptKeepTheTypingHidden)
{
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    enum { Prompted, Stopped, Typed } stage = Prompted;
    bool echoRestored = false;
    Result r = runOnTerminal(
        { "--no-window", "--copy-headers", "--directory", m_source, "--base-version", kVersion },
        [&](const std::string& shown, int terminal) {
            if (stage == Prompted && shown.find("Password: ") != std::string::npos) {
                stage = Stopped;
                // Ctrl-Z throws away what was typed before it.
                (void)!::write(terminal, "Zq7\x1a", 4);
            }
            std::size_t stop = shown.find("[stopped, ");
            if (stage == Stopped && stop != std::string::npos
                && shown.find("Password: ", stop) != std::string::npos) {
                stage = Typed;
                std::string line = std::string(kSecret) + "\n";
                (void)!::write(terminal, line.data(), line.size());
            }
        },
        { { "KILN_INSTALL_AS_UNPRIVILEGED", "1" } }, &echoRestored, true);
    EXPECT_EQ(stage, Typed) << r.out;
    EXPECT_NE(r.out.find("[stopped, echo on]"), std::string::npos)
        << "the terminal was not given back: " << r.out;
    // The sudo stand-in accepts only the whole password, typed after the job went on.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Installation finished."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Zq7"), std::string::npos) << "the password was shown: " << r.out;
    EXPECT_TRUE(echoRestored);
}

// What a scan of every process's command line and environment found.
struct ScanTally {
    long scans = 0; // processes read
    long needle = 0; // times the needle was seen
    long control = 0; // times the control text was seen
    char firstSeenIn[64] = {}; // the command name of the first process showing the needle
};

// Reads /proc/*/cmdline and /proc/*/environ of every other process in a loop, in a child
// of its own, until `stop` reports end of file, then writes its tally to `report`. The
// needle comes from a file, so the scanner holds it only in memory. The scanner keeps
// this test's rights: as root it reads more than another user could, never less.
[[noreturn]] void ScanProcessesUntilStopped(
    const std::string& needleFile, const std::string& control, int stop, int report)
{
    // Plain reads: a process may vanish while it is read, and nothing here may throw,
    // since this is a copy of the test process that must end by itself.
    auto readAll = [](const std::string& path) {
        std::string text;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, std::size_t(n));
        ::close(fd);
        return text;
    };
    ScanTally tally;
    try {
        const std::string needle = readAll(needleFile);
        const std::string self = std::to_string(::getpid());
        for (;;) {
            pollfd p { stop, POLLIN, 0 };
            if (::poll(&p, 1, 0) > 0)
                break;
            std::error_code error;
            for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
                std::string name = it->path().filename();
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self)
                    continue;
                std::string dir = "/proc/" + name;
                std::string text = readAll(dir + "/cmdline") + '\0' + readAll(dir + "/environ");
                ++tally.scans;
                tally.control += text.find(control) != std::string::npos;
                if (!needle.empty() && text.find(needle) != std::string::npos && tally.needle++ == 0)
                    readAll(dir + "/comm").copy(tally.firstSeenIn, sizeof tally.firstSeenIn - 1);
            }
        }
    } catch (...) {
        ::_exit(2);
    }
    (void)!::write(report, &tally, sizeof tally);
    ::_exit(0);
}

TEST_F(NoWindowTest, NoOtherProcessCanReadThePasswordWhileJobsStart)
{
    if (!UnshareFlags())
        GTEST_SKIP() << kNoNamespace;
    write(m_dir + "/needle", kSecret);
    // Only the install script's own argument vector holds this; seeing it proves the
    // scanner catches the script's processes while they run.
    const std::string control = "--directory=" + m_source;
    int stop[2], report[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    pid_t scanner = ::fork();
    if (scanner == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        ScanProcessesUntilStopped(m_dir + "/needle", control, stop[0], report[1]);
    }
    ::close(stop[0]);
    ::close(report[1]);
    ASSERT_GT(scanner, 0);

    // Through sudo too, so the password also travels to the privileged helper.
    std::vector<std::string> args = { "--no-window", "--password-stdin", "--copy-headers", "--directory",
        m_source, "--base-version", kVersion };
    int finished = 0;
    for (int run = 0; run < 20; ++run) {
        Result r = runWithPipes(args, std::string(kSecret) + "\n", Streams::Merged, true,
            { { "KILN_INSTALL_AS_UNPRIVILEGED", "1" } });
        finished += r.status == 0;
        EXPECT_EQ(r.status, 0) << r.out;
    }

    ::close(stop[1]);
    ScanTally tally;
    ssize_t got = ::read(report[0], &tally, sizeof tally);
    ::close(report[0]);
    EXPECT_EQ(reap(scanner), 0);
    ASSERT_EQ(got, ssize_t(sizeof tally));
    EXPECT_EQ(finished, 20);
    EXPECT_GT(tally.control, 0) << "the scanner never caught the install script running";
    EXPECT_EQ(tally.needle, 0) << "the password was readable in " << tally.needle << " of " << tally.scans
                               << " process reads, first in " << tally.firstSeenIn;
    std::printf("[ scan ] %ld process reads, %ld with the script's arguments, %ld with the password\n",
        tally.scans, tally.control, tally.needle);
}

} // namespace
