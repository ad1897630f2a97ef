// kiln-plist: prints, checks and rewrites archive files through TArchiver.

#include "base/ProcessPrivacy.h"
#include "collections/TArchiver.h"
#include "platform/cf/CFDictionary.h"
#include "platform/files/WriteAll.h"
#include "platform/plist/CFPropertyList.h"
#include "tools/kiln-plist/JsonWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = "usage: kiln-plist json FILE\n"
                               "       kiln-plist lint [--strict] FILE...\n"
                               "       kiln-plist convert [--format xml|binary] FILE OUT\n"
                               "       kiln-plist --help | --version\n";

constexpr const char* kHelp
    = "\n"
      "Reads archive files: property lists, XML or binary, whose root is a dictionary.\n"
      "\n"
      "  json FILE      print the archive as JSON (data as {\"data\": base64}, dates as text)\n"
      "  lint FILE...   check that each FILE loads; warn about keys given twice in one\n"
      "                 dictionary (the last one wins, as when loading)\n"
      "    --strict     exit 1 when there was a warning\n"
      "  convert FILE OUT\n"
      "                 load FILE and write it to OUT, keeping OUT's owner, mode and links\n"
      "    --format xml|binary\n"
      "                 the form to write (default xml, the form archives are saved in)\n"
      "\n"
      "FILE or OUT may be - for standard input or standard output.\n"
      "Problems are reported as FILE:LINE:COLUMN: reason (binary files: FILE: binary\n"
      "property list, byte N: reason).\n"
      "\n"
      "Control characters in strings are written as character references (&#1; and the\n"
      "like). XML 1.0 has no way to hold them, so other XML readers may refuse such files;\n"
      "kiln-plist and Kiln read them back. Written as they are, they are refused.\n"
      "\n"
      "Exit status: 0 success, 1 a file did not load or could not be written (or a\n"
      "warning with --strict), 2 wrong usage.\n";

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

std::string displayName(std::string_view file)
{
    return file == "-" ? std::string("<stdin>") : std::string(file);
}

int fail(std::string_view file, std::string_view reason)
{
    std::fprintf(stderr, "kiln-plist: %s: %.*s\n", displayName(file).c_str(), static_cast<int>(reason.size()),
        reason.data());
    return kFailure;
}

// Standard output is not named like standard input's "-".
int failWritingOutput(int error)
{
    std::fprintf(stderr, "kiln-plist: standard output: %s\n", std::strerror(error));
    return kFailure;
}

// A problem at a place in a file, in the form editors jump to.
void report(std::string_view file, const plist::Diagnostic& where, std::string_view kind)
{
    const std::string name = displayName(file);
    if (where.binary)
        std::fprintf(stderr, "%s: binary property list, byte %zu: %.*s%s\n", name.c_str(), where.offset,
            static_cast<int>(kind.size()), kind.data(), where.reason.c_str());
    else if (where.line)
        std::fprintf(stderr, "%s:%zu:%zu: %.*s%s\n", name.c_str(), where.line, where.column,
            static_cast<int>(kind.size()), kind.data(), where.reason.c_str());
    else
        std::fprintf(stderr, "%s: %.*s%s\n", name.c_str(), static_cast<int>(kind.size()), kind.data(),
            where.reason.c_str());
}

// Owns an archive for the length of one command.
struct Archive {
    Archive()
        : a(TArchiver::Create())
    {
    }
    ~Archive()
    {
        if (!keptUntilExit)
            a->Release();
    }
    Archive(const Archive&) = delete;
    TArchiver* operator->() const { return a; }
    // For the archive a command ends with: the process is about to exit, and the kernel
    // takes a large tree back at once where releasing it would visit every value. (Builds
    // that check for leaks release it as usual.)
    void keepUntilExit()
    {
#ifndef __SANITIZE_ADDRESS__
        keptUntilExit = true;
#endif
    }
    TArchiver* a;
    bool keptUntilExit = false;
};

