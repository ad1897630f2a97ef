#pragma once
// The headless backend as the terminal front end needs it: the same controls in memory,
// with whatever is appended to the log view handed on as it arrives, and alerts handed on
// as the program's own error lines.

#include "platform/ui/HeadlessBackend.h"

#include <functional>
#include <string>

class TerminalBackend final : public ui::Backend {
public:
    using TextSink = std::function<void(const std::string& text)>;

    // `log` receives what is appended to the text view `logId`, `alert` each alert's message.
    TerminalBackend(TextSink log, TextSink alert, std::string logId = "log");

    std::unique_ptr<ui::Nib> loadNib(ui::InterfaceFile file, std::string& error) override;
    void run(ui::Nib& nib) override { m_headless.run(nib); }
    void quit() override { m_headless.quit(); }

private:
    TextSink m_log;
    std::string m_logId;
    ui::HeadlessBackend m_headless;
};
