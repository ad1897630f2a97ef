#include "app/TerminalBackend.h"

TerminalBackend::TerminalBackend(TextSink log, TextSink alert, std::string logId)
    : m_log(std::move(log))
    , m_logId(std::move(logId))
{
    m_headless.setAlertHook(std::move(alert));
}

std::unique_ptr<ui::Nib> TerminalBackend::loadNib(ui::InterfaceFile file, std::string& error)
{
    std::unique_ptr<ui::Nib> nib = m_headless.loadNib(std::move(file), error);
    // A log that is missing or not a text view is named when its outlet is connected.
    if (nib)
        ui::setHeadlessTextAppendHook(nib->object(m_logId), m_log);
    return nib;
}
