#pragma once

#include <cerrno>
#include <string_view>
#include <unistd.h>

// Writes all of `text`, retrying short writes and signals; false, with errno saying why,
// when the descriptor refuses it. Safe in a signal handler.
inline bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A write that takes nothing sets no errno; the caller still needs a reason.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
