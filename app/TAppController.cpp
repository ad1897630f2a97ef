/*
 * Reads the installer's form, starts and stops the install job and shows what it reports. The
 * install button leads to Install, which either terminates the running job or has StartInstall
 * snapshot the form, judge it and create a job. The job answers through JobStarted, the line and
 * progress methods and finally JobEnded, which update the controls. They share the process
 * pointer: while it is set, the button cancels, closing the window asks first and a newly chosen
 * folder is dropped. The lookups of paths and bases can be replaced by functions set from outside.
 */
#include "app/TAppController.h"

#include "app/TInstallProcess.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WriteAll.h"
#include "platform/ui/Alert.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>

#ifndef KILN_VERSION
// Stands in when the build defines no version; the about panel shows it.
#define KILN_VERSION "0"
#endif

namespace {

// Empty until a setter below fills them, and an empty one means the real lookup on this machine.
// Each is tested at the time of use, so setting one also affects a controller that already exists.
PathExistsFunction s_pathExists;
BaseVersionsFunction s_baseVersions;
BaseInstallationsFunction s_baseInstallations;

// Built at the first call and kept, so the texts stay in the language that was in force then.
const std::vector<ui::ShortcutGroup>& Shortcuts()
{
    static const std::vector<ui::ShortcutGroup> s_groups = {
        { Tr("Installation"),
            { { "Return", Tr("Install, when the installer is idle") },
                { "<Control>s", Tr("Save the log") } } },
        { Tr("Log"),
            { { "<Control>a", Tr("Select the whole log") }, { "<Control>c", Tr("Copy the selection") } } },
        { Tr("General"),
            { { "<Control>question", Tr("Show the keyboard shortcuts") },
                { "<Control>w", Tr("Close the window") }, { "<Control>q", Tr("Quit") },
                { "F10", Tr("Open the main menu") } } },
    };
    return s_groups;
}

// The static makes the registration happen once, however many controllers are made. The encoding
// "v@:@" stands for a method that returns nothing and takes the object, the selector and one
// object argument, the sender; it has to match the signatures of Install and ChooseDirectory.
Class AppControllerClass()
{
    static Class s_class = [] {
        Class cls = objc_registerClass("TAppController", ObjcObject::rootClass());
        class_addMethod(cls, sel_registerName("Install:"), objc_method<&TAppController::Install>(), "v@:@");
        class_addMethod(cls, sel_registerName("ChooseDirectory:"),
            objc_method<&TAppController::ChooseDirectory>(), "v@:@");
        return cls;
    }();
    return s_class;
}

// A missing field reads as empty text, so the form needs no separate case for an outlet that was
// not connected.
CFRef<CFStringRef> CopyText(const ui::TextField* field)
{
    return CFRef<CFStringRef>(CFStringCreateWithUTF8(field ? field->stringValue() : std::string()));
}

// A missing box counts as off, so an interface without it never asks for what it stands for.
int StateOf(const ui::CheckBox* box)
{
    return box ? box->state() : ui::CheckBox::kOffState;
}

// A short heading says what could not be done; the body, the texts the checks give, why.
void ShowAlert(ui::Window* window, const std::string& heading, const std::string& message)
{
    ui::Alert alert;
    alert.setMessageText(heading);
    alert.setInformativeText(message);
    alert.beginSheetModalForWindow(window);
}

} // namespace

// The form's password, directory and base version come from the copies kept in the snapshot
// itself. The copies must therefore be filled before the form is, and the form is good only as
// long as its snapshot. Later edits in the window do not reach it.
InstallFormSnapshot ReadInstallForm(const TAppController& c)
{
    InstallFormSnapshot snapshot;
    if (c.password)
        snapshot.passwordText.assign(c.password->secretText());
    snapshot.directoryText = CopyText(c.directory);
    snapshot.baseVersionText = CopyText(c.baseVersion);
    InstallForm& form = snapshot.form;
    form.iPhoneHeaders = StateOf(c.iPhoneHeaders);
    form.symbolicLink = StateOf(c.symbolicLink);
    form.downloadSources = StateOf(c.downloadSources);
    form.installCompiler = StateOf(c.installCompiler);
    form.copyHeaders = StateOf(c.copyHeaders);
    form.removeCompiler = StateOf(c.removeCompiler);
    form.replaceExisting = StateOf(c.replaceExisting);
    form.setUpBase = c.setUpBase ? 1 : 0;
    // Names set on the controller, as the command line does, win over the ticked list. With
    // neither, form.targets keeps its default.
    if (c.targetNames)
        form.targets = *c.targetNames;
    else if (c.targets)
        form.targets = c.targets->chosen();
    form.password = snapshot.passwordText.view();
    form.directory = snapshot.directoryText.get();
    form.baseVersion = snapshot.baseVersionText.get();
    return snapshot;
}

