/*
 * Lists the subfolders of a few library prefixes as compiler versions and returns them sorted,
 * along with the texts that describe them. MachineBaseRoots works out the machine's triplet and
 * splits PATH; its BaseRoots feed FindBaseInstallations, which scans each root, derives further
 * roots from PATH's bin folders and orders the findings with IsNewerVersion. File-system errors
 * are not reported: a folder that cannot be read adds nothing. DescribeBaseInstallation words one
 * finding, and for a local one also names the targets whose units are on disk.
 */
#include "app/BaseInstallations.h"
#include "app/Translation.h"

#include "app/TargetTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#ifndef KILN_MULTIARCH
#define KILN_MULTIARCH ""
#endif

namespace {

namespace fs = std::filesystem;

// The high bits of a lead byte give the length of its sequence, and each byte after it must have
// the form 10xxxxxx. 0xC3 0xA9 passes as one character of two bytes; 0xC3 as the last byte fails,
// because the sequence would run past the end.
bool is_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1
            : (byte >> 5) == 0x6         ? 2
            : (byte >> 4) == 0xE         ? 3
            : (byte >> 3) == 0x1E        ? 4
                                         : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// Looks only at files directly in the folder, not below it. A folder that cannot be listed reads
// as one without a compiler.
bool has_compiler(const fs::path& folder)
{
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (it->path().filename().string().starts_with("ppc") && it->is_regular_file(kind))
            return true;
    }
    return false;
}

// Appends to `found` and leaves earlier entries alone. `root` must end with a slash, since the
// path is made by plain joining: "/usr/lib/fpc/" and "3.2.2" give "/usr/lib/fpc/3.2.2".
void scan(const std::string& root, BaseInstallation::Kind kind, std::vector<BaseInstallation>& found)
{
    if (root.empty())
        return;
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        std::string name = it->path().filename().string();
        // is_directory follows links, so under the local prefix a link to a version folder counts
        // as well. Skipping names that are not UTF-8 keeps every version found usable as text.
        if (!it->is_directory(kindError) || !is_utf8(name))
            continue;
        // Debian's "default" is a link to the chosen version, not a version of its own.
        if (kind != BaseInstallation::Kind::Local && (it->is_symlink(kindError) || !has_compiler(it->path())))
            continue;
        found.push_back({ name, root + name, kind });
    }
}

std::string host_triplet()
{
    // The lambda runs on the first call only and its answer is kept, so the command is started at
    // most once.
    static const std::string s_triplet = [] {
        // The triplet this program was built for is the machine's when the machine has its
        // library folder; asking dpkg-architecture costs a tenth of a second of start-up.
        std::string built = KILN_MULTIARCH;
        std::error_code error;
        // Without the test for empty, "/usr/lib/" itself would pass as the library folder.
        if (!built.empty() && fs::is_directory("/usr/lib/" + built, error))
            return built;
        std::string triplet;
        if (FILE* pipe = ::popen("dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null", "re")) {
            char buffer[128];
            while (std::fgets(buffer, sizeof buffer, pipe))
                triplet += buffer;
            // A failing command may have printed something first, so its output counts only with
            // exit status 0.
            if (::pclose(pipe) != 0)
                triplet.clear();
        }
        while (!triplet.empty() && (triplet.back() == '\n' || triplet.back() == ' '))
            triplet.pop_back();
        // Only a plain name makes a folder below /usr/lib.
        if (triplet.empty() || triplet.find('/') != std::string::npos || triplet.starts_with("."))
            triplet = KILN_MULTIARCH;
        return triplet;
    }();
    return s_triplet;
}

} // namespace

BaseRoots MachineBaseRoots()
{
    BaseRoots roots { "/usr/local/lib/fpc/", "/usr/lib/fpc/", {}, {} };
    std::string triplet = host_triplet();
    if (!triplet.empty())
        roots.debian = "/usr/lib/" + triplet + "/fpc/";
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            // An empty entry between two colons is kept as an empty string; FindBaseInstallations
            // passes over it because it does not start with a slash.
            roots.pathFolders.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return roots;
}

