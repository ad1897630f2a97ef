#include "process/TProcessUtils.h"

#include "base/AnsiStringUtilities.h"
#include "base/CarbonCommon.h"
#include "platform/cf/CFRef.h"
#include "process/TProcessTask.h"

#include <glib.h>

static_assert(std::bit_cast<std::uint64_t>(TProcessUtils::kDefaultDelay) == 0x3FA1111111111111);

TProcessUtils* TProcessUtils::Launch(CFStringRef commandLine, const TClassOf<TProcessUtils>* cls)
{
    return static_cast<TProcessUtils*>(cls->NewInstance())->Launch(commandLine);
}

TProcessUtils* TProcessUtils::LaunchTask(CFStringRef commandLine, const TClassOf<TProcessUtils>* cls)
{
    return static_cast<TProcessUtils*>(cls->NewInstance())->LaunchTask(commandLine);
}

TProcessUtils* TProcessUtils::LaunchProcess(
    CFStringRef commandLine, bool useTimer, const TClassOf<TProcessUtils>* cls)
{
    return static_cast<TProcessUtils*>(cls->NewInstance())->LaunchProcess(commandLine, useTimer);
}

TProcessUtils* TProcessUtils::Launch(CFStringRef commandLine)
{
    return LaunchProcess(commandLine, true);
}

TProcessUtils* TProcessUtils::LaunchTask(CFStringRef commandLine)
{
    LaunchProcess(commandLine, false);
    if (!ProcessHandle)
        return this;
    auto* task = static_cast<TProcessTask*>(TProcessTask::Class()->NewInstance());
    task->Owner = this;
    // The task's own reference: the done report gives up the launch reference while the
    // task's poll loop still reads the record, so the loop must keep the object alive.
    Retain();
    task->Start();
    if (!task->TaskID) {
        // Nothing would ever poll the child: end it now, so the done report comes and
        // the launch reference goes; the task's reference lasts until the next loop pass,
        // so the object returned here is still valid.
        task->Owner = nullptr;
        task->Release();
        Terminate();
        Autorelease();
    }
    return this;
}

TProcessUtils* TProcessUtils::LaunchProcess(CFStringRef commandLine, bool useTimer)
{
    Initialize();
    if (RequestResults) {
        ReleaseCFObject(Results);
        Results = CFStringCreateMutable(nullptr, 0);
    }
    if (Delay == 0.0)
        Delay = kDefaultDelay;
    std::string line
        = commandLine ? CFStringToAnsiString(commandLine, kCFStringEncodingMacRoman) : std::string();
    ProcessHandle = ProcessLaunch(line, useTimer, Delay);
    if (ProcessHandle) {
        SetDelay(Delay);
        ProcessSetLineBuffering(ProcessHandle, true);
        ProcessSetCallbacks(ProcessHandle, MyDataCallback, MyDoneCallback, this);
        ProcessSetBatchCallback(ProcessHandle, MyBatchCallback);
        if (!PromptText.empty())
            ProcessSetPrompt(ProcessHandle, PromptText.str(), MyPromptCallback);
    } else {
        Terminated(false, -1);
        Autorelease();
    }
    return this;
}

void TProcessUtils::WriteLn(const Str255& text)
{
    if (ProcessHandle)
        ProcessWriteLn(ProcessHandle, text.str());
}

void TProcessUtils::Write(CFStringRef text)
{
    if (!ProcessHandle)
        return;
    Ptr bytes = CFStringCopyCString(text, kCFStringEncodingMacRoman);
    if (!bytes)
        return;
    ProcessWrite(ProcessHandle, std::string(bytes));
    ReleasePtr(bytes);
}

void TProcessUtils::SetPrompt(const Str31& prompt)
{
    PromptText = prompt;
}

void TProcessUtils::SetDelay(double seconds)
{
    Delay = seconds;
    if (ProcessHandle && ProcessHandle->timer)
        Err = SetEventLoopTimerNextFireTime(ProcessHandle->timer, seconds);
}

void TProcessUtils::SetRequestResults(bool flag)
{
    RequestResults = flag;
}

std::int16_t TProcessUtils::GetPID()
{
    if (!ProcessHandle)
        return -1;
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(ProcessHandle->pid) & 0xFFFFU);
}

std::int16_t TProcessUtils::GetExitStatus()
{
    return ExitStatus;
}

bool TProcessUtils::WasAborted()
{
    return Aborted;
}

bool TProcessUtils::Running()
{
    return ProcessHandle && ProcessRunning(ProcessHandle);
}

void TProcessUtils::Terminate()
{
    // The done report may deallocate this object inside the call.
    if (ProcessHandle)
        ProcessTerminate(ProcessHandle);
}

void TProcessUtils::GotPrompt() { }

void TProcessUtils::GotData(CFStringRef line)
{
    CFShow(line);
}

void TProcessUtils::Terminated(bool, std::int16_t) { }

void TProcessUtils::DataDelivered() { }

void TProcessUtils::GotUTF8Data(std::string_view line)
{
    CFRef<CFStringRef> string(CFStringCreateWithUTF8(line));
    if (string)
        GotData(string.get());
}

void TProcessUtils::Deallocate()
{
    ReleaseCFObject(Results);
    if (ProcessHandle) {
        Disposing = true;
        ProcessDispose(ProcessHandle);
    }
    Inherited::Deallocate();
}

void MyDataCallback(const std::string& text, void* object)
{
    std::string_view line(text.c_str());
    // The same strict reading as a CFString made from the line: no overlong forms, no
    // encoded surrogates, nothing past U+10FFFF (and, with the NUL cut off, no NUL).
    if (line.empty() || !g_utf8_validate_len(line.data(), line.size(), nullptr))
        return;
    auto* self = static_cast<TProcessUtils*>(object);
    if (self->Results) {
        CFRef<CFStringRef> string(CFStringCreateWithUTF8(line));
        CFStringAppend(self->Results, string.get());
    }
    self->GotUTF8Data(line);
}

void MyDoneCallback(bool aborted, std::int16_t status, void* object)
{
    auto* self = static_cast<TProcessUtils*>(object);
    if (self->Disposing)
        return;
    self->ExitStatus = status;
    self->Aborted = aborted;
    self->Terminated(aborted, status);
    self->Release();
}

void MyPromptCallback(void* object)
{
    static_cast<TProcessUtils*>(object)->GotPrompt();
}

void MyBatchCallback(void* object)
{
    static_cast<TProcessUtils*>(object)->DataDelivered();
}