void SetInstallPathExistsFunction(PathExistsFunction exists)
{
    s_pathExists = std::move(exists);
}

// Gives an empty reference when the bundle has no script. StartInstall tests for that before it
// creates a job, and RunNoWindow uses it to tell a missing script from a rejected form.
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
        ui::outlet("chooseDirectory", chooseDirectory),
        ui::outlet("removeCompiler", removeCompiler),
        ui::outlet("replaceExisting", replaceExisting),
        ui::outlet("targets", targets),
        ui::outlet("resultDetail", resultDetail),
        ui::outlet("readmeShown", readmeShown),
    };
}

// Needs the outlets connected. The steps build on each other: the base versions have to be listed
// before the newest can be picked from the suggestions.
void TAppController::awakeFromNib()
{
    log->setFont(kLogFontName, kLogFontSize);
    // In the user's language where the bundle has it ("readme.de.rtf"), else in English; a
    // missing read-me leaves the view's own notice in its place.
    std::optional<std::string> readmePath;
    // The first language with a read-me wins: once a path is found, the remaining languages are
    // passed over without a lookup. With "de" before "fr", readme.fr.rtf is looked for only when
    // readme.de.rtf is missing.
    for (const std::string& language : MessageLanguages())
        if (!readmePath)
            readmePath = files::PathForResource("readme." + language, "rtf");
    if (!readmePath)
        readmePath = files::PathForResource("readme", "rtf");
    readme->readRTFDFromFile(readmePath.value_or(std::string()));
    SetFormLocked(false);
    if (targets) {
        std::vector<ui::CheckList::Item> items;
        for (const TargetInfo& target : Targets())
            items.push_back({ target.name, Tr(target.title.c_str()) });
        targets->setItems(std::move(items));
        targets->setChosen({ kDefaultTarget });
    }
    RefreshBaseVersions();
    // The newest base is the likeliest to build on; the field stays free to change.
    const std::vector<std::string>& bases = baseVersion->suggestions();
    // The list holds the local bases first, newest first, so the first entry that passes as a
    // version name is the one wanted; folders with other names are skipped. Text already in the
    // field is kept, and with no match it stays empty.
    auto newest
        = std::find_if(bases.begin(), bases.end(), [](const std::string& v) { return IsVersionName(v); });
    if (baseVersion->stringValue().empty() && newest != bases.end())
        baseVersion->setStringValue(*newest);

    window->addAction("save-log", { "<Control>s" }, [this] { SaveLog(); });
    window->addAction("close", { "<Control>w" }, [this] { window->performClose(); });
    // One window: quitting is closing it, with the same question during a job.
    window->addAction("quit", { "<Control>q" }, [this] { window->performClose(); });
    window->addAction(
        "show-help-overlay", { "<Control>question" }, [this] { window->presentShortcutsPanel(Shortcuts()); });
    window->addAction("about", {}, [this] {
        window->presentAboutPanel({ "Kiln", "kiln", KILN_VERSION,
            Tr("Installs the PowerPC cross compiler ppcppc into an existing compiler installation."),
            Tr("The Kiln developers"), Tr("© The Kiln developers"), "GPL-3.0-or-later", {} });
    });
}

void TAppController::Install(ObjcObject*)
{
    // A control that says Cancel cancels: the form may have changed since the job started,
    // and checking it again would keep a job running that the user meant to stop.
    if (process) {
        // The pointer stays set until JobEnded clears it, so another press before then terminates
        // again instead of starting a second job.
        process->Terminate();
        return;
    }
    StartInstall(false);
}

