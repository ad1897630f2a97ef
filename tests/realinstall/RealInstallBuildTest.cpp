// What the build's speed costs in the installed files: nothing. A build with a make job per
// processor and the short cycle installs the files that the script's former serial commands
// stage, and a tree built by one base compiler is built again, not reused, for another.

#include "RealInstall.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <future>
#include <map>

namespace {

using namespace realinstall;

// Everything two builds of the same tree may differ in, and nothing else: in the compiler,
// the dates that it and the compiler that built it were built on (each place its own "-iD"
// date is written, and the date in the "FPC <version> [<date>] for <target>" line that
// names the compiler it was built with: the base compiler, or a native one of the tree);
// in the package records (.fpm), the times fpmake keeps as checksums (the Checksum= line
// and the number after each "|" of the Depends= line) and the tree's path (the SourcePath=
// line). Each is replaced by a mark of its own, so a file that differs elsewhere still differs.
struct Normalised {
    std::string bytes;
    int ignored = 0; // how many places were replaced
};

constexpr std::size_t kDateLength = 10; // 2026/01/31

bool IsDate(std::string_view text)
{
    for (std::size_t i = 0; i < kDateLength; ++i)
        if ((i == 4 || i == 7) ? text[i] != '/' : !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

Normalised Normalise(const std::string& relative, std::string bytes, const std::string& compilerDate)
{
    Normalised out;
    if (relative == "ppcppc") {
        auto mark = [&](std::size_t at) {
            bytes.replace(at, kDateLength, std::string(kDateLength, '#'));
            ++out.ignored;
        };
        if (compilerDate.size() == kDateLength)
            for (std::size_t at = 0; (at = bytes.find(compilerDate, at)) != std::string::npos;
                 at += kDateLength)
                mark(at);
        for (std::size_t at = 0; (at = bytes.find("] for ", at)) != std::string::npos; ++at) {
            if (at < kDateLength + 5 || bytes[at - kDateLength - 1] != '[')
                continue;
            std::size_t date = at - kDateLength, fpc = bytes.rfind("FPC ", date);
            if (fpc != std::string::npos && date - fpc < 64
                && IsDate(std::string_view(bytes).substr(date, kDateLength)))
                mark(date);
        }
    } else if (relative.ends_with(".fpm")) {
        std::istringstream in(bytes);
        std::string line, kept;
        while (std::getline(in, line)) {
            if (line.starts_with("Checksum=") || line.starts_with("SourcePath=")) {
                line = line.substr(0, line.find('=') + 1) + "#";
                ++out.ignored;
            } else if (line.starts_with("Depends=")) {
                for (std::size_t bar = 0; (bar = line.find('|', bar)) != std::string::npos; ++bar) {
                    std::size_t end = line.find_first_not_of("0123456789", bar + 1);
                    line.replace(bar + 1, (end == std::string::npos ? line.size() : end) - bar - 1, "#");
                    ++out.ignored;
                }
            }
            kept += line + "\n";
        }
        bytes = kept;
    }
    out.bytes = std::move(bytes);
    return out;
}

// The build date a compiler prints, as it is written in its file.
std::string CompilerDate(const std::string& compiler, const std::string& home)
{
    RunResult date = RunCommand({ compiler, "-iD" }, PlainEnvironment(home));
    std::string text = date.output.substr(0, date.output.find('\n'));
    return date.status == 0 && text.size() == kDateLength && IsDate(text) ? text : "";
}

struct Entry {
    std::uintmax_t size = 0;
    std::size_t hash = 0;
    bool operator==(const Entry&) const = default;
};

// The installed cross compiler's files as a table of path, size and hash after Normalise:
// the compiler under `compiler` (named ppcppc here), and the target's units and package
// records below `root`.
std::map<std::string, Entry> InstalledFiles(
    const std::string& root, const std::string& compiler, const std::string& home, int& ignored)
{
    std::map<std::string, Entry> files;
    std::string date = CompilerDate(compiler, home);
    auto add = [&](const std::string& relative, const std::string& path) {
        Normalised n = Normalise(relative, ReadText(path), date);
        ignored += n.ignored;
        files[relative] = { n.bytes.size(), std::hash<std::string> {}(n.bytes) };
    };
    add("ppcppc", compiler);
    for (const char* part : { "units/powerpc-linux", "fpmkinst/powerpc-linux" }) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root + "/" + part, error);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string relative
                = std::string(part) + it->path().string().substr(root.size() + std::strlen(part) + 1);
            if (it->is_symlink())
                files[relative]
                    = { 0, std::hash<std::string> {}("-> " + fs::read_symlink(it->path()).string()) };
            else if (it->is_regular_file())
                add(relative, it->path().string());
        }
    }
    return files;
}

