#pragma once
// A file reference in place of the platform's FSRef: the absolute, symlink-free path of a
// regular file that existed when the reference was made. The empty reference (no path)
// plays the all-zero FSRef. A reference resolves while a regular file is at its path.

#include <optional>
#include <string>
#include <string_view>

struct FSRef {
    std::string path;

    bool IsZero() const { return path.empty(); }
    friend bool operator==(const FSRef&, const FSRef&) = default;
};

namespace files {

// The reference of the regular file at `path` (relative paths from the working directory);
// the empty reference when nothing, or something other than a regular file, is there.
FSRef FSGetPathRef(std::string_view path);

// The path of the referenced file, or nothing when the reference is empty or the file
// has gone.
std::optional<std::string> FSCopyPath(const FSRef& ref);

} // namespace files
