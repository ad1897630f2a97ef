// The installer in its real GTK window (run under Xvfb): it opens idle, refuses an empty
// password with an alert sheet, and runs a job to its end. Screenshots of the idle and the
// running window are left in the build tree.

#include "WindowFixture.h"

#include "platform/ui/ApplicationMain.h"
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/GtkBackend.h"
#include "tests/support/ClipboardText.h"
#include "tests/support/GtkLeakCheckOff.h"
#include "tests/support/GtkTestEnvironment.h"
#include "tests/support/SecretScan.h"
#include "tests/support/WidgetScreenshot.h"

#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

namespace {

// Presses the dialog's button that reads `label`, as the user would.
bool PressDialogButton(GtkWidget* root, const std::string& label)
{
    // A button that holds a widget instead of text has a null label, so that is tested before the
    // label is made into a string. The mnemonic underscore is dropped first: a response labelled
    // "_Set Up Base" is found as "Set Up Base".
    if (GTK_IS_BUTTON(root) && gtk_button_get_label(GTK_BUTTON(root))
        && ui::stripMnemonic(gtk_button_get_label(GTK_BUTTON(root))) == label) {
        // Emitting the signal runs the button's handlers before the call returns, so a test may
        // look at what the press did on its very next line, as those for "Stop" and "Set Up Base"
        // do with the job.
        g_signal_emit_by_name(root, "clicked");
        return true;
    }
    // Depth first, ending at the first match. Once a button has been pressed, the calls return
    // without touching another sibling, which matters because the press may close the dialog whose
    // children are being walked.
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        if (PressDialogButton(child, label))
            return true;
    // No button with that label below this widget. The tests assert on the result, so a reworded
    // button fails there and not in some later check.
    return false;
}

// The event controller of `widget` named `name`; null when it has none.
GtkEventController* ControllerNamed(GtkWidget* widget, const char* name)
{
    GtkEventController* found = nullptr;
    // The list is made for the caller, who has to release it, and each item taken from it comes
    // with a reference of its own.
    GListModel* controllers = gtk_widget_observe_controllers(widget);
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !found; ++i) {
        auto* controller = GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i));
        if (g_strcmp0(gtk_event_controller_get_name(controller), name) == 0)
            found = controller;
        // Gives back the reference that came with the item. The widget keeps its own on the
        // controller, so the pointer returned is borrowed and good for as long as the controller
        // stays on the widget.
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    return found;
}

// Adds to the window fixture what several tests below share: a picture of the whole window, a job
// that stays running until a file appears, and a click that carries the pointer's press count. The
// controller under test is reached through `c`.
class AppWindowTest : public WindowFixture {
protected:
    using WindowFixture::screenshot;
    // Declaring this overload alone would hide the base's two-argument one, which it calls; the
    // using-declaration keeps both in reach.
    void screenshot(const std::string& name) { screenshot(GTK_WIDGET(window()), name); }

    // Starts a job whose script waits for `release` and returns once it is seen running.
    void startWaitingJob(const std::string& release)
    {
        // The script prints before it waits, so "started" in the status shows that its own code is
        // running and its output is being read. With a path nobody writes, the job stays until it
        // is cancelled.
        m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(release));
        // A password, one ticked box and a base version are enough for the press to start a job;
        // without the password it would end in an alert.
        c.password->setStringValue(kPassword);
        c.downloadSources->setState(ui::CheckBox::kOnState);
        c.baseVersion->setStringValue(kBaseVersion);
        c.installButton->performClick();
        // An ASSERT inside a helper leaves the helper, not the test that called it: on a timeout
        // the failure is recorded and the test goes on to its next line.
        ASSERT_TRUE(IterateUntil([&] { return c.status->stringValue() == "started"; }));
    }

    // A click as the pointer makes it: the press, then the button's own click.
    void pointerClick(int pressCount)
    {
        GtkWidget* button = widget(c.installButton);
        GtkEventController* watch = ControllerNamed(button, ui::kRepeatPressWatchName);
        ASSERT_NE(watch, nullptr);
        // The press comes before the click because the button's handler can then know which press
        // of a series it answers: 1 for a click of its own, 2 for the second of a double click.
        // The position is written 10.0 since the signal's arguments are variadic and it takes
        // doubles; a plain 10 would be passed as an int and misread.
        g_signal_emit_by_name(watch, "pressed", pressCount, 10.0, 10.0);
        g_signal_emit_by_name(button, "clicked");
        g_signal_emit_by_name(watch, "released", pressCount, 10.0, 10.0);
    }
};

TEST_F(AppWindowTest, OpensIdleWithEveryOutletConnected)
{
    // The outlets are of different classes, so the list names their common base and each pointer
    // converts to it.
    for (ObjcObject* outlet : std::initializer_list<ObjcObject*> { c.chasingArrows, c.status, c.iPhoneHeaders,
             c.symbolicLink, c.downloadSources, c.installCompiler, c.copyHeaders, c.installButton, c.password,
             c.log, c.directory, c.baseVersion, c.readme, c.window })
        EXPECT_NE(outlet, nullptr);
    // A null process is how these tests tell that no job is running; the waits for a job's end
    // test the same thing.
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
    // The box and the base version are filled in, so that the refusal can be put down to the
    // password.
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    // A sheet is listed before it is necessarily on screen. Waiting until it is mapped gives the
    // screenshot below something to draw.
    ASSERT_TRUE(IterateUntil([&] { return sheets().size() == 1 && gtk_widget_get_mapped(sheets()[0]); }));
    std::vector<std::string> labels;
    CollectLabels(sheets()[0], labels);
    EXPECT_NE(
        std::find(labels.begin(), labels.end(), "You must fill in the password field before installing."),
        labels.end());
    EXPECT_EQ(c.process, nullptr);
    EXPECT_EQ(c.installButton->title(), "Install");
    Settle();
    std::string path = std::string(KILN_ARTIFACTS_DIR) + "/alert.png";
    EXPECT_TRUE(SaveWidgetScreenshot(sheets()[0], path));
    // Does what Enter does in the alert. The button's click follows with a delay, so the sheet's
    // going is waited for and not checked at once.
    gtk_widget_activate_default(sheets()[0]);
    EXPECT_TRUE(IterateUntil([&] { return sheets().empty(); }));
}

