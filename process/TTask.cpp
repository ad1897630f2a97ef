/*
 * Runs a framework object's Run on a thread of its own and ends that run with one Release. Start
 * creates the queue and the task, the entry routine calls Run, and CallRemote sends
 * RemoteProcedure to the main thread. The entry routine and Stop compete for m_releaseClaimed, and
 * whichever sets it first releases the object.
 */
#include "process/TTask.h"

#include <cstdio>
#include <cstdlib>

namespace {

thread_local bool s_registered = false;

} // namespace

void TTask::Start()
{
    // The new task blocks on this mutex, so Run cannot begin before TaskID is stored and the
    // weight is set.
    std::lock_guard gate(m_startGate);
    MPCreateQueue(&Queue);
    MPCreateTask(TTaskEntryCallback, this, 0, Queue, this, this, 0, &TaskID);
    if (Weight > 0)
        MPSetTaskWeight(TaskID, Weight);
}

void TTask::Stop()
{
    // Once the entry routine has claimed the release, the object may already be gone.
    if (m_releaseClaimed.exchange(true))
        return;
    MPTerminateTask(TaskID, 0);
    // The task's end arrives on Queue, which the Release below may delete, so the wait has to come
    // first.
    MPWaitOnQueue(Queue, nullptr, nullptr, nullptr, kDurationForever);
    Release();
}

bool TTask::Block()
{
    return Blocking;
}

void TTask::CallRemote(std::int16_t parameter)
{
    RemoteParameter = parameter;
    MPRemoteCall(TTaskRemoteProcedure, this, kMPAnyRemoteContext);
}

void TTask::SetWeight(std::uint32_t weight)
{
    Weight = weight;
}

void TTask::SetManageRuntime(bool flag)
{
    ManageRuntime = flag;
}

void TTask::SetBlocking(bool flag)
{
    Blocking = flag;
}

void TTask::Run() { }

void TTask::RemoteProcedure(std::int16_t)
{
    std::fprintf(stderr, "%s.RemoteProcedure is not overridden\n", ClassName().str().c_str());
    std::abort();
}

void TTask::Deallocate()
{
    Blocking = false;
    if (Queue) {
        MPDeleteQueue(Queue);
        Queue = nullptr;
    }
    Inherited::Deallocate();
}

OSStatus TTaskEntryCallback(void* parameter)
{
    auto* task = static_cast<TTask*>(parameter);
    {
        std::lock_guard wait(task->m_startGate);
    }
    task->ManageRuntime = true;
    // Kept in a local because the Release below may free the object before the flag is needed
    // again.
    bool manageRuntime = task->ManageRuntime;
    if (manageRuntime)
        RegisterThreadWithRuntime(4096);
    task->Run();
    if (!task->m_releaseClaimed.exchange(true))
        task->Release();
    if (manageRuntime)
        CleanupThread();
    // The task's own auto-release table goes with it, before its end is announced.
    DumpAutoreleaseTable();
    return 0;
}

void* TTaskRemoteProcedure(void* parameter)
{
    auto* task = static_cast<TTask*>(parameter);
    task->RemoteProcedure(task->RemoteParameter);
    return nullptr;
}

void RegisterThreadWithRuntime(std::size_t)
{
    s_registered = true;
}

bool ThreadRegisteredWithRuntime()
{
    return s_registered;
}

void CleanupThread()
{
    s_registered = false;
}
