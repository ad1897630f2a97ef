// The controller and the install job on the headless backend, with real children of
// /usr/bin/php running small scripts from a scratch bundle.

#include "AppFixture.h"
#include "BuildLogFixture.h"

#include "app/InstallRequest.h"
#include "app/JobEndingBackend.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/support/MakeForksFail.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SecretScan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    // The LeakSanitizer runtime looks this function up by name and takes each line it returns as
    // one suppression; a leak whose stack passes through the named library is then not reported.
    // In a build without the sanitizer nothing calls it.
    return "leak:libfontconfig.so\n";
}

namespace {

// Each echo tries one rule of line splitting. The blank line, the line that is not UTF-8 and the
// line that starts with a NUL leave nothing in the log, CR LF ends one line, and a later NUL cuts
// the line there, so what remains is one, two, nul, three. The doubled backslashes leave the
// escapes to PHP, where \0 stays a single NUL because neither c nor a is an octal digit.
constexpr char kLinesScript[] = "<?php\n"
                                "echo \"one\\n\\n\";\n"
                                "echo \"two\\r\\n\";\n"
                                "echo \"bad \\xff\\xfe line\\n\";\n"
                                "echo \"nul\\0cut\\n\";\n"
                                "echo \"\\0after a leading NUL\\n\";\n"
                                "echo \"three\\n\";\n"
                                "exit(3);\n";

// Gives each test its own bundle, headless backend, loaded interface and controller. A test fills
// the form through the controller's controls, presses the button, and turns the event loop by hand
// until the job reaches the state it wants to look at. Nothing moves between those turns, so what
// is checked straight after a press is what the press itself did.
class ControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Counted before the interface is loaded, so that whatever the interface or a job opens
        // from here on has to be closed again by the time TearDown counts.
        m_fds = OpenFdCount();
        m_backend.setAlertHook({});
        std::string error;
        m_nib = m_backend.loadNib(
            ui::InterfaceFile::load(std::string(KILN_RESOURCES_DIR) + "/MainWindow.ui", error), error);
        ASSERT_TRUE(m_nib) << error;
        // The order matters: connecting ties the controls to the controller, and awakeFromNib then
        // works on them, setting the log's font and filling in the read-me that the first test
        // looks at.
        ASSERT_TRUE(ui::connectNib(*m_nib, c, error)) << error;
        c.awakeFromNib();
        // Keeps the scripts' lines out of the test program's own standard error. A test that
        // checks the echo turns it on for itself.
        SetInstallEcho(InstallEcho::Off);
    }

    void TearDown() override
    {
        // A test may end with its job still running, either because an assertion returned early or
        // because its script waits for a file nobody writes. Terminate has to leave the process
        // pointer null and the child reaped before it returns, since the loop is not turned again
        // before the two checks below.
        if (c.process)
            c.process->Terminate();
        EXPECT_EQ(c.process, nullptr);
        EXPECT_TRUE(NoChildrenLeft());
        // The echo and the hook are set through free functions, not on the controller, so they
        // would outlast this fixture and change the next test.
        SetInstallEcho(InstallEcho::StandardError);
        SetInstallJobEndedHook({});
        // Released by hand, because members are otherwise destroyed after TearDown, and the
        // interface could then still hold descriptors while they are counted.
        m_nib.reset();
        EXPECT_EQ(OpenFdCount(), m_fds) << "a descriptor was left open";
    }

    // Sets what the checks before a start ask for: a password, a directory that exists, an
    // installed base version and one ticked box. It unticks nothing, so a box that a test ticked
    // earlier stays ticked and adds its step to the command.
    void fillValidForm()
    {
        // One step, which asks nothing more of the form.
        c.symbolicLink->setState(ui::CheckBox::kOnState);
        c.password->setStringValue(kPassword);
        c.directory->setStringValue(m_bundle.dir());
        c.baseVersion->setStringValue(kBaseVersion);
    }

    void press() { c.installButton->performClick(); }

    // Turns the event loop until the controller has let go of its job. False means the wait was
    // given up with the job still there, so callers assert the result before they look at the log.
    bool waitForEnd()
    {
        return IterateUntil([&] { return c.process == nullptr; });
    }

    // Builds the command line expected in the log from the form as it stands now. Call it after
    // the last change to the form and before the press; a test that ticks another box has to ask
    // again. The password in it is masked.
    std::string displayForm()
    {
        InstallFormSnapshot snapshot = ReadInstallForm(c);
        // The path is a copy the caller owns, and CFRef releases it when the function returns.
        CFRef<CFStringRef> script = CopyInstallScriptPath();
        return CFStringCopyUTF8(InstallCommandDisplayForm(snapshot.form, script.get()).get()).value();
    }

    // The state between jobs. The status line is hidden here but not emptied: its last text can
    // still be read, and several tests do so after the job has ended.
    void expectIdle()
    {
        EXPECT_EQ(c.process, nullptr);
        EXPECT_EQ(c.installButton->title(), "Install");
        EXPECT_TRUE(c.chasingArrows->isHidden());
        EXPECT_FALSE(c.chasingArrows->isAnimating());
        EXPECT_TRUE(c.status->isHidden());
    }

    void expectRunning()
    {
        EXPECT_NE(c.process, nullptr);
        // The spinner and the bar exclude each other. With the bar hidden, or on show at 0, the
        // spinner must be visible and turning; with the bar at 0.5, say, it must be hidden and
        // stopped. Comparing both spinner properties with this one flag covers the two cases.
        EXPECT_EQ(c.installButton->title(), "Cancel");
        // One indicator says it runs: the spinner, until the bar shows real progress.
        bool barMoves = !c.jobProgress->isHidden() && c.jobProgress->fraction() > 0;
        EXPECT_EQ(c.chasingArrows->isHidden(), barMoves);
        EXPECT_EQ(c.chasingArrows->isAnimating(), !barMoves);
        EXPECT_FALSE(c.status->isHidden());
    }

    // Members are destroyed in reverse order, so the controller goes first, then the interface,
    // the backend and the bundle. Keep the controller last: it refers to controls that the others
    // own or serve.
    int m_fds = 0;
    TempBundle m_bundle;
    ui::HeadlessBackend m_backend;
    std::unique_ptr<ui::Nib> m_nib;
    TAppController c;
};

