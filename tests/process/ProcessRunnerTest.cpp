#include "process/ProcessUtils.h"
#include "tests/support/CommandLine.h"
#include "tests/support/OpenFdCount.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using testing::ElementsAre;

// Every wait for a child in this program, the runner's included, is counted here.
static std::atomic<int> s_waits { 0 };

extern "C" pid_t waitpid(pid_t pid, int* status, int options)
{
    static const auto s_real = reinterpret_cast<pid_t (*)(pid_t, int*, int)>(dlsym(RTLD_NEXT, "waitpid"));
    ++s_waits;
    return s_real(pid, status, options);
}

namespace {

constexpr double kGenerous = 30.0;

// Orphaned members of a group are reaped by init, a little after their leader.
bool GroupEventuallyGone(pid_t group)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGenerous);
    while (kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return kill(-group, 0) == -1;
}

// A command line that gives exactly these arguments: each one quoted, with its quotes
// and backslashes escaped.
std::string CommandLineOf(std::initializer_list<std::string> args)
{
    std::string line;
    for (const auto& arg : args)
        line += QuotedArgument(arg) + " ";
    return line;
}

// What one run delivered, in the order it arrived.
struct Child {
    std::vector<std::string> m_pieces;
    int m_prompts = 0;
    int m_dones = 0;
    bool m_aborted = false;
    int m_status = -1;
    std::size_t m_piecesAtDone = 0;
    std::vector<std::size_t> m_piecesAtBatch; // pieces so far at each batch report
    std::chrono::milliseconds m_workPerPiece { 0 };
    ProcessPtr* m_disposeOnDone = nullptr;
    std::string m_answerPrompt;
    ProcessPtr m_record = nullptr;

    static void data(const std::string& text, void* self)
    {
        auto* run = static_cast<Child*>(self);
        EXPECT_EQ(run->m_dones, 0) << "data after the done report";
        run->m_pieces.push_back(text);
        if (run->m_workPerPiece.count())
            std::this_thread::sleep_for(run->m_workPerPiece);
    }
    static void batch(void* self)
    {
        auto* run = static_cast<Child*>(self);
        EXPECT_EQ(run->m_dones, 0) << "a batch after the done report";
        EXPECT_TRUE(run->m_piecesAtBatch.empty() || run->m_piecesAtBatch.back() < run->m_pieces.size())
            << "a batch report without new pieces";
        run->m_piecesAtBatch.push_back(run->m_pieces.size());
    }
    static void done(bool aborted, std::int16_t status, void* self)
    {
        auto* run = static_cast<Child*>(self);
        ++run->m_dones;
        run->m_aborted = aborted;
        run->m_status = static_cast<std::uint16_t>(status);
        run->m_piecesAtDone = run->m_pieces.size();
        if (run->m_disposeOnDone)
            ProcessDispose(*run->m_disposeOnDone);
    }
    static void prompt(void* self)
    {
        auto* run = static_cast<Child*>(self);
        ++run->m_prompts;
        if (!run->m_answerPrompt.empty())
            ProcessWriteLn(run->m_record, run->m_answerPrompt);
    }
};

class ProcessRunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The main context opens its wake-up descriptor when first used.
        RunCurrentEventLoop(0);
        m_fds = OpenFdCount();
        m_timers = LiveEventLoopTimerCount();
    }
    void TearDown() override
    {
        EXPECT_TRUE(RunEventLoopUntil([] { return ProcessReaperPending() == 0; }, kGenerous));
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(OpenFdCount(), m_fds) << "a descriptor was left open";
        EXPECT_EQ(LiveEventLoopTimerCount(), m_timers);
    }

    // Launches without a timer and wires the run's callbacks.
    ProcessPtr launch(const std::string& command, Child& run)
    {
        ProcessPtr p = ProcessLaunch(command, false, 0);
        EXPECT_NE(p, nullptr);
        if (p) {
            run.m_record = p;
            ProcessSetCallbacks(p, Child::data, Child::done, &run);
            ProcessSetBatchCallback(p, Child::batch);
        }
        return p;
    }

    // Polls as a caller without a timer would until `done` holds, pausing briefly
    // whenever a poll brought nothing.
    template <typename Done> static bool pollUntil(ProcessPtr p, Child& run, Done done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGenerous);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::size_t pieces = run.m_pieces.size();
            std::size_t pending = ProcessPendingText(p).size();
            ProcessPoll(p);
            if (run.m_dones == 0 && run.m_pieces.size() == pieces && ProcessPendingText(p).size() == pending)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    static bool pollUntilDone(ProcessPtr p, Child& run)
    {
        return pollUntil(p, run, [&] { return run.m_dones > 0; }) && run.m_dones == 1;
    }

    // Collects one command's lines to its end.
    static std::vector<std::string> linesOf(const std::string& command, int* status = nullptr)
    {
        Child run;
        ProcessPtr p = ProcessLaunch(command, false, 0);
        if (!p)
            return { "<launch failed>" };
        ProcessSetCallbacks(p, Child::data, Child::done, &run);
        EXPECT_TRUE(pollUntilDone(p, run)) << command;
        if (status)
            *status = run.m_status;
        ProcessDispose(p);
        return run.m_pieces;
    }

    int m_fds = 0;
    std::size_t m_timers = 0;
};

