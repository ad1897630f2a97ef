#pragma once
// What the process-object tests share: a TProcessUtils subclass that records every report
// hook, and a fixture that checks each test leaves no child, descriptor or timer behind.

#include "platform/cf/CFRef.h"
#include "platform/loop/EventLoopTimer.h"
#include "process/TProcessUtils.h"
#include "tests/support/CFStringFromUtf8.h"
#include "tests/support/CommandLine.h"
#include "tests/support/DisableCoreFiles.h"
#include "tests/support/OpenFdCount.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

inline constexpr double kGenerous = 30.0;

// A command line that runs the script with /bin/sh -c, quoted for the tokenizer.
inline std::string ShellLine(const std::string& script)
{
    return "/bin/sh -c " + QuotedArgument(script);
}

inline double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Everything one process object reported, in order. Lives in the test, not in the object,
// so it can be read after the object is gone.
struct Recorder {
    struct Termination {
        bool aborted;
        int status;
        int exitStatusInside;
        bool abortedInside;
        int retainCount;
        bool hadResults;
        std::string results;
    };
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> lineTimes;
    // One entry per DataDelivered: when, and how many lines had arrived by then.
    std::vector<std::chrono::steady_clock::time_point> batchTimes;
    std::vector<std::size_t> linesAtBatch;
    std::vector<Termination> terminations;
    int prompts = 0;
    int deallocations = 0;
    int deallocationsBeforeTerminated = 0;
    bool allOnMainThread = true;
    // Called from GotData / GotPrompt / Terminated when set.
    std::function<void(class TRecordingProcess*, const std::string&)> onData;
    std::function<void(class TRecordingProcess*)> onPrompt;
    std::function<void()> onTerminated;
};

class TRecordingProcess : public TProcessUtils {
    KILN_CLASS(TRecordingProcess, TProcessUtils)
public:
    static inline Recorder* s_recorder = nullptr;

    // An unlaunched instance for a test to configure and launch.
    static TRecordingProcess* Make() { return static_cast<TRecordingProcess*>(Class()->NewInstance()); }

    void GotData(CFStringRef line) override
    {
        note();
        std::string text = CFStringCopyUTF8(line).value_or("<not UTF-8>");
        s_recorder->lines.push_back(text);
        s_recorder->lineTimes.push_back(std::chrono::steady_clock::now());
        if (s_recorder->onData)
            s_recorder->onData(this, text);
    }
    void DataDelivered() override
    {
        note();
        EXPECT_TRUE(s_recorder->terminations.empty()) << "lines delivered after the end";
        s_recorder->batchTimes.push_back(std::chrono::steady_clock::now());
        s_recorder->linesAtBatch.push_back(s_recorder->lines.size());
    }
    void GotPrompt() override
    {
        note();
        ++s_recorder->prompts;
        if (s_recorder->onPrompt)
            s_recorder->onPrompt(this);
    }
    void Terminated(bool aborted, std::int16_t status) override
    {
        note();
        std::string results;
        if (Results)
            results = CFStringCopyUTF8(Results).value_or("");
        s_recorder->terminations.push_back(
            { aborted, static_cast<std::uint16_t>(status), static_cast<std::uint16_t>(GetExitStatus()),
                WasAborted(), GetRetainCount(), Results != nullptr, results });
        if (s_recorder->onTerminated)
            s_recorder->onTerminated();
        Inherited::Terminated(aborted, status);
    }
    void Deallocate() override
    {
        note();
        ++s_recorder->deallocations;
        if (s_recorder->terminations.empty())
            ++s_recorder->deallocationsBeforeTerminated;
        Inherited::Deallocate();
    }

private:
    void note()
    {
        if (!IsMainThread())
            s_recorder->allOnMainThread = false;
    }
};

class ProcessObjectTest : public testing::Test {
protected:
    void SetUp() override
    {
        DisableCoreFiles();
        // The main context opens its wake-up descriptor when first used.
        RunCurrentEventLoop(0);
        TRecordingProcess::s_recorder = &m_recorder;
        m_fds = OpenFdCount();
        m_timers = LiveEventLoopTimerCount();
    }
    void TearDown() override
    {
        EXPECT_TRUE(RunEventLoopUntil(
            [] { return ProcessReaperPending() == 0 && AutoreleaseTableCount() == 0; }, kGenerous));
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
        EXPECT_EQ(errno, ECHILD);
        // A task's thread closes its own loop's descriptor as it ends, which may come just
        // after the main thread has seen the task's object go: wait for it, not for a leak.
        // Nothing wakes the main loop when it closes, so the wait polls.
        EXPECT_TRUE(runUntilSet([this] { return OpenFdCount() == m_fds; })) << "a descriptor was left open";
        EXPECT_EQ(LiveEventLoopTimerCount(), m_timers) << "a timer was left installed";
        TRecordingProcess::s_recorder = nullptr;
    }

    bool runUntil(const std::function<bool()>& done) { return RunEventLoopUntil(done, kGenerous); }
    // For conditions that another thread makes true without waking the loop.
    bool runUntilSet(const std::function<bool()>& done)
    {
        // The first time it holds counts: asked again, a condition such as a descriptor
        // count may already have moved on.
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (done())
                return true;
            if (SecondsSince(start) >= kGenerous)
                return false;
            RunCurrentEventLoop(0.005);
        }
    }
    bool runUntilDeallocated()
    {
        return runUntil([this] { return m_recorder.deallocations > 0; });
    }

    Recorder m_recorder;
    int m_fds = 0;
    std::size_t m_timers = 0;
};
