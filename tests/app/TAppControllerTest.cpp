// The controller and the install job on the headless backend, with real children of
// /usr/bin/php running small scripts from a scratch bundle.

#include "AppFixture.h"

#include "app/InstallRequest.h"
#include "app/JobEndingBackend.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/HeadlessBackend.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <memory>

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr char kLinesScript[] = "<?php\n"
                                "echo \"one\\n\\n\";\n"
                                "echo \"two\\r\\n\";\n"
                                "echo \"bad \\xff\\xfe line\\n\";\n"
                                "echo \"three\\n\";\n"
                                "exit(3);\n";

class ControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_fds = openFdCount();
        m_backend.setAlertHook({});
        std::string error;
        m_nib = m_backend.loadNib(
            ui::InterfaceFile::load(std::string(KILN_RESOURCES_DIR) + "/MainWindow.ui", error), error);
        ASSERT_TRUE(m_nib) << error;
        ASSERT_TRUE(ui::connectNib(*m_nib, c, error)) << error;
        c.awakeFromNib();
        SetInstallEcho(InstallEcho::Off);
    }

    void TearDown() override
    {
        if (c.process)
            c.process->Terminate();
        EXPECT_EQ(c.process, nullptr);
        EXPECT_TRUE(NoChildrenLeft());
        SetInstallEcho(InstallEcho::StandardError);
        SetInstallJobEndedHook({});
        m_nib.reset();
        EXPECT_EQ(openFdCount(), m_fds) << "a descriptor was left open";
    }

    void fillValidForm()
    {
        c.password->setStringValue(kPassword);
        c.directory->setStringValue(m_bundle.dir());
        c.baseVersion->setStringValue(kBaseVersion);
    }

    void press() { c.installButton->performClick(); }

    bool waitForEnd()
    {
        return IterateUntil([&] { return c.process == nullptr; });
    }

    std::string displayForm()
    {
        InstallFormSnapshot snapshot = ReadInstallForm(c);
        CFRef<CFStringRef> script = CopyInstallScriptPath();
        auto line = BuildInstallCommandLine(snapshot.form, script.get());
        return CFStringCopyUTF8(InstallCommandDisplayForm(line.get()).get()).value();
    }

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
        EXPECT_EQ(c.installButton->title(), "Cancel");
        EXPECT_FALSE(c.chasingArrows->isHidden());
        EXPECT_TRUE(c.chasingArrows->isAnimating());
        EXPECT_FALSE(c.status->isHidden());
    }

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
    const Case cases[] = {
        { "", "/nonexistent", 0, "9.9", "You must fill in the password field before installing." },
        { "x", "/nonexistent/dir", 0, kBaseVersion,
            "The specified directory can not be found. Choose a valid directory or check \"Download "
            "sources\" before installing." },
        { "x", "/nonexistent", 1, "9.9", "You must install FPC 9.9 before installing this version." },
        { "x", m_bundle.dir(), 0, "", "You must install FPC  before installing this version." },
    };
    c.log->setString("earlier log\n");
    c.status->setStringValue("earlier status");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        c.password->setStringValue(k.password);
        c.directory->setStringValue(k.directory);
        c.downloadSources->setState(k.download);
        c.baseVersion->setStringValue(k.baseVersion);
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
    EXPECT_EQ(c.log->string(), shown);
    EXPECT_EQ(c.status->stringValue(), "");
    bool ended = waitForEnd();
    std::string echoed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);

    expectIdle();
    EXPECT_EQ(c.log->string(), shown + "one\ntwo\nthree\n");
    EXPECT_EQ(c.status->stringValue(), "three");
    EXPECT_EQ(echoed, "one\ntwo\nthree\n");
    EXPECT_EQ(c.log->string().find(kPassword), std::string::npos);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(launched);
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
    EXPECT_LT(appends, kLines / 20);
}

TEST_F(ControllerTest, OutputIsAppendedAtTheEndWhereverTheUserClicked)
{
    std::string go = m_bundle.path("go");
    m_bundle.setScript("<?php\necho \"first\\n\";\n" + WaitForFilePhp(go) + "echo \"second\\n\";\n");
    fillValidForm();
    std::string shown = displayForm();
    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "first"; }));
    c.log->setSelectedRange({ 4, 0 }); // a click inside the command line
    TempBundle::write(go, "");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(c.log->string(), shown + "first\nsecond\n");
}

