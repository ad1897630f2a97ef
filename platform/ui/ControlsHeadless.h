#pragma once
// Controls without a display, for the terminal front end and for tests. They keep their
// state in memory and fire their actions through the same target/action protocol.

#include "platform/ui/Controls.h"
#include "platform/ui/InterfaceFile.h"

#include <functional>
#include <memory>
#include <string>

namespace ui {

using AlertHook = std::function<void(const std::string& message)>;
// Answers a question sheet, now or later, by calling `answered` once.
using QuestionHook = std::function<void(const Question& question, std::function<void(bool)> answered)>;

// Answers a file panel at once: a path, or nothing for a cancel.
using FilePanelHook = std::function<std::optional<std::string>(const FilePanel& panel)>;

// What a headless window hands on. Without a question hook a question is answered with
// cancel; `closed` is told when the window closes.
struct HeadlessWindowHooks {
    AlertHook alert;
    QuestionHook question;
    std::function<void()> closed;
    FilePanelHook filePanel;
    // Told of each other panel shown: "about" or "shortcuts".
    std::function<void(const std::string& panel)> panelShown;
};

// The headless control for one object of the file, or nullptr for classes that are only
// layout. The hooks must outlive the window made from them.
std::unique_ptr<ObjcObject> makeHeadlessObject(
    const ObjectDescription& description, const HeadlessWindowHooks& hooks);

// Receives what is appended at the end of a headless text view, as it arrives.
using TextAppendHook = std::function<void(const std::string& text)>;

// Sets the append hook of a text view made by makeHeadlessObject; false for any other object.
bool setHeadlessTextAppendHook(ObjcObject* view, TextAppendHook hook);

} // namespace ui