TEST_F(ProcessRunnerTest, DeliversLinesAndTheExitStatusOnTheTimer)
{
    Child run;
    ProcessPtr p
        = ProcessLaunch(CommandLineOf({ "/bin/sh", "-c", "printf 'one\\ntwo\\n'; exit 3" }), true, 1.0 / 30);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->timer, nullptr);
    EXPECT_GT(p->pid, 0);
    EXPECT_TRUE(p->running);
    EXPECT_TRUE(p->lineBuffering);
    run.m_disposeOnDone = &p;
    ProcessSetCallbacks(p, Child::data, Child::done, &run);
    EXPECT_EQ(SetEventLoopTimerNextFireTime(p->timer, 1.0 / 30), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return run.m_dones > 0; }, kGenerous));
    EXPECT_THAT(run.m_pieces, ElementsAre("one", "two"));
    EXPECT_FALSE(run.m_aborted);
    EXPECT_EQ(run.m_status, 768);
    EXPECT_EQ(p, nullptr); // the done callback disposed of it
}

TEST_F(ProcessRunnerTest, SplitsLinesAtEveryKindOfLineEnd)
{
    struct Case {
        const char* format;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        // The terminal turns each \n into \r\n on its way out.
        { "a\\r\\n\\r\\nb\\r\\n", { "a", "", "b" } },
        { "a\\n\\nb", { "a", "", "b" } },
        { "x\\ty \\nno end", { "x\ty ", "no end" } },
        { "a\\rb\\r", { "a", "b" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(linesOf(CommandLineOf({ "/usr/bin/printf", c.format })), c.pieces) << c.format;
}

// Waits, without polling, until the child has ended and been reaped.
bool WaitForExit(ProcessPtr p)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p->childExited && std::chrono::steady_clock::now() < deadline) {
        ProcessRunning(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p->childExited;
}

TEST_F(ProcessRunnerTest, OnePollDeliversEverythingWaitingThenTheDoneReport)
{
    Child run;
    ProcessPtr p = launch("/usr/bin/seq 1 2000 ", run);
    ASSERT_NE(p, nullptr);
    // Everything the child wrote waits in the terminal before the first poll reads any.
    ASSERT_TRUE(WaitForExit(p));
    p->pollBudgetUs = 600'000'000; // a busy machine must not end the poll early here
    ProcessPoll(p);
    ASSERT_EQ(run.m_pieces.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(run.m_pieces[i], std::to_string(i + 1));
    EXPECT_THAT(run.m_piecesAtBatch, ElementsAre(2000u)) << "one batch report, after the last line";
    EXPECT_EQ(run.m_dones, 1);
    EXPECT_EQ(run.m_piecesAtDone, 2000u);
    EXPECT_EQ(run.m_status, 0);
    ProcessPoll(p);
    EXPECT_EQ(run.m_dones, 1);
    EXPECT_EQ(run.m_piecesAtBatch.size(), 1u);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, APollWaitsForTheChildOnceHoweverManyReadsItMakes)
{
    // The terminal hands out at most 4 KiB less one byte a read, so the poll takes three
    // reads or more for what the child wrote before it said so.
    TempDir dir;
    std::string written = dir.path() + "/written";
    Child run;
    ProcessPtr p = launch(CommandLineOf({ "/bin/sh", "-c",
                              "head -c 9000 /dev/zero | tr '\\0' x; : > \"$0\"; sleep 60", written }),
        run);
    ASSERT_NE(p, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGenerous);
    while (!std::filesystem::exists(written) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(written));
    p->pollBudgetUs = 600'000'000;
    int waitsBefore = s_waits;
    ProcessPoll(p);
    EXPECT_EQ(ProcessPendingText(p).size(), 9000u);
    EXPECT_EQ(s_waits - waitsBefore, 1);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, APollStopsOnItsBudgetAndATimerPollComesAgainSoon)
{
    // Each piece costs its receiver at least 1 ms, so a 4 ms budget lets no poll take more
    // than four of them. The timer's own interval is an hour: only the budget's immediate
    // tick can bring the rest.
    for (bool useTimer : { false, true }) {
        SCOPED_TRACE(useTimer ? "timer" : "caller polls");
        Child run;
        run.m_workPerPiece = std::chrono::milliseconds(1);
        ProcessPtr p = ProcessLaunch("/usr/bin/seq 1 40 ", useTimer, 3600);
        ASSERT_NE(p, nullptr);
        run.m_record = p;
        ProcessSetCallbacks(p, Child::data, Child::done, &run);
        ProcessSetBatchCallback(p, Child::batch);
        p->pollBudgetUs = 4000;
        ASSERT_TRUE(WaitForExit(p));
        if (useTimer) {
            ASSERT_EQ(SetEventLoopTimerNextFireTime(p->timer, 0), noErr);
            EXPECT_TRUE(RunEventLoopUntil([&] { return run.m_dones > 0; }, kGenerous));
            EXPECT_EQ(p->timer, nullptr);
        } else {
            EXPECT_TRUE(pollUntilDone(p, run));
        }
        ASSERT_EQ(run.m_pieces.size(), 40u);
        EXPECT_EQ(run.m_pieces.back(), "40");
        ASSERT_GE(run.m_piecesAtBatch.size(), 10u);
        std::size_t before = 0;
        for (std::size_t atBatch : run.m_piecesAtBatch) {
            EXPECT_LE(atBatch - before, 4u) << "a poll went on past its budget";
            before = atBatch;
        }
        EXPECT_EQ(run.m_piecesAtBatch.back(), 40u);
        EXPECT_EQ(run.m_piecesAtDone, 40u);
        ProcessDispose(p);
    }
}

TEST_F(ProcessRunnerTest, PollsThatKeepStoppingOnTheirBudgetLeaveTheLoopToPaint)
{
    // A window paints from a source of its own, below the timers (GTK's frame clock, at
    // G_PRIORITY_HIGH_IDLE + 20). Each piece here costs its receiver 1 ms, so every poll
    // stops on its budget with lines left; painting must still get its turns.
    Child run;
    run.m_workPerPiece = std::chrono::milliseconds(1);
    ProcessPtr p = ProcessLaunch("/usr/bin/seq 1 100000 ", true, 1.0 / 30);
    ASSERT_NE(p, nullptr);
    run.m_record = p;
    ProcessSetCallbacks(p, Child::data, Child::done, &run);
    ASSERT_EQ(SetEventLoopTimerNextFireTime(p->timer, 0), noErr);
    int frames = 0;
    guint paint = g_timeout_add_full(
        G_PRIORITY_HIGH_IDLE + 20, 16,
        [](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        },
        &frames, nullptr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return frames >= 5 && run.m_pieces.size() >= 100; }, kGenerous))
        << frames << " frames while " << run.m_pieces.size() << " lines arrived";
    g_source_remove(paint);
    EXPECT_EQ(run.m_dones, 0);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, OutputThatFlowsIsReadAsItComesNotOnceATimerInterval)
{
    // The terminal holds some KiB; a child writing more waits for each poll to empty it.
    // Once a poll has found it flowing, the rest arrives without the timer, an hour away.
    Child run;
    ProcessPtr p = ProcessLaunch("/usr/bin/seq 1 200000 ", true, 3600);
    ASSERT_NE(p, nullptr);
    run.m_record = p;
    ProcessSetCallbacks(p, Child::data, Child::done, &run);
    ASSERT_EQ(SetEventLoopTimerNextFireTime(p->timer, 3600), noErr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGenerous);
    int waiting = 0;
    while ((::ioctl(p->masterFD, FIONREAD, &waiting) != 0 || waiting < int(kProcessFlowingBytes))
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(waiting, int(kProcessFlowingBytes)) << "the child did not fill the terminal";
    p->pollBudgetUs = 600'000'000; // this poll ends only when the terminal is empty
    ProcessPoll(p);
    ASSERT_GT(run.m_pieces.size(), 0u);
    if (run.m_dones > 0) {
        ProcessDispose(p);
        GTEST_SKIP() << "the poll kept pace with the child to its end; nothing was left for another";
    }
    run.m_disposeOnDone = &p;
    EXPECT_TRUE(RunEventLoopUntil([&] { return run.m_dones > 0; }, kGenerous))
        << run.m_pieces.size() << " lines arrived";
    EXPECT_EQ(run.m_pieces.size(), 200000u);
    EXPECT_EQ(run.m_status, 0);
    if (p)
        ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, WhileOutputFlowsTheTerminalIsReadAheadOfTheDeliveries)
{
    // A poll delivers all it reads, so whole lines wait undelivered between polls only when
    // the terminal was read in between, which keeps the child writing meanwhile.
    Child run;
    ProcessPtr p = ProcessLaunch("/usr/bin/seq 1 300000 ", true, 1.0 / 30);
    ASSERT_NE(p, nullptr);
    run.m_disposeOnDone = &p;
    ProcessSetCallbacks(p, Child::data, Child::done, &run);
    ASSERT_EQ(SetEventLoopTimerNextFireTime(p->timer, 0), noErr);
    p->pollBudgetUs = 600'000'000;
    std::size_t mostLinesAhead = 0;
    EXPECT_TRUE(RunEventLoopUntil(
        [&] {
            if (p) {
                std::string_view ahead = ProcessPendingText(p);
                mostLinesAhead
                    = std::max<std::size_t>(mostLinesAhead, std::count(ahead.begin(), ahead.end(), '\n'));
            }
            return run.m_dones > 0;
        },
        kGenerous));
    EXPECT_EQ(run.m_pieces.size(), 300000u);
    EXPECT_GE(mostLinesAhead, 2u);
    if (p)
        ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, AChildNeedNotWaitForTheFirstPollToWriteMoreThanTheTerminalHolds)
{
    // The first poll is an hour away; the child says when its 200 KB have all been taken.
    TempDir dir;
    std::string written = dir.path() + "/written";
    Child run;
    ProcessPtr p = ProcessLaunch(
        CommandLineOf({ "/bin/sh", "-c", "seq 1 40000 | head -c 200000; : > \"$0\"; sleep 60", written }),
        true, 3600);
    ASSERT_NE(p, nullptr);
    ProcessSetCallbacks(p, Child::data, Child::done, &run);
    ASSERT_EQ(SetEventLoopTimerNextFireTime(p->timer, 3600), noErr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGenerous);
    while (!std::filesystem::exists(written) && std::chrono::steady_clock::now() < deadline)
        RunCurrentEventLoop(0.01);
    EXPECT_TRUE(std::filesystem::exists(written)) << "the child waited with its output";
    EXPECT_TRUE(run.m_pieces.empty()) << "delivered before the first poll";
    p->pollBudgetUs = 600'000'000;
    ProcessPoll(p);
    ASSERT_FALSE(run.m_pieces.empty());
    EXPECT_EQ(run.m_pieces.front(), "1");
    EXPECT_GE(run.m_pieces.size(), 30000u);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, TheEndIsReportedWhenTheTerminalHangsUpNotAtTheNextTick)
{
    Child run;
    ProcessPtr p = ProcessLaunch(CommandLineOf({ "/bin/sh", "-c", "echo one; exit 4" }), true, 3600);
    ASSERT_NE(p, nullptr);
    run.m_disposeOnDone = &p;
    ProcessSetCallbacks(p, Child::data, Child::done, &run);
    ASSERT_EQ(SetEventLoopTimerNextFireTime(p->timer, 3600), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return run.m_dones > 0; }, kGenerous));
    EXPECT_THAT(run.m_pieces, ElementsAre("one"));
    EXPECT_EQ(run.m_status, 4 << 8);
    if (p)
        ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, AChildAwayFromItsTerminalCostsNoBusyLoop)
{
    // While nobody holds the terminal, poll would report the hang-up at once, over and over;
    // the runner must not keep asking. The child comes back to its terminal and is heard.
    rusage before {}, after {};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    Child run;
    ProcessPtr p = ProcessLaunch(CommandLineOf({ "/bin/sh", "-c",
                                     "echo before; exec >/dev/null 2>&1; sleep 1; echo after >/dev/tty" }),
        true, 1.0 / 30);
    ASSERT_NE(p, nullptr);
    run.m_disposeOnDone = &p;
    ProcessSetCallbacks(p, Child::data, Child::done, &run);
    ASSERT_EQ(SetEventLoopTimerNextFireTime(p->timer, 1.0 / 30), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return run.m_dones > 0; }, kGenerous));
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime)
        - seconds(before.ru_stime);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_THAT(run.m_pieces, ElementsAre("before", "after"));
    EXPECT_LT(cpu, wall / 2) << "the loop kept running while the child was away";
    if (p)
        ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, PollingWhileRunningReachesTheDoneReport)
{
    // A caller without a timer polls while ProcessRunning holds; a child gone with its
    // lines unread must still get its done report that way.
    Child run;
    ProcessPtr p = launch("/usr/bin/seq 1 6 ", run);
    ASSERT_TRUE(WaitForExit(p));
    int polls = 0;
    do
        ProcessPoll(p);
    while (ProcessRunning(p) && ++polls < 1000);
    EXPECT_EQ(run.m_pieces.size(), 6u);
    EXPECT_EQ(run.m_dones, 1);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, AProgramThatCannotRunSaysFailedAndEndsWith127)
{
    for (const char* command : { "", "   ", "/nonexistent/program --flag " }) {
        int status = 0;
        EXPECT_THAT(linesOf(command, &status), ElementsAre("Failed!")) << command;
        EXPECT_EQ(status, 32512) << command;
    }
}

