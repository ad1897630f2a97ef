#pragma once
// TProcessTask: the task behind TProcessUtils::LaunchTask. Its Run has the main thread poll
// the owner's child to its end in one remote call, then gives up the reference to the
// owner that LaunchTask took for it (on the main thread, where the owner lives).

#include "process/TTask.h"

class TProcessUtils;

class TProcessTask : public TTask {
    KILN_CLASS(TProcessTask, TTask)
public:
    void Run() override;
    void RemoteProcedure(std::int16_t parameter) override;

    TProcessUtils* Owner = nullptr;
};

// How long the poll loop waits for output before it looks at the child's state again.
inline constexpr int kProcessTaskWaitMs = 10;
