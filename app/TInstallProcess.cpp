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

// Always at the end of the log: the user may have clicked into the middle of it, and
// output must not land there. Appending needs no editable view, and switching the flag
// would make the view lay out its whole text again.
void AppendToLog(ui::TextView* log, const std::string& text)
{
    if (!text.empty())
        log->appendText(text);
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
    CFRef<CFMutableStringRef> shown = InstallCommandDisplayForm(line.get());
    AppendToLog(controller->log, Utf8Of(shown.get()));
    return this;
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
}

void TInstallProcess::GotData(CFStringRef line)
{
    m_newestLine = Utf8Of(line);
    if (s_echo == InstallEcho::StandardError)
        m_echoText.append(m_newestLine).push_back('\n');
    m_logText.append(m_newestLine).push_back('\n');
}

void TInstallProcess::DataDelivered()
{
    ShowGatheredLines();
}

void TInstallProcess::ShowGatheredLines()
{
    if (!m_echoText.empty()) {
        std::fwrite(m_echoText.data(), 1, m_echoText.size(), stderr);
        std::fflush(stderr);
        m_echoText.clear();
    }
    if (!m_logText.empty()) {
        Controller->status->setStringValue(m_newestLine);
        AppendToLog(Controller->log, m_logText);
        m_logText.clear();
    }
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
    // A refused deallocation runs this again later; the end is reported once, for real.
    if (s_jobEnded && !InAutoreleaseTable)
        s_jobEnded(*this, ProcessHandle != nullptr);
    Inherited::Deallocate();
}
