// The runner through the process object: line latency and idle cost in timer mode, the
// LaunchTask path's throughput against pexpect reading the same child (both in this run;
// the ratio is printed), and the heap each launched object costs while its child runs.

#include "platform/cf/CFRef.h"
#include "platform/loop/EventLoopTimer.h"
#include "process/TProcessUtils.h"
#include "tests/support/CFStringFromUtf8.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// An upper limit in seconds for each wait, so that a stuck child cannot hang the run; it is not an
// expected duration.
constexpr double kGenerous = 120.0;
constexpr int kFloodLines = 200'000;
constexpr int kFloodLength = 80;

// Resolves the running executable's own path, so the child program and the Python script are found
// beside it whatever the working directory is.
std::string benchDir()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string childCommand(const std::string& arguments)
{
    return benchDir() + "/bench_process_child " + arguments;
}

// Must use the same clock as the child's stamps. CLOCK_MONOTONIC is shared by all processes of the
// machine, so a time taken there can be subtracted from one taken here.
long long monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// User plus system time of this process only; RUSAGE_SELF leaves the children out.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Launch is given the class and creates the object itself, so results come back through statics. A
// benchmark zeroes s_deallocations before launching and takes the count's rise as the sign that an
// object has finished.
class TBenchProcess : public TProcessUtils {
    KILN_CLASS(TBenchProcess, TProcessUtils)
public:
    static inline std::function<void(CFStringRef)> s_onLine;
    static inline int s_deallocations = 0;

    void GotData(CFStringRef line) override
    {
        if (s_onLine)
            s_onLine(line);
    }
    void Deallocate() override
    {
        ++s_deallocations;
        Inherited::Deallocate();
    }
};

bool runUntilDeallocated(int count)
{
    return RunEventLoopUntil([count] { return TBenchProcess::s_deallocations >= count; }, kGenerous);
}

// Terminated children get SIGABRT and SIGSEGV; they need not leave core files.
void disableCoreFiles()
{
    rlimit noCore {};
    getrlimit(RLIMIT_CORE, &noCore);
    // Only the soft limit changes. Children inherit it, so this has to run before they are
    // launched.
    noCore.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &noCore);
}

// Waits for terminated children to be reaped, so that leftover work does not run into the next
// measurement.
void settleChildren()
{
    RunEventLoopUntil([] { return ProcessReaperPending() == 0; }, kGenerous);
}

