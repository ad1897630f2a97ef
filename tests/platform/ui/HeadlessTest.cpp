/*
 * Checks the controls' own rules against the headless backend, so no widget or display takes part.
 * Most tests go through runHeadless, which opens the test window, hands its controller to a check
 * and ends the run. Others load a nib directly, either to run the loop themselves or to use a
 * small interface written in the test. Text positions and lengths are counted in characters
 * throughout, not in bytes. The function at the end is for LeakSanitizer.
 */
#include "FakeController.h"

#include "platform/ui/Alert.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/FontResolver.h"
#include "platform/ui/HeadlessBackend.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <memory>

namespace {

using ui::CheckBox;
using ui::Range;

// Runs the application on the test window; `check` runs after awakeFromNib, with
// the loop about to start. A window that does not open fails the test: the checks would
// otherwise pass unseen.
int runHeadless(ui::HeadlessBackend& backend, const std::function<void(FakeController&)>& check)
{
    bool checked = false;
    int status = ui::NSApplicationMain(
        backend, testWindowPath(), [] { return std::make_unique<FakeController>(); },
        [&](ui::Controller& controller, ui::Nib&) {
            // Set before the check runs, so a check that fails or returns early is not also
            // reported as a window that did not open.
            checked = true;
            check(static_cast<FakeController&>(controller));
            // The quit comes before the loop has started and must still end it, or the run would
            // never return.
            backend.quit();
        });
    EXPECT_TRUE(checked) << "the test window did not open";
    EXPECT_EQ(status, 0);
    return status;
}

TEST(HeadlessWindow, LoadsEveryOutletInTheIdleState)
{
    ui::HeadlessBackend backend;
    bool checked = false;
    int status = runHeadless(backend, [&](FakeController& c) {
        checked = true;
        // Exactly one wake-up, already made by NSApplicationMain when the check runs.
        EXPECT_EQ(c.awakenings, 1);
        expectIdleState(c);
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(checked);
}

TEST(HeadlessWindow, TheButtonSendsItsActionToTheControllerWithItself)
{
    ui::HeadlessBackend backend;
    FakeController* seen = nullptr;
    runHeadless(backend, [&](FakeController& c) {
        // Nothing in the test set the target or the action: both come from loading the window and
        // connecting it to the controller.
        EXPECT_EQ(c.pressButton->target(), &c);
        EXPECT_STREQ(sel_getName(c.pressButton->action()), "Press:");
        c.pressButton->performClick();
        c.pressButton->performClick();
        EXPECT_EQ(c.pressSenders, (std::vector<ObjcObject*> { c.pressButton, c.pressButton }));
        // Other controls have no action in the file.
        c.secondOption->performClick();
        // Still the two clicks of the press button; clicking a control without an action sends
        // nothing.
        EXPECT_EQ(c.pressSenders.size(), 2u);
        seen = &c;
    });
    EXPECT_NE(seen, nullptr);
}

TEST(HeadlessWindow, LoopRunsOnTheDefaultContextUntilQuit)
{
    ui::HeadlessBackend backend;
    std::string error;
    auto nib = backend.loadNib(ui::InterfaceFile::load(testWindowPath(), error), error);
    ASSERT_TRUE(nib) << error;
    int ticks = 0;
    // A GLib callback gets a single pointer, so the backend and the counter travel together. The
    // struct is a local and has to outlive the timer, which removes itself on the third tick,
    // before run returns.
    struct Tick {
        ui::HeadlessBackend* backend;
        int* ticks;
    } tick { &backend, &ticks };
    // g_timeout_add attaches to GLib's default main context, so the count can reach 3 only if run
    // turns that context.
    g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Tick*>(data);
            // The count goes up before it is compared: ticks 1 and 2 keep the timer, and tick 3
            // quits the loop and drops it.
            if (++*t->ticks < 3)
                return G_SOURCE_CONTINUE;
            t->backend->quit();
            return G_SOURCE_REMOVE;
        },
        &tick);
    backend.run(*nib);
    EXPECT_EQ(ticks, 3);
}

// The secret's text is lent and taken as it is, bytes that are not UTF-8 read as U+FFFD as
// in any field; the ordinary setter goes the same way.
TEST(HeadlessSecureTextField, LendsAndTakesItsTextAsUtf8)
{
    ui::HeadlessBackend backend;
    runHeadless(backend, [&](FakeController& c) {
        // What is passed in, and what both getters must then return. The literal with the bad byte
        // is split because a hex escape takes every hex digit after it, and "b" is one; its length
        // of 3 is given explicitly. The empty case also checks that the text of the case before it
        // is cleared.
        const struct {
            std::string_view given;
            const char* kept;
        } cases[] = {
            { "secret", "secret" },
            { "Пароль \"Ωμέγα\" \\", "Пароль \"Ωμέγα\" \\" },
            { std::string_view("a\xff"
                               "b",
                  3),
                "a\uFFFD"
                "b" },
            { "", "" },
        };
        for (const auto& k : cases) {
            c.password->setSecretText(k.given);
            EXPECT_EQ(c.password->secretText(), k.kept);
            // The same input through the general setter and getter, which must treat bad bytes no
            // differently.
            c.password->setStringValue(std::string(k.given));
            EXPECT_EQ(c.password->stringValue(), k.kept);
        }
    });
}

TEST(HeadlessCheckBox, StatesAndClicks)
{
    ui::HeadlessBackend backend;
    runHeadless(backend, [](FakeController& c) {
        CheckBox* box = c.firstOption;
        struct {
            int set;
            int expected;
        } states[] = { { CheckBox::kOnState, 1 }, { CheckBox::kOffState, 0 }, { CheckBox::kMixedState, -1 } };
        // The expected values are written as numbers, so the constants' values are checked along
        // with the round trip through setState.
        for (auto [set, expected] : states) {
            box->setState(set);
            EXPECT_EQ(box->state(), expected);
        }
        // Clicks from mixed: on, off, on.
        box->setState(CheckBox::kMixedState);
        std::vector<int> seen;
        // The first click turns mixed into on, and from there clicks alternate between off and on.
        // Mixed can be set by the program but is not reached by clicking.
        for (int i = 0; i < 3; ++i) {
            box->performClick();
            seen.push_back(box->state());
        }
        EXPECT_EQ(seen, (std::vector<int> { 1, 0, 1 }));
    });
}

TEST(HeadlessCheckBox, InitialStatesComeFromTheFile)
{
    std::string error;
    // Three spellings of a boolean are tried: "True", "yes" and "0". The ids are what the objects
    // are looked up by further down.
    auto file = ui::InterfaceFile::parse(R"(<interface>
        <object class="GtkWindow" id="w">
          <child><object class="GtkBox">
            <child><object class="GtkCheckButton" id="on"><property name="active">True</property></object></child>
            <child><object class="GtkCheckButton" id="mixed"><property name="inconsistent">yes</property></object></child>
            <child><object class="GtkCheckButton" id="off"><property name="active">0</property></object></child>
          </object></child>
        </object></interface>)",
        "states.ui", error);
    ASSERT_EQ(error, "");
    ui::HeadlessBackend backend;
    auto nib = backend.loadNib(std::move(file), error);
    ASSERT_TRUE(nib) << error;
    EXPECT_EQ(dynamic_cast<CheckBox*>(nib->object("on"))->state(), CheckBox::kOnState);
    EXPECT_EQ(dynamic_cast<CheckBox*>(nib->object("mixed"))->state(), CheckBox::kMixedState);
    EXPECT_EQ(dynamic_cast<CheckBox*>(nib->object("off"))->state(), CheckBox::kOffState);
}

