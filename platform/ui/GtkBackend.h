#pragma once
// Runs the application in a GTK 4 window on the default GLib main context.

#include "platform/ui/Backend.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <memory>
#include <string>

namespace ui {

class GtkBackend final : public Backend {
public:
    // nullptr with `error` set when there is no display to open.
    static std::unique_ptr<GtkBackend> create(std::string& error);
    ~GtkBackend() override;

    // Icons found in `folder` (as icon files named after their icons) join the theme's.
    void addIconFolder(const std::string& folder);

    std::unique_ptr<Nib> loadNib(InterfaceFile file, std::string& error) override;
    // Presents the window; returns when it is closed or quit() is called.
    void run(Nib& nib) override;
    void quit() override;

private:
    GtkBackend();
    GMainLoop* m_loop = nullptr;
    bool m_quitRequested = false;
};

// The GL_RENDERER of the display's OpenGL (preparing it, as GTK's GL renderer would), or ""
// when it has none.
std::string GlRendererOf(GdkDisplay* display);

} // namespace ui
