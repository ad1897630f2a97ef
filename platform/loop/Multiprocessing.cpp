/*
 * Runs tasks as detached threads and ties them together through shared state under one mutex.
 * Queues and tasks sit in maps keyed by the address of their state; callers hold that address as
 * an id, which is looked up again on each use. A task's end arrives as a notice in its queue,
 * where MPWaitOnQueue picks it up. A call to the main thread is listed as a pointer into the
 * caller's stack and served from the default GLib context or from a main-thread queue wait,
 * whichever comes first.
 */
#include "platform/loop/Multiprocessing.h"

#include <glib.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct Notice {
    void* m_p1;
    void* m_p2;
    void* m_p3;
};

struct QueueState {
    std::deque<Notice> m_notices;
    // Set under the lock as the queue leaves the map; waiters and tasks that still share the state
    // learn of the deletion from it.
    bool m_deleted = false;
};

struct TaskState {
    TaskProc m_entry = nullptr;
    void* m_parameter = nullptr;
    // Shared, so the state stays valid after MPDeleteQueue; null when no notice is wanted.
    std::shared_ptr<QueueState> m_queue;
    void* m_terminationParameter1 = nullptr;
    void* m_terminationParameter2 = nullptr;
    // Atomic because the task polls it without the lock; the status below is read under the lock.
    std::atomic<bool> m_terminateRequested = false;
    OSStatus m_terminationStatus = 0;
    MPTaskWeight m_weight = 0;
};

// Lives on the stack of the thread blocked in MPRemoteCall. Once m_done is set and the lock
// released, that thread may return, so the serving side must not touch the request again.
struct RemoteRequest {
    MPRemoteProcedure m_proc;
    void* m_parameter;
    void* m_result = nullptr;
    bool m_done = false;
};

// One lock and one condition for every queue and remote call: waits are rare and short,
// and a main-thread wait must wake for either kind of event.
struct State {
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_map<MPQueueID, std::shared_ptr<QueueState>> m_queues;
    std::unordered_map<MPTaskID, std::shared_ptr<TaskState>> m_tasks;
    std::deque<RemoteRequest*> m_remoteCalls;
};

State& state()
{
    static State* s_state = new State; // never destroyed: tasks may outlive static teardown
    return *s_state;
}

thread_local TaskState* s_currentTask = nullptr;

MPTaskID idOf(TaskState* task)
{
    return reinterpret_cast<MPTaskID>(task);
}

// Each request is taken off the list before the lock is released to run it, so a procedure that
// waits on a queue itself, and so gets back here, cannot run the same request twice.
void serveRemoteCalls()
{
    auto& s = state();
    std::unique_lock lock(s.m_mutex);
    while (!s.m_remoteCalls.empty()) {
        RemoteRequest* request = s.m_remoteCalls.front();
        s.m_remoteCalls.pop_front();
        lock.unlock();
        void* result = request->m_proc(request->m_parameter);
        lock.lock();
        request->m_result = result;
        request->m_done = true;
        s.m_changed.notify_all();
    }
}

// Every MPRemoteCall from another thread attaches its own one-shot source. If a queue wait has
// already served the call, this finds the list empty and does nothing.
gboolean serveRemoteCallsSource(gpointer)
{
    serveRemoteCalls();
    return G_SOURCE_REMOVE;
}

void* taskMain(void* raw)
{
    auto* task = static_cast<TaskState*>(raw);
    s_currentTask = task;
    OSStatus result = task->m_entry(task->m_parameter);
    s_currentTask = nullptr;

    auto& s = state();
    std::lock_guard lock(s.m_mutex);
    // A termination request made before this point replaces the entry's result, even if the entry
    // never looked at the request.
    if (task->m_terminateRequested)
        result = task->m_terminationStatus;
    // The result is widened through intptr_t, so a status of -50 reads back as -50 when the
    // receiver casts the third parameter the same way.
    if (task->m_queue && !task->m_queue->m_deleted)
        task->m_queue->m_notices.push_back({ task->m_terminationParameter1, task->m_terminationParameter2,
            reinterpret_cast<void*>(static_cast<std::intptr_t>(result)) });
    s.m_tasks.erase(idOf(task)); // frees the task
    s.m_changed.notify_all();
    return nullptr;
}