TEST_F(ControllerTest, WakesWithTheLogFontAndTheReadMeAndOpensIdle)
{
    EXPECT_EQ(c.log->font().points, kLogFontSize);
    EXPECT_FALSE(c.log->font().family.empty());
    EXPECT_NE(c.readme->string().find("Download sources"), std::string::npos);
    EXPECT_FALSE(c.log->isEditable());
    expectIdle();
}

TEST_F(ControllerTest, RejectedPressesShowTheMessageAndChangeNothing)
{
    m_bundle.setScript("<?php\n");
    struct Case {
        const char* password;
        std::string directory;
        int download;
        const char* baseVersion;
        const char* message;
    };
    // The cases follow the order of the checks. The first has every field wrong and still gets the
    // password message; each later one mends what stopped the one before. In the third, the ticked
    // download box lets the nonexistent folder pass, so version 9.9 is what stops it. An empty
    // version leaves two blanks in its message.
    const Case cases[] = {
        { "", "/nonexistent", 0, "9.9", "You must fill in the password field before installing." },
        { "x", "/nonexistent/dir", 0, kBaseVersion,
            "The specified directory can not be found. Choose a valid directory or check \"Download "
            "sources\" before installing." },
        { "x", "/nonexistent", 1, "9.9", "You must install FPC 9.9 before installing this version." },
        { "x", m_bundle.dir(), 0, "", "You must install FPC  before installing this version." },
        // Every field passes; no box is ticked.
        { "x", m_bundle.dir(), 0, kBaseVersion,
            "Check at least one of \"Download sources\", \"Install compiler\", \"Install iPhone headers\", "
            "\"Create symbolic link\" or \"Copy headers\" before installing." },
    };
    // Both start out filled, so that a rejected press which cleared them would show. Empty ones
    // would pass either way.
    c.log->setString("earlier log\n");
    c.status->setStringValue("earlier status");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        c.password->setStringValue(k.password);
        c.directory->setStringValue(k.directory);
        c.downloadSources->setState(k.download);
        c.baseVersion->setStringValue(k.baseVersion);
        // The backend keeps the alerts of the whole test, so each round compares with the count
        // just before its press.
        std::size_t alerts = m_backend.alerts().size();
        press();
        ASSERT_EQ(m_backend.alerts().size(), alerts + 1);
        EXPECT_EQ(m_backend.alerts().back(), k.message);
        expectIdle();
        EXPECT_EQ(c.log->string(), "earlier log\n");
        EXPECT_EQ(c.status->stringValue(), "earlier status");
    }
}

TEST_F(ControllerTest, AMissingScriptShowsAnAlertAndStartsNothing)
{
    m_bundle.removeScript();
    // The form passes its checks, which leaves the script's absence as the one thing that can stop
    // this press.
    fillValidForm();
    c.log->setString("earlier log\n");
    press();
    ASSERT_EQ(m_backend.alerts().size(), 1u);
    EXPECT_EQ(m_backend.alerts()[0], kInstallScriptMissingMessage);
    expectIdle();
    EXPECT_EQ(c.log->string(), "earlier log\n");
}

TEST_F(ControllerTest, AJobShowsTheMaskedLineThenEveryLineAndEndsIdle)
{
    m_bundle.setScript(kLinesScript);
    fillValidForm();
    std::string shown = displayForm();
    ASSERT_NE(shown.find("--password=\"********\" "), std::string::npos);

    int ends = 0;
    std::int16_t status = 0;
    bool launched = false;
    // The job is handed to the hook as it ends, so what the test needs is copied out here. The
    // second argument tells whether the program was started at all.
    SetInstallJobEndedHook([&](const TInstallProcess& job, bool started) {
        ++ends;
        status = job.ExitStatus;
        launched = started;
    });
    SetInstallEcho(InstallEcho::StandardError);
    testing::internal::CaptureStderr();
    press();
    EXPECT_TRUE(m_backend.alerts().empty());
    expectRunning();
    // The loop has not turned since the press, so no output can have been read yet: the log holds
    // the command line alone, and the status is empty.
    EXPECT_EQ(c.log->string(), shown);
    EXPECT_EQ(c.status->stringValue(), "");
    // The result is kept and asserted after the capture has been taken back. An assertion that
    // returned from here would leave standard error captured, and googletest aborts when a second
    // capture begins.
    bool ended = waitForEnd();
    std::string echoed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);

    expectIdle();
    EXPECT_EQ(c.log->string(), shown + "one\ntwo\nnul\nthree\n");
    EXPECT_EQ(c.status->stringValue(), "three");
    EXPECT_EQ(echoed, "one\ntwo\nnul\nthree\n");
    EXPECT_EQ(c.log->string().find(kPassword), std::string::npos);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(launched);
    // ExitStatus holds the status as wait reports it, with the exit code in the high byte: exit(3)
    // gives 3 * 256 = 768.
    EXPECT_EQ(status, 3 * 256);
}

TEST_F(ControllerTest, AFloodReachesTheLogAndTheEchoInOneGoAPoll)
{
    constexpr int kLines = 5000;
    m_bundle.setScript(
        "<?php\nfor ($i = 1; $i <= " + std::to_string(kLines) + "; $i++) echo \"line $i\\n\";\n");
    fillValidForm();
    std::string shown = displayForm();
    std::string expected;
    for (int i = 1; i <= kLines; ++i)
        expected += "line " + std::to_string(i) + "\n";
    int appends = 0;
    // Counts the appends the log control receives, not the lines in them. It is set before the
    // press, so the append of the command line is counted as well.
    ASSERT_TRUE(ui::setHeadlessTextAppendHook(c.log, [&](const std::string&) { ++appends; }));
    SetInstallEcho(InstallEcho::StandardError);
    testing::internal::CaptureStderr();
    press();
    bool ended = waitForEnd();
    std::string echoed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(c.log->string(), shown + expected);
    EXPECT_EQ(echoed, expected);
    EXPECT_EQ(c.status->stringValue(), "line " + std::to_string(kLines));
    // One append for the command line, then one for each poll that found lines: a few
    // polls at most while php writes, never one a line.
    EXPECT_GE(appends, 2);
    // For 5000 lines the bound is 250 appends, so on average more than 20 lines must arrive
    // together. One append a line would make 5001.
    EXPECT_LT(appends, kLines / 20);
}

