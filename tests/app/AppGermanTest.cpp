// The installer in German (run under Xvfb): the locale is a private de_DE.UTF-8 made at
// build time and chosen before GTK starts, as a user's LANG would. The window shows its
// controls by the catalogue's names, fits them without clipping at the usual and the
// narrowest width (screenshots in the build tree), its alert speaks German, and the script's
// German lines are understood as its English ones.

#include "WindowFixture.h"

#include "app/Translation.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/GtkBackend.h"
#include "platform/ui/InterfaceFile.h"
#include "tests/support/GtkLeakCheckOff.h"
#include "tests/support/GtkTestEnvironment.h"
#include "tests/support/WidgetScreenshot.h"

#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <clocale>
#include <map>
#include <vector>

namespace {

// Before any test, so GTK takes the language from the environment as it starts.
const bool s_german = [] {
    setenv("LOCPATH", KILN_TEST_LOCPATH, 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    for (const char* name : { "LANGUAGE", "LC_ALL", "LC_MESSAGES" })
        unsetenv(name);
    InitTranslations(KILN_LOCALE_DIR);
    const char* chosen = std::setlocale(LC_MESSAGES, nullptr);
    return chosen && std::string(chosen) == "de_DE.UTF-8";
}();

void CollectWidgets(GtkWidget* root, GType type, std::vector<GtkWidget*>& out)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type))
        out.push_back(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        CollectWidgets(child, type, out);
}

std::vector<std::string> LabelTexts(GtkWidget* root)
{
    std::vector<std::string> texts;
    CollectLabels(root, texts);
    return texts;
}

class AppGermanTest : public WindowFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_german) << "the locale de_DE.UTF-8 from " << KILN_TEST_LOCPATH << " was not taken";
        // The catalogue itself is there and used: a text of its own reads as German.
        ASSERT_STREQ(Tr("Cancel"), "Abbrechen");
        WindowFixture::SetUp();
    }
};

TEST_F(AppGermanTest, TheWindowNamesItsControlsInGermanAndFitsThem)
{
    // The check boxes and the button as the builder made them from the catalogue.
    const std::pair<ObjcObject*, const char*> controls[] = {
        { c.downloadSources, "Quellen he_runterladen" },
        { c.installCompiler, "_Compiler installieren" },
        { c.iPhoneHeaders, "iPhone-_Header installieren" },
        { c.symbolicLink, "Symbolischen _Link anlegen" },
        { c.copyHeaders, "Header _kopieren" },
        { c.removeCompiler, "Cross-Compiler ent_fernen" },
        { c.replaceExisting, "Vorhandene Dateien _ersetzen" },
    };
    for (const auto& [control, german] : controls) {
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(gtk_check_button_get_label(GTK_CHECK_BUTTON(widget(control))), german);
    }
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(widget(c.installButton))), "_Installieren");
    std::vector<std::string> texts = LabelTexts(GTK_WIDGET(window()));
    // The target list shows the catalogue's titles, which the script's table has in English.
    for (const char* german :
        { "Optionen", "Einstellungen", "Passwort", "Verzeichnis", "Basisversion", "PowerPC-Linux" })
        EXPECT_NE(std::find(texts.begin(), texts.end(), german), texts.end()) << german;
    std::vector<std::string> chosen = c.targets->chosen();
    c.targets->setChosen({});
    texts = LabelTexts(GTK_WIDGET(window()));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Keine"), texts.end()) << "no target chosen";
    c.targets->setChosen(chosen);

    // Each mnemonic of the window reaches one control, in German too.
    std::vector<GtkWidget*> labels;
    CollectWidgets(GTK_WIDGET(window()), GTK_TYPE_LABEL, labels);
    std::map<guint, std::string> keys;
    for (GtkWidget* label : labels) {
        // A menu's items answer to their mnemonics only while it is open, among themselves.
        guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(label));
        if (key == GDK_KEY_VoidSymbol || gtk_widget_get_ancestor(label, GTK_TYPE_POPOVER))
            continue;
        auto [at, added] = keys.emplace(gdk_keyval_to_lower(key), gtk_label_get_text(GTK_LABEL(label)));
        EXPECT_TRUE(added) << "\"" << gtk_label_get_text(GTK_LABEL(label)) << "\" and \"" << at->second
                           << "\" share the mnemonic " << gdk_keyval_name(key);
    }
    EXPECT_GE(keys.size(), 14u);

    // The longer German words fit: the window keeps the width asked for, and no label is cut
    // short with an ellipsis.
    for (int width : { 940, 360 }) {
        SCOPED_TRACE(width);
        gtk_window_set_default_size(window(), width, 720);
        ASSERT_TRUE(IterateUntil([&] { return gtk_widget_get_width(GTK_WIDGET(window())) <= width + 1; }))
            << "the window stays " << gtk_widget_get_width(GTK_WIDGET(window())) << " px wide";
        Settle();
        for (GtkWidget* label : labels) {
            if (gtk_widget_get_mapped(label)) {
                EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label))))
                    << "\"" << gtk_label_get_text(GTK_LABEL(label)) << "\" is cut short";
            }
        }
        screenshot(GTK_WIDGET(window()), "window-de-" + std::to_string(width) + ".png");
    }
}