// Goes through the form's verdict, then the script's presence, then the job's creation, and stops
// at the first that fails. On those early returns process stays null, which is how RunNoWindow
// sees that its press started nothing.
void TAppController::StartInstall(bool settingUpBase)
{
    InstallFormSnapshot snapshot = ReadInstallForm(*this);
    // Changes the snapshot only: a yes to the offer below holds for this one attempt and leaves
    // the controller's own setUpBase alone.
    if (settingUpBase)
        snapshot.form.setUpBase = 1;
    Str255 label = BaseVersionLabel(snapshot.form.baseVersion);
    InstallRequestFiles files { [](const std::string& path) {
                                   return s_pathExists ? s_pathExists(path) : files::FileExistsAtPath(path);
                               },
        FolderStateOnDisk, MachineBaseInstallations };
    InstallRequestVerdict verdict = JudgeInstallRequest(snapshot.form, files, label, InstallRequestWording());
    if (!verdict.accepted) {
        const std::string& text = verdict.accepted.error().message();
        // The terminal's message names its option instead; only the window can be answered.
        if (verdict.canSetUpBase && InstallRequestWording() == RequestWording::Window) {
            ui::Question offer { Tr("Cannot Install"), text, Tr("Set Up Base"), Tr("OK"),
                ui::Question::Look::Suggested };
            // The answer comes after this method has returned, so the callback looks at process
            // again and reads the form afresh through StartInstall rather than reusing this
            // snapshot. The retry is judged in full and can still be refused.
            window->presentQuestionSheet(offer, [this](bool setUp) {
                if (setUp && !process)
                    StartInstall(true);
            });
            return;
        }
        ShowAlert(window, Tr("Cannot Install"), text);
        return;
    }
    if (!CopyInstallScriptPath()) {
        ShowAlert(window, Tr("Cannot Install"), Tr(kInstallScriptMissingMessage));
        return;
    }
    process = TInstallProcess::Create(this, snapshot, TInstallProcess::Class());
}

// Without a job the window may close at once. With one, the answer is not known yet when this
// returns, so it refuses, and the callback closes the window itself if the user chooses to stop.
bool TAppController::windowShouldClose(ui::Window* sender)
{
    if (!process)
        return true;
    // The question is already showing; a second request to close must not put another on top of
    // it.
    if (m_askingToStop)
        return false;
    m_askingToStop = true;
    ui::Question question { Tr(kStopQuestion), Tr(kStopQuestionDetail), Tr("Stop"), Tr("Continue") };
    sender->presentQuestionSheet(question, [this, sender](bool stop) {
        m_askingToStop = false;
        if (!stop)
            return;
        // The job may have ended while the question was open. The window closes either way, as the
        // user agreed to.
        if (process)
            process->Terminate();
        sender->close();
    });
    return false;
}

// The install button is left out because it serves as Cancel while the form is locked. It does
// lose its role as default button, so that Return cannot cancel a job by accident. Outlets that
// are missing are skipped.
void TAppController::SetFormLocked(bool locked)
{
    for (ui::Control* control : std::initializer_list<ui::Control*> { iPhoneHeaders, symbolicLink,
             downloadSources, installCompiler, copyHeaders, removeCompiler, replaceExisting, password,
             directory, baseVersion, chooseDirectory, targets })
        if (control)
            control->setEnabled(!locked);
    if (window)
        window->setDefaultButton(locked ? nullptr : installButton);
}

