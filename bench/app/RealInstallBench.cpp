// The real installation by Kiln against the commands it stands for, run directly: Free
// Pascal's Debian source tree built into a PowerPC cross compiler, R rounds (default 3, the
// first argument), the four sides taking turns at going first, each run on a fresh copy of
// the pristine tree and a fresh base installation, with that base mounted over /usr/local
// in a private mount namespace of its own.
//
//   - direct serial make: the commands the install script ran before it built in
//     parallel (fpcmake over the tree, make crossall and make crossinstall, one job);
//   - direct parallel make: the script's own build room run by a small driver, without the
//     script, its pseudo-terminal or Kiln: the same parallel fpcmake and make commands;
//   - Kiln, window: a copy of this program started inside the namespace opens the real
//     window (under Xvfb: run this under xvfb-run), fills in the form and presses Install;
//     timed from the press to the job's end;
//   - Kiln, terminal: kiln --no-window with the same options, timed from its start.
// The Kiln sides also copy into the base, make links and check the compiler; their make
// part, as its lines arrived, is shown apart. Each must end with "Installation finished."
// and leave a working ppcppc. After the terminal side, a second installation from the
// tree it built, into a fresh base, is timed too. Goals: Kiln's whole job at most 0.6 x
// the direct serial make of its round and 1.05 x the direct parallel make; the second
// installation at most 3 s. Where the time went in the best Kiln run is shown by phase,
// from when the landmark lines of its log arrived.
//
// Needs root, a private mount namespace, a display and the cached (or fetchable) source
// package; it says what is missing and fails otherwise. It takes many minutes, so it is
// run by hand, not by the suite.

#include "WindowBench.h"

#include "app/TInstallProcess.h"
#include "platform/ui/ControlsGtk.h"
#include "tests/realinstall/RealInstallCommands.h"

#include <gtk/gtk.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

namespace {

using namespace realinstall;

constexpr char kResultMark[] = "real-install-window-result";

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

// The build as the install script runs it, without the script around it: the Makefiles,
// make's build and the staging, through the script's own build room (a make job per
// processor, the short cycle), into a stage; started with the bundle's install.php.
constexpr char kDirectDriver[] = R"PHP(<?php
declare(strict_types=1);
[, $script, $tree, $stage, $compiler, $version] = $argv;
require $script;
use Kiln\Install\{CompilerBuild, Failure};
use function Kiln\Install\{generate_makefiles, processor_count, say};
$jobs = processor_count();
try {
    if (!is_file("$tree/Makefile") && is_file("$tree/Makefile.fpc")) {
        say('  Generating the Makefiles with /usr/bin/fpcmake.');
        generate_makefiles('/usr/bin/fpcmake', $tree, $jobs);
    }
    $vars = ['CPU_TARGET=powerpc', 'OS_TARGET=linux', 'BINUTILSPREFIX=powerpc-linux-gnu-', "FPC=$compiler", "FPMAKEOPT=-T $jobs"];
    say("  Building with $compiler and /usr/bin/powerpc-linux-gnu-*.");
    $build = new CompilerBuild('/usr/bin/make', $tree, $compiler, 'powerpc-linux', '/usr/bin/powerpc-linux-gnu-', $jobs);
    $build->build($vars);
    $build->make(['crossinstall', ...$vars, "INSTALL_PREFIX=$stage", "INSTALL_BASEDIR=$stage/lib/fpc/$version",
        "INSTALL_LIBDIR=$stage/lib"], 'staging the compiler');
} catch (Failure $failure) {
    say('failed: ' . $failure->getMessage());
    exit(1);
}
)PHP";

// When a run's log showed the landmarks of the job, as its lines arrived here: each
// landmark is the first line after the one before it that matches.
class Landmarks {
public:
    struct Mark {
        const char* name; // of the phase that starts here
        std::function<bool(std::string_view)> matches;
        double at = 0;
    };

