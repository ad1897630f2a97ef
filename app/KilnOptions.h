#pragma once
// The program's command line: plain `kiln` opens the window; `kiln --no-window ...` fills
// the form from flags and runs one install in the terminal.

#include "base/Result.h"

#include <optional>
#include <string>
#include <vector>

struct KilnOptions {
    enum class Mode { Window, NoWindow, Help, Version, ListTargets };
    Mode mode = Mode::Window;
    // Each option flag sets its check box on. A text not given leaves its field as the window
    // starts: the directory empty, the base version at the newest installed one.
    bool download = false;
    bool install = false;
    bool iphone = false;
    bool symbolicLink = false;
    bool copyHeaders = false;
    bool uninstall = false;
    bool replaceExisting = false;
    // Set up a missing base installation from Debian's packaged compiler of its version.
    bool setUpBase = false;
    // The --target names as given, repeats included; none keeps the form's default target.
    std::vector<std::string> targets;
    std::optional<std::string> directory;
    std::optional<std::string> baseVersion;
    bool passwordStdin = false;
    // The window's echo of the log on standard error, off.
    bool quiet = false;
};

// Arguments after the program name; the Error says what in them is not understood.
[[nodiscard]] Result<KilnOptions> ParseKilnOptions(const std::vector<std::string>& arguments);

std::string KilnUsage();
std::string KilnVersionText();