// Loads file ("-": standard input) as Load does; on failure reports why and returns the
// exit status. Warnings about repeated keys are printed and counted.
std::optional<int> load(Archive& archive, const std::string& file, std::size_t* warnings = nullptr)
{
    ArchiveBytes bytes;
    int error = 0;
    if (file == "-") {
        error = ReadArchiveBytes(STDIN_FILENO, bytes);
    } else {
        struct stat info;
        if (::stat(file.c_str(), &info) != 0)
            return fail(file, std::strerror(errno));
        if (!S_ISREG(info.st_mode))
            return fail(file, "not a regular file");
        error = ReadArchiveFile(file, bytes);
    }
    if (error == EFBIG)
        return fail(file, "larger than an archive can be (256 MiB)");
    if (error)
        return fail(file, std::strerror(error));
    plist::ReadOptions options;
    options.mutability = kCFPropertyListMutableContainers;
    options.releaseReadPages = true;
    if (warnings)
        options.duplicateKey = [&](const plist::Diagnostic& where) {
            report(file, where, "warning: ");
            ++*warnings;
        };
    plist::Diagnostic why;
    if (archive->LoadBytes({ bytes.data.get(), bytes.size }, options, &why) != 0) {
        report(file, why, "");
        return kFailure;
    }
    return std::nullopt;
}

int runJson(const std::string& file)
{
    Archive archive;
    archive.keepUntilExit();
    if (auto failed = load(archive, file))
        return *failed;
    auto json = kilnplist::toJson(archive->CFType());
    if (!json)
        return fail(file, "holds a value JSON cannot show");
    if (!WriteAll(STDOUT_FILENO, *json))
        return failWritingOutput(errno);
    return 0;
}

int runLint(const std::vector<std::string>& files, bool strict)
{
    int status = 0;
    for (const std::string& file : files) {
        Archive archive;
        if (&file == &files.back())
            archive.keepUntilExit();
        std::size_t warnings = 0;
        if (auto failed = load(archive, file, &warnings)) {
            status = *failed;
            continue;
        }
        if (strict && warnings)
            status = kFailure;
        const std::string line = displayName(file) + (warnings ? ": loads, with warnings\n" : ": OK\n");
        if (!WriteAll(STDOUT_FILENO, line))
            return failWritingOutput(errno);
    }
    return status;
}

enum class Format { Xml, Binary };

int runConvert(const std::string& file, const std::string& out, Format format)
{
    Archive archive;
    archive.keepUntilExit();
    if (auto failed = load(archive, file))
        return *failed;
    CFTypeRef root = archive->CFType();
    const ArchiveProducer produce = format == Format::Binary
        ? ArchiveProducer([root](const std::function<bool(std::string_view)>& sink) {
              auto binary = plist::writeBinary(root);
              return binary && sink(*binary);
          })
        : ArchiveProducer([root](const std::function<bool(std::string_view)>& sink) {
              return plist::writeXML(root, sink);
          });
    if (out == "-") {
        int error = 0;
        const bool made = produce([&](std::string_view piece) {
            if (WriteAll(STDOUT_FILENO, piece))
                return true;
            error = errno;
            return false;
        });
        if (error)
            return failWritingOutput(error);
        if (!made)
            return fail(file, "cannot be written as a property list");
        return 0;
    }
    // Only an existing file is replaced; a new OUT is made empty first and removed again
    // if the write fails, so no partial or empty output stays behind.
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
    const int result = WriteArchiveFile(out, produce);
    if (result == 0)
        return 0;
    if (created)
        ::unlink(out.c_str());
    return fail(out, result > 0 ? std::strerror(result) : "cannot be written as a property list");
}

int usage()
{
    std::fputs(kUsage, stderr);
    return kUsageError;
}

} // namespace

int main(int argc, char** argv)
{
    MakeMemoryPrivate();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::puts("kiln-plist " KILN_VERSION);
        return 0;
    }
    if (args.empty())
        return usage();
    const std::string command = args[0];
    std::vector<std::string> operands;
    bool strict = false;
    std::optional<Format> format;
    bool options = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options && a == "--") {
            options = false;
        } else if (options && command == "lint" && a == "--strict") {
            strict = true;
        } else if (options && command == "convert" && (a == "--format" || a.rfind("--format=", 0) == 0)) {
            std::string value;
            if (a == "--format") {
                if (++i == args.size())
                    return usage();
                value = args[i];
            } else {
                value = a.substr(9);
            }
            if (value == "xml")
                format = Format::Xml;
            else if (value == "binary")
                format = Format::Binary;
            else
                return usage();
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage();
        } else {
            operands.push_back(a);
        }
    }
    if (command == "json" && operands.size() == 1)
        return runJson(operands[0]);
    if (command == "lint" && !operands.empty())
        return runLint(operands, strict);
    if (command == "convert" && operands.size() == 2)
        return runConvert(operands[0], operands[1], format.value_or(Format::Xml));
    return usage();
}
