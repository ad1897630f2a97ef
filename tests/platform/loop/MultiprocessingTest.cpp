/*
 * Checks tasks, notification queues and remote calls to the main thread from both sides. A test
 * creates a queue and a task, the task entry calls back through MPRemoteCall, and the main thread
 * serves those calls while it waits on the queue or runs the event loop. The notice posted when a
 * task ends is also the point after which the stack objects lent to that task may go away.
 */
#include "platform/loop/Multiprocessing.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Lives on the test's stack and is shared with the task. The counters are atomic because both
// threads touch them; m_callsWanted is plain because it is set before the task is created.
struct Work {
    std::atomic<int> m_remoteCalls = 0;
    // Starts true and is only ever cleared, so a single call on another thread leaves it false for
    // the final check.
    std::atomic<bool> m_allOnMainThread = true;
    std::atomic<bool> m_started = false;
    int m_callsWanted = 0;
    MPTaskWeight m_weightSeen = 0;
};

// Returns its own parameter so that a caller can tell a call that ran (the Work pointer) from one
// that was refused (null).
void* countOnMain(void* parameter)
{
    auto* work = static_cast<Work*>(parameter);
    if (!IsMainThread())
        work->m_allOnMainThread = false;
    ++work->m_remoteCalls;
    return parameter;
}

// The returned 42 arrives as the third word of the end notice, where the first test looks for it.
OSStatus callMainThenReturn(void* parameter)
{
    auto* work = static_cast<Work*>(parameter);
    for (int i = 0; i < work->m_callsWanted; ++i)
        EXPECT_EQ(MPRemoteCall(countOnMain, work, kMPOwningProcessRemoteContext), work);
    return 42;
}

OSStatus callMainUntilTerminated(void* parameter)
{
    auto* work = static_cast<Work*>(parameter);
    work->m_started = true;
    while (!MPTaskIsTerminationRequested())
        MPRemoteCall(countOnMain, work, kMPOwningProcessRemoteContext);
    // Once terminating, a remote call returns without running.
    int before = work->m_remoteCalls;
    // The count is read after the loop has seen the request, so an unchanged count together with
    // null shows that countOnMain did not run.
    EXPECT_EQ(MPRemoteCall(countOnMain, work, kMPOwningProcessRemoteContext), nullptr);
    EXPECT_EQ(work->m_remoteCalls, before);
    return 42;
}

struct Notice {
    void* m_p1 = nullptr;
    void* m_p2 = nullptr;
    void* m_p3 = nullptr;
};

// Waits without a time limit, so a notice that never comes hangs the test. On the main thread this
// wait also serves pending remote calls.
Notice waitForNotice(MPQueueID queue)
{
    Notice n;
    EXPECT_EQ(MPWaitOnQueue(queue, &n.m_p1, &n.m_p2, &n.m_p3, kDurationForever), noErr);
    return n;
}

TEST(Multiprocessing, TaskPostsItsNoticeAndRemoteCallsRunOnTheMainThread)
{
    MPQueueID queue = nullptr;
    ASSERT_EQ(MPCreateQueue(&queue), noErr);
    Work work;
    work.m_callsWanted = 5;
    int tag1 = 0, tag2 = 0;
    MPTaskID task = nullptr;
    ASSERT_EQ(MPCreateTask(callMainThenReturn, &work, 64 * 1024, queue, &tag1, &tag2, 0, &task), noErr);
    ASSERT_NE(task, nullptr);

    // The main thread only waits on the queue here, and that wait serves the calls.
    Notice n = waitForNotice(queue);
    // The tags are compared by address only; they show that both termination parameters come
    // through unchanged.
    EXPECT_EQ(n.m_p1, &tag1);
    EXPECT_EQ(n.m_p2, &tag2);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(n.m_p3), 42);
    EXPECT_EQ(work.m_remoteCalls, 5);
    EXPECT_TRUE(work.m_allOnMainThread);
    EXPECT_EQ(MPTerminateTask(task, 0), kMPInvalidIDErr); // it has ended
    EXPECT_EQ(MPDeleteQueue(queue), noErr);
    // The second delete shows that an ID is retired once its queue is gone.
    EXPECT_EQ(MPDeleteQueue(queue), kMPInvalidIDErr);
}

