#include "platform/loop/EventLoopTimer.h"

#include <gtest/gtest.h>

#include <glib.h>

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
    constexpr double kInterval = 1.0 / 30.0;
    constexpr int kTicks = 45;
    Ticks ticks;
    gint64 installed = g_get_monotonic_time();
    ASSERT_EQ(
        InstallEventLoopTimer(GetMainEventLoop(), kInterval, kInterval, recordTick, &ticks, &ticks.m_timer),
        noErr);
    ASSERT_TRUE(RunEventLoopUntil([&] { return ticks.m_times.size() >= kTicks; }, 30.0));
    EXPECT_EQ(RemoveEventLoopTimer(ticks.m_timer), noErr);

    // Tick k is due at installed + (k + 1) * interval. A timer never fires early, so an
    // offset well below zero means ticks were rounded to whole milliseconds; offsets that
    // keep growing mean each tick was scheduled from "now". After a stall the timer skips
    // missed ticks, which shows as an offset of about minus one interval.
    constexpr double kIntervalUs = kInterval * 1e6;
    int skipped = 0;
    std::vector<double> offsetsMs;
    for (std::size_t k = 0; k < ticks.m_times.size(); ++k) {
        double offset = double(ticks.m_times[k] - installed) - double(k + 1 + skipped) * kIntervalUs;
        while (offset < -kIntervalUs / 2) {
            ++skipped;
            offset += kIntervalUs;
        }
        offsetsMs.push_back(offset / 1000.0);
    }
    for (std::size_t k = 0; k < offsetsMs.size(); ++k)
        EXPECT_GE(offsetsMs[k], -1.0) << "tick " << k << " fired early";
    double lateTail = *std::min_element(offsetsMs.end() - 10, offsetsMs.end());
    EXPECT_LT(lateTail, 12.0) << "the schedule drifted";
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
    EXPECT_TRUE(RunEventLoopUntil([&] { return ticks.m_times.size() >= 3; }, 10.0));
    // Fires are scheduled from their due times, so a late first fire makes the gap to the
    // third one shorter; only "never before it is due" holds on a loaded machine.
    EXPECT_GE(ticks.m_times[0] - start, 50000);
    EXPECT_GE(ticks.m_times[2] - start, 50000 + 2 * 20000);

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

TEST_F(EventLoopTimerTest, InstallRefusesMissingHandler)
{
    EventLoopTimerRef timer = reinterpret_cast<EventLoopTimerRef>(1);
    EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.0, nullptr, nullptr, &timer), paramErr);
    EXPECT_EQ(timer, nullptr);
}

} // namespace
