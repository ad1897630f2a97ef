/*
 * Checks how the main bundle is located and how resources are looked up inside it. The lookup test
 * works in this process by overriding the bundle path, which is global state that must be reset
 * afterwards. Detection from the running executable cannot be tested that way, so the other test
 * copies a small probe program into a temporary folder tree, runs it as a child process and
 * compares the lines it prints.
 */
#include "platform/files/Bundle.h"

#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <vector>

// POSIX leaves it to the program to declare this variable; it passes the parent's environment on
// to the child.
extern char** environ;

namespace {

// Holds the override for one scope. The destructor clears it even when a test returns early, so
// the path of a temporary folder does not leak into the next test.
class TestBundle {
public:
    explicit TestBundle(const std::string& bundle) { files::SetMainBundlePathForTesting(bundle); }
    ~TestBundle() { files::SetMainBundlePathForTesting({}); }
};

// Runs `program` with `args` and returns its standard output; the child is always reaped.
std::string run(const std::string& program, const std::vector<std::string>& args)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on standard
    // output does not inherit the flag, so it alone stays open there.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "(pipe failed)";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv { const_cast<char*>(program.c_str()) };
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    // Reads until end of file, which comes only once every write end is closed; that is why the
    // parent closes its own first. Reading comes before waiting, because a child blocked on a full
    // pipe would never exit.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    // Checked after the read loop, which ends at once when no child holds the pipe. There is no
    // process to wait for in this case.
    if (spawned != 0)
        return "(spawn failed)";
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child has been collected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// Makes a real copy, since a symbolic link would be resolved to the original location by
// /proc/self/exe. The parent folders must exist first, and copy_file throws if the target already
// exists, so each call needs its own path.
std::string installProbe(const TempDir& dir, const std::string& relative)
{
    std::filesystem::path target = std::filesystem::path(dir.path()) / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(KILN_BUNDLE_PROBE, target);
    return target.string();
}

} // namespace

TEST(Bundle, ResourceLookup)
{
    TempDir dir;
    std::string bundle = dir.mkdir("Fixture.app");
    std::string res = bundle + "/Contents/Resources";
    dir.write("Fixture.app/Contents/Resources/readme.rtf");
    dir.write("Fixture.app/Contents/Resources/install.php");
    dir.write("Fixture.app/Contents/Resources/noext");
    dir.write("Fixture.app/Contents/Resources/Images/Custom Buttons/Round Corner/active_left.png");
    dir.mkdir("Fixture.app/Contents/Resources/folder.rtf");
    dir.mkdir("Fixture.app/Contents/Resources/Images/Tab Images");
    dir.write("Fixture.app/readme.rtf"); // outside Resources: not a resource
    // Declared after dir, so it is destroyed first and the override ends before the temporary
    // folder object does.
    TestBundle use(bundle);
    EXPECT_EQ(files::MainBundlePath(), bundle);
    EXPECT_EQ(files::MainBundleResourcesPath(), res);

    struct Case {
        const char *name, *type, *subfolder;
        std::optional<std::string> expected;
    };
    // The extension may come in the type or already be part of the name with the type left empty.
    // A slash at the end of the subfolder must not show up doubled in the result. An absent file,
    // a directory and an empty name all give no path.
    const Case cases[] = {
        { "readme", "rtf", "", res + "/readme.rtf" },
        { "install", "php", "", res + "/install.php" },
        { "readme.rtf", "", "", res + "/readme.rtf" },
        { "noext", "", "", res + "/noext" },
        { "active_left.png", "", "Images/Custom Buttons/Round Corner",
            res + "/Images/Custom Buttons/Round Corner/active_left.png" },
        { "active_left.png", "", "Images/Custom Buttons/Round Corner/",
            res + "/Images/Custom Buttons/Round Corner/active_left.png" },
        { "active_left", "png", "Images/Custom Buttons/Round Corner",
            res + "/Images/Custom Buttons/Round Corner/active_left.png" },
        { "active_left.png", "", "Images/Custom Buttons/Silver", std::nullopt },
        { "active_left.png", "", "", std::nullopt }, // no search below the given folder
        { "Readme", "rtf", "", std::nullopt }, // names are case-sensitive
        { "readme", "txt", "", std::nullopt },
        { "folder", "rtf", "", std::nullopt }, // a directory is no resource
        { "Tab Images", "", "Images", std::nullopt },
        { "", "", "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.type + " / " + c.subfolder);
        EXPECT_EQ(files::PathForResource(c.name, c.type, c.subfolder), c.expected);
    }
    // The explicit length of 11 (6 + 1 + 4) keeps the NUL and the text after it. System calls
    // would read such a path only up to the NUL, so the name is expected to find nothing.
    EXPECT_EQ(files::PathForResource(std::string("readme\0.rtf", 11), ""), std::nullopt);
}

TEST(Bundle, FoundFromTheRunningExecutable)
{
    TempDir dir;
    // /proc/self/exe holds the resolved path, so compare against the resolved folder.
    std::string top = std::filesystem::canonical(dir.path()).string();
    std::string bundle = top + "/My Installer.app";
    // The program sits in Contents/MacOS, and the probe must report the .app folder above it as
    // the bundle. The space in the name has to survive too.
    std::string probe = installProbe(dir, "My Installer.app/Contents/MacOS/kiln");
    dir.write("My Installer.app/Contents/Resources/readme.rtf");
    std::string readme = bundle + "/Contents/Resources/readme.rtf";
    EXPECT_EQ(
        run(probe, { "readme", "rtf" }), bundle + "\n" + bundle + "/Contents/Resources\n" + readme + "\n");
    // Only readme.rtf was written, so the probe still prints both folders and then its marker for
    // a missing resource.
    EXPECT_EQ(run(probe, { "install", "php" }), bundle + "\n" + bundle + "/Contents/Resources\n(none)\n");

    // Outside a bundle layout the program's own folder holds its resources.
    std::string flat = top + "/tools";
    std::string flat_probe = installProbe(dir, "tools/probe");
    dir.write("tools/readme.rtf");
    std::string flat_readme = flat + "/readme.rtf";
    // Bundle and resource folder are the same here, so the same path is expected on the first two
    // lines.
    EXPECT_EQ(run(flat_probe, { "readme", "rtf" }), flat + "\n" + flat + "\n" + flat_readme + "\n");
}
