/*
 * Collects ended children without blocking the main loop. AdoptTerminatedChild lists a child and
 * starts one shared timer, whose ticks run ReapOrphans until the list is empty. The list has no
 * lock, so callers belong on the main loop's thread.
 */
#include "process/ProcessReaper.h"

#include "platform/loop/EventLoopTimer.h"

#include <glib.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

constexpr double kReaperInterval = 0.05;

struct Orphan {
    pid_t m_pid;
    bool m_reaped;
    bool m_killed;
    // Monotonic microseconds: adopted at 10 s, the group is due at 12 s.
    std::int64_t m_killAtUs;
};

std::vector<Orphan>& Orphans()
{
    static std::vector<Orphan> s_orphans;
    return s_orphans;
}

EventLoopTimerRef s_reaperTimer = nullptr;

void ReapOrphans(EventLoopTimerRef, void*)
{
    auto& list = Orphans();
    std::int64_t now = g_get_monotonic_time();
    for (auto& orphan : list) {
        if (!orphan.m_reaped) {
            int status = 0;
            pid_t r = ::waitpid(orphan.m_pid, &status, WNOHANG);
            // Any error but an interruption, such as no such child, counts as collected, or the
            // entry would stay for good.
            if (r == orphan.m_pid || (r < 0 && errno != EINTR))
                orphan.m_reaped = true;
        }
        // An uncollected child still holds its id, so the group can be signalled without asking.
        if (!orphan.m_killed && now >= orphan.m_killAtUs) {
            // The group can outlive its leader; while any member is left the id is not reused.
            if (!orphan.m_reaped || ProcessGroupAlive(orphan.m_pid))
                ::kill(-orphan.m_pid, SIGKILL);
            orphan.m_killed = true;
        }
    }
    std::erase_if(
        list, [](const Orphan& o) { return o.m_reaped && (o.m_killed || !ProcessGroupAlive(o.m_pid)); });
    if (list.empty() && s_reaperTimer) {
        RemoveEventLoopTimer(s_reaperTimer);
        s_reaperTimer = nullptr;
    }
}

} // namespace

bool ProcessGroupAlive(pid_t pgid)
{
    // Signal 0 only tests; EPERM means the group exists but may not be signalled.
    return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

void AdoptTerminatedChild(pid_t pid, bool reaped)
{
    Orphans().push_back({ pid, reaped, false,
        g_get_monotonic_time() + static_cast<std::int64_t>(kProcessKillGraceSeconds * 1e6) });
    if (!s_reaperTimer)
        InstallEventLoopTimer(
            GetMainEventLoop(), kReaperInterval, kReaperInterval, ReapOrphans, nullptr, &s_reaperTimer);
}

std::size_t ProcessReaperPending()
{
    return Orphans().size();
}