TEST_F(ControllerTest, TheScriptGetsItsArgumentsAndThePasswordLineOnItsInput)
{
    // Reports its arguments and everything on its standard input, hex-encoded so any
    // byte survives the trip through the log; what it saw in its own /proc entries too.
    m_bundle.setScript(
        "<?php\n"
        "stream_set_blocking(STDIN, false);\n"
        "$in = '';\n"
        "for ($i = 0; $i < 500 && !str_contains($in, \"\\n\"); $i++) {\n"
        "    $in .= (string) fread(STDIN, 4096);\n"
        "    usleep(10000);\n"
        "}\n"
        "echo 'argv ', bin2hex(implode(\"\\0\", $argv)), \"\\n\";\n"
        "echo 'stdin ', bin2hex($in), \"\\n\";\n"
        "$proc = file_get_contents('/proc/self/cmdline') . file_get_contents('/proc/self/environ');\n"
        "echo 'proc ', bin2hex($proc), \"\\n\";\n");
    // The Cyrillic and Greek letters cannot be written in Mac OS Roman, which limits the command
    // line, and the quotes, the backslash and the blank would need escaping there. The password
    // can arrive unchanged because it travels on standard input, as UTF-8.
    const std::string password = "Пароль \"Ωμέγα\" \\ é€";
    const std::string directory = m_bundle.dir();
    c.password->setStringValue(password);
    c.directory->setStringValue(directory);
    c.baseVersion->setStringValue(kBaseVersion);
    c.copyHeaders->setState(ui::CheckBox::kOnState);
    // The script polls its input at most 500 times, 10 ms apart. If the password line did not
    // come, it would report what it had after about five seconds, and the comparison would fail
    // instead of the test hanging.
    press();
    ASSERT_TRUE(m_backend.alerts().empty());
    ASSERT_TRUE(waitForEnd());

    std::map<std::string, std::string> seen;
    std::istringstream log(c.log->string());
    for (std::string line; std::getline(log, line);) {
        // The script's reports are a word, a blank and hex digits. The command line at the top of
        // the log is told apart by its quotes and skipped; without that, its text would go to
        // stoi, which throws on what is not a number.
        std::size_t blank = line.find(' ');
        if (blank == std::string::npos || line.find('"') != std::string::npos)
            continue;
        std::string bytes;
        // Takes two digits at a time from behind the blank: "argv 2d63" becomes the bytes 2d and
        // 63, which are "-c". The bound leaves out a digit that has no partner.
        for (std::size_t i = blank + 1; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        seen[line.substr(0, blank)] = bytes;
    }
    // PHP's $argv starts with the script's own path. The separators are added as characters,
    // because the string literal "\0" would be taken as an empty string and add nothing.
    std::string args = m_bundle.scriptPath() + '\0' + "-copy_headers" + '\0' + "--password_stdin" + '\0'
        + "--compiler_target=ppcppc" + '\0' + "--base_version=" + kBaseVersion + '\0'
        + "--directory=" + directory;
    EXPECT_EQ(seen["argv"], args);
    EXPECT_EQ(seen["stdin"], password + "\n");
    // The vector exec gave the interpreter, argument zero included.
    ASSERT_TRUE(seen.count("proc"));
    // In cmdline a NUL follows every argument, the last one too, hence the one added at the end.
    // The test is for a beginning, since the environment was appended to the same report; the
    // search below covers both parts.
    EXPECT_TRUE(seen["proc"].starts_with(std::string("php") + '\0' + args + '\0')) << seen["proc"];
    EXPECT_EQ(seen["proc"].find("Пароль"), std::string::npos)
        << "the password is in the script's /proc entries";
}

// The password is in clear only where an owner wipes it: once the job has sent it and the
// field is cleared, this process holds no copy of it, freed memory included, for a core
// dump or a reader of its memory to find.
TEST_F(ControllerTest, NoCopyOfThePasswordOutlivesItsUse)
{
    static constexpr MaskedText kLongSecret(
        "Tr0ub4dor&3-and-a-long-tail/Vk2p-Qa9s-Lm4d-Xe7r-Hb1n-Cz8t-Wy3g-Pf6u"
        "/Ns5j-Ro0k-Di2q-Gv9w-Ju4h-Ea7m");
    // The allocator writes its own pointers over the start of a freed block.
    static const SecretScan scan(kLongSecret, 32);
    // Shows that the scan starts from nothing. Were the password in clear anywhere the scan looks,
    // the later counts of 1 and 0 would prove nothing about the field or the job.
    ASSERT_EQ(scan.count(), 0) << "the test itself holds the password in clear";
    std::string expected = m_bundle.path("expected");
    {
        // The block ends this copy before the next count, which allows for the field's copy alone.
        SecretString typed = Unmasked(kLongSecret);
        // The script compares its input with this file, so the script's text, which this process
        // also holds, need not contain the password. It is written with plain system calls because
        // a stream would pass the bytes through a buffer of its own and leave them in memory.
        int fd = ::open(expected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, typed.data(), typed.size()), ssize_t(typed.size()));
        ::close(fd);
        c.password->setSecretText(typed.view());
    }
    ASSERT_EQ(scan.count(), 1) << "the field should hold the one copy";
    m_bundle.setScript("<?php\n$line = fgets(STDIN);\n"
                       "echo $line === file_get_contents('"
        + expected + "') . \"\\n\" ? \"same\\n\" : \"differs\\n\";\n");
    // The form is filled field by field here: fillValidForm would put the ordinary test password
    // over the one being scanned for.
    c.symbolicLink->setState(ui::CheckBox::kOnState);
    c.directory->setStringValue(m_bundle.dir());
    c.baseVersion->setStringValue(kBaseVersion);
    press();
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(c.log->string().ends_with("\nsame\n")) << c.log->string();
    // The field still holds its text after a job, so one copy is right at this point. Clearing the
    // field must then bring the count to zero.
    EXPECT_EQ(scan.count(), 1) << "a copy outlived the job";
    c.password->setSecretText("");
    EXPECT_EQ(scan.count(), 0);
}

