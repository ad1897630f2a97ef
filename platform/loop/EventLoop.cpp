#include "platform/loop/EventLoop.h"

#include <glib.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Loop references are the contexts themselves; nothing is allocated for them.
EventLoopRef toLoop(GMainContext* context)
{
    return reinterpret_cast<EventLoopRef>(context);
}

// Runs of RunApplicationEventLoop and RunCurrentEventLoop on this thread, innermost last.
std::vector<GMainLoop*>& runningLoops()
{
    thread_local std::vector<GMainLoop*> t_loops;
    return t_loops;
}

// The loop of a thread other than the main one that has pushed no context of its own:
// made at its first use and given up when the thread ends. The main loop is never a
// thread's current loop by default, so what a thread arms on its current loop (the
// auto-release timer) stays on that thread.
struct ThreadContext {
    GMainContext* m_context = nullptr;
    ~ThreadContext()
    {
        if (m_context)
            g_main_context_unref(std::exchange(m_context, nullptr));
    }
};

GMainContext* threadContext()
{
    thread_local ThreadContext t_context;
    if (!t_context.m_context)
        t_context.m_context = g_main_context_new();
    return t_context.m_context;
}

// Longer runs mean "until quit": the deadline would not fit the clock.
constexpr double kLongestRunSeconds = 1e9;

gboolean dispatchCallback(GSource*, GSourceFunc callback, gpointer data)
{
    return callback ? callback(data) : G_SOURCE_REMOVE;
}

GSourceFuncs s_callbackFuncs = { nullptr, nullptr, dispatchCallback, nullptr, nullptr, nullptr };

gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Runs `context` until a quit, or until `deadlineUs` (monotonic) when it is not negative.
void runUntilQuit(GMainContext* context, gint64 deadlineUs)
{
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GSource* deadline = nullptr;
    if (deadlineUs >= 0) {
        deadline = g_source_new(&s_callbackFuncs, sizeof(GSource));
        g_source_set_ready_time(deadline, deadlineUs);
        g_source_set_callback(deadline, quitLoop, loop, nullptr);
        g_source_attach(deadline, context);
    }
    runningLoops().push_back(loop);
    g_main_loop_run(loop);
    runningLoops().pop_back();
    if (deadline) {
        g_source_destroy(deadline);
        g_source_unref(deadline);
    }
    g_main_loop_unref(loop);
}

gboolean wakeUp(GSource*, GSourceFunc, gpointer)
{
    return G_SOURCE_REMOVE;
}

} // namespace

EventLoopRef GetMainEventLoop()
{
    return toLoop(g_main_context_default());
}

EventLoopRef GetCurrentEventLoop()
{
    if (GMainContext* context = g_main_context_get_thread_default())
        return toLoop(context);
    return toLoop(IsMainThread() ? g_main_context_default() : threadContext());
}

GMainContext* EventLoopContext(EventLoopRef loop)
{
    return loop ? reinterpret_cast<GMainContext*>(loop) : g_main_context_default();
}

bool IsMainThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

void RunApplicationEventLoop()
{
    runUntilQuit(g_main_context_default(), -1);
}

void QuitApplicationEventLoop()
{
    if (!runningLoops().empty())
        g_main_loop_quit(runningLoops().back());
}

void RunCurrentEventLoop(EventTimerInterval seconds)
{
    GMainContext* context = EventLoopContext(GetCurrentEventLoop());
    bool forever = seconds < 0 || std::isnan(seconds) || seconds > kLongestRunSeconds;
    runUntilQuit(context, forever ? -1 : g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6));
}

bool RunEventLoopUntil(const std::function<bool()>& done, EventTimerInterval timeoutSeconds)
{
    GMainContext* context = EventLoopContext(GetCurrentEventLoop());
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(std::max(0.0, timeoutSeconds) * 1e6);
    // Without a source of its own, an iteration could sleep past the deadline.
    static GSourceFuncs s_wakeFuncs = { nullptr, nullptr, wakeUp, nullptr, nullptr, nullptr };
    GSource* wake = g_source_new(&s_wakeFuncs, sizeof(GSource));
    g_source_set_ready_time(wake, deadline);
    g_source_attach(wake, context);
    bool held = done();
    while (!held && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(context, TRUE);
        held = done();
    }
    g_source_destroy(wake);
    g_source_unref(wake);
    return held;
}
