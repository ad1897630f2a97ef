#pragma once
// Running the real installation's parts by hand, for the tests and the benchmark alike: a
// command with its output gathered, what this machine lacks for a real installation, the
// Free Pascal source package fetched once into a cache kept between runs, a base
// installation made from Debian's packages, and a command run with a scratch tree mounted
// over /usr/local in a private mount namespace. The paths come from the including target's
// definitions (KILN_REAL_INSTALL_SCRIPT, KILN_TEST_CACHE_DIR, KILN_FPC_LIBDIR,
// KILN_FPC_DRIVER, KILN_FPC_SOURCE_VERSION).

#include "tests/support/MountNamespace.h"
#include "tests/support/RunCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace realinstall {

namespace fs = std::filesystem;

inline constexpr char kBaseVersion[] = "3.2.2";
// Building the compiler takes minutes on two cores; a run that takes longer has hung.
inline constexpr auto kBuildDeadline = std::chrono::minutes(20);

inline int CountLines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

inline void WriteFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::map<std::string, std::string> PlainEnvironment(const std::string& home)
{
    return { { "PATH", "/usr/local/bin:/usr/bin:/bin" }, { "HOME", home }, { "LANG", "C.UTF-8" } };
}

// The reason this machine cannot run a real installation, if it cannot.
inline std::optional<std::string> MissingPrerequisite()
{
    if (::geteuid() != 0)
        return "the real installation mounts over /usr/local in a namespace of its own, which needs root";
    const std::pair<const char*, const char*> needed[] = {
        { KILN_FPC_LIBDIR "/ppcx64", "fp-compiler-3.2.2" },
        { "/usr/bin/fpcmake", "fp-utils-3.2.2" },
        { "/usr/bin/powerpc-linux-gnu-as", "binutils-powerpc-linux-gnu" },
        { "/usr/bin/qemu-ppc", "qemu-user" },
        { "/usr/bin/make", "make" },
        { "/usr/bin/dpkg-source", "dpkg-dev" },
        { "/usr/bin/unshare", "util-linux" },
    };
    for (const auto& [path, package] : needed)
        if (::access(path, X_OK) != 0)
            return std::string("there is no ") + path + " (Debian package " + package + ")";
    if (UnshareFlags() != "-m")
        return "no private mount namespace can be made here";
    return std::nullopt;
}

// The pristine source tree in the cache, fetched and unpacked on first use; empty, with the
// reason in `why`, when the source cannot be had. `home` is the fetch's home folder.
inline std::string PristineSource(const std::string& home, std::string& why)
{
    RunResult source = RunCommand(
        { "/bin/bash", KILN_REAL_INSTALL_SCRIPT, "source", KILN_TEST_CACHE_DIR, KILN_FPC_SOURCE_VERSION },
        PlainEnvironment(home), "", std::chrono::minutes(15));
    std::string path = source.output.substr(source.output.rfind('\n', source.output.size() - 2) + 1);
    while (!path.empty() && path.back() == '\n')
        path.pop_back();
    if (source.status != 0 || !fs::is_directory(path + "/compiler")) {
        why = "the Free Pascal source package could not be fetched:\n" + source.output;
        return "";
    }
    return path;
}

// Makes `local` a fresh scratch /usr/local with the base installation in it.
inline RunResult MakeBaseAt(const std::string& local, const std::string& home)
{
    std::error_code ignored;
    fs::remove_all(local, ignored);
    RunResult base = RunCommand({ "/bin/bash", KILN_REAL_INSTALL_SCRIPT, "base", local, KILN_FPC_LIBDIR,
                                    KILN_FPC_DRIVER, kBaseVersion },
        PlainEnvironment(home));
    if (base.status == 0)
        fs::permissions(local, fs::perms(0755));
    return base;
}

// argv run with `local` mounted over /usr/local.
inline std::vector<std::string> Inside(const std::string& local, const std::vector<std::string>& argv)
{
    std::vector<std::string> full
        = { "/usr/bin/unshare", "-m", "/bin/bash", KILN_REAL_INSTALL_SCRIPT, "inside", local, "--" };
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// The processors this process may run on, as the install script counts them for make.
inline int ProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

struct Command {
    std::string what;
    std::vector<std::string> argv;
};

// What the install script ran to build and stage the compiler before it built in parallel,
// as run inside the namespace: fpcmake over the whole tree when it has only Makefile.fpc,
// then make crossall and make crossinstall into `stage`, with its variables and one job.
inline std::vector<Command> SerialScriptCommands(const std::string& tree, const std::string& stage)
{
    std::string base = std::string("/usr/local/lib/fpc/") + kBaseVersion;
    std::vector<std::string> vars
        = { "CPU_TARGET=powerpc", "OS_TARGET=linux", "BINUTILSPREFIX=powerpc-linux-gnu-",
              "FPC=" + base + "/ppcx64", "FPMAKEOPT=-T " + std::to_string(ProcessorCount()) };
    std::vector<Command> commands;
    if (fs::exists(tree + "/Makefile.fpc") && !fs::exists(tree + "/Makefile"))
        commands.push_back(
            { "fpcmake", { "/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/fpcmake -Tall -r -w -q", tree } });
    Command crossall { "make crossall", { "/usr/bin/make", "-C", tree, "crossall" } };
    crossall.argv.insert(crossall.argv.end(), vars.begin(), vars.end());
    commands.push_back(crossall);
    Command crossinstall { "make crossinstall", { "/usr/bin/make", "-C", tree, "crossinstall" } };
    crossinstall.argv.insert(crossinstall.argv.end(), vars.begin(), vars.end());
    crossinstall.argv.insert(crossinstall.argv.end(),
        { "INSTALL_PREFIX=" + stage, "INSTALL_BASEDIR=" + stage + "/lib/fpc/" + kBaseVersion,
            "INSTALL_LIBDIR=" + stage + "/lib" });
    commands.push_back(crossinstall);
    return commands;
}

} // namespace realinstall
