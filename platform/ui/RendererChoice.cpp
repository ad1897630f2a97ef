#include "platform/ui/RendererChoice.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace ui {

bool IsSoftwareGlRenderer(std::string_view renderer)
{
    std::string lower(renderer);
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Mesa's llvmpipe, softpipe and classic swrast, and Windows' WARP under WSL. Hardware
    // drivers that merely mention LLVM (radeonsi, VMware's SVGA3D) are not among them.
    for (std::string_view name :
        { "llvmpipe", "softpipe", "software rasterizer", "swrast", "microsoft basic render driver" })
        if (lower.find(name) != std::string::npos)
            return true;
    return false;
}

} // namespace ui
