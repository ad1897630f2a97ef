#pragma once
// The controller of the installer's one window: its outlets, the running job, and the
// install button's action.

#include "app/InstallRequest.h"
#include "app/JobProgress.h"
#include "app/Translation.h"
#include "base/Result.h"
#include "base/SecretString.h"
#include "platform/cf/CFRef.h"
#include "platform/ui/Controller.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TProcessUtils;

class TAppController final : public ui::Controller {
public:
    TAppController();

    void awakeFromNib() override;
    // The action of installButton ("Install:"). While a job runs the button reads Cancel
    // and a press cancels the job, whatever the form says by then.
    void Install(ObjcObject* sender);
    // While a job runs, closing asks first; stopping cancels the job, then closes.
    bool windowShouldClose(ui::Window* sender) override;
    // The folder button's action ("ChooseDirectory:"): a folder panel fills Directory.
    void ChooseDirectory(ObjcObject* sender);
    // Asks where, then writes the log's text there; a failure is shown as an alert.
    void SaveLog();
    // Offers the installed base versions for Base version.
    void RefreshBaseVersions();

    // What the running job reports; the job changes no control itself, these do.
    // The job has started: the running state, with the log cleared and the form locked.
    void JobStarted();
    // The command line as the user may see it, the log's first text.
    void JobShowsCommandLine(const std::string& displayForm);
    // One poll's output: every line with its line feed, and the newest line without it.
    void JobGotLines(const std::string& lines, std::string_view newest);
    // The script said something new of its course: its plan, a step or its verdict.
    void JobProgressed(const JobProgress& progress);
    // The job is over: the idle state, `process` empty if it was this job, and how it ended
    // on show until the next job starts; a cancel is also written at the end of the log.
    void JobEnded(const TProcessUtils* job, const JobResult& result);

    std::vector<ui::Outlet> outlets() override;

    ui::ProgressIndicator* chasingArrows = nullptr;
    ui::TextField* status = nullptr;
    ui::CheckBox* iPhoneHeaders = nullptr;
    ui::CheckBox* symbolicLink = nullptr;
    ui::CheckBox* downloadSources = nullptr;
    ui::CheckBox* installCompiler = nullptr;
    ui::CheckBox* copyHeaders = nullptr;
    ui::Button* installButton = nullptr;
    ui::SecureTextField* password = nullptr;
    ui::TextView* log = nullptr;
    ui::TextField* directory = nullptr;
    ui::TextField* baseVersion = nullptr;
    ui::TextView* readme = nullptr;
    // The running job, not counted: the job clears it when it is deallocated.
    TProcessUtils* process = nullptr;
    ui::Window* window = nullptr;

    // Beside the outlets above: the job's course and its end.
    ui::ProgressBar* jobProgress = nullptr;
    ui::ImageView* resultIcon = nullptr;
    ui::TextField* result = nullptr;
    ui::Button* chooseDirectory = nullptr;
    // The form's two options beyond the five: removing, and replacing what is not Kiln's.
    ui::CheckBox* removeCompiler = nullptr;
    ui::CheckBox* replaceExisting = nullptr;
    // Under the result: where the compiler went and how to call it, or which step failed.
    ui::TextField* resultDetail = nullptr;
    // The read-me's disclosure: open until a job starts, when the log needs the room.
    ui::CheckBox* readmeShown = nullptr;

    // The terminal's choices that have no control: the targets by name as given (checked
    // as given, unknown names included) in place of the window's choice, and setting up a
    // missing base from the packaged compiler, which the window offers in its alert.
    std::optional<std::vector<std::string>> targetNames;
    // The window's choice of targets, from the install script's table.
    ui::CheckList* targets = nullptr;
    bool setUpBase = false;

private:
    // Checks the form and starts the job; `settingUpBase` sets up the missing base from
    // Debian's packaged compiler first, as the alert's Set Up Base asks.
    void StartInstall(bool settingUpBase);
    // Locks the form while a job runs, so it always shows what was sent; the button stays
    // usable as Cancel but is no longer what Enter in a field presses.
    void SetFormLocked(bool locked);

    bool m_askingToStop = false;
};

inline constexpr char kInstallScriptMissingMessage[]
    = TrNoop("The install script is missing from the application bundle. Reinstall Kiln.");
inline constexpr char kStopQuestion[] = TrNoop("Stop the installation?");
inline constexpr char kStopQuestionDetail[]
    = TrNoop("The installation is still running. Stopping cancels it, "
             "and the install script removes what it had not "
             "finished.");
inline constexpr char kLogFontName[] = "Andale Mono";
inline constexpr double kLogFontSize = 12.0;

// The form as the controls show it now. The texts are owned here; `form` borrows them.
// They live on the heap, so a moved snapshot's form still points at them.
struct InstallFormSnapshot {
    SecretString passwordText;
    CFRef<CFStringRef> directoryText;
    CFRef<CFStringRef> baseVersionText;
    InstallForm form;
};
InstallFormSnapshot ReadInstallForm(const TAppController& controller);

// The names of the base installations (the folders under the prefix), newest first; a test
// may stand in for the file system (an empty function goes back to it).
using BaseVersionsFunction = std::function<std::vector<std::string>()>;
void SetInstalledBaseVersionsFunction(BaseVersionsFunction list);
std::vector<std::string> InstalledBaseVersions(const std::string& prefix);

// Every Free Pascal installation of the machine, for the suggestions (those outside the
// prefix, after the bases) and for the check's word on where a missing version is; a test
// may stand in for the machine (an empty function goes back to it).
void SetBaseInstallationsFunction(BaseInstallationsFunction find);
std::vector<BaseInstallation> MachineBaseInstallations();

// Writes `text` to `path`, replacing it; the system's reason when it cannot.
[[nodiscard]] Result<void> WriteTextFile(const std::string& path, const std::string& text);

// How the request check asks whether something exists at a path: the file system, unless
// a test stands in for it (an empty function goes back to the file system).
void SetInstallPathExistsFunction(PathExistsFunction exists);

// The bundle's install script, or null when the bundle lacks it.
CFRef<CFStringRef> CopyInstallScriptPath();