// A named menu button is a check list: items in their order, a choice kept in that order
// whatever order it is given in, toggles that send the action, and a summary of titles.
TEST(HeadlessCheckList, ChoosesAnyNumberOfItemsInTheirOrder)
{
    std::string error;
    auto file = ui::InterfaceFile::parse(R"(<interface>
        <object class="GtkWindow" id="w">
          <child><object class="GtkMenuButton" id="list"/></child>
        </object></interface>)",
        "list.ui", error);
    ASSERT_EQ(error, "");
    ui::HeadlessBackend backend;
    auto nib = backend.loadNib(std::move(file), error);
    ASSERT_TRUE(nib) << error;
    auto* list = dynamic_cast<ui::CheckList*>(nib->object("list"));
    ASSERT_NE(list, nullptr);
    // A list that has no items yet already has a summary, the same word as for nothing chosen.
    EXPECT_EQ(list->summary(), "None");
    list->setItems({ { "a", "Alpha" }, { "b", "Beta" }, { "c", "Gamma" } });
    EXPECT_TRUE(list->chosen().empty());
    // "x" matches no item and is dropped, and the rest come back in the order of the items and not
    // in the order given, so the result is "a", "c".
    list->setChosen({ "c", "x", "a" });
    EXPECT_EQ(list->chosen(), (std::vector<std::string> { "a", "c" }));
    EXPECT_EQ(list->summary(), "Alpha, Gamma");

    FakeController target;
    list->setTarget(&target);
    list->setAction(sel_registerName("Press:"));
    // From "a" and "c", toggling index 1 adds "b" and toggling index 0 takes "a" away, which
    // leaves "b" and "c" after two actions.
    list->performToggle(1);
    list->performToggle(0);
    list->performToggle(7); // no such item: nothing, and no action
    EXPECT_EQ(list->chosen(), (std::vector<std::string> { "b", "c" }));
    EXPECT_EQ(target.pressSenders.size(), 2u);
    list->setEnabled(false);
    // On a disabled list a toggle neither changes the choice nor sends the action, so the count
    // stays at 2.
    list->performToggle(0);
    EXPECT_EQ(list->chosen(), (std::vector<std::string> { "b", "c" }));
    EXPECT_EQ(target.pressSenders.size(), 2u);
    // New items start with none chosen.
    list->setItems({ { "c", "Gamma" } });
    // "c" was chosen before and is also among the new items, yet it does not stay chosen.
    EXPECT_TRUE(list->chosen().empty());
}

