#include "platform/loop/EventLoop.h"

#include "platform/loop/EventLoopTimer.h"

#include <glib.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

void quitLoop(EventLoopTimerRef, void* loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// Runs `context` until a quit, or until `seconds` pass. The deadline is an ordinary timer,
// so a run takes negative, infinite and huge delays as timers do; a NaN one, which the
// timer refuses, leaves no deadline.
void runUntilQuit(GMainContext* context, EventTimerInterval seconds)
{
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    EventLoopTimerRef deadline = nullptr;
    InstallEventLoopTimer(toLoop(context), seconds, 0.0, quitLoop, loop, &deadline);
    runningLoops().push_back(loop);
    g_main_loop_run(loop);
    runningLoops().pop_back();
    if (deadline)
        RemoveEventLoopTimer(deadline);
    g_main_loop_unref(loop);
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
    runUntilQuit(g_main_context_default(), kEventDurationForever);
}

void QuitApplicationEventLoop()
{
    if (!runningLoops().empty())
        g_main_loop_quit(runningLoops().back());
}

void RunCurrentEventLoop(EventTimerInterval seconds)
{
    runUntilQuit(EventLoopContext(GetCurrentEventLoop()), seconds);
}

bool RunEventLoopUntil(const std::function<bool()>& done, EventTimerInterval timeoutSeconds)
{
    EventLoopRef loop = GetCurrentEventLoop();
    // A wait always ends: a negative or NaN timeout is none at all, not "never".
    EventLoopTimerRef deadline = nullptr;
    InstallEventLoopTimer(
        loop, std::max(0.0, timeoutSeconds), 0.0, [](EventLoopTimerRef, void*) {}, nullptr, &deadline);
    // The timer wakes an iteration that would otherwise sleep past the deadline; its due time
    // is read as well as its firing, so sources busier than it cannot hold the wait open.
    bool held = done();
    while (!held && EventLoopTimerNextFireDelay(deadline) > 0) {
        g_main_context_iteration(EventLoopContext(loop), TRUE);
        held = done();
    }
    RemoveEventLoopTimer(deadline);
    return held;
}
