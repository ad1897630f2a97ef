#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The whole file, or the empty text when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
