#pragma once
// Timers on an event loop, with microsecond precision and no drift: each next fire is
// scheduled from the previous due time, not from when the handler ran.
//
// A timer lives from InstallEventLoopTimer to RemoveEventLoopTimer. A one-shot timer
// (interval 0) that has fired stays installed but dormant until it is re-armed with
// SetEventLoopTimerNextFireTime or removed; removing it is the normal way to free it.
// A handler may remove or re-arm its own timer. A timer is used from the thread that
// runs its loop; RemoveEventLoopTimer and SetEventLoopTimerNextFireTime of a reference
// that is not (or no longer) a live timer return paramErr and do nothing.

#include "platform/loop/EventLoop.h"

struct OpaqueEventLoopTimerRef;
using EventLoopTimerRef = OpaqueEventLoopTimerRef*;
using EventLoopTimerProcPtr = void (*)(EventLoopTimerRef timer, void* userData);

OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval firstFireDelay,
    EventTimerInterval interval, EventLoopTimerProcPtr handler, void* userData, EventLoopTimerRef* outTimer);

OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer);

// Next fire `nextFire` seconds from now; kEventDurationForever (any negative value)
// leaves the timer dormant. The interval is kept.
OSStatus SetEventLoopTimerNextFireTime(EventLoopTimerRef timer, EventTimerInterval nextFire);

// Seconds until the timer fires next (0 when it is due), or kEventDurationForever when it is
// dormant or not a live timer.
EventTimerInterval EventLoopTimerNextFireDelay(EventLoopTimerRef timer);

// Number of installed timers, for leak checks in tests.
std::size_t LiveEventLoopTimerCount();
