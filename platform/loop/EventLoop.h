#pragma once
// Event loops: the GLib main contexts that GTK runs. The main loop is the global-default
// context; a thread's current loop is its thread-default context (the main one when the
// thread has pushed none).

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

// Runs the main loop until QuitApplicationEventLoop. Calls nest: each quit ends the
// innermost run.
void RunApplicationEventLoop();
void QuitApplicationEventLoop();

// Runs the current loop for about `seconds`, or until QuitApplicationEventLoop.
void RunCurrentEventLoop(EventTimerInterval seconds);

// Runs the current loop until `done` holds or `timeoutSeconds` pass; returns whether
// `done` held. `done` is checked after each pass that dispatched something, so it should
// follow what the loop's sources do. For tests and for callers that wait on a loop-driven condition.
bool RunEventLoopUntil(const std::function<bool()>& done, EventTimerInterval timeoutSeconds);
