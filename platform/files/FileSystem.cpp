#include "platform/files/FileSystem.h"

#include <string>
#include <sys/stat.h>

namespace files {

namespace {

bool stat_path(std::string_view path, struct stat& st)
{
    // A NUL inside the text would silently cut the path short.
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return false;
    return ::stat(std::string(path).c_str(), &st) == 0;
}

} // namespace

bool FileExistsAtPath(std::string_view path)
{
    struct stat st { };
    return stat_path(path, st);
}

bool RegularFileExistsAtPath(std::string_view path)
{
    struct stat st { };
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

} // namespace files
