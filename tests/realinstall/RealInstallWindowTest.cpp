// The real job through the window: Install pressed with the options of a real installation
// builds the compiler and reports "Installation finished." in the log. The window runs in a
// copy of this program started inside a private mount namespace, so that the scratch
// /usr/local is what it and the install script see; the copy is told so by its environment.

#include "RealInstall.h"

#include "tests/app/AppFixture.h"

#include "platform/ui/ApplicationMain.h"
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/GtkBackend.h"
#include "tests/support/GtkLeakCheckOff.h"
#include "tests/support/GtkTestEnvironment.h"
#include "tests/support/PresentWindow.h"
#include "tests/support/WidgetScreenshot.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

using namespace realinstall;

constexpr char kTreeVariable[] = "KILN_REAL_WINDOW_TREE";

void CollectLabels(GtkWidget* root, std::string& out)
{
    if (GTK_IS_LABEL(root))
        out += std::string(gtk_label_get_text(GTK_LABEL(root))) + "\n";
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        CollectLabels(child, out);
}

// What the open windows say, for a press that started nothing.
std::string ShownTexts()
{
    Settle();
    std::string texts;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        CollectLabels(w, texts);
        g_object_unref(w);
    }
    return texts;
}

// In the namespace: the window, its form filled in as a user would, Install pressed.
void PressInstallInTheWindow(const std::string& tree)
{
    TempBundle bundle;
    bundle.setScriptFrom(KILN_RESOURCES_DIR);
    // Here the paths are the point: the namespace holds the tree and the base installation.
    SetInstallPathExistsFunction([](const std::string& path) { return files::FileExistsAtPath(path); });
    std::string error;
    auto backend = ui::GtkBackend::create(error);
    ASSERT_TRUE(backend) << error;
    auto path = files::PathForResource("MainWindow", "ui");
    ASSERT_TRUE(path);
    auto nib = backend->loadNib(ui::InterfaceFile::load(*path, error), error);
    ASSERT_TRUE(nib) << error;
    TAppController c;
    ASSERT_TRUE(ui::connectNib(*nib, c, error)) << error;
    c.awakeFromNib();
    SetInstallEcho(InstallEcho::Off);
    GtkWindow* window = GTK_WINDOW(ui::gtkWidgetOf(c.window));
    ASSERT_TRUE(PresentWindow(window));

    c.installCompiler->setState(ui::CheckBox::kOnState);
    c.symbolicLink->setState(ui::CheckBox::kOnState);
    c.password->setStringValue("not needed as root");
    c.directory->setStringValue(tree);
    c.baseVersion->setStringValue(realinstall::kBaseVersion);
    auto start = std::chrono::steady_clock::now();
    c.installButton->performClick();
    ASSERT_NE(c.process, nullptr) << "the job did not start: " << c.log->string() << ShownTexts();
    EXPECT_EQ(c.installButton->title(), "Cancel");
    // The bar as it went: when it showed what.
    std::vector<std::pair<double, double>> shown;
    auto since
        = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    bool ended = IterateUntil(
        [&] {
            if (c.process && !c.jobProgress->isHidden()
                && (shown.empty() || shown.back().second != c.jobProgress->fraction()))
                shown.emplace_back(since(), c.jobProgress->fraction());
            return c.process == nullptr;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kBuildDeadline));
    if (!ended)
        c.process->Terminate();
    ASSERT_TRUE(ended) << "the job did not end in time";
    double seconds = since();
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
    })) << "the bar went back";
    // How far the bar was from the share of the time at each tenth of it, on this machine.
    double worst = 0;
    for (int tenth = 1; tenth < 10; ++tenth) {
        double at = seconds * tenth / 10, fraction = 0;
        for (const auto& [when, value] : shown)
            if (when <= at)
                fraction = value;
        worst = std::max(worst, std::abs(fraction - tenth / 10.0));
    }
    Record("window: the bar was at most " + std::to_string(int(worst * 100)) + " % from the time's share");
    EXPECT_EQ(c.resultDetail->stringValue(),
        std::string("ppcppc is installed in /usr/local/lib/fpc/") + realinstall::kBaseVersion
            + " \u2014 try: fpc -Ppowerpc -Tlinux hello.pas");
    std::string log = c.log->string();
    EXPECT_TRUE(log.ends_with("\nInstallation finished.\n")) << log;
    EXPECT_EQ(c.installButton->title(), "Install");
    // After a long log the view may need a few frames before it can be drawn.
    std::string shot = WorkDir() + "/window-finished.png";
    EXPECT_TRUE(IterateUntil([&] {
        Settle(std::chrono::milliseconds(100));
        return SaveWidgetScreenshot(GTK_WIDGET(window), shot);
    })) << shot;
    Record("window: " + std::to_string(seconds) + " s, " + std::to_string(CountLines(log)) + " lines");
    EXPECT_TRUE(NoChildrenLeft());
    SetInstallEcho(InstallEcho::StandardError);
    nib.reset();
    Settle(std::chrono::milliseconds(20));
}

TEST(RealInstallWindow, PressingInstallBuildsAWorkingCrossCompiler)
{
    if (const char* tree = std::getenv(kTreeVariable)) {
        PressInstallInTheWindow(tree);
        return;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        GTEST_SKIP() << "no display to open the window on";
    OnSharedTree on;
    if (auto why = PrepareOnSharedTree("window", on))
        GTEST_SKIP() << *why;
    const std::string &tree = on.tree, &scratch = on.scratch, &local = on.local;
    MakeBase(local);
    fs::create_directories(on.home);

    auto env = PlainEnvironment(scratch + "/home");
    env[kTreeVariable] = tree;
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR" })
        if (const char* value = std::getenv(name))
            env[name] = value;
    std::string self = fs::read_symlink("/proc/self/exe");
    RunResult window = RunCommand(
        Inside(
            local, { self, "--gtest_filter=RealInstallWindow.PressingInstallBuildsAWorkingCrossCompiler" }),
        env, "", kBuildDeadline + std::chrono::minutes(1));
    ASSERT_EQ(window.status, 0) << window.output;
    EXPECT_NE(window.output.find("[  PASSED  ] 1 test"), std::string::npos) << window.output;
    ExpectTheInstalledCompilerWorks(local, scratch);
}

} // namespace
