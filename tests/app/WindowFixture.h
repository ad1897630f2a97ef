#pragma once
// The installer's window as the application opens it (run under Xvfb): the bundle's
// interface file loaded and connected to a real controller, shown and settled; what the
// window tests share of it.

#include "AppFixture.h"

#include "platform/ui/ApplicationMain.h"
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/GtkBackend.h"
#include "tests/support/MainLoopTesting.h"
#include "tests/support/PresentWindow.h"
#include "tests/support/WidgetScreenshot.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The texts of every label below `root`, in the order they stand.
inline void CollectLabels(GtkWidget* root, std::vector<std::string>& out)
{
    if (GTK_IS_LABEL(root))
        out.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        CollectLabels(child, out);
}

class WindowFixture : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_backend = ui::GtkBackend::create(error);
        ASSERT_TRUE(m_backend) << error;
        m_backend->addIconFolder(std::string(KILN_RESOURCES_DIR) + "/icons");
        auto path = files::PathForResource("MainWindow", "ui");
        ASSERT_TRUE(path);
        m_nib = m_backend->loadNib(ui::InterfaceFile::load(*path, error), error);
        ASSERT_TRUE(m_nib) << error;
        ASSERT_TRUE(ui::connectNib(*m_nib, c, error)) << error;
        c.awakeFromNib();
        SetInstallEcho(InstallEcho::Off);
        ASSERT_TRUE(PresentWindow(window()));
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
    GtkWidget* widget(ObjcObject* object) { return ui::gtkWidgetOf(object); }

    // The window's sheets on show: its alerts and questions.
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

    // A picture of `target` in the build tree's artifacts.
    void screenshot(GtkWidget* target, const std::string& name)
    {
        std::string path = std::string(KILN_ARTIFACTS_DIR) + "/" + name;
        ASSERT_TRUE(SaveWidgetScreenshot(target, path)) << path;
        EXPECT_GT(std::filesystem::file_size(path), 1000u);
    }

    TempBundle m_bundle;
    std::unique_ptr<ui::GtkBackend> m_backend;
    std::unique_ptr<ui::Nib> m_nib;
    TAppController c;
};
