#include "app/NoWindowFrontEnd.h"
#include "app/Translation.h"

#include "app/InstallRequest.h"
#include "app/JobEndingBackend.h"
#include "app/JobProgress.h"
#include "app/PasswordPrompt.h"
#include "app/SignalWatch.h"
#include "app/TAppController.h"
#include "app/TInstallProcess.h"
#include "app/TerminalBackend.h"
#include "platform/files/WriteAll.h"
#include "platform/ui/ApplicationMain.h"
#include "process/TProcessUtils.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

struct JobOutcome {
    bool pressed = false;
    bool rejected = false;
    bool scriptMissing = false;
    bool ended = false;
    bool launched = false;
    bool aborted = false;
    std::int16_t status = 0;
    int cancelSignal = 0;
};

// The log on its way to standard output: escaped, written as it comes, and read for the
// job's verdict on the way.
class LogOutput {
public:
    void Append(const std::string& text)
    {
        // A reader that went away stops the writing, not the job.
        if (m_written && !WriteAll(STDOUT_FILENO, EscapeForTerminal(text)))
            m_written = Error::fromErrno(errno);
        m_partial += text;
        std::size_t start = 0;
        for (std::size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1)
            m_progress.Feed(std::string_view(m_partial).substr(start, end - start));
        m_partial.erase(0, start);
    }
    const JobProgress& progress() const { return m_progress; }
    // Whether all of the log reached standard output; the first write's failure when not.
    const Result<void>& written() const { return m_written; }

private:
    Result<void> m_written;
    std::string m_partial;
    JobProgress m_progress;
};

void FillForm(TAppController& c, const KilnOptions& o, const SecretString& password)
{
    auto state = [](bool on) { return on ? ui::CheckBox::kOnState : ui::CheckBox::kOffState; };
    c.downloadSources->setState(state(o.download));
    c.installCompiler->setState(state(o.install));
    c.iPhoneHeaders->setState(state(o.iphone));
    c.symbolicLink->setState(state(o.symbolicLink));
    c.copyHeaders->setState(state(o.copyHeaders));
    c.removeCompiler->setState(state(o.uninstall));
    c.replaceExisting->setState(state(o.replaceExisting));
    c.setUpBase = o.setUpBase;
    // Repeats name one target once; the command line lists them in the table's order.
    if (!o.targets.empty()) {
        std::vector<std::string> names;
        for (const std::string& name : o.targets)
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        c.targetNames = names;
    }
    c.directory->setStringValue(o.directory.value_or(std::string()));
    // Not given, the field keeps what the window would start with: the newest base.
    if (o.baseVersion)
        c.baseVersion->setStringValue(*o.baseVersion);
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

void PrintError(const std::string& message)
{
    std::fprintf(stderr, "kiln: %s\n", EscapeForTerminal(message).c_str());
    std::fflush(stderr);
}

// A text that is not UTF-8 has no form as the field's text, and would reach the check as
// an empty one.
Result<void> CheckOptionTexts(const KilnOptions& o)
{
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        { "--directory", &o.directory },
        { "--base-version", &o.baseVersion },
    };
    for (const auto& [flag, text] : texts)
        if (*text && !g_utf8_validate((*text)->data(), gssize((*text)->size()), nullptr))
            return Error(
                Format(Tr("the name given with %s is not valid UTF-8, so it cannot be passed to the install "
                          "script"),
                    flag));
    return {};
}

// The exit code of a job that was started and ended, with what the terminal says of it.
int ExitCodeOfJob(const JobOutcome& outcome, const JobProgress& progress)
{
    // The log's last line already says it was cancelled.
    if (outcome.cancelSignal)
        return 128 + outcome.cancelSignal;
    int code = ExitCodeForStatus(outcome.status);
    if (!outcome.ended || !outcome.launched || code == kExitChildExecFailed) {
        std::fprintf(stderr, "kiln: %s\n", Tr("the install script could not be started."));
        return kExitLaunchFailed;
    }
    if (int signal = static_cast<std::uint16_t>(outcome.status) & 0x7F) {
        std::fprintf(
            stderr, "kiln: %s\n", Format(Tr("the install script was stopped by signal %d"), signal).c_str());
        return code;
    }
    // As the window shows it: a failure the script reports is one, whatever its status.
    JobResult result = JobResultOf(progress, outcome.launched, outcome.aborted, outcome.status);
    if (code == 0 && result.kind != JobResult::Kind::Finished)
        return 1;
    return code;
}

} // namespace

