// The real installation through the window against the same make commands run directly:
// Free Pascal's Debian source tree built into a PowerPC cross compiler, R rounds (default
// 3, the first argument), the two sides taking turns, each run on a fresh copy of the
// pristine tree and a fresh base installation, with that base mounted over /usr/local in a
// private mount namespace of its own. Goal: the window takes at most 5 % longer.
//
//   - direct: fpcmake (when the tree has only Makefile.fpc) and the two make runs that the
//     install script runs, with its variables, in the same environment;
//   - window: a copy of this program started inside the namespace opens the real window
//     (under Xvfb: run this under xvfb-run), fills in the form and presses Install; timed
//     from the press to the job's end. The job also copies into the base, makes links and
//     checks the compiler; what the make part took, as the lines reached the window, is
//     shown apart, so what the window itself costs is visible. Each run must end with
//     "Installation finished." and leave a working /usr/local/lib/fpc/<version>/ppcppc.
//
// Needs root, a private mount namespace, a display and the cached (or fetchable) source
// package; it says what is missing and fails otherwise. It takes many minutes, so it is
// run by hand, not by the suite.

#include "WindowBench.h"

#include "app/TInstallProcess.h"
#include "platform/ui/ControlsGtk.h"
#include "tests/realinstall/RealInstallCommands.h"

#include <gtk/gtk.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>

