#include "platform/loop/EventLoop.h"

#include <glib.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Loop references are the contexts themselves; nothing is allocated for them.
EventLoopRef toLoop(GMainContext* context)
{
    return reinterpret_cast<EventLoopRef>(context);
}

// Runs of RunApplicationEventLoop, innermost last. Only the main thread touches it.
std::vector<GMainLoop*>& runningLoops()
{
    static std::vector<GMainLoop*> s_loops;
    return s_loops;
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
    GMainContext* context = g_main_context_get_thread_default();
    return toLoop(context ? context : g_main_context_default());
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
    GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
    runningLoops().push_back(loop);
    g_main_loop_run(loop);
    runningLoops().pop_back();
    g_main_loop_unref(loop);
}

void QuitApplicationEventLoop()
{
    if (!runningLoops().empty())
        g_main_loop_quit(runningLoops().back());
}

void RunCurrentEventLoop(EventTimerInterval seconds)
{
    RunEventLoopUntil([] { return false; }, seconds);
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
