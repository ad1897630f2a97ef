/*
 * Follows interface XML on its way to a working window: text is parsed into an InterfaceFile, a
 * HeadlessBackend turns that into a nib, and connectNib ties the nib's objects to a controller.
 * Each step reports through the same std::string reference, so the tests compare the wording of
 * failures as well as the results. The last test goes through NSApplicationMain instead and
 * expects a failing exit status.
 */
#include "FakeController.h"

#include "platform/ui/ApplicationMain.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/InterfaceFile.h"

#include <gtest/gtest.h>

namespace {

// Has one outlet and no action of its own, so the "Go:" cases below must fail on where the signal
// sits or what it is called. The outlet's TextField type is what makes a GtkCheckButton with the
// id "status" a mismatch.
struct StatusController : ui::Controller {
    std::vector<ui::Outlet> outlets() override { return { ui::outlet("status", status) }; }
    void awakeFromNib() override { }
    ui::TextField* status = nullptr;
};

// Pastes inside unescaped into a box that has no id, so callers must pass well-formed child
// elements. An empty string still gives a valid window.
std::string windowWith(const std::string& inside)
{
    return "<interface><object class=\"GtkWindow\" id=\"window\"><child><object class=\"GtkBox\">" + inside
        + "</object></child></object></interface>";
}

TEST(InterfaceFile, ReadsClassesIdsPropertiesAndSignals)
{
    std::string error;
    auto file = ui::InterfaceFile::parse(windowWith(R"(
        <child><object class="GtkButton" id="b">
          <property name="label" translatable="yes">Save __all _now</property>
          <property name="use_underline">True</property>
          <signal name="clicked" handler="Save:" swapped="no"/>
        </object></child>)"),
        "t.ui", error);
    ASSERT_EQ(error, "");
    const auto* button = file.find("b");
    // Stops the test here, since the checks below dereference the pointer.
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->className, "GtkButton");
    // With use_underline on, a doubled underscore shows as one and a single one only marks the
    // mnemonic: "Save __all _now" becomes "Save _all now".
    EXPECT_EQ(button->shownLabel(), "Save _all now");
    ASSERT_EQ(button->signals.size(), 1u);
    EXPECT_EQ(button->signals[0].name, "clicked");
    EXPECT_EQ(button->signals[0].handler, "Save:");
    EXPECT_EQ(file.mainWindow()->id, "window");
    EXPECT_EQ(file.find("nothing"), nullptr);
    // GtkBuilder gets the file without signals, so it never looks up "Save:" as a symbol.
    EXPECT_EQ(file.builderXml().find("signal"), std::string::npos);
    // The label keeps its raw underscores here, unlike in shownLabel().
    EXPECT_NE(file.builderXml().find("Save __all _now"), std::string::npos);
}

TEST(InterfaceFile, ConnectionFailuresNameTheObject)
{
    // Each xml must parse and load, so that connecting is the first step to fail. The two action
    // cases include a valid "status" label, or the missing outlet could be reported instead.
    struct Case {
        const char* what;
        std::string xml;
        std::string error;
    } cases[] = {
        { "missing outlet", windowWith(""), "No \"status\" object in t.ui" },
        { "outlet of another kind",
            windowWith(R"(<child><object class="GtkCheckButton" id="status"/></child>)"),
            "The \"status\" object in t.ui is a CheckBox, not a TextField" },
        { "outlet that is only layout", windowWith(R"(<child><object class="GtkBox" id="status"/></child>)"),
            "No \"status\" object in t.ui" },
        { "action on a layout object", windowWith(R"(<child><object class="GtkLabel" id="status"/></child>
                          <child><object class="GtkBox" id="box"><signal name="clicked" handler="Go:"/></object></child>)"),
            "The signal \"clicked\" of \"box\" in t.ui is not on a control" },
        { "action on the wrong signal", windowWith(R"(<child><object class="GtkLabel" id="status"/></child>
                          <child><object class="GtkButton" id="go"><signal name="toggled" handler="Go:"/></object></child>)"),
            "The signal \"toggled\" of \"go\" in t.ui cannot carry an action (use \"clicked\")" },
    };
    for (const auto& c : cases) {
        std::string error;
        auto file = ui::InterfaceFile::parse(c.xml, "t.ui", error);
        ASSERT_EQ(error, "") << c.what;
        ui::HeadlessBackend backend;
        auto nib = backend.loadNib(std::move(file), error);
        ASSERT_TRUE(nib) << c.what << ": " << error;
        StatusController controller;
        EXPECT_FALSE(ui::connectNib(*nib, controller, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(InterfaceFile, BadFilesAreRefusedWithTheirName)
{
    struct Case {
        const char* xml;
        const char* error;
    } cases[] = {
        { "<interface><object class=\"GtkWindow\"", "bad.ui: " },
        { "<nib/>", "bad.ui: not an interface file (no <interface> element)" },
        { "", "bad.ui: " },
    };
    for (const auto& c : cases) {
        std::string error;
        ui::InterfaceFile::parse(c.xml, "bad.ui", error);
        // rfind from position 0 tests for a prefix, so rows that give only "bad.ui: " leave the
        // rest of the message open.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.xml << " gave " << error;
    }
    std::string error;
    auto noWindow = ui::InterfaceFile::parse(
        "<interface><object class=\"GtkBox\" id=\"b\"/></interface>", "bad.ui", error);
    ui::HeadlessBackend backend;
    // loadNib is given no file name, so the "bad.ui" in the message has to travel inside the
    // parsed file.
    EXPECT_EQ(backend.loadNib(std::move(noWindow), error), nullptr);
    EXPECT_EQ(error, "bad.ui: no window in the interface file");
}

TEST(InterfaceFile, ApplicationMainFailsLoudlyWithoutStartingTheController)
{
    ui::HeadlessBackend backend;
    // Set only by the factory lambda, so it shows whether a controller was ever requested.
    bool made = false;
    testing::internal::CaptureStderr();
    int status = ui::NSApplicationMain(backend, "/nonexistent/MainWindow.ui", [&] {
        made = true;
        return std::make_unique<FakeController>();
    });
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(made);
    EXPECT_NE(printed.find("/nonexistent/MainWindow.ui"), std::string::npos) << printed;
}

} // namespace
