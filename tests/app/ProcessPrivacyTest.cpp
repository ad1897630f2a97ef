// Kiln's programs keep their memory to themselves while they run, whatever the front end:
// another process of the same unprivileged user cannot open /proc/<pid>/mem, and a crash
// or an abort leaves no core file, even with the core limit raised and a folder the
// program may write as its working directory. Run as root, a child takes an unprivileged
// uid, starts the program as its own child (so even a kernel that lets only ancestors
// trace would let it read a dumpable program) and probes it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUnprivileged = 65534;
constexpr auto kSealWait = std::chrono::seconds(10);

// What the probing child saw, sent back through a pipe.
struct Seen {
    char failure[160] = {}; // set when the probe could not be made
    bool sealed = false; // /proc/<pid> went to root within the wait
    bool runningWhenProbed = false;
    int memOpenErrno = 0; // 0: /proc/<pid>/mem opened
    char coreLimit[96] = {}; // the program's "Max core file size" line
    int waitStatus = 0;
    bool coreFile = false;
};

class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/kiln-privacy-XXXXXX";
        if (::mkdtemp(pattern))
            m_dir = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
};

enum class Wiring { PasswordPipeHeldOpen, OutputPipeNeverRead, Nothing };

struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    Wiring wiring = Wiring::Nothing;
    int signal = SIGABRT;
};

void Fail(Seen& seen, const char* what)
{
    std::snprintf(seen.failure, sizeof seen.failure, "%s: %s", what, std::strerror(errno));
}

bool AnyCoreFile(const std::string& dir)
{
    bool found = false;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d))
            found = found || std::strncmp(entry->d_name, "core", 4) == 0;
        ::closedir(d);
    }
    return found;
}

[[noreturn]] void Report(const Seen& seen, int report)
{
    (void)!::write(report, &seen, sizeof seen);
    ::_exit(0);
}

