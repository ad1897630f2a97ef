#include "platform/loop/EventLoopTimer.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

struct Ticks {
    std::vector<gint64> m_times;
    std::size_t m_wanted = 0;
    EventLoopTimerRef m_timer = nullptr;
};

void recordTick(EventLoopTimerRef, void* userData)
{
    static_cast<Ticks*>(userData)->m_times.push_back(g_get_monotonic_time());
}

class EventLoopTimerTest : public testing::Test {
protected:
    void SetUp() override { m_timersBefore = LiveEventLoopTimerCount(); }
    void TearDown() override { EXPECT_EQ(LiveEventLoopTimerCount(), m_timersBefore); }
    std::size_t m_timersBefore = 0;
};

TEST_F(EventLoopTimerTest, RepeatingTimerKeepsItsScheduleWithoutDrift)
{
    // The polling interval. A drifting timer loses most of a millisecond a tick to the
    // loop's whole-millisecond wake-ups; few enough ticks that its lag cannot wrap round to
    // a whole interval, which would hide it.
    constexpr double kInterval = 1.0 / 30.0;
    constexpr int kTicks = 30;
    Ticks ticks;
    gint64 installed = g_get_monotonic_time();
    ASSERT_EQ(
        InstallEventLoopTimer(GetMainEventLoop(), kInterval, kInterval, recordTick, &ticks, &ticks.m_timer),
        noErr);
    ASSERT_TRUE(RunEventLoopUntil([&] { return ticks.m_times.size() >= kTicks; }, 30.0));
    EXPECT_EQ(RemoveEventLoopTimer(ticks.m_timer), noErr);

    // The k-th fire is due no earlier than installed + (k + 1) * interval (a stall makes the
    // timer skip ticks, which only makes later fires later), and a timer never fires early.
    constexpr double kIntervalUs = kInterval * 1e6;
    for (std::size_t k = 0; k < ticks.m_times.size(); ++k)
        EXPECT_GE(double(ticks.m_times[k] - installed), double(k + 1) * kIntervalUs - 1000.0)
            << "tick " << k << " fired early";

    // Scheduled from their due times, the fires stay on the grid installed + n * interval:
    // each is late by its own latency only (the loop wakes in whole milliseconds, a busy
    // machine adds more), and that lateness does not add up. A timer that schedules each
    // fire from "now" carries every latency into all later fires, so after twenty ticks
    // even the least late of them lags by over ten milliseconds. The least lateness over the
    // last third is judged: one prompt wake-up among fifteen is enough, however loaded the
    // machine is.
    double leastLateUs = kIntervalUs;
    for (std::size_t k = ticks.m_times.size() * 2 / 3; k < ticks.m_times.size(); ++k)
        leastLateUs = std::min(leastLateUs, std::fmod(double(ticks.m_times[k] - installed), kIntervalUs));
    EXPECT_LT(leastLateUs, 5000.0) << "the schedule drifted";
}

TEST_F(EventLoopTimerTest, OneShotFiresOnceThenStaysDormantUntilRearmed)
{
    Ticks ticks;
    ASSERT_EQ(
        InstallEventLoopTimer(GetCurrentEventLoop(), 0.0, 0.0, recordTick, &ticks, &ticks.m_timer), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return ticks.m_times.size() == 1; }, 10.0));
    RunCurrentEventLoop(0.1);
    EXPECT_EQ(ticks.m_times.size(), 1u);

    EXPECT_EQ(SetEventLoopTimerNextFireTime(ticks.m_timer, 0.01), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return ticks.m_times.size() == 2; }, 10.0));

    EXPECT_EQ(RemoveEventLoopTimer(ticks.m_timer), noErr);
    EXPECT_EQ(RemoveEventLoopTimer(ticks.m_timer), paramErr);
    EXPECT_EQ(SetEventLoopTimerNextFireTime(ticks.m_timer, 0.0), paramErr);
    EXPECT_EQ(RemoveEventLoopTimer(nullptr), paramErr);
}