// The shared tree built by Kiln into a fresh base at `local`; its path, or empty with the
// reason. Kiln builds the tree if it is not built for this base's compiler yet.
std::string InstallFromTheSharedTree(const std::string& local, const std::string& home, std::string& why)
{
    std::string tree = SharedTree(why);
    if (tree.empty())
        return "";
    MakeBaseAt(local, home);
    RunResult kiln = RunCommand(Inside(local,
                                    { KILN_EXECUTABLE, "--no-window", "--install", "--directory", tree,
                                        "--base-version", kBaseVersion, "--password-stdin" }),
        PlainEnvironment(home), "unused\n", kBuildDeadline);
    if (kiln.status != 0 || !kiln.output.ends_with("\nInstallation finished.\n")) {
        why = "Kiln could not install from the shared tree:\n" + Tail(kiln.output, 4000);
        return "";
    }
    Record("installation from the shared tree: " + std::to_string(kiln.seconds) + " s");
    return tree;
}

TEST(RealInstallBuild, AParallelBuildInstallsTheFilesOfTheFormerSerialCommands)
{
    if (auto missing = MissingPrerequisite())
        GTEST_SKIP() << *missing;
    std::string scratch = WorkDir() + "/equal", home = scratch + "/home";
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::create_directories(home);
    std::string why, pristine = PristineSource(WorkDir(), why);
    if (pristine.empty())
        GTEST_SKIP() << why;

    // The serial side builds in a tree of its own while Kiln builds (or finds built) the
    // shared one: the serial build keeps only about two processors busy.
    std::string serialTree = scratch + "/serial-tree", serialLocal = scratch + "/serial-local",
                stage = scratch + "/stage";
    auto serial = std::async(std::launch::async, [&]() -> std::string {
        RunResult copy = RunCommand({ "/bin/cp", "-a", pristine, serialTree }, PlainEnvironment(home));
        if (copy.status != 0)
            return "the tree could not be copied: " + copy.output;
        RunResult base = MakeBaseAt(serialLocal, home);
        if (base.status != 0)
            return "the base could not be made: " + base.output;
        fs::create_directories(stage);
        for (const Command& command : SerialScriptCommands(serialTree, stage)) {
            RunResult run
                = RunCommand(Inside(serialLocal, command.argv), PlainEnvironment(home), "", kBuildDeadline);
            Record("serial " + command.what + ": " + std::to_string(run.seconds) + " s");
            if (run.status != 0 || run.timedOut)
                return command.what + " failed (status " + std::to_string(run.status) + "):\n"
                    + Tail(run.output, 4000);
        }
        return "";
    });

    std::string local = scratch + "/local", record;
    {
        TreeLock lock(WorkDir() + "/tree.lock");
        std::string tree = InstallFromTheSharedTree(local, home, why);
        if (!tree.empty())
            record = ReadText(tree + "/.kiln-build.powerpc-linux");
    }
    std::string serialFailure = serial.get();
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_EQ(serialFailure, "");
    // How the shared tree was built, as the script recorded it.
    EXPECT_NE(record.find("\"cycle\": \"short\""), std::string::npos) << record;
    if (ProcessorCount() > 1) {
        EXPECT_EQ(record.find("\"jobs\": 1,"), std::string::npos) << record;
        // The package that took longest in one process had its units compiled apart (a tree
        // built by an earlier Kiln, reused, has no word on it).
        if (record.find("\"units apart\"") != std::string::npos) {
            EXPECT_NE(record.find("\"googleapi\""), std::string::npos) << record;
        }
    }

    std::string base = local + "/lib/fpc/" + kBaseVersion, staged = stage + "/lib/fpc/" + kBaseVersion;
    int ignoredParallel = 0, ignoredSerial = 0;
    auto parallelFiles = InstalledFiles(base, base + "/ppcppc", home, ignoredParallel);
    auto serialFiles = InstalledFiles(staged, staged + "/ppcrossppc", home, ignoredSerial);
    EXPECT_GT(serialFiles.size(), 2000u);
    std::vector<std::string> differences;
    for (const auto& [path, entry] : serialFiles) {
        auto it = parallelFiles.find(path);
        if (it == parallelFiles.end())
            differences.push_back("only in the serial build: " + path);
        else if (!(it->second == entry))
            differences.push_back("differs: " + path + " (" + std::to_string(entry.size) + " bytes serially, "
                + std::to_string(it->second.size) + " in parallel)");
    }
    for (const auto& [path, entry] : parallelFiles)
        if (!serialFiles.contains(path))
            differences.push_back("only in the parallel build: " + path);
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(differences.size(), 40); ++i)
        shown += differences[i] + "\n";
    EXPECT_TRUE(differences.empty()) << differences.size() << " differences:\n" << shown;
    Record("parallel against serial: " + std::to_string(serialFiles.size()) + " files compared, "
        + std::to_string(differences.size()) + " differ; places ignored: " + std::to_string(ignoredSerial)
        + " serially, " + std::to_string(ignoredParallel) + " in parallel");
    // The serial side's build is of no further use.
    fs::remove_all(serialTree, ignored);
}

