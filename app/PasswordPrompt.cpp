#include "app/PasswordPrompt.h"

#include "app/WriteAll.h"
#include "process/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr char kPrompt[] = "Password: ";
constexpr int kEndingSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

// What the signal handler needs to put the terminal back.
volatile sig_atomic_t s_ttyFd = -1;
struct termios s_savedTermios;

extern "C" void RestoreTerminalAndExit(int signal)
{
    int fd = s_ttyFd;
    if (fd >= 0)
        ::tcsetattr(fd, TCSANOW, &s_savedTermios);
    WriteAll(STDERR_FILENO, "\n");
    ::_exit(128 + signal);
}

// Reads up to a line feed or the end; false on a read error.
bool ReadLine(int fd, std::string& line, bool* sawLineFeed = nullptr)
{
    if (sawLineFeed)
        *sawLineFeed = false;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (c == '\n') {
            if (sawLineFeed)
                *sawLineFeed = true;
            break;
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

} // namespace

void ErasePassword(std::string& password)
{
    explicit_bzero(password.data(), password.size());
    password.clear();
}

PasswordResult ReadPasswordLine(int fd)
{
    PasswordResult result;
    std::string line;
    if (!ReadLine(fd, line)) {
        result.error = std::string("cannot read the password from standard input: ") + std::strerror(errno);
        return result;
    }
    result.password = std::move(line);
    return result;
}

PasswordResult ReadPasswordFromTerminal()
{
    PasswordResult result;
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct termios saved;
    if (!tty.valid() || ::tcgetattr(tty.get(), &saved) != 0) {
        result.error = "there is no terminal to read the password from (use --password-stdin)";
        return result;
    }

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
    // Silenced before the prompt shows, so nothing typed in answer to it is echoed.
    bool silenced = ::tcsetattr(tty.get(), TCSAFLUSH, &quiet) == 0;
    WriteAll(STDERR_FILENO, kPrompt);
    std::string line;
    bool lineFeed = false;
    bool gotLine = silenced && ReadLine(tty.get(), line, &lineFeed);
    int readError = errno;
    ::tcsetattr(tty.get(), TCSANOW, &saved);
    // With ECHONL the user's line feed was shown; after end of file nothing ends the line.
    if (!lineFeed)
        WriteAll(STDERR_FILENO, "\n");

    s_ttyFd = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        sigaction(kEndingSignals[i], &previous[i], nullptr);

    if (!silenced) {
        result.error = "cannot turn off the terminal's echo to read the password";
        return result;
    }
    if (!gotLine) {
        result.error = std::string("cannot read the password from the terminal: ") + std::strerror(readError);
        return result;
    }
    result.password = std::move(line);
    return result;
}