TEST_F(AppWindowTest, AValidPressRunsAJobToItsEnd)
{
    std::string go = m_bundle.path("go");
    // The wait sits between the last step's output and the closing line, which holds the window in
    // its running state for as long as the checks and the screenshot need. The doubled backslashes
    // leave "\n" for PHP to turn into a newline.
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
    // Checked without turning the main loop: the press itself starts the job, and the spinner is
    // already going when it returns.
    ASSERT_NE(c.process, nullptr);
    EXPECT_FALSE(c.chasingArrows->isHidden());
    EXPECT_TRUE(c.chasingArrows->isAnimating());
    // The status shows the newest line printed, here the last one before the script starts to
    // wait, so everything above it has been read as well.
    ASSERT_TRUE(
        IterateUntil([&] { return c.status->stringValue() == "Cloning into '/home/user/src/fpc'..."; }));
    EXPECT_EQ(c.installButton->title(), "Cancel");
    // One indicator: the spinner until the bar moves on with the clock, then the bar alone.
    ASSERT_TRUE(IterateUntil([&] { return c.jobProgress->fraction() > 0; }));
    EXPECT_TRUE(c.chasingArrows->isHidden());
    EXPECT_FALSE(c.chasingArrows->isAnimating());
    // The log opens with the command that was run, where asterisks take the place of the
    // password's value. Not finding the real one anywhere covers that line and the output after
    // it.
    EXPECT_EQ(c.log->string().find(kPassword), std::string::npos);
    Settle();
    screenshot("running.png");

    // Creating the file ends the script's wait; it prints its last line and exits.
    TempBundle::write(go, "");
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    EXPECT_EQ(c.installButton->title(), "Install");
    EXPECT_TRUE(c.chasingArrows->isHidden());
    EXPECT_TRUE(c.status->isHidden());
    // The last line stays in the log and is shown as the result too, while the status that carried
    // the running output is hidden again.
    EXPECT_TRUE(c.log->string().ends_with("Cloning into '/home/user/src/fpc'...\nInstallation finished.\n"));
    EXPECT_EQ(c.result->stringValue(), "Installation finished.");
    EXPECT_TRUE(gtk_widget_get_visible(widget(c.resultIcon)));
    Settle();
    screenshot("finished.png");
}

// Typed into the window and sent to the script, the password leaves no copy in this process
// once the entry is cleared: the entry keeps it in memory GTK wipes, the job in owners that
// wipe it.
TEST_F(AppWindowTest, NoCopyOfThePasswordOutlivesTheEntryAndTheJob)
{
    // Kept masked, so that this constant does not itself count as a copy in the process's memory.
    // It is unmasked for short moments, into an owner that wipes it.
    static constexpr MaskedText kLongSecret("Entry-typed-secret/Ha4k-Po9e-Zu2c-Mi7t-Wr1b-Qs6n-Xl3d-Jy8f"
                                            "/Gv5o-Kn0w-Ea2x-Ub7q-Rt4h-Cf9m");
    // The allocator writes its own pointers over the start of a freed block.
    static const SecretScan scan(kLongSecret, 32);
    // The baseline. Were a copy already lying about, the counts of one and zero below would say
    // nothing about the entry or the job.
    ASSERT_EQ(scan.count(), 0);
    std::string go = m_bundle.path("go");
    // The script reads the password as a line from its standard input and prints that line's
    // length, not its text. The newline counts, hence size() + 1 in the wait below.
    m_bundle.setScript(
        "<?php\n$line = fgets(STDIN);\necho 'got ', strlen($line), \"\\n\";\n" + WaitForFilePhp(go));
    // A password entry is a shell around an inner text widget. The delegate is that widget, the
    // one typed characters go into.
    GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(widget(c.password)));
    {
        // As typing does: a character at a time into the entry's own buffer.
        SecretString typed = Unmasked(kLongSecret);
        // The insert call moves `at` past what it has put in, so each character lands behind the
        // one before: 0, then 1, then 2.
        int at = 0;
        for (char c : typed.view()) {
            // One byte makes a whole character because the secret is plain ASCII; the entry
            // expects valid UTF-8, and a longer character cut into bytes would not be that.
            char one[2] = { c, '\0' };
            gtk_editable_insert_text(text, one, 1, &at);
        }
    }
    // The unmasked string went out of scope with the block above and was wiped. Counted inside the
    // block, it would be a second copy.
    EXPECT_EQ(scan.count(), 1) << "the entry should hold the one copy";
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    // Once this line arrives the script has read the password, so whatever the job needed to send
    // it has done its work and should be gone.
    ASSERT_TRUE(IterateUntil(
        [&] { return c.status->stringValue() == "got " + std::to_string(kLongSecret.size() + 1); }));
    Settle();
    EXPECT_EQ(scan.count(), 1) << "a copy outlived the start of the job";
    TempBundle::write(go, "");
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    // The end of the job leaves the entry alone: the password is still there for another press,
    // and goes when the field is cleared.
    EXPECT_EQ(scan.count(), 1);
    c.password->setSecretText("");
    EXPECT_EQ(scan.count(), 0);

    // Set by the program, the same.
    {
        // Scoped like the typed string above: the owner has to be gone before the count, or it
        // would be counted along with the entry.
        SecretString given = Unmasked(kLongSecret);
        c.password->setSecretText(given.view());
    }
    EXPECT_EQ(scan.count(), 1);
    c.password->setSecretText("");
    EXPECT_EQ(scan.count(), 0);
}

