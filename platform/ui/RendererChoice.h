#pragma once
// Which of GTK's renderers draws the window when the user has not chosen one.

#include <string_view>

namespace ui {

// Whether an OpenGL renderer string (GL_RENDERER) names a rasterizer that runs on the CPU.
// There GTK's GL renderer redraws the whole window on every frame, so a spinning spinner
// alone keeps several cores busy; its cairo renderer draws only what changed.
bool IsSoftwareGlRenderer(std::string_view renderer);

} // namespace ui
