// kiln-plist: prints, checks and rewrites property-list files with the archiver's reader
// and writers: Load's file steps, any root (archives themselves have a dictionary).

#include "base/ProcessPrivacy.h"
#include "base/Result.h"
#include "collections/TArchiver.h"
#include "platform/cf/CFDictionary.h"
#include "platform/files/WriteAll.h"
#include "platform/plist/CFPropertyList.h"
#include "tools/kiln-plist/JsonWriter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by --help, which prints it to standard output, and by wrong usage, which prints it to
// standard error.
constexpr const char* kUsage = "usage: kiln-plist json [--non-finite-as-strings] FILE\n"
                               "       kiln-plist lint [--strict] FILE...\n"
                               "       kiln-plist convert [--format xml|binary] FILE OUT\n"
                               "       kiln-plist --help | --version\n";

constexpr const char* kHelp
    = "\n"
      "Reads property lists, XML or binary, with any value at the root (Kiln's archives\n"
      "have a dictionary there).\n"
      "\n"
      "  json FILE      print the value as JSON (data as {\"data\": base64}, dates as text)\n"
      "    --non-finite-as-strings\n"
      "                 write the reals nan, inf and -inf, which JSON cannot hold, as the\n"
      "                 strings \"nan\", \"inf\" and \"-inf\" (without it they are refused)\n"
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
      "A binary file whose shared references stand for far more values than the file\n"
      "holds (more than 32 values, or 32 bytes of text, per byte of the file, plus a\n"
      "fixed allowance) is refused, so that what is written from it stays in proportion.\n"
      "OUT is written as a temporary file beside it and renamed into place when whole;\n"
      "a symbolic link at OUT is written through only when no one else can change it\n"
      "(its folder not writable by others, or sticky and the link your own).\n"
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

// The failures of a command carry the whole line it prints for them (without its line end).
Error fileError(std::string_view file, std::string_view reason)
{
    return Error("kiln-plist: " + displayName(file) + ": " + std::string(reason));
}

// Standard output is not named like standard input's "-".
Error outputError(int error)
{
    return Error(std::string("kiln-plist: standard output: ") + std::strerror(error), error);
}

// Prints the failure's line; the exit status of a failed command.
int failed(const Error& error)
{
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return kFailure;
}

// A problem at a place in a file, in the form editors jump to.
std::string located(std::string_view file, const plist::Diagnostic& where, std::string_view kind)
{
    // Three forms: a byte offset for binary input, line and column for text, and the bare name
    // when the line is 0. A repeated key might give "a.plist:3:7: warning: " and the reason.
    std::string place = displayName(file);
    if (where.binary)
        place += ": binary property list, byte " + std::to_string(where.offset);
    else if (where.line)
        place += ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
    return place + ": " + std::string(kind) + where.reason;
}