TEST_F(ProcessRunnerTest, PromptLeftWithoutALineEndIsRecognised)
{
    const std::string child = CommandLineOf({ "/bin/sh", "-c", "printf 'Password: '; read x; echo got $x" });
    {
        Child run;
        run.m_answerPrompt = "secret";
        ProcessPtr p = launch(child, run);
        ProcessSetPrompt(p, "Password: ", Child::prompt);
        ASSERT_TRUE(pollUntilDone(p, run));
        EXPECT_EQ(run.m_prompts, 1);
        EXPECT_THAT(run.m_pieces, ElementsAre("got secret")); // a pipe: the answer is not echoed
        ProcessDispose(p);
    }
    {
        // Without a prompt procedure the prompt text goes to the data callback.
        Child run;
        ProcessPtr p = launch(child, run);
        ProcessSetPrompt(p, "Password: ", nullptr);
        ASSERT_TRUE(pollUntil(p, run, [&] { return !run.m_pieces.empty(); }));
        EXPECT_THAT(run.m_pieces, ElementsAre("Password: "));
        EXPECT_TRUE(ProcessPendingText(p).empty());
        ProcessWriteLn(p, "x");
        ASSERT_TRUE(pollUntilDone(p, run));
        EXPECT_THAT(run.m_pieces, ElementsAre("Password: ", "got x"));
        ProcessDispose(p);
    }
    {
        // Prompt text followed by anything else is not the prompt.
        Child run;
        ProcessPtr p = launch(CommandLineOf({ "/usr/bin/printf", "Password: x" }), run);
        ProcessSetPrompt(p, "Password: ", Child::prompt);
        ASSERT_TRUE(pollUntilDone(p, run));
        EXPECT_EQ(run.m_prompts, 0);
        EXPECT_THAT(run.m_pieces, ElementsAre("Password: x"));
        ProcessDispose(p);
    }
}