int ExitCodeForStatus(std::int16_t status)
{
    auto wait = static_cast<std::uint16_t>(status);
    if (wait & 0x7F)
        return 128 + (wait & 0x7F);
    return (wait >> 8) & 0xFF;
}

std::string EscapeForTerminal(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            static constexpr char kNamed[] = "\a\b\v\f\r";
            static constexpr char kLetters[] = "abvfr";
            const char* named = byte ? std::strchr(kNamed, byte) : nullptr;
            char escape[8];
            if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte != 0x7F))
                out.push_back(char(byte));
            else if (named)
                out.append({ '\\', kLetters[named - kNamed] });
            else {
                std::snprintf(escape, sizeof escape, "\\%03o", byte);
                out += escape;
            }
            ++p;
            continue;
        }
        gunichar c = g_utf8_get_char_validated(p, end - p);
        char escape[16];
        if (c == gunichar(-1) || c == gunichar(-2)) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(c));
            out += escape;
        } else {
            out.append(p, next);
        }
        p = next;
    }
    return out;
}

int FinishStandardOutput(int exitCode, const Result<void>& written)
{
    Result<void> flushed = written;
    if (std::fflush(stdout) != 0 && flushed)
        flushed = Error::fromErrno(errno ? errno : EIO);
    if (flushed)
        return exitCode;
    std::fprintf(
        stderr, "kiln: %s\n", Format(Tr("standard output: %s"), flushed.error().message().c_str()).c_str());
    return exitCode == 0 ? 1 : exitCode;
}

int RunNoWindow(const KilnOptions& options, const std::string& interfacePath)
{
    if (Result<void> texts = CheckOptionTexts(options); !texts) {
        PrintError(texts.error().message());
        return kExitRejected;
    }
    // Standard input that is a terminal is read as the terminal, so the typing is not shown.
    bool fromStandardInput = options.passwordStdin && !::isatty(STDIN_FILENO);
    Result<SecretString> entered
        = fromStandardInput ? ReadPasswordLine(STDIN_FILENO) : ReadPasswordFromTerminal();
    if (!entered) {
        PrintError(entered.error().message());
        return kExitRejected;
    }
    SecretString password = std::move(*entered);
    // The form's first check, said in the terminal's terms: there is no field here.
    if (password.empty()) {
        PrintError(
            fromStandardInput ? Tr("--password-stdin gave an empty line") : Tr("no password was typed"));
        return kExitRejected;
    }

    // A reader of the log that goes away must not end the program with the job still running.
    std::signal(SIGPIPE, SIG_IGN);
    // The log on standard output already shows every line; an echo on standard error
    // would show each twice on a terminal behind `| tee`, and mix the job into the errors.
    SetInstallEcho(InstallEcho::Off);
    SetInstallRequestWording(RequestWording::Terminal);

    LogOutput log;
    TerminalBackend terminal([&](const std::string& text) { log.Append(text); }, PrintError);
    TAppController* controller = nullptr;
    JobOutcome outcome;
    SetInstallJobEndedHook([&](const TInstallProcess& job, bool launched) {
        outcome.ended = true;
        outcome.launched = launched;
        outcome.aborted = job.Aborted;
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
    SetInstallRequestWording(RequestWording::Window);
    SetInstallEcho(InstallEcho::StandardError);

    if (result != 0 || !outcome.pressed)
        return FinishStandardOutput(kExitLaunchFailed, log.written());
    if (outcome.rejected)
        return FinishStandardOutput(outcome.scriptMissing ? kExitLaunchFailed : kExitRejected, log.written());
    return FinishStandardOutput(ExitCodeOfJob(outcome, log.progress()), log.written());
}