namespace {

using namespace realinstall;

constexpr char kResultMark[] = "real-install-window-result";
constexpr char kCrossPrefix[] = "powerpc-linux-gnu-";

using windowbench::median;
using windowbench::nowSeconds;

// CPU seconds (user and system) of this process, or of its reaped descendants.
double cpuSeconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string loadAverage()
{
    std::string text = ReadText("/proc/loadavg");
    std::istringstream in(text);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- The window side, in the namespace

struct WindowDrive {
    TAppController* controller = nullptr;
    ui::Backend* backend = nullptr;
    std::string tree;
    int waited = 0;
    bool started = false;
    double pressedAt = 0, endedAt = 0;
    std::string log;
    std::string drawnBy;
};

gboolean finishWindow(gpointer data)
{
    auto& d = *static_cast<WindowDrive*>(data);
    d.log = d.controller->log->string();
    d.backend->quit();
    return G_SOURCE_REMOVE;
}

gboolean driveWindow(gpointer data)
{
    auto& d = *static_cast<WindowDrive*>(data);
    TAppController& c = *d.controller;
    GtkWidget* window = ui::gtkWidgetOf(c.window);
    // Pressed once the window has been shown for a moment, as a user would.
    if (!gtk_widget_get_mapped(window) || gtk_widget_get_width(window) <= 0 || ++d.waited < 10)
        return G_SOURCE_CONTINUE;
    c.installCompiler->setState(ui::CheckBox::kOnState);
    c.symbolicLink->setState(ui::CheckBox::kOnState);
    c.password->setStringValue("not needed as root");
    c.directory->setStringValue(d.tree);
    c.baseVersion->setStringValue(kBaseVersion);
    d.drawnBy = windowbench::DrawnBy(window);
    d.pressedAt = nowSeconds();
    c.installButton->performClick();
    d.started = c.process != nullptr;
    if (!d.started)
        finishWindow(&d);
    return G_SOURCE_REMOVE;
}

int runWindowChild(const std::string& tree, const std::string& bundle)
{
    WindowDrive drive;
    drive.tree = tree;
    SetInstallJobEndedHook([&](const TInstallProcess&, bool) {
        drive.endedAt = nowSeconds();
        g_idle_add(finishWindow, &drive);
    });
    int result = windowbench::RunMainWindow(bundle, [&](TAppController& controller, ui::Backend& backend) {
        drive.controller = &controller;
        drive.backend = &backend;
        g_timeout_add(20, driveWindow, &drive);
    });
    SetInstallJobEndedHook({});
    bool finished = drive.log.ends_with("\nInstallation finished.\n");
    bool checked = drive.log.find(" built a test program, which ran under qemu-ppc.\n") != std::string::npos;
    if (!finished)
        std::printf("\nthe window's log:\n%s\n", drive.log.c_str());
    // The job's processes are reaped by now, so their CPU counts as this one's children's.
    std::printf("\n%s drawn-by %s\n", kResultMark, drive.drawnBy.c_str());
    std::printf(
        "\n%s pressed %.6f ended %.6f started %d finished %d checked %d lines %d cpu %.3f job_cpu %.3f\n",
        kResultMark, drive.pressedAt, drive.endedAt, drive.started ? 1 : 0, finished ? 1 : 0, checked ? 1 : 0,
        CountLines(drive.log), cpuSeconds(RUSAGE_SELF), cpuSeconds(RUSAGE_CHILDREN));
    std::fflush(stdout);
    return result == 0 && finished ? 0 : 1;
}

// ---- The measuring side

// A scratch folder for one benchmark run: the bundle the window loads, the trees, bases,
// stages and home; removed with everything in it.
class Scratch {
public:
    Scratch()
        : m_folder("kiln-real-bench")
        , m_dir(m_folder.path())
    {
        if (m_dir.empty())
            return;
        fs::permissions(m_dir, fs::perms(0755));
        fs::create_directories(bundle() + "/Contents/MacOS");
        fs::copy(KILN_RESOURCES_DIR, bundle() + "/Contents/Resources", fs::copy_options::recursive);
        fs::create_directories(home());
        fs::create_directories(tmp());
    }
    bool ok() const { return !m_dir.empty(); }
    std::string bundle() const { return m_dir + "/Kiln.app"; }
    std::string home() const { return m_dir + "/home"; }
    // The jobs' TMPDIR: the install script stages there, and so does the direct side.
    std::string tmp() const { return m_dir + "/tmp"; }
    std::string tree() const { return m_dir + "/tree"; }
    std::string local() const { return m_dir + "/local"; }

    // Removes what one run left: its tree, its base and anything staged.
    void clearRun() const
    {
        std::error_code ignored;
        for (const std::string& dir : { tree(), local(), tmp() })
            fs::remove_all(dir, ignored);
        fs::create_directories(tmp());
    }

private:
    windowbench::ScratchFolder m_folder;
    const std::string& m_dir;
};

struct Setting {
    std::string pristine;
    std::map<std::string, std::string> environment;
    std::string self;
};

// A fresh tree and base for one run; the reason when they cannot be made.
std::optional<std::string> prepareRun(const Scratch& scratch, const Setting& setting)
{
    scratch.clearRun();
    RunResult copy
        = RunCommand({ "/bin/bash", KILN_REAL_INSTALL_SCRIPT, "tree", setting.pristine, scratch.tree() },
            PlainEnvironment(scratch.home()), "", std::chrono::minutes(10));
    if (copy.status != 0)
        return "the source tree could not be copied:\n" + copy.output;
    RunResult base = MakeBaseAt(scratch.local(), scratch.home());
    if (base.status != 0)
        return "the base installation could not be made:\n" + base.output;
    return std::nullopt;
}

// The processors this process may run on, as the install script counts them for make.
int processorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

struct DirectRun {
    double fpcmake = 0, crossall = 0, crossinstall = 0;
    double cpu = 0; // of the commands and all they started
    double total() const { return fpcmake + crossall + crossinstall; }
};

std::optional<DirectRun> runDirect(const Scratch& scratch, const Setting& setting, std::string& why)
{
    std::string base = std::string("/usr/local/lib/fpc/") + kBaseVersion;
    std::string stage = scratch.tmp() + "/kiln-stage-direct";
    fs::create_directory(stage);
    fs::permissions(stage, fs::perms(0700));
    std::vector<std::string> vars
        = { "CPU_TARGET=powerpc", "OS_TARGET=linux", std::string("BINUTILSPREFIX=") + kCrossPrefix,
              "FPC=" + base + "/ppcx64", "FPMAKEOPT=-T " + std::to_string(processorCount()) };
    auto run = [&](std::vector<std::string> argv, const char* what, double& seconds) {
        RunResult result = RunCommand(Inside(scratch.local(), argv), setting.environment, "", kBuildDeadline);
        seconds = result.seconds;
        if (result.status != 0 || result.timedOut)
            why = std::string(what) + " failed (status " + std::to_string(result.status) + "):\n"
                + Tail(result.output, 4000);
        return why.empty();
    };
    DirectRun direct;
    double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    std::string tree = scratch.tree();
    if (fs::exists(tree + "/Makefile.fpc") && !fs::exists(tree + "/Makefile")
        && !run({ "/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/fpcmake -Tall -r -w -q", tree }, "fpcmake",
            direct.fpcmake))
        return std::nullopt;
    std::vector<std::string> crossall = { "/usr/bin/make", "-C", tree, "crossall" };
    crossall.insert(crossall.end(), vars.begin(), vars.end());
    if (!run(crossall, "make crossall", direct.crossall))
        return std::nullopt;
    std::vector<std::string> crossinstall = { "/usr/bin/make", "-C", tree, "crossinstall" };
    crossinstall.insert(crossinstall.end(), vars.begin(), vars.end());
    crossinstall.insert(crossinstall.end(),
        { "INSTALL_PREFIX=" + stage, "INSTALL_BASEDIR=" + stage + "/lib/fpc/" + kBaseVersion,
            "INSTALL_LIBDIR=" + stage + "/lib" });
    if (!run(crossinstall, "make crossinstall", direct.crossinstall))
        return std::nullopt;
    std::string staged = stage + "/lib/fpc/" + kBaseVersion;
    if (!fs::exists(staged + "/ppcrossppc") && !fs::exists(staged + "/ppcppc")) {
        why = "make crossinstall staged no compiler at " + staged;
        return std::nullopt;
    }
    direct.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    return direct;
}

// When the window's log showed the make part's landmarks, as its echo of them arrived here.
class LogTimes {
public:
    explicit LogTimes(const std::string& tree)
        : m_leaving("  make: Leaving directory '" + tree + "'")
    {
    }
    void feed(std::string_view text)
    {
        double now = nowSeconds();
        windowbench::feedLines(m_line, text, [&](const std::string& line) {
            if (line.starts_with("  Generating the Makefiles with "))
                generating = now;
            else if (line.starts_with("  Building with "))
                building = now;
            else if (line == m_leaving)
                (leftCrossall == 0 ? leftCrossall : leftCrossinstall) = now;
        });
    }
    double generating = 0, building = 0, leftCrossall = 0, leftCrossinstall = 0;

private:
    std::string m_leaving;
    std::string m_line;
};

struct WindowRun {
    double total = 0; // Install pressed to the job's end
    double beforeMake = 0, fpcmake = 0, crossall = 0, crossinstall = 0, afterMake = 0;
    int lines = 0;
    double windowCpu = 0, jobCpu = 0; // of the window's own process; of the job and all it started
    std::string drawnBy;
    double make() const { return fpcmake + crossall + crossinstall; }
};

std::optional<WindowRun> runWindow(const Scratch& scratch, const Setting& setting, std::string& why)
{
    LogTimes times(scratch.tree());
    RunResult child = RunCommand(
        Inside(scratch.local(), { setting.self, "--window-child", scratch.tree(), scratch.bundle() }),
        setting.environment, "", kBuildDeadline, [&](std::string_view text) { times.feed(text); });
    std::size_t at = child.output.rfind(std::string(kResultMark) + " pressed ");
    double pressed = 0, ended = 0;
    int started = 0, finished = 0, checked = 0, lines = 0;
    double cpu = 0, jobCpu = 0;
    if (child.timedOut || at == std::string::npos
        || std::sscanf(child.output.c_str() + at + std::strlen(kResultMark),
               " pressed %lf ended %lf started %d finished %d checked %d lines %d cpu %lf job_cpu %lf",
               &pressed, &ended, &started, &finished, &checked, &lines, &cpu, &jobCpu)
            != 8) {
        why = "the window's run failed (status " + std::to_string(child.status) + "):\n"
            + Tail(child.output, 4000);
        return std::nullopt;
    }
    if (!started || !finished || !checked || child.status != 0) {
        why = std::string("the window's job ")
            + (!started ? "did not start" : "did not end with \"Installation finished.\"") + " (status "
            + std::to_string(child.status) + "):\n" + Tail(child.output, 4000);
        return std::nullopt;
    }
    if (!times.building || !times.leftCrossinstall) {
        why = "the window's log did not show where the make runs began and ended";
        return std::nullopt;
    }
    RunResult compiler = RunCommand(Inside(scratch.local(),
                                        { "/bin/sh", "-c",
                                            std::string("/usr/local/bin/ppcppc -iV && /usr/local/lib/fpc/")
                                                + kBaseVersion + "/ppcppc -iTP" }),
        setting.environment);
    if (compiler.status != 0 || compiler.output != std::string(kBaseVersion) + "\npowerpc\n") {
        why = "the installed ppcppc does not work:\n" + compiler.output;
        return std::nullopt;
    }
    WindowRun run;
    double makeStart = times.generating ? times.generating : times.building;
    run.total = ended - pressed;
    run.beforeMake = makeStart - pressed;
    run.fpcmake = times.building - makeStart;
    run.crossall = times.leftCrossall - times.building;
    run.crossinstall = times.leftCrossinstall - times.leftCrossall;
    run.afterMake = ended - times.leftCrossinstall;
    run.lines = lines;
    run.windowCpu = cpu;
    run.jobCpu = jobCpu;
    std::string drawnMark = std::string(kResultMark) + " drawn-by ";
    if (std::size_t drawn = child.output.rfind(drawnMark); drawn != std::string::npos) {
        std::size_t from = drawn + drawnMark.size();
        run.drawnBy = child.output.substr(from, child.output.find('\n', from) - from);
    }
    return run;
}

double mean(const std::vector<double>& values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

int fail(const std::string& why)
{
    std::printf("bench_real_install: %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

int measure(int rounds)
{
    if (auto missing = MissingPrerequisite())
        return fail(*missing);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return fail(
            "no display to open the window on: run this under xvfb-run -a -s \"-screen 0 1280x1024x24 "
            "-noreset\"");
    Scratch scratch;
    if (!scratch.ok())
        return fail("no scratch folder could be made");
    Setting setting;
    std::string why;
    setting.pristine = PristineSource(scratch.home(), why);
    if (setting.pristine.empty())
        return fail(why);
    // This very program even if a build replaces its file meanwhile: the runs take minutes.
    setting.self = "/proc/" + std::to_string(::getpid()) + "/exe";
    setting.environment = PlainEnvironment(scratch.home());
    setting.environment["TMPDIR"] = scratch.tmp();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "GSK_RENDERER" })
        if (const char* value = std::getenv(name))
            setting.environment[name] = value;

    std::string startLoad = loadAverage();
    std::printf("real install (Free Pascal %s from %s, PowerPC cross compiler): the window against the same "
                "make commands run directly, %d rounds, %d processors for make\n",
        kBaseVersion, setting.pristine.c_str(), rounds, processorCount());
    const char* renderer = std::getenv("GSK_RENDERER");
    std::printf("GSK_RENDERER %s\n", renderer ? renderer : "not set");
    std::printf("load average at start: %s (a shared machine: other work on it makes these figures noisy)\n",
        startLoad.c_str());
    std::fflush(stdout);

    std::vector<double> directs, windows, windowMakes, windowCpus, ratios, makeRatios;
    for (int round = 1; round <= rounds; ++round) {
        std::optional<DirectRun> direct;
        std::optional<WindowRun> window;
        std::string load = loadAverage();
        // The sides take turns at going first, so a drift in the machine's load hits both.
        for (int side = 0; side < 2; ++side) {
            bool directNow = (side == 0) == (round % 2 == 1);
            if (auto problem = prepareRun(scratch, setting))
                return fail(*problem);
            if (directNow)
                direct = runDirect(scratch, setting, why);
            else
                window = runWindow(scratch, setting, why);
            scratch.clearRun();
            if (!why.empty())
                return fail("round " + std::to_string(round) + ": " + why);
        }
        double ratio = window->total / direct->total();
        double makeRatio = window->make() / direct->total();
        directs.push_back(direct->total());
        windows.push_back(window->total);
        windowMakes.push_back(window->make());
        windowCpus.push_back(window->windowCpu);
        ratios.push_back(ratio);
        makeRatios.push_back(makeRatio);
        std::printf(
            "round %d (%s first, load %s):\n"
            "  direct %.1f s: fpcmake %.1f, crossall %.1f, crossinstall %.1f; CPU %.0f s\n"
            "  window %.1f s: %.1f s to the make part, make part %.1f s (fpcmake %.1f, crossall %.1f, "
            "crossinstall %.1f), %.1f s copy, links and check; %d log lines; CPU: the job %.0f s, the "
            "window itself %.0f s (%.2f cores on average), drawn by %s\n"
            "  window/direct %.3f, make part in the window/direct %.3f\n",
            round, round % 2 == 1 ? "direct" : "window", load.c_str(), direct->total(), direct->fpcmake,
            direct->crossall, direct->crossinstall, direct->cpu, window->total, window->beforeMake,
            window->make(), window->fpcmake, window->crossall, window->crossinstall, window->afterMake,
            window->lines, window->jobCpu, window->windowCpu, window->windowCpu / window->total,
            window->drawnBy.c_str(), ratio, makeRatio);
        std::fflush(stdout);
    }
    double medianRatio = median(ratios);
    std::printf("means: direct %.1f s, window %.1f s (its make part %.1f s; the window's own CPU %.0f s)\n",
        mean(directs), mean(windows), mean(windowMakes), mean(windowCpus));
    std::printf("median ratio window/direct %.3f (goal <= 1.05: %s); make part in the window/direct %.3f\n",
        medianRatio, medianRatio <= 1.05 ? "met" : "NOT met", median(makeRatios));
    std::printf("load average at end: %s (start: %s)\n", loadAverage().c_str(), startLoad.c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--window-child") == 0)
        return runWindowChild(argv[2], argv[3]);
    int rounds = 3;
    if (argc > 2 || (argc == 2 && (std::sscanf(argv[1], "%d", &rounds) != 1 || rounds < 1))) {
        std::fprintf(stderr, "usage: %s [ROUNDS]   (default 3; run as root under xvfb-run)\n", argv[0]);
        return 2;
    }
    return measure(rounds);
}
