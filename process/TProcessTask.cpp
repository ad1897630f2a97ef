#include "process/TProcessTask.h"

#include "process/TProcessUtils.h"

#include <poll.h>

#include <utility>

namespace {

void* ReleaseOnMainThread(void* object)
{
    static_cast<TObject*>(object)->Release();
    return object;
}

// Returns at once while complete lines wait to be delivered; otherwise sleeps until the
// terminal has output or the wait runs out, so a quiet child costs no CPU. Only text not
// searched before is searched: a long line without an end must not cost a pass over all
// of it each time.
void WaitForOutput(ProcessPtr record)
{
    if (ProcessLineWaiting(record))
        return;
    if (record->masterHungUp) {
        // Nobody holds the terminal, so poll would report the hang-up at once, over and
        // over, while the child runs on: wait for the child instead (its end, or its
        // opening the terminal again, is seen by the next poll).
        ::poll(nullptr, 0, kProcessTaskWaitMs);
        return;
    }
    pollfd pfd { record->masterFD, POLLIN, 0 };
    // Because POSIX, poll may return early with EINTR; the caller polls and comes back.
    ::poll(&pfd, 1, kProcessTaskWaitMs);
}

} // namespace

void TProcessTask::Run()
{
    CallRemote(1);
    TProcessUtils* owner = std::exchange(Owner, nullptr);
    // A task being stopped gets no more remote calls; then the reference goes from here.
    if (owner && !MPRemoteCall(ReleaseOnMainThread, owner, kMPAnyRemoteContext))
        owner->Release();
}

void TProcessTask::RemoteProcedure(std::int16_t)
{
    if (!Owner)
        return;
    // Until the end has been reported, not merely until the child has ended: lines read
    // before the end may still wait, and only a later poll delivers them and the report.
    for (;;) {
        ProcessPtr record = Owner->ProcessHandle;
        if (!record)
            return;
        ProcessPoll(record);
        if (!ProcessRunning(record) && !record->doneProc)
            return;
        WaitForOutput(record);
    }
}
