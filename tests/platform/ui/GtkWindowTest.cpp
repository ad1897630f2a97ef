/*
 * Drives the GTK backend's controls and compares what they report with what the widgets beneath
 * them hold. The fixture loads the test window and connects it to a FakeController before each of
 * its tests, and the tests that need layout, focus or scrolling then show it. Much of GTK's work
 * happens only as the main loop turns, so the tests wait for a condition with IterateUntil, or
 * call Settle where the point is that nothing changes. The GtkApplication tests stand apart from
 * the fixture: one runs a whole application until its window closes, the other tries to create a
 * backend without a display.
 */
#include "FakeController.h"

#include "platform/ui/Alert.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/GtkBackend.h"
#include "tests/support/ClipboardText.h"
#include "tests/support/GtkLeakCheckOff.h"
#include "tests/support/GtkTestEnvironment.h"
#include "tests/support/MainLoopTesting.h"
#include "tests/support/PresentWindow.h"
#include "tests/support/WidgetScreenshot.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

namespace {

class GtkWindowTest : public testing::Test {
protected:
    // Each step uses the result of the one before, so a fatal assertion stops at the first
    // failure, and GoogleTest then skips the test body. The controller is woken by hand here
    // because these tests do not go through NSApplicationMain.
    void SetUp() override
    {
        std::string error;
        m_backend = ui::GtkBackend::create(error);
        ASSERT_TRUE(m_backend) << error;
        m_nib = m_backend->loadNib(ui::InterfaceFile::load(testWindowPath(), error), error);
        ASSERT_TRUE(m_nib) << error;
        ASSERT_TRUE(ui::connectNib(*m_nib, m_controller, error)) << error;
        m_controller.awakeFromNib();
    }

    void TearDown() override
    {
        // The nib goes first, while the controller and the backend still exist, and the loop then
        // turns briefly for whatever GTK still has queued. Left to the destructors, m_controller
        // would go before the nib, as members are destroyed in reverse order of declaration.
        m_nib.reset();
        Settle(std::chrono::milliseconds(20));
    }

    GtkWidget* widget(ObjcObject* object) { return ui::gtkWidgetOf(object); }
    GtkWindow* window() { return GTK_WINDOW(widget(m_controller.window)); }

    void show() { ASSERT_TRUE(PresentWindow(window())); }

    void screenshot(GtkWidget* target, const std::string& name)
    {
        std::string path = std::string(KILN_ARTIFACTS_DIR) + "/" + name;
        // A picture that cannot be saved fails the test but does not stop it, so the checks after
        // it still run.
        EXPECT_TRUE(SaveWidgetScreenshot(target, path)) << path;
    }

    // What the installer's controller does with its read-me and log when it wakes.
    void loadDocumentAndLogFont()
    {
        m_controller.log->setFont("Andale Mono", 12.0);
        m_controller.document->readRTFDFromFile(testDocumentPath());
    }

    std::unique_ptr<ui::GtkBackend> m_backend;
    std::unique_ptr<ui::Nib> m_nib;
    FakeController m_controller;
};

// Walks the tree depth first, each parent before its children and the root included. It appends to
// out without clearing it and takes no references, so the pointers are good only while the tree
// stands.
void collectWidgets(GtkWidget* root, std::vector<GtkWidget*>& out)
{
    out.push_back(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        collectWidgets(child, out);
}

// Button labels carry an underscore that marks the access key. Removing it lets a test compare the
// plain title.
std::string stripMnemonicOf(GtkWidget* button)
{
    return ui::stripMnemonic(gtk_button_get_label(GTK_BUTTON(button)));
}

TEST_F(GtkWindowTest, LoadsWithEveryOutletInTheIdleState)
{
    auto& c = m_controller;
    expectIdleState(c);
    EXPECT_TRUE(GTK_IS_PASSWORD_ENTRY(widget(c.password)));
    EXPECT_TRUE(GTK_IS_SPINNER(widget(c.spinner)));
    // The keyboard half of the next test depends on this: activating the default widget reaches
    // the controller only if that widget is the press button.
    EXPECT_EQ(gtk_window_get_default_widget(window()), widget(c.pressButton));
    EXPECT_TRUE(gtk_text_view_get_monospace(GTK_TEXT_VIEW(widget(c.log))));
}

TEST_F(GtkWindowTest, FiringTheButtonReachesTheController)
{
    auto& c = m_controller;
    show();
    // performClick sends the action before it returns, so the list can be checked without turning
    // the loop.
    c.pressButton->performClick();
    EXPECT_EQ(c.pressSenders, (std::vector<ObjcObject*> { c.pressButton }));
    // The keyboard's way: activating the window's default widget.
    gtk_widget_activate_default(widget(c.password));
    // GTK shows an activated button as pressed for a moment before it emits clicked, so this
    // action arrives only once the loop has run.
    EXPECT_TRUE(IterateUntil([&] { return c.pressSenders.size() == 2; }));
    EXPECT_EQ(c.pressSenders.back(), c.pressButton);

    c.pressButton->setTitle("Cancel");
    EXPECT_EQ(c.pressButton->title(), "Cancel");
    // The control adds the mnemonic on the way in and drops it on the way out: "Cancel" is stored
    // as "_Cancel", while title() still answers "Cancel".
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(widget(c.pressButton))), "_Cancel");
}

