#pragma once
// Event loops: the GLib main contexts that GTK runs. The main loop is the global-default
// context. A thread's current loop is its thread-default context; when it has pushed
// none, that is the main loop on the main thread and a context of the thread's own
// (made at first use, freed when the thread ends) on any other.

#include <cstdint>
#include <functional>

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;

// Seconds.
using EventTimerInterval = double;
inline constexpr EventTimerInterval kEventDurationForever = -1.0;

struct OpaqueEventLoopRef;
using EventLoopRef = OpaqueEventLoopRef*;

EventLoopRef GetMainEventLoop();
EventLoopRef GetCurrentEventLoop();

// The GMainContext behind a loop, for code that attaches GLib sources of its own.
struct _GMainContext* EventLoopContext(EventLoopRef loop);

// Whether the caller runs on the process's main thread.
bool IsMainThread();

// Runs the main loop until QuitApplicationEventLoop. Runs of this and of
// RunCurrentEventLoop nest on each thread: a quit ends the calling thread's innermost run.
void RunApplicationEventLoop();
void QuitApplicationEventLoop();

// Runs the current loop for about `seconds`, or until QuitApplicationEventLoop;
// kEventDurationForever (any negative value) runs it until the quit.
void RunCurrentEventLoop(EventTimerInterval seconds);

// Runs the current loop until `done` holds or `timeoutSeconds` pass; returns whether
// `done` held. `done` is checked after each pass that dispatched something, so it should
// follow what the loop's sources do. For tests and for callers that wait on a loop-driven condition.
bool RunEventLoopUntil(const std::function<bool()>& done, EventTimerInterval timeoutSeconds);
