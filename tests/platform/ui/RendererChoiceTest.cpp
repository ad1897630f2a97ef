/*
 * Checks how ui::IsSoftwareGlRenderer sorts OpenGL renderer names, using fixed strings so that
 * neither a display nor GTK is needed.
 */
#include "platform/ui/RendererChoice.h"

#include <gtest/gtest.h>

namespace {

TEST(RendererChoice, OnlyRasterizersOnTheCpuCountAsSoftware)
{
    struct Case {
        const char* renderer;
        // True when the CPU does the drawing. The empty name, which GlRendererOf gives for a
        // display without OpenGL, must count as false.
        bool software;
    };
    const Case cases[] = {
        { "llvmpipe (LLVM 15.0.6, 256 bits)", true },
        { "softpipe", true },
        { "Software Rasterizer", true },
        { "Mesa DRI swrast", true },
        { "D3D12 (Microsoft Basic Render Driver)", true },
        // Hardware whose names mention LLVM, and virtual GPUs the host accelerates.
        { "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false },
        { "SVGA3D; build: RELEASE;  LLVM;", false },
        { "virgl (NVIDIA GeForce GTX 1080/PCIe/SSE2)", false },
        { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false },
        { "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::IsSoftwareGlRenderer(c.renderer), c.software) << c.renderer;
}

} // namespace