TEST_F(ControllerTest, OutputIsAppendedAtTheEndWhereverTheUserClicked)
{
    std::string go = m_bundle.path("go");
    m_bundle.setScript("<?php\necho \"first\\n\";\n" + WaitForFilePhp(go) + "echo \"second\\n\";\n");
    fillValidForm();
    std::string shown = displayForm();
    press();
    // The script now waits for the go file, so the click on the next line is certain to fall
    // between the two lines of output.
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "first"; }));
    c.log->setSelectedRange({ 4, 0 }); // a click inside the command line
    TempBundle::write(go, "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(c.log->string(), shown + "first\nsecond\n");
}

TEST_F(ControllerTest, ASecondPressCancelsBeforeItReturns)
{
    // No one writes this file, so the script cannot get past its wait and end by itself. An idle
    // controller after the second press can then only be the work of the cancel.
    std::string never = m_bundle.path("never");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(never) + "echo \"late\\n\";\n");
    fillValidForm();
    bool aborted = false;
    SetInstallJobEndedHook([&](const TInstallProcess& job, bool) { aborted = job.Aborted; });
    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    press();
    // Checked without turning the loop: the press has to finish the cancel, with the button, the
    // spinner and the process pointer put back, before it returns.
    expectIdle();
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(m_backend.alerts().empty());
    EXPECT_EQ(c.log->string().find("late"), std::string::npos);
}

// The button reads Cancel while the job runs, and it cancels whatever the form says by then:
// a field cleared since the start must not turn the press into an alert.
TEST_F(ControllerTest, APressDuringAJobCancelsItWithoutCheckingTheForm)
{
    std::string never = m_bundle.path("never");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(never) + "echo \"late\\n\";\n");
    // An idle controller would answer either change with an alert, the first for the empty
    // password and the second for a version that is not installed. fillValidForm mends both at the
    // start of each round.
    for (const char* change : { "password cleared", "base version gone" }) {
        SCOPED_TRACE(change);
        fillValidForm();
        press();
        ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
        if (std::string(change) == "password cleared")
            c.password->setStringValue("");
        else
            c.baseVersion->setStringValue("9.9.9");
        press();
        EXPECT_TRUE(m_backend.alerts().empty());
        expectIdle();
        // The hidden status line still reads "started" from the job that was cancelled. Emptied,
        // it cannot satisfy the next round's wait in place of the new script's output.
        c.status->setStringValue("");
    }
}

TEST_F(ControllerTest, TheFormIsLockedWhileAJobRuns)
{
    std::string go = m_bundle.path("go");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(go));
    fillValidForm();
    // Every control whose value goes into the command. The install button is left out, since it
    // has to stay usable as Cancel, and the folder button has its own check in a later test.
    std::vector<ui::Control*> form = { c.iPhoneHeaders, c.symbolicLink, c.downloadSources, c.installCompiler,
        c.copyHeaders, c.password, c.directory, c.baseVersion };
    for (ui::Control* control : form)
        EXPECT_TRUE(control->isEnabled());
    EXPECT_EQ(c.window->defaultButton(), c.installButton);

    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    for (ui::Control* control : form)
        EXPECT_FALSE(control->isEnabled());
    // A click on a locked box changes nothing; the button stays usable, but Enter in a
    // field no longer presses it.
    c.copyHeaders->performClick();
    EXPECT_EQ(c.copyHeaders->state(), ui::CheckBox::kOffState);
    EXPECT_TRUE(c.installButton->isEnabled());
    EXPECT_EQ(c.window->defaultButton(), nullptr);

    TempBundle::write(go, "");
    ASSERT_TRUE(waitForEnd());
    for (ui::Control* control : form)
        EXPECT_TRUE(control->isEnabled());
    EXPECT_EQ(c.window->defaultButton(), c.installButton);
}

// A directory or base version the command line cannot carry is refused before anything
// starts, instead of launching an empty line.
TEST_F(ControllerTest, AFieldWithACharacterTheLineCannotCarryIsRefused)
{
    m_bundle.setScript("<?php\necho \"ran\\n\";\n");
    fillValidForm();
    // With the download box ticked the directory need not exist. Otherwise the message that it
    // cannot be found would come first and the character check would not be reached.
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.directory->setStringValue("/home/user/日本");
    c.log->setString("earlier log\n");
    press();
    ASSERT_EQ(m_backend.alerts().size(), 1u);
    // The folder has two characters that Mac OS Roman lacks; the message names the first, with its
    // code point.
    EXPECT_EQ(m_backend.alerts()[0],
        "The directory contains \"日\" (U+65E5), which cannot be passed to the install script: it takes only "
        "characters of Mac OS Roman.");
    expectIdle();
    EXPECT_EQ(c.log->string(), "earlier log\n");
}

TEST_F(ControllerTest, ClosingTheWindowDuringAJobAsksFirst)
{
    std::string never = m_bundle.path("never");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(never));
    fillValidForm();
    // The hook below holds this by reference and answers at once, so setting it later changes the
    // answer to the next question: false is Continue, true is Stop.
    bool stop = false;
    int ends = 0;
    m_backend.setQuestionHook(
        [&](const ui::Question&, std::function<void(bool)> answered) { answered(stop); });

    // Idle, the window closes without a question.
    EXPECT_TRUE(c.window->windowShouldClose());
    EXPECT_TRUE(m_backend.questions().empty());

    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    // Kept to be compared: after Continue it must be the same job, not a new one started in its
    // place.
    TProcessUtils* job = c.process;
    c.window->performClose();
    ASSERT_EQ(m_backend.questions().size(), 1u);
    const ui::Question& asked = m_backend.questions()[0];
    EXPECT_EQ(asked.message, "Stop the installation?");
    EXPECT_EQ(asked.confirm, "Stop");
    EXPECT_EQ(asked.cancel, "Continue");
    EXPECT_FALSE(asked.detail.empty());
    EXPECT_EQ(c.process, job) << "Continue stopped the job";
    expectRunning();

    bool aborted = false;
    // Set after the first question has been answered, so the single end it counts belongs to the
    // second close.
    SetInstallJobEndedHook([&](const TInstallProcess& ended, bool) {
        aborted = ended.Aborted;
        ++ends;
    });
    stop = true;
    c.window->performClose();
    EXPECT_EQ(m_backend.questions().size(), 2u);
    expectIdle();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(ends, 1);
}

