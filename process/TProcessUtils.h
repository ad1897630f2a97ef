#pragma once
// TProcessUtils: one child process of the pseudo-terminal runner as a framework object.
//
// A launch constructor starts the child; its output arrives as calls of the report hooks
// GotData (one per non-empty UTF-8 line; GotUTF8Data before it), GotPrompt and Terminated, all
// on the main thread.
// The launched object has retain count one and that reference belongs to the child's run:
// the object releases itself right after Terminated. A caller that keeps a pointer holds
// no reference; it learns of the end through Terminated or an overridden Deallocate.
//
// Subclassing (the install job does this):
//
//     class TMyJob : public TProcessUtils {
//         KILN_CLASS(TMyJob, TProcessUtils)
//     public:
//         TMyJob* Create(CFStringRef line)           // works on this, allocates nothing
//         {
//             SetRequestResults(true);               // configure before the launch
//             Launch(line);
//             return this;
//         }
//         static TMyJob* Create(CFStringRef line, const TClassOf<TMyJob>* cls)
//         {
//             return static_cast<TMyJob*>(cls->NewInstance())->Create(line);
//         }
//         void GotData(CFStringRef line) override;   // the line is released after the call
//         void Deallocate() override { /* free own things */ Inherited::Deallocate(); }
//     };
//
// Report hooks run inside the runner's poll: GotData, DataDelivered and GotPrompt must not
// Terminate the object or give up its launch reference.

#include "platform/cf/CFString.h"
#include "platform/pascal/PascalString.h"
#include "process/ProcessUtils.h"
#include "runtime/TObject.h"

#include <bit>
#include <cstdint>
#include <string_view>

class TProcessUtils : public TObject {
    KILN_CLASS(TProcessUtils, TObject)
public:
    // 1/30 s: the double whose bits are 0x3FA1111111111111.
    static constexpr double kDefaultDelay = std::bit_cast<double>(std::uint64_t { 0x3FA1111111111111 });

    // Virtual operations, in slot order. The three constructors work on this object and
    // return it; the static forms below make a zero-filled instance of a class first.
    virtual TProcessUtils* Launch(CFStringRef commandLine);
    virtual TProcessUtils* LaunchTask(CFStringRef commandLine);
    virtual TProcessUtils* LaunchProcess(CFStringRef commandLine, bool useTimer);
    virtual void WriteLn(const Str255& text);
    virtual void Write(CFStringRef text);
    virtual void SetPrompt(const Str31& prompt);
    virtual void SetDelay(double seconds);
    virtual void SetRequestResults(bool flag);
    // -1 on an object without a record.
    virtual std::int16_t GetPID();
    virtual std::int16_t GetExitStatus();
    virtual bool WasAborted();
    virtual bool Running();
    virtual void Terminate();
    virtual void GotPrompt();
    virtual void GotData(CFStringRef line);
    virtual void Terminated(bool aborted, std::int16_t status);
    // Report: the lines of one poll have all gone to GotData (called after each poll that
    // delivered any, before GotPrompt and Terminated), so a subclass that shows lines can
    // show a poll's lines in one go. The base does nothing.
    virtual void DataDelivered();
    // Report: one output line as it came, UTF-8 already checked, without its line end. The
    // base makes the CFString and calls GotData with it; a subclass that shows lines as
    // UTF-8 overrides this instead, and no line is decoded only to be encoded again.
    virtual void GotUTF8Data(std::string_view line);

    void Deallocate() override;

    static TProcessUtils* Launch(CFStringRef commandLine, const TClassOf<TProcessUtils>* cls);
    static TProcessUtils* LaunchTask(CFStringRef commandLine, const TClassOf<TProcessUtils>* cls);
    static TProcessUtils* LaunchProcess(
        CFStringRef commandLine, bool useTimer, const TClassOf<TProcessUtils>* cls);

    // Fields.
    ProcessPtr ProcessHandle = nullptr;
    CFMutableStringRef Results = nullptr;
    Str31 PromptText;
    bool RequestResults = false;
    double Delay = 0.0;
    bool Disposing = false;
    std::int16_t ExitStatus = 0;
    bool Aborted = false;
};

// The runner's callbacks; userData is the object. A piece of output ends at its first NUL,
// as the C string of it would; it is reported when it is not empty and is valid UTF-8.
void MyDataCallback(const std::string& text, void* object);
void MyDoneCallback(bool aborted, std::int16_t status, void* object);
void MyPromptCallback(void* object);
void MyBatchCallback(void* object);