TEST(Multiprocessing, RemoteCallsAreServedByTheRunningEventLoop)
{
    MPQueueID queue = nullptr;
    ASSERT_EQ(MPCreateQueue(&queue), noErr);
    Work work;
    work.m_callsWanted = 3;
    MPTaskID task = nullptr;
    ASSERT_EQ(MPCreateTask(callMainThenReturn, &work, 0, queue, nullptr, nullptr, 0, &task), noErr);
    EXPECT_TRUE(RunEventLoopUntil([&] { return work.m_remoteCalls == 3; }, 30.0));
    // The count reaches 3 inside the last remote call, before the task has returned. Waiting for
    // the notice keeps work alive until the task has finished with it.
    waitForNotice(queue);
    EXPECT_TRUE(work.m_allOnMainThread);
    MPDeleteQueue(queue);
}

TEST(Multiprocessing, TerminateWhileTheTaskCallsTheMainThreadDoesNotDeadlock)
{
    MPQueueID queue = nullptr;
    ASSERT_EQ(MPCreateQueue(&queue), noErr);
    Work work;
    MPTaskID task = nullptr;
    ASSERT_EQ(MPCreateTask(callMainUntilTerminated, &work, 0, queue, nullptr, nullptr, 0, &task), noErr);
    ASSERT_EQ(MPSetTaskWeight(task, 5), noErr);
    MPTaskWeight weight = 0;
    EXPECT_EQ(MPGetTaskWeight(task, &weight), noErr);
    EXPECT_EQ(weight, 5u);
    // One served call proves that the task is inside its loop, so the termination below meets a
    // task that is busy calling the main thread.
    EXPECT_TRUE(RunEventLoopUntil([&] { return work.m_remoteCalls > 0; }, 30.0));

    EXPECT_EQ(MPTerminateTask(task, -7), noErr);
    Notice n = waitForNotice(queue);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(n.m_p3), -7); // the termination status, not the entry's 42
    EXPECT_EQ(MPSetTaskWeight(task, 1), kMPInvalidIDErr);
    MPDeleteQueue(queue);
}

TEST(Multiprocessing, QueueWaitsTimeOutOrEndWhenTheQueueIsDeleted)
{
    MPQueueID queue = nullptr;
    ASSERT_EQ(MPCreateQueue(&queue), noErr);
    // Positive durations are milliseconds and negative ones microseconds, so 20 and -20000 both
    // mean 20 ms.
    EXPECT_EQ(MPWaitOnQueue(queue, nullptr, nullptr, nullptr, kDurationImmediate), kMPTimeoutErr);
    EXPECT_EQ(MPWaitOnQueue(queue, nullptr, nullptr, nullptr, 20), kMPTimeoutErr);
    EXPECT_EQ(MPWaitOnQueue(queue, nullptr, nullptr, nullptr, -20000), kMPTimeoutErr);

    // The notice is posted before anybody waits, so the queue has to hold it. The address of queue
    // serves merely as a recognisable value.
    EXPECT_EQ(MPNotifyQueue(queue, &queue, nullptr, nullptr), noErr);
    Notice n = waitForNotice(queue);
    EXPECT_EQ(n.m_p1, &queue);

    // A task blocked on a queue wakes with an error when the queue goes away.
    struct Waiter {
        MPQueueID m_queue;
        // Starts at 1, which is neither noErr nor the expected error, so the final check proves
        // that the task stored a result.
        std::atomic<OSStatus> m_result = 1;
    } waiter { queue };
    MPQueueID done = nullptr;
    ASSERT_EQ(MPCreateQueue(&done), noErr);
    MPTaskID task = nullptr;
    ASSERT_EQ(MPCreateTask(
                  [](void* p) -> OSStatus {
                      auto* w = static_cast<Waiter*>(p);
                      w->m_result = MPWaitOnQueue(w->m_queue, nullptr, nullptr, nullptr, kDurationForever);
                      return 0;
                  },
                  &waiter, 0, done, nullptr, nullptr, 0, &task),
        noErr);
    EXPECT_EQ(MPWaitOnQueue(done, nullptr, nullptr, nullptr, 50), kMPTimeoutErr); // still blocked
    EXPECT_EQ(MPDeleteQueue(queue), noErr);
    // The notice on done must come before m_result is read and before waiter leaves scope, since
    // the task writes into it.
    waitForNotice(done);
    EXPECT_EQ(waiter.m_result, kMPDeletedErr);
    MPDeleteQueue(done);
}

TEST(Multiprocessing, RemoteCallOnTheMainThreadRunsDirectly)
{
    Work work;
    EXPECT_EQ(MPCurrentTaskID(), nullptr);
    EXPECT_EQ(MPRemoteCall(countOnMain, &work, kMPOwningProcessRemoteContext), &work);
    // Nothing waited or ran an event loop in between, so the call was made in place.
    EXPECT_EQ(work.m_remoteCalls, 1);
    EXPECT_EQ(MPCreateTask(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr), paramErr);
}

} // namespace
