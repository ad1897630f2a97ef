#pragma once
// A message shown as a sheet on a window, with one default button "OK".

#include "platform/ui/Controls.h"

#include <string>

namespace ui {

class Alert {
public:
    void setMessageText(const std::string& text) { m_messageText = text; }
    const std::string& messageText() const { return m_messageText; }
    // Returns at once; the sheet belongs to the window from here on. Without a window the
    // message goes to standard error so it is never lost.
    void beginSheetModalForWindow(Window* window) const;

private:
    std::string m_messageText;
};

} // namespace ui
