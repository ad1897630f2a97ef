#pragma once
// The headless backend as the terminal front end needs it: the same controls in memory,
// with the log view also writing whatever is appended to it to a descriptor (standard
// output) as it arrives, and alerts printed on standard error.

#include "platform/ui/Backend.h"
#include "platform/ui/ControlsHeadless.h"

#include <glib.h>

#include <string>
#include <vector>

class TerminalBackend final : public ui::Backend {
public:
    // `logId` names the text view whose text goes to `logFd`.
    explicit TerminalBackend(int logFd, std::string logId = "log");
    ~TerminalBackend() override;

    std::unique_ptr<ui::Nib> loadNib(ui::InterfaceFile file, std::string& error) override;
    void run(ui::Nib& nib) override;
    void quit() override;

    const std::vector<std::string>& alerts() const { return m_alerts; }
    // Whether writing the log failed (e.g. its reader went away); the job goes on.
    bool logWriteFailed() const { return m_logWriteFailed; }

private:
    int m_logFd;
    std::string m_logId;
    ui::AlertHook m_alertHook;
    std::vector<std::string> m_alerts;
    bool m_logWriteFailed = false;
    GMainLoop* m_loop = nullptr;
    bool m_quitRequested = false;
};
