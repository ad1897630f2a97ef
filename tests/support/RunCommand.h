#pragma once
// Running a child of a test to its end and collecting what it wrote: a program (RunCommand,
// RunProcess) or a function of the test in a fork of it (RunFunction). Every child runs in a
// session of its own with the signals' default dispositions; its input is written while its
// output is read, so neither side can block on a full pipe; past the deadline its whole
// group is killed. Every child is reaped and every descriptor opened here is closed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

struct RunOptions {
    // The child's environment; none: this process's own (always so for RunFunction).
    std::optional<std::map<std::string, std::string>> environment;
    // Written to its standard input, which is then closed.
    std::string input;
    std::chrono::milliseconds deadline = std::chrono::minutes(2);
    // Standard error read into `output` together with standard output, or into `errors`.
    bool mergeErrors = true;
    // Standard output: read here, closed, or the file `outputFile` opened with `outputFlags`.
    enum class Output { Read, Closed, File };
    Output output = Output::Read;
    std::string outputFile;
    int outputFlags = O_WRONLY;
    // Sees the output as it arrives.
    std::function<void(std::string_view)> watch;
    // Holds the child's process id while it runs (-1 when it could not be started).
    pid_t* child = nullptr;
};

struct RunResult {
    int status = -1; // exit code, or 128 + signal; -1 when it could not be started
    int signal = 0; // the signal that ended it, if one did
    std::string output; // standard output, and standard error when merged
    std::string errors; // standard error when not merged
    double seconds = 0;
    bool timedOut = false;
};

// One stream of a child, read to its end into `text`.
struct ChildStream {
    int fd;
    std::string* text;
};

// Reads every stream to its end (a terminal reports EIO once its last user is gone) while
// `input` is written to `inputFd`, which is closed once it is written or no longer read.
// Past `deadline` the group of `pid` is killed; should a stream stay open even so (held by
// a process that left the group), reading stops a little later. The caller closes the
// streams. True when the deadline passed.
inline bool CollectChildOutput(pid_t pid, std::vector<ChildStream> streams,
    std::chrono::steady_clock::time_point deadline, int inputFd = -1, std::string_view input = {},
    const std::function<void(std::string_view)>& watch = {})
{
    constexpr auto kGrace = std::chrono::seconds(10);
    // A child that stops reading its input must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (inputFd >= 0 && input.empty()) {
        ::close(inputFd);
        inputFd = -1;
    }
    if (inputFd >= 0)
        ::fcntl(inputFd, F_SETFL, ::fcntl(inputFd, F_GETFL) | O_NONBLOCK);
    bool timedOut = false;
    while (!streams.empty() || inputFd >= 0) {
        auto now = std::chrono::steady_clock::now();
        if (!timedOut && now > deadline) {
            timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL); // before the child made its group
        }
        if (timedOut && now > deadline + kGrace)
            break;
        std::vector<pollfd> fds;
        for (const ChildStream& stream : streams)
            fds.push_back({ stream.fd, POLLIN, 0 });
        if (inputFd >= 0)
            fds.push_back({ inputFd, POLLOUT, 0 });
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        if (inputFd >= 0 && fds.back().revents) {
            ssize_t n = ::write(inputFd, input.data(), input.size());
            if (n > 0)
                input.remove_prefix(std::size_t(n));
            if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(inputFd);
                inputFd = -1;
            }
        }
        for (std::size_t i = streams.size(); i-- > 0;) {
            if (!fds[i].revents)
                continue;
            char buffer[65536];
            ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                streams[i].text->append(buffer, std::size_t(n));
                if (watch)
                    watch(std::string_view(buffer, std::size_t(n)));
            } else if (n == 0 || errno != EINTR) {
                streams.erase(streams.begin() + long(i));
            }
        }
    }
    if (inputFd >= 0)
        ::close(inputFd);
    return timedOut;
}

// Waits for `pid` to end; into `result` its status, as RunResult has it.
inline void ReapChild(pid_t pid, RunResult& result)
{
    int wait = 0;
    while (::waitpid(pid, &wait, 0) < 0 && errno == EINTR) { }
    result.signal = WIFSIGNALED(wait) ? WTERMSIG(wait) : 0;
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : result.signal ? 128 + result.signal : -1;
}

namespace run_detail {

// The pipes between the test and one child: standard input, the output read here and
// standard error when it is read apart.
struct Pipes {
    int in[2] = { -1, -1 }, out[2] = { -1, -1 }, err[2] = { -1, -1 };

    bool open()
    {
        return ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
    }
    // The child's ends, once it has its copies.
    void closeChildEnds() { closeAll({ &in[0], &out[1], &err[1] }); }
    ~Pipes() { closeAll({ &in[0], &in[1], &out[0], &out[1], &err[0], &err[1] }); }