TEST(RealInstallBuild, ATreeBuiltByOneCompilerIsBuiltAgainForAnother)
{
    if (auto missing = MissingPrerequisite())
        GTEST_SKIP() << *missing;
    std::string scratch = WorkDir() + "/rebuild", home = scratch + "/home", tree = scratch + "/tree";
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::create_directories(home);
    std::string why;
    {
        // A copy of the shared tree, built by the base installation's compiler.
        TreeLock lock(WorkDir() + "/tree.lock");
        std::string shared = InstallFromTheSharedTree(scratch + "/first", home, why);
        if (shared.empty())
            GTEST_SKIP() << why;
        RunResult copy = RunCommand({ "/bin/cp", "-a", shared, tree }, PlainEnvironment(home));
        ASSERT_EQ(copy.status, 0) << copy.output;
    }
    // Another base, whose compiler is the same one behind a script that notes each call:
    // another file, so another compiler to the script.
    std::string local = scratch + "/local", calls = scratch + "/compiler-calls";
    MakeBase(local);
    std::string compiler = local + "/lib/fpc/" + kBaseVersion + "/ppcx64";
    fs::remove(compiler);
    WriteFile(compiler,
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls + "'\nexec '" KILN_FPC_LIBDIR "/ppcx64' \"$@\"\n",
        fs::perms(0755));
    auto before = fs::file_time_type::clock::now();

    RunResult kiln
        = RunCommand(Inside(local,
                         { KILN_EXECUTABLE, "--no-window", "--install", "--symbolic-link", "--directory",
                             tree, "--base-version", kBaseVersion, "--password-stdin" }),
            PlainEnvironment(home), "unused\n", kBuildDeadline);
    ASSERT_EQ(kiln.status, 0) << Tail(kiln.output, 4000);
    Record("rebuild for another compiler: " + std::to_string(kiln.seconds) + " s");
    EXPECT_NE(
        kiln.output.find("\n  The tree's build for powerpc-linux is cleaned first: it was made by another "
                         "compiler, /usr/local/lib/fpc/3.2.2/ppcx64 (version 3.2.2, sha256 "),
        std::string::npos)
        << Tail(kiln.output, 4000);
    EXPECT_NE(ReadText(calls).find(" pp.pas\n"), std::string::npos)
        << "the new compiler did not build the cross compiler";
    // Every unit of the target in the tree is made anew.
    int units = 0, old = 0;
    std::string oldest;
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().string();
        if (!path.ends_with(".ppu") || path.find("/units/powerpc-linux/") == std::string::npos)
            continue;
        ++units;
        if (fs::last_write_time(it->path()) < before) {
            ++old;
            oldest = path;
        }
    }
    EXPECT_GT(units, 1000);
    EXPECT_EQ(old, 0) << "units left from the first compiler's build, such as " << oldest;
    ExpectTheInstalledCompilerWorks(local, scratch);
    fs::remove_all(tree, ignored);
}

} // namespace
