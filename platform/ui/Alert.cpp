#include "platform/ui/Alert.h"

#include <cstdio>

namespace ui {

void Alert::beginSheetModalForWindow(Window* window) const
{
    if (window)
        window->presentAlertSheet(m_messageText);
    else
        std::fprintf(stderr, "%s\n", m_messageText.c_str());
}

} // namespace ui