// The German read-me, which names each option as the German window labels it, in bold.
TEST_F(AppGermanTest, TheReadMeIsTheGermanOne)
{
    std::string text = c.readme->string();
    EXPECT_NE(text.find("Kiln installiert Cross-Compiler"), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(text.find("Download sources"), std::string::npos);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget(c.readme)));
    GtkTextTag* bold = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "kiln-bold");
    ASSERT_NE(bold, nullptr);
    std::vector<GtkWidget*> checks;
    CollectWidgets(GTK_WIDGET(window()), GTK_TYPE_CHECK_BUTTON, checks);
    int options = 0;
    for (GtkWidget* check : checks) {
        const char* label = gtk_check_button_get_label(GTK_CHECK_BUTTON(check));
        if (!label || gtk_widget_get_ancestor(check, GTK_TYPE_POPOVER))
            continue;
        ++options;
        const std::string name = ui::stripMnemonic(label);
        GtkTextIter start, match, matchEnd;
        gtk_text_buffer_get_start_iter(buffer, &start);
        ASSERT_TRUE(gtk_text_iter_forward_search(
            &start, name.c_str(), GTK_TEXT_SEARCH_TEXT_ONLY, &match, &matchEnd, nullptr))
            << "the read-me does not name the option " << name;
        EXPECT_TRUE(gtk_text_iter_has_tag(&match, bold)) << name;
    }
    EXPECT_GE(options, 7);
    // The settings where they are explained, each a paragraph of its own.
    for (const char* setting : { "Passwort \u2013", "Verzeichnis \u2013", "Basisversion \u2013",
             "Ziele \u2013", "Basis einrichten" }) {
        GtkTextIter start, match, matchEnd;
        gtk_text_buffer_get_start_iter(buffer, &start);
        ASSERT_TRUE(gtk_text_iter_forward_search(
            &start, setting, GTK_TEXT_SEARCH_TEXT_ONLY, &match, &matchEnd, nullptr))
            << setting;
        EXPECT_TRUE(gtk_text_iter_has_tag(&match, bold)) << setting;
    }
    gtk_window_set_default_size(window(), 940, 720);
    if (c.readmeShown->state() != ui::CheckBox::kOnState)
        c.readmeShown->performClick();
    Settle();
    screenshot(GTK_WIDGET(window()), "readme-de-940.png");
}

