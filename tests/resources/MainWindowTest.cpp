// The installer's interface file and read-me as the window shows them (run under Xvfb):
// every control of the file, whatever the controller connects, has a mnemonic of its own
// and stays inside the window at its smallest size, and the read-me names every option.

#include "platform/ui/ControlsGtk.h"
#include "platform/ui/GtkBackend.h"
#include "tests/support/GtkLeakCheckOff.h"
#include "tests/support/GtkTestEnvironment.h"
#include "tests/support/MainLoopTesting.h"
#include "tests/support/PresentWindow.h"
#include "tests/support/WidgetScreenshot.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

class MainWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_backend = ui::GtkBackend::create(error);
        ASSERT_TRUE(m_backend) << error;
        m_nib = m_backend->loadNib(
            ui::InterfaceFile::load(std::string(KILN_RESOURCES_DIR) + "/MainWindow.ui", error), error);
        ASSERT_TRUE(m_nib) << error;
        ASSERT_NE(m_nib->object("window"), nullptr);
    }

    void TearDown() override
    {
        m_nib.reset();
        Settle(std::chrono::milliseconds(20));
    }

    GtkWidget* window() { return ui::gtkWidgetOf(m_nib->object("window")); }

    void show() { ASSERT_TRUE(PresentWindow(GTK_WINDOW(window()))); }

    // What the controller does with the read-me and the log when it wakes.
    void loadReadMeAndLogFont()
    {
        auto* log = dynamic_cast<ui::TextView*>(m_nib->object("log"));
        auto* readme = dynamic_cast<ui::TextView*>(m_nib->object("readme"));
        ASSERT_TRUE(log && readme);
        log->setFont("Andale Mono", 12.0);
        ASSERT_TRUE(readme->readRTFDFromFile(std::string(KILN_RESOURCES_DIR) + "/readme.rtf"));
    }

    // The widgets a user works: check boxes, buttons with a label, entries and text views,
    // outside menus.
    std::vector<GtkWidget*> controls()
    {
        std::vector<GtkWidget*> found;
        collect(window(), [&](GtkWidget* w) {
            if (gtk_widget_get_ancestor(w, GTK_TYPE_POPOVER))
                return;
            if (GTK_IS_CHECK_BUTTON(w) || GTK_IS_ENTRY(w) || GTK_IS_PASSWORD_ENTRY(w) || GTK_IS_TEXT_VIEW(w)
                || (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))))
                found.push_back(w);
        });
        return found;
    }

    template <typename Visit> static void collect(GtkWidget* root, const Visit& visit)
    {
        visit(root);
        for (GtkWidget* child = gtk_widget_get_first_child(root); child;
             child = gtk_widget_get_next_sibling(child))
            collect(child, visit);
    }

    std::unique_ptr<ui::GtkBackend> m_backend;
    std::unique_ptr<ui::Nib> m_nib;
};

TEST_F(MainWindowTest, EveryControlHasItsOwnMnemonic)
{
    std::map<guint, int> keys;
    std::set<GtkWidget*> reachable;
    collect(window(), [&](GtkWidget* w) {
        // A menu's mnemonics work only while it is open, among its own items.
        if (!GTK_IS_LABEL(w) || gtk_widget_get_ancestor(w, GTK_TYPE_POPOVER))
            return;
        // A label without one gives VoidSymbol, or 0 once it has a mnemonic widget.
        guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(w));
        if (key == GDK_KEY_VoidSymbol || key == 0)
            return;
        ++keys[gdk_keyval_to_lower(key)];
        GtkWidget* target = gtk_label_get_mnemonic_widget(GTK_LABEL(w));
        for (GtkWidget* up = target ? target : w; up; up = gtk_widget_get_parent(up))
            reachable.insert(up);
        // A disclosure's mnemonic opens it, and reaches what it holds.
        if (GtkWidget* disclosure = gtk_widget_get_ancestor(target ? target : w, GTK_TYPE_EXPANDER))
            collect(disclosure, [&](GtkWidget* held) { reachable.insert(held); });
    });
    for (auto [key, count] : keys)
        EXPECT_EQ(count, 1) << "mnemonic " << gdk_keyval_name(key) << " is used " << count << " times";
    std::vector<GtkWidget*> found = controls();
    EXPECT_GE(found.size(), 11u) << "the window's controls were not found";
    for (GtkWidget* control : found)
        EXPECT_TRUE(reachable.count(control)) << gtk_buildable_get_buildable_id(GTK_BUILDABLE(control))
                                              << " (" << G_OBJECT_TYPE_NAME(control) << ") has no mnemonic";
}

