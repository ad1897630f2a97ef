#include "process/ProcessRunner.h"

#include "platform/files/UniqueFd.h"
#include "platform/files/WriteAll.h"
#include "platform/memory/Memory.h"
#include "process/ProcessReaper.h"
#include "process/ProcessTokenizer.h"

#include <glib.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// A pseudo-terminal hands out at most a few KiB per read; a larger room costs nothing.
constexpr std::size_t kReadChunk = 16384;
constexpr int kWriteWaitMs = 2000;
constexpr std::size_t kBundleDirLength = 14;
constexpr char kBundleDir[] = "Contents/MacOS";

std::int64_t NowUs()
{
    return g_get_monotonic_time();
}

void PrintLine(const char* what, int error)
{
    std::printf("%s%d\n", what, error);
    std::fflush(stdout);
}

// ---- Pieces of output

std::string_view Pending(ProcessPtr p)
{
    return std::string_view(p->pendingText).substr(p->pendingStart);
}

void ClearPending(ProcessPtr p)
{
    p->pendingText.clear();
    p->pendingStart = 0;
    p->scannedTo = 0;
}

// Drops `count` bytes from the front of the pending text.
void ConsumePending(ProcessPtr p, std::size_t count)
{
    p->pendingStart += count;
    if (p->pendingStart >= p->pendingText.size()) {
        ClearPending(p);
        return;
    }
    p->scannedTo = std::max(p->scannedTo, p->pendingStart);
}

void CompactPending(ProcessPtr p)
{
    if (p->pendingStart == 0 || p->pendingStart < p->pendingText.size() / 2)
        return;
    p->pendingText.erase(0, p->pendingStart);
    p->scannedTo -= p->pendingStart;
    p->pendingStart = 0;
}

// The child is gone and its output has been read to the end: the next poll without a
// piece makes the done report.
bool Finished(ProcessPtr p)
{
    return p->childExited && !p->masterOpen;
}

// One read of at most kReadChunk bytes from the terminal, counted in bytesRead. After the
// child's end the terminal is read on until it reports end of file, so its last output is
// not lost. It makes no wait: what it knows of the child's end is what the last wait found.
void ReadStep(ProcessPtr p)
{
    if (!p->running || !p->masterOpen)
        return;
    if (p->childExited
        && NowUs() - p->exitedAtUs >= static_cast<std::int64_t>(kProcessDrainLimitSeconds * 1e6)) {
        p->masterOpen = false;
        return;
    }
    CompactPending(p);
    // Read beside the pending text, not into room made at its end: that room would stay
    // allocated for every quiet child, which mostly reads nothing.
    char chunk[kReadChunk];
    ssize_t n;
    do
        n = ::read(p->masterFD, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    int error = errno;
    if (n > 0) {
        p->pendingText.append(chunk, static_cast<std::size_t>(n));
        p->bytesRead += static_cast<std::size_t>(n);
    }
    p->masterHungUp = n == 0 || (n < 0 && error == EIO);
    if (n > 0) {
        p->quietSinceUs = -1;
    } else if (n == 0 || error != EAGAIN) {
        // EIO: every holder of the terminal's slave side has closed it. Only the child's
        // end makes that final: until then it may open the terminal again.
        if (p->childExited || !p->masterHungUp)
            p->masterOpen = false;
    } else if (p->childExited) {
        // Something else still holds the terminal; give it a grace period to finish.
        std::int64_t now = NowUs();
        if (p->quietSinceUs < 0)
            p->quietSinceUs = now;
        else if (now - p->quietSinceUs >= static_cast<std::int64_t>(kProcessDrainGraceSeconds * 1e6))
            p->masterOpen = false;
    }
}

// Moves the descriptor to 3 or above (close-on-exec) when it is one of 0 to 2; false
// when it cannot be moved.
bool AboveStandardDescriptors(UniqueFd& fd)
{
    if (fd.get() > 2)
        return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return false;
    fd = UniqueFd(moved);
    return true;
}

// The terminal watch: a source of its own, so what it waits for can change in place.
struct TerminalWatch {
    GSource m_source;
    ProcessPtr m_record;
    gpointer m_tag;
};

GIOCondition WatchedFor(bool output)
{
    // A hang-up and an error are reported whether asked for or not; they are named all the same.
    return static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | (output ? G_IO_IN : 0));
}

void WatchTerminal(ProcessPtr p, bool output);

