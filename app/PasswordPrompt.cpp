#include "app/PasswordPrompt.h"
#include "app/Translation.h"

#include "platform/files/UniqueFd.h"
#include "platform/files/WriteAll.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr char kPrompt[] = TrNoop("Password: ");
constexpr int kEndingSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

// What the signal handlers need to put the terminal back and to silence it again.
volatile sig_atomic_t s_ttyFd = -1;
struct termios s_savedTermios;
struct termios s_quietTermios;
// Set while the program is stopped with the terminal given back its echo.
volatile sig_atomic_t s_echoGivenBack = 0;

extern "C" void RestoreTerminalAndExit(int signal)
{
    int fd = s_ttyFd;
    if (fd >= 0)
        ::tcsetattr(fd, TCSANOW, &s_savedTermios);
    WriteAll(STDERR_FILENO, "\n");
    ::_exit(128 + signal);
}

// Silences the terminal again after a stop. Ctrl-Z threw away what was typed, and anything
// typed meanwhile was shown, so the input is flushed and the prompt asks afresh.
void SilenceAfterStop()
{
    int fd = s_ttyFd;
    if (fd < 0)
        return;
    bool givenBack = s_echoGivenBack;
    s_echoGivenBack = 0;
    ::tcsetattr(fd, givenBack ? TCSAFLUSH : TCSANOW, &s_quietTermios);
    if (givenBack)
        WriteAll(STDERR_FILENO, Tr(kPrompt));
}

// Ctrl-Z: the terminal gets its settings back while the program is stopped, and loses its
// echo again when it goes on (also when it goes on in the background: setting the terminal
// from there stops it again until it is in the foreground).
extern "C" void StopWithTerminalRestored(int signal)
{
    int savedErrno = errno;
    int fd = s_ttyFd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &s_savedTermios);
        s_echoGivenBack = 1;
        WriteAll(STDERR_FILENO, "\n");
    }
    struct sigaction stop {
    }, mine {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(signal, &stop, &mine);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::kill(::getpid(), signal);
    // The stop happens here; in a process group that no shell controls, it does not.
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    sigprocmask(SIG_BLOCK, &just, nullptr);
    sigaction(signal, &mine, nullptr);
    SilenceAfterStop();
    errno = savedErrno;
}

// A stop that could not be caught (SIGSTOP) leaves the terminal as the shell set it.
extern "C" void SilenceOnContinue(int)
{
    int savedErrno = errno;
    SilenceAfterStop();
    errno = savedErrno;
}

// Reads up to a line feed or the end, a byte at a time so nothing after the line is
// taken from the descriptor.
Result<void> ReadLine(int fd, SecretString& line, bool* sawLineFeed = nullptr)
{
    if (sawLineFeed)
        *sawLineFeed = false;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno(errno);
        if (n == 0)
            break;
        if (c == '\n') {
            if (sawLineFeed)
                *sawLineFeed = true;
            break;
        }
        line.append(c);
    }
    if (!line.empty() && line.view().back() == '\r')
        line.truncate(line.size() - 1);
    return {};
}

// The line as the password, or why it cannot be one.
Result<SecretString> PasswordOf(SecretString line)
{
    if (!g_utf8_validate(line.data(), gssize(line.size()), nullptr))
        return Error(Tr("the password is not valid UTF-8 text"));
    return line;
}

} // namespace

Result<SecretString> ReadPasswordLine(int fd)
{
    SecretString line;
    if (Result<void> read = ReadLine(fd, line); !read)
        return Error(
            Format(Tr("cannot read the password from standard input: %s"), read.error().message().c_str()),
            read.error().code());
    return PasswordOf(std::move(line));
}

Result<SecretString> ReadPasswordFromTerminal()
{
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct termios saved;
    if (!tty.valid() || ::tcgetattr(tty.get(), &saved) != 0)
        return Error(Tr("there is no terminal to read the password from (use --password-stdin)"));

    s_savedTermios = saved;
    s_ttyFd = tty.get();
    struct sigaction restore { };
    restore.sa_handler = RestoreTerminalAndExit;
    sigemptyset(&restore.sa_mask);
    struct sigaction previous[std::size(kEndingSignals)];
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        sigaction(kEndingSignals[i], &restore, &previous[i]);

    struct termios quiet = saved;
    quiet.c_lflag &= tcflag_t(~(ECHO | ECHOE | ECHOK));
    quiet.c_lflag |= ECHONL;
    s_quietTermios = quiet;
    s_echoGivenBack = 0;
    // A continue handled while the stop is still being handled would silence twice.
    struct sigaction onStop {
    }, onContinue {}, previousStop {}, previousContinue {};
    onStop.sa_handler = StopWithTerminalRestored;
    sigemptyset(&onStop.sa_mask);
    sigaddset(&onStop.sa_mask, SIGCONT);
    onContinue.sa_handler = SilenceOnContinue;
    sigemptyset(&onContinue.sa_mask);
    sigaction(SIGTSTP, &onStop, &previousStop);
    sigaction(SIGCONT, &onContinue, &previousContinue);

    // Silenced before the prompt shows, so nothing typed in answer to it is echoed.
    bool silenced = ::tcsetattr(tty.get(), TCSAFLUSH, &quiet) == 0;
    WriteAll(STDERR_FILENO, Tr(kPrompt));
    SecretString line;
    bool lineFeed = false;
    Result<void> read = silenced ? ReadLine(tty.get(), line, &lineFeed) : Result<void>();
    // A stop from now on finds the terminal as it was, and nothing silences it again.
    sigset_t stopSignals, before;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTSTP);
    sigaddset(&stopSignals, SIGCONT);
    sigprocmask(SIG_BLOCK, &stopSignals, &before);
    ::tcsetattr(tty.get(), TCSANOW, &saved);
    s_ttyFd = -1;
    sigaction(SIGTSTP, &previousStop, nullptr);
    sigaction(SIGCONT, &previousContinue, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // With ECHONL the user's line feed was shown; after end of file nothing ends the line.
    if (!lineFeed)
        WriteAll(STDERR_FILENO, "\n");

    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        sigaction(kEndingSignals[i], &previous[i], nullptr);

    if (!silenced)
        return Error(Tr("cannot turn off the terminal's echo to read the password"));
    if (!read)
        return Error(
            Format(Tr("cannot read the password from the terminal: %s"), read.error().message().c_str()),
            read.error().code());
    return PasswordOf(std::move(line));
}
