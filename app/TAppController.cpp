#include "app/TAppController.h"

#include "app/TInstallProcess.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileSystem.h"
#include "platform/ui/Alert.h"

#include <optional>

namespace {

PathExistsFunction s_pathExists;

Class AppControllerClass()
{
    static Class s_class = [] {
        Class cls = objc_registerClass("TAppController", ObjcObject::rootClass());
        class_addMethod(cls, sel_registerName("Install:"), objc_method<&TAppController::Install>(), "v@:@");
        return cls;
    }();
    return s_class;
}

CFRef<CFStringRef> CopyText(const ui::TextField* field)
{
    return CFRef<CFStringRef>(CFStringCreateWithUTF8(field ? field->stringValue() : std::string()));
}

int StateOf(const ui::CheckBox* box)
{
    return box ? box->state() : ui::CheckBox::kOffState;
}

void ShowAlert(ui::Window* window, const std::string& message)
{
    ui::Alert alert;
    alert.setMessageText(message);
    alert.beginSheetModalForWindow(window);
}

} // namespace

InstallFormSnapshot ReadInstallForm(const TAppController& c)
{
    InstallFormSnapshot snapshot;
    snapshot.passwordText = CopyText(c.password);
    snapshot.directoryText = CopyText(c.directory);
    snapshot.baseVersionText = CopyText(c.baseVersion);
    InstallForm& form = snapshot.form;
    form.iPhoneHeaders = StateOf(c.iPhoneHeaders);
    form.symbolicLink = StateOf(c.symbolicLink);
    form.downloadSources = StateOf(c.downloadSources);
    form.installCompiler = StateOf(c.installCompiler);
    form.copyHeaders = StateOf(c.copyHeaders);
    form.password = snapshot.passwordText.get();
    form.directory = snapshot.directoryText.get();
    form.baseVersion = snapshot.baseVersionText.get();
    return snapshot;
}

void SetInstallPathExistsFunction(PathExistsFunction exists)
{
    s_pathExists = std::move(exists);
}

CFRef<CFStringRef> CopyInstallScriptPath()
{
    std::optional<std::string> path = files::PathForResource(kInstallScriptName, kInstallScriptType);
    if (!path)
        return {};
    return CFRef<CFStringRef>(CFStringCreateWithUTF8(*path));
}

TAppController::TAppController()
    : ui::Controller(AppControllerClass())
{
}

std::vector<ui::Outlet> TAppController::outlets()
{
    return {
        ui::outlet("chasingArrows", chasingArrows),
        ui::outlet("status", status),
        ui::outlet("iPhoneHeaders", iPhoneHeaders),
        ui::outlet("symbolicLink", symbolicLink),
        ui::outlet("downloadSources", downloadSources),
        ui::outlet("installCompiler", installCompiler),
        ui::outlet("copyHeaders", copyHeaders),
        ui::outlet("installButton", installButton),
        ui::outlet("password", password),
        ui::outlet("log", log),
        ui::outlet("directory", directory),
        ui::outlet("baseVersion", baseVersion),
        ui::outlet("readme", readme),
        ui::outlet("window", window),
        ui::outlet("jobProgress", jobProgress),
        ui::outlet("resultIcon", resultIcon),
        ui::outlet("result", result),
    };
}

void TAppController::awakeFromNib()
{
    log->setFont(kLogFontName, kLogFontSize);
    // A missing read-me leaves the view's own notice in its place.
    readme->readRTFDFromFile(files::PathForResource("readme", "rtf").value_or(std::string()));
    SetFormLocked(false);
}

void TAppController::Install(ObjcObject*)
{
    // A control that says Cancel cancels: the form may have changed since the job started,
    // and checking it again would keep a job running that the user meant to stop.
    if (process) {
        process->Terminate();
        return;
    }
    InstallFormSnapshot snapshot = ReadInstallForm(*this);
    Str255 label = BaseVersionLabel(snapshot.form.baseVersion);
    CFRef<CFStringRef> message = CheckInstallRequest(
        snapshot.form,
        [](const std::string& path) {
            return s_pathExists ? s_pathExists(path) : files::FileExistsAtPath(path);
        },
        label);
    if (message) {
        ShowAlert(window, CFStringCopyUTF8(message.get()).value_or(std::string()));
        return;
    }
    if (!CopyInstallScriptPath()) {
        ShowAlert(window, kInstallScriptMissingMessage);
        return;
    }
    process = TInstallProcess::Create(this, TInstallProcess::Class());
}

bool TAppController::windowShouldClose(ui::Window* sender)
{
    if (!process)
        return true;
    if (m_askingToStop)
        return false;
    m_askingToStop = true;
    ui::Question question { kStopQuestion, kStopQuestionDetail, "Stop", "Continue" };
    sender->presentQuestionSheet(question, [this, sender](bool stop) {
        m_askingToStop = false;
        if (!stop)
            return;
        if (process)
            process->Terminate();
        sender->close();
    });
    return false;
}

void TAppController::SetFormLocked(bool locked)
{
    for (ui::Control* control : std::initializer_list<ui::Control*> { iPhoneHeaders, symbolicLink,
             downloadSources, installCompiler, copyHeaders, password, directory, baseVersion })
        if (control)
            control->setEnabled(!locked);
    if (window)
        window->setDefaultButton(locked ? nullptr : installButton);
}

void TAppController::JobStarted()
{
    m_progress.Reset();
    resultIcon->setHidden(true);
    result->setHidden(true);
    result->setStringValue(std::string());
    jobProgress->setFraction(0);
    jobProgress->setText("Starting…");
    jobProgress->setHidden(false);
}

void TAppController::JobLineShown(const std::string& line)
{
    if (!m_progress.Feed(line))
        return;
    jobProgress->setFraction(m_progress.fraction());
    if (m_progress.step() > 0)
        jobProgress->setText(m_progress.text());
    else if (m_progress.steps() > 0)
        jobProgress->setText(
            std::to_string(m_progress.steps()) + (m_progress.steps() == 1 ? " step" : " steps"));
}

void TAppController::JobEnded(bool launched, bool aborted, std::int16_t status)
{
    jobProgress->setHidden(true);
    JobResult outcome = JobResultOf(m_progress, launched, aborted, status);
    if (outcome.kind == JobResult::Kind::Cancelled) {
        log->setEditable(true);
        log->appendText(outcome.text + "\n");
        log->setEditable(false);
    }
    using Tone = ui::ImageView::Tone;
    struct Look {
        const char* icon;
        const char* description;
        Tone tone;
    };
    Look look = outcome.kind == JobResult::Kind::Finished
        ? Look { "emblem-ok-symbolic", "Finished", Tone::Success }
        : outcome.kind == JobResult::Kind::Failed
        ? Look { "dialog-error-symbolic", "Failed", Tone::Error }
        : Look { "process-stop-symbolic", "Cancelled", Tone::Neutral };
    resultIcon->setIcon(look.icon, look.description, look.tone);
    resultIcon->setHidden(false);
    result->setStringValue(outcome.text);
    result->setHidden(false);
}
