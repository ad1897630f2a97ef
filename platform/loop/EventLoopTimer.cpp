#include "platform/loop/EventLoopTimer.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

struct OpaqueEventLoopTimerRef {
    GSource m_source; // first: the timer is the source GLib allocated
    EventLoopTimerProcPtr m_handler;
    void* m_userData;
    double m_intervalUs;
    double m_dueUs; // exact due time; the ready time is this rounded to whole µs
    bool m_inHandler;
    bool m_rearmedInHandler;
};

namespace {

struct Registry {
    std::mutex m_mutex;
    std::unordered_set<const void*> m_timers;
};

Registry& registry()
{
    static Registry* s_registry = new Registry; // never destroyed: timers may outlive static teardown
    return *s_registry;
}

bool isLive(EventLoopTimerRef timer)
{
    auto& r = registry();
    std::lock_guard lock(r.m_mutex);
    return timer && r.m_timers.count(timer);
}

void setDue(EventLoopTimerRef timer, double dueUs)
{
    timer->m_dueUs = dueUs;
    g_source_set_ready_time(&timer->m_source, static_cast<gint64>(std::ceil(dueUs)));
}

gboolean dispatchTimer(GSource* source, GSourceFunc, gpointer)
{
    auto* timer = reinterpret_cast<EventLoopTimerRef>(source);
    timer->m_inHandler = true;
    timer->m_rearmedInHandler = false;
    // GLib holds its own reference during dispatch, so the memory outlives a removal
    // made by the handler; the destroyed flag tells us it happened.
    timer->m_handler(timer, timer->m_userData);
    if (g_source_is_destroyed(source))
        return G_SOURCE_REMOVE;
    timer->m_inHandler = false;
    if (timer->m_rearmedInHandler)
        return G_SOURCE_CONTINUE;
    if (timer->m_intervalUs <= 0) {
        g_source_set_ready_time(source, -1);
        return G_SOURCE_CONTINUE;
    }
    double next = timer->m_dueUs + timer->m_intervalUs;
    // After a stall, skip the missed ticks rather than firing them back to back. The clock
    // is read now: the time the loop cached when this pass began would not count a slow
    // handler, and a timer whose handler outlasts its interval would never let go.
    double now = static_cast<double>(g_get_monotonic_time());
    if (next <= now)
        next += std::ceil((now - next) / timer->m_intervalUs) * timer->m_intervalUs;
    setDue(timer, next);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs s_timerFuncs = { nullptr, nullptr, dispatchTimer, nullptr, nullptr, nullptr };

// About 31 years: longer delays and intervals mean "practically never", and clamping
// them keeps every due time well inside the 64-bit microsecond clock.
constexpr double kLongestDelaySeconds = 1e9;

double secondsToUs(EventTimerInterval seconds)
{
    return std::min(seconds, kLongestDelaySeconds) * 1e6;
}

} // namespace

OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval firstFireDelay,
    EventTimerInterval interval, EventLoopTimerProcPtr handler, void* userData, EventLoopTimerRef* outTimer)
{
    if (outTimer)
        *outTimer = nullptr;
    if (!handler || !std::isfinite(interval) || std::isnan(firstFireDelay))
        return paramErr;
    GSource* source = g_source_new(&s_timerFuncs, sizeof(OpaqueEventLoopTimerRef));
    auto* timer = reinterpret_cast<EventLoopTimerRef>(source);
    timer->m_handler = handler;
    timer->m_userData = userData;
    timer->m_intervalUs = interval > 0 ? secondsToUs(interval) : 0;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, "EventLoopTimer");
    if (firstFireDelay < 0 || std::isinf(firstFireDelay))
        g_source_set_ready_time(source, -1);
    else
        setDue(timer, static_cast<double>(g_get_monotonic_time()) + secondsToUs(firstFireDelay));
    {
        auto& r = registry();
        std::lock_guard lock(r.m_mutex);
        r.m_timers.insert(timer);
    }
    g_source_attach(source, EventLoopContext(loop));
    if (outTimer)
        *outTimer = timer;
    return noErr;
}

OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer)
{
    {
        auto& r = registry();
        std::lock_guard lock(r.m_mutex);
        if (!timer || !r.m_timers.erase(timer))
            return paramErr;
    }
    g_source_destroy(&timer->m_source);
    g_source_unref(&timer->m_source);
    return noErr;
}

OSStatus SetEventLoopTimerNextFireTime(EventLoopTimerRef timer, EventTimerInterval nextFire)
{
    if (!isLive(timer) || std::isnan(nextFire))
        return paramErr;
    if (timer->m_inHandler)
        timer->m_rearmedInHandler = true;
    if (nextFire < 0 || std::isinf(nextFire))
        g_source_set_ready_time(&timer->m_source, -1);
    else
        setDue(timer, static_cast<double>(g_get_monotonic_time()) + secondsToUs(nextFire));
    return noErr;
}

std::size_t LiveEventLoopTimerCount()
{
    auto& r = registry();
    std::lock_guard lock(r.m_mutex);
    return r.m_timers.size();
}

EventTimerInterval EventLoopTimerNextFireDelay(EventLoopTimerRef timer)
{
    if (!isLive(timer))
        return kEventDurationForever;
    gint64 ready = g_source_get_ready_time(&timer->m_source);
    if (ready < 0)
        return kEventDurationForever;
    return std::max(0.0, static_cast<double>(ready - g_get_monotonic_time()) / 1e6);
}