TEST_F(AppWindowTest, FailedAndCancelledJobsShowTheirResult)
{
    // The failing script prints its reason last and exits with status 1. That last line is what
    // the window is expected to show as the result, word for word.
    m_bundle.setScript("<?php\necho \"Plan:\\n  1. Copy the headers\\n\";\n"
                       "echo \"Step 1 of 1: Copy the headers\\n\";\n"
                       "echo \"Installation failed: the headers were not found in /home/user/src/fpc.\\n\";\n"
                       "exit(1);\n");
    c.copyHeaders->setState(ui::CheckBox::kOnState);
    c.password->setStringValue(kPassword);
    c.directory->setStringValue(m_bundle.dir());
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    EXPECT_EQ(
        c.result->stringValue(), "Installation failed: the headers were not found in /home/user/src/fpc.");
    Settle();
    screenshot("failed.png");

    // No one writes this file, so the job cannot end by itself and whatever ends it below is the
    // cancelling.
    startWaitingJob(m_bundle.path("never"));
    // While a job runs the same button reads "Cancel". The press ends the job before it returns,
    // so the result is there to check without waiting, and the same text closes the log.
    c.installButton->performClick();
    EXPECT_EQ(c.result->stringValue(), "Installation cancelled.");
    EXPECT_TRUE(c.log->string().ends_with("started\nInstallation cancelled.\n"));
    Settle();
    screenshot("cancelled.png");
}

TEST_F(AppWindowTest, DuringAJobEnterInTheFormDoesNotCancelIt)
{
    // This is what makes Enter a risk: the default button is the one that turns into "Cancel"
    // while a job runs.
    EXPECT_EQ(gtk_window_get_default_widget(window()), widget(c.installButton));
    std::string go = m_bundle.path("go");
    startWaitingJob(go);
    // Kept for comparison. A process that is merely not null could be a second job, begun after
    // the first was cancelled.
    TProcessUtils* job = c.process;
    for (ObjcObject* field : std::initializer_list<ObjcObject*> { c.password, c.directory, c.baseVersion }) {
        EXPECT_FALSE(gtk_widget_is_sensitive(widget(field)));
        gtk_widget_activate(widget(field));
    }
    // Enter where no field takes it (the log, say) goes to the window's default widget; a
    // button activated so clicks a quarter of a second later.
    gtk_widget_activate_default(widget(c.log));
    // A click that comes a quarter of a second late would have come by now: 1500 ms is six times
    // that. A shorter wait could pass before the job was cancelled.
    Settle(std::chrono::milliseconds(1500));
    EXPECT_EQ(c.process, job);
    EXPECT_EQ(c.installButton->title(), "Cancel");
    // The button has to stay usable while everything else in the form is locked, since it is how
    // the job is cancelled.
    EXPECT_TRUE(gtk_widget_is_sensitive(widget(c.installButton)));
    for (ObjcObject* box : std::initializer_list<ObjcObject*> {
             c.iPhoneHeaders, c.symbolicLink, c.downloadSources, c.installCompiler, c.copyHeaders })
        EXPECT_FALSE(gtk_widget_is_sensitive(widget(box)));
    Settle();
    screenshot("running-locked.png");

    TempBundle::write(go, "");
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    // With the job over, Enter starts an installation again: the button is the window's default
    // and the fields are open.
    EXPECT_EQ(gtk_window_get_default_widget(window()), widget(c.installButton));
    EXPECT_TRUE(gtk_widget_is_sensitive(widget(c.password)));
}

TEST_F(AppWindowTest, ADoubleClickOnInstallStartsAJobAndLeavesItRunning)
{
    // The script waits for a file that is not written, so it cannot finish between the clicks; a
    // vanished process would mean that a click cancelled it.
    m_bundle.setScript("<?php\necho \"started\\n\";\n" + WaitForFilePhp(m_bundle.path("never")));
    c.password->setStringValue(kPassword);
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue(kBaseVersion);
    pointerClick(1);
    ASSERT_NE(c.process, nullptr);
    TProcessUtils* job = c.process;
    // The button already reads "Cancel" here, and only the press count of 2 tells this click from
    // a wish to cancel.
    pointerClick(2);
    Settle(std::chrono::milliseconds(50));
    EXPECT_EQ(c.process, job) << "the second click of the double click cancelled the job";
    // A click of its own cancels, by pointer as by keyboard.
    pointerClick(1);
    // The count of 1 makes the last click one of its own, so it does cancel, and does so before
    // the call returns.
    EXPECT_EQ(c.process, nullptr);
    EXPECT_EQ(c.installButton->title(), "Install");
}

TEST_F(AppWindowTest, ClosingDuringAJobAsksAndOnlyStopCloses)
{
    // Counts the close requests that get as far as this handler. A request answered with the
    // question does not, so the number stands for closes that were let through.
    int closed = 0;
    // The plus sign turns the lambda into a plain function pointer, which the signal macro can
    // cast; a lambda object cannot be cast so.
    g_signal_connect(window(), "close-request", G_CALLBACK(+[](GtkWindow*, gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        // TRUE tells GTK that the request has been dealt with, so the window is not destroyed and
        // the test can go on to close it again.
        return TRUE;
    }),
        &closed);
    c.window->performClose();
    EXPECT_EQ(closed, 1) << "an idle window closes without a question";
    EXPECT_TRUE(sheets().empty());

    startWaitingJob(m_bundle.path("never"));
    c.window->performClose();
    ASSERT_TRUE(IterateUntil([&] { return sheets().size() == 1 && gtk_widget_get_mapped(sheets()[0]); }));
    EXPECT_EQ(closed, 1);
    GtkWidget* question = sheets()[0];
    ASSERT_TRUE(ADW_IS_MESSAGE_DIALOG(question));
    // Both the question's heading and its default are checked: Enter answers with "cancel", so a
    // key pressed too quickly does not stop a long build.
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(question)), "Stop the installation?");
    EXPECT_STREQ(adw_message_dialog_get_default_response(ADW_MESSAGE_DIALOG(question)), "cancel");
    Settle();
    std::string path = std::string(KILN_ARTIFACTS_DIR) + "/close-question.png";
    EXPECT_TRUE(SaveWidgetScreenshot(question, path));

    // A second close while it asks adds no second question.
    c.window->performClose();
    // Gives a second dialog the time to appear. Counted straight after the close, the sheets might
    // be one simply because the next had not come yet.
    Settle(std::chrono::milliseconds(50));
    EXPECT_EQ(sheets().size(), 1u);

    ASSERT_TRUE(PressDialogButton(question, "Continue"));
    ASSERT_TRUE(IterateUntil([&] { return sheets().empty(); }));
    EXPECT_NE(c.process, nullptr) << "Continue stopped the job";
    EXPECT_EQ(closed, 1);

    c.window->performClose();
    ASSERT_TRUE(IterateUntil([&] { return sheets().size() == 1; }));
    ASSERT_TRUE(PressDialogButton(sheets()[0], "Stop"));
    // "Stop" ends the job and lets the close through before the press returns. That makes two in
    // all: the idle close at the start and this one.
    EXPECT_EQ(c.process, nullptr);
    EXPECT_EQ(closed, 2);
}