    Landmarks(const std::string& tree, const char* first, double start)
    {
        std::string leaving = "make: Leaving directory '" + tree + "'";
        auto has = [](std::string text) {
            return [text](std::string_view line) { return line.find(text) != line.npos; };
        };
        auto is = [](std::string text) { return [text](std::string_view line) { return line == text; }; };
        m_marks = {
            { first, [](std::string_view) { return false; }, start },
            { "fpcmake", has("Generating the Makefiles with ") },
            { "before make", has("Building with ") },
            { "native RTL by the base", has("rtlclean rtl CYCLELEVEL=1") },
            { "native compiler", has("cycleclean compiler CYCLELEVEL=1") },
            { "native RTL", has("rtlclean rtl CYCLELEVEL=2") },
            { "cross compiler", has("cycleclean compiler CYCLELEVEL=2") },
            { "fpcmake bootstrap, cleans", has("-C utils/fpcm bootstrap") },
            // Made beside fpmake in the short cycle, from a goal of its own.
            { "cross RTL",
                [](std::string_view line) {
                    return line.find("make rtl_smart ") != line.npos
                        || line.find(" kiln-rtl-beside-fpmake ") != line.npos;
                } },
            { "fpmkunit, fpmake", has("make packages_smart ") },
            { "packages to googleapi", has("Start compiling package ") },
            { "googleapi", has("Start compiling package googleapi ") },
            { "packages' end", has("Compiled package googleapi") },
            { "crossinstall", is(leaving) },
            { "copy into the base, links", is(leaving) },
            { "check",
                [](std::string_view line) {
                    return line.starts_with("Step ") && line.ends_with(": Check the new compiler");
                } },
        };
    }
    void feed(std::string_view text)
    {
        double now = nowSeconds();
        windowbench::feedLines(m_line, text, [&](const std::string& raw) {
            std::string_view line(raw);
            while (line.starts_with(' '))
                line.remove_prefix(1);
            for (std::size_t i = m_next; i < m_marks.size(); ++i)
                if (m_marks[i].matches(line)) {
                    m_marks[i].at = now;
                    m_next = i + 1;
                    break;
                }
        });
    }
    // The phases seen, each from its landmark to the next one seen (the last to `end`).
    std::vector<std::pair<std::string, double>> phases(double end) const
    {
        std::vector<std::pair<std::string, double>> out;
        for (std::size_t i = 0; i < m_marks.size(); ++i) {
            if (!m_marks[i].at)
                continue;
            double next = end;
            for (std::size_t j = i + 1; j < m_marks.size(); ++j)
                if (m_marks[j].at) {
                    next = m_marks[j].at;
                    break;
                }
            out.emplace_back(m_marks[i].name, next - m_marks[i].at);
        }
        return out;
    }
    void setStart(double at) { m_marks.front().at = at; }
    double at(const char* name) const
    {
        for (const Mark& mark : m_marks)
            if (std::strcmp(mark.name, name) == 0)
                return mark.at;
        return 0;
    }

private:
    std::vector<Mark> m_marks;
    std::size_t m_next = 1;
    std::string m_line;
};

// One run of one side: its whole time, its make part, its CPU and where its time went.
struct Run {
    double total = 0;
    double make = 0; // from the Makefiles (or the build) to the staged compiler
    double cpu = 0; // of the run and everything it started
    int lines = 0;
    std::string note;
    std::string retried; // what retries the log shows, with what failed before them
    std::vector<std::pair<std::string, double>> phases;
};

// The lines of a log that say a step was tried once more, each with the lines before it
// that show what failed; empty when nothing was.
std::string retries(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string found;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("once more") != std::string::npos)
            for (std::size_t j = i < 12 ? 0 : i - 12; j <= i; ++j)
                found += "      | " + lines[j] + "\n";
    return found;
}

double cpuOfChildren()
{
    return cpuSeconds(RUSAGE_CHILDREN);
}

// The make part of a Kiln run or of the direct parallel one: the Makefiles and the build
// to the end of the staging.
double makePart(const Landmarks& marks)
{
    double from = marks.at("fpcmake") ? marks.at("fpcmake") : marks.at("before make");
    double to = marks.at("copy into the base, links");
    return from && to ? to - from : 0;
}

