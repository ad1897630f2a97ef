// kiln-plist: prints, checks and rewrites archive files through TArchiver.

#include "collections/TArchiver.h"
#include "platform/cf/CFDictionary.h"
#include "platform/plist/CFPropertyList.h"
#include "tools/kiln-plist/JsonWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = "usage: kiln-plist json FILE      print the archive in FILE as JSON\n"
                               "       kiln-plist lint FILE      check that FILE loads as an archive\n"
                               "       kiln-plist convert FILE OUT\n"
                               "                                 load FILE and save it to OUT\n";

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

int fail(std::string_view file, std::string_view reason)
{
    std::fprintf(stderr, "kiln-plist: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
        static_cast<int>(reason.size()), reason.data());
    return kFailure;
}

// Why a file did not load: the parser's own reason when it parses no archive.
std::string whyNotLoaded(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::strerror(errno);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return "cannot be read";
    std::string error;
    CFTypeRef value = plist::parseXML(bytes, kCFPropertyListImmutable, &error);
    if (!value)
        return "not a property list: " + error;
    const bool dictionary = CFGetTypeID(value) == CFDictionaryGetTypeID();
    CFRelease(value);
    return dictionary ? "cannot be loaded" : "root is not a dictionary";
}

// Owns an archive for the length of one command.
struct Archive {
    Archive()
        : a(TArchiver::Create())
    {
    }
    ~Archive() { a->Release(); }
    Archive(const Archive&) = delete;
    TArchiver* operator->() const { return a; }
    TArchiver* a;
};

std::optional<int> load(Archive& archive, const std::string& file)
{
    struct stat info;
    if (::stat(file.c_str(), &info) != 0)
        return fail(file, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return fail(file, "not a regular file");
    archive->fileRef = files::FSGetPathRef(file);
    if (archive->fileRef.IsZero())
        return fail(file, "cannot be resolved");
    if (archive->Load() != 0)
        return fail(file, whyNotLoaded(file));
    return std::nullopt;
}

bool writeAll(std::string_view text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int runJson(const std::string& file)
{
    Archive archive;
    if (auto failed = load(archive, file))
        return *failed;
    auto json = kilnplist::toJson(archive->CFType());
    if (!json)
        return fail(file, "holds a value JSON cannot show");
    if (!writeAll(*json))
        return fail(file, std::string("standard output: ") + std::strerror(errno));
    return 0;
}

int runLint(const std::string& file)
{
    Archive archive;
    if (auto failed = load(archive, file))
        return *failed;
    if (!writeAll(file + ": OK\n"))
        return fail(file, std::string("standard output: ") + std::strerror(errno));
    return 0;
}

int runConvert(const std::string& file, const std::string& out)
{
    Archive archive;
    if (auto failed = load(archive, file))
        return *failed;
    // Save replaces an existing file only; a new OUT is made empty first and removed again
    // if the save fails, so no partial or empty output stays behind.
    bool created = false;
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        created = true;
        ::close(fd);
    } else if (errno != EEXIST) {
        return fail(out, std::strerror(errno));
    }
    struct stat info;
    if (::stat(out.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (created)
            ::unlink(out.c_str());
        return fail(out, "not a regular file");
    }
    archive->fileRef = files::FSGetPathRef(out);
    const std::int32_t result = archive->Save();
    if (result == 0)
        return 0;
    if (created)
        ::unlink(out.c_str());
    return fail(out, result > 0 ? std::strerror(result) : "cannot be written as a property list");
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kUsageError;
    }
    if (argc == 3 && command == "json")
        return runJson(argv[2]);
    if (argc == 3 && command == "lint")
        return runLint(argv[2]);
    if (argc == 4 && command == "convert")
        return runConvert(argv[2], argv[3]);
    std::fputs(kUsage, stderr);
    return kUsageError;
}
