#pragma once
// A message shown as a sheet on a window, with one default button "OK": a short heading
// (the message text) over the body that says what happened (the informative text).

#include "platform/ui/Controls.h"

#include <string>

namespace ui {

class Alert {
public:
    void setMessageText(const std::string& text) { m_messageText = text; }
    const std::string& messageText() const { return m_messageText; }
    void setInformativeText(const std::string& text) { m_informativeText = text; }
    const std::string& informativeText() const { return m_informativeText; }
    // Returns at once; the sheet belongs to the window from here on. Without a window the
    // message goes to standard error so it is never lost.
    void beginSheetModalForWindow(Window* window) const;

private:
    std::string m_messageText;
    std::string m_informativeText;
};

} // namespace ui