bool IsNewerVersion(const std::string& a, const std::string& b)
{
    // Both strings are walked in step. "3.10" is newer than "3.9": the runs "3" are equal, the
    // dots are equal, and the run "10" is longer than "9".
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            std::string_view x = std::string_view(a).substr(i, ei - i),
                             y = std::string_view(b).substr(j, ej - j);
            // With leading zeros gone, the longer run is the larger number and runs of equal
            // length compare as text. No conversion to an integer takes place, so a long run
            // cannot overflow.
            while (x.size() > 1 && x.front() == '0')
                x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0')
                y.remove_prefix(1);
            if (x.size() != y.size())
                return x.size() > y.size();
            if (x != y)
                return x > y;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) > static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // At least one string is used up here, so this asks whether `a` has something left: "3.2.2" is
    // newer than "3.2", and equal strings give false.
    return a.size() - i > b.size() - j;
}

std::vector<BaseInstallation> FindBaseInstallations(const BaseRoots& roots)
{
    using Kind = BaseInstallation::Kind;
    std::vector<BaseInstallation> found;
    scan(roots.local, Kind::Local, found);
    scan(roots.debian, Kind::Debian, found);
    scan(roots.upstream, Kind::Upstream, found);
    // <prefix>/bin on PATH, with upstream's layout below <prefix>; the system's own prefixes
    // are looked into above.
    std::set<std::string> seen { roots.local, roots.upstream, roots.debian };
    for (std::string folder : roots.pathFolders) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (!folder.starts_with("/") || !folder.ends_with("/bin"))
            continue;
        // Cutting "bin" leaves the prefix with its slash: "/home/u/fpc/bin" becomes
        // "/home/u/fpc/lib/fpc/". "/usr/bin" becomes "/usr/lib/fpc/", which is already in `seen`,
        // as is the root of a folder that PATH lists twice.
        std::string root = folder.substr(0, folder.size() - 3) + "lib/fpc/";
        if (seen.insert(root).second)
            scan(root, Kind::Own, found);
    }
    std::stable_sort(found.begin(), found.end(), [](const BaseInstallation& a, const BaseInstallation& b) {
        if (a.version != b.version)
            return IsNewerVersion(a.version, b.version);
        // The order of the enumerators in Kind is the ranking within one version, so reordering
        // them changes the result.
        return a.kind < b.kind;
    });
    return found;
}

std::string DescribeBaseInstallation(const BaseInstallation& base)
{
    switch (base.kind) {
    case BaseInstallation::Kind::Local:
        return DescribeLocalBase(base.path);
    case BaseInstallation::Kind::Debian:
        return Format(Tr("Debian's package, %s"), base.path.c_str());
    case BaseInstallation::Kind::Upstream:
        return Format(Tr("upstream's installation, %s"), base.path.c_str());
    case BaseInstallation::Kind::Own:
        return Format(Tr("your own, %s"), base.path.c_str());
    }
    return base.path;
}

std::vector<std::string> TargetsInstalledIn(const std::string& path)
{
    std::vector<std::string> found;
    for (const TargetInfo& target : Targets()) {
        std::error_code error;
        // An error counts as a folder that is not there. The name finds the folder, but the caller
        // gets the translated title.
        if (fs::is_directory(fs::path(path) / "units" / target.name, error))
            found.push_back(Tr(target.title.c_str()));
    }
    return found;
}

std::string DescribeLocalBase(const std::string& path)
{
    std::vector<std::string> targets = TargetsInstalledIn(path);
    std::string list;
    for (std::size_t i = 0; i < targets.size(); ++i)
        list += (i == 0 ? "" : ", ") + targets[i];
    // "/usr/local/lib/fpc/3.2.2, with PowerPC Linux, ARM Linux"
    return targets.empty() ? path : Format(Tr("%s, with %s"), path.c_str(), list.c_str());
}