// A toplevel of the given type that belongs to the window, once it is on screen.
GtkWidget* WaitForToplevel(GType type)
{
    // Stays null when the wait runs out, which is how the caller learns of it; the wait's own
    // result is not used. The first toplevel of the type that is on screen is taken, out of all
    // the process has.
    GtkWidget* found = nullptr;
    IterateUntil([&] {
        // This list belongs to GTK and is not released here, unlike the items, which each come
        // with a reference.
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !found; ++i) {
            auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
            if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_mapped(w))
                found = w;
            // GTK holds a toplevel until it is destroyed, so the pointer stays good after this.
            // The callers destroy the window when they are done with it.
            g_object_unref(w);
        }
        return found != nullptr;
    });
    return found;
}

TEST_F(AppWindowTest, TheLogTakesTheKeyboardShowsItAndCopiesAll)
{
    c.log->setString("/usr/bin/php ...\nStep 1 of 1: Copy the headers\nInstallation finished.\n");
    GtkWidget* view = widget(c.log);
    // Focus given by the program need not show a focus ring the way Tab does. Turning it on for
    // the window lets the flag be checked and the ring appear in the picture.
    gtk_window_set_focus_visible(window(), TRUE);
    gtk_widget_grab_focus(view);
    ASSERT_TRUE(IterateUntil([&] { return gtk_widget_has_focus(view); }));
    EXPECT_TRUE(gtk_widget_get_state_flags(view) & GTK_STATE_FLAG_FOCUS_VISIBLE);
    // What Ctrl+A and Ctrl+C do in a text view.
    ASSERT_TRUE(gtk_widget_activate_action(view, "selection.select-all", nullptr));
    // Copying takes what is selected, so it has to follow select-all; the clipboard must then hold
    // the log to the last newline.
    ASSERT_TRUE(gtk_widget_activate_action(view, "clipboard.copy", nullptr));
    EXPECT_EQ(ClipboardText(gtk_widget_get_clipboard(view)), c.log->string());
    Settle();
    screenshot("log-focus.png");
}

TEST_F(AppWindowTest, BaseVersionOffersTheInstalledVersionsWhileTypingStaysFree)
{
    GtkEntry* entry = GTK_ENTRY(widget(c.baseVersion));
    GtkEntryCompletion* completion = gtk_entry_get_completion(entry);
    ASSERT_NE(completion, nullptr);
    GtkTreeModel* model = gtk_entry_completion_get_model(completion);
    ASSERT_NE(model, nullptr);
    std::vector<std::string> offered;
    GtkTreeIter row;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
        // The model hands out a copy of the string, which the caller frees. The -1 ends the list
        // of columns asked for, and a row may hold null, which is stored as an empty string.
        char* value = nullptr;
        gtk_tree_model_get(model, &row, 0, &value, -1);
        offered.emplace_back(value ? value : "");
        g_free(value);
    }
    EXPECT_EQ(offered, (std::vector<std::string> { kBaseVersion }));
    EXPECT_STREQ(gtk_entry_get_icon_name(entry, GTK_ENTRY_ICON_SECONDARY), "pan-down-symbolic");
    // A version that is not among those offered: the suggestions must not limit what the field
    // accepts. It also gives the choice made below something to replace.
    c.baseVersion->setStringValue("9.9.9-mine");
    EXPECT_EQ(c.baseVersion->stringValue(), "9.9.9-mine");

    // The list of every version, under the field: from the arrow wherever the focus is, and
    // from Down in the field; a version chosen fills the field.
    auto list = [&]() -> GtkWidget* {
        // The popover hangs directly on the entry. Asking for a list box inside it tells it from
        // any other popover the entry may have, such as the one for completions.
        for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(entry)); child;
             child = gtk_widget_get_next_sibling(child))
            if (GTK_IS_POPOVER(child) && GTK_IS_LIST_BOX(gtk_popover_get_child(GTK_POPOVER(child))))
                return child;
        return nullptr;
    };
    ASSERT_NE(list(), nullptr);
    // Tests share one display: a popover that hides on outside clicks grabs the pointer, and
    // another test's menu could not open meanwhile.
    gtk_popover_set_autohide(GTK_POPOVER(list()), FALSE);
    // The focus is moved out of the field first, so that the arrow is tried in the case where the
    // field does not have it.
    gtk_widget_grab_focus(widget(c.log));
    g_signal_emit_by_name(entry, "icon-press", GTK_ENTRY_ICON_SECONDARY);
    ASSERT_TRUE(IterateUntil([&] { return gtk_widget_get_mapped(list()); })) << "the arrow opened no list";
    Settle();
    EXPECT_TRUE(SaveWidgetScreenshot(list(), std::string(KILN_ARTIFACTS_DIR) + "/base-versions.png"));
    GtkListBox* rows = GTK_LIST_BOX(gtk_popover_get_child(GTK_POPOVER(list())));
    GtkListBoxRow* first = gtk_list_box_get_row_at_index(rows, 0);
    ASSERT_NE(first, nullptr);
    // A row at 0 and none at 1: the list holds exactly the one version that is installed.
    EXPECT_EQ(gtk_list_box_get_row_at_index(rows, 1), nullptr);
    g_signal_emit_by_name(rows, "row-activated", first);
    EXPECT_EQ(c.baseVersion->stringValue(), kBaseVersion);
    EXPECT_TRUE(IterateUntil([&] { return !gtk_widget_get_mapped(list()); }));

    GtkEventController* keys = ControllerNamed(GTK_WIDGET(entry), ui::kSuggestionsKeysName);
    ASSERT_NE(keys, nullptr);
    gboolean handled = FALSE;
    // The arguments are the key, its hardware code, the modifiers, and where to put the answer.
    // FALSE means the controller let the key pass, so the field can treat it in its own way.
    g_signal_emit_by_name(keys, "key-pressed", GDK_KEY_Up, 0u, GdkModifierType(0), &handled);
    EXPECT_FALSE(handled) << "Up is the field's own";
    g_signal_emit_by_name(keys, "key-pressed", GDK_KEY_Down, 0u, GdkModifierType(0), &handled);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(IterateUntil([&] { return gtk_widget_get_mapped(list()); })) << "Down opened no list";
    gtk_popover_popdown(GTK_POPOVER(list()));

    // Installations elsewhere follow, each with where it lives beside its version, which
    // alone is what choosing it enters.
    SetBaseInstallationsFunction([] {
        // Replaces what the search of the system finds, so the test does not depend on what the
        // machine running it has installed.
        return std::vector<BaseInstallation> { { "3.2.2", "/usr/lib/x86_64-linux-gnu/fpc/3.2.2",
            BaseInstallation::Kind::Debian } };
    });
    c.RefreshBaseVersions();
    // Fetched anew, because refreshing may have given the completion another model; the old
    // pointer is not relied on.
    model = gtk_entry_completion_get_model(completion);
    std::vector<std::pair<std::string, std::string>> suggested;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
        char *value = nullptr, *detail = nullptr;
        gtk_tree_model_get(model, &row, 0, &value, 1, &detail, -1);
        suggested.emplace_back(value ? value : "", detail ? detail : "");
        g_free(value);
        g_free(detail);
    }
    // Column 0 is the version and column 1 where it lives. The installation under /usr/local comes
    // first, and the one from Debian names its origin before its path.
    EXPECT_EQ(suggested,
        (std::vector<std::pair<std::string, std::string>> { { kBaseVersion, "/usr/local/lib/fpc/2.4.0" },
            { "3.2.2", "Debian's package, /usr/lib/x86_64-linux-gnu/fpc/3.2.2" } }));
    // The column that goes into the field when a suggestion is taken: the version, so a path never
    // ends up in the base version.
    EXPECT_EQ(gtk_entry_completion_get_text_column(completion), 0);
}