// The former serial commands, run directly.
std::optional<Run> runSerial(const Scratch& scratch, const Setting& setting, std::string& why)
{
    std::string stage = scratch.tmp() + "/kiln-stage-direct";
    fs::create_directory(stage);
    fs::permissions(stage, fs::perms(0700));
    Run run;
    double cpuBefore = cpuOfChildren();
    std::vector<std::pair<std::string, double>> phases;
    for (const Command& command : SerialScriptCommands(scratch.tree(), stage)) {
        double start = nowSeconds();
        Landmarks marks(scratch.tree(), "make's start", start);
        RunResult result = RunCommand(Inside(scratch.local(), command.argv), setting.environment, "",
            kBuildDeadline, [&](std::string_view text) { marks.feed(text); });
        run.total += result.seconds;
        run.lines += CountLines(result.output);
        if (result.status != 0 || result.timedOut) {
            why = command.what + " failed (status " + std::to_string(result.status) + "):\n"
                + Tail(result.output, 4000);
            return std::nullopt;
        }
        if (command.what == "make crossall") {
            for (auto& phase : marks.phases(start + result.seconds))
                if (phase.first != "crossinstall")
                    phases.push_back(phase);
        } else {
            phases.emplace_back(command.what, result.seconds);
        }
    }
    std::string staged = stage + "/lib/fpc/" + kBaseVersion;
    if (!fs::exists(staged + "/ppcrossppc")) {
        why = "make crossinstall staged no compiler at " + staged;
        return std::nullopt;
    }
    run.make = run.total;
    run.cpu = cpuOfChildren() - cpuBefore;
    run.phases = phases;
    return run;
}

// The script's build, run directly by its own build room.
std::optional<Run> runParallel(const Scratch& scratch, const Setting& setting, std::string& why)
{
    std::string stage = scratch.tmp() + "/kiln-stage-direct", driver = scratch.home() + "/direct.php";
    fs::create_directory(stage);
    fs::permissions(stage, fs::perms(0700));
    WriteFile(driver, kDirectDriver);
    double cpuBefore = cpuOfChildren();
    double start = nowSeconds();
    Landmarks marks(scratch.tree(), "start-up", start);
    RunResult result = RunCommand(
        Inside(scratch.local(),
            { "/usr/bin/php", driver, scratch.bundle() + "/Contents/Resources/install.php", scratch.tree(),
                stage, std::string("/usr/local/lib/fpc/") + kBaseVersion + "/ppcx64", kBaseVersion }),
        setting.environment, "", kBuildDeadline, [&](std::string_view text) { marks.feed(text); });
    if (result.status != 0 || result.timedOut
        || !fs::exists(stage + "/lib/fpc/" + kBaseVersion + "/ppcrossppc")) {
        why = "the direct parallel build failed (status " + std::to_string(result.status) + "):\n"
            + Tail(result.output, 4000);
        return std::nullopt;
    }
    Run run;
    run.total = result.seconds;
    run.make = result.seconds;
    run.cpu = cpuOfChildren() - cpuBefore;
    run.lines = CountLines(result.output);
    run.retried = retries(result.output);
    run.phases = marks.phases(start + result.seconds);
    return run;
}

// A Kiln run's result: the log must end with "Installation finished." after a check that
// ran, and the installed compiler must work.
std::optional<std::string> checkInstalled(const Scratch& scratch, const Setting& setting)
{
    RunResult compiler = RunCommand(Inside(scratch.local(),
                                        { "/bin/sh", "-c",
                                            std::string("/usr/local/bin/ppcppc -iV && /usr/local/lib/fpc/")
                                                + kBaseVersion + "/ppcppc -iTP" }),
        setting.environment);
    if (compiler.status != 0 || compiler.output != std::string(kBaseVersion) + "\npowerpc\n")
        return "the installed ppcppc does not work:\n" + compiler.output;
    return std::nullopt;
}

