#pragma once
// The headless backend as the terminal front end needs it: the same controls in memory,
// with whatever is appended to the log view also written to a descriptor (standard output)
// as it arrives, and alerts printed on standard error as the program's own error lines.

#include "platform/ui/HeadlessBackend.h"

#include <string>

class TerminalBackend final : public ui::Backend {
public:
    // `logId` names the text view whose text goes to `logFd`.
    explicit TerminalBackend(int logFd, std::string logId = "log");

    std::unique_ptr<ui::Nib> loadNib(ui::InterfaceFile file, std::string& error) override;
    void run(ui::Nib& nib) override { m_headless.run(nib); }
    void quit() override { m_headless.quit(); }

private:
    int m_logFd;
    std::string m_logId;
    // A reader of the log that went away stops the writing, not the job.
    bool m_logWriteFailed = false;
    ui::HeadlessBackend m_headless;
};