    static void closeAll(std::initializer_list<int*> fds)
    {
        for (int* fd : fds)
            if (*fd >= 0)
                ::close(std::exchange(*fd, -1));
    }
};

inline std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the child with `start` (given the pipes; -1 when it cannot), then writes, reads and
// reaps it.
inline RunResult Run(const RunOptions& options, const std::function<pid_t(Pipes&)>& start)
{
    RunResult result;
    Pipes pipes;
    if (!pipes.open()) {
        (options.mergeErrors ? result.output : result.errors) = "cannot make the child's pipes";
        return result;
    }
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = start(pipes);
    pipes.closeChildEnds();
    if (options.child)
        *options.child = pid;
    if (pid < 0)
        return result;
    std::vector<ChildStream> streams = { { pipes.out[0], &result.output } };
    if (!options.mergeErrors)
        streams.push_back({ pipes.err[0], &result.errors });
    int input = std::exchange(pipes.in[1], -1);
    result.timedOut
        = CollectChildOutput(pid, streams, begin + options.deadline, input, options.input, options.watch);
    ReapChild(pid, result);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return result;
}

} // namespace run_detail

// Runs the program argv[0] (a path; no search) with `options`.
inline RunResult RunCommand(std::vector<std::string> argv, const RunOptions& options)
{
    std::vector<std::string> env;
    if (options.environment)
        for (const auto& [k, v] : *options.environment)
            env.push_back(k + "=" + v);
    std::string failure;
    RunResult result = run_detail::Run(options, [&](run_detail::Pipes& pipes) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
        if (options.output == RunOptions::Output::Read)
            posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
        else if (options.output == RunOptions::Output::Closed)
            posix_spawn_file_actions_addclose(&actions, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(), options.outputFlags, 0);
        posix_spawn_file_actions_adddup2(&actions, options.mergeErrors ? pipes.out[1] : pipes.err[1], 2);
        // This process ignores SIGPIPE once it has run a child; the child starts as a shell
        // would start it.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        char** envp = environ;
        std::vector<char*> envPointers;
        if (options.environment) {
            envPointers = run_detail::Pointers(env);
            envp = envPointers.data();
        }
        std::vector<char*> argvPointers = run_detail::Pointers(argv);
        int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argvPointers.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            failure = "cannot start " + argv[0];
        return spawned == 0 ? pid : pid_t(-1);
    });
    if (!failure.empty())
        (options.mergeErrors ? result.output : result.errors) = failure;
    return result;
}

// Runs `body` in a fork of this process with `options`; the child exits with what it
// returns. As after any fork, only the calling thread goes on in the child: the body must
// not wait for what another thread of the test would do.
inline RunResult RunFunction(const std::function<int()>& body, const RunOptions& options)
{
    assert(!options.environment);
    std::fflush(nullptr);
    return run_detail::Run(options, [&](run_detail::Pipes& pipes) {
        pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        int output = pipes.out[1];
        if (options.output == RunOptions::Output::File)
            output = ::open(options.outputFile.c_str(), options.outputFlags);
        bool ready = ::dup2(pipes.in[0], 0) == 0
            && ::dup2(options.mergeErrors ? pipes.out[1] : pipes.err[1], 2) == 2;
        if (options.output == RunOptions::Output::Closed)
            ::close(1);
        else
            ready = ready && ::dup2(output, 1) == 1;
        if (!ready)
            ::_exit(125);
        // Copies of the ends kept here would keep the test waiting for an end of file.
        for (int fd :
            { pipes.in[0], pipes.in[1], pipes.out[0], pipes.out[1], pipes.err[0], pipes.err[1], output })
            if (fd > 2)
                ::close(fd);
        ::_exit(body());
    });
}

// The earlier form of RunCommand: standard output and error merged.
inline RunResult RunCommand(std::vector<std::string> argv,
    const std::map<std::string, std::string>& environment, const std::string& input = "",
    std::chrono::seconds deadline = std::chrono::minutes(2),
    const std::function<void(std::string_view)>& watch = {}, pid_t* child = nullptr)
{
    RunOptions options;
    options.environment = environment;
    options.input = input;
    options.deadline = deadline;
    options.watch = watch;
    options.child = child;
    return RunCommand(std::move(argv), options);
}

struct ProcessResult {
    int exitCode = -1; // -1 when the program did not exit normally (or in time)
    std::string out;
    std::string err;
};

// Runs a program to its end with this process's environment and `input`, its standard
// output and error apart.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "")
{
    RunOptions options;
    options.input = input;
    options.mergeErrors = false;
    RunResult run = RunCommand(argv, options);
    return { run.signal || run.timedOut ? -1 : run.status, std::move(run.output), std::move(run.errors) };
}

// This process's own environment, to hand on to a command unchanged.
inline std::map<std::string, std::string> CurrentEnvironment()
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals != std::string_view::npos)
            environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

// The last `count` bytes of `text`: where a failed run says what went wrong.
inline std::string Tail(const std::string& text, std::size_t count)
{
    return text.substr(text.size() - std::min(text.size(), count));
}
