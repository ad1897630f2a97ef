#include "app/TerminalBackend.h"

#include "platform/files/WriteAll.h"

#include <cstdio>

TerminalBackend::TerminalBackend(int logFd, std::string logId)
    : m_logFd(logFd)
    , m_logId(std::move(logId))
{
    m_headless.setAlertHook([](const std::string& message) {
        std::fprintf(stderr, "kiln: %s\n", message.c_str());
        std::fflush(stderr);
    });
}

std::unique_ptr<ui::Nib> TerminalBackend::loadNib(ui::InterfaceFile file, std::string& error)
{
    std::unique_ptr<ui::Nib> nib = m_headless.loadNib(std::move(file), error);
    // A log that is missing or not a text view is named when its outlet is connected.
    if (nib)
        ui::setHeadlessTextAppendHook(nib->object(m_logId), [this](const std::string& text) {
            if (!m_logWriteFailed && !WriteAll(m_logFd, text))
                m_logWriteFailed = true;
        });
    return nib;
}
