#pragma once
// TTask: runs the virtual Run of a framework object on a task (a thread of its own), from
// which CallRemote runs RemoteProcedure on the main thread and waits for it.
//
// Make the object (zero-filled or created), set Weight if wanted, Start. Run then runs on
// the task; when it returns the object is released once, which normally deallocates it.
// Stop ends a task that is still running, waits for it and releases the object in place
// of the task. Termination is cooperative here: a Run that should be stoppable checks
// MPTaskIsTerminationRequested(); a CallRemote made after Stop returns without calling.

#include "platform/loop/Multiprocessing.h"
#include "runtime/TObject.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class TTask : public TObject {
    KILN_CLASS(TTask, TObject)
public:
    // Virtual operations, in slot order.
    virtual void Start();
    virtual void Stop();
    virtual bool Block();
    virtual void CallRemote(std::int16_t parameter);
    virtual void SetWeight(std::uint32_t weight);
    virtual void SetManageRuntime(bool flag);
    virtual void SetBlocking(bool flag);
    virtual void Run();
    // Every subclass that calls CallRemote overrides this; the base stops the program.
    virtual void RemoteProcedure(std::int16_t parameter);

    void Deallocate() override;

    // Fields.
    MPTaskID TaskID = nullptr;
    std::uint32_t Weight = 0;
    MPQueueID Queue = nullptr;
    std::int16_t RemoteParameter = 0;
    bool ManageRuntime = false;
    bool Blocking = false;

private:
    friend OSStatus TTaskEntryCallback(void* parameter);
    // Held by Start until it is done with the object, which the task may free as soon as
    // it is let through.
    std::mutex m_startGate;
    // Whoever sets it first, the entry routine after Run or Stop, makes the one Release.
    std::atomic<bool> m_releaseClaimed = false;
};

// The task's entry point; the parameter is the task object.
OSStatus TTaskEntryCallback(void* parameter);
// The procedure the remote call runs on the main thread; the parameter is the task object.
void* TTaskRemoteProcedure(void* parameter);

// Registration of the calling thread with the runtime. Threads need nothing from our
// runtime, so registering only records the fact (and the stack-size hint) for the thread.
void RegisterThreadWithRuntime(std::size_t stackSizeHint);
bool ThreadRegisteredWithRuntime();
void CleanupThread();
