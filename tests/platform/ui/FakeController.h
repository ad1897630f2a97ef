#pragma once
// A controller with the installer window's outlets and an Install: action that records
// each sender.

#include "platform/ui/Controller.h"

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
