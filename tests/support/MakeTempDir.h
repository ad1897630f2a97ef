#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

// Makes a fresh, empty folder `<parent>/<name>-XXXXXX`, readable by its owner only, and
// returns its path, or the empty text when none could be made. Its maker removes it.
inline std::string MakeTempDir(std::string_view name, std::string_view parent = "/tmp")
{
    std::string pattern = std::string(parent) + "/" + std::string(name) + "-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}