TEST_F(GtkWindowTest, CheckBoxMixedStateAndUserToggles)
{
    auto& c = m_controller;
    ui::CheckBox* box = c.secondOption;
    box->setTarget(&c);
    box->setAction(sel_registerName("Press:"));
    box->setState(ui::CheckBox::kMixedState);
    EXPECT_TRUE(gtk_check_button_get_inconsistent(GTK_CHECK_BUTTON(widget(box))));
    // Compared with the bare number as well, so a change to the constant's value shows up here.
    EXPECT_EQ(box->state(), -1);
    // Passing through on changes the widget's active flag, and GTK signals such changes even when
    // code makes them. The control must not pass them on as clicks, which the empty sender list
    // shows.
    box->setState(ui::CheckBox::kOnState);
    box->setState(ui::CheckBox::kMixedState);
    EXPECT_TRUE(c.pressSenders.empty()) << "setState sent the action";

    // A user's click on a mixed box turns it on.
    gtk_widget_activate(widget(box));
    EXPECT_TRUE(IterateUntil([&] { return !c.pressSenders.empty(); }));
    EXPECT_EQ(box->state(), ui::CheckBox::kOnState);
    EXPECT_FALSE(gtk_check_button_get_inconsistent(GTK_CHECK_BUTTON(widget(box))));
    // From on, the next click gives off and does not return to mixed. Together with the activation
    // above that makes two actions, both sent by the box.
    box->performClick();
    EXPECT_EQ(box->state(), ui::CheckBox::kOffState);
    EXPECT_EQ(c.pressSenders, (std::vector<ObjcObject*> { box, box }));
}

TEST_F(GtkWindowTest, AlertSheetIsModalOnTheWindowAndClosesOnItsDefaultButton)
{
    show();
    // Looks afresh on each call, since the dialog comes and goes while the loop runs.
    // g_list_model_get_item hands over a reference, so each item is released again, including
    // those that do not match; the pointers returned are borrowed from GTK's own list of
    // toplevels.
    auto dialogs = [&] {
        std::vector<GtkWidget*> found;
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            if (gtk_window_get_transient_for(w) == window())
                found.push_back(GTK_WIDGET(w));
            g_object_unref(w);
        }
        return found;
    };
    ui::Alert alert;
    alert.setMessageText("Cannot Install");
    alert.setInformativeText("The specified directory can not be found.");
    alert.beginSheetModalForWindow(m_controller.window);
    // The size is tested first, so element 0 is not read from an empty list. Waiting for the
    // dialog to be mapped matters because the loop below skips unmapped widgets.
    ASSERT_TRUE(IterateUntil([&] { return dialogs().size() == 1 && gtk_widget_get_mapped(dialogs()[0]); }));
    GtkWidget* dialog = dialogs()[0];
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    std::vector<GtkWidget*> inside;
    collectWidgets(dialog, inside);
    std::vector<std::string> labels, buttons;
    for (GtkWidget* w : inside) {
        if (!gtk_widget_get_mapped(w))
            continue; // a layout the dialog keeps for another width
        // The text on a button is itself a GtkLabel inside the button. Leaving out labels whose
        // parent is a button keeps "OK" out of the message texts.
        if (GTK_IS_BUTTON(w))
            buttons.push_back(stripMnemonicOf(w));
        else if (GTK_IS_LABEL(w) && !GTK_IS_BUTTON(gtk_widget_get_parent(w)))
            labels.push_back(gtk_label_get_text(GTK_LABEL(w)));
    }
    EXPECT_EQ(buttons, (std::vector<std::string> { "OK" }));
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Cannot Install"), labels.end());
    EXPECT_NE(
        std::find(labels.begin(), labels.end(), "The specified directory can not be found."), labels.end());
    Settle();
    screenshot(dialog, "alert.png");

    // The dialog's default widget is what Enter would press, so this closes the sheet the
    // keyboard's way.
    GtkWidget* ok = gtk_window_get_default_widget(GTK_WINDOW(dialog));
    ASSERT_TRUE(GTK_IS_BUTTON(ok));
    gtk_widget_activate_default(dialog);
    // GTK lists toplevels until they are destroyed, even hidden ones, so an empty result means the
    // dialog is gone and not just out of sight.
    EXPECT_TRUE(IterateUntil([&] { return dialogs().empty(); }));
}