// Owns the value read for the length of one command.
struct Loaded {
    Loaded() = default;
    ~Loaded()
    {
        // Copying is deleted because two owners of one value would release it twice here.
        if (value && !keptUntilExit)
            CFRelease(value);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    // For the value a command ends with: the process is about to exit, and the kernel takes
    // a large tree back at once where releasing it would visit every value. (Builds that
    // check for leaks release it as usual.)
    void keepUntilExit()
    {
#ifndef __SANITIZE_ADDRESS__
        keptUntilExit = true;
#endif
    }
    // Stays null until load fills it. load overwrites it without releasing an earlier value, so
    // each call needs a fresh Loaded.
    CFTypeRef value = nullptr;
    bool keptUntilExit = false;
};

// Reads file ("-": standard input) as Load does, whatever its root. Warnings about repeated
// keys are printed and counted.
[[nodiscard]] Result<void> load(Loaded& loaded, const std::string& file, std::size_t* warnings = nullptr)
{
    ArchiveBytes bytes;
    int error = 0;
    if (file == "-") {
        error = ReadArchiveBytes(STDIN_FILENO, bytes);
    } else {
        // stat follows symbolic links, so a link to a regular file is accepted. Asking before the
        // file is opened gives a directory or a FIFO a clear reason. Standard input skips this
        // test, so pipes work.
        struct stat info;
        if (::stat(file.c_str(), &info) != 0)
            return fileError(file, std::strerror(errno));
        if (!S_ISREG(info.st_mode))
            return fileError(file, "not a regular file");
        error = ReadArchiveFile(file, bytes);
    }
    if (error == EFBIG)
        return fileError(file, "larger than this machine could load (twice its memory and swap)");
    if (error)
        return fileError(file, std::strerror(error));
    plist::ReadOptions options;
    options.mutability = kCFPropertyListMutableContainers;
    options.releaseReadPages = true;
    // Called during the parse, so warnings can already be on standard error when the file then
    // fails to load. The count is added to, not set: the caller starts it at 0. The captures are
    // references to load's own parameters, so the callback must not outlive this call.
    if (warnings)
        options.duplicateKey = [&](const plist::Diagnostic& where) {
            std::fprintf(stderr, "%s\n", located(file, where, "warning: ").c_str());
            ++*warnings;
        };
    plist::Diagnostic why;
    // The value returned is owned by loaded from here on. A null result means the parse failed,
    // and why then holds the reason and the place.
    loaded.value = plist::parse({ bytes.data.get(), bytes.size }, options, &why);
    if (!loaded.value)
        return Error(located(file, why, ""));
    return {};
}

Result<void> runJson(const std::string& file, kilnplist::NonFinite nonFinite)
{
    Loaded loaded;
    loaded.keepUntilExit();
    if (Result<void> read = load(loaded, file); !read)
        return read;
    // The whole text is built before any of it is written, so a refused value leaves standard
    // output empty instead of holding half an object.
    Result<std::string> json = kilnplist::toJson(loaded.value, nonFinite);
    if (!json)
        return fileError(file, json.error().message());
    if (!WriteAll(STDOUT_FILENO, *json))
        return outputError(errno);
    return {};
}

// Goes on after a file that fails, so one run reports on all the files; status is only ever
// raised, so a later good file cannot hide an earlier failure. With --strict, a file with a
// repeated key followed by a clean one still exits 1. Only a failed write to standard output ends
// the loop early.
int runLint(const std::vector<std::string>& files, bool strict)
{
    int status = 0;
    for (const std::string& file : files) {
        Loaded loaded;
        // Compares addresses, not names, because the same name may be given twice. Values of
        // earlier files are released at the end of their turn, so memory does not add up over a
        // long list.
        if (&file == &files.back())
            loaded.keepUntilExit();
        std::size_t warnings = 0;
        if (Result<void> read = load(loaded, file, &warnings); !read) {
            status = failed(read.error());
            continue;
        }
        if (strict && warnings)
            status = kFailure;
        const std::string line = displayName(file) + (warnings ? ": loads, with warnings\n" : ": OK\n");
        if (!WriteAll(STDOUT_FILENO, line))
            return failed(outputError(errno));
    }
    return status;
}

enum class Format { Xml, Binary };

// Removes the temporary file of a write in progress before the signal ends the process as
// it would have.
extern "C" void removeTemporaryAndEnd(int signal)
{
    // Runs inside a signal handler, where only async-signal-safe calls such as unlink, signal and
    // raise are allowed. The signal is blocked while its handler runs, so the one raised below
    // stays pending until the return and then meets the default action. The parent sees a death by
    // signal, not an exit status: a shell reports 130 for SIGINT.
    if (const char* temporary = ArchiveTemporaryInProgress())
        ::unlink(temporary);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void removeTemporaryOnSignals()
{
    // The first sigaction call only asks for the present setting; nothing is changed before the
    // ignored case is ruled out.
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction action { };
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = removeTemporaryAndEnd;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

// Whether a symbolic link at out (and each one it leads to) may be written through; if not,
// why: someone other than the user (and root) could have put it there or could change it,
// because its folder is writable by others and is not sticky, or is sticky but the link is
// theirs, or the folder is theirs.
Result<void> trustLink(const std::string& out)
{
    const uid_t user = ::geteuid();
    std::string path = out;
    // Each turn looks at one link and then moves on to its target; the first path that is no link
    // ends the chain. The bound stops a cycle such as a to b to a, for which runConvert's stat
    // fails afterwards.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link;
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return {};
        // The folder that holds the link: "." for "out.plist", "/" for "/out.plist" and "/a" for
        // "/a/out.plist".
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
            : slash == 0                                      ? "/"
                                                              : path.substr(0, slash);
        struct stat where;
        if (::stat(folder.c_str(), &where) != 0)
            return {};
        const auto trusted = [user](uid_t owner) { return owner == user || owner == 0; };
        const bool othersWrite = (where.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool sticky = (where.st_mode & S_ISVTX) != 0;
        // In a sticky folder only the owner of an entry, the owner of the folder or root may
        // rename or remove it, so there the link's owner decides. In a root-owned folder of mode
        // 1777 the user's own link passes and another user's is refused. In the user's folder of
        // mode 0775 even their own link is refused, since the group may replace it.
        if (!trusted(where.st_uid) || (othersWrite && !(sticky && trusted(link.st_uid))))
            return Error((hops == 0 ? std::string("is a symbolic link")
                                    : "leads through " + path + ", a symbolic link")
                + " in a folder others can change (" + folder + "); give the file it leads to instead");
        // st_size is the target's length, though some file systems report 0 for it, hence the
        // fallback. The extra byte tells a whole target from a cut one, as readlink cuts silently
        // and adds no null: for "real.plist" the buffer has 11 bytes and a length of 10 is
        // accepted, while 11 would mean it may be cut.
        std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            return {};
        target.resize(static_cast<std::size_t>(length));
        // A relative target counts from the link's folder, not from the working directory:
        // "../b/x" read from "/a/link" becomes "/a/../b/x". A link named without a slash lies in
        // the working directory, so its target is used as it is.
        path = target.front() == '/' || slash == std::string::npos ? target
                                                                   : path.substr(0, slash + 1) + target;
    }
    return {};
}

Result<void> runConvert(const std::string& file, const std::string& out, Format format)
{
    Loaded loaded;
    loaded.keepUntilExit();
    if (Result<void> read = load(loaded, file); !read)
        return read;
    CFTypeRef root = loaded.value;
    // Both forms come down to one function that feeds a sink and returns false when the value
    // cannot be written or the sink gives up. The binary form is made whole and passed as one
    // piece. root is borrowed from loaded, which must outlive each call of produce.
    const ArchiveProducer produce = format == Format::Binary
        ? ArchiveProducer([root](const std::function<bool(std::string_view)>& sink) {
              auto binary = plist::writeBinary(root);
              return binary && sink(*binary);
          })
        : ArchiveProducer([root](const std::function<bool(std::string_view)>& sink) {
              return plist::writeXML(root, sink);
          });
    if (out == "-") {
        // Tells the two causes of a false result apart: the sink sets error when a write fails, so
        // a false result with error still 0 means the value has no such form. That is why error is
        // tested before made.
        int error = 0;
        const bool made = produce([&](std::string_view piece) {
            if (WriteAll(STDOUT_FILENO, piece))
                return true;
            error = errno;
            return false;
        });
        if (error)
            return outputError(error);
        if (!made)
            return fileError(file, "cannot be written as a property list");
        return {};
    }
    // Must be in place before the temporary file exists. The standard output branch above makes
    // none and leaves the signals alone.
    removeTemporaryOnSignals();
    // A new OUT appears only when it is whole; an existing one is replaced as Save replaces
    // an archive.
    int result = 0;
    struct stat info;
    // lstat looks at the name itself, so a symbolic link whose target is missing counts as
    // existing and goes to the branch below. Only ENOENT leads to a new file; a reason such as
    // EACCES is reported as it is.
    if (::lstat(out.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return fileError(out, std::strerror(errno));
        result = CreateArchiveFile(out, produce);
    } else {
        if (S_ISLNK(info.st_mode))
            if (Result<void> trusted = trustLink(out); !trusted)
                return fileError(out, trusted.error().message());
        // Follows the link this time, so what it leads to must be a regular file. A link to
        // nothing fails here as well.
        if (::stat(out.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return fileError(out, "not a regular file");
        result = WriteArchiveFile(out, produce);
    }
    if (result == 0)
        return {};
    if (result == EEXIST)
        return fileError(out, "was made by someone else while it was written; left as it is");
    // A positive result is an errno value; a negative one has no errno text and is reported as a
    // value that could not be written.
    return fileError(out, result > 0 ? std::strerror(result) : "cannot be written as a property list");
}

// Wrong usage: what was wrong, then the usage.
int usage(const std::string& problem = {})
{
    if (!problem.empty())
        std::fprintf(stderr, "kiln-plist: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return kUsageError;
}

} // namespace

int main(int argc, char** argv)
{
    MakeMemoryPrivate();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the first argument; after a command, --help is an unknown option.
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
        return usage("no command given");
    const std::string command = args[0];
    if (command != "json" && command != "lint" && command != "convert")
        return usage("unknown command '" + command + "'");
    std::vector<std::string> operands;
    bool strict = false;
    auto nonFinite = kilnplist::NonFinite::Refuse;
    std::optional<Format> format;
    // Cleared by "--", after which even "--strict" is taken as a file name.
    bool options = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options && a == "--") {
            options = false;
        } else if (options && command == "lint" && a == "--strict") {
            strict = true;
        } else if (options && command == "json" && a == "--non-finite-as-strings") {
            // Options are tied to their command, so one that belongs to another command falls
            // through to the unknown option error. Given twice, the last --format wins.
            nonFinite = kilnplist::NonFinite::AsStrings;
        } else if (options && command == "convert" && (a == "--format" || a.rfind("--format=", 0) == 0)) {
            std::string value;
            if (a == "--format") {
                if (++i == args.size())
                    return usage("--format needs xml or binary after it");
                value = args[i];
            } else {
                // "--format=" has 9 characters, so "--format=binary" leaves "binary". Nothing
                // after the sign leaves an empty value, which is refused as an unknown format.
                value = a.substr(9);
            }
            if (value == "xml")
                format = Format::Xml;
            else if (value == "binary")
                format = Format::Binary;
            else
                return usage("unknown format '" + value + "' (xml or binary)");
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage("unknown option '" + a + "' for " + command);
        } else {
            operands.push_back(a);
        }
    }
    // What a command lacks or has too much of, by name.
    const std::vector<const char*> names = command == "convert" ? std::vector<const char*> { "FILE", "OUT" }
                                                                : std::vector<const char*> { "FILE" };
    // Names what is missing from the first absent operand on: convert with one operand says
    // "missing OUT", with none "missing FILE and OUT".
    if (operands.size() < names.size()) {
        std::string missing;
        for (std::size_t k = operands.size(); k < names.size(); ++k)
            missing += (missing.empty() ? "" : " and ") + std::string(names[k]);
        return usage(command + ": missing " + missing);
    }
    // lint takes any number of files; for convert with three operands, the third is the one named.
    if (command != "lint" && operands.size() > names.size())
        return usage(command + ": unexpected operand '" + operands[names.size()] + "'");
    try {
        if (command == "lint")
            return runLint(operands, strict);
        // operands[1] is there for convert because the count was checked above against its two
        // names.
        Result<void> done = command == "json"
            ? runJson(operands[0], nonFinite)
            : runConvert(operands[0], operands[1], format.value_or(Format::Xml));
        return done ? 0 : failed(done.error());
    } catch (const std::bad_alloc&) {
        std::fputs("kiln-plist: out of memory\n", stderr);
        return kFailure;
    }
}