// What happened, said under the log at a phone's width and at the usual one: where the
// compiler went and how to call it, or the step that failed. At 360 px the form and the
// read-me stand one above the other, and the window is no wider than that.
TEST_F(AppWindowTest, TheResultSaysWhatHappenedAtNarrowAndNormalWidths)
{
    struct Case {
        const char* name;
        std::string script, result, detail;
    };
    // The detail line is built from what the script printed. In the failed case "Step 1 of 1:
    // Build and install..." comes back as "Step 1 of 1 failed: Build and install..."; in the
    // finished one the compiler's name and its directory from the plan's first step return in the
    // sentence on how to call it.
    const Case cases[] = {
        { "finished",
            "echo \"Plan:\\n  1. Build and install the ppcppc compiler into /usr/local/lib/fpc/2.4.0\\n"
            "  2. Check the new compiler\\n\";\n"
            "echo \"Step 1 of 2: Build and install the ppcppc compiler into /usr/local/lib/fpc/2.4.0\\n\";\n"
            "echo \"  Start compiling package a52 for target powerpc-linux.\\n\";\n"
            "echo \"Step 2 of 2: Check the new compiler\\n\";\n"
            "echo \"  /usr/bin/fpc -Ppowerpc built a test program, which ran under qemu-ppc.\\n\";\n"
            "echo \"Installation finished.\\n\";\n",
            "Installation finished.",
            "ppcppc is installed in /usr/local/lib/fpc/2.4.0 \u2014 try: fpc -Ppowerpc -Tlinux hello.pas" },
        { "failed",
            "echo \"Plan:\\n  1. Build and install the ppcppc compiler into /usr/local/lib/fpc/2.4.0\\n\";\n"
            "echo \"Step 1 of 1: Build and install the ppcppc compiler into /usr/local/lib/fpc/2.4.0\\n\";\n"
            "echo \"Installation failed: make failed while building the compiler (status "
            "2).\\n\";\nexit(1);\n",
            "Installation failed: make failed while building the compiler (status 2).",
            "Step 1 of 1 failed: Build and install the ppcppc compiler into /usr/local/lib/fpc/2.4.0" },
    };
    GtkWidget* formAndReadme
        = gtk_widget_get_parent(gtk_widget_get_parent(gtk_widget_get_parent(widget(c.readme))));
    // Climbs from the read-me to the box that changes direction, known by its style class. At the
    // top the parent is null, which ends the loop and fails the assertion after it.
    while (formAndReadme
        && !(GTK_IS_BOX(formAndReadme) && gtk_widget_has_css_class(formAndReadme, "reflow-below-760")))
        formAndReadme = gtk_widget_get_parent(formAndReadme);
    ASSERT_NE(formAndReadme, nullptr);
    c.installCompiler->setState(ui::CheckBox::kOnState);
    c.password->setStringValue(kPassword);
    c.directory->setStringValue(m_bundle.dir());
    c.baseVersion->setStringValue(kBaseVersion);
    // The narrow width goes first, so the window is 940 px wide when the loop ends, as the name of
    // the last screenshot says. The form is filled once and serves all four jobs, two at each
    // width.
    for (int width : { 360, 940 }) {
        gtk_window_set_default_size(window(), width, 640);
        // The size asked for is a wish that the content can overrule: a form that needs more than
        // 360 px would keep the window wider and fail here. One pixel is allowed for rounding.
        ASSERT_TRUE(IterateUntil([&] { return gtk_widget_get_width(GTK_WIDGET(window())) <= width + 1; }))
            << "the window stays " << gtk_widget_get_width(GTK_WIDGET(window())) << " px wide";
        EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(formAndReadme)),
            width < 760 ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(width));
            m_bundle.setScript("<?php\n" + k.script);
            c.installButton->performClick();
            ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
            EXPECT_EQ(c.result->stringValue(), k.result);
            EXPECT_EQ(c.resultDetail->stringValue(), k.detail);
            EXPECT_TRUE(gtk_widget_get_visible(widget(c.resultDetail)));
            EXPECT_EQ(c.readmeShown->state(), ui::CheckBox::kOffState)
                << "the read-me stayed open during the job";
            // The result's text wraps once its label has been given the width: a layout
            // pass or two after it is set.
            EXPECT_TRUE(IterateUntil([&] { return gtk_widget_get_width(GTK_WIDGET(window())) <= width + 1; }))
                << "the window grew to " << gtk_widget_get_width(GTK_WIDGET(window())) << " px";
            Settle();
            screenshot(std::string(k.name) + "-" + std::to_string(width) + ".png");
        }
    }
    // Open again, the read-me takes its room back.
    c.readmeShown->performClick();
    // The job had folded the read-me away, which the loop checked after each run; one click on its
    // switch brings it back.
    EXPECT_EQ(c.readmeShown->state(), ui::CheckBox::kOnState);
    Settle();
    screenshot("readme-open-940.png");
}