TEST_F(GtkWindowTest, InsertTextAtTheInsertionPointAndSelectAllClears)
{
    ui::TextView* log = m_controller.log;
    log->setString("first\nsecond\n");
    // A range is a position and a length; length 0 is a bare insertion point, here between "fi"
    // and "rst".
    log->setSelectedRange({ 2, 0 });
    log->setEditable(true);
    log->insertText("<i>");
    log->setEditable(false);
    // The view is read-only again, so this insertion is dropped, while appendText on the next line
    // works regardless of the editable flag. The insertion point was 2, moved past the three
    // characters of "<i>" to 5, and stays there when "third" is added at the end.
    log->insertText("lost");
    log->appendText("third\n");
    EXPECT_EQ(log->string(), "fi<i>rst\nsecond\nthird\n");
    EXPECT_EQ(log->selectedRange(), (ui::Range { 5, 0 }));

    log->setEditable(true);
    log->setSelectedRange({ 0, log->textStorageLength() });
    log->setString("");
    log->setEditable(false);
    EXPECT_EQ(log->textStorageLength(), 0u);
    EXPECT_EQ(log->string(), "");
}

TEST_F(GtkWindowTest, AppendedTextFollowsTheEndUnlessTheUserScrolledUp)
{
    show();
    ui::TextView* log = m_controller.log;
    GtkWidget* view = widget(log);
    // The adjustment belongs to the view. Its value is the scroll offset, and the largest offset
    // it can reach is upper minus page size.
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    // With an upper of 4000 and a page of 300 the bottom is 3700, and a value from 3699 up counts
    // as there, which forgives rounding. Requiring bottom > 0 keeps a log that has no layout yet,
    // or that fits its page, from passing as scrolled to the end.
    auto atBottom = [&] {
        double bottom = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
        return bottom > 0 && gtk_adjustment_get_value(adjustment) >= bottom - 1;
    };
    auto describe = [&] {
        return "value " + std::to_string(gtk_adjustment_get_value(adjustment)) + " of "
            + std::to_string(gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
    };
    // Enough lines to overflow the view, since without something to scroll neither following nor
    // staying put could be seen.
    for (int i = 0; i < 200; ++i)
        log->appendText("line " + std::to_string(i) + "\n");
    ASSERT_TRUE(IterateUntil(atBottom)) << "the log did not follow its end: " << describe();

    // The user goes to the top with the keyboard (Ctrl+Home) to read.
    g_signal_emit_by_name(view, "move-cursor", GTK_MOVEMENT_BUFFER_ENDS, -1, FALSE);
    ASSERT_TRUE(IterateUntil([&] { return gtk_adjustment_get_value(adjustment) == 0; })) << describe();
    Settle();
    for (int i = 0; i < 50; ++i)
        log->appendText("more " + std::to_string(i) + "\n");
    // Staying at the top is the absence of an event, so there is no condition to wait for. The
    // loop is left to settle and the offset is read afterwards.
    Settle();
    EXPECT_EQ(gtk_adjustment_get_value(adjustment), 0)
        << "the log jumped away from where the user was reading";

    // Back at the end (Ctrl+End), the log follows again.
    g_signal_emit_by_name(view, "move-cursor", GTK_MOVEMENT_BUFFER_ENDS, 1, FALSE);
    ASSERT_TRUE(IterateUntil(atBottom)) << describe();
    Settle();
    for (int i = 0; i < 50; ++i)
        log->appendText("newest " + std::to_string(i) + "\n");
    EXPECT_TRUE(IterateUntil(atBottom)) << "scrolling back down did not resume following: " << describe();
}

TEST_F(GtkWindowTest, LogLinesAreLinesOnScreenAndInEveryCopy)
{
    int criticals = 0;
    // Any GTK warning or critical message during this test becomes a failure carrying its text.
    // GLib takes a plain function pointer, which is why the lambda captures nothing, is converted
    // with the plus sign and reaches the counter through the user data.
    guint logHandler = g_log_set_handler(
        "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        +[](const char*, GLogLevelFlags, const char* message, gpointer count) {
            ++*static_cast<int*>(count);
            ADD_FAILURE() << message;
        },
        &criticals);
    show();
    ui::TextView* log = m_controller.log;
    GtkTextView* view = GTK_TEXT_VIEW(widget(log));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    std::string text;
    std::vector<int> lineStart;
    for (int i = 0; i < 100; ++i) {
        lineStart.push_back(int(text.size()));
        text += "line " + std::to_string(i) + "\n";
    }
    // In two pieces, the first ending inside a line, as output arrives.
    log->appendText(text.substr(0, 301));
    log->appendText(text.substr(301));
    EXPECT_EQ(log->string(), text);
    EXPECT_EQ(log->textStorageLength(), text.size());
    // What keeps a long log small: far fewer buffer lines than log lines.
    EXPECT_LT(gtk_text_buffer_get_line_count(buffer), 100 / 4);
    Settle();

    // Each log line starts a line of its own on screen, one below the other.
    int previousY = -1;
    // Several log lines share one buffer line, so GTK's line numbers are no use here and positions
    // are found by character offset. That also requires the buffer to hold exactly one character
    // for each character of the log.
    for (int i = 0; i < 100; ++i) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, lineStart[i]);
        GdkRectangle where;
        gtk_text_view_get_iter_location(view, &at, &where);
        EXPECT_TRUE(gtk_text_view_starts_display_line(view, &at)) << "line " << i;
        // Strictly greater, so two log lines drawn side by side would fail. Starting previousY at
        // -1 lets the first line sit at 0.
        EXPECT_GT(where.y, previousY) << "line " << i;
        previousY = where.y;
    }

    // A triple click takes one log line (without its end, as GTK takes any line), not its group.
    GtkTextIter location, start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &location, lineStart[20] + 3);
    gboolean handled = FALSE;
    g_signal_emit_by_name(
        view, "extend-selection", GTK_TEXT_EXTEND_SELECTION_LINE, &location, &start, &end, &handled);
    EXPECT_EQ(gtk_text_iter_get_offset(&start), lineStart[20]);
    EXPECT_EQ(gtk_text_iter_get_offset(&end), lineStart[21] - 1);

    // A copy and the primary selection of lines across a group's end have line feeds.
    auto select = [&](int from, int to) {
        log->setSelectedRange({ std::size_t(lineStart[from]), std::size_t(lineStart[to] - lineStart[from]) });
        return text.substr(lineStart[from], lineStart[to] - lineStart[from]);
    };
    std::string selected = select(14, 19);
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(view), "clipboard.copy", nullptr));
    EXPECT_EQ(ClipboardText(gtk_widget_get_clipboard(GTK_WIDGET(view))), selected);
    GdkClipboard* primary = gtk_widget_get_primary_clipboard(GTK_WIDGET(view));
    // Nothing was copied to this clipboard: the primary selection follows whatever is selected, as
    // the next selection shows again.
    EXPECT_EQ(ClipboardText(primary), selected);
    selected = select(30, 50);
    EXPECT_EQ(ClipboardText(primary), selected) << "the primary selection did not follow";
    // Ctrl+X in a log the user cannot edit copies, and takes nothing away.
    g_signal_emit_by_name(view, "cut-clipboard");
    EXPECT_EQ(ClipboardText(gtk_widget_get_clipboard(GTK_WIDGET(view))), selected);
    EXPECT_EQ(log->string(), text);
    select(14, 19);
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(view), "clipboard.copy", nullptr));
    selected = select(30, 50);
    EXPECT_EQ(ClipboardText(gtk_widget_get_clipboard(GTK_WIDGET(view))),
        text.substr(lineStart[14], lineStart[19] - lineStart[14]))
        << "a copy is what was selected when it was made";

    // Unrealized and realized again (a view moved to another window), still so, and GTK's
    // own bookkeeping of the primary selection undisturbed.
    log->setSelectedRange({ 0, 0 });
    EXPECT_EQ(gdk_clipboard_get_content(primary), nullptr) << "an empty selection left in the primary one";
    // GtkTextView ties its buffer to the primary clipboard when it is realized and unties it when
    // unrealized. Going through both shows that the control's own handling survives, and an
    // unbalanced step would show up as a message in the handler above.
    gtk_widget_unrealize(GTK_WIDGET(view));
    gtk_widget_realize(GTK_WIDGET(view));
    selected = select(60, 80);
    EXPECT_EQ(ClipboardText(gtk_widget_get_primary_clipboard(GTK_WIDGET(view))), selected);
    g_log_remove_handler("Gtk", logHandler);
    EXPECT_EQ(criticals, 0);
}

