// Drains a child that prints 200,000 lines of 80 bytes through ProcessPoll, the way a
// caller without a timer polls: as fast as the runner allows.

#include "process/ProcessUtils.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>

namespace {

// Handed to the runner as the callbacks' untyped pointer; countLine and markDone write it and the
// polling loop reads it.
struct Count {
    std::size_t m_lines = 0;
    std::size_t m_bytes = 0;
    bool m_done = false;
};

void countLine(const std::string& text, void* self)
{
    auto* count = static_cast<Count*>(self);
    ++count->m_lines;
    count->m_bytes += text.size();
}

void markDone(bool, std::int16_t, void* self)
{
    static_cast<Count*>(self)->m_done = true;
}

void BM_DrainLines(benchmark::State& state)
{
    constexpr int kLines = 200000;
    // 79 bytes of text and the line end.
    const std::string command
        = "/bin/sh -c \"yes "
          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
          " | head -n "
        + std::to_string(kLines) + "\" ";
    std::size_t lines = 0;
    for (auto _ : state) {
        Count count;
        ProcessPtr p = ProcessLaunch(command, false, 0);
        if (!p) {
            state.SkipWithError("launch failed");
            return;
        }
        // The runner now holds a pointer to this iteration's local, so the process must be
        // disposed of before count goes out of scope.
        ProcessSetCallbacks(p, countLine, markDone, &count);
        // Polls without sleeping, so the runner's own speed sets the pace.
        while (!count.m_done)
            ProcessPoll(p);
        ProcessDispose(p);
        if (count.m_lines != kLines) {
            state.SkipWithError("lines were lost");
            return;
        }
        lines += count.m_lines;
        // Adds one byte per line for the line end, which is not counted from the text passed to
        // countLine.
        state.SetBytesProcessed(
            state.bytes_processed() + static_cast<std::int64_t>(count.m_bytes + count.m_lines));
    }
    // A rate counter is divided by the elapsed time of all iterations, so lines has to be the
    // total over them.
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DrainLines)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