// Turns a Duration into a point in time: 250 gives now + 250 ms, -500 gives now + 500 µs, and 0
// gives now. The maximum time point stands for no deadline, and MPWaitOnQueue tests for it.
std::chrono::steady_clock::time_point deadlineOf(Duration timeout)
{
    auto now = std::chrono::steady_clock::now();
    if (timeout == kDurationForever)
        return std::chrono::steady_clock::time_point::max();
    if (timeout >= 0)
        return now + std::chrono::milliseconds(timeout);
    if (timeout == INT32_MIN)
        return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::microseconds(-static_cast<std::int64_t>(timeout));
}

} // namespace

OSStatus MPCreateQueue(MPQueueID* queue)
{
    if (!queue)
        return paramErr;
    auto q = std::make_shared<QueueState>();
    auto id = reinterpret_cast<MPQueueID>(q.get());
    auto& s = state();
    std::lock_guard lock(s.m_mutex);
    s.m_queues.emplace(id, std::move(q));
    *queue = id;
    return noErr;
}

OSStatus MPDeleteQueue(MPQueueID queue)
{
    auto& s = state();
    std::lock_guard lock(s.m_mutex);
    auto it = s.m_queues.find(queue);
    if (it == s.m_queues.end())
        return kMPInvalidIDErr;
    // Removing the map entry alone would leave blocked waiters asleep, since they hold the state
    // itself; the flag and the wake-up below make them return.
    it->second->m_deleted = true;
    it->second->m_notices.clear();
    s.m_queues.erase(it);
    s.m_changed.notify_all();
    return noErr;
}

OSStatus MPNotifyQueue(MPQueueID queue, void* param1, void* param2, void* param3)
{
    auto& s = state();
    std::lock_guard lock(s.m_mutex);
    auto it = s.m_queues.find(queue);
    if (it == s.m_queues.end())
        return kMPInvalidIDErr;
    it->second->m_notices.push_back({ param1, param2, param3 });
    s.m_changed.notify_all();
    return noErr;
}

