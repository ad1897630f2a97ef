#pragma once
// Tasks, queues and calls to the main thread. A task is a thread; its termination notice
// (terminationParameter1, terminationParameter2, result) is posted to its notify queue
// when the thread has ended. Termination is cooperative: MPTerminateTask asks the task
// to end; the task sees it through MPTaskIsTerminationRequested, and its next
// MPRemoteCall returns at once without calling the procedure. A wait on a queue from the
// main thread keeps serving remote calls, so the main thread cannot deadlock waiting
// for a task that is itself waiting for the main thread.

#include "platform/loop/EventLoop.h"

#include <cstddef>
#include <cstdint>

struct OpaqueMPTaskID;
struct OpaqueMPQueueID;
using MPTaskID = OpaqueMPTaskID*;
using MPQueueID = OpaqueMPQueueID*;
using TaskProc = OSStatus (*)(void* parameter);
using MPRemoteProcedure = void* (*)(void* parameter);
using MPTaskOptions = std::uint32_t;
using MPTaskWeight = std::uint32_t;
using ByteCount = std::size_t;

// Positive: milliseconds; negative: microseconds.
using Duration = std::int32_t;
inline constexpr Duration kDurationImmediate = 0;
inline constexpr Duration kDurationForever = 0x7FFFFFFF;

inline constexpr OSStatus kMPTimeoutErr = -29296;
inline constexpr OSStatus kMPTaskAbortedErr = -29297;
inline constexpr OSStatus kMPInvalidIDErr = -29299;
inline constexpr OSStatus kMPDeletedErr = -29295;
inline constexpr OSStatus kMPTaskCreationErr = -29298;

enum MPRemoteContext : std::uint32_t {
    kMPAnyRemoteContext = 0,
    kMPOwningProcessRemoteContext = 1,
    kMPInterruptRemoteContext = 2,
};

OSStatus MPCreateQueue(MPQueueID* queue);
// Waiters still blocked on the queue return kMPDeletedErr.
OSStatus MPDeleteQueue(MPQueueID queue);
OSStatus MPNotifyQueue(MPQueueID queue, void* param1, void* param2, void* param3);
// Any result pointer may be null.
OSStatus MPWaitOnQueue(MPQueueID queue, void** param1, void** param2, void** param3, Duration timeout);

// stackSize 0 takes the platform's default. notifyQueue may be null.
OSStatus MPCreateTask(TaskProc entryPoint, void* parameter, ByteCount stackSize, MPQueueID notifyQueue,
    void* terminationParameter1, void* terminationParameter2, MPTaskOptions options, MPTaskID* task);
// The notice then carries terminationStatus in place of the entry's result.
OSStatus MPTerminateTask(MPTaskID task, OSStatus terminationStatus);
// Linux has no task weights; the weight is recorded and can be read back.
OSStatus MPSetTaskWeight(MPTaskID task, MPTaskWeight weight);
OSStatus MPGetTaskWeight(MPTaskID task, MPTaskWeight* weight);
// The calling task, or null on a thread that is not a task.
MPTaskID MPCurrentTaskID();
bool MPTaskIsTerminationRequested();

// Runs proc(parameter) on the main thread and waits for it; on the main thread it runs at
// once. Returns what proc returned, or null when the calling task is being terminated.
void* MPRemoteCall(MPRemoteProcedure proc, void* parameter, MPRemoteContext context);