TEST_F(AppGermanTest, TheAlertSpeaksGerman)
{
    c.downloadSources->setState(ui::CheckBox::kOnState);
    c.baseVersion->setStringValue(kBaseVersion);
    c.installButton->performClick();
    ASSERT_TRUE(IterateUntil([&] { return sheets().size() == 1 && gtk_widget_get_mapped(sheets()[0]); }));
    std::vector<std::string> texts = LabelTexts(sheets()[0]);
    for (const char* german : { "Installieren nicht möglich",
             "Vor dem Installieren muss das Passwortfeld ausgefüllt werden.", "OK" })
        EXPECT_NE(std::find(texts.begin(), texts.end(), german), texts.end()) << german;
    Settle();
    screenshot(sheets()[0], "alert-de.png");
    gtk_widget_activate_default(sheets()[0]);
    EXPECT_TRUE(IterateUntil([&] { return sheets().empty(); }));
}

// The script's lines as a German catalogue makes them, and as a script without one prints
// them: the job's course, its verdict and what it installed read the same.
TEST(GermanScriptOutput, IsFollowedAsTheEnglishIs)
{
    ASSERT_TRUE(s_german);
    const std::string base = "/usr/local/lib/fpc/3.2.2";
    const std::string buildTitle
        = Format(Tr("Build and install the %s compiler into %s"), "ppcppc", base.c_str());
    ASSERT_EQ(buildTitle, "Den Compiler ppcppc erstellen und in " + base + " installieren");
    const std::string checkTitle = "Den neuen Compiler prüfen";
    const std::vector<std::string> german = {
        "Plan:",
        "  1. " + buildTitle,
        "  2. " + checkTitle,
        Format(Tr("Step %d of %d: %s"), 1, 2, buildTitle.c_str()),
        "  " + Format(Tr("Generating the Makefiles with %s."), "/usr/bin/fpcmake"),
        "make compiler_cycle",
        "  "
            + Format(Tr("The tree's build for %s is cleaned first: %s."), "powerpc-linux",
                "die Optionen sind andere"),
        Format(Tr("Step %d of %d: %s"), 2, 2, checkTitle.c_str()),
        "  "
            + Format(Tr("%s built a test program, which ran under %s."), "/usr/local/bin/fpc -Ppowerpc",
                "qemu-ppc"),
        Tr(kFinishedLine),
    };
    const std::vector<std::string> english = {
        "Plan:",
        "  1. Build and install the ppcppc compiler into " + base,
        "  2. Check the new compiler",
        "Step 1 of 2: Build and install the ppcppc compiler into " + base,
        "  Generating the Makefiles with /usr/bin/fpcmake.",
        "make compiler_cycle",
        "  The tree's build for powerpc-linux is cleaned first: the options differ.",
        "Step 2 of 2: Check the new compiler",
        "  /usr/local/bin/fpc -Ppowerpc built a test program, which ran under qemu-ppc.",
        "Installation finished.",
    };
    for (const auto* lines : { &german, &english }) {
        SCOPED_TRACE(lines == &german ? "German" : "English");
        JobProgress progress;
        std::vector<int> steps;
        std::vector<int> phases;
        for (const std::string& line : *lines) {
            progress.Feed(line);
            steps.push_back(progress.step());
            phases.push_back(progress.position().phase);
        }
        EXPECT_EQ(progress.steps(), 2);
        EXPECT_EQ(steps, (std::vector<int> { 0, 0, 0, 1, 1, 1, 1, 2, 2, 2 }));
        EXPECT_EQ(phases[4], JobPosition::Makefiles);
        EXPECT_EQ(phases[5], JobPosition::Compiler);
        EXPECT_EQ(progress.verdict(), JobProgress::Verdict::Finished);
        ASSERT_EQ(progress.installed().size(), 1u);
        EXPECT_EQ(progress.installed()[0].compiler, "ppcppc");
        EXPECT_EQ(progress.installed()[0].base, base);
        EXPECT_EQ(progress.installed()[0].call, "fpc -Ppowerpc -Tlinux");
        JobResult result = JobResultOf(progress, true, false, 0);
        EXPECT_EQ(result.text, "Installation abgeschlossen.");
        EXPECT_EQ(result.detail,
            "ppcppc ist in " + base
                + " installiert \u2014 zum Ausprobieren: fpc -Ppowerpc -Tlinux hello.pas");
    }

    for (const std::string& failed :
        { Format(Tr("Installation failed: %s"), "make ist fehlgeschlagen (Status 2)."),
            std::string("Installation failed: make failed (status 2).") }) {
        SCOPED_TRACE(failed);
        JobProgress progress;
        for (const std::string& line : { german[0], german[1], german[2], german[3], failed })
            progress.Feed(line);
        EXPECT_EQ(progress.verdict(), JobProgress::Verdict::Failed);
        // Even with the exit status 0 the script's own verdict counts.
        JobResult result = JobResultOf(progress, true, false, 0);
        EXPECT_EQ(result.kind, JobResult::Kind::Failed);
        EXPECT_EQ(result.text, failed);
        EXPECT_EQ(result.detail, "Schritt 1 von 2 fehlgeschlagen: " + buildTitle);
    }
}

