#include "app/NoWindowFrontEnd.h"

#include "app/JobEndingBackend.h"
#include "app/PasswordPrompt.h"
#include "app/SignalWatch.h"
#include "app/TAppController.h"
#include "app/TInstallProcess.h"
#include "app/TerminalBackend.h"
#include "platform/ui/ApplicationMain.h"
#include "process/TProcessUtils.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace {

struct JobOutcome {
    bool pressed = false;
    bool rejected = false;
    bool scriptMissing = false;
    bool ended = false;
    bool launched = false;
    std::int16_t status = 0;
    int cancelSignal = 0;
};

void FillForm(TAppController& c, const KilnOptions& o, const SecretString& password)
{
    auto state = [](bool on) { return on ? ui::CheckBox::kOnState : ui::CheckBox::kOffState; };
    c.downloadSources->setState(state(o.download));
    c.installCompiler->setState(state(o.install));
    c.iPhoneHeaders->setState(state(o.iphone));
    c.symbolicLink->setState(state(o.symbolicLink));
    c.copyHeaders->setState(state(o.copyHeaders));
    c.directory->setStringValue(o.directory);
    c.baseVersion->setStringValue(o.baseVersion);
    c.password->setSecretText(password.view());
}

void CancelOnSignal(int signal, TAppController* c, JobOutcome& outcome)
{
    // Only a running job is cancelled: pressing the button without one would start another.
    if (!c || !c->process)
        return;
    if (!outcome.cancelSignal)
        outcome.cancelSignal = signal;
    // While a job runs the button is Cancel, and a press cancels whatever the form says.
    c->installButton->performClick();
}

} // namespace

int ExitCodeForStatus(std::int16_t status)
{
    auto wait = static_cast<std::uint16_t>(status);
    if (wait & 0x7F)
        return 128 + (wait & 0x7F);
    return (wait >> 8) & 0xFF;
}

int RunNoWindow(const KilnOptions& options, const std::string& interfacePath)
{
    // Standard input that is a terminal is read as the terminal, so the typing is not shown.
    PasswordResult entered = options.passwordStdin && !::isatty(STDIN_FILENO) ? ReadPasswordLine(STDIN_FILENO)
                                                                              : ReadPasswordFromTerminal();
    if (!entered.password) {
        std::fprintf(stderr, "kiln: %s\n", entered.error.c_str());
        return kExitRejected;
    }
    SecretString password = std::move(*entered.password);

    // A reader of the log that goes away must not end the program with the job still running.
    std::signal(SIGPIPE, SIG_IGN);
    // The log on standard output already shows every line; an echo on standard error
    // would show each twice on a terminal behind `| tee`, and mix the job into the errors.
    SetInstallEcho(InstallEcho::Off);

    TerminalBackend terminal(STDOUT_FILENO);
    TAppController* controller = nullptr;
    JobOutcome outcome;
    SetInstallJobEndedHook([&](const TInstallProcess& job, bool launched) {
        outcome.ended = true;
        outcome.launched = launched;
        outcome.status = job.ExitStatus;
        terminal.quit();
    });

    std::optional<SignalWatch> signals;
    signals.emplace(std::initializer_list<int> { SIGINT, SIGTERM, SIGHUP },
        [&](int signal) { CancelOnSignal(signal, controller, outcome); });

    int result = RunInstallerInterface(terminal, interfacePath, controller, [&](ui::Controller&, ui::Nib&) {
        FillForm(*controller, options, password);
        password.clear();
        outcome.pressed = true;
        controller->installButton->performClick();
        if (!controller->process) {
            outcome.rejected = true;
            outcome.scriptMissing = !CopyInstallScriptPath();
            terminal.quit();
        }
    });

    signals.reset();
    SetInstallJobEndedHook({});
    SetInstallEcho(InstallEcho::StandardError);

    if (result != 0 || !outcome.pressed)
        return kExitLaunchFailed;
    if (outcome.rejected)
        return outcome.scriptMissing ? kExitLaunchFailed : kExitRejected;
    // The log's last line already says it was cancelled.
    if (outcome.cancelSignal)
        return 128 + outcome.cancelSignal;
    int code = ExitCodeForStatus(outcome.status);
    if (!outcome.ended || !outcome.launched || code == kExitChildExecFailed) {
        std::fputs("kiln: the install script could not be started.\n", stderr);
        return kExitLaunchFailed;
    }
    return code;
}