// The job's course shows on the bar beside the spinner; its end stays on show, with an icon
// for its kind, until the next job starts.
TEST_F(ControllerTest, TheBarFollowsTheStepsAndTheResultStaysUntilTheNextJob)
{
    std::string go = m_bundle.path("go");
    m_bundle.setScript("<?php\n"
                       "echo \"Plan:\\n  1. Copy\\n  2. Link\\n\";\n"
                       "echo \"Step 1 of 2: Copy\\n\";\n"
                       "echo \"Step 2 of 2: Link\\n\";\n"
        + WaitForFilePhp(go) + "echo \"Installation finished.\\n\";\n");
    fillValidForm();
    EXPECT_TRUE(c.jobProgress->isHidden());
    EXPECT_TRUE(c.result->isHidden());
    press();
    EXPECT_TRUE(c.jobProgress->isHidden()) << "a bar before the script has said what it will do";
    ASSERT_TRUE(IterateUntil([&] { return c.jobProgress->text() == "Step 2 of 2: Link"; }));
    EXPECT_FALSE(c.jobProgress->isHidden());
    // Half of it done, and the clock moves it on, but not to the end.
    EXPECT_GE(c.jobProgress->fraction(), 0.5);
    EXPECT_LT(c.jobProgress->fraction(), 1.0);
    EXPECT_TRUE(c.result->isHidden());
    expectRunning();
    TempBundle::write(go, "");
    ASSERT_TRUE(waitForEnd());
    expectIdle();
    EXPECT_TRUE(c.jobProgress->isHidden());
    EXPECT_FALSE(c.result->isHidden());
    EXPECT_FALSE(c.resultIcon->isHidden());
    EXPECT_EQ(c.result->stringValue(), "Installation finished.");
    EXPECT_EQ(c.resultIcon->iconName(), "emblem-ok-symbolic");

    struct Case {
        const char* name;
        std::string script;
        bool cancel;
        std::string text, icon;
    };
    // A verdict line from the script is shown as it is. Without one the result is made from the
    // exit status, here 4. The last script would wait for ever, so its result comes from the
    // cancel. None of the three changes the form, which stays valid from the first job.
    const Case cases[] = {
        { "the script's failure", "echo \"Installation failed: no step was chosen.\\n\"; exit(1);", false,
            "Installation failed: no step was chosen.", "dialog-error-symbolic" },
        { "an end without a verdict", "exit(4);", false,
            "Installation failed: the install script ended with status 4.", "dialog-error-symbolic" },
        { "a cancel", "echo \"started\\n\";\n" + WaitForFilePhp(m_bundle.path("never")), true,
            "Installation cancelled.", "process-stop-symbolic" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        m_bundle.setScript("<?php\n" + k.script + "\n");
        press();
        EXPECT_TRUE(c.result->isHidden()) << "the last job's result outlived the next start";
        EXPECT_TRUE(c.resultIcon->isHidden());
        if (k.cancel) {
            ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
            press();
        }
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(c.result->stringValue(), k.text);
        EXPECT_EQ(c.resultIcon->iconName(), k.icon);
        // Only a cancel adds to the log: the script writes its own verdict.
        EXPECT_EQ(c.log->string().ends_with("\n" + k.text + "\n"),
            k.cancel || k.text.find("no step") != std::string::npos)
            << c.log->string();
    }
}

// A real build's log replayed through the job as fast as the script can print it: the bar
// only moves on, the spinner gives way to it, the result says where the compiler went, and
// the run is kept as the record the next run of the same job tells its time left by.
TEST_F(ControllerTest, ARecordedBuildThroughTheJobMovesTheBarOnAndIsKeptForTheNextRun)
{
    std::vector<RecordedLine> log = ReadBuildLog(BuildLogPath());
    ASSERT_GT(log.size(), 2000u);
    // Halfway through the recorded time the script waits, so the bar can be read there.
    std::size_t half = 0;
    // Finds the first line at or after half of the recorded time. The line before it is the last
    // one the script prints before it waits, which is why the loop below looks for the text at
    // half - 1.
    while (log[half].seconds < log.back().seconds / 2)
        ++half;
    std::string go = m_bundle.path("go");
    m_bundle.setScript("<?php\n$lines = gzfile('" + BuildLogPath()
        + "');\n"
          "foreach ($lines as $i => $line) {\n"
          "  if ($i == "
        + std::to_string(half) + ") {\n" + WaitForFilePhp(go)
        + "  }\n"
          "  echo substr($line, strpos($line, \"\\t\") + 1);\n"
          "}\n");
    fillValidForm();
    std::string records = m_bundle.path("timings");
    // The same job runs twice. The first run finds no record and must not say how long is left;
    // the second finds the timeline saved at the end of the first round and must say so.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The first run's go file would let the second run through without stopping, and there
        // would be no halfway point to read.
        std::filesystem::remove(go);
        std::vector<double> shown;
        bool spinnerBesideAMovingBar = false;
        // Called on each turn of the loop while the bar is on show, it notes every new fraction it
        // sees. Values that repeat are dropped; one that fell back would be kept and break the
        // sorted order checked at the end. The first visit stores a value, so back() has one to
        // return.
        auto watch = [&] {
            if (!c.jobProgress->isHidden()) {
                if (shown.empty() || shown.back() != c.jobProgress->fraction())
                    shown.push_back(c.jobProgress->fraction());
                spinnerBesideAMovingBar
                    = spinnerBesideAMovingBar || (shown.back() > 0 && c.chasingArrows->isAnimating());
            }
        };
        press();
        ASSERT_TRUE(IterateUntil([&] {
            watch();
            return c.status->stringValue() == log[half - 1].text;
        }));
        Settle(std::chrono::milliseconds(50));
        watch();
        // At full speed the bar knows only what the lines say: the packages at fpmake's count.
        EXPECT_NEAR(c.jobProgress->fraction(), 0.5, 0.15);
        EXPECT_EQ(c.jobProgress->text().find("Step 1 of 3: Building packages: "), 0u)
            << c.jobProgress->text();
        EXPECT_EQ(c.jobProgress->text().find(" left") != std::string::npos, run == 2)
            << "only a timed job can say how long it has left: " << c.jobProgress->text();
        TempBundle::write(go, "");
        ASSERT_TRUE(IterateUntil([&] {
            watch();
            return c.process == nullptr;
        }));
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_FALSE(spinnerBesideAMovingBar);
        EXPECT_EQ(c.result->stringValue(), "Installation finished.");
        EXPECT_FALSE(c.resultDetail->isHidden());
        EXPECT_EQ(c.resultDetail->stringValue(),
            "ppcppc is installed in /usr/local/lib/fpc/3.2.2 \u2014 try: fpc -Ppowerpc -Tlinux hello.pas");
        ASSERT_TRUE(std::filesystem::is_directory(records));
        std::vector<std::filesystem::path> kept(std::filesystem::directory_iterator(records), {});
        // This holds after the second run too: the same folder and steps give the same key, so the
        // record is replaced and not joined by another.
        ASSERT_EQ(kept.size(), 1u) << "one record per job";
        std::string key = kept[0].filename().string();
        std::optional<JobTimeline> record = LoadJobTimeline(key);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->steps, 3);
        EXPECT_EQ(record->packages, 117);
        // The next run is measured against the build as it went at its own pace.
        JobProgress paced;
        for (const RecordedLine& line : log)
            paced.Feed(line.text, line.seconds);
        ASSERT_TRUE(SaveJobTimeline(key, paced.timeline()));
    }
}

