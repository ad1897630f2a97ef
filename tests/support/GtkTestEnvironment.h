#pragma once
// Include once in each GTK test program, before GTK starts: rendering in software keeps
// screenshots the same on every machine, and without an accessibility bus GTK has nothing
// to wait for.

#include <cstdlib>

namespace {

const int s_gtkTestEnvironment = [] {
    setenv("GSK_RENDERER", "cairo", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    return 0;
}();

} // namespace
