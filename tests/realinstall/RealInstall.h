#pragma once
// What the real-installation tests share: the compiler's source tree (fetched once into a
// cache the suite keeps, copied once into one build tree that every test of this build
// reuses, so only the first of them builds), a scratch /usr/local with a base installation
// made from Debian's packages, and running a command with that scratch tree mounted over
// /usr/local in a private mount namespace.

#include "RealInstallCommands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace realinstall {

// Holds the build tree's lock while alive: the tests of one build take turns with it.
class TreeLock {
public:
    explicit TreeLock(const std::string& path)
    {
        fs::create_directories(fs::path(path).parent_path());
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    ~TreeLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;

private:
    int m_fd = -1;
};

inline std::string WorkDir()
{
    return KILN_REAL_WORK_DIR;
}

// The build tree that the tests of this build share, made from the cached source tree.
// Empty, with the reason in `why`, when the source cannot be had.
inline std::string SharedTree(std::string& why, std::string* pristine = nullptr)
{
    std::string path = PristineSource(WorkDir(), why);
    if (path.empty())
        return "";
    if (pristine)
        *pristine = path;
    std::string tree = WorkDir() + "/tree";
    RunResult copy = RunCommand(
        { "/bin/bash", KILN_REAL_INSTALL_SCRIPT, "tree", path, tree }, PlainEnvironment(WorkDir()));
    if (copy.status != 0) {
        why = "the source tree could not be copied:\n" + copy.output;
        return "";
    }
    return tree;
}

// What a test on the shared tree works with: the tree, held for the test's length, and
// the places of its scratch /usr/local and home.
struct OnSharedTree {
    std::unique_ptr<TreeLock> lock;
    std::string tree, scratch, local, home;
};

// Takes the shared tree for a test named `name`; the reason when the test cannot run.
inline std::optional<std::string> PrepareOnSharedTree(const std::string& name, OnSharedTree& on)
{
    if (auto missing = MissingPrerequisite())
        return missing;
    on.lock = std::make_unique<TreeLock>(WorkDir() + "/tree.lock");
    std::string why;
    on.tree = SharedTree(why);
    if (on.tree.empty())
        return why;
    on.scratch = WorkDir() + "/" + name;
    on.local = on.scratch + "/local";
    on.home = on.scratch + "/home";
    return std::nullopt;
}

// Every entry below `dir`: owner, mode, and a link's text or a file's size; with
// `identity` also a file's inode and modification time, which tell one copy from another
// without reading it (a file put back by a rename keeps both, a new copy has others).
// Folders' own sizes and times are left out: adding and removing names changes them.
inline std::map<std::string, std::string> TreeState(const std::string& dir, bool identity = true)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st { };
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode))
            what += " -> " + fs::read_symlink(it->path()).string();
        else if (!S_ISDIR(st.st_mode)) {
            what += " " + std::to_string(st.st_size);
            if (identity)
                what += " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "."
                    + std::to_string(st.st_mtim.tv_nsec);
        }
        entries[it->path().string()] = what;
    }
    return entries;
}

// A fresh scratch /usr/local at `local` with the base installation in it.
inline void MakeBase(const std::string& local)
{
    RunResult base = MakeBaseAt(local, WorkDir());
    ASSERT_EQ(base.status, 0) << base.output;
}

// A program that needs a unit of the packages, built as users call the compiler (directly,
// and through the base's fpc driver, which picks the compiler by the processor) and run by
// the target's emulator.
inline void ExpectProgramsRun(const std::string& local, const std::string& scratch, const std::string& name,
    const std::vector<std::string>& calls, const std::vector<std::string>& runner, const std::string& cpu)
{
    std::string dir = scratch + "/program-" + name;
    for (const std::string& call : calls) {
        SCOPED_TRACE(call);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        WriteFile(dir + "/greet.pas",
            "program greet;\n"
            "uses SysUtils, Classes, StrUtils;\n"
            "var Words: TStringList;\n"
            "begin\n"
            "  Words := TStringList.Create;\n"
            "  Words.CommaText := 'cross,' + ReverseString('delipmoc') + ',' + {$I %FPCTARGETCPU%};\n"
            "  Words.Sort;\n"
            "  WriteLn(Format('%s: %d words', [Words.CommaText, Words.Count]));\n"
            "  Words.Free;\n"
            "end.\n");
        RunResult compile = RunCommand(
            Inside(local, { "/bin/sh", "-c", "cd \"$0\" && " + call, dir }), PlainEnvironment(scratch));
        ASSERT_EQ(compile.status, 0) << compile.output;
        std::string program = dir + (name.ends_with("win64") ? "/greet.exe" : "/greet");
        std::vector<std::string> argv = runner;
        argv.push_back(program);
        auto env = PlainEnvironment(scratch);
        env["WINEPREFIX"] = scratch + "/wine";
        env["WINEDEBUG"] = "-all";
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
        RunResult run = RunCommand(argv, env);
        std::string output = run.output;
        std::erase(output, '\r');
        EXPECT_EQ(run.status, 0) << output;
        std::vector<std::string> words = { "cross", "compiled", cpu };
        std::sort(words.begin(), words.end());
        EXPECT_NE(output.find(words[0] + "," + words[1] + "," + words[2] + ": 3 words\n"), std::string::npos)
            << output;
    }
}

// The PowerPC compiler as users call it: directly, and through Debian's fpc driver.
inline void ExpectTheInstalledCompilerWorks(const std::string& local, const std::string& scratch)
{
    ExpectProgramsRun(local, scratch, "powerpc-linux",
        { "exec /usr/local/bin/ppcppc -Tlinux greet.pas",
            "PATH=/usr/local/bin:$PATH exec /usr/bin/fpc -Ppowerpc -Tlinux greet.pas" },
        { "/usr/bin/qemu-ppc" }, "powerpc");
}

// Appends a measured figure to the file the report is made from.
inline void Record(const std::string& what)
{
    std::ofstream(WorkDir() + "/figures.txt", std::ios::app) << what << "\n";
}

} // namespace realinstall
