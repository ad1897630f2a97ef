#pragma once

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Writes all of `text`, retrying short writes and signals. A non-blocking descriptor that
// is full is waited for, up to `fullWaitMs` milliseconds in all; with the default of none,
// a full descriptor fails at once. False, with errno saying why, when not all of it went;
// `written`, when given, receives how much did. Safe in a signal handler.
inline bool WriteAll(int fd, std::string_view text, int fullWaitMs = 0, std::size_t* written = nullptr)
{
    auto nowMs = [] {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    };
    const std::int64_t deadline = fullWaitMs > 0 ? nowMs() + fullWaitMs : 0;
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline > 0) {
            std::int64_t left = deadline - nowMs();
            pollfd room { fd, POLLOUT, 0 };
            int ready = left > 0 ? ::poll(&room, 1, static_cast<int>(left)) : 0;
            if (ready > 0 || (ready < 0 && errno == EINTR))
                continue; // an error the descriptor reports comes from the next write
            if (ready == 0)
                errno = EAGAIN;
        } else if (n == 0) {
            // A write that takes nothing sets no errno; the caller still needs a reason.
            errno = EIO;
        }
        ok = false;
        break;
    }
    if (written)
        *written = done;
    return ok;
}