// What the watch does when output waits: reads it, so the child can go on writing, and
// leaves delivering it to a timer poll that comes within kProcessPollAgainDelay. Delivered
// at each wake, output would go in pieces of a line or two, and a window pays for every
// piece it shows. False when the terminal hung up or is read no more (the drain after the
// child's end is over): that is for a poll to look at now.
bool ReadAhead(ProcessPtr p)
{
    while (Pending(p).size() < kProcessReadAheadLimit) {
        std::uint64_t before = p->bytesRead;
        ReadStep(p);
        if (p->masterHungUp || !p->masterOpen)
            return false;
        if (p->bytesRead == before)
            break;
    }
    // Past the limit the terminal is left to fill, so a child that writes faster than its
    // output is shown waits for it, as it would without the watch.
    if (Pending(p).size() >= kProcessReadAheadLimit)
        WatchTerminal(p, false);
    if (!Pending(p).empty() && p->timer && p->outputFlows) {
        double next = EventLoopTimerNextFireDelay(p->timer);
        if (next < 0 || next > kProcessPollAgainDelay)
            SetEventLoopTimerNextFireTime(p->timer, kProcessPollAgainDelay);
    }
    return true;
}

gboolean DispatchTerminalWatch(GSource* source, GSourceFunc, gpointer)
{
    auto* watch = reinterpret_cast<TerminalWatch*>(source);
    ProcessPtr p = watch->m_record;
    if (!(g_source_query_unix_fd(source, watch->m_tag) & (G_IO_HUP | G_IO_ERR)) && ReadAhead(p))
        return G_SOURCE_CONTINUE;
    // The poll may end the run and dispose of the record, and with it of this source.
    ProcessPoll(p);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs s_terminalWatchFuncs = { nullptr, nullptr, DispatchTerminalWatch, nullptr, nullptr, nullptr };

void UnwatchTerminal(ProcessPtr p)
{
    if (p->terminalWatch) {
        g_source_destroy(p->terminalWatch);
        g_source_unref(p->terminalWatch);
        p->terminalWatch = nullptr;
    }
}

void WatchTerminal(ProcessPtr p, bool output)
{
    if (auto* watch = reinterpret_cast<TerminalWatch*>(p->terminalWatch)) {
        if (p->watchingOutput != output)
            g_source_modify_unix_fd(&watch->m_source, watch->m_tag, WatchedFor(output));
        p->watchingOutput = output;
        return;
    }
    GSource* source = g_source_new(&s_terminalWatchFuncs, sizeof(TerminalWatch));
    auto* watch = reinterpret_cast<TerminalWatch*>(source);
    watch->m_record = p;
    watch->m_tag = g_source_add_unix_fd(source, p->masterFD, WatchedFor(output));
    g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_name(source, "ProcessTerminalWatch");
    g_source_attach(source, EventLoopContext(GetMainEventLoop()));
    p->terminalWatch = source;
    p->watchingOutput = output;
}

void RemoveTimer(ProcessPtr p)
{
    if (p->timer) {
        RemoveEventLoopTimer(p->timer);
        p->timer = nullptr;
    }
    UnwatchTerminal(p);
}

// After a timer-mode poll that did not end the run: watches the terminal for output while
// it flows, and stops once a whole span brings less; follows a hang-up closely for a while.
void FollowTerminal(ProcessPtr p)
{
    if (!p->timer)
        return;
    const std::int64_t now = NowUs();
    // What this poll read and what was read ahead of it.
    const std::uint64_t readSincePoll = p->bytesRead - p->bytesAtLastPoll;
    p->bytesAtLastPoll = p->bytesRead;
    if (readSincePoll >= kProcessFlowingBytes) {
        p->outputFlows = true;
        p->flowSpanStartUs = now;
        p->flowSpanStartBytes = p->bytesRead;
    } else if (now - p->flowSpanStartUs >= static_cast<std::int64_t>(kProcessFlowSpanSeconds * 1e6)) {
        p->outputFlows = p->bytesRead - p->flowSpanStartBytes >= kProcessFlowingBytes;
        p->flowSpanStartUs = now;
        p->flowSpanStartBytes = p->bytesRead;
    }
    const bool flowing = p->outputFlows;
    if (!p->masterOpen || p->masterHungUp) {
        UnwatchTerminal(p);
        if (!p->masterOpen || p->childExited)
            return;
        if (p->hungUpAtUs < 0)
            p->hungUpAtUs = now;
        if (now - p->hungUpAtUs < static_cast<std::int64_t>(kProcessHangUpFollowSeconds * 1e6))
            SetEventLoopTimerNextFireTime(p->timer, kProcessPollAgainDelay);
        return;
    }
    p->hungUpAtUs = -1;
    WatchTerminal(p, flowing && Pending(p).size() < kProcessReadAheadLimit);
    // The watch runs only when nothing above it is due, and a window can keep it waiting
    // long (its text layout works at idle priority), so the next delivery is also timed.
    if (flowing)
        SetEventLoopTimerNextFireTime(p->timer, kProcessPollAgainDelay);
}

// Holds SIGPIPE back for its lifetime and takes back one that arose meanwhile, so a write
// to a child that has gone cannot end the program.
class SigpipeHeldBack {
public:
    SigpipeHeldBack()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~SigpipeHeldBack()
    {
        if (!m_wasPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE)) {
                timespec zero {};
                sigtimedwait(&m_pipe, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    SigpipeHeldBack(const SigpipeHeldBack&) = delete;
    SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_before;
    bool m_wasPending;
};

} // namespace

std::int32_t SetNoBlock(std::int32_t fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

ProcessPtr ProcessLaunch(const std::string& command, bool useTimer, double delay)
{
    // Everything the child needs is made here: after the fork it may only make
    // async-signal-safe calls.
    ArgvType args = BuildArgv(command);
    if (args.empty())
        args.emplace_back();
    std::string path = args[0];
    // The child sees only the program's name as argument zero; exec gets the whole path.
    args[0] = GetNameOnly(path);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string dir = path;
    TrimLastToken(dir);
    bool inBundle = dir.size() > kBundleDirLength
        && dir.compare(dir.size() - kBundleDirLength, kBundleDirLength, kBundleDir) == 0;
    if (dir.size() > 255)
        dir.resize(255);
    static constexpr char kFailed[] = "Failed!\n";

    auto* raw = reinterpret_cast<ProcessRecord*>(NewPtrClear(sizeof(ProcessRecord)));
    if (!raw) {
        PrintLine("can't fork ", ENOMEM);
        return nullptr;
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        PrintLine("can't pipe ", errno);
        DisposePtr(reinterpret_cast<Ptr>(raw));
        return nullptr;
    }
    UniqueFd pipeRead(pipeFds[0]);
    UniqueFd pipeWrite(pipeFds[1]);
    // With a standard descriptor of ours closed, the pipe would land on it, and the
    // child's terminal set-up would overwrite it there.
    if (!AboveStandardDescriptors(pipeRead) || !AboveStandardDescriptors(pipeWrite)) {
        PrintLine("can't pipe ", errno);
        DisposePtr(reinterpret_cast<Ptr>(raw));
        return nullptr;
    }

    // For kernels without close_range: descriptors lie below the limit.
    rlimit openFiles {};
    int descriptorLimit = ::getrlimit(RLIMIT_NOFILE, &openFiles) == 0 && openFiles.rlim_cur < (1U << 20)
        ? static_cast<int>(openFiles.rlim_cur)
        : (1 << 20);
    std::fflush(nullptr); // the child must not inherit unwritten buffers
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        PrintLine("can't fork ", errno);
        DisposePtr(reinterpret_cast<Ptr>(raw));
        return nullptr;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl { };
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &dfl, nullptr);
        // A core of the child would hold what it was handed, a password say, and land in
        // our working folder when a cancel ends it with a fatal signal.
        struct rlimit noCore {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::dup2(pipeRead.get(), 0);
        // The child gets its input and its terminal, nothing else: not the pipe's own ends,
        // nor what this process was handed without close-on-exec by whoever started it.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < descriptorLimit; ++fd)
                ::close(fd);
        if (inBundle)
            (void)::chdir(dir.c_str());
        ::execv(path.c_str(), argv.data());
        (void)!::write(1, kFailed, sizeof kFailed - 1);
        ::_exit(127);
    }

    UniqueFd masterFd(master);
    AboveStandardDescriptors(masterFd); // where our own output cannot reach the child
    master = masterFd.get();
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    pipeRead.reset();
    SetNoBlock(master);
    SetNoBlock(pipeWrite.get());

    ProcessPtr p = new (raw) ProcessRecord;
    p->masterFD = masterFd.release();
    p->inputFD = pipeWrite.release();
    p->pid = pid;
    p->waitStatus = 0;
    p->running = true;
    p->masterOpen = true;
    p->lineBuffering = true;
    if (useTimer) {
        InstallEventLoopTimer(GetMainEventLoop(), 1.0, delay, DoProcessTimer, p, &p->timer);
        // From the start the terminal is read ahead of the first poll, which comes only
        // after the first interval: a child that writes more than the terminal holds would
        // otherwise wait for it.
        p->flowSpanStartUs = NowUs();
        WatchTerminal(p, true);
    }
    return p;
}

bool ProcessRunning(ProcessPtr p)
{
    if (!p)
        return false;
    if (p->running && !p->childExited) {
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(p->pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r != 0) {
            if (r == p->pid)
                p->waitStatus = status;
            p->childExited = true;
            p->exitedAtUs = NowUs();
        }
    }
    return p->running;
}

namespace {

// Whether a read step is preceded by a wait for the child. A poll makes one wait for all
// its reads: a wait after each read would cost a system call per read while output flows.
enum class WaitFirst { Yes, No };

std::string ReadChunk(ProcessPtr p, WaitFirst wait)
{
    if (wait == WaitFirst::Yes)
        ProcessRunning(p);
    ReadStep(p);
    std::string chunk(Pending(p));
    ClearPending(p);
    return chunk;
}

// The first carriage return or line feed at `from` or after it, or npos.
std::size_t FindLineEnd(std::string_view text, std::size_t from)
{
    for (std::size_t i = from; i < text.size(); ++i)
        if (text[i] == '\n' || text[i] == '\r')
            return i;
    return std::string_view::npos;
}

enum class EndAtLastByte { Take, WaitForMore };

// Takes the first complete line of the pending text, if there is one. With WaitForMore, a
// line end that is the last byte read is left alone: its other half (the line feed of a
// carriage return and line feed) may still be on its way.
bool TakeLine(ProcessPtr p, std::string& line, EndAtLastByte lastByte)
{
    std::string_view text = p->pendingText;
    std::size_t end = FindLineEnd(text, p->scannedTo);
    if (end == std::string_view::npos) {
        p->scannedTo = text.size();
        return false;
    }
    if (lastByte == EndAtLastByte::WaitForMore && end + 1 == text.size()) {
        p->scannedTo = end;
        return false;
    }
    line.assign(text.substr(p->pendingStart, end - p->pendingStart));
    std::size_t next = end + 1;
    if (next < text.size() && text[next] == '\r')
        ++next;
    if (next < text.size() && text[next] == '\n')
        ++next;
    ConsumePending(p, next - p->pendingStart);
    return true;
}

bool ReadLine(ProcessPtr p, std::string& line, WaitFirst wait)
{
    // Lines already read go first: reading again for each of them would cost a read per
    // line and pile the terminal's whole output up in the pending text.
    if (TakeLine(p, line, EndAtLastByte::WaitForMore))
        return true;
    if (wait == WaitFirst::Yes)
        ProcessRunning(p);
    ReadStep(p);
    if (TakeLine(p, line, EndAtLastByte::Take))
        return true;
    if (!Finished(p) || Pending(p).empty())
        return false;
    line.assign(Pending(p));
    ClearPending(p);
    return true;
}

} // namespace

std::string ProcessRead(ProcessPtr p)
{
    return ReadChunk(p, WaitFirst::Yes);
}

bool ProcessReadLn(ProcessPtr p, std::string& line)
{
    return ReadLine(p, line, WaitFirst::Yes);
}

void ProcessPoll(ProcessPtr p)
{
    if (!p)
        return;
    // Everything waiting is delivered, unless that takes longer than the budget: then the
    // rest waits for a tick that comes soon, and the loop gets to paint and take input in
    // between.
    const std::int64_t deadline = NowUs() + p->pollBudgetUs;
    bool delivered = false;
    auto endBatch = [&] {
        if (delivered && p->batchProc)
            p->batchProc(p->userData);
        delivered = false;
    };
    ProcessRunning(p);
    bool waitedAgain = false;
    std::string piece; // one room for all the pieces of this poll
    for (;;) {
        std::size_t pendingBefore = Pending(p).size();
        bool got;
        if (p->lineBuffering) {
            got = ReadLine(p, piece, WaitFirst::No);
        } else {
            piece = ReadChunk(p, WaitFirst::No);
            got = !piece.empty();
        }
        if (got) {
            if (p->dataCallback)
                p->dataCallback(piece, p->userData);
            delivered = true;
        } else if (Pending(p).size() <= pendingBefore) {
            // A terminal that every holder has closed mostly means the child has just
            // ended: one more wait, and when it has, the reads go on to its last output.
            if (!waitedAgain && p->masterHungUp && p->masterOpen && !p->childExited) {
                waitedAgain = true;
                ProcessRunning(p);
                if (p->childExited)
                    continue;
            }
            break; // the terminal has nothing more for now
        }
        // A read that brought part of a line also goes on: a long line arrives whole.
        if (NowUs() >= deadline) {
            endBatch();
            if (p->timer)
                SetEventLoopTimerNextFireTime(p->timer, kProcessPollAgainDelay);
            return;
        }
    }
    endBatch();
    if (!p->prompt.empty() && Pending(p) == p->prompt) {
        if (p->promptProc)
            p->promptProc(p->userData);
        else if (p->dataCallback)
            p->dataCallback(p->prompt, p->userData);
        delivered = !p->promptProc;
        ClearPending(p);
        endBatch();
    }
    if (!Finished(p)) {
        FollowTerminal(p);
        return;
    }
    p->running = false;
    RemoveTimer(p);
    ProcessDoneProc done = std::exchange(p->doneProc, nullptr);
    if (done)
        done(false, static_cast<std::int16_t>(p->waitStatus & 0xFFFF), p->userData);
}

Result<std::size_t> ProcessWrite(ProcessPtr p, std::string_view text)
{
    if (!p || p->inputFD < 0)
        return Error::fromErrno(EBADF);
    SigpipeHeldBack held;
    std::size_t written = 0;
    if (!WriteAll(p->inputFD, text, kWriteWaitMs, &written) && written == 0)
        return Error::fromErrno(errno);
    return written;
}

Result<std::size_t> ProcessWriteLn(ProcessPtr p, std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    return ProcessWrite(p, line);
}

void ProcessSetCallbacks(ProcessPtr p, ProcessDataCallback data, ProcessDoneProc done, void* userData)
{
    if (!p)
        return;
    p->userData = userData;
    p->dataCallback = data;
    p->doneProc = done;
}

void ProcessSetBatchCallback(ProcessPtr p, ProcessBatchProc proc)
{
    if (p)
        p->batchProc = proc;
}

void ProcessSetLineBuffering(ProcessPtr p, bool on)
{
    if (p)
        p->lineBuffering = on;
}

void ProcessSetPrompt(ProcessPtr p, const std::string& prompt, PromptProc proc)
{
    if (!p)
        return;
    p->prompt = prompt;
    p->promptProc = proc;
}

void ProcessTerminate(ProcessPtr p)
{
    if (!p)
        return;
    // The child leads its own session and process group, so the group is signalled:
    // whatever it started goes too. Once the child has been waited for, its id is only
    // safe to signal while members of its group remain.
    if (p->running && (!p->childExited || ProcessGroupAlive(p->pid))) {
        if (::kill(-p->pid, SIGABRT) == 0) {
            ProcessRunning(p);
            if (!p->childExited || ProcessGroupAlive(p->pid))
                ::kill(-p->pid, SIGSEGV);
        }
        AdoptTerminatedChild(p->pid, p->childExited);
        p->childExited = true;
    }
    p->running = false;
    p->masterOpen = false;
    RemoveTimer(p);
    ProcessDoneProc done = std::exchange(p->doneProc, nullptr);
    if (done)
        done(true, 0, p->userData);
}

void ProcessDispose(ProcessPtr& p)
{
    if (!p)
        return;
    if (ProcessRunning(p))
        ProcessTerminate(p);
    RemoveTimer(p);
    UniqueFd(p->masterFD).reset();
    UniqueFd(p->inputFD).reset();
    p->~ProcessRecord();
    DisposePtr(reinterpret_cast<Ptr>(p));
    p = nullptr;
}

void DoProcessTimer(EventLoopTimerRef, void* userData)
{
    if (userData) {
        ProcessPoll(static_cast<ProcessPtr>(userData));
    } else {
        std::printf("Timer with nil userData!!! *********\n");
        std::fflush(stdout);
    }
}

std::string_view ProcessPendingText(ProcessPtr p)
{
    return p ? Pending(p) : std::string_view();
}

bool ProcessLineWaiting(ProcessPtr p)
{
    return p && FindLineEnd(p->pendingText, p->scannedTo) != std::string_view::npos;
}

void EnsureStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open gives the lowest free descriptor, which is this one.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}
