// The install job's output on the product's own paths, with a stand-in install script that
// prints N numbered lines of 80 bytes and exits:
//   - `kiln --no-window` (the real program, in a scratch bundle) against `script -q -c` and
//     pexpect running the same script under a pseudo-terminal, all in this run, taking turns;
//     every line must arrive, in order; with KILN_STREAM_BASELINE naming another build's kiln
//     executable, that one takes its turns too (before and after a change, in one run);
//   - the window (under Xvfb; run this program with a display): time from Install to the
//     job's end, the longest gap between frames and the longest main-loop stall while the
//     stream runs (probes inside the program), peak RSS against the empty window's, and how
//     long the window takes to scroll through the finished log. A ten-line run first shows
//     what a running window costs besides its log (library and font pages it touches, its
//     rendering), and each larger run what its further lines cost beyond the smaller one's.
// The request check needs the base installation under /usr/local/lib/fpc/: the no-window runs
// happen in a private mount namespace; the window runs in a child of this program with the
// check pointed at the scratch folder.

#include "WindowBench.h"

#include "app/TInstallProcess.h"
#include "platform/files/FileSystem.h"
#include "platform/ui/ControlsGtk.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/RunCommand.h"

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kBaseVersion[] = "2.4.0";
constexpr int kLineBytes = 80; // without the line feed
constexpr int kNumberDigits = 8;

using windowbench::median;
using windowbench::nowSeconds;

std::string benchExecutable()
{
    return fs::read_symlink("/proc/self/exe").string();
}

// Line i (from 1) of the stand-in's output: its number in eight digits, then x up to 80 bytes.
std::string standInScript(int lines)
{
    return "<?php\n$pad = str_repeat('x', " + std::to_string(kLineBytes - kNumberDigits)
        + ");\nfor ($i = 1; $i <= " + std::to_string(lines) + "; $i++) echo sprintf('%0"
        + std::to_string(kNumberDigits) + "d', $i) . $pad . \"\\n\";\n";
}

// Checks a stream of lines as it arrives: the first line (the command line the log shows
// first) is skipped unless the stream has none, then lines 1..N must come in order, and
// nothing else.
class LineChecker {
public:
    enum class CommandLine { First, None };
    explicit LineChecker(CommandLine commandLine = CommandLine::First)
        : m_sawCommand(commandLine == CommandLine::None)
    {
    }
    void feed(std::string_view text)
    {
        windowbench::feedLines(m_line, text, [this](const std::string&) { take(); });
    }
    // Lines 1..N all seen in order and nothing after them.
    bool complete(int lines) const { return m_ok && m_line.empty() && m_next == lines + 1; }
    int delivered() const { return m_next - 1; }

private:
    void take()
    {
        if (!m_sawCommand) {
            m_sawCommand = true;
            return;
        }
        char expected[16];
        std::snprintf(expected, sizeof expected, "%0*d", kNumberDigits, m_next);
        if (m_line.size() != std::size_t(kLineBytes) || m_line.compare(0, kNumberDigits, expected) != 0)
            m_ok = false;
        else
            ++m_next;
    }
    std::string m_line;
    bool m_sawCommand;
    bool m_ok = true;
    int m_next = 1;
};

