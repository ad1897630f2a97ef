#pragma once
// The install job: the process object that runs the install script with the form the
// controller checked, and reports to the controller what happens: it has started, its
// command line, its output lines, its course and its end. The controller alone changes the
// window.

#include "app/JobProgress.h"
#include "process/TProcessUtils.h"

#include <functional>
#include <string>
#include <string_view>

class TAppController;
struct InstallFormSnapshot;

class TInstallProcess final : public TProcessUtils {
    KILN_CLASS(TInstallProcess, TProcessUtils)
public:
    TAppController* Controller = nullptr;

    // Starts a job for the controller with the form it read and checked: the child is
    // running, or its launch has already failed and the job goes away on the next pass of
    // the event loop. The snapshot is not kept.
    static TInstallProcess* Create(TAppController* controller, const InstallFormSnapshot& snapshot,
        const TClassOf<TInstallProcess>* cls);
    TInstallProcess* Create(TAppController* controller, const InstallFormSnapshot& snapshot);

    void Initialize() override;
    // Lines are gathered and reported once per poll, by DataDelivered: the log gets all of
    // them in one append, the status the newest, the echo all of them in one write.
    void GotData(CFStringRef line) override;
    void DataDelivered() override;
    // The runner's lines arrive here, as UTF-8, without a CFString in between.
    void GotUTF8Data(std::string_view line) override;
    void Deallocate() override;

private:
    // Hands the password to the script as the first line of its standard input.
    void SendPassword(const InstallFormSnapshot& snapshot);
    void Gather(std::string_view line);
    void ReportGatheredLines();
    // The record of the last finished run of the same job, once the plan is known.
    void LookUpTiming();
    // The clock moves the bar between lines and counts the time left down.
    static int TickProgress(void* self);

    std::string m_directory; // the form's, for the key of the job's timing record
    std::string m_timingKey;
    unsigned m_tick = 0;

    std::string m_gathered; // each line with its line feed
    std::size_t m_newestAt = 0; // where the newest gathered line starts
    bool m_progressed = false;
    JobProgress m_progress;
};

// Where each output line is echoed besides the window. A front end that already shows the
// log on the same terminal turns the echo off, so no line appears twice.
enum class InstallEcho { StandardError, Off };
void SetInstallEcho(InstallEcho echo);

// Told once about each job as it is deallocated, while its exit status and aborted flag can
// still be read; `launched` is false for a job whose child never started.
using InstallJobEndedHook = std::function<void(const TInstallProcess& job, bool launched)>;
void SetInstallJobEndedHook(InstallJobEndedHook hook);