TEST_F(GtkWindowTest, LogFontAndDocumentStyles)
{
    // The font and document are set before the window is shown, so this also checks that they last
    // through its being presented.
    loadDocumentAndLogFont();
    show();
    ui::FontChoice font = m_controller.log->font();
    PangoFontDescription* description
        = pango_context_get_font_description(gtk_widget_get_pango_context(widget(m_controller.log)));
    // Compared with the family the control settled on and not with "Andale Mono", which may not be
    // installed.
    EXPECT_STREQ(pango_font_description_get_family(description), font.family.c_str());
    EXPECT_TRUE(pango_font_description_get_size_is_absolute(description));
    // Pango counts in units of 1/PANGO_SCALE. With the absolute flag set, the size is in device
    // units and not in points.
    EXPECT_EQ(pango_font_description_get_size(description), 12 * PANGO_SCALE);

    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget(m_controller.document)));
    // The tag is found by name, so the name has to match the one the backend gives its bold tag.
    GtkTextTag* bold = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "kiln-bold");
    ASSERT_NE(bold, nullptr);
    GtkTextIter start, match, matchEnd;
    gtk_text_buffer_get_start_iter(buffer, &start);
    // Both searches start from the beginning of the document, so the order of the two phrases in
    // it does not matter. The tag is tested at the first character of each match.
    ASSERT_TRUE(gtk_text_iter_forward_search(
        &start, "bold words", GTK_TEXT_SEARCH_TEXT_ONLY, &match, &matchEnd, nullptr));
    EXPECT_TRUE(gtk_text_iter_has_tag(&match, bold));
    ASSERT_TRUE(gtk_text_iter_forward_search(
        &start, "plain ones", GTK_TEXT_SEARCH_TEXT_ONLY, &match, &matchEnd, nullptr));
    EXPECT_FALSE(gtk_text_iter_has_tag(&match, bold));
}