std::optional<Run> runTerminal(const Scratch& scratch, const Setting& setting, std::string& why)
{
    double cpuBefore = cpuOfChildren();
    double start = nowSeconds();
    Landmarks marks(scratch.tree(), "start-up, validation", start);
    RunResult result = RunCommand(
        Inside(scratch.local(),
            { KILN_EXECUTABLE, "--no-window", "--install", "--symbolic-link", "--directory", scratch.tree(),
                "--base-version", kBaseVersion, "--password-stdin" }),
        setting.environment, "unused\n", kBuildDeadline, [&](std::string_view text) { marks.feed(text); });
    bool finished = result.output.ends_with("\nInstallation finished.\n")
        && result.output.find(" built a test program, which ran under qemu-ppc.\n") != std::string::npos;
    if (result.status != 0 || result.timedOut || !finished) {
        why = "kiln --no-window failed (status " + std::to_string(result.status) + "):\n"
            + Tail(result.output, 4000);
        return std::nullopt;
    }
    if (auto problem = checkInstalled(scratch, setting)) {
        why = *problem;
        return std::nullopt;
    }
    Run run;
    run.total = result.seconds;
    run.make = makePart(marks);
    run.cpu = cpuOfChildren() - cpuBefore;
    run.lines = CountLines(result.output);
    run.retried = retries(result.output);
    run.phases = marks.phases(start + result.seconds);
    if (result.output.find("that build is used.\n") != std::string::npos)
        run.note = "the built tree reused";
    return run;
}

std::optional<Run> runWindow(const Scratch& scratch, const Setting& setting, std::string& why)
{
    double cpuBefore = cpuOfChildren();
    Landmarks marks(scratch.tree(), "start-up, validation", 0);
    RunResult child = RunCommand(
        Inside(scratch.local(), { setting.self, "--window-child", scratch.tree(), scratch.bundle() }),
        setting.environment, "", kBuildDeadline, [&](std::string_view text) { marks.feed(text); });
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
    if (auto problem = checkInstalled(scratch, setting)) {
        why = *problem;
        return std::nullopt;
    }
    Run run;
    run.total = ended - pressed;
    run.make = makePart(marks);
    run.cpu = cpuOfChildren() - cpuBefore;
    run.lines = lines;
    run.retried = retries(child.output);
    // From the press, which the child measured on the same clock.
    marks.setStart(pressed);
    run.phases = marks.phases(ended);
    std::string drawnMark = std::string(kResultMark) + " drawn-by ";
    std::string drawnBy;
    if (std::size_t drawn = child.output.rfind(drawnMark); drawn != std::string::npos) {
        std::size_t from = drawn + drawnMark.size();
        drawnBy = child.output.substr(from, child.output.find('\n', from) - from);
    }
    run.note = "the window's own CPU " + std::to_string(int(cpu + 0.5)) + " s, drawn by " + drawnBy;
    return run;
}