// Clears everything the previous job left behind, since the same controls are used for each job:
// log, status line, result, detail and progress.
void TAppController::JobStarted()
{
    chasingArrows->setHidden(false);
    chasingArrows->startAnimation(nullptr);
    status->setHidden(false);
    status->setStringValue(std::string());
    // The log is editable just for as long as it takes to empty it.
    log->setEditable(true);
    log->setSelectedRange({ 0, log->textStorageLength() });
    log->setString(std::string());
    log->setEditable(false);
    installButton->setTitle(Tr("Cancel"));
    SetFormLocked(true);
    // Whoever pressed Install has seen the read-me; it stays a click away.
    if (readmeShown)
        readmeShown->setState(ui::CheckBox::kOffState);
    resultIcon->setHidden(true);
    result->setHidden(true);
    result->setStringValue(std::string());
    if (resultDetail) {
        resultDetail->setHidden(true);
        resultDetail->setStringValue(std::string());
    }
    // Shown once the script says what it will do; until then the spinner alone says it runs.
    jobProgress->setHidden(true);
    jobProgress->setFraction(0);
    jobProgress->setText(std::string());
}

void TAppController::JobShowsCommandLine(const std::string& displayForm)
{
    log->appendText(displayForm);
}

void TAppController::JobGotLines(const std::string& lines, std::string_view newest)
{
    status->setStringValue(std::string(newest));
    // Appended, not inserted: the user may have clicked into the middle of the log. The
    // view stays read-only throughout; switching it editable around each append would make
    // it lay out its whole text again.
    log->appendText(lines);
}

// The text is the current step once there is one, and before that the number of steps: with 5
// steps and none begun, "5 steps". An estimate of the time left, if any, is added after a dash.
void TAppController::JobProgressed(const JobProgress& progress)
{
    jobProgress->setFraction(progress.fraction());
    std::string text;
    if (progress.step() > 0)
        text = progress.text();
    else if (progress.steps() > 0)
        text = Format(dngettext(kTextDomain, "%d step", "%d steps", progress.steps()), progress.steps());
    if (std::string left = progress.remainingText(); !left.empty())
        text += " \u2014 " + left;
    // Nothing new to say leaves the earlier text in place.
    if (!text.empty())
        jobProgress->setText(text);
    if (progress.steps() > 0)
        jobProgress->setHidden(false);
    // One indicator of progress: once the bar moves, the spinner is no longer needed.
    if (progress.fraction() > 0 && chasingArrows->isAnimating()) {
        chasingArrows->stopAnimation(nullptr);
        chasingArrows->setHidden(true);
    }
}

// Puts the controls back for the next job. The pointer is cleared before the button is called
// Install again, so the title and what a press does agree. It is cleared only if it still names
// the job that ended.
void TAppController::JobEnded(const TProcessUtils* job, const JobResult& outcome)
{
    if (process == job)
        process = nullptr;
    chasingArrows->setHidden(true);
    chasingArrows->stopAnimation(nullptr);
    status->setHidden(true);
    installButton->setTitle(Tr("Install"));
    SetFormLocked(false);
    jobProgress->setHidden(true);
    // Only a cancelled job gets its outcome written into the log too; the others show it in the
    // result line alone.
    if (outcome.kind == JobResult::Kind::Cancelled)
        log->appendText(outcome.text + "\n");
    using Tone = ui::ImageView::Tone;
    struct Look {
        const char* icon;
        const char* description;
        Tone tone;
    };
    // Whatever is neither Finished nor Failed is shown as cancelled.
    Look look = outcome.kind == JobResult::Kind::Finished
        ? Look { "emblem-ok-symbolic", Tr("Finished"), Tone::Success }
        : outcome.kind == JobResult::Kind::Failed
        ? Look { "dialog-error-symbolic", Tr("Failed"), Tone::Error }
        : Look { "process-stop-symbolic", Tr("Cancelled"), Tone::Neutral };
    resultIcon->setIcon(look.icon, look.description, look.tone);
    resultIcon->setHidden(false);
    result->setStringValue(outcome.text);
    result->setHidden(false);
    if (resultDetail) {
        resultDetail->setStringValue(outcome.detail);
        resultDetail->setHidden(outcome.detail.empty());
    }
    RefreshBaseVersions(); // the job may have added one
}