TEST_F(ControllerTest, ASecondPressCancelsBeforeItReturns)
{
    std::string never = m_bundle.path("never");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(never) + "echo \"late\\n\";\n");
    fillValidForm();
    bool aborted = false;
    SetInstallJobEndedHook([&](const TInstallProcess& job, bool) { aborted = job.Aborted; });
    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    press();
    expectIdle();
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(m_backend.alerts().empty());
    EXPECT_EQ(c.log->string().find("late"), std::string::npos);
}

TEST_F(ControllerTest, APressWithTheCleanedPasswordWarnsAndTheJobGoesOn)
{
    std::string go = m_bundle.path("go");
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(go) + "echo \"done\\n\";\n");
    fillValidForm();
    press();
    ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    TProcessUtils* job = c.process;

    c.password->setStringValue("");
    press();
    ASSERT_EQ(m_backend.alerts().size(), 1u);
    EXPECT_EQ(m_backend.alerts()[0], "You must fill in the password field before installing.");
    expectRunning();
    EXPECT_EQ(c.process, job);

    c.password->setStringValue("again");
    press();
    expectIdle();
}

TEST_F(ControllerTest, ASecondJobClearsTheFirstJobsLog)
{
    m_bundle.setScript("<?php\necho \"first job\\n\";\n");
    fillValidForm();
    press();
    ASSERT_TRUE(waitForEnd());
    ASSERT_NE(c.log->string().find("first job"), std::string::npos);

    m_bundle.setScript("<?php\necho \"second job\\n\";\n");
    c.installCompiler->setState(ui::CheckBox::kOnState);
    std::string shown = displayForm();
    press();
    EXPECT_EQ(c.log->string(), shown);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(c.log->string(), shown + "second job\n");
}

// The fork is made to fail in a child of the test, which gives up root first because
// the process limit does not bind root.
TEST_F(ControllerTest, ALaunchFailureStaysRunningUntilTheNextLoopPass)
{
    m_bundle.setScript("<?php\necho \"never\\n\";\n");
    fillValidForm();
    std::string shown = displayForm();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        struct rlimit none {
            0, 0
        };
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            ::_exit(11);
        bool launched = true;
        SetInstallJobEndedHook([&](const TInstallProcess&, bool started) { launched = started; });
        press();
        bool running = c.process != nullptr && c.installButton->title() == "Cancel"
            && !c.chasingArrows->isHidden() && c.log->string() == shown;
        bool cleared = IterateUntil([&] { return c.process == nullptr; }, std::chrono::seconds(10));
        bool idle
            = c.installButton->title() == "Install" && c.chasingArrows->isHidden() && c.status->isHidden();
        ::_exit(!running ? 1 : !cleared ? 2 : !idle ? 3 : launched ? 4 : c.log->string() != shown ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10)
        GTEST_SKIP() << "cannot give up root to make the fork fail";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 not running, 2 never ended, 3 not idle, 4 reported as launched, "
                                         "5 the log lost the command line";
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
    JobEndingBackend backend(headless, controller);
    int ends = 0;
    bool aborted = false;
    SetInstallJobEndedHook([&](const TInstallProcess& job, bool) {
        ++ends;
        aborted = job.Aborted;
    });
    SetInstallEcho(InstallEcho::Off);
    guint watch = 0;
    std::pair<TAppController**, ui::Backend*> context { &controller, &headless };
    int result = ui::NSApplicationMain(
        backend, *files::PathForResource("MainWindow", "ui"),
        [&] {
            auto made = std::make_unique<TAppController>();
            controller = made.get();
            return made;
        },
        [&](ui::Controller&, ui::Nib&) {
            controller->password->setStringValue(kPassword);
            controller->downloadSources->setState(ui::CheckBox::kOnState);
            controller->baseVersion->setStringValue(kBaseVersion);
            controller->installButton->performClick();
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
    controller = nullptr;
    SetInstallJobEndedHook({});
    SetInstallEcho(InstallEcho::StandardError);
    EXPECT_EQ(result, 0);
    EXPECT_NE(watch, 0u);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(ProcessReaperPending(), 0u);
    EXPECT_TRUE(NoChildrenLeft());
}

} // namespace