// A record is kept whole or not at all, and what is not one is none.
TEST(JobTimings, RecordsAreReadBackAndWhatIsNotOneIsRefused)
{
    // A record that keeps every rule: positions move forward, the times 0, 30.5 and 80 rise and
    // stay within the total of 82.25, and no step is past the plan's 2. Each entry in the table
    // below spoils one of these or the form of the text.
    JobTimeline t { { { { 1, 0, 0, 0 }, 0.0 }, { { 1, JobPosition::Packages, 43, 2 }, 30.5 },
                        { { 2, 0, 0, 0 }, 80.0 } },
        82.25, 2, 117 };
    std::string text = JobTimelineText(t);
    EXPECT_EQ(ParseJobTimeline(text), t);
    // Changes the first place where the text is found. Should the format change so that it is not
    // found, replace throws out_of_range, and the test fails instead of trying an unchanged
    // record. Turning 80.000 into 10.000, for example, puts the third point before the second at
    // 30.5.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::pair<const char*, std::string> refused[] = {
        { "empty", "" },
        { "another header", with("timeline 1", "timeline 2") },
        { "a step past the plan", with("2 0 0 0 80.000", "3 0 0 0 80.000") },
        { "a position before the last", with("2 0 0 0 80.000", "1 0 0 0 80.000") },
        { "time that goes back", with("80.000", "10.000") },
        { "time past the end", with("80.000", "90.000") },
        { "not a number", with("30.500", "nan") },
        { "a word too many", with("30.500", "30.500 x") },
        { "no points", text.substr(0, text.find("1 0 0 0")) },
        { "a percentage past 100", with("43 2", "430 2") },
    };
    for (const auto& [name, bad] : refused)
        EXPECT_FALSE(ParseJobTimeline(bad)) << name;

    TempBundle bundle;
    std::string key = JobTimingKey("/src/fpc", { "Build", "Check" });
    // The steps' names must stay apart in the key: run together, "Build" and "Check" would read
    // the same as the single step "BuildCheck", and two jobs would share one record.
    EXPECT_NE(key, JobTimingKey("/src/fpc", { "BuildCheck" }));
    EXPECT_NE(key, JobTimingKey("/src/fpc2", { "Build", "Check" }));
    EXPECT_FALSE(LoadJobTimeline(key));
    ASSERT_TRUE(SaveJobTimeline(key, t));
    EXPECT_EQ(LoadJobTimeline(key), t);
    // Only the record is left, private to the user.
    std::vector<std::string> names;
    // Lists the whole folder, so a temporary file left behind by the save would show up as a
    // second name.
    for (const auto& entry : std::filesystem::directory_iterator(JobTimingsFolder()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string> { key }));
    EXPECT_EQ(std::filesystem::status(JobTimingsFolder()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    // 2 << 20 is 2,097,152, so the good record is overwritten with two mebibytes of digits under
    // the same name. Loading must answer that there is no record.
    TempBundle::write(JobTimingsFolder() + "/" + key, std::string(2 << 20, '1'));
    EXPECT_FALSE(LoadJobTimeline(key)) << "a huge file";
}

TEST_F(ControllerTest, TheMenuCommandsAndTheirShortcutsReachTheWindow)
{
    EXPECT_TRUE(c.window->performAction("about"));
    EXPECT_TRUE(c.window->performAction("show-help-overlay"));
    EXPECT_EQ(m_backend.panels(), (std::vector<std::string> { "about", "shortcuts" }));
    EXPECT_FALSE(c.window->performAction("no-such-action"));

    // Ctrl+W and Ctrl+Q close the window, asking first while a job runs.
    std::string never = m_bundle.path("never");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(never));
    fillValidForm();
    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    // No question hook is set in this test. Each action has to ask once, and the job must still be
    // running after both; TearDown ends it.
    for (const char* action : { "close", "quit" })
        EXPECT_TRUE(c.window->performAction(action));
    EXPECT_EQ(m_backend.questions().size(), 2u);
    expectRunning();
}

