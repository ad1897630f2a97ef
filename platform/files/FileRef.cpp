/*
 * Turns paths into canonical file references and back, checking on both conversions that a regular
 * file is there.
 */
#include "platform/files/FileRef.h"

#include "platform/files/FileSystem.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace files {

FSRef FSGetPathRef(std::string_view path)
{
    if (!RegularFileExistsAtPath(path))
        return {};
    std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(std::string(path).c_str(), nullptr), &std::free);
    // The file can vanish after the check above, and realpath then returns null.
    if (!resolved)
        return {};
    return FSRef { resolved.get() };
}

std::optional<std::string> FSCopyPath(const FSRef& ref)
{
    if (ref.IsZero() || !RegularFileExistsAtPath(ref.path))
        return std::nullopt;
    return ref.path;
}

} // namespace files