// The plan's titles in German are the steps the English ones are, and a reused build's
// German line names its target as the English one does.
TEST(GermanScriptOutput, NamesTheSameStepsAndTargetsAsTheEnglish)
{
    ASSERT_TRUE(s_german);
    const std::pair<const char*, const char*> titles[] = {
        { "Download Debian's source package fpc 3.2.2+dfsg-20 into /s",
            "Debians Quellpaket fpc 3.2.2+dfsg-20 nach /s herunterladen" },
        { "Update the compiler sources in /s", "Die Compiler-Quellen in /s aktualisieren" },
        { "Download the compiler sources into /s", "Die Compiler-Quellen nach /s herunterladen" },
        { "Build the compilers for powerpc-linux, aarch64-linux (at the same time)",
            "Die Compiler für powerpc-linux, aarch64-linux erstellen (gleichzeitig)" },
        { "Install the ppca64 compiler for aarch64-linux into /b",
            "Den Compiler ppca64 für aarch64-linux in /b installieren" },
        { "Build and install the units for x86_64-win64 into /b (ppcx64 builds for it)",
            "Die Units für x86_64-win64 erstellen und in /b installieren (ppcx64 erstellt dafür)" },
        { "Install the units for x86_64-win64 into /b (ppcx64 builds for it)",
            "Die Units für x86_64-win64 in /b installieren (ppcx64 erstellt dafür)" },
        { "Install the ppcppc compiler into /b", "Den Compiler ppcppc in /b installieren" },
        { "Remove the ppca64 compiler for aarch64-linux from /b",
            "Den Compiler ppca64 für aarch64-linux aus /b entfernen" },
        { "Check the new compiler for aarch64-linux", "Den neuen Compiler für aarch64-linux prüfen" },
    };
    std::vector<std::string> english;
    std::vector<std::string> german;
    for (const auto& [en, de] : titles) {
        english.push_back(en);
        german.push_back(de);
    }
    JobTimeline expected = TypicalTimeline(english);
    // Three downloads, two builds and three installations, each as long as its kind takes.
    EXPECT_EQ(std::lround(expected.endSeconds), std::lround(3 * 60 + 2 * 81.76 + 3 * 14 + 2 * 1));
    EXPECT_EQ(TypicalTimeline(german), expected);

    const std::string reusedGerman
        = "  Der Baum wurde von diesem Compiler (Version 3.2.2, sha256 0123) mit denselben "
          "Optionen für arm-linux erstellt; dieser Build wird verwendet.";
    ASSERT_EQ(reusedGerman,
        "  "
            + Format(Tr("The tree was built for %s by this compiler (%s) with the same options; that build "
                        "is used."),
                "arm-linux", "Version 3.2.2, sha256 0123"));
    JobProgress progress;
    for (const std::string& line : { std::string("Plan:"),
             std::string("  1. Den Compiler ppcarm für arm-linux erstellen und in /b installieren"),
             std::string("  2. Den neuen Compiler für arm-linux prüfen"),
             std::string(
                 "Schritt 1 von 2: Den Compiler ppcarm für arm-linux erstellen und in /b installieren"),
             reusedGerman, std::string("Schritt 2 von 2: Den neuen Compiler für arm-linux prüfen"),
             std::string("  /usr/bin/fpc -Parm hat ein Testprogramm erstellt, das unter qemu-arm lief."),
             std::string("Installation abgeschlossen.") })
        progress.Feed(line);
    ASSERT_EQ(progress.installed().size(), 1u);
    EXPECT_EQ(progress.installed()[0].compiler, "ppcarm");
    EXPECT_EQ(progress.installed()[0].base, "/b");
    EXPECT_EQ(progress.installed()[0].call, "fpc -Parm -Tlinux");
    // A plan that does not name the target: the reused build's line does.
    JobProgress alone;
    for (const std::string& line :
        { std::string("Schritt 1 von 2: Den Compiler ppcarm erstellen und in /b installieren"), reusedGerman,
            std::string("Schritt 2 von 2: Den neuen Compiler prüfen"),
            std::string("  /usr/bin/fpc -Parm hat ein Testprogramm erstellt, das unter qemu-arm lief."),
            std::string("Installation abgeschlossen.") })
        alone.Feed(line);
    ASSERT_EQ(alone.installed().size(), 1u);
    EXPECT_EQ(alone.installed()[0].call, "fpc -Parm -Tlinux");
}

