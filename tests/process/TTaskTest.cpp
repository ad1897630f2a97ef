/*
 * Runs task objects on threads of their own, and children that LaunchTask has polled in a loop on
 * the main thread. A started task executes Run on its thread, reaches the main thread through
 * CallRemote, which waits for RemoteProcedure to return, and is released once after Run ends. The
 * main thread has to serve such calls, so a test starts a task and then runs the event loop until
 * its log shows the awaited entry. The logs are reached through static pointers, which must be set
 * before the task starts.
 */
#include "tests/process/ProcessObjectSupport.h"

#include "process/TProcessTask.h"
#include "process/TTask.h"

#include <gmock/gmock.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using testing::ElementsAre;

namespace {

// What a task saw; written by the task and the main thread in turn, read after the end.
struct TaskLog {
    std::atomic<bool> running = false;
    std::atomic<int> deallocations = 0;
    // The starting values here and below are ones a correct run does not leave behind, such as 99
    // where 0 or 5 is expected, so a field the task failed to write makes its check fail.
    MPTaskWeight weight = 99;
    bool registered = false;
    bool runOnMainThread = true;
    int remoteParameter = -1;
    bool remoteOnMainThread = false;
    bool remoteBeforeCallReturned = false;
    bool stopRequestedSeen = false;
};

class TRecordingTask : public TTask {
    KILN_CLASS(TRecordingTask, TTask)
public:
    static inline TaskLog* s_log = nullptr;
    bool WaitForStop = false;
    // Set on the task once CallRemote is back. RemoteProcedure finds it still false only if the
    // caller really waits for it.
    bool m_callReturned = false;

    void Run() override
    {
        s_log->running = true;
        MPGetTaskWeight(MPCurrentTaskID(), &s_log->weight);
        s_log->registered = ThreadRegisteredWithRuntime();
        s_log->runOnMainThread = IsMainThread();
        if (WaitForStop) {
            // Stopping is cooperative: Run has to ask for the request itself and return, and
            // nothing breaks into this loop from outside.
            while (!MPTaskIsTerminationRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            s_log->stopRequestedSeen = true;
            return;
        }
        CallRemote(7);
        m_callReturned = true;
    }
    void RemoteProcedure(std::int16_t parameter) override
    {
        s_log->remoteParameter = parameter;
        s_log->remoteOnMainThread = IsMainThread();
        s_log->remoteBeforeCallReturned = !m_callReturned;
    }
    void Deallocate() override
    {
        ++s_log->deallocations;
        Inherited::Deallocate();
    }
};

// Notes its deallocation.
class TFlag : public TObject {
    KILN_CLASS(TFlag, TObject)
public:
    // Static, because the object that sets it no longer exists when the test reads it.
    static inline bool s_deallocated = false;
    void Deallocate() override
    {
        s_deallocated = true;
        Inherited::Deallocate();
    }
};

// Autoreleases an object on its task and reports what happened to it.
class TAutoreleasingTask : public TTask {
    KILN_CLASS(TAutoreleasingTask, TTask)
public:
    struct Log {
        // The handshake between the two threads: the task sets armed once its object is in the
        // table, then waits; the test runs the main loop and sets mainServed to let the task
        // finish.
        std::atomic<bool> armed = false;
        std::atomic<bool> mainServed = false;
        std::atomic<int> deallocations = 0;
        std::atomic<bool> deallocatedOnMainThread = false;
        bool ownLoop = false;
        CFIndex entries = -1;
        bool aliveAfterMainPasses = false;
    };
    static inline Log* s_log = nullptr;

    class TKept : public TObject {
        KILN_CLASS(TKept, TObject)
    public:
        void Deallocate() override
        {
            s_log->deallocatedOnMainThread = IsMainThread();
            ++s_log->deallocations;
            Inherited::Deallocate();
        }
    };

