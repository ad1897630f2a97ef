#pragma once
// Running a command to its end with its standard output and error merged, for tests and
// benchmarks that watch a whole program: in a session of its own, with a deadline after
// which its whole group is killed, always reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

struct RunResult {
    int status = -1; // exit code, or 128 + signal
    std::string output; // standard output and error, merged
    double seconds = 0;
    bool timedOut = false;
};

inline std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs argv in a session of its own with `input` on its standard input; past the deadline
// its whole group is killed. Always reaped. `watch`, if given, sees the output as it arrives;
// `child`, if given, holds the command's process id while it runs.
inline RunResult RunCommand(std::vector<std::string> argv,
    const std::map<std::string, std::string>& environment, const std::string& input = "",
    std::chrono::seconds deadline = std::chrono::minutes(2),
    const std::function<void(std::string_view)>& watch = {}, pid_t* child = nullptr)
{
    std::vector<std::string> env;
    for (const auto& [k, v] : environment)
        env.push_back(k + "=" + v);
    RunResult run;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(
        &pid, argv[0].c_str(), &actions, &attributes, Pointers(argv).data(), Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    if (child)
        *child = spawned == 0 ? pid : -1;
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        run.output = "cannot start " + argv[0];
        return run;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!input.empty())
        (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    auto end = start + deadline;
    for (;;) {
        if (!run.timedOut && std::chrono::steady_clock::now() > end) {
            run.timedOut = true;
            ::kill(-pid, SIGKILL);
        }
        pollfd fd = { out[0], POLLIN, 0 };
        if (::poll(&fd, 1, 500) <= 0)
            continue;
        char buffer[65536];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, std::size_t(n));
            if (watch)
                watch(std::string_view(buffer, std::size_t(n)));
        } else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(out[0]);
    int wait = 0;
    while (::waitpid(pid, &wait, 0) < 0 && errno == EINTR) { }
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : WIFSIGNALED(wait) ? 128 + WTERMSIG(wait) : -1;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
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