TEST_F(ProcessRunnerTest, WithoutLineBufferingChunksArriveRawAndNoPromptMatches)
{
    Child run;
    ProcessPtr p = launch(CommandLineOf({ "/usr/bin/printf", "abc\\ndef" }), run);
    ProcessSetLineBuffering(p, false);
    ProcessSetPrompt(p, "abc\r\ndef", Child::prompt);
    ASSERT_TRUE(pollUntilDone(p, run));
    std::string all;
    for (const auto& chunk : run.m_pieces) {
        EXPECT_FALSE(chunk.empty());
        all += chunk;
    }
    EXPECT_EQ(all, "abc\r\ndef");
    EXPECT_EQ(run.m_prompts, 0);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, FloodAndEndlessLineArriveWhole)
{
    Child run;
    ProcessPtr p = launch("/usr/bin/seq 1 200000 ", run);
    ASSERT_TRUE(pollUntilDone(p, run));
    ASSERT_EQ(run.m_pieces.size(), 200000u);
    EXPECT_EQ(run.m_pieces.front(), "1");
    EXPECT_EQ(run.m_pieces[99999], "100000");
    EXPECT_EQ(run.m_pieces.back(), "200000");
    ProcessDispose(p);

    std::vector<std::string> lines
        = linesOf(CommandLineOf({ "/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x" }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(3000000, 'x'));
}

TEST_F(ProcessRunnerTest, TerminateReportsAtOnceAndEndsTheWholeGroup)
{
    Child run;
    ProcessPtr p = launch(CommandLineOf({ "/bin/sh", "-c", "sleep 60 & sleep 60; wait" }), run);
    pid_t group = p->pid;
    ProcessPoll(p);
    ProcessTerminate(p);
    EXPECT_EQ(run.m_dones, 1);
    EXPECT_TRUE(run.m_aborted);
    EXPECT_EQ(run.m_status, 0);
    EXPECT_FALSE(ProcessRunning(p));
    EXPECT_EQ(p->timer, nullptr);
    ProcessPoll(p);
    ProcessTerminate(p);
    EXPECT_EQ(run.m_dones, 1);
    ProcessDispose(p);
    EXPECT_TRUE(RunEventLoopUntil([&] { return ProcessReaperPending() == 0; }, kGenerous));
    EXPECT_TRUE(GroupEventuallyGone(group)) << "members of the child's group survived";
}

TEST_F(ProcessRunnerTest, AChildThatIgnoresTheSignalsIsKilledAfterTheGrace)
{
    Child run;
    ProcessPtr p = launch(
        CommandLineOf({ "/bin/sh", "-c", "trap '' ABRT SEGV HUP; echo ready; while :; do sleep 0.05; done" }),
        run);
    pid_t group = p->pid;
    ASSERT_TRUE(pollUntil(p, run, [&] { return !run.m_pieces.empty(); }));
    ProcessTerminate(p);
    EXPECT_EQ(run.m_dones, 1);
    EXPECT_TRUE(run.m_aborted);
    ProcessDispose(p);
    EXPECT_EQ(kill(-group, 0), 0) << "still alive inside the grace period";
    EXPECT_TRUE(RunEventLoopUntil([&] { return ProcessReaperPending() == 0; }, kGenerous));
    EXPECT_TRUE(GroupEventuallyGone(group));
}

TEST_F(ProcessRunnerTest, DisposingARunningChildTerminatesAndReapsIt)
{
    Child run;
    ProcessPtr p = launch("/bin/sleep 60 ", run);
    ProcessSetCallbacks(p, nullptr, nullptr, nullptr);
    ProcessDispose(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(run.m_dones, 0);
    // The fixture checks that the reaper collected it.
}

TEST_F(ProcessRunnerTest, WritingToAnEndedOrStuckChildReturns)
{
    Child run;
    ProcessPtr p = launch("/bin/true ", run);
    ASSERT_TRUE(pollUntilDone(p, run));
    // EPIPE, and no SIGPIPE death.
    for (Result<std::size_t> written : { ProcessWrite(p, "nobody reads this"), ProcessWriteLn(p, "again") }) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), EPIPE);
        EXPECT_EQ(written.error().message(), std::strerror(EPIPE));
    }
    ProcessDispose(p);
    EXPECT_EQ(ProcessWrite(p, "no record").error().code(), EBADF);

    // A child that never reads: the write gives up once the pipe stays full, and says how
    // much went; once nothing more goes, that is an error of its own.
    Child stuck;
    p = launch("/bin/sleep 60 ", stuck);
    std::string big(1 << 20, 'z');
    Result<std::size_t> written = ProcessWrite(p, big);
    ASSERT_TRUE(written);
    EXPECT_GT(*written, 0u);
    EXPECT_LT(*written, big.size());
    Result<std::size_t> more = ProcessWrite(p, "more");
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().code(), EAGAIN);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, ChildInheritsOnlyItsOwnPipeAndTerminal)
{
    Child first;
    ProcessPtr other = launch("/bin/sleep 60 ", first);
    Child run;
    ProcessPtr p = launch(
        CommandLineOf({ "/usr/bin/find", "/proc/self/fd", "-mindepth", "1", "-printf", "%f %l\\n" }), run);
    struct stat own {
    }, others {};
    fstat(p->inputFD, &own);
    fstat(other->inputFD, &others);
    ASSERT_TRUE(pollUntilDone(p, run));
    std::string ownPipe = "pipe:[" + std::to_string(own.st_ino) + "]";
    std::string otherPipe = "pipe:[" + std::to_string(others.st_ino) + "]";
    int ownPipeFds = 0;
    for (const auto& line : run.m_pieces) {
        EXPECT_EQ(line.find("ptmx"), std::string::npos) << line;
        EXPECT_NE(line.substr(line.find(' ') + 1), otherPipe) << line;
        if (line.substr(line.find(' ') + 1) == ownPipe) {
            ++ownPipeFds;
            EXPECT_EQ(line, "0 " + ownPipe);
        }
    }
    EXPECT_EQ(ownPipeFds, 1) << testing::PrintToString(run.m_pieces);
    ProcessDispose(p);
    ProcessDispose(other);
}

