// Which renderer draws a window when the user has chosen none, and when they have. GTK
// reads GSK_RENDERER once per process, so each case starts GTK in a child of its own; this
// program itself never starts it.

#include "platform/ui/GtkBackend.h"
#include "platform/ui/RendererChoice.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct Drawn {
    std::string renderer; // the type of the window's renderer
    std::string gl; // the display's GL_RENDERER, "" without OpenGL
};

// Starts GTK in a child with GSK_RENDERER set to `chosen` (unset when empty) and reports
// how it drew a realized window; nullopt when the child could not say.
std::optional<Drawn> drawInChild(const std::string& chosen)
{
    int out[2];
    if (::pipe(out) != 0)
        return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (chosen.empty())
            ::unsetenv("GSK_RENDERER");
        else
            ::setenv("GSK_RENDERER", chosen.c_str(), 1);
        ::setenv("GTK_A11Y", "none", 1);
        std::string error;
        auto backend = ui::GtkBackend::create(error);
        if (!backend)
            ::_exit(3);
        GtkWidget* window = gtk_window_new();
        gtk_widget_realize(window);
        GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
        std::string report = std::string(renderer ? G_OBJECT_TYPE_NAME(renderer) : "none") + "\n"
            + ui::GlRendererOf(gdk_display_get_default());
        bool written = ::write(out[1], report.data(), report.size()) == ssize_t(report.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        report.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    std::size_t newline = report.find('\n');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || newline == std::string::npos)
        return std::nullopt;
    return Drawn { report.substr(0, newline), report.substr(newline + 1) };
}

bool haveDisplay()
{
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

TEST(RendererChoice, SoftwareOpenGlDrawsWithCairoUnlessTheUserChose)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no display";
    std::optional<Drawn> unchosen = drawInChild("");
    ASSERT_TRUE(unchosen) << "GTK did not start in the child";
    if (unchosen->gl.empty()) {
        EXPECT_EQ(unchosen->renderer, "GskCairoRenderer") << "without OpenGL GTK draws with cairo";
        GTEST_SKIP() << "no OpenGL on this display, so no choice to make";
    }
    bool software = ui::IsSoftwareGlRenderer(unchosen->gl);
    EXPECT_EQ(unchosen->renderer == "GskCairoRenderer", software)
        << unchosen->gl << ": " << unchosen->renderer;

    std::optional<Drawn> gl = drawInChild("gl");
    ASSERT_TRUE(gl);
    EXPECT_NE(gl->renderer, "GskCairoRenderer") << "GSK_RENDERER=gl on " << gl->gl;
}

} // namespace