// What the log of one job sees: cleared, then text appended or inserted.
TEST(HeadlessTextView, InsertTextGoesToTheInsertionPointAppendTextToTheEnd)
{
    ui::HeadlessBackend backend;
    runHeadless(backend, [](FakeController& c) {
        ui::TextView* log = c.log;
        log->setEditable(true);
        log->setString("first\nsecond\n");
        log->setEditable(false);
        // setString leaves the insertion point at the end: 6 characters for "first" with its line
        // feed and 7 for "second" with its own make 13.
        EXPECT_EQ(log->selectedRange(), (Range { 13, 0 }));

        // The user clicks inside the first line.
        log->setSelectedRange({ 2, 0 });
        log->setEditable(true);
        log->insertText("<i>");
        log->setEditable(false);
        EXPECT_EQ(log->string(), "fi<i>rst\nsecond\n");
        // The insertion point moves past what was inserted, from 2 to 5. Appending leaves it
        // there, because it was not at the end.
        EXPECT_EQ(log->selectedRange(), (Range { 5, 0 }));

        log->appendText("third\n");
        EXPECT_EQ(log->string(), "fi<i>rst\nsecond\nthird\n");
        EXPECT_EQ(log->selectedRange(), (Range { 5, 0 }));

        // While not editable the program's insertText: changes nothing.
        log->insertText("lost");
        EXPECT_EQ(log->string(), "fi<i>rst\nsecond\nthird\n");

        // A selection is replaced.
        log->setEditable(true);
        log->setSelectedRange({ 2, 3 });
        // The range of 3 characters from 2 is the "<i>" put in earlier. Inserting an empty string
        // over it simply deletes it.
        log->insertText("");
        EXPECT_EQ(log->string(), "first\nsecond\nthird\n");
    });
}

TEST(HeadlessTextView, SelectAllThenSetStringClearsAndLengthsCountCharacters)
{
    ui::HeadlessBackend backend;
    runHeadless(backend, [](FakeController& c) {
        ui::TextView* log = c.log;
        log->setString("h\xC3\xA9llo \xE2\x82\xAC\n"); // "héllo €\n"
        // Eight characters in eleven bytes, as "é" takes two and "€" three.
        EXPECT_EQ(log->textStorageLength(), 8u);
        // A range that runs past the end is cut to what is there: from 3, only 5 of the 100
        // characters remain. One that starts past the end, like 50 below, becomes an empty range
        // at the end, 8.
        log->setSelectedRange({ 3, 100 });
        EXPECT_EQ(log->selectedRange(), (Range { 3, 5 }));
        log->setSelectedRange({ 50, 1 });
        EXPECT_EQ(log->selectedRange(), (Range { 8, 0 }));

        log->setEditable(true);
        log->setSelectedRange({ 0, log->textStorageLength() });
        log->setString("");
        log->setEditable(false);
        EXPECT_EQ(log->string(), "");
        EXPECT_EQ(log->textStorageLength(), 0u);
        EXPECT_EQ(log->selectedRange(), (Range { 0, 0 }));

        // An insertion point at the end follows appended text.
        log->appendText("\xC3\xA9\n");
        // In an empty text position 0 is also the end, so the insertion point moves along with the
        // two appended characters.
        EXPECT_EQ(log->selectedRange(), (Range { 2, 0 }));
        // Invalid UTF-8 never enters the text.
        log->appendText("bad \xFF byte");
        // The stray 0xFF must have been replaced or dropped by now; the check does not say which.
        EXPECT_TRUE(g_utf8_validate(log->string().c_str(), -1, nullptr));

        // Lengths stay right through appends and replacements of characters of every width.
        log->setString("ab");
        log->appendText("\xE2\x82\xAC\n"); // "€\n"
        EXPECT_EQ(log->textStorageLength(), 4u);
        log->setEditable(true);
        log->setSelectedRange({ 1, 2 }); // "b€"
        // Two of the four characters are replaced by three, so the length becomes 4 - 2 + 3 = 5
        // and the insertion point 1 + 3 = 4. The "x" appended next makes 6 and does not move it.
        log->insertText("\xC3\xA9\xC3\xA9\xC3\xA9"); // "ééé"
        log->setEditable(false);
        EXPECT_EQ(log->string(), "a\xC3\xA9\xC3\xA9\xC3\xA9\n");
        EXPECT_EQ(log->textStorageLength(), 5u);
        EXPECT_EQ(log->selectedRange(), (Range { 4, 0 }));
        log->appendText("x");
        EXPECT_EQ(log->textStorageLength(), 6u);
        log->setSelectedRange({ 6, 0 });
        log->appendText("\xF0\x9F\x94\xA5"); // one character of four bytes
        // One more and not two, so characters beyond the 16-bit range count once. The insertion
        // point had been put at the end, 6, and therefore follows to 7.
        EXPECT_EQ(log->textStorageLength(), 7u);
        EXPECT_EQ(log->selectedRange(), (Range { 7, 0 }));
    });
}