void TAppController::ChooseDirectory(ObjcObject*)
{
    ui::FilePanel panel { ui::FilePanel::Kind::ChooseFolder, Tr("Choose the Source Directory"), Tr("_Select"),
        {}, {} };
    std::string typed = directory->stringValue();
    std::error_code error;
    // The form that takes an error code does not throw. Text that is empty, names a file or names
    // nothing simply leaves the panel without a starting folder.
    if (!typed.empty() && std::filesystem::is_directory(typed, error))
        panel.initialFolder = typed;
    window->presentFilePanel(panel, [this](std::optional<std::string> path) {
        // The job may have started meanwhile; the locked form must keep what was sent.
        if (path && !process)
            directory->setStringValue(*path);
    });
}

void TAppController::SaveLog()
{
    ui::FilePanel panel { ui::FilePanel::Kind::SaveFile, Tr("Save Log"), Tr("_Save"), "kiln.log", {} };
    window->presentFilePanel(panel, [this](std::optional<std::string> path) {
        if (!path)
            return;
        // The log is read when the panel is answered, so lines that arrived while it was open are
        // saved as well.
        if (Result<void> saved = WriteTextFile(*path, log->string()); !saved)
            ShowAlert(window, Tr("Cannot Save the Log"),
                Format(Tr("The log could not be saved to %s: %s."), path->c_str(),
                    saved.error().message().c_str()));
    });
}

// The two lists run in parallel, detail i describing version i, so every entry added to one needs
// its partner in the other.
void TAppController::RefreshBaseVersions()
{
    // The bases first, which an installation can build on as they are; then the rest,
    // saying where each lives.
    std::vector<std::string> versions
        = s_baseVersions ? s_baseVersions() : InstalledBaseVersions(kBaseInstallationPrefix);
    std::vector<std::string> details;
    // The version is joined to the prefix with nothing in between, so the prefix has to end in a
    // slash.
    for (const std::string& version : versions)
        details.push_back(DescribeLocalBase(std::string(kBaseInstallationPrefix) + version));
    for (const BaseInstallation& base : MachineBaseInstallations()) {
        // The local bases are already in the list from the step above and would appear twice.
        if (base.kind == BaseInstallation::Kind::Local)
            continue;
        versions.push_back(base.version);
        details.push_back(DescribeBaseInstallation(base));
    }
    baseVersion->setSuggestions(versions, details);
}

void SetBaseInstallationsFunction(BaseInstallationsFunction find)
{
    s_baseInstallations = std::move(find);
}

std::vector<BaseInstallation> MachineBaseInstallations()
{
    return s_baseInstallations ? s_baseInstallations() : FindBaseInstallations(MachineBaseRoots());
}

void SetInstalledBaseVersionsFunction(BaseVersionsFunction list)
{
    s_baseVersions = std::move(list);
}

// A prefix that is missing or cannot be read gives an empty list, and an error part of the way
// through ends the search with what was found so far. Links to directories count as directories.
std::vector<std::string> InstalledBaseVersions(const std::string& prefix)
{
    std::vector<std::pair<std::string, std::string>> found; // sort key, name
    std::error_code error;
    for (std::filesystem::directory_iterator it(prefix, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind;
        if (!it->is_directory(kind))
            continue;
        std::string name = it->path().filename().string();
        if (!g_utf8_validate(name.data(), gssize(name.size()), nullptr))
            continue;
        // The key orders runs of digits by their value. Compared as plain text, "10.0" would come
        // below "9.0", because '1' is less than '9'. GLib allocates the key, so it is freed once
        // the vector holds its own copy.
        gchar* key = g_utf8_collate_key_for_filename(name.c_str(), -1);
        found.emplace_back(key, name);
        g_free(key);
    }
    // Newest first: 3.2.2 before 3.0.4 before 2.6.0, 10.0 before 9.0.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> names;
    for (auto& entry : found)
        names.push_back(std::move(entry.second));
    return names;
}

// An existing file is emptied on opening, so a write that fails afterwards leaves it cut short,
// not as it was. The mode applies only to a file created here. The error number is taken before
// the descriptor's destructor runs, which could change errno.
Result<void> WriteTextFile(const std::string& path, const std::string& text)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !WriteAll(fd.get(), text))
        return Error::fromErrno(errno);
    // A full disk may show only when the file is closed.
    if (int error = fd.close())
        return Error::fromErrno(error);
    return {};
}