// A scratch folder with a bundle of the real program and the stand-in script, and a root
// that holds the base installation for the mount namespace.
class Scratch {
public:
    explicit Scratch(int lines)
        : m_folder("kiln-stream-bench")
        , m_dir(m_folder.path())
    {
        fs::create_directories(resources());
        fs::create_directories(bundle() + "/Contents/MacOS");
        fs::create_directories(root() + "/fpc/" + kBaseVersion);
        fs::copy_file(KILN_EXECUTABLE, bundle() + "/Contents/MacOS/kiln");
        fs::copy(KILN_RESOURCES_DIR, resources(), fs::copy_options::recursive);
        std::ofstream(script(), std::ios::binary | std::ios::trunc) << standInScript(lines);
        if (const char* baseline = std::getenv("KILN_STREAM_BASELINE"); baseline && *baseline) {
            fs::create_directories(baselineBundle() + "/Contents/MacOS");
            fs::copy_file(baseline, baselineBundle() + "/Contents/MacOS/kiln");
            fs::copy(resources(), baselineBundle() + "/Contents/Resources", fs::copy_options::recursive);
            m_hasBaseline = true;
        }
    }
    bool ok() const { return !m_dir.empty(); }
    bool hasBaseline() const { return m_hasBaseline; }
    std::string bundle() const { return m_dir + "/Kiln.app"; }
    std::string baselineBundle() const { return m_dir + "/Baseline.app"; }
    std::string resources() const { return bundle() + "/Contents/Resources"; }
    std::string script() const { return resources() + "/install.php"; }
    std::string root() const { return m_dir + "/root"; }

private:
    windowbench::ScratchFolder m_folder;
    const std::string& m_dir;
    bool m_hasBaseline = false;
};

struct StreamRun {
    double seconds = -1;
    bool inOrder = false;
    int delivered = 0;
    int exitStatus = -1;
};

// Runs `command` in a private mount namespace whose /usr/local/lib is the scratch root, as
// every side is run, so that each pays the same for it.
StreamRun runStream(const Scratch& scratch, std::vector<std::string> command, int lines,
    LineChecker::CommandLine commandLine, const std::string& input)
{
    std::vector<std::string> args = { "/usr/bin/unshare", *UnshareFlags(), "/bin/sh", "-c",
        "mount --bind \"$0\" /usr/local/lib && exec \"$@\"", scratch.root() };
    args.insert(args.end(), command.begin(), command.end());
    LineChecker checker(commandLine);
    RunResult child = RunCommand(args, CurrentEnvironment(), input, std::chrono::minutes(10),
        [&](std::string_view text) { checker.feed(text); });
    StreamRun run;
    run.seconds = child.seconds;
    run.exitStatus = child.status;
    run.inOrder = checker.complete(lines);
    run.delivered = checker.delivered();
    return run;
}

StreamRun runNoWindow(const Scratch& scratch, int lines, const std::string& bundle)
{
    return runStream(scratch,
        { bundle + "/Contents/MacOS/kiln", "--no-window", "--password-stdin", "--download", "--base-version",
            kBaseVersion },
        lines, LineChecker::CommandLine::First, "secret\n");
}

// util-linux `script`: a pseudo-terminal between the script and a plain copy loop.
StreamRun runScript(const Scratch& scratch, int lines)
{
    return runStream(scratch,
        { "/usr/bin/script", "-q", "-e", "-c", "/usr/bin/php '" + scratch.script() + "'", "/dev/null" },
        lines, LineChecker::CommandLine::None, "");
}

// Seconds pexpect took from the spawn to the end of the output, and the bytes it read.
std::pair<double, long long> runPexpect(const Scratch& scratch)
{
    std::string command
        = "/usr/bin/python3 " KILN_PEXPECT_SCRIPT " /usr/bin/php '" + scratch.script() + "' 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return { -1, 0 };
    double seconds = -1;
    long long bytes = 0;
    if (std::fscanf(out, "%lf %lld", &seconds, &bytes) != 2)
        seconds = -1;
    return { ::pclose(out) == 0 ? seconds : -1, bytes };
}

// The no-window medians of this run, for the window's comparison.
std::map<int, double>& noWindowSeconds()
{
    static std::map<int, double> s_seconds;
    return s_seconds;
}

constexpr int kStreamRounds = 5;