// The languages a translated file is looked for in, as gettext looks for a catalogue.
TEST(MessageLanguages, FollowTheLocaleAndLanguageAsGettextDoes)
{
    using List = std::vector<std::string>;
    struct Case {
        const char* locale;
        const char* language;
        List languages;
    };
    const Case cases[] = {
        { "de_DE.UTF-8", "", List { "de_DE", "de" } },
        { "de_AT.UTF-8", "", List { "de_AT", "de" } },
        { "de_CH.ISO-8859-1@euro", "", List { "de_CH", "de" } },
        { "de", "", List { "de" } },
        { "en_US.UTF-8", "", List { "en_US", "en" } },
        // LANGUAGE wins, but not over C itself; a C among its entries ends it.
        { "en_US.UTF-8", "fr:de_AT", List { "fr", "de_AT", "de" } },
        { "C.UTF-8", "de_CH", List { "de_CH", "de" } },
        { "de_DE.UTF-8", "::de_AT::", List { "de_AT", "de" } },
        { "de_DE.UTF-8", "fr:C:de", List { "fr" } },
        { "C", "de", List {} },
        { "POSIX", "de", List {} },
        { "C.UTF-8", "", List {} },
        { "", "de", List {} },
    };
    for (const Case& k : cases)
        EXPECT_EQ(MessageLanguages(k.locale, k.language), k.languages) << k.locale << " / " << k.language;
}

// The bundled script itself speaks German in this locale, and its verdict is read as one.
TEST(GermanScriptOutput, TheBundledScriptsVerdictIsGermanAndUnderstood)
{
    ASSERT_TRUE(s_german);
    std::string script = std::string(KILN_LOCALE_DIR) + "/../install.php";
    ASSERT_TRUE(std::filesystem::exists(script)) << script;
    std::string command = "/usr/bin/php '" + script + "' --no-such-argument </dev/null";
    FILE* pipe = ::popen(command.c_str(), "re");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    ASSERT_EQ(output, "Installation fehlgeschlagen: unbekanntes Argument \u00bb--no-such-argument\u00ab.\n");
    JobProgress progress;
    EXPECT_TRUE(progress.Feed(output.substr(0, output.size() - 1)));
    EXPECT_EQ(progress.verdict(), JobProgress::Verdict::Failed);
}

} // namespace