TEST_F(ProcessRunnerTest, DescriptorsThisProcessInheritedStayHere)
{
    // What a parent of ours left open without close-on-exec, low or high: the child gets
    // its standard input, its terminal, and nothing else.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    int high = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096)) - 1;
    ASSERT_GT(high, fds[1]);
    ASSERT_EQ(dup2(fds[1], high), high);
    struct stat inherited { };
    fstat(fds[0], &inherited);
    std::string target = "pipe:[" + std::to_string(inherited.st_ino) + "]";

    std::vector<std::string> lines = linesOf(
        CommandLineOf({ "/usr/bin/find", "/proc/self/fd", "-mindepth", "1", "-printf", "%f %l\\n" }));
    close(fds[0]);
    close(fds[1]);
    close(high);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_EQ(line.find(target), std::string::npos) << line;
    // Above 2 only find's own may show: on its working folder and on the folder it lists.
    std::string cwd = std::filesystem::current_path().string();
    int above2 = 0;
    for (const auto& line : lines) {
        std::string link = line.substr(line.find(' ') + 1);
        above2 += std::stoi(line) > 2 && link != cwd && !link.starts_with("/proc/");
    }
    EXPECT_EQ(above2, 0) << testing::PrintToString(lines);
}

TEST_F(ProcessRunnerTest, ChildStartsWithDefaultSignalsAndAnEmptyMask)
{
    struct sigaction ignore {
    }, oldInt {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    std::vector<std::string> lines
        = linesOf(CommandLineOf({ "/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status" }));

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    EXPECT_THAT(lines, ElementsAre("SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"));
}

TEST_F(ProcessRunnerTest, ChildNeverDumpsACore)
{
    // Allow core files as far as the machine does, so only the runner can take them away
    // from the child.
    rlimit saved {};
    getrlimit(RLIMIT_CORE, &saved);
    if (saved.rlim_max == 0)
        GTEST_SKIP() << "this machine allows no core files at all";
    rlimit open = saved;
    open.rlim_cur = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &open), 0);
    std::vector<std::string> lines = linesOf(CommandLineOf({ "/bin/sh", "-c", "ulimit -c; ulimit -H -c" }));
    setrlimit(RLIMIT_CORE, &saved);
    EXPECT_THAT(lines, ElementsAre("0", "0"));
}