// The password entry shows bullets only and lets none of its text out: no peek icon, even
// when asked for one, no "Show Text", no copy or cut, nothing on PRIMARY. A drag would carry
// what PRIMARY gets, and the entry starts none while its text is hidden.
TEST_F(GtkWindowTest, ThePasswordEntryNeverShowsNorHandsOutItsText)
{
    auto& c = m_controller;
    show();
    GtkWidget* entry = widget(c.password);
    // GtkPasswordEntry wraps a GtkText that does the editing. The actions and signals below belong
    // to that inner widget, so they are sent to it and not to the entry.
    GtkWidget* text = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(entry)));
    ASSERT_TRUE(GTK_IS_TEXT(text));
    EXPECT_FALSE(gtk_password_entry_get_show_peek_icon(GTK_PASSWORD_ENTRY(entry)));
    gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(entry), TRUE);
    EXPECT_FALSE(gtk_password_entry_get_show_peek_icon(GTK_PASSWORD_ENTRY(entry)));

    const std::string secret = "hunter2 \"secret\" é";
    c.password->setSecretText(secret);
    EXPECT_EQ(c.password->secretText(), secret);
    EXPECT_EQ(c.password->stringValue(), secret);
    // The explicit length passes exactly three bytes. The last is not valid UTF-8 and is read back
    // as U+FFFD, and the full text is then put back for the checks that follow.
    c.password->setSecretText(std::string_view("ab\xff", 3));
    EXPECT_EQ(c.password->secretText(), "ab\uFFFD");
    c.password->setSecretText(secret);

    // What a click on the peek icon and the context menu's "Show Text" do.
    gtk_widget_activate_action(text, "misc.toggle-visibility", nullptr);
    EXPECT_FALSE(gtk_text_get_visibility(GTK_TEXT(text)));
    // The action is one way to reveal the text and the setter another; after either, the text must
    // still be hidden.
    gtk_text_set_visibility(GTK_TEXT(text), TRUE);
    EXPECT_FALSE(gtk_text_get_visibility(GTK_TEXT(text)));

    GdkClipboard* clipboard = gtk_widget_get_clipboard(entry);
    // A known text to start from: if any of the four copy or cut attempts below got through, it
    // would be replaced.
    gdk_clipboard_set_text(clipboard, "before");
    gtk_widget_grab_focus(entry);
    // Selects everything, -1 meaning the end. With nothing selected, copy and cut would have
    // nothing to take and the check would prove nothing.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
    for (const char* action : { "clipboard.copy", "clipboard.cut" })
        gtk_widget_activate_action(text, action, nullptr);
    for (const char* signal : { "copy-clipboard", "cut-clipboard" })
        g_signal_emit_by_name(text, signal);
    EXPECT_EQ(ClipboardText(clipboard), "before");
    EXPECT_EQ(c.password->secretText(), secret) << "a cut took the text";
    // PRIMARY may hold something from elsewhere, so the test asks only that the start of the
    // password is not in it.
    std::string primary = ClipboardText(gtk_widget_get_primary_clipboard(entry));
    EXPECT_EQ(primary.find("hunter2"), std::string::npos) << primary;
    Settle();
    screenshot(gtk_widget_get_parent(entry), "password-entry.png");
}