TEST(HeadlessTextView, FontFallsBackToAnInstalledMonospaceFamily)
{
    ui::HeadlessBackend backend;
    runHeadless(backend, [](FakeController& c) {
        // A made-up family name forces the fallback on any machine. The requested size must
        // survive the change of family.
        ui::FontChoice missing = c.log->setFont("No Such Font Family Kiln", 12.0);
        EXPECT_TRUE(missing.substituted);
        EXPECT_EQ(missing.points, 12.0);
        EXPECT_TRUE(ui::isFontInstalled(missing.family)) << missing.family;

        // The fallback family itself is taken as asked.
        ui::FontChoice installed = c.log->setFont(missing.family, 10.0);
        // Asking for the family just returned makes this half independent of which fonts the
        // machine has.
        EXPECT_FALSE(installed.substituted);
        EXPECT_EQ(installed.family, missing.family);
        EXPECT_EQ(c.log->font().points, 10.0);

        ui::FontChoice andale = c.log->setFont("Andale Mono", 12.0);
        // Holds whether or not the font is installed: the flag must agree with isFontInstalled
        // either way.
        EXPECT_EQ(andale.substituted, !ui::isFontInstalled("Andale Mono"));
    });
}

TEST(HeadlessTextView, ReadsADocumentAndShowsANoticeWhenItIsMissing)
{
    ui::HeadlessBackend backend;
    runHeadless(backend, [](FakeController& c) {
        EXPECT_TRUE(c.document->readRTFDFromFile(testDocumentPath()));
        std::string text = c.document->string();
        for (const char* words :
            { "Test document", "bold words", "italic", "Second heading", "/usr/local/bin/tool" })
            EXPECT_NE(text.find(words), std::string::npos) << words;
        // Font names and backslash commands belong to the RTF markup, so finding either would mean
        // that markup had leaked into the text.
        EXPECT_EQ(text.find("Helvetica"), std::string::npos);
        EXPECT_EQ(text.find('\\'), std::string::npos);

        EXPECT_FALSE(c.document->readRTFDFromFile("/nonexistent/readme.rtf"));
        EXPECT_EQ(c.document->string(), ui::TextView::kMissingDocumentNotice);
        // This file exists but is not RTF, which gives a different notice from a missing file.
        // rfind with position 0 can match only at the start, so more text may follow the notice.
        EXPECT_FALSE(c.document->readRTFDFromFile(testWindowPath()));
        EXPECT_EQ(c.document->string().rfind(ui::TextView::kUnreadableDocumentNotice, 0), 0u);
    });
}

TEST(HeadlessAlert, SheetMessageReachesTheHook)
{
    ui::HeadlessBackend backend;
    std::vector<std::string> hooked;
    // The hook writes to a vector outside the runs, so the messages are still there after each
    // window and its controller are gone.
    backend.setAlertHook([&](const std::string& message) { hooked.push_back(message); });
    runHeadless(backend, [](FakeController& c) {
        ui::Alert alert;
        alert.setMessageText("You must fill in the password field before installing.");
        alert.beginSheetModalForWindow(c.window);
    });
    EXPECT_EQ(
        hooked, (std::vector<std::string> { "You must fill in the password field before installing." }));
    EXPECT_EQ(backend.alerts(), hooked);
    // With a heading over it, the body is what a reader is told.
    runHeadless(backend, [](FakeController& c) {
        ui::Alert alert;
        alert.setMessageText("Cannot Install");
        alert.setInformativeText("The specified directory can not be found.");
        alert.beginSheetModalForWindow(c.window);
    });
    // The same backend is run a second time and the hook stays in place, so the new message is the
    // last in the list, after the one from the first run.
    EXPECT_EQ(hooked.back(), "The specified directory can not be found.");
}

} // namespace

// fontconfig keeps an allocation from FcInit that it never frees.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by its C name and ignores leaks whose call stack
    // matches the pattern, here any that pass through the fontconfig library.
    return "leak:libfontconfig.so\n";
}
