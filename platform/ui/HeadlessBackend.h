#pragma once
// Runs the application without a display: the controls live in memory, alerts go to a
// hook, and the loop runs on the default GLib main context until quit().

#include "platform/ui/Backend.h"
#include "platform/ui/ControlsHeadless.h"

#include <glib.h>

#include <string>
#include <vector>

namespace ui {

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;

    std::unique_ptr<Nib> loadNib(InterfaceFile file, std::string& error) override;
    void run(Nib& nib) override;
    void quit() override;

    // Receives every alert's message; by default it is printed on standard error.
    void setAlertHook(AlertHook hook) { m_userHook = std::move(hook); }
    const std::vector<std::string>& alerts() const { return m_alerts; }
    // Answers every question sheet; by default each is answered with cancel.
    void setQuestionHook(QuestionHook hook) { m_userQuestionHook = std::move(hook); }
    const std::vector<Question>& questions() const { return m_questions; }
    // Answers every file panel; by default each is cancelled.
    void setFilePanelHook(FilePanelHook hook) { m_hooks.filePanel = std::move(hook); }
    // The about and shortcuts panels shown, in order.
    const std::vector<std::string>& panels() const { return m_panels; }

private:
    AlertHook m_userHook;
    QuestionHook m_userQuestionHook;
    HeadlessWindowHooks m_hooks; // what the windows call: records, then hands on
    std::vector<std::string> m_alerts;
    std::vector<Question> m_questions;
    std::vector<std::string> m_panels;
    GMainLoop* m_loop = nullptr;
    bool m_quitRequested = false;
};

} // namespace ui
