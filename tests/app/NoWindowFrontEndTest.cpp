#include "AppFixture.h"

#include "app/NoWindowFrontEnd.h"
#include "tests/support/MakeForksFail.h"
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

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

TEST(NoWindowFrontEnd, TheTerminalGetsNoControlOfAnyKind)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        { "plain text, é € 日本 😀\n", "plain text, é € 日本 😀\n" },
        { "a\tb\n", "a\tb\n" }, // tabs and line ends stay
        { "\x1b[31mred\x1b]0;title\x07", "\\033[31mred\\033]0;title\\a" },
        { "nul\0 del\x7f cr\r bs\b vt\v ff\f"s, "nul\\000 del\\177 cr\\r bs\\b vt\\v ff\\f" },
        { "\xc2\x9b"
          "31m",
            "\\u009B31m" }, // CSI as a C1 control
        { "\xc2\x9d"
          "0;x\xc2\x9c",
            "\\u009D0;x\\u009C" }, // OSC ... ST
        { "\xc2\x80 \xc2\x85 \xc2\x9f \xc2\xa0", "\\u0080 \\u0085 \\u009F \xc2\xa0" }, // U+00A0 is no control
        { "line\xe2\x80\xa8sep\xe2\x80\xa9para", "line\\u2028sep\\u2029para" },
        { "bad \xff\xfe \xc0\xaf \xed\xa0\x80 end\xe2\x82",
            "bad \\xff\\xfe \\xc0\\xaf \\xed\\xa0\\x80 end\\xe2\\x82" },
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(EscapeForTerminal(text), shown) << text;
}

struct ChildRun {
    int code = -1;
    std::string out, err;
};

enum class Output { Pipe, Full, ReadOnly };

// RunNoWindow in a child of the test, with `input` on its standard input and its standard
// output and error read here; `asNobody` gives up root first, where the test has it (false
// is returned in `ran` when it cannot).
ChildRun RunFrontEndInChild(const KilnOptions& options, const std::string& input,
    Output output = Output::Pipe, bool asNobody = false, bool* ran = nullptr)
{
    std::string interface = *files::PathForResource("MainWindow", "ui");
    RunOptions child;
    child.input = input;
    child.mergeErrors = false;
    child.deadline = std::chrono::seconds(60);
    if (output != Output::Pipe) {
        child.output = RunOptions::Output::File;
        child.outputFile = output == Output::Full ? "/dev/full" : "/dev/null";
        child.outputFlags = output == Output::Full ? O_WRONLY : O_RDONLY;
    }
    RunResult run = RunFunction(
        [&] {
            if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                return 11;
            return RunNoWindow(options, interface);
        },
        child);
    EXPECT_FALSE(run.timedOut) << "the front end did not end in time";
    if (ran)
        *ran = run.status != 11;
    return { run.status, std::move(run.output), std::move(run.errors) };
}

KilnOptions NoWindowOptions()
{
    KilnOptions options;
    options.mode = KilnOptions::Mode::NoWindow;
    options.passwordStdin = true;
    return options;
}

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
        std::string interface = *files::PathForResource("MainWindow", "ui");
        RunOptions child;
        child.input = "secret\n";
        child.deadline = std::chrono::seconds(60);
        RunResult run = RunFunction(
            [&] {
                if (fault == Fault::ForkFails && !MakeForksFail())
                    return 10;
                KilnOptions options = NoWindowOptions();
                options.download = true;
                options.baseVersion = kBaseVersion;
                return RunNoWindow(options, interface);
            },
            child);
        ASSERT_EQ(run.signal, 0) << run.output;
        if (run.status == 10) {
            EXPECT_EQ(fault, Fault::ForkFails);
            continue; // cannot give up root here to make the fork fail
        }
        EXPECT_EQ(run.status, 126) << run.output;
    }
}