// In the probing child: the unprivileged uid (when root), the program started with the
// core limit as high as it goes, the probe, then the signal.
[[noreturn]] void Probe(const Launch& run, const std::string& dir, int report)
{
    Seen seen;
    struct rlimit core { };
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = ::geteuid() == 0 ? RLIM_INFINITY : core.rlim_max;
    if (::geteuid() == 0)
        core.rlim_max = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_CORE, &core) != 0) {
        Fail(seen, "raising the core limit");
        Report(seen, report);
    }
    if (::geteuid() == 0
        && (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0
            || ::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0)) {
        Fail(seen, "taking an unprivileged uid");
        Report(seen, report);
    }
    // A change of uid leaves this process non-dumpable, and the program would start out so
    // until its exec: it must owe that only to itself.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    int wire[2] = { -1, -1 };
    if (run.wiring != Wiring::Nothing && ::pipe(wire) != 0) {
        Fail(seen, "pipe");
        Report(seen, report);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : run.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : run.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t program = ::fork();
    if (program == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(run.wiring == Wiring::PasswordPipeHeldOpen ? wire[0] : null, STDIN_FILENO);
        ::dup2(run.wiring == Wiring::OutputPipeNeverRead ? wire[1] : null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (::chdir(dir.c_str()) == 0)
            ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (program < 0) {
        Fail(seen, "fork");
        Report(seen, report);
    }

    const std::string proc = "/proc/" + std::to_string(program);
    auto deadline = std::chrono::steady_clock::now() + kSealWait;
    struct stat info { };
    while (std::chrono::steady_clock::now() < deadline) {
        if (::stat((proc + "/mem").c_str(), &info) == 0 && info.st_uid == 0 && ::getuid() != 0) {
            seen.sealed = true;
            break;
        }
        if (::waitpid(program, &seen.waitStatus, WNOHANG) == program) {
            program = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Settled into its loop (the window up, the prompt waiting) before the probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    seen.runningWhenProbed = program > 0 && ::waitpid(program, &seen.waitStatus, WNOHANG) == 0;
    if (seen.runningWhenProbed) {
        int fd = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        seen.memOpenErrno = fd < 0 ? errno : 0;
        if (fd >= 0)
            ::close(fd);
        std::ifstream limits(proc + "/limits");
        for (std::string line; std::getline(limits, line);)
            if (line.starts_with("Max core file size"))
                std::snprintf(seen.coreLimit, sizeof seen.coreLimit, "%s", line.c_str());
        ::kill(program, run.signal);
        while (::waitpid(program, &seen.waitStatus, 0) < 0 && errno == EINTR) { }
    }
    seen.coreFile = AnyCoreFile(dir);
    Report(seen, report);
}

class ProcessPrivacyTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_scratch.dir().empty());
        // The programs are copied here, so they can run whatever the checkout's folder lets
        // others do; the folder belongs to the uid they run under, which may write a core here.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(m_scratch.dir().c_str(), kUnprivileged, kUnprivileged), 0);
            fs::permissions(m_scratch.dir(), fs::perms(0755));
        }
        m_env = { "PATH=/usr/bin:/bin", "HOME=" + m_scratch.dir(), "LANG=C.UTF-8", "GTK_A11Y=none",
            "NO_AT_BRIDGE=1", "GSK_RENDERER=cairo",
            // A sanitizer build as the product is: signals end it, and it may dump a core.
            "ASAN_OPTIONS=handle_segv=0:disable_coredump=0",
            "LSAN_OPTIONS=print_suppressions=0:suppressions=" + m_scratch.dir() + "/lsan.supp" };
        write("lsan.supp", "leak:libfontconfig.so\n");
    }

    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = m_scratch.dir() + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms(0644));
        return path;
    }

    std::string copyProgram(const std::string& from, const std::string& to)
    {
        std::string path = m_scratch.dir() + "/" + to;
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(from, path);
        fs::permissions(path, fs::perms(0755));
        for (fs::path up = fs::path(path).parent_path(); up.string().size() > m_scratch.dir().size();
             up = up.parent_path())
            fs::permissions(up, fs::perms(0755));
        return path;
    }

    // The program in a bundle of its own: the interface file and the read-me are all it reads.
    std::string kilnBundle()
    {
        std::string kiln = copyProgram(KILN_EXECUTABLE, "Kiln.app/Contents/MacOS/kiln");
        for (const char* name : { "MainWindow.ui", "readme.rtf" })
            copyProgram(std::string(KILN_RESOURCES_DIR) + "/" + name,
                std::string("Kiln.app/Contents/Resources/") + name);
        return kiln;
    }

    Seen probe(Launch run)
    {
        run.env.insert(run.env.end(), m_env.begin(), m_env.end());
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            Probe(run, m_scratch.dir(), report[1]);
        }
        ::close(report[1]);
        Seen seen;
        ssize_t got = ::read(report[0], &seen, sizeof seen);
        ::close(report[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        if (got != ssize_t(sizeof seen))
            std::snprintf(seen.failure, sizeof seen.failure, "the probing child reported nothing");
        return seen;
    }

    void expectPrivate(const Seen& seen)
    {
        if (seen.failure[0] && std::strstr(seen.failure, "unprivileged uid"))
            GTEST_SKIP() << "cannot run the program as an unprivileged user: " << seen.failure;
        ASSERT_EQ(seen.failure[0], '\0') << seen.failure;
        ASSERT_TRUE(seen.runningWhenProbed)
            << "the program ended before the probe, wait status " << seen.waitStatus;
        EXPECT_TRUE(seen.sealed) << "its /proc entries still belong to the user";
        EXPECT_NE(seen.memOpenErrno, 0) << "another process of the same user opened its memory";
        EXPECT_TRUE(std::string(seen.coreLimit).find(" 0 ") != std::string::npos) << seen.coreLimit;
        EXPECT_TRUE(WIFSIGNALED(seen.waitStatus)) << seen.waitStatus;
        EXPECT_FALSE(WCOREDUMP(seen.waitStatus)) << "a core was dumped";
        EXPECT_FALSE(seen.coreFile) << "a core file was written";
    }

    Scratch m_scratch;
    std::vector<std::string> m_env;
};

TEST_F(ProcessPrivacyTest, NoWindowFrontEndWaitingForThePassword)
{
    Launch run;
    run.argv = { kilnBundle(), "--no-window", "--password-stdin", "--download", "--base-version", "2.4.0" };
    run.wiring = Wiring::PasswordPipeHeldOpen;
    run.signal = SIGSEGV;
    expectPrivate(probe(run));
}

TEST_F(ProcessPrivacyTest, TheWindow)
{
    const char* display = std::getenv("DISPLAY");
    if (!display)
        GTEST_SKIP() << "no X display to open the window on (run under xvfb-run)";
    Launch run;
    run.argv = { kilnBundle() };
    run.env = { std::string("DISPLAY=") + display };
    // The display's cookie, for a user that cannot read the file it is in.
    if (const char* authority = std::getenv("XAUTHORITY")) {
        std::ifstream in(authority, std::ios::binary);
        std::string cookie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string copy = write("Xauthority", cookie);
        fs::permissions(copy, fs::perms(0600));
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(copy.c_str(), kUnprivileged, kUnprivileged), 0);
        }
        run.env.push_back("XAUTHORITY=" + copy);
    }
    run.signal = SIGABRT;
    expectPrivate(probe(run));
}

TEST_F(ProcessPrivacyTest, KilnPlistWritingToAFullPipe)
{
    std::string archive = write("big.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>big</key><string>"
            + std::string(300000, 'x') + "</string></dict></plist>\n");
    Launch run;
    run.argv = { copyProgram(KILN_PLIST_EXECUTABLE, "kiln-plist"), "json", archive };
    run.wiring = Wiring::OutputPipeNeverRead;
    run.signal = SIGQUIT;
    expectPrivate(probe(run));
}

} // namespace
