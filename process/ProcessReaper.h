#pragma once
// The reaper: children that their records no longer wait for (ended by ProcessTerminate, or
// disposed while running). A main-loop timer collects each one and, once a grace period
// has passed, kills what is left of its process group; the timer goes when nothing is left.

#include <sys/types.h>

#include <cstddef>

// How long a terminated child's process group may outlive SIGABRT and SIGSEGV before it
// gets SIGKILL.
inline constexpr double kProcessKillGraceSeconds = 2.0;

// Takes over the child `pid`, the leader of its own process group; `reaped` says a wait has
// collected it already, so only its group is left to watch.
void AdoptTerminatedChild(pid_t pid, bool reaped);

// Whether any member of the process group `pgid` is left.
bool ProcessGroupAlive(pid_t pgid);

// Children handed to the reaper that it has not collected yet.
std::size_t ProcessReaperPending();