TEST_F(ProcessRunnerTest, BundleProgramsRunInTheirMacOSFolder)
{
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("kiln-bundle-" + std::to_string(getpid()));
    fs::path macos = root / "X.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    std::ofstream(macos / "where") << "#!/bin/sh\npwd\n";
    fs::permissions(macos / "where", fs::perms::owner_all);
    fs::path saved = fs::current_path();

    EXPECT_THAT(
        linesOf(fs::canonical(macos / "where").string() + " "), ElementsAre(fs::canonical(macos).string()));
    // A relative path of exactly "Contents/MacOS" is not inside a bundle folder.
    fs::current_path(root / "X.app");
    EXPECT_THAT(linesOf("Contents/MacOS/where "), ElementsAre(fs::canonical(root / "X.app").string()));
    fs::current_path(saved);
    fs::remove_all(root);
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheChildExactly)
{
    EXPECT_THAT(linesOf("/usr/bin/printf [%s]\\\\n \"a b\" \"\" 'q' \"x\\\"y\\\\z\" "),
        ElementsAre("[a b]", "[]", "['q']", "[x\"y\\z]"));
    // Argument zero is the program's name only.
    EXPECT_THAT(linesOf(CommandLineOf({ "/bin/sh", "-c", "echo $0" })), ElementsAre("sh"));
    // Past 32,766 bytes the line still splits; the child gets the whole argument.
    std::string big(40000, 'y');
    EXPECT_THAT(linesOf(CommandLineOf({ "/bin/sh", "-c", "printf %s \"$1\" | wc -c", "sh", big })),
        ElementsAre("40000"));
}

