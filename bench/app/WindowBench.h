#pragma once
// What the window benchmarks share: the clock they time with, medians, line splitting, a
// scratch folder removed with everything in it, and the real main window run in this
// process as the program runs it (the job ended by the loop's end, if one still runs then).

#include "app/JobEndingBackend.h"
#include "app/TAppController.h"
#include "bridges/ModuleStartup.h"
#include "platform/files/Bundle.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/GtkBackend.h"
#include "tests/support/MakeTempDir.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace windowbench {

// Steady-clock seconds: the same clock in every process of the machine, so a child's
// instants can be set against the parent's.
inline double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The middle of `values` (the mean of the two middle ones for an even count); -1 for none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Splits output into lines as it arrives, carriage returns dropped: `take` gets each complete
// line; the unfinished rest waits in `pending` for the next piece.
template <class Take> void feedLines(std::string& pending, std::string_view text, Take&& take)
{
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c != '\n') {
            pending.push_back(c);
            continue;
        }
        take(pending);
        pending.clear();
    }
}

// A fresh folder under $TMPDIR (or /var/tmp), named after `name`; empty path when none
// could be made.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
    {
        const char* under = std::getenv("TMPDIR");
        m_path = MakeTempDir(name, under && *under ? under : "/var/tmp");
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// What drew a realized window: GTK's renderer, and the display's OpenGL when it has one
// (what the window's cost depends on most under Xvfb).
inline std::string DrawnBy(GtkWidget* window)
{
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    std::string text = renderer ? G_OBJECT_TYPE_NAME(renderer) : "no renderer";
    std::string gl = ui::GlRendererOf(gtk_widget_get_display(window));
    return text + (gl.empty() ? ", no OpenGL" : ", OpenGL " + gl);
}

// Runs the main window of the bundle at `bundle` until its loop quits. `launched` gets the
// controller and the backend whose quit() ends the loop, before the loop runs. 2 (the
// reason printed as "error ...") when there is no display; otherwise what the loop returned.
inline int RunMainWindow(
    const std::string& bundle, const std::function<void(TAppController&, ui::Backend&)>& launched)
{
    files::SetMainBundlePathForTesting(bundle);
    StartModules();
    std::string error;
    std::unique_ptr<ui::GtkBackend> gtk = ui::GtkBackend::create(error);
    if (!gtk) {
        std::printf("error %s\n", error.c_str());
        return 2;
    }
    TAppController* controller = nullptr;
    int result = RunInstallerInterface(*gtk, *files::PathForResource("MainWindow", "ui"), controller,
        [&](ui::Controller&, ui::Nib&) { launched(*controller, *gtk); });
    FinishModules();
    return result;
}

} // namespace windowbench
