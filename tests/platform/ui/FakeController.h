/*
 * Gives the window tests one controller to load the shared test window into, and a check of how
 * that window looks before anything has touched it. The outlet pointers start null and are filled
 * when an interface file is connected through outlets(). That has to happen before
 * expectIdleState, which follows them without a null test. The two path helpers join fixture names
 * to KILN_UI_FIXTURES_DIR, a macro the build must define.
 */
#pragma once
// A controller for the test window (fixtures/TestWindow.ui): an outlet for each of its
// controls and a Press: action that records each sender.

#include "platform/ui/Controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct FakeController : ui::Controller {
    FakeController()
        : ui::Controller(controllerClass())
    {
    }

    static Class controllerClass()
    {
        // The initializer of a function static runs once, so the class is registered on the first
        // call and later controllers share it. The type string "v@:@" means a void method taking
        // self, the selector and one object, which has to agree with the signature of Press().
        static Class s_class = [] {
            Class cls = objc_registerClass("FakeController", ObjcObject::rootClass());
            class_addMethod(cls, sel_registerName("Press:"), objc_method<&FakeController::Press>(), "v@:@");
            return cls;
        }();
        return s_class;
    }

    std::vector<ui::Outlet> outlets() override
    {
        return {
            ui::outlet("window", window),
            ui::outlet("spinner", spinner),
            ui::outlet("status", status),
            ui::outlet("firstOption", firstOption),
            ui::outlet("secondOption", secondOption),
            ui::outlet("pressButton", pressButton),
            ui::outlet("password", password),
            ui::outlet("field", field),
            ui::outlet("log", log),
            ui::outlet("document", document),
        };
    }

    void awakeFromNib() override { ++awakenings; }
    // Senders are kept in order and with repeats, so a single vector comparison checks both how
    // many actions came and from whom.
    void Press(ObjcObject* sender) { pressSenders.push_back(sender); }

    ui::Window* window = nullptr;
    ui::ProgressIndicator* spinner = nullptr;
    ui::TextField* status = nullptr;
    ui::CheckBox* firstOption = nullptr;
    ui::CheckBox* secondOption = nullptr;
    ui::Button* pressButton = nullptr;
    ui::SecureTextField* password = nullptr;
    ui::TextField* field = nullptr;
    ui::TextView* log = nullptr;
    ui::TextView* document = nullptr;

    int awakenings = 0;
    std::vector<ObjcObject*> pressSenders;
};

inline std::string testWindowPath()
{
    return std::string(KILN_UI_FIXTURES_DIR) + "/TestWindow.ui";
}

inline std::string testDocumentPath()
{
    return std::string(KILN_UI_FIXTURES_DIR) + "/TestDocument.rtf";
}

// The window as the interface file opens it.
inline void expectIdleState(FakeController& c)
{
    EXPECT_EQ(c.window->title(), "Test Window");
    EXPECT_TRUE(c.spinner->isHidden());
    EXPECT_FALSE(c.spinner->isAnimating());
    EXPECT_TRUE(c.status->isHidden());
    EXPECT_EQ(c.pressButton->title(), "Press");
    EXPECT_FALSE(c.pressButton->isHidden());
    EXPECT_FALSE(c.log->isEditable());
    EXPECT_FALSE(c.document->isEditable());
    EXPECT_EQ(c.log->string(), "");
    // The cast gives both list elements the same pointer type, without which the braced list has
    // no type to deduce.
    for (auto* field : { static_cast<ui::TextField*>(c.password), c.field })
        EXPECT_EQ(field->stringValue(), "");
    struct {
        ui::CheckBox* box;
        const char* title;
    } boxes[] = {
        { c.firstOption, "First option" },
        { c.secondOption, "Second option" },
    };
    for (auto& [box, title] : boxes) {
        EXPECT_EQ(box->title(), title);
        EXPECT_EQ(box->state(), ui::CheckBox::kOffState) << title;
    }
}
