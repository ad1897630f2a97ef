#pragma once
// The main bundle. A program at X.app/Contents/MacOS/<name> has its bundle at X.app and
// its resources in X.app/Contents/Resources. A program outside such a layout is its own
// flat bundle: the bundle and its resources are the program's directory.

#include <optional>
#include <string>
#include <string_view>

namespace files {

// The bundle's directory, found once from /proc/self/exe; empty when that cannot be read.
std::string MainBundlePath();

// Where resources are looked up.
std::string MainBundleResourcesPath();

// Makes `bundle` (an X.app directory) the main bundle, for test programs that are not
// inside one. An empty path goes back to the bundle of the executable.
void SetMainBundlePathForTesting(std::string bundle);

// The full path of the resource `name` with the extension `type` (none when empty) in
// `subfolder` of the resources (the top level when empty). Only an existing regular file,
// or a symbolic link to one, counts; otherwise nothing.
//   pathForResource:ofType:          PathForResource("readme", "rtf")
//   CFBundleCopyResourceURL(b, n, NULL, folder)  PathForResource(n, "", folder)
std::optional<std::string> PathForResource(
    std::string_view name, std::string_view type, std::string_view subfolder = {});

} // namespace files
