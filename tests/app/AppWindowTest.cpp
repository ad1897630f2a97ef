// The installer in its real GTK window (run under Xvfb): it opens idle, refuses an empty
// password with an alert sheet, and runs a job to its end. Screenshots of the idle and the
// running window are left in the build tree.

#include "AppFixture.h"

#include "platform/ui/ApplicationMain.h"
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/GtkBackend.h"
#include "tests/support/GtkTestEnvironment.h"
#include "tests/support/WidgetScreenshot.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <vector>

// GTK and fontconfig keep process-lifetime caches that LeakSanitizer reports as leaks.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

void CollectLabels(GtkWidget* root, std::vector<std::string>& out)
{
    if (GTK_IS_LABEL(root))
        out.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        CollectLabels(child, out);
}

class AppWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_backend = ui::GtkBackend::create(error);
        ASSERT_TRUE(m_backend) << error;
        auto path = files::PathForResource("MainWindow", "ui");
        ASSERT_TRUE(path);
        m_nib = m_backend->loadNib(ui::InterfaceFile::load(*path, error), error);
        ASSERT_TRUE(m_nib) << error;
        ASSERT_TRUE(ui::connectNib(*m_nib, c, error)) << error;
        c.awakeFromNib();
        SetInstallEcho(InstallEcho::Off);
        gtk_window_present(window());
        ASSERT_TRUE(IterateUntil([&] {
            return gtk_widget_get_mapped(GTK_WIDGET(window()))
                && gtk_widget_get_width(GTK_WIDGET(window())) > 0;
        }));
        Settle();
    }

    void TearDown() override
    {
        if (c.process)
            c.process->Terminate();
        EXPECT_TRUE(NoChildrenLeft());
        SetInstallEcho(InstallEcho::StandardError);
        m_nib.reset();
        Settle(std::chrono::milliseconds(20));
    }

    GtkWindow* window() { return GTK_WINDOW(ui::gtkWidgetOf(c.window)); }

    std::vector<GtkWidget*> sheets()
    {
        std::vector<GtkWidget*> found;
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            if (gtk_window_get_transient_for(w) == window() && gtk_widget_get_visible(GTK_WIDGET(w)))
                found.push_back(GTK_WIDGET(w));
            g_object_unref(w);
        }
        return found;
    }

    void screenshot(const std::string& name)
    {
        std::string path = std::string(KILN_ARTIFACTS_DIR) + "/" + name;
        ASSERT_TRUE(SaveWidgetScreenshot(GTK_WIDGET(window()), path)) << path;
        EXPECT_GT(std::filesystem::file_size(path), 1000u);
    }

    TempBundle m_bundle;
    std::unique_ptr<ui::GtkBackend> m_backend;
    std::unique_ptr<ui::Nib> m_nib;
    TAppController c;
};

TEST_F(AppWindowTest, OpensIdleWithEveryOutletConnected)
{
    for (ObjcObject* outlet : std::initializer_list<ObjcObject*> { c.chasingArrows, c.status, c.iPhoneHeaders,
             c.symbolicLink, c.downloadSources, c.installCompiler, c.copyHeaders, c.installButton, c.password,
             c.log, c.directory, c.baseVersion, c.readme, c.window })
        EXPECT_NE(outlet, nullptr);
    EXPECT_EQ(c.process, nullptr);
    EXPECT_EQ(c.installButton->title(), "Install");
    EXPECT_TRUE(c.chasingArrows->isHidden());
    EXPECT_TRUE(c.status->isHidden());
    EXPECT_FALSE(c.log->isEditable());
    EXPECT_NE(c.readme->string().find("Download sources"), std::string::npos);
    screenshot("idle.png");
}

TEST_F(AppWindowTest, AnEmptyPasswordShowsTheAlertSheet)
{
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    ASSERT_TRUE(IterateUntil([&] { return sheets().size() == 1 && gtk_widget_get_mapped(sheets()[0]); }));
    std::vector<std::string> labels;
    CollectLabels(sheets()[0], labels);
    EXPECT_NE(
        std::find(labels.begin(), labels.end(), "You must fill in the password field before installing."),
        labels.end());
    EXPECT_EQ(c.process, nullptr);
    EXPECT_EQ(c.installButton->title(), "Install");
    gtk_widget_activate_default(sheets()[0]);
    EXPECT_TRUE(IterateUntil([&] { return sheets().empty(); }));
}

TEST_F(AppWindowTest, AValidPressRunsAJobToItsEnd)
{
    std::string go = m_bundle.path("go");
    m_bundle.setScript("<?php\n"
                       "echo \"Plan:\\n\";\n"
                       "echo \"  1. Download the sources into /home/user/src/fpc\\n\";\n"
                       "echo \"  2. Build the compiler and install it into /usr/local/lib/fpc/2.4.0\\n\";\n"
                       "echo \"Step 1 of 2: Download the sources into /home/user/src/fpc\\n\";\n"
                       "echo \"Cloning into '/home/user/src/fpc'...\\n\";\n"
        + WaitForFilePhp(go) + "echo \"Installation finished.\\n\";\n");
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.installCompiler->setState(ui::CheckBox::kOnState);
    c.password->setStringValue(kPassword);
    c.directory->setStringValue("/home/user/src/fpc");
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    EXPECT_TRUE(sheets().empty());
    ASSERT_NE(c.process, nullptr);
    ASSERT_TRUE(
        IterateUntil([&] { return c.status->stringValue() == "Cloning into '/home/user/src/fpc'..."; }));
    EXPECT_EQ(c.installButton->title(), "Cancel");
    EXPECT_FALSE(c.chasingArrows->isHidden());
    EXPECT_TRUE(c.chasingArrows->isAnimating());
    EXPECT_EQ(c.log->string().find(kPassword), std::string::npos);
    Settle();
    screenshot("running.png");

    TempBundle::write(go, "");
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    EXPECT_EQ(c.installButton->title(), "Install");
    EXPECT_TRUE(c.chasingArrows->isHidden());
    EXPECT_TRUE(c.status->isHidden());
    EXPECT_TRUE(c.log->string().ends_with("Cloning into '/home/user/src/fpc'...\nInstallation finished.\n"));
}

} // namespace