TEST_F(AppWindowTest, HeaderBarMenuAboutShortcutsAndDarkStyle)
{
    GtkWidget* titlebar = gtk_window_get_titlebar(window());
    ASSERT_TRUE(ADW_IS_HEADER_BAR(titlebar));
    std::vector<GtkWidget*> all;
    // Held in a std::function captured by reference, so that the lambda can call itself by name.
    // It gathers the whole title bar, including what the header bar builds for itself.
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        all.push_back(w);
        for (GtkWidget* child = gtk_widget_get_first_child(w); child;
             child = gtk_widget_get_next_sibling(child))
            walk(child);
    };
    walk(titlebar);
    GtkWidget* menuButton = nullptr;
    for (GtkWidget* w : all)
        if (GTK_IS_MENU_BUTTON(w))
            menuButton = w;
    ASSERT_NE(menuButton, nullptr);
    // F10 opens the menu button marked as primary, so without this the menu could not be reached
    // by its usual key.
    EXPECT_TRUE(gtk_menu_button_get_primary(GTK_MENU_BUTTON(menuButton)));
    gtk_menu_button_popup(GTK_MENU_BUTTON(menuButton));
    GtkPopover* menu = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menuButton));
    ASSERT_TRUE(IterateUntil([&] { return menu && gtk_widget_get_mapped(GTK_WIDGET(menu)); }));
    Settle();
    std::string dir = std::string(KILN_ARTIFACTS_DIR) + "/";
    EXPECT_TRUE(SaveWidgetScreenshot(GTK_WIDGET(menu), dir + "menu.png"));
    gtk_menu_button_popdown(GTK_MENU_BUTTON(menuButton));

    // The keys the menu and the shortcuts panel promise.
    std::set<std::pair<std::string, std::string>> keys;
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window()));
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
        auto* controller = G_OBJECT(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
            // A shortcut controller is itself a list model of its shortcuts, which is why it can
            // be walked like the list it came from.
            auto* shortcuts = G_LIST_MODEL(controller);
            for (guint j = 0; j < g_list_model_get_n_items(shortcuts); ++j) {
                auto* shortcut = GTK_SHORTCUT(g_list_model_get_item(shortcuts, j));
                GtkShortcutAction* action = gtk_shortcut_get_action(shortcut);
                char* trigger = gtk_shortcut_trigger_to_string(gtk_shortcut_get_trigger(shortcut));
                // Shortcuts with another kind of action have no name to compare. The strings are
                // copied into the set here, before the trigger's text is freed and the shortcut
                // let go.
                if (GTK_IS_NAMED_ACTION(action))
                    keys.emplace(trigger, gtk_named_action_get_action_name(GTK_NAMED_ACTION(action)));
                g_free(trigger);
                g_object_unref(shortcut);
            }
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    // Each of these must be there, and others may be too. The actions are looked for under the
    // window's "win." group, and "<Control>question" is Ctrl with the question mark.
    for (const auto& expected : std::vector<std::pair<std::string, std::string>> {
             { "<Control>q", "win.quit" }, { "<Control>w", "win.close" }, { "<Control>s", "win.save-log" },
             { "<Control>question", "win.show-help-overlay" } })
        EXPECT_TRUE(keys.count(expected)) << expected.first << " does not run " << expected.second;

    ASSERT_TRUE(c.window->performAction("about"));
    GtkWidget* about = WaitForToplevel(ADW_TYPE_ABOUT_WINDOW);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(adw_about_window_get_license_type(ADW_ABOUT_WINDOW(about)), GTK_LICENSE_GPL_3_0);
    EXPECT_STREQ(adw_about_window_get_application_name(ADW_ABOUT_WINDOW(about)), "Kiln");
    EXPECT_STRNE(adw_about_window_get_version(ADW_ABOUT_WINDOW(about)), "");
    Settle();
    EXPECT_TRUE(SaveWidgetScreenshot(about, dir + "about.png"));
    // Destroyed by hand, as nothing else in the test closes it, and it would otherwise stand
    // beside the next window opened.
    gtk_window_destroy(GTK_WINDOW(about));

    ASSERT_TRUE(c.window->performAction("show-help-overlay"));
    GtkWidget* shortcuts = WaitForToplevel(GTK_TYPE_SHORTCUTS_WINDOW);
    ASSERT_NE(shortcuts, nullptr);
    Settle();
    EXPECT_TRUE(SaveWidgetScreenshot(shortcuts, dir + "shortcuts.png"));
    gtk_window_destroy(GTK_WINDOW(shortcuts));

    // The finished window in the dark style.
    m_bundle.setScript(
        "<?php\necho \"Step 1 of 1: Copy the headers\\n\";\necho \"Installation finished.\\n\";\n");
    c.password->setStringValue(kPassword);
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    // The style manager is one for the whole process, so the dark scheme would carry over into
    // later tests. No assertion stands between setting it and putting the default back, so the
    // test cannot leave halfway.
    AdwStyleManager* style = adw_style_manager_get_default();
    adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_DARK);
    Settle();
    screenshot("dark.png");
    adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_DEFAULT);
}

