#include "app/TInstallProcess.h"

#include "app/InstallRequest.h"
#include "app/TAppController.h"
#include "platform/cf/CFBase.h"

#include <cstdio>
#include <string>

namespace {

InstallEcho s_echo = InstallEcho::StandardError;
InstallJobEndedHook s_jobEnded;

std::string Utf8Of(CFStringRef text)
{
    return CFStringCopyUTF8(text).value_or(std::string());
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
    Controller = controller;
    CFRef<CFStringRef> script = CopyInstallScriptPath();
    CFRef<CFMutableStringRef> line = BuildInstallCommandLine(snapshot.form, script.get());
    Launch(line.get());
    SendPassword(snapshot);
    CFRef<CFMutableStringRef> shown = InstallCommandDisplayForm(snapshot.form, script.get());
    controller->JobShowsCommandLine(Utf8Of(shown.get()));
    return this;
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
    m_newestAt = m_gathered.size();
    m_gathered.append(line).push_back('\n');
    m_progressed = m_progress.Feed(line) || m_progressed;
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
        ReportGatheredLines();
        bool launched = ProcessHandle != nullptr;
        Controller->JobEnded(this, JobResultOf(m_progress, launched, Aborted, ExitStatus));
        if (s_jobEnded)
            s_jobEnded(*this, launched);
    }
    Inherited::Deallocate();
}
