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

TInstallProcess* TInstallProcess::Create(TAppController* controller, const TClassOf<TInstallProcess>* cls)
{
    return static_cast<TInstallProcess*>(cls->NewInstance())->Create(controller);
}

TInstallProcess* TInstallProcess::Create(TAppController* controller)
{
    Controller = controller;
    InstallFormSnapshot snapshot = ReadInstallForm(*controller);
    CFRef<CFStringRef> script = CopyInstallScriptPath();
    CFRef<CFMutableStringRef> line = BuildInstallCommandLine(snapshot.form, script.get());
    Launch(line.get());
    SendPassword(snapshot.form);
    CFRef<CFMutableStringRef> shown = InstallCommandDisplayForm(snapshot.form, script.get());
    controller->log->appendText(Utf8Of(shown.get()));
    return this;
}

void TInstallProcess::SendPassword(const InstallForm& form)
{
    // The script reads this before anything else; a child that is already gone gets
    // nothing, which the runner allows.
    if (!ProcessHandle)
        return;
    ProcessWrite(ProcessHandle, InstallPasswordLine(form).view());
}

void TInstallProcess::Initialize()
{
    Inherited::Initialize();
    TAppController* c = Controller;
    c->chasingArrows->setHidden(false);
    c->chasingArrows->startAnimation(nullptr);
    c->status->setHidden(false);
    c->status->setStringValue(std::string());
    c->log->setEditable(true);
    c->log->setSelectedRange({ 0, c->log->textStorageLength() });
    c->log->setString(std::string());
    c->log->setEditable(false);
    c->installButton->setTitle("Cancel");
    c->SetFormLocked(true);
    c->JobStarted();
}

void TInstallProcess::GotData(CFStringRef line)
{
    m_newestLine = Utf8Of(line);
    m_logText.append(m_newestLine).push_back('\n');
    Controller->JobLineShown(m_newestLine);
}

void TInstallProcess::DataDelivered()
{
    ShowGatheredLines();
}

void TInstallProcess::ShowGatheredLines()
{
    if (m_logText.empty())
        return;
    if (s_echo == InstallEcho::StandardError) {
        std::fwrite(m_logText.data(), 1, m_logText.size(), stderr);
        std::fflush(stderr);
    }
    Controller->status->setStringValue(m_newestLine);
    // Appended, not inserted: the user may have clicked into the middle of the log. The
    // view stays read-only throughout; switching it editable around each append would make
    // it lay out its whole text again.
    Controller->log->appendText(m_logText);
    m_logText.clear();
}

void TInstallProcess::Deallocate()
{
    ShowGatheredLines();
    TAppController* c = Controller;
    if (c->process == this)
        c->process = nullptr;
    c->chasingArrows->setHidden(true);
    c->chasingArrows->stopAnimation(nullptr);
    c->status->setHidden(true);
    c->installButton->setTitle("Install");
    c->SetFormLocked(false);
    // A refused deallocation runs this again later; the end is reported once, for real.
    if (!InAutoreleaseTable) {
        c->JobEnded(ProcessHandle != nullptr, Aborted, ExitStatus);
        c->RefreshBaseVersions(); // the job may have added one
        if (s_jobEnded)
            s_jobEnded(*this, ProcessHandle != nullptr);
    }
    Inherited::Deallocate();
}