// Checks in a fixed order: deletion, a waiting notice, remote calls, then the deadline. A timeout
// of 0 therefore still collects a notice that is already there and reports a timeout only when
// there is none.
OSStatus MPWaitOnQueue(MPQueueID queue, void** param1, void** param2, void** param3, Duration timeout)
{
    auto& s = state();
    auto deadline = deadlineOf(timeout);
    bool serveCalls = IsMainThread();
    std::unique_lock lock(s.m_mutex);
    auto it = s.m_queues.find(queue);
    if (it == s.m_queues.end())
        return kMPInvalidIDErr;
    // Keeps the state alive while this thread sleeps, even if the queue is deleted meanwhile.
    std::shared_ptr<QueueState> q = it->second;
    for (;;) {
        if (q->m_deleted)
            return kMPDeletedErr;
        if (!q->m_notices.empty()) {
            Notice notice = q->m_notices.front();
            q->m_notices.pop_front();
            if (param1)
                *param1 = notice.m_p1;
            if (param2)
                *param2 = notice.m_p2;
            if (param3)
                *param3 = notice.m_p3;
            return noErr;
        }
        // The lock must be free here because serveRemoteCalls takes it itself. Anything may have
        // changed by the time it returns, so the checks start over; a long procedure can also
        // carry the wait past its deadline.
        if (serveCalls && !s.m_remoteCalls.empty()) {
            lock.unlock();
            serveRemoteCalls();
            lock.lock();
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return kMPTimeoutErr;
        if (deadline == std::chrono::steady_clock::time_point::max())
            s.m_changed.wait(lock);
        else
            s.m_changed.wait_until(lock, deadline);
    }
}

OSStatus MPCreateTask(TaskProc entryPoint, void* parameter, ByteCount stackSize, MPQueueID notifyQueue,
    void* terminationParameter1, void* terminationParameter2, MPTaskOptions, MPTaskID* task)
{
    if (task)
        *task = nullptr;
    if (!entryPoint)
        return paramErr;
    auto& s = state();
    auto t = std::make_shared<TaskState>();
    t->m_entry = entryPoint;
    t->m_parameter = parameter;
    t->m_terminationParameter1 = terminationParameter1;
    t->m_terminationParameter2 = terminationParameter2;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing joins the thread; its end is reported through the notify queue.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // pthread rejects stacks below PTHREAD_STACK_MIN, so smaller requests are raised to it.
    if (stackSize > 0)
        pthread_attr_setstacksize(&attr, std::max<ByteCount>(stackSize, PTHREAD_STACK_MIN));

    std::unique_lock lock(s.m_mutex); // the thread must not finish before it is registered
    if (notifyQueue) {
        auto it = s.m_queues.find(notifyQueue);
        if (it == s.m_queues.end()) {
            pthread_attr_destroy(&attr);
            return kMPInvalidIDErr;
        }
        t->m_queue = it->second;
    }
    MPTaskID id = idOf(t.get());
    s.m_tasks.emplace(id, t);
    pthread_t thread;
    // The entry may already be running before the id is stored in *task, so it should use
    // MPCurrentTaskID to learn its own id. Its notice cannot be posted until the lock is released.
    int error = pthread_create(&thread, &attr, taskMain, t.get());
    pthread_attr_destroy(&attr);
    if (error) {
        s.m_tasks.erase(id);
        return kMPTaskCreationErr;
    }
    if (task)
        *task = id;
    return noErr;
}

// Only records the request; the thread is not interrupted. Calling it again before the task ends
// replaces the status.
OSStatus MPTerminateTask(MPTaskID task, OSStatus terminationStatus)
{
    auto& s = state();
    std::lock_guard lock(s.m_mutex);
    auto it = s.m_tasks.find(task);
    if (it == s.m_tasks.end())
        return kMPInvalidIDErr;
    it->second->m_terminationStatus = terminationStatus;
    it->second->m_terminateRequested = true;
    return noErr;
}

OSStatus MPSetTaskWeight(MPTaskID task, MPTaskWeight weight)
{
    auto& s = state();
    std::lock_guard lock(s.m_mutex);
    auto it = s.m_tasks.find(task);
    if (it == s.m_tasks.end())
        return kMPInvalidIDErr;
    it->second->m_weight = weight;
    return noErr;
}

OSStatus MPGetTaskWeight(MPTaskID task, MPTaskWeight* weight)
{
    auto& s = state();
    std::lock_guard lock(s.m_mutex);
    auto it = s.m_tasks.find(task);
    // An unknown task is reported ahead of a null result pointer.
    if (it == s.m_tasks.end() || !weight)
        return it == s.m_tasks.end() ? kMPInvalidIDErr : paramErr;
    *weight = it->second->m_weight;
    return noErr;
}

MPTaskID MPCurrentTaskID()
{
    return idOf(s_currentTask);
}

bool MPTaskIsTerminationRequested()
{
    // Needs no lock: the map keeps the calling task's state until taskMain erases it, after the
    // entry has returned.
    return s_currentTask && s_currentTask->m_terminateRequested;
}

void* MPRemoteCall(MPRemoteProcedure proc, void* parameter, MPRemoteContext)
{
    if (!proc)
        return nullptr;
    if (IsMainThread())
        return proc(parameter);
    if (MPTaskIsTerminationRequested())
        return nullptr;
    RemoteRequest request { proc, parameter };
    auto& s = state();
    {
        std::lock_guard lock(s.m_mutex);
        s.m_remoteCalls.push_back(&request);
        // Wakes a main thread blocked in MPWaitOnQueue, which would not run the GLib source
        // attached below; that source covers a main thread running its loop.
        s.m_changed.notify_all();
    }
    GSource* source = g_idle_source_new();
    // Idle sources default to a low priority; this puts the call ahead of default-priority sources
    // such as the event loop timers.
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, serveRemoteCallsSource, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    std::unique_lock lock(s.m_mutex);
    s.m_changed.wait(lock, [&] { return request.m_done; });
    return request.m_result;
}