    void Run() override
    {
        TKept::Class()->Create()->Autorelease();
        s_log->ownLoop = GetCurrentEventLoop() != GetMainEventLoop();
        // Counted on the task's own thread, where the one entry must show up; the test makes the
        // same call on the main thread and expects 0.
        s_log->entries = AutoreleaseTableCount();
        s_log->armed = true;
        // Bounds the wait, so that a test that gives up before setting mainServed does not leave
        // this thread waiting forever.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!s_log->mainServed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The object is still in use here: nothing may have released it meanwhile.
        s_log->aliveAfterMainPasses = s_log->deallocations == 0;
    }
};

class TTaskTest : public ProcessObjectTest {
protected:
    void SetUp() override
    {
        ProcessObjectTest::SetUp();
        TRecordingTask::s_log = &m_log;
    }
    TaskLog m_log;
};

TEST_F(TTaskTest, RunsOnItsTaskCallsTheMainThreadAndIsReleasedOnce)
{
    struct Case {
        std::uint32_t weight;
        bool manageRuntime;
        MPTaskWeight seen;
    };
    // Registration with the runtime is expected in both cases, whatever was passed to
    // SetManageRuntime.
    for (auto c : { Case { 0, true, 0 }, Case { 5, false, 5 } }) {
        SCOPED_TRACE(c.weight);
        TaskLog log;
        TRecordingTask::s_log = &log;
        // Zero-filled and not initialised, as LaunchTask makes its task: count 0.
        auto* task = static_cast<TRecordingTask*>(TRecordingTask::Class()->NewInstance());
        task->SetWeight(c.weight);
        task->SetManageRuntime(c.manageRuntime);
        task->Start();
        ASSERT_TRUE(runUntilSet([&] { return log.deallocations > 0; }));
        EXPECT_EQ(log.weight, c.seen);
        EXPECT_TRUE(log.registered);
        EXPECT_FALSE(log.runOnMainThread);
        EXPECT_EQ(log.remoteParameter, 7);
        EXPECT_TRUE(log.remoteOnMainThread);
        EXPECT_TRUE(log.remoteBeforeCallReturned);
        // No second release follows.
        RunCurrentEventLoop(0.05);
        EXPECT_EQ(log.deallocations, 1);
    }
}

TEST_F(TTaskTest, StopEndsARunningTaskAndReleasesItOnce)
{
    auto* task = TRecordingTask::Class()->Create();
    task->WaitForStop = true;
    task->SetBlocking(true);
    EXPECT_TRUE(task->Block());
    task->Start();
    // Run must have begun before Stop is called; otherwise the task might be stopped before it
    // could see the request.
    ASSERT_TRUE(runUntilSet([&] { return m_log.running.load(); }));
    // Returns only after the task has ended: both checks below follow without a pass of the event
    // loop in between.
    task->Stop();
    EXPECT_TRUE(m_log.stopRequestedSeen);
    EXPECT_EQ(m_log.deallocations, 1);
    RunCurrentEventLoop(0.05);
    EXPECT_EQ(m_log.deallocations, 1);
}

TEST_F(TTaskTest, RemoteProcedureWithoutOverrideStopsTheProgram)
{
    // This style starts the test program anew for the dying statement instead of merely forking,
    // which matters in a process where other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TTask* task = TTask::Class()->Create();
    EXPECT_DEATH(task->RemoteProcedure(0), "TTask.RemoteProcedure is not overridden");
    task->Release();
}

TEST_F(TTaskTest, LaunchTaskPollsTheChildToItsEndOnTheMainThread)
{
    TRecordingProcess* p = TRecordingProcess::Make();
    EXPECT_EQ(p->LaunchTask(CFStringFromUtf8(ShellLine("printf 'one\\ntwo\\nthree\\n'")).get()), p);
    // The event loop has not run since the launch, so the object cannot have been released yet and
    // the pointer is still good here.
    EXPECT_EQ(p->GetRetainCount(), 2) << "the task holds a reference of its own";
    ASSERT_TRUE(runUntilDeallocated());

    EXPECT_THAT(m_recorder.lines, ElementsAre("one", "two", "three"));
    ASSERT_EQ(m_recorder.terminations.size(), 1u);
    EXPECT_FALSE(m_recorder.terminations[0].aborted);
    EXPECT_EQ(m_recorder.terminations[0].status, 0);
    // The task's reference is still held: its remote call has not returned yet.
    EXPECT_EQ(m_recorder.terminations[0].retainCount, 2);
    EXPECT_EQ(m_recorder.deallocations, 1);
    EXPECT_TRUE(m_recorder.allOnMainThread);
}

TEST_F(TTaskTest, LaunchTaskDeliversEveryLineOfAChildThatEndsAtOnce)
{
    // This child may be gone before the first poll. Its end must not be reported until the output
    // still waiting has been read and delivered.
    TRecordingProcess::Make()->LaunchTask(CFStringFromUtf8("/usr/bin/seq 1 3000").get());
    ASSERT_TRUE(runUntilDeallocated());
    ASSERT_EQ(m_recorder.lines.size(), 3000u);
    EXPECT_EQ(m_recorder.lines.back(), "3000");
    EXPECT_EQ(m_recorder.terminations.size(), 1u);
}

TEST_F(TTaskTest, TimersWaitUntilThePollLoopEnds)
{
    TFlag::s_deallocated = false;
    static bool s_fired = false;
    // The timer callback captures nothing and gets a null data pointer, so it can reach just a
    // static. That outlives the test and is therefore reset here.
    s_fired = false;
    EventLoopTimerRef timer = nullptr;
    bool quietDuringLoop = true;

    m_recorder.onData = [&](TRecordingProcess*, const std::string& line) {
        if (line == "first") {
            // The timer is due at once and the object is ready for release at the next table pass,
            // so both would happen right away if the poll loop let timers run.
            InstallEventLoopTimer(
                GetMainEventLoop(), 0.0, 0.0, [](EventLoopTimerRef, void*) { s_fired = true; }, nullptr,
                &timer);
            TFlag::Class()->Create()->Autorelease();
        } else {
            // The second line comes about 0.3 s later, ample time for an overdue timer. The
            // termination report makes the same check once more, at the end of the loop.
            quietDuringLoop = quietDuringLoop && !s_fired && !TFlag::s_deallocated;
        }
    };
    m_recorder.onTerminated = [&] { quietDuringLoop = quietDuringLoop && !s_fired && !TFlag::s_deallocated; };
    TRecordingProcess::Make()->LaunchTask(
        CFStringFromUtf8(ShellLine("echo first; sleep 0.3; echo second")).get());
    ASSERT_TRUE(runUntil([&] { return m_recorder.deallocations > 0 && s_fired && TFlag::s_deallocated; }));
    EXPECT_THAT(m_recorder.lines, ElementsAre("first", "second"));
    EXPECT_TRUE(quietDuringLoop);
    RemoveEventLoopTimer(timer);
}

double CpuSeconds()
{
    // Adds user and system time over all threads of this process; the child's own CPU time is not
    // part of RUSAGE_SELF.
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(TTaskTest, PollLoopWaitsForOutputInsteadOfSpinning)
{
    struct Case {
        const char* script;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        { "sleep 1; echo done", { "done" } },
        // The child closes every descriptor on the terminal and runs on: reads report EIO.
        { "exec >/dev/null 2>&1; sleep 1", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        m_recorder = Recorder();
        double cpuBefore = CpuSeconds();
        auto start = std::chrono::steady_clock::now();
        TRecordingProcess::Make()->LaunchTask(CFStringFromUtf8(ShellLine(c.script)).get());
        ASSERT_TRUE(runUntilDeallocated());
        double wall = SecondsSince(start);
        double cpu = CpuSeconds() - cpuBefore;
        EXPECT_EQ(m_recorder.lines, c.lines);
        ASSERT_EQ(m_recorder.terminations.size(), 1u);
        EXPECT_EQ(m_recorder.terminations[0].status, 0);
        // In the second case reads fail almost at once while the child sleeps for 1 s. The end has
        // to come from the child's exit, not from the read error, and 0.9 leaves a little room.
        EXPECT_GE(wall, 0.9) << "the end was reported before the child ended";
        // A spinning loop would take about one core for the whole second.
        EXPECT_LT(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";
    }
}

TEST_F(TTaskTest, ObjectsAutoreleasedOnATaskStayOnItUntilItEnds)
{
    TAutoreleasingTask::Log log;
    TAutoreleasingTask::s_log = &log;
    auto* task = static_cast<TAutoreleasingTask*>(TAutoreleasingTask::Class()->NewInstance());
    task->Start();
    ASSERT_TRUE(runUntilSet([&] { return log.armed.load(); }));
    // Passes of the main loop, where a timer armed for the task's table must not be.
    for (int pass = 0; pass < 5; ++pass)
        RunCurrentEventLoop(0.01);
    EXPECT_EQ(AutoreleaseTableCount(), 0) << "the task's entry went to the main thread's table";
    // Lets Run return. The end of the task then empties its own table, so the object is
    // deallocated on the task's thread, as checked below.
    log.mainServed = true;
    ASSERT_TRUE(runUntilSet([&] { return log.deallocations > 0; }));
    EXPECT_TRUE(log.ownLoop);
    EXPECT_EQ(log.entries, 1);
    EXPECT_TRUE(log.aliveAfterMainPasses);
    EXPECT_FALSE(log.deallocatedOnMainThread);
    RunCurrentEventLoop(0.05);
    EXPECT_EQ(log.deallocations, 1);
}

TEST_F(TTaskTest, ALongLineWithoutAnEndArrivesWholeWithoutStallingTheMainThread)
{
    // Searching all of the pending text on every pass took over half a minute for these
    // 4 MiB (a fraction of a second otherwise); a watchdog ends the child long before
    // that, so a regression fails instead of hanging.
    constexpr std::size_t kLength = 4 << 20;
    TRecordingProcess* p = TRecordingProcess::Make();
    p->LaunchTask(
        CFStringFromUtf8(ShellLine("head -c " + std::to_string(kLength) + " /dev/zero | tr '\\0' x")).get());
    ASSERT_NE(p->ProcessHandle, nullptr);
    // Copied out because the object will be gone while the watchdog still runs. The child leads a
    // process group, so the negated pid reaches the shell as well as head and tr.
    pid_t group = p->ProcessHandle->pid;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false, watchdogFired = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate is checked before waiting too, so a notification sent before the watchdog
        // gets here is not lost.
        if (!finished.wait_for(lock, std::chrono::seconds(15), [&] { return done; })) {
            watchdogFired = true;
            ::kill(-group, SIGKILL);
        }
    });
    // The result is kept and asserted only after the join: returning from the test with the thread
    // still joinable would end the whole program.
    bool ended = runUntilDeallocated();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(watchdogFired) << "the main thread stalled on the long line";
    // The output holds no line end, so the text that is pending when the child ends must be
    // delivered as one line of 4 << 20 = 4194304 bytes.
    ASSERT_EQ(m_recorder.lines.size(), 1u);
    EXPECT_EQ(m_recorder.lines[0].size(), kLength);
    EXPECT_EQ(m_recorder.lines[0].find_first_not_of('x'), std::string::npos);
}

} // namespace