// A job that prints far more than any poll could show line by line: every line reaches the
// log, the log ends at its newest line, and the window goes on painting while it streams.
TEST_F(AppWindowTest, AFloodOfOutputReachesTheLogWhileTheWindowKeepsPainting)
{
    // With 70 letters of padding, a line is at most 82 bytes and the whole output about 4 MB, far
    // more than a pipe holds: the window has to go on reading or the script stalls.
    constexpr int kLines = 50000;
    m_bundle.setScript("<?php\n$pad = str_repeat('x', 70);\nfor ($i = 1; $i <= " + std::to_string(kLines)
        + "; $i++) echo \"line $i $pad\\n\";\n");
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.password->setStringValue(kPassword);
    c.baseVersion->setStringValue(kBaseVersion);
    // The callback gets a single pointer, so the counter and the controller it asks about the job
    // travel together.
    struct Frames {
        int during = 0;
        TAppController* controller = nullptr;
    } frames;
    frames.controller = &c;
    // Runs once for each frame the window's clock produces and goes on until it is removed.
    // Counting just the frames with a job running leaves out those before and after it.
    guint tick = gtk_widget_add_tick_callback(
        GTK_WIDGET(window()),
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto* f = static_cast<Frames*>(data);
            if (f->controller->process)
                ++f->during;
            return G_SOURCE_CONTINUE;
        },
        &frames, nullptr);
    c.installButton->performClick();
    ASSERT_NE(c.process, nullptr);
    // Six lines every 1/30 s would take over four minutes.
    bool ended = IterateUntil([&] { return c.process == nullptr; }, std::chrono::seconds(45));
    // Removed before the assertion, which would leave the test at once; the callback would then
    // write to `frames` after it had gone from the stack.
    gtk_widget_remove_tick_callback(GTK_WIDGET(window()), tick);
    ASSERT_TRUE(ended);
    std::string log = c.log->string();
    // Counting newlines finds a lost or doubled line anywhere in the middle: 50000 from the script
    // and one for the command, 50001 in all.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kLines + 1); // and the command line
    EXPECT_NE(log.find("\nline 1 x"), std::string::npos);
    EXPECT_TRUE(log.ends_with("line " + std::to_string(kLines) + " " + std::string(70, 'x') + "\n"));
    EXPECT_GE(frames.during, 3) << "the window stopped painting while the output streamed";

    // The largest value the adjustment can take is its upper bound less one page, so being within
    // a pixel of that means scrolled to the end. It is waited for because the view's height
    // follows the text only at the next layout.
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(widget(c.log)));
    EXPECT_TRUE(IterateUntil([&] {
        return gtk_adjustment_get_value(adjustment)
            >= gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment) - 1;
    })) << "the log did not end at its newest line";
}

// The alert of a base that Debian's package could be: a second button, the suggested one,
// which checks again with the base set up and starts; OK stays the default.
TEST_F(AppWindowTest, TheAlertOfAMissingBaseOffersSetUpBase)
{
    // With this, version 3.2.2 exists on the system but not as a base installation, which is the
    // case in which the alert can offer more than OK.
    SetBaseInstallationsFunction([] {
        return std::vector<BaseInstallation> { { "3.2.2", "/usr/lib/x86_64-linux-gnu/fpc/3.2.2",
            BaseInstallation::Kind::Debian } };
    });
    m_bundle.setScript("<?php\necho \"Installation finished.\\n\";\n");
    c.password->setStringValue(kPassword);
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.installCompiler->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue("3.2.2");
    c.installButton->performClick();
    ASSERT_TRUE(IterateUntil([&] { return sheets().size() == 1 && gtk_widget_get_mapped(sheets()[0]); }));
    GtkWidget* sheet = sheets()[0];
    ASSERT_TRUE(ADW_IS_MESSAGE_DIALOG(sheet));
    auto* dialog = ADW_MESSAGE_DIALOG(sheet);
    EXPECT_STREQ(adw_message_dialog_get_heading(dialog), "Cannot Install");
    EXPECT_STREQ(adw_message_dialog_get_body(dialog),
        "You must install FPC 3.2.2 before installing this version. Debian's Free Pascal 3.2.2 is installed "
        "in "
        "/usr/lib/x86_64-linux-gnu/fpc/3.2.2; Set Up Base sets up the base installation from it.");
    // The underscore marks the letter that works with Alt. "confirm" is the added button and
    // "cancel" the plain one, so Enter leaves things as they are although the other button is
    // highlighted.
    EXPECT_STREQ(adw_message_dialog_get_response_label(dialog, "confirm"), "_Set Up Base");
    EXPECT_EQ(adw_message_dialog_get_response_appearance(dialog, "confirm"), ADW_RESPONSE_SUGGESTED);
    EXPECT_STREQ(adw_message_dialog_get_default_response(dialog), "cancel");
    EXPECT_EQ(c.process, nullptr);
    Settle();
    std::string path = std::string(KILN_ARTIFACTS_DIR) + "/set-up-base.png";
    EXPECT_TRUE(SaveWidgetScreenshot(sheet, path));

    // Starts the job straight from the alert: the form is not filled in again and Install is not
    // pressed a second time.
    ASSERT_TRUE(PressDialogButton(sheet, "Set Up Base"));
    ASSERT_NE(c.process, nullptr);
    EXPECT_TRUE(IterateUntil([&] { return sheets().empty(); }));
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    // The option for setting up the base, which no box in the form was ticked for, comes from the
    // button. The spaces at both ends of the text make sure that whole options are matched.
    EXPECT_NE(
        c.log->string().find(" -download -install -set_up_base --password=\"********\" "), std::string::npos)
        << c.log->string();
    EXPECT_EQ(c.result->stringValue(), "Installation finished.");
}