TEST_F(GtkWindowTest, ScreenshotsOfTheIdleAndRunningWindow)
{
    loadDocumentAndLogFont();
    show();
    screenshot(GTK_WIDGET(window()), "idle.png");

    auto& c = m_controller;
    c.spinner->setHidden(false);
    c.spinner->startAnimation(nullptr);
    c.status->setHidden(false);
    c.status->setStringValue("Working on the third step...");
    c.pressButton->setTitle("Cancel");
    c.password->setStringValue("secret");
    c.field->setStringValue("/home/user/folder");
    c.firstOption->setState(1);
    c.secondOption->setState(-1);
    for (const char* line : { "First step", "Second step", "Working on the third step..." })
        c.log->appendText(std::string(line) + "\n");
    Settle();
    screenshot(GTK_WIDGET(window()), "running.png");
    // A size above 1000 bytes rules out an empty or cut-off file; what the picture shows is not
    // checked.
    EXPECT_TRUE(std::filesystem::file_size(std::string(KILN_ARTIFACTS_DIR) + "/running.png") > 1000);
}

TEST(GtkApplication, RunsUntilTheWindowIsClosed)
{
    std::string error;
    auto backend = ui::GtkBackend::create(error);
    ASSERT_TRUE(backend) << error;
    FakeController* controller = nullptr;
    // The controller is made inside the call by the factory. The second callback gets it once the
    // window is loaded and before the loop runs, which is the place to set the timer that ends the
    // run.
    int status = ui::NSApplicationMain(
        *backend, testWindowPath(), [] { return std::make_unique<FakeController>(); },
        [&](ui::Controller& made, ui::Nib&) {
            controller = static_cast<FakeController*>(&made);
            g_timeout_add(
                50,
                [](gpointer window) -> gboolean {
                    GtkWindow* w = GTK_WINDOW(ui::gtkWidgetOf(static_cast<ObjcObject*>(window)));
                    // A timer can fire before the window is on screen. It then tries again 50 ms
                    // later, and once the window is mapped it closes it and removes itself.
                    if (!gtk_widget_get_mapped(GTK_WIDGET(w)))
                        return G_SOURCE_CONTINUE;
                    gtk_window_close(w);
                    return G_SOURCE_REMOVE;
                },
                controller->window);
        });
    EXPECT_EQ(status, 0);
    // The pointer is only compared with null to show that the callback ran. It is not followed, as
    // the controller was made for the duration of the call.
    ASSERT_NE(controller, nullptr);
}

TEST(GtkApplication, WithoutADisplayCreationFailsWithAReason)
{
    // A forked child inherits a GTK that is already started; run alone (as CTest runs
    // each test), this process has not started it.
    if (gtk_is_initialized())
        GTEST_SKIP() << "GTK was started by an earlier test in this process";
    // In a child, so this process's own GTK start is untouched.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // GTK may find a display through either variable, so both have to go, and before the
        // backend is created.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::string error;
        auto backend = ui::GtkBackend::create(error);
        // A failed expectation in the child would not reach the parent's results, so the verdict
        // travels as the exit status: 0 if creation failed and the reason mentions the display, 1
        // otherwise. _exit ends the child without running the exit handlers it inherited from the
        // test process.
        _exit(!backend && error.find("display") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a child that ended by itself from one killed by a signal, for which the exit status
    // below would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
