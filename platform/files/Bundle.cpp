/*
 * Works out the bundle and resource directories from the running executable's path and builds
 * resource paths beneath them. The executable's location is computed once; a test location,
 * guarded by a mutex, overrides it while set. Lookups copy the chosen location out, so the lock is
 * not held while the disk is checked.
 */
#include "platform/files/Bundle.h"

#include "platform/files/FileSystem.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace files {

namespace {

struct Location {
    std::string bundle;
    std::string resources;
};

Location bundle_at(std::string bundle)
{
    std::string resources = bundle + "/Contents/Resources";
    return { std::move(bundle), std::move(resources) };
}

Location executable_location()
{
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty())
        return {};
    std::filesystem::path macos = exe.parent_path();
    std::filesystem::path contents = macos.parent_path();
    // For /a/X.app/Contents/MacOS/x the bundle is /a/X.app; for /usr/bin/x both paths become
    // /usr/bin.
    if (macos.filename() == "MacOS" && contents.filename() == "Contents")
        return bundle_at(contents.parent_path().string());
    return { macos.string(), macos.string() };
}

std::mutex s_mutex;
std::optional<Location> s_test_location;

Location main_location()
{
    // Initialised once, even with concurrent first callers; a failed read is kept as empty paths
    // and not retried.
    static const Location s_executable = executable_location();
    std::lock_guard lock(s_mutex);
    return s_test_location.value_or(s_executable);
}

} // namespace

std::string MainBundlePath()
{
    return main_location().bundle;
}

std::string MainBundleResourcesPath()
{
    return main_location().resources;
}

void SetMainBundlePathForTesting(std::string bundle)
{
    std::lock_guard lock(s_mutex);
    if (bundle.empty())
        s_test_location.reset();
    else
        s_test_location = bundle_at(std::move(bundle));
}

std::optional<std::string> PathForResource(
    std::string_view name, std::string_view type, std::string_view subfolder)
{
    std::string resources = MainBundleResourcesPath();
    if (resources.empty() || name.empty())
        return std::nullopt;
    std::string path = resources;
    // "img/" and "img" give the same path, and a subfolder of slashes alone means the top level.
    while (!subfolder.empty() && subfolder.back() == '/')
        subfolder.remove_suffix(1);
    if (!subfolder.empty()) {
        path += '/';
        path += subfolder;
    }
    path += '/';
    path += name;
    if (!type.empty()) {
        path += '.';
        path += type;
    }
    if (!RegularFileExistsAtPath(path))
        return std::nullopt;
    return path;
}

} // namespace files
