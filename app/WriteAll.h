#pragma once

#include <cerrno>
#include <string_view>
#include <unistd.h>

// Writes all of `text`, retrying after signals; false when the descriptor refuses it.
// Safe in a signal handler.
inline bool WriteAll(int fd, std::string_view text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= std::size_t(n);
    }
    return true;
}