void TimerModeLineLatency(benchmark::State& state)
{
    std::vector<double> latenciesMs;
    for (auto _ : state) {
        latenciesMs.clear();
        TBenchProcess::s_deallocations = 0;
        // The callback refers to locals of this function, so it is cleared after the loop, before
        // they go out of scope.
        TBenchProcess::s_onLine = [&](CFStringRef line) {
            // The clock is read before the text is converted, which keeps the conversion out of
            // the latency. A stamp of 5,000,000,000 read at 5,020,000,000 counts as 20 ms.
            long long now = monotonicNs();
            std::string text = CFStringCopyUTF8(line).value_or("0");
            latenciesMs.push_back(static_cast<double>(now - std::stoll(text)) / 1e6);
        };
        // The child pauses 40 to 90 ms before each line, so 60 lines take about 4 seconds.
        TProcessUtils::Launch(CFStringFromUtf8(childCommand("stamp 60")).get(), TBenchProcess::Class());
        runUntilDeallocated(1);
    }
    TBenchProcess::s_onLine = nullptr;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    // Picks a sample from the sorted list, rounding the index down: of 60 samples the median is
    // index 29, p90 index 53 and the maximum index 59. No samples give -1.
    auto at = [&](double q) {
        return latenciesMs.empty() ? -1.0
                                   : latenciesMs[static_cast<std::size_t>(q * (latenciesMs.size() - 1))];
    };
    state.counters["lines"] = static_cast<double>(latenciesMs.size());
    state.counters["median_ms"] = at(0.5);
    state.counters["p90_ms"] = at(0.9);
    state.counters["max_ms"] = at(1.0);
    // A thirtieth of a second plus 2 ms, about 35.3 ms.
    state.counters["goal_ms"] = 1000.0 / 30.0 + 2.0;
}
// One iteration is enough because the function gathers its own samples. Real time is used since
// nearly all of it is spent waiting, not on the CPU.
BENCHMARK(TimerModeLineLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void TimerModeIdleCost(benchmark::State& state)
{
    disableCoreFiles();
    double percent = 0;
    for (auto _ : state) {
        TBenchProcess::s_deallocations = 0;
        TProcessUtils* p
            = TProcessUtils::Launch(CFStringFromUtf8("/bin/sleep 60").get(), TBenchProcess::Class());
        // Lets the launch settle first, so that its cost stays out of the idle figure.
        RunCurrentEventLoop(0.2);
        double cpuBefore = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        RunCurrentEventLoop(10.0);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 0.05 s of CPU time over a 10 s window is 0.5 percent, exactly the goal. The child sleeps
        // for 60 s and so outlasts the window.
        percent = 100.0 * (cpuSeconds() - cpuBefore) / wall;
        p->Terminate();
        settleChildren();
    }
    state.counters["cpu_percent_of_core"] = percent;
    state.counters["goal_percent"] = 0.5;
}
BENCHMARK(TimerModeIdleCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double oursDrainSeconds(long long& lines)
{
    lines = 0;
    TBenchProcess::s_deallocations = 0;
    TBenchProcess::s_onLine = [&](CFStringRef) { ++lines; };
    auto start = std::chrono::steady_clock::now();
    TProcessUtils::LaunchTask(CFStringFromUtf8(childCommand("flood " + std::to_string(kFloodLines) + " "
                                                   + std::to_string(kFloodLength)))
                                  .get(),
        TBenchProcess::Class());
    // The clock stops when the object is deallocated, so the time covers launch, delivery of the
    // lines and tear-down.
    runUntilDeallocated(1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TBenchProcess::s_onLine = nullptr;
    return seconds;
}

// Seconds from spawn to EOF as the script measures them; -1 when it could not run.
double pexpectDrainSeconds(long long& bytes)
{
    std::string command = "/usr/bin/python3 " + benchDir() + "/pexpect_drain.py " + benchDir()
        + "/bench_process_child flood " + std::to_string(kFloodLines) + " " + std::to_string(kFloodLength);
    FILE* out = popen(command.c_str(), "r");
    if (!out)
        return -1;
    double seconds = -1;
    bytes = 0;
    if (std::fscanf(out, "%lf %lld", &seconds, &bytes) != 2)
        seconds = -1;
    // pclose runs after a failed parse as well, so the script is reaped either way. A non-zero
    // exit discards the time even if it was read.
    return pclose(out) == 0 ? seconds : -1;
}

void LaunchTaskThroughputAgainstPexpect(benchmark::State& state)
{
    std::vector<double> ours, peer;
    long long lines = 0, bytes = 0;
    for (auto _ : state) {
        // The two sides alternate, so a change in machine load during the run affects both.
        for (int round = 0; round < 3; ++round) {
            ours.push_back(oursDrainSeconds(lines));
            peer.push_back(pexpectDrainSeconds(bytes));
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    double oursMedian = ours[ours.size() / 2];
    // Index 1 of three sorted times. One failed run, recorded as -1, sorts first and still leaves
    // a real time here; two make the median -1, and the ratio is then reported as -1.
    double peerMedian = peer[peer.size() / 2];
    state.counters["ours_s"] = oursMedian;
    state.counters["pexpect_s"] = peerMedian;
    state.counters["ratio_ours_per_pexpect"] = peerMedian > 0 ? oursMedian / peerMedian : -1;
    state.counters["lines_delivered"] = static_cast<double>(lines);
    state.counters["pexpect_bytes"] = static_cast<double>(bytes);
    std::printf("LaunchTask drain of %d lines of %d bytes: ours %.3f s, pexpect %.3f s, ratio ours/pexpect "
                "%.2f (goal <= 0.5)\n",
        kFloodLines, kFloodLength, oursMedian, peerMedian, peerMedian > 0 ? oursMedian / peerMedian : -1);
}
BENCHMARK(LaunchTaskThroughputAgainstPexpect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void HeapPerRunningObject(benchmark::State& state)
{
    constexpr int kChildren = 100;
    disableCoreFiles();
    double perObject = 0;
    for (auto _ : state) {
        // The first launch makes the loop's and the runner's one-time state.
        TBenchProcess::s_deallocations = 0;
        TProcessUtils::Launch(CFStringFromUtf8("/bin/sleep 30").get(), TBenchProcess::Class())->Terminate();
        settleChildren();

        std::vector<TProcessUtils*> objects;
        // Reserved before the first heap reading, so the vector's own storage is not charged to
        // the objects.
        objects.reserve(kChildren);
        std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kChildren; ++i)
            objects.push_back(
                TProcessUtils::Launch(CFStringFromUtf8("/bin/sleep 30").get(), TBenchProcess::Class()));
        // Gives the loop a moment, so that what the objects allocate once they are running is
        // included.
        RunCurrentEventLoop(0.1);
        std::size_t after = mallinfo2().uordblks;
        // Converted before subtracting, because the unsigned difference would wrap if the heap had
        // shrunk. Growth of 1,600,000 bytes over 100 objects gives 16,000 each, just under the
        // goal of 16,384.
        perObject = (static_cast<double>(after) - static_cast<double>(before)) / kChildren;
        for (TProcessUtils* p : objects)
            p->Terminate();
        settleChildren();
    }
    state.counters["heap_bytes_per_object"] = perObject;
    state.counters["goal_bytes"] = 16 * 1024;
}
BENCHMARK(HeapPerRunningObject)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
