/*
 * Runs one install job as a child process and passes its output, progress and end to the
 * controller. Creation builds the command line from the form, launches the child and then writes
 * the password to it. Output lines pile up in a buffer until a poll is delivered, while a
 * one-second timer moves the progress on between lines. Deallocation flushes what is left and
 * reports the end. The echo setting and the ended hook are shared by all jobs.
 */
#include "app/TInstallProcess.h"

#include "app/InstallRequest.h"
#include "app/JobTimings.h"
#include "app/TAppController.h"
#include "platform/cf/CFBase.h"

#include <glib.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

InstallEcho s_echo = InstallEcho::StandardError;
InstallJobEndedHook s_jobEnded;

std::string Utf8Of(CFStringRef text)
{
    return CFStringCopyUTF8(text).value_or(std::string());
}

// Seconds from the monotonic clock, which counts microseconds: 2500000 becomes 2.5. Setting the
// system's time does not disturb the progress.
double Now()
{
    return double(g_get_monotonic_time()) / 1e6;
}

} // namespace

void SetInstallEcho(InstallEcho echo)
{
    s_echo = echo;
}

void SetInstallJobEndedHook(InstallJobEndedHook hook)
{
    s_jobEnded = std::move(hook);
}

TInstallProcess* TInstallProcess::Create(
    TAppController* controller, const InstallFormSnapshot& snapshot, const TClassOf<TInstallProcess>* cls)
{
    return static_cast<TInstallProcess*>(cls->NewInstance())->Create(controller, snapshot);
}

TInstallProcess* TInstallProcess::Create(TAppController* controller, const InstallFormSnapshot& snapshot)
{
    // Set before Launch, because Initialize and the output methods call through Controller with no
    // null check.
    Controller = controller;
    m_directory = snapshot.form.directory ? Utf8Of(snapshot.form.directory) : std::string();
    CFRef<CFStringRef> script = CopyInstallScriptPath();
    CFRef<CFMutableStringRef> line = BuildInstallCommandLine(snapshot.form, script.get());
    Launch(line.get());
    SendPassword(snapshot);
    CFRef<CFMutableStringRef> shown = InstallCommandDisplayForm(snapshot.form, script.get());
    controller->JobShowsCommandLine(Utf8Of(shown.get()));
    // Without a child there is no timer, and m_tick stays 0 for Deallocate. The timer holds a bare
    // pointer to this job.
    if (ProcessHandle)
        m_tick = g_timeout_add_seconds(1, &TInstallProcess::TickProgress, this);
    return this;
}

int TInstallProcess::TickProgress(void* self)
{
    auto* job = static_cast<TInstallProcess*>(self);
    // A job that is no longer the controller's current one reports nothing, though its timer keeps
    // running until Deallocate removes it.
    if (job->Controller->process == job && job->m_progress.Tick(Now()))
        job->Controller->JobProgressed(job->m_progress);
    return G_SOURCE_CONTINUE;
}

void TInstallProcess::LookUpTiming()
{
    // Called after every line, but looks the record up once: a key already made, or a plan still
    // incomplete, ends it here.
    if (!m_timingKey.empty() || !m_progress.planComplete())
        return;
    // The key is kept even when no record is found, since Deallocate saves a finished run under
    // it.
    m_timingKey = JobTimingKey(m_directory, m_progress.planTitles());
    if (std::optional<JobTimeline> timeline = LoadJobTimeline(m_timingKey))
        m_progress.UseTimeline(*timeline);
}

void TInstallProcess::SendPassword(const InstallFormSnapshot& snapshot)
{
    // The script reads this before anything else; a child that is already gone gets
    // nothing, which the runner allows.
    if (ProcessHandle)
        ProcessWrite(ProcessHandle, InstallPasswordLine(snapshot.form).view());
}

void TInstallProcess::Initialize()
{
    Inherited::Initialize();
    Controller->JobStarted();
}

void TInstallProcess::GotData(CFStringRef line)
{
    if (std::optional<std::string_view> bytes = CFStringGetUTF8View(line))
        Gather(*bytes);
    else
        Gather(Utf8Of(line));
}

void TInstallProcess::GotUTF8Data(std::string_view line)
{
    Gather(line);
}

void TInstallProcess::Gather(std::string_view line)
{
    // Taken before the append: with "ab" and its line feed gathered, "cd" starts at 3. The buffer
    // then holds 6 bytes, and the report takes 6 - 3 - 1 = 2 of them, leaving the line feed out.
    m_newestAt = m_gathered.size();
    m_gathered.append(line).push_back('\n');
    // Feed stands first so that it runs for each line; the other way round, a flag already set
    // would skip it.
    m_progressed = m_progress.Feed(line, Now()) || m_progressed;
    LookUpTiming();
}

void TInstallProcess::DataDelivered()
{
    ReportGatheredLines();
}

void TInstallProcess::ReportGatheredLines()
{
    if (!m_gathered.empty()) {
        if (s_echo == InstallEcho::StandardError) {
            std::fwrite(m_gathered.data(), 1, m_gathered.size(), stderr);
            std::fflush(stderr);
        }
        Controller->JobGotLines(
            m_gathered, std::string_view(m_gathered).substr(m_newestAt, m_gathered.size() - m_newestAt - 1));
        // Cleared only after the controller returns, because the newest line it was given is a
        // view into this buffer.
        m_gathered.clear();
        m_newestAt = 0;
    }
    if (m_progressed) {
        m_progressed = false;
        Controller->JobProgressed(m_progress);
    }
}

void TInstallProcess::Deallocate()
{
    // A refused deallocation (the job still in the auto-release table) runs this again
    // later; the end is reported once, for real.
    if (!InAutoreleaseTable) {
        if (m_tick)
            g_source_remove(std::exchange(m_tick, 0u));
        // Lines gathered since the last poll must reach the log before the end is reported.
        ReportGatheredLines();
        bool launched = ProcessHandle != nullptr;
        // Only a whole run is a measure for the next one.
        if (launched && !Aborted && !m_timingKey.empty()
            && m_progress.verdict() == JobProgress::Verdict::Finished && ExitStatus == 0)
            SaveJobTimeline(m_timingKey, m_progress.timeline());
        Controller->JobEnded(this, JobResultOf(m_progress, launched, Aborted, ExitStatus));
        if (s_jobEnded)
            s_jobEnded(*this, launched);
    }
    Inherited::Deallocate();
}