// A table with more rows than the default one, whatever the script's own has by now.
constexpr char kThreeTargets[] = "powerpc-linux\tPowerPC Linux\tppcppc\tbinutils-powerpc-linux-gnu\n"
                                 "aarch64-linux\tAArch64 Linux\tppca64\tbinutils-aarch64-linux-gnu\n"
                                 "x86_64-win64\tWindows (64-bit)\t\twine64\n";

class AppWindowTargetsTest : public AppWindowTest {
protected:
    // The table has to be in place before the base fixture sets up its window, since the button's
    // boxes are made from it.
    void SetUp() override
    {
        SetTargetTableForTesting(kThreeTargets);
        AppWindowTest::SetUp();
    }
    // The reverse order: first the window goes, then the table is put back, so nothing still open
    // sees it change. The empty optional ends the replacement for the tests that follow.
    void TearDown() override
    {
        AppWindowTest::TearDown();
        SetTargetTableForTesting(std::nullopt);
    }
};

// A parent comes before its children and siblings keep their order, so the boxes are returned as
// they stand on screen; the test below picks them by index on that ground.
std::vector<GtkWidget*> CheckButtonsIn(GtkWidget* root)
{
    std::vector<GtkWidget*> found;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        if (GTK_IS_CHECK_BUTTON(w))
            found.push_back(w);
        for (GtkWidget* child = gtk_widget_get_first_child(w); child;
             child = gtk_widget_get_next_sibling(child))
            walk(child);
    };
    walk(root);
    return found;
}

// The Targets button lists the table's titles in a popover of check boxes, PowerPC Linux
// alone ticked; the button names the choice, and what is ticked reaches the script's line.
TEST_F(AppWindowTargetsTest, TheTargetsButtonOffersTheTableAndSendsItsChoice)
{
    ASSERT_NE(c.targets, nullptr);
    GtkWidget* button = widget(c.targets);
    ASSERT_TRUE(GTK_IS_MENU_BUTTON(button));
    EXPECT_EQ(c.targets->chosen(), (std::vector<std::string> { "powerpc-linux" }));
    // The button's own label comes first; its popover's boxes follow.
    std::vector<std::string> labels;
    CollectLabels(button, labels);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.front(), "PowerPC Linux");

    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(button));
    ASSERT_NE(popover, nullptr);
    // Tests share one display: a popover that hides on outside clicks grabs the pointer, and
    // another test's menu could not open meanwhile.
    gtk_popover_set_autohide(popover, FALSE);
    gtk_menu_button_popup(GTK_MENU_BUTTON(button));
    ASSERT_TRUE(IterateUntil([&] { return popover && gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
    // Three rows in the table, so three boxes. Checking the number with an ASSERT comes before the
    // indexing further down, which would otherwise run past the end.
    std::vector<GtkWidget*> boxes = CheckButtonsIn(GTK_WIDGET(popover));
    ASSERT_EQ(boxes.size(), 3u);
    std::vector<std::string> titles;
    for (GtkWidget* box : boxes) {
        titles.emplace_back(gtk_check_button_get_label(GTK_CHECK_BUTTON(box)));
        EXPECT_TRUE(gtk_widget_get_focusable(box));
    }
    EXPECT_EQ(titles, (std::vector<std::string> { "PowerPC Linux", "AArch64 Linux", "Windows (64-bit)" }));
    EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(boxes[0])));
    EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(boxes[1])));
    // Ticked as a click ticks them: Windows first, then AArch64.
    gtk_widget_activate(boxes[2]);
    gtk_widget_activate(boxes[1]);
    // The choice is given in the table's order, not in the order of ticking: Windows was ticked
    // before AArch64 and still comes last. The button's text follows the same order.
    EXPECT_EQ(
        c.targets->chosen(), (std::vector<std::string> { "powerpc-linux", "aarch64-linux", "x86_64-win64" }));
    // Emptied first because collecting adds to the vector; the old text would otherwise still be
    // at the front.
    labels.clear();
    CollectLabels(button, labels);
    EXPECT_EQ(labels.front(), "PowerPC Linux, AArch64 Linux, Windows (64-bit)");
    Settle();
    std::string dir = std::string(KILN_ARTIFACTS_DIR) + "/";
    EXPECT_TRUE(SaveWidgetScreenshot(GTK_WIDGET(popover), dir + "targets-popover.png"));
    // Activating a ticked box unticks it. PowerPC Linux leaves the choice, so the command below
    // must carry the other two targets and not the one chosen at the start.
    gtk_widget_activate(boxes[0]);
    gtk_menu_button_popdown(GTK_MENU_BUTTON(button));
    Settle();
    screenshot("targets.png");

    m_bundle.setScript("<?php\necho \"Installation finished.\\n\";\n");
    c.password->setStringValue(kPassword);
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    EXPECT_FALSE(gtk_widget_is_sensitive(button)) << "the form is locked while the job runs";
    ASSERT_TRUE(IterateUntil([&] { return c.process == nullptr; }));
    // One --target for each box ticked, in the table's order. The line break at the end shows that
    // nothing follows them, and a directory left blank is still passed, as an empty value.
    EXPECT_NE(
        c.log->string().find(" --directory=\"\" --target=\"aarch64-linux\" --target=\"x86_64-win64\" \n"),
        std::string::npos)
        << c.log->string();
    EXPECT_TRUE(gtk_widget_is_sensitive(button));

    // None ticked is refused at the press.
    c.targets->setChosen({});
    // The rest of the form is still filled from the job before, so the missing target is what the
    // refusal is about.
    c.installButton->performClick();
    ASSERT_TRUE(IterateUntil([&] { return sheets().size() == 1 && gtk_widget_get_mapped(sheets()[0]); }));
    ASSERT_TRUE(ADW_IS_MESSAGE_DIALOG(sheets()[0]));
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(sheets()[0])),
        "Choose at least one target in \"Targets\" before installing.");
    EXPECT_EQ(c.process, nullptr);
    gtk_widget_activate_default(sheets()[0]);
    EXPECT_TRUE(IterateUntil([&] { return sheets().empty(); }));
}

} // namespace
