#pragma once
// The install job: the process object that runs the install script and drives the
// controller's window while it runs.

#include "process/TProcessUtils.h"

#include <functional>
#include <string>

class TAppController;
struct InstallForm;

class TInstallProcess final : public TProcessUtils {
    KILN_CLASS(TInstallProcess, TProcessUtils)
public:
    TAppController* Controller = nullptr;

    // Starts a job for the controller: the child is running, or its launch has already
    // failed and the job goes away on the next pass of the event loop.
    static TInstallProcess* Create(TAppController* controller, const TClassOf<TInstallProcess>* cls);
    TInstallProcess* Create(TAppController* controller);

    void Initialize() override;
    // Lines are gathered and shown once per poll, by DataDelivered: the status line gets
    // the newest, the log all of them in one append, the echo all of them in one write.
    void GotData(CFStringRef line) override;
    void DataDelivered() override;
    void Deallocate() override;

private:
    // Hands the password to the script as the first line of its standard input.
    void SendPassword(const InstallForm& form);
    void ShowGatheredLines();

    std::string m_logText;
    std::string m_newestLine;
};

// Where each output line is echoed besides the window. A front end that already shows the
// log on the same terminal turns the echo off, so no line appears twice.
enum class InstallEcho { StandardError, Off };
void SetInstallEcho(InstallEcho echo);

// Told once about each job as it is deallocated, while its exit status and aborted flag can
// still be read; `launched` is false for a job whose child never started.
using InstallJobEndedHook = std::function<void(const TInstallProcess& job, bool launched)>;
void SetInstallJobEndedHook(InstallJobEndedHook hook);