TEST_F(ControllerTest, SaveLogWritesTheLogWhereTheUserChose)
{
    c.log->setString("/usr/bin/php ...\nInstallation finished.\n");
    std::optional<std::string> chosen = m_bundle.path("saved.log");
    std::vector<ui::FilePanel> asked;
    // The hook returns whatever chosen holds at the time, so the test changes the user's answer by
    // assigning to it: a path, then one in a folder that does not exist, then nothing, which
    // stands for a cancelled panel.
    m_backend.setFilePanelHook([&](const ui::FilePanel& panel) {
        asked.push_back(panel);
        return chosen;
    });
    ASSERT_TRUE(c.window->performAction("save-log"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, ui::FilePanel::Kind::SaveFile);
    EXPECT_EQ(asked[0].initialName, "kiln.log");
    std::ifstream saved(*chosen);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), c.log->string());
    EXPECT_TRUE(m_backend.alerts().empty());

    // A place that cannot be written is named in an alert; a cancel writes nothing.
    chosen = m_bundle.path("no-such-folder/saved.log");
    c.window->performAction("save-log");
    ASSERT_EQ(m_backend.alerts().size(), 1u);
    EXPECT_EQ(
        m_backend.alerts()[0], "The log could not be saved to " + *chosen + ": No such file or directory.");
    chosen.reset();
    c.window->performAction("save-log");
    EXPECT_EQ(m_backend.alerts().size(), 1u);
}

TEST_F(ControllerTest, TheFolderButtonFillsTheDirectoryAndIsLockedDuringAJob)
{
    std::vector<ui::FilePanel> asked;
    m_backend.setFilePanelHook([&](const ui::FilePanel& panel) {
        asked.push_back(panel);
        return std::optional<std::string>("/home/user/src/fpc");
    });
    c.directory->setStringValue(m_bundle.dir());
    c.chooseDirectory->performClick();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, ui::FilePanel::Kind::ChooseFolder);
    EXPECT_EQ(asked[0].initialFolder, m_bundle.dir()) << "the panel should open where the field points";
    EXPECT_EQ(c.directory->stringValue(), "/home/user/src/fpc");

    std::string never = m_bundle.path("never");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(never));
    // Puts the bundle's folder back into the field. If the click on the locked button got through,
    // the hook's path would replace it, and the last check would see that.
    fillValidForm();
    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    EXPECT_FALSE(c.chooseDirectory->isEnabled());
    c.chooseDirectory->performClick();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(c.directory->stringValue(), m_bundle.dir());
}

TEST_F(ControllerTest, BaseVersionOffersTheInstalledVersions)
{
    EXPECT_EQ(c.baseVersion->suggestions(), (std::vector<std::string> { kBaseVersion }));
    // Read again after a job, which may have installed one.
    SetInstalledBaseVersionsFunction([] { return std::vector<std::string> { "3.2.2", kBaseVersion }; });
    m_bundle.setScript("<?php\necho \"Installation finished.\\n\";\n");
    fillValidForm();
    press();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(c.baseVersion->suggestions(), (std::vector<std::string> { "3.2.2", kBaseVersion }));

    // Installations outside the prefix follow the bases, each saying where it lives.
    SetBaseInstallationsFunction([] {
        return std::vector<BaseInstallation> { { "3.3.1", "/home/u/fpc/lib/fpc/3.3.1",
                                                   BaseInstallation::Kind::Own },
            { "3.2.2", "/usr/local/lib/fpc/3.2.2", BaseInstallation::Kind::Local },
            { "3.2.2", "/usr/lib/x86_64-linux-gnu/fpc/3.2.2", BaseInstallation::Kind::Debian } };
    });
    c.RefreshBaseVersions();
    // Three installations are given and two are added. The local 3.2.2 is the one already listed
    // from the prefix; Debian's 3.2.2 lives elsewhere and is listed as well. The same version then
    // stands there twice, and the details, which follow the same order, tell the two apart.
    EXPECT_EQ(
        c.baseVersion->suggestions(), (std::vector<std::string> { "3.2.2", kBaseVersion, "3.3.1", "3.2.2" }));
    EXPECT_EQ(c.baseVersion->suggestionDetails(),
        (std::vector<std::string> { "/usr/local/lib/fpc/3.2.2", "/usr/local/lib/fpc/2.4.0",
            "your own, /home/u/fpc/lib/fpc/3.3.1",
            "Debian's package, /usr/lib/x86_64-linux-gnu/fpc/3.2.2" }));
}

// A version with no base but Debian's package of it: the alert offers Set Up Base, whose
// press checks the form again with the base set up first, and starts.
TEST_F(ControllerTest, SetUpBaseInTheAlertStartsTheJobThatSetsUpTheBase)
{
    SetBaseInstallationsFunction([] {
        return std::vector<BaseInstallation> { { "3.2.2", "/usr/lib/x86_64-linux-gnu/fpc/3.2.2",
            BaseInstallation::Kind::Debian } };
    });
    m_bundle.setScript("<?php\necho \"Installation finished.\\n\";\n");
    bool answer = false;
    m_backend.setQuestionHook(
        [&](const ui::Question&, std::function<void(bool)> answered) { answered(answer); });
    fillValidForm();
    c.baseVersion->setStringValue("3.2.2");
    const std::string body
        = "You must install FPC 3.2.2 before installing this version. Debian's Free Pascal "
          "3.2.2 is installed in /usr/lib/x86_64-linux-gnu/fpc/3.2.2; Set Up Base sets up the "
          "base installation from it.";
    // The offer is refused first and must start nothing, then accepted, and the job must be there
    // as soon as the press returns. The form is not touched in between, so the answer alone makes
    // the difference.
    for (bool accept : { false, true }) {
        answer = accept;
        std::size_t asked = m_backend.questions().size();
        press();
        ASSERT_EQ(m_backend.questions().size(), asked + 1);
        const ui::Question& offer = m_backend.questions().back();
        EXPECT_EQ(offer.message, "Cannot Install");
        EXPECT_EQ(offer.detail, body);
        EXPECT_EQ(offer.confirm, "Set Up Base");
        EXPECT_EQ(offer.cancel, "OK");
        EXPECT_EQ(offer.confirmLook, ui::Question::Look::Suggested);
        EXPECT_EQ(c.process != nullptr, accept) << accept;
    }
    ASSERT_TRUE(waitForEnd());
    // The set-up shows as an option of its own between the chosen step and the masked password.
    // The blanks around the text make sure that whole arguments are matched.
    EXPECT_NE(
        c.log->string().find(" -symbolic_link -set_up_base --password=\"********\" "), std::string::npos)
        << c.log->string();
    EXPECT_TRUE(m_backend.alerts().empty());

    // A later press starts as it did: the set-up was for that one press.
    std::size_t asked = m_backend.questions().size();
    answer = false;
    press();
    EXPECT_EQ(m_backend.questions().size(), asked + 1);
    EXPECT_EQ(c.process, nullptr);
}

