/*
 * Hands the message to a window's alert sheet, or prints one line on standard error, without a
 * colon when the body is empty.
 */
#include "platform/ui/Alert.h"

#include <cstdio>

namespace ui {

void Alert::beginSheetModalForWindow(Window* window) const
{
    if (window)
        window->presentAlertSheet(m_messageText, m_informativeText);
    else if (m_informativeText.empty())
        std::fprintf(stderr, "%s\n", m_messageText.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", m_messageText.c_str(), m_informativeText.c_str());
}

} // namespace ui