int fail(const std::string& why)
{
    std::printf("bench_real_install: %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

enum Side { kSerial, kParallel, kWindow, kTerminal, kSides };
constexpr const char* kSideNames[kSides]
    = { "direct serial make", "direct parallel make", "Kiln, window", "Kiln, terminal" };

void printPhases(const char* title, const Run& run)
{
    std::printf("  %s, %.1f s:\n", title, run.total);
    for (const auto& [name, seconds] : run.phases)
        std::printf("    %-28s %6.1f s\n", name.c_str(), seconds);
}

int measure(int rounds)
{
    if (auto missing = MissingPrerequisite())
        return fail(*missing);
    if (::access("/usr/bin/php", X_OK) != 0)
        return fail("there is no /usr/bin/php (Debian package php-cli)");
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
    std::printf(
        "real install (Free Pascal %s from %s, PowerPC cross compiler), %d rounds, %d processors: Kiln "
        "(window and terminal) against the script's former serial commands and against its parallel "
        "build run directly, the sides taking turns; then a second installation from the built tree\n",
        kBaseVersion, setting.pristine.c_str(), rounds, ProcessorCount());
    const char* renderer = std::getenv("GSK_RENDERER");
    std::printf("GSK_RENDERER %s\n", renderer ? renderer : "not set");
    std::printf("load average at start: %s (a shared machine: compare within a round)\n", startLoad.c_str());
    std::fflush(stdout);

    std::vector<double> ratio[kSides][kSides], seconds[kSides], makeRatios[kSides], seconds2;
    std::optional<Run> best;
    int bestRound = 0;
    const char* bestSide = "";
    std::optional<Run> bestSerial;
    for (int round = 1; round <= rounds; ++round) {
        std::optional<Run> runs[kSides];
        std::optional<Run> second;
        std::string loads[kSides];
        std::string order;
        for (int k = 0; k < kSides; ++k) {
            // Each round starts one side later, so each side goes first, second, ... in turn.
            int side = (k + round - 1) % kSides;
            order += std::string(k ? ", " : "") + kSideNames[side];
            if (auto problem = prepareRun(scratch, setting))
                return fail(*problem);
            loads[side] = loadAverage();
            switch (side) {
            case kSerial:
                runs[side] = runSerial(scratch, setting, why);
                break;
            case kParallel:
                runs[side] = runParallel(scratch, setting, why);
                break;
            case kWindow:
                runs[side] = runWindow(scratch, setting, why);
                break;
            case kTerminal:
                runs[side] = runTerminal(scratch, setting, why);
                if (runs[side]) {
                    // Once more from the tree just built, into a fresh base.
                    RunResult base = MakeBaseAt(scratch.local(), scratch.home());
                    if (base.status != 0)
                        return fail("the base installation could not be made:\n" + base.output);
                    second = runTerminal(scratch, setting, why);
                }
                break;
            }
            scratch.clearRun();
            if (!why.empty())
                return fail("round " + std::to_string(round) + ", " + kSideNames[side] + ": " + why);
        }
        std::printf("round %d (%s):\n", round, order.c_str());
        for (int side = 0; side < kSides; ++side) {
            const Run& run = *runs[side];
            seconds[side].push_back(run.total);
            std::printf(
                "  %-21s %6.1f s (make part %5.1f s), CPU %4.0f s, %d lines, load at its start %s%s%s\n",
                kSideNames[side], run.total, run.make, run.cpu, run.lines, loads[side].c_str(),
                run.note.empty() ? "" : "; ", run.note.c_str());
            if (!run.retried.empty())
                std::printf("    retried:\n%s", run.retried.c_str());
        }
        seconds2.push_back(second->total);
        std::printf("  second installation from the built tree (kiln --no-window): %.2f s (%s)\n",
            second->total, second->note.empty() ? "the tree was NOT reused" : second->note.c_str());
        for (int kiln : { kWindow, kTerminal })
            for (int direct : { kSerial, kParallel }) {
                ratio[kiln][direct].push_back(runs[kiln]->total / runs[direct]->total);
                if (direct == kParallel)
                    makeRatios[kiln].push_back(runs[kiln]->make / runs[direct]->make);
            }
        std::printf(
            "  window/serial %.3f, terminal/serial %.3f; window/parallel %.3f, terminal/parallel %.3f "
            "(make parts %.3f, %.3f)\n",
            ratio[kWindow][kSerial].back(), ratio[kTerminal][kSerial].back(),
            ratio[kWindow][kParallel].back(), ratio[kTerminal][kParallel].back(), makeRatios[kWindow].back(),
            makeRatios[kTerminal].back());
        for (int kiln : { kWindow, kTerminal })
            if (!best || runs[kiln]->total < best->total) {
                best = runs[kiln];
                bestRound = round;
                bestSide = kSideNames[kiln];
                bestSerial = runs[kSerial];
            }
        std::fflush(stdout);
    }
    std::printf("medians over %d rounds:\n", rounds);
    for (int side = 0; side < kSides; ++side)
        std::printf("  %-21s %6.1f s\n", kSideNames[side], median(seconds[side]));
    std::printf("  second installation   %6.2f s (goal <= 3 s: %s)\n", median(seconds2),
        median(seconds2) <= 3 ? "met" : "NOT met");
    for (int kiln : { kWindow, kTerminal }) {
        double toSerial = median(ratio[kiln][kSerial]), toParallel = median(ratio[kiln][kParallel]);
        std::printf(
            "  %s: %.3f x the direct serial make (goal <= 0.6: %s), %.3f x the direct parallel make (goal "
            "<= 1.05: %s; its make part %.3f x)\n",
            kSideNames[kiln], toSerial, toSerial <= 0.6 ? "met" : "NOT met", toParallel,
            toParallel <= 1.05 ? "met" : "NOT met", median(makeRatios[kiln]));
    }
    std::printf("where the time went in the best Kiln run (round %d, %s), against the serial commands of its "
                "round:\n",
        bestRound, bestSide);
    printPhases(bestSide, *best);
    printPhases("direct serial make", *bestSerial);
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