TEST_F(ProcessRunnerTest, RunEndsWhenSomethingElseKeepsTheTerminalOpen)
{
    Child run;
    ProcessPtr p = launch(CommandLineOf({ "/bin/sh", "-c", "trap '' HUP; echo first; sleep 60 &" }), run);
    pid_t group = p->pid;
    ASSERT_TRUE(pollUntilDone(p, run));
    EXPECT_EQ(kill(-group, 0), 0) << "nothing else held the terminal";
    EXPECT_THAT(run.m_pieces, ElementsAre("first"));
    EXPECT_EQ(run.m_status, 0);
    ProcessDispose(p);
    kill(-group, SIGKILL); // the background sleep is not ours to reap
}

TEST_F(ProcessRunnerTest, TheEndIsReportedInBoundedTimeWhileAGrandchildKeepsWriting)
{
    // The grandchild ignores the hang-up and writes more often than the quiet period, so
    // only the drain's hard limit ends the run.
    Child run;
    ProcessPtr p = launch(CommandLineOf({ "/bin/sh", "-c",
                              "trap '' HUP; echo first; (while :; do echo more; sleep 0.05; done) &" }),
        run);
    pid_t group = p->pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGenerous);
    while (!p->childExited && std::chrono::steady_clock::now() < deadline)
        ProcessPoll(p);
    auto exited = std::chrono::steady_clock::now();
    bool reported = pollUntilDone(p, run);
    double drained = std::chrono::duration<double>(std::chrono::steady_clock::now() - exited).count();
    ::kill(-group, SIGKILL); // the writer is not ours to reap
    EXPECT_TRUE(reported);
    EXPECT_LT(drained, kGenerous / 2) << "the drain did not stop at its limit";
    EXPECT_EQ(run.m_status, 0);
    EXPECT_EQ(run.m_pieces.empty() ? "" : run.m_pieces.front(), "first");
    ProcessDispose(p);
    EXPECT_TRUE(GroupEventuallyGone(group));
}