TEST_F(EventLoopTimerTest, HandlerMayRemoveOrRearmItsOwnTimer)
{
    struct Self {
        int m_fired = 0;
        bool m_rearm = false;
    };
    auto handler = [](EventLoopTimerRef timer, void* userData) {
        auto* self = static_cast<Self*>(userData);
        ++self->m_fired;
        if (self->m_rearm && self->m_fired < 3)
            SetEventLoopTimerNextFireTime(timer, 0.0);
        else
            RemoveEventLoopTimer(timer);
    };

    Self removing;
    EventLoopTimerRef timer = nullptr;
    ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.001, handler, &removing, &timer), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return removing.m_fired > 0; }, 10.0));
    RunCurrentEventLoop(0.05);
    EXPECT_EQ(removing.m_fired, 1);

    // A one-shot re-armed from its handler fires again; the re-arm wins over dormancy.
    Self rearming { 0, true };
    ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.0, handler, &rearming, &timer), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return rearming.m_fired == 3; }, 10.0));
    RunCurrentEventLoop(0.05);
    EXPECT_EQ(rearming.m_fired, 3);
}

TEST_F(EventLoopTimerTest, NextFireTimeMovesTheFirstFireAndKeepsTheInterval)
{
    Ticks ticks;
    gint64 start = g_get_monotonic_time();
    ASSERT_EQ(
        InstallEventLoopTimer(GetMainEventLoop(), 60.0, 0.02, recordTick, &ticks, &ticks.m_timer), noErr);
    EXPECT_EQ(SetEventLoopTimerNextFireTime(ticks.m_timer, 0.05), noErr);
    ASSERT_TRUE(RunEventLoopUntil([&] { return ticks.m_times.size() >= 3; }, 10.0));
    EXPECT_GE(ticks.m_times[0] - start, 50000);
    // Later ticks keep to the schedule set by the move, however late the first one ran.
    EXPECT_GE(ticks.m_times[2] - start, 50000 + 40000);

    // Forever leaves the timer installed but silent.
    EXPECT_EQ(SetEventLoopTimerNextFireTime(ticks.m_timer, kEventDurationForever), noErr);
    std::size_t count = ticks.m_times.size();
    RunCurrentEventLoop(0.1);
    EXPECT_EQ(ticks.m_times.size(), count);
    EXPECT_EQ(RemoveEventLoopTimer(ticks.m_timer), noErr);
}