TEST(InstalledBaseVersions, FoldersOnlyNewestFirst)
{
    TempBundle bundle;
    std::string prefix = bundle.path("fpc");
    for (const char* name : { "2.6.0", "3.0.4", "3.2.2", "10.0", "2.2.4" })
        std::filesystem::create_directories(prefix + "/" + name);
    TempBundle::write(prefix + "/9.9-not-a-folder", "");
    // Versions are compared number by number: 10.0 comes first because 10 is more than 3, whereas
    // sorted as text it would come last. The plain file is left out, and a prefix that does not
    // exist gives an empty list, not an error.
    EXPECT_EQ(InstalledBaseVersions(prefix),
        (std::vector<std::string> { "10.0", "3.2.2", "3.0.4", "2.6.0", "2.2.4" }));
    EXPECT_TRUE(InstalledBaseVersions(bundle.path("missing")).empty());
}

TEST_F(ControllerTest, ASecondJobClearsTheFirstJobsLog)
{
    m_bundle.setScript("<?php\necho \"first job\\n\";\n");
    fillValidForm();
    press();
    ASSERT_TRUE(waitForEnd());
    ASSERT_NE(c.log->string().find("first job"), std::string::npos);

    m_bundle.setScript("<?php\necho \"second job\\n\";\n");
    // Makes the second command line differ from the first, so a log that kept the old line could
    // not pass for the new one.
    c.installCompiler->setState(ui::CheckBox::kOnState);
    std::string shown = displayForm();
    press();
    EXPECT_EQ(c.log->string(), shown);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(c.log->string(), shown + "second job\n");
}

// The fork is made to fail in a child of the test.
TEST_F(ControllerTest, ALaunchFailureStaysRunningUntilTheNextLoopPass)
{
    m_bundle.setScript("<?php\necho \"never\\n\";\n");
    fillValidForm();
    std::string shown = displayForm();
    RunOptions child;
    child.deadline = std::chrono::seconds(60);
    // What fails inside the child would not reach this process's test results, so the function
    // returns a number for the first check that failed, and the parent turns it into a message. 10
    // is kept for a system where the fork cannot be made to fail.
    RunResult run = RunFunction(
        [&] {
            if (!MakeForksFail())
                return 10;
            // Starts as true, so a hook that is not called, or that reports a start, both come out
            // as code 4.
            bool launched = true;
            SetInstallJobEndedHook([&](const TInstallProcess&, bool started) { launched = started; });
            press();
            // Read before the loop turns. The failed launch must look like any running job at this
            // moment, with the command line in the log; its end is reported from the loop.
            bool running = c.process != nullptr && c.installButton->title() == "Cancel"
                && !c.chasingArrows->isHidden() && c.log->string() == shown;
            bool cleared = IterateUntil([&] { return c.process == nullptr; }, std::chrono::seconds(10));
            bool idle = c.installButton->title() == "Install" && c.chasingArrows->isHidden()
                && c.status->isHidden();
            return !running ? 1 : !cleared ? 2 : !idle ? 3 : launched ? 4 : c.log->string() != shown ? 5 : 0;
        },
        child);
    ASSERT_EQ(run.signal, 0) << run.output;
    if (run.status == 10)
        GTEST_SKIP() << "cannot give up root to make the fork fail";
    EXPECT_EQ(run.status, 0) << "1 not running, 2 never ended, 3 not idle, 4 reported as launched, "
                                "5 the log lost the command line\n"
                             << run.output;
}

} // namespace

namespace {

// Closing the window while a job runs: the job is cancelled while its controls still
// exist, and its child is reaped before the application returns.
TEST(JobEndingBackend, ClosingTheWindowMidJobCancelsItAndReapsTheChild)
{
    TempBundle bundle;
    bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(bundle.path("never")));
    ui::HeadlessBackend headless;
    TAppController* controller = nullptr;
    int ends = 0;
    bool aborted = false;
    SetInstallJobEndedHook([&](const TInstallProcess& job, bool) {
        ++ends;
        aborted = job.Aborted;
    });
    SetInstallEcho(InstallEcho::Off);
    guint watch = 0;
    // GLib's callback is a plain function with one data pointer, so it cannot capture and gets
    // both objects through this pair. It holds the address of the controller pointer because the
    // controller does not exist yet. The pair is a local of the test and outlives the call that
    // runs the loop.
    std::pair<TAppController**, ui::Backend*> context { &controller, &headless };
    int result = RunInstallerInterface(
        headless, *files::PathForResource("MainWindow", "ui"), controller, [&](ui::Controller&, ui::Nib&) {
            controller->password->setStringValue(kPassword);
            // With this box ticked the directory may be left as it is: a download does not need
            // the folder to exist beforehand.
            controller->downloadSources->setState(ui::CheckBox::kOnState);
            controller->baseVersion->setStringValue(kBaseVersion);
            controller->installButton->performClick();
            // The loop belongs to the interface here, so the test cannot turn it itself. A timer
            // looks every 5 ms for the script's first line, which shows that the child is really
            // running, then quits and removes itself.
            watch = g_timeout_add(
                5,
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<std::pair<TAppController**, ui::Backend*>*>(data);
                    if ((*self->first)->status->stringValue() != "started")
                        return G_SOURCE_CONTINUE;
                    self->second->quit();
                    return G_SOURCE_REMOVE;
                },
                &context);
        });
    EXPECT_EQ(controller, nullptr) << "the controller is gone with the interface";
    // The hook refers to this test's local variables, so it is taken away before they go out of
    // scope.
    SetInstallJobEndedHook({});
    SetInstallEcho(InstallEcho::StandardError);
    EXPECT_EQ(result, 0);
    EXPECT_NE(watch, 0u);
    // Exactly one end: quitting cancels the job, and taking the interface down afterwards must not
    // report it a second time.
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(ProcessReaperPending(), 0u);
    EXPECT_TRUE(NoChildrenLeft());
}

} // namespace