TEST_F(MainWindowTest, AtItsSmallestSizeEveryControlStaysInside)
{
    loadReadMeAndLogFont();
    gtk_window_set_default_size(GTK_WINDOW(window()), 1, 1);
    show();
    GtkWidget* top = window();
    int width = gtk_widget_get_width(top), height = gtk_widget_get_height(top);
    // It fits an 800 by 600 screen.
    EXPECT_LE(width, 800);
    EXPECT_LE(height, 600);
    for (GtkWidget* control : controls()) {
        if (!gtk_widget_get_mapped(control))
            continue; // shown only in some states of the window
        const char* name = G_OBJECT_TYPE_NAME(control);
        // The form scrolls where the window is too small for it: a control there is inside
        // when it lies within what the scrolled view holds, and the view lies in the window.
        GtkWidget* frame = top;
        for (GtkWidget* up = gtk_widget_get_parent(control); up; up = gtk_widget_get_parent(up))
            if (GTK_IS_VIEWPORT(up))
                frame = gtk_viewport_get_child(GTK_VIEWPORT(up));
        int frameWidth = gtk_widget_get_width(frame), frameHeight = gtk_widget_get_height(frame);
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(control, frame, &bounds)) << name;
        EXPECT_GE(bounds.origin.x, 0) << name;
        EXPECT_GE(bounds.origin.y, 0) << name;
        EXPECT_LE(bounds.origin.x + bounds.size.width, frameWidth) << name;
        EXPECT_LE(bounds.origin.y + bounds.size.height, frameHeight) << name;
        EXPECT_GT(bounds.size.height, 10) << name;
        if (frame != top) {
            graphene_rect_t view;
            ASSERT_TRUE(gtk_widget_compute_bounds(
                gtk_widget_get_ancestor(frame, GTK_TYPE_SCROLLED_WINDOW), top, &view));
            EXPECT_LE(view.origin.y + view.size.height, height) << name;
            EXPECT_LE(view.origin.x + view.size.width, width) << name;
        }
    }
    const std::string path = std::string(KILN_ARTIFACTS_DIR) + "/smallest.png";
    EXPECT_TRUE(SaveWidgetScreenshot(top, path)) << path;
}

// Each option of the form is explained under its own name, in bold, as the form labels it.
TEST_F(MainWindowTest, TheReadMeNamesEveryOptionInBold)
{
    loadReadMeAndLogFont();
    auto* readme = dynamic_cast<ui::TextView*>(m_nib->object("readme"));
    std::string text = readme->string();
    for (const char* words : { "/usr/local/bin/ppcppc", "/usr/local/lib/fpc/", "Password", "Base version" })
        EXPECT_NE(text.find(words), std::string::npos) << words;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(ui::gtkWidgetOf(readme)));
    GtkTextTag* bold = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "kiln-bold");
    ASSERT_NE(bold, nullptr);
    int options = 0;
    collect(window(), [&](GtkWidget* w) {
        if (!GTK_IS_CHECK_BUTTON(w))
            return;
        ++options;
        const std::string name = ui::stripMnemonic(gtk_check_button_get_label(GTK_CHECK_BUTTON(w)));
        GtkTextIter start, match, matchEnd;
        gtk_text_buffer_get_start_iter(buffer, &start);
        bool found = false;
        // The label's first letter may be a capital where the read-me's is not, or the reverse.
        for (std::string form : { name, std::string(1, char(std::toupper(name[0]))) + name.substr(1) })
            found = found
                || gtk_text_iter_forward_search(
                    &start, form.c_str(), GTK_TEXT_SEARCH_TEXT_ONLY, &match, &matchEnd, nullptr);
        ASSERT_TRUE(found) << "the read-me does not name the option " << name;
        EXPECT_TRUE(gtk_text_iter_has_tag(&match, bold)) << name;
    });
    EXPECT_GE(options, 5);
    GtkTextIter start, match, matchEnd;
    gtk_text_buffer_get_start_iter(buffer, &start);
    ASSERT_TRUE(gtk_text_iter_forward_search(
        &start, "fetches", GTK_TEXT_SEARCH_TEXT_ONLY, &match, &matchEnd, nullptr));
    EXPECT_FALSE(gtk_text_iter_has_tag(&match, bold)) << "an explanation is in bold";
}

} // namespace
