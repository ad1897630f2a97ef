#pragma once
// Showing a GTK window from a test (run under Xvfb) and waiting until it stands on screen.

#include "tests/support/MainLoopTesting.h"

#include <gtk/gtk.h>

// Presents `window` and serves the loop until it is mapped and laid out, then a little
// longer for its first drawing. A window mapped but not yet given its size is not there
// yet: what a test measures or shoots of it would be empty. False when it never came.
inline bool PresentWindow(GtkWindow* window)
{
    gtk_window_present(window);
    if (!IterateUntil([&] {
            return gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_widget_get_width(GTK_WIDGET(window)) > 0;
        }))
        return false;
    Settle();
    return true;
}