TEST_F(EventLoopTimerTest, CurrentLoopOfAThreadIsItsOwnContext)
{
    std::thread::id firedOn;
    std::thread worker([&] {
        // Without a context pushed, the thread has a loop of its own too, never the main one.
        EventLoopRef own = GetCurrentEventLoop();
        EXPECT_NE(own, GetMainEventLoop());
        EXPECT_EQ(GetCurrentEventLoop(), own);
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        EXPECT_NE(GetCurrentEventLoop(), GetMainEventLoop());
        EXPECT_FALSE(IsMainThread());
        EventLoopTimerRef timer = nullptr;
        InstallEventLoopTimer(
            GetCurrentEventLoop(), 0.0, 0.0,
            [](EventLoopTimerRef t, void* userData) {
                *static_cast<std::thread::id*>(userData) = std::this_thread::get_id();
                RemoveEventLoopTimer(t);
            },
            &firedOn, &timer);
        EXPECT_TRUE(RunEventLoopUntil([&] { return firedOn != std::thread::id(); }, 10.0));
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    std::thread::id workerId = worker.get_id();
    worker.join();
    EXPECT_EQ(firedOn, workerId);
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(GetCurrentEventLoop(), GetMainEventLoop());
}

TEST_F(EventLoopTimerTest, RunApplicationEventLoopReturnsAfterQuit)
{
    EventLoopTimerRef timer = nullptr;
    InstallEventLoopTimer(
        GetMainEventLoop(), 0.01, 0.0,
        [](EventLoopTimerRef t, void*) {
            RemoveEventLoopTimer(t);
            QuitApplicationEventLoop();
        },
        nullptr, &timer);
    RunApplicationEventLoop();
    EXPECT_EQ(RemoveEventLoopTimer(timer), paramErr);
}

TEST_F(EventLoopTimerTest, RunCurrentEventLoopEndsAtAQuitAndRunsUntilOneForever)
{
    for (EventTimerInterval seconds : { kEventDurationForever, 60.0 }) {
        SCOPED_TRACE(seconds);
        static int s_fired = 0;
        s_fired = 0;
        EventLoopTimerRef timer = nullptr;
        InstallEventLoopTimer(
            GetCurrentEventLoop(), 0.05, 0.0,
            [](EventLoopTimerRef t, void*) {
                ++s_fired;
                RemoveEventLoopTimer(t);
                QuitApplicationEventLoop();
            },
            nullptr, &timer);
        auto start = std::chrono::steady_clock::now();
        RunCurrentEventLoop(seconds);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(s_fired, 1) << "returned before the quit";
        EXPECT_LT(took, 30.0) << "the quit did not end the run";
        if (s_fired == 0)
            RemoveEventLoopTimer(timer);
    }
}

TEST_F(EventLoopTimerTest, HugeDelaysMeanPracticallyNever)
{
    // Past about 9.2e12 s the microsecond conversion overflowed, and such a timer fired
    // about a million times a second.
    for (double huge : { std::numeric_limits<double>::max(), 1e13, 9.3e12, 1e10 }) {
        SCOPED_TRACE(huge);
        Ticks first, moved, repeating;
        ASSERT_EQ(
            InstallEventLoopTimer(GetMainEventLoop(), huge, 0.0, recordTick, &first, &first.m_timer), noErr);
        ASSERT_EQ(
            InstallEventLoopTimer(GetMainEventLoop(), 60.0, 0.0, recordTick, &moved, &moved.m_timer), noErr);
        EXPECT_EQ(SetEventLoopTimerNextFireTime(moved.m_timer, huge), noErr);
        ASSERT_EQ(
            InstallEventLoopTimer(GetMainEventLoop(), 0.0, huge, recordTick, &repeating, &repeating.m_timer),
            noErr);
        RunCurrentEventLoop(0.2);
        EXPECT_EQ(first.m_times.size(), 0u);
        EXPECT_EQ(moved.m_times.size(), 0u);
        EXPECT_EQ(repeating.m_times.size(), 1u) << "the first fire comes, the next practically never";
        for (Ticks* t : { &first, &moved, &repeating })
            EXPECT_EQ(RemoveEventLoopTimer(t->m_timer), noErr);
    }
}

TEST_F(EventLoopTimerTest, HugeTimeoutsMeanPracticallyNever)
{
    // Past about 9.2e12 s the microsecond conversion overflowed, and the wait ended at once.
    for (double huge : { std::numeric_limits<double>::max(), 1e13, 9.3e12, 1e10 }) {
        SCOPED_TRACE(huge);
        Ticks ticks;
        ASSERT_EQ(
            InstallEventLoopTimer(GetMainEventLoop(), 0.05, 0.0, recordTick, &ticks, &ticks.m_timer), noErr);
        EXPECT_TRUE(RunEventLoopUntil([&] { return !ticks.m_times.empty(); }, huge));
        EXPECT_EQ(RemoveEventLoopTimer(ticks.m_timer), noErr);
    }
}

TEST_F(EventLoopTimerTest, InstallRefusesMissingHandler)
{
    EventLoopTimerRef timer = reinterpret_cast<EventLoopTimerRef>(1);
    EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.0, nullptr, nullptr, &timer), paramErr);
    EXPECT_EQ(timer, nullptr);
}

// A window paints from a source of its own (GTK's frame clock, at G_PRIORITY_HIGH_IDLE + 20)
// and does idle work below that. A timer whose handler outlasts its interval must still
// leave them their turns: the ticks it missed are skipped, not fired back to back.
TEST_F(EventLoopTimerTest, ATimerWhoseHandlerOutlastsItsIntervalLeavesTheLoopToPaintAndIdle)
{
    for (int otherPriority : { G_PRIORITY_HIGH_IDLE + 20, G_PRIORITY_DEFAULT_IDLE }) {
        SCOPED_TRACE(otherPriority);
        int fired = 0;
        auto slow = [](EventLoopTimerRef, void* count) {
            ++*static_cast<int*>(count);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        };
        EventLoopTimerRef timer = nullptr;
        ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.005, slow, &fired, &timer), noErr);
        int other = 0;
        guint source = g_timeout_add_full(
            otherPriority, 1,
            [](gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return G_SOURCE_CONTINUE;
            },
            &other, nullptr);
        EXPECT_TRUE(RunEventLoopUntil([&] { return other >= 3 && fired >= 3; }, 30.0))
            << "the timer fired " << fired << " times, the other source " << other;
        g_source_remove(source);
        EXPECT_EQ(RemoveEventLoopTimer(timer), noErr);
    }
}

} // namespace