TEST_F(ProcessRunnerTest, OutputAfterTheChildLeftItsTerminalAndCameBackIsRead)
{
    // As password prompts do: the terminal descriptors are closed, later /dev/tty is opened.
    Child run;
    ProcessPtr p = launch(CommandLineOf({ "/bin/sh", "-c",
                              "echo before; exec >/dev/null 2>&1; sleep 0.5; echo after >/dev/tty" }),
        run);
    ASSERT_TRUE(pollUntilDone(p, run));
    EXPECT_THAT(run.m_pieces, ElementsAre("before", "after"));
    EXPECT_EQ(run.m_status, 0);
    ProcessDispose(p);
}

TEST_F(ProcessRunnerTest, AClosedStandardDescriptorOfOursLeavesTheChildsIntact)
{
    for (int closed : { 0, 1, 2 }) {
        SCOPED_TRACE(closed);
        int saved = ::fcntl(closed, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved, 0);
        ::close(closed);
        Child run;
        ProcessPtr p = ProcessLaunch(
            CommandLineOf({ "/bin/sh", "-c", "read line; echo \"out $line\"; echo \"err $line\" >&2" }),
            false, 0);
        ::dup2(saved, closed);
        ::close(saved);
        ASSERT_NE(p, nullptr);
        ProcessSetCallbacks(p, Child::data, Child::done, &run);
        EXPECT_GT(p->inputFD, 2);
        EXPECT_GT(p->masterFD, 2);
        ProcessWriteLn(p, "typed");
        // A child whose standard input is its terminal would wait for ever: it is ended.
        if (!pollUntil(p, run, [&] { return run.m_dones > 0; }))
            ProcessTerminate(p);
        EXPECT_THAT(run.m_pieces, ElementsAre("out typed", "err typed"));
        ProcessDispose(p);
    }
}

TEST_F(ProcessRunnerTest, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    // In a child of the test, which may close its own standard descriptors; only calls
    // that are safe after a fork.
    pid_t pid = ::fork();
    if (pid == 0) {
        auto openAbove2 = [] {
            int count = 0;
            for (int fd = 3; fd < 1024; ++fd)
                count += ::fcntl(fd, F_GETFD) >= 0;
            return count;
        };
        ::close(0);
        ::close(1);
        int kept = ::open("/dev/null", O_RDONLY); // lands on 0
        ::close(2);
        int before = openAbove2();
        EnsureStandardDescriptorsOpen();
        struct stat null { };
        if (kept != 0 || ::stat("/dev/null", &null) != 0)
            ::_exit(2);
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat opened { };
            if (::fstat(fd, &opened) != 0 || opened.st_rdev != null.st_rdev)
                ::_exit(10 + fd);
        }
        ::_exit(openAbove2() == before ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + n: descriptor n is not /dev/null; 3: another was opened";
}

TEST_F(ProcessRunnerTest, FailedPipeOrForkRefusesTheLaunchCleanly)
{
    auto lowestFreeFds = [] {
        int a = dup(0), b = dup(0);
        close(a);
        close(b);
        return std::pair { a, b };
    };
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    struct Case {
        bool roomForThePipe;
        const char* line;
    };
    for (auto c : { Case { false, "can't pipe 24\n" }, Case { true, "can't fork 24\n" } }) {
        testing::internal::CaptureStdout();
        int fds = OpenFdCount();
        auto [first, second] = lowestFreeFds();
        rlimit tight = saved;
        tight.rlim_cur = c.roomForThePipe ? second + 1 : first;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        ProcessPtr p = ProcessLaunch("/bin/true ", true, 0.1);
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(OpenFdCount(), fds);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(out, c.line);
        if (p)
            ProcessDispose(p);
    }
}

TEST_F(ProcessRunnerTest, NullHandlesAndNullTimerDataAreHarmless)
{
    ProcessPtr none = nullptr;
    ProcessPoll(none);
    ProcessTerminate(none);
    ProcessSetCallbacks(none, Child::data, Child::done, nullptr);
    EXPECT_FALSE(ProcessRunning(none));
    ProcessDispose(none);
    testing::internal::CaptureStdout();
    DoProcessTimer(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timer with nil userData!!! *********\n");
}

TEST_F(ProcessRunnerTest, SetNoBlockReportsFailure)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(SetNoBlock(fds[0]), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(SetNoBlock(fds[0]), -1);
}

} // namespace