void NoWindowAgainstPeers(benchmark::State& state)
{
    const int lines = int(state.range(0));
    if (!UnshareFlags()) {
        state.SkipWithError("no private mount namespace can be made here");
        return;
    }
    Scratch scratch(lines);
    if (!scratch.ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    std::vector<double> ours, script, pexpect, ratios, baseline;
    StreamRun last, lastScript;
    long long pexpectBytes = 0;
    bool allInOrder = true, scriptInOrder = true;
    for (auto _ : state) {
        // The sides take turns, so a change in the machine's load falls on all of them.
        for (int round = 0; round < kStreamRounds; ++round) {
            last = runNoWindow(scratch, lines, scratch.bundle());
            allInOrder = allInOrder && last.inOrder && last.exitStatus == 0;
            ours.push_back(last.seconds);
            lastScript = runScript(scratch, lines);
            scriptInOrder = scriptInOrder && lastScript.inOrder && lastScript.exitStatus == 0;
            script.push_back(lastScript.seconds);
            ratios.push_back(last.seconds / lastScript.seconds);
            auto [seconds, bytes] = runPexpect(scratch);
            pexpect.push_back(seconds);
            pexpectBytes = bytes;
            if (scratch.hasBaseline()) {
                StreamRun before = runNoWindow(scratch, lines, scratch.baselineBundle());
                baseline.push_back(before.inOrder && before.exitStatus == 0 ? before.seconds : -1);
            }
        }
    }
    double oursMedian = median(ours), scriptMedian = median(script), pexpectMedian = median(pexpect);
    double ratio = scriptMedian > 0 ? oursMedian / scriptMedian : -1;
    double pexpectRatio = pexpectMedian > 0 ? oursMedian / pexpectMedian : -1;
    auto usPerLine = [lines](double seconds) { return seconds / lines * 1e6; };
    noWindowSeconds()[lines] = oursMedian;
    state.counters["kiln_s"] = oursMedian;
    state.counters["script_s"] = scriptMedian;
    state.counters["pexpect_s"] = pexpectMedian;
    state.counters["ratio_kiln_per_script"] = ratio;
    state.counters["ratio_kiln_per_script_median_of_rounds"] = median(ratios);
    state.counters["ratio_kiln_per_pexpect"] = pexpectRatio;
    state.counters["lines_in_order"] = allInOrder ? lines : last.delivered;
    std::printf(
        "kiln --no-window, %d lines of %d bytes, median of %d rounds: kiln %.3f s (%.2f us a line), "
        "script -q -c %.3f s (%.2f us), pexpect %.3f s (%.2f us, %lld bytes); kiln / script %.2f (goal "
        "<= 1.5; median of the rounds' ratios %.2f), kiln / pexpect %.2f; every line in order: kiln %s, "
        "script %s\n",
        lines, kLineBytes, kStreamRounds, oursMedian, usPerLine(oursMedian), scriptMedian,
        usPerLine(scriptMedian), pexpectMedian, usPerLine(pexpectMedian), pexpectBytes, ratio, median(ratios),
        pexpectRatio, allInOrder ? "yes" : "NO", scriptInOrder ? "yes" : "NO");
    if (scratch.hasBaseline()) {
        double baselineMedian = median(baseline);
        state.counters["baseline_s"] = baselineMedian;
        std::printf("  baseline kiln (KILN_STREAM_BASELINE): %.3f s (%.2f us a line), %.2f x script; this "
                    "build %.2f x the baseline\n",
            baselineMedian, usPerLine(baselineMedian), scriptMedian > 0 ? baselineMedian / scriptMedian : -1,
            baselineMedian > 0 ? oursMedian / baselineMedian : -1);
    }
    if (!allInOrder)
        state.SkipWithError("lines were lost, reordered or changed");
    else if (!scriptInOrder)
        state.SkipWithError("script -q -c lost, reordered or changed lines");
}
BENCHMARK(NoWindowAgainstPeers)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Arg(300'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The window, in a child process of its own (so its peak RSS is its own)

long statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return -1;
}

struct WindowProbe {
    enum class Phase { WaitForWindow, Settle, Running, Scrolling, Done };
    Phase phase = Phase::WaitForWindow;
    TAppController* controller = nullptr;
    ui::Backend* backend = nullptr;
    int lines = 0;
    bool ended = false;
    double pressedAt = 0, endedAt = 0;
    double lastFrame = 0, maxFrameGap = 0;
    double lastProbe = 0, maxProbeLate = 0;
    int frames = 0;
    int settleFrom = 0;
    long rssEmptyKb = 0, rssPeakKb = 0;
    // Private memory, without the pages of libraries and fonts first touched while the job runs.
    long anonEmptyKb = 0, anonEndKb = 0;
    bool inOrder = false;
    std::string drawnBy;
    // Scrolling the finished log: to the top, the middle and the end, each once a frame
    // has shown the last.
    int scrollStep = 0;
    int scrollFrame = 0;
    double scrollStart = 0, scrollSeconds = -1;
};

constexpr guint kProbeMs = 5;
// Below this a run only measures what the running window costs besides its log.
constexpr int kSmallestMeasuredLog = 1000;
constexpr double kScrollStops[] = { 0.0, 0.5, 1.0 };

void scrollTo(WindowProbe& probe, double where)
{
    GtkWidget* view = ui::gtkWidgetOf(probe.controller->log);
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    double upper = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    gtk_adjustment_set_value(adjustment, where * upper);
    probe.scrollFrame = probe.frames;
}

gboolean onFrame(GtkWidget*, GdkFrameClock*, gpointer data)
{
    auto* probe = static_cast<WindowProbe*>(data);
    double now = nowSeconds();
    if (probe->phase == WindowProbe::Phase::Running && probe->lastFrame > 0)
        probe->maxFrameGap = std::max(probe->maxFrameGap, now - probe->lastFrame);
    probe->lastFrame = now;
    ++probe->frames;
    if (probe->phase == WindowProbe::Phase::Scrolling && probe->frames >= probe->scrollFrame + 2) {
        if (++probe->scrollStep < int(std::size(kScrollStops))) {
            scrollTo(*probe, kScrollStops[probe->scrollStep]);
        } else {
            probe->scrollSeconds = now - probe->scrollStart;
            probe->phase = WindowProbe::Phase::Done;
            probe->backend->quit();
        }
    }
    return G_SOURCE_CONTINUE;
}

// A default-priority source, as input events are: how late it runs is how long the main
// thread was busy with one thing.
gboolean onProbe(gpointer data)
{
    auto* probe = static_cast<WindowProbe*>(data);
    double now = nowSeconds();
    if (probe->phase == WindowProbe::Phase::Running && probe->lastProbe > 0)
        probe->maxProbeLate = std::max(probe->maxProbeLate, now - probe->lastProbe - kProbeMs / 1000.0);
    probe->lastProbe = now;
    return G_SOURCE_CONTINUE;
}

gboolean drive(gpointer data)
{
    auto& p = *static_cast<WindowProbe*>(data);
    TAppController& c = *p.controller;
    GtkWidget* window = ui::gtkWidgetOf(c.window);
    switch (p.phase) {
    case WindowProbe::Phase::WaitForWindow:
        if (gtk_widget_get_mapped(window)) {
            gtk_widget_add_tick_callback(window, onFrame, &p, nullptr);
            g_timeout_add(kProbeMs, onProbe, &p);
            p.settleFrom = p.frames;
            p.phase = WindowProbe::Phase::Settle;
        }
        return G_SOURCE_CONTINUE;
    case WindowProbe::Phase::Settle:
        if (p.frames < p.settleFrom + 30)
            return G_SOURCE_CONTINUE;
        p.drawnBy = windowbench::DrawnBy(window);
        p.rssEmptyKb = statusKb("VmRSS");
        p.anonEmptyKb = statusKb("RssAnon");
        c.password->setStringValue("secret");
        c.downloadSources->setState(ui::CheckBox::kOnState);
        c.baseVersion->setStringValue(kBaseVersion);
        p.phase = WindowProbe::Phase::Running;
        p.pressedAt = nowSeconds();
        c.installButton->performClick();
        return G_SOURCE_CONTINUE;
    case WindowProbe::Phase::Running: {
        if (!p.ended)
            return G_SOURCE_CONTINUE;
        LineChecker checker;
        checker.feed(c.log->string());
        p.inOrder = checker.complete(p.lines);
        p.phase = WindowProbe::Phase::Scrolling;
        p.scrollStart = nowSeconds();
        scrollTo(p, kScrollStops[0]);
        return G_SOURCE_CONTINUE;
    }
    default:
        return G_SOURCE_REMOVE;
    }
}

int runWindowChild(int lines, const std::string& bundle)
{
    SetInstallPathExistsFunction([](const std::string& path) {
        return path == std::string(kBaseInstallationPrefix) + kBaseVersion || files::FileExistsAtPath(path);
    });
    WindowProbe probe;
    probe.lines = lines;
    SetInstallJobEndedHook([&](const TInstallProcess&, bool) {
        probe.ended = true;
        probe.endedAt = nowSeconds();
        probe.rssPeakKb = statusKb("VmHWM");
        probe.anonEndKb = statusKb("RssAnon");
    });
    int result = windowbench::RunMainWindow(bundle, [&](TAppController& controller, ui::Backend& backend) {
        probe.controller = &controller;
        probe.backend = &backend;
        g_timeout_add(20, drive, &probe);
    });
    SetInstallJobEndedHook({});
    if (result != 0 || probe.phase != WindowProbe::Phase::Done)
        return result == 2 ? 2 : 1;
    std::printf("drawn_by %s\n", probe.drawnBy.c_str());
    std::printf(
        "seconds %.6f frame_gap %.6f probe_late %.6f rss_empty_kb %ld rss_peak_kb %ld anon_empty_kb %ld "
        "anon_end_kb %ld in_order %d scroll %.6f\n",
        probe.endedAt - probe.pressedAt, probe.maxFrameGap, probe.maxProbeLate, probe.rssEmptyKb,
        probe.rssPeakKb, probe.anonEmptyKb, probe.anonEndKb, probe.inOrder ? 1 : 0, probe.scrollSeconds);
    return 0;
}

struct WindowRun {
    double seconds = -1, frameGap = -1, probeLate = -1, scroll = -1;
    long rssEmptyKb = -1, rssPeakKb = -1, anonEmptyKb = -1, anonEndKb = -1;
    bool inOrder = false;
    std::string drawnBy;
};

// Each size's run, so the larger ones can say what a line costs beyond what a smaller log did.
std::map<int, WindowRun>& windowRuns()
{
    static std::map<int, WindowRun> runs;
    return runs;
}

std::optional<WindowRun> runWindow(const Scratch& scratch, int lines)
{
    std::vector<std::string> args
        = { benchExecutable(), "--window-child", std::to_string(lines), scratch.bundle() };
    RunResult child = RunCommand(args, CurrentEnvironment(), "", std::chrono::minutes(10));
    const std::string& out = child.output;
    std::size_t at = out.rfind("seconds ");
    if (child.status != 0 || at == std::string::npos) {
        // The job's own lines come first; what went wrong is at the end.
        std::fprintf(stderr, "window run failed (status %d): ...%s\n", child.status, Tail(out, 2000).c_str());
        return std::nullopt;
    }
    WindowRun run;
    int inOrder = 0;
    if (std::sscanf(out.c_str() + at,
            "seconds %lf frame_gap %lf probe_late %lf rss_empty_kb %ld rss_peak_kb %ld anon_empty_kb %ld "
            "anon_end_kb %ld in_order %d scroll %lf",
            &run.seconds, &run.frameGap, &run.probeLate, &run.rssEmptyKb, &run.rssPeakKb, &run.anonEmptyKb,
            &run.anonEndKb, &inOrder, &run.scroll)
        != 9)
        return std::nullopt;
    run.inOrder = inOrder != 0;
    if (std::size_t drawn = out.rfind("drawn_by "); drawn != std::string::npos) {
        std::size_t from = drawn + std::strlen("drawn_by ");
        run.drawnBy = out.substr(from, out.find('\n', from) - from);
    }
    return run;
}

void WindowUnderXvfb(benchmark::State& state)
{
    const int lines = int(state.range(0));
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        state.SkipWithError("no display: run this benchmark under xvfb-run");
        return;
    }
    Scratch scratch(lines);
    if (!scratch.ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    std::optional<WindowRun> run;
    for (auto _ : state)
        run = runWindow(scratch, lines);
    if (!run) {
        state.SkipWithError("the window's run failed");
        return;
    }
    double textKb = double(lines) * (kLineBytes + 1) / 1024.0;
    double noWindow = noWindowSeconds().count(lines) ? noWindowSeconds()[lines] : -1;
    double peakOverEmpty = double(run->rssPeakKb - run->rssEmptyKb) / textKb;
    double privateOverEmpty = double(run->anonEndKb - run->anonEmptyKb) / textKb;
    state.counters["seconds"] = run->seconds;
    state.counters["us_per_line"] = run->seconds / lines * 1e6;
    state.counters["max_frame_gap_ms"] = run->frameGap * 1e3;
    state.counters["max_loop_stall_ms"] = run->probeLate * 1e3;
    state.counters["rss_peak_mb"] = double(run->rssPeakKb) / 1024.0;
    state.counters["rss_over_empty_per_text"] = peakOverEmpty;
    state.counters["private_over_empty_per_text"] = privateOverEmpty;
    state.counters["ratio_window_per_no_window"] = noWindow > 0 ? run->seconds / noWindow : -1;
    state.counters["scroll_through_s"] = run->scroll;
    if (lines < kSmallestMeasuredLog) {
        std::printf(
            "window, %d lines (what a running window costs besides its log): peak RSS %.1f MB = empty "
            "%.1f MB + %.1f MB, private memory + %.1f MB, longest loop stall %.1f ms; drawn by %s\n",
            lines, double(run->rssPeakKb) / 1024.0, double(run->rssEmptyKb) / 1024.0,
            double(run->rssPeakKb - run->rssEmptyKb) / 1024.0,
            double(run->anonEndKb - run->anonEmptyKb) / 1024.0, run->probeLate * 1e3, run->drawnBy.c_str());
        windowRuns()[lines] = *run;
        return;
    }
    std::printf(
        "window, %d lines: %.3f s (%.2f us a line), %.2f x the no-window time (goal <= 3), longest frame "
        "gap %.1f ms, longest loop stall %.1f ms (goal <= 50), peak RSS %.1f MB = empty %.1f MB + %.2f x "
        "the text's %.1f MB (goal <= 3; private memory + %.2f x), scroll top-middle-end %.3f s, every line "
        "in "
        "order: %s\n",
        lines, run->seconds, run->seconds / lines * 1e6, noWindow > 0 ? run->seconds / noWindow : -1,
        run->frameGap * 1e3, run->probeLate * 1e3, double(run->rssPeakKb) / 1024.0,
        double(run->rssEmptyKb) / 1024.0, peakOverEmpty, textKb / 1024.0, privateOverEmpty, run->scroll,
        run->inOrder ? "yes" : "NO");
    // Against the largest smaller log of this run: what each further byte of text cost.
    auto smaller = windowRuns().lower_bound(lines);
    if (smaller != windowRuns().begin()) {
        --smaller;
        double moreTextKb = double(lines - smaller->first) * (kLineBytes + 1) / 1024.0;
        double peakPerText = double(run->rssPeakKb - smaller->second.rssPeakKb) / moreTextKb;
        double privatePerText = double(run->anonEndKb - smaller->second.anonEndKb) / moreTextKb;
        state.counters["rss_per_further_text"] = peakPerText;
        std::printf("  from %d to %d lines: peak RSS grew %.2f x the further text, private memory %.2f x\n",
            smaller->first, lines, peakPerText, privatePerText);
    }
    windowRuns()[lines] = *run;
    if (!run->inOrder)
        state.SkipWithError("the log lost, reordered or changed lines");
}
BENCHMARK(WindowUnderXvfb)
    ->Arg(10)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Arg(300'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--window-child") == 0)
        return runWindowChild(std::atoi(argv[2]), argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
