#pragma once

#include <string_view>

namespace files {

// Whether something exists at `path`: a file, directory or any other object. Symbolic
// links are followed, so a link whose target is gone counts as nothing, as it does for
// the platform's file manager; the path is then no use as what it names.
bool FileExistsAtPath(std::string_view path);

// Whether `path` names a regular file, following symbolic links.
bool RegularFileExistsAtPath(std::string_view path);

} // namespace files
