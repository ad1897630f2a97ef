#pragma once
// A controller with the installer window's outlets and an Install: action that records
// each sender.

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
        static Class s_class = [] {
            Class cls = objc_registerClass("FakeController", ObjcObject::rootClass());
            class_addMethod(
                cls, sel_registerName("Install:"), objc_method<&FakeController::Install>(), "v@:@");
            return cls;
        }();
        return s_class;
    }

    std::vector<ui::Outlet> outlets() override
    {
        return {
            ui::outlet("chasingArrows", chasingArrows),
            ui::outlet("status", status),
            ui::outlet("iPhoneHeaders", iPhoneHeaders),
            ui::outlet("symbolicLink", symbolicLink),
            ui::outlet("downloadSources", downloadSources),
            ui::outlet("installCompiler", installCompiler),
            ui::outlet("copyHeaders", copyHeaders),
            ui::outlet("installButton", installButton),
            ui::outlet("password", password),
            ui::outlet("log", log),
            ui::outlet("directory", directory),
            ui::outlet("baseVersion", baseVersion),
            ui::outlet("readme", readme),
            ui::outlet("window", window),
        };
    }

    void awakeFromNib() override { ++awakenings; }
    void Install(ObjcObject* sender) { installSenders.push_back(sender); }

    ui::ProgressIndicator* chasingArrows = nullptr;
    ui::TextField* status = nullptr;
    ui::CheckBox* iPhoneHeaders = nullptr;
    ui::CheckBox* symbolicLink = nullptr;
    ui::CheckBox* downloadSources = nullptr;
    ui::CheckBox* installCompiler = nullptr;
    ui::CheckBox* copyHeaders = nullptr;
    ui::Button* installButton = nullptr;
    ui::SecureTextField* password = nullptr;
    ui::TextView* log = nullptr;
    ui::TextField* directory = nullptr;
    ui::TextField* baseVersion = nullptr;
    ui::TextView* readme = nullptr;
    ui::Window* window = nullptr;

    int awakenings = 0;
    std::vector<ObjcObject*> installSenders;
};

inline std::string mainWindowPath()
{
    return std::string(KILN_RESOURCES_DIR) + "/MainWindow.ui";
}

// The window as the interface file opens it, before any job.
inline void expectIdleState(FakeController& c)
{
    EXPECT_EQ(c.window->title(), "Kiln");
    EXPECT_TRUE(c.chasingArrows->isHidden());
    EXPECT_FALSE(c.chasingArrows->isAnimating());
    EXPECT_TRUE(c.status->isHidden());
    EXPECT_EQ(c.installButton->title(), "Install");
    EXPECT_FALSE(c.installButton->isHidden());
    EXPECT_FALSE(c.log->isEditable());
    EXPECT_FALSE(c.readme->isEditable());
    EXPECT_EQ(c.log->string(), "");
    for (auto* field : { static_cast<ui::TextField*>(c.password), c.directory, c.baseVersion })
        EXPECT_EQ(field->stringValue(), "");
    struct {
        ui::CheckBox* box;
        const char* title;
    } boxes[] = {
        { c.iPhoneHeaders, "Install iPhone headers" },
        { c.symbolicLink, "Create symbolic link" },
        { c.downloadSources, "Download sources" },
        { c.installCompiler, "Install compiler" },
        { c.copyHeaders, "Copy headers" },
    };
    for (auto& [box, title] : boxes) {
        EXPECT_EQ(box->title(), title);
        EXPECT_EQ(box->state(), ui::CheckBox::kOffState) << title;
    }
}