// Everything the form can know is refused before the script starts: exit 2, one line on
// standard error that speaks of options, nothing on standard output.
TEST(NoWindowFrontEnd, RefusalsComeBeforeTheScriptInTheTerminalsWords)
{
    TempBundle bundle;
    std::string ran = bundle.path("ran");
    bundle.setScript("<?php\ntouch('" + ran + "');\necho \"Installation finished.\\n\";\n");
    std::string tree = bundle.path("tree");
    std::filesystem::create_directories(tree);
    std::string locked = bundle.path("locked");
    std::filesystem::create_directories(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    std::string file = bundle.path("file");
    TempBundle::write(file, "");
    // Besides the one base, the prefix itself and a path through it that leads back there.
    const std::string kWalkingVersion = std::string(kBaseVersion) + "/../" + kBaseVersion;
    SetInstallPathExistsFunction([&](const std::string& path) {
        if (path.starts_with(kBaseInstallationPrefix))
            return path == kBaseInstallationPrefix
                || path == kBaseInstallationPrefix + std::string(kBaseVersion)
                || path == kBaseInstallationPrefix + kWalkingVersion;
        return files::FileExistsAtPath(path);
    });
    struct Case {
        const char* name;
        std::function<void(KilnOptions&)> change;
        std::string input, message;
        bool asNobody = false;
    };
    const Case cases[] = {
        { "an empty password line", [](KilnOptions&) {}, "\n",
            "kiln: --password-stdin gave an empty line\n" },
        { "no password line at all", [](KilnOptions&) {}, "", "kiln: --password-stdin gave an empty line\n" },
        { "no step", [](KilnOptions& o) { o.symbolicLink = false; }, "pw\n",
            "kiln: no step was chosen: give at least one of --download, --install, --iphone, --symbolic-link "
            "and --copy-headers\n" },
        { "no base version", [](KilnOptions& o) { o.baseVersion = ""; }, "pw\n",
            "kiln: no base version was given: name the installed FPC to build on with --base-version (such "
            "as "
            "3.2.2)\n" },
        { "a base version that is no version name", [&](KilnOptions& o) { o.baseVersion = kWalkingVersion; },
            "pw\n",
            "kiln: --base-version \"" + kWalkingVersion + "\" is not a version number (such as 3.2.2)\n" },
        { "no iphone/units in the tree", [](KilnOptions& o) { o.iphone = true; }, "pw\n",
            "kiln: --iphone needs the folder iphone/units in " + tree + ", which is not there\n" },
        { "no headers in the tree", [](KilnOptions& o) { o.copyHeaders = true; }, "pw\n",
            "kiln: --copy-headers needs the folder headers in " + tree + ", which is not there\n" },
        { "a directory that is a file", [&](KilnOptions& o) { o.directory = file; }, "pw\n",
            "kiln: --directory " + file + " is not a directory\n" },
        { "a directory that cannot be read", [&](KilnOptions& o) { o.directory = locked; }, "pw\n",
            "kiln: --directory " + locked + " cannot be read: " + std::strerror(EACCES) + "\n", true },
        { "a directory that cannot be passed",
            [&](KilnOptions& o) {
                o.download = true;
                o.directory = tree + "/日本";
            },
            "pw\n",
            "kiln: --directory contains \"日\" (U+65E5), which cannot be passed to the install script: it "
            "takes only characters of Mac OS Roman.\n" },
        { "a directory that is not UTF-8", [&](KilnOptions& o) { o.directory = tree + "/\xff"; }, "",
            "kiln: the name given with --directory is not valid UTF-8, so it cannot be passed to the install "
            "script\n" },
        { "a base version that is not UTF-8", [](KilnOptions& o) { o.baseVersion = "3.2\xe9"; }, "",
            "kiln: the name given with --base-version is not valid UTF-8, so it cannot be passed to the "
            "install script\n" },
        { "a control character in a message reaches the terminal escaped",
            [&](KilnOptions& o) { o.directory = tree + "/\x1b[2J"; }, "pw\n",
            "kiln: the directory " + tree
                + "/\\033[2J can not be found: give an existing one with --directory, "
                  "or --download to fetch the sources into it\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KilnOptions options = NoWindowOptions();
        options.symbolicLink = true;
        options.directory = tree;
        options.baseVersion = kBaseVersion;
        c.change(options);
        bool asked = true;
        ChildRun run = RunFrontEndInChild(options, c.input, Output::Pipe, c.asNobody, &asked);
        if (!asked) {
            ADD_FAILURE() << "cannot give up root to find the folder unreadable";
            continue;
        }
        if (c.asNobody && ::geteuid() != 0 && ::access(locked.c_str(), R_OK) == 0)
            continue; // a user who may read anything without being root
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message);
        EXPECT_FALSE(std::filesystem::exists(ran)) << "the script ran";
    }
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// How a job that ran ends in the terminal: as the window shows it, and with what the
// terminal could not be told.
TEST(NoWindowFrontEnd, TheExitCodeSaysWhatTheWindowWouldShow)
{
    struct Case {
        const char* name;
        std::string script;
        Output output;
        int code;
        std::string err;
    };
    const std::string verdictFailed = "echo \"Installation failed: it broke.\\n\"; exit(0);";
    const Case cases[] = {
        { "finished", "echo \"Installation finished.\\n\";", Output::Pipe, 0, "" },
        { "no verdict, status 0", "echo \"done\\n\";", Output::Pipe, 0, "" },
        { "a failure said, status 0", verdictFailed, Output::Pipe, 1, "" },
        { "a failure said, status 3", "echo \"Installation failed: it broke.\\n\"; exit(3);", Output::Pipe, 3,
            "" },
        { "a failure then a finish", "echo \"Installation failed: x.\\nInstallation finished.\\n\";",
            Output::Pipe, 0, "" },
        { "stopped by a signal", "echo \"started\\n\"; flush(); exec('kill -9 ' . getmypid());", Output::Pipe,
            128 + 9, "kiln: the install script was stopped by signal 9\n" },
        { "output to a full disk", "echo \"Installation finished.\\n\";", Output::Full, 1,
            "kiln: standard output: " + std::string(std::strerror(ENOSPC)) + "\n" },
        { "output that cannot be written", "echo \"Installation finished.\\n\";", Output::ReadOnly, 1,
            "kiln: standard output: " + std::string(std::strerror(EBADF)) + "\n" },
        { "a failure to a full disk keeps its own code", "echo \"x\\n\"; exit(4);", Output::Full, 4,
            "kiln: standard output: " + std::string(std::strerror(ENOSPC)) + "\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempBundle bundle;
        std::string ran = bundle.path("ran");
        // Many lines, so the job goes on writing long after the first write failed.
        bundle.setScript("<?php\nfor ($i = 0; $i < 200; $i++) echo \"line $i\\n\";\nfile_put_contents('" + ran
            + "', 'end');\n" + c.script + "\n");
        KilnOptions options = NoWindowOptions();
        options.symbolicLink = true;
        options.directory = bundle.dir();
        options.baseVersion = kBaseVersion;
        ChildRun run = RunFrontEndInChild(options, "pw\n", c.output);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_EQ(run.err, c.err);
        if (c.output == Output::Pipe) {
            EXPECT_NE(run.out.find("\nline 199\n"), std::string::npos) << run.out;
        }
        EXPECT_TRUE(std::filesystem::exists(ran)) << "the job did not go on after its output failed";
    }
}

TEST(NoWindowFrontEnd, TheJobsLinesReachTheTerminalEscaped)
{
    TempBundle bundle;
    bundle.setScript("<?php\necho \"csi \\u{9b}2J osc \\u{9d}0;t\\u{9c} sep \\u{2028} esc \\x1b[2J\\n\";\n");
    KilnOptions options = NoWindowOptions();
    options.symbolicLink = true;
    options.directory = bundle.dir();
    options.baseVersion = kBaseVersion;
    ChildRun run = RunFrontEndInChild(options, "pw\n");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(
        run.out.find("\ncsi \\u009B2J osc \\u009D0;t\\u009C sep \\u2028 esc \\033[2J\n"), std::string::npos)
        << run.out;
    for (const char* raw : { "\xc2\x9b", "\xc2\x9d", "\xe2\x80\xa8", "\x1b" })
        EXPECT_EQ(run.out.find(raw), std::string::npos) << run.out;
}

} // namespace

namespace {

// A version with only Debian's package of it: the refusal names --set-up-base, which then
// sends the option word; --target names are checked as given, after the form's checks.
TEST(NoWindowFrontEnd, SetUpBaseAndTargetsFromTheOptions)
{
    TempBundle bundle;
    bundle.setScript("<?php\necho \"Installation finished.\\n\";\n");
    SetBaseInstallationsFunction([] {
        return std::vector<BaseInstallation> { { "3.2.2", "/usr/lib/x86_64-linux-gnu/fpc/3.2.2",
            BaseInstallation::Kind::Debian } };
    });
    struct Case {
        bool setUpBase;
        std::vector<std::string> targets;
        int code;
        std::string err, sent;
    };
    const Case cases[] = {
        { false, {}, 2,
            "kiln: You must install FPC 3.2.2 before installing this version. Debian's Free Pascal 3.2.2 is "
            "installed in /usr/lib/x86_64-linux-gnu/fpc/3.2.2; give --set-up-base to set up the base "
            "installation "
            "from it.\n",
            "" },
        { true, {}, 0, "", " -symbolic_link -set_up_base --password=\"********\" " },
        { true, { "powerpc-linux", "powerpc-linux" }, 0, "", "--directory=\"" + bundle.dir() + "\" \n" },
        { true, { "powerpc-linux", "vax-vms" }, 2,
            "kiln: unknown target \"vax-vms\": kiln --list-targets lists the targets Kiln can install\n",
            "" },
    };
    for (const Case& c : cases) {
        KilnOptions options = NoWindowOptions();
        options.symbolicLink = true;
        options.directory = bundle.dir();
        options.baseVersion = "3.2.2";
        options.setUpBase = c.setUpBase;
        options.targets = c.targets;
        ChildRun run = RunFrontEndInChild(options, "pw\n");
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(run.err, c.err);
        if (!c.sent.empty()) {
            EXPECT_NE(run.out.find(c.sent), std::string::npos) << run.out;
        }
    }
}

// Without --base-version the form keeps what the window starts with: the newest installed
// base that is a version name, or nothing when there is none.
TEST(NoWindowFrontEnd, TheBaseVersionStartsAtTheNewestInstalledBase)
{
    TempBundle bundle;
    bundle.setScript("<?php\necho \"Installation finished.\\n\";\n");
    SetInstallPathExistsFunction([](const std::string& path) {
        return path.starts_with(kBaseInstallationPrefix) || files::FileExistsAtPath(path);
    });
    struct Case {
        std::vector<std::string> installed;
        std::string given; // empty: not given
        std::string sent;
    };
    const Case cases[] = {
        { { "old 3.4", "3.2.2", "2.4.0" }, "", "3.2.2" },
        { { "3.2.2", "2.4.0" }, "2.4.0", "2.4.0" },
    };
    for (const Case& c : cases) {
        SetInstalledBaseVersionsFunction([&] { return c.installed; });
        KilnOptions options = NoWindowOptions();
        options.symbolicLink = true;
        options.directory = bundle.dir();
        if (!c.given.empty())
            options.baseVersion = c.given;
        ChildRun run = RunFrontEndInChild(options, "pw\n");
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find(" --base_version=\"" + c.sent + "\" "), std::string::npos) << run.out;
    }
    SetInstalledBaseVersionsFunction([] { return std::vector<std::string> { "old 3.4" }; });
    KilnOptions options = NoWindowOptions();
    options.symbolicLink = true;
    options.directory = bundle.dir();
    ChildRun run = RunFrontEndInChild(options, "pw\n");
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.starts_with("kiln: no base version was given")) << run.err;
}

} // namespace
