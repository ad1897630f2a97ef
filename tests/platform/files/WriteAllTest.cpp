/*
 * Exercises WriteAll on a non-blocking pipe in three states: full with nobody reading, slowly
 * drained by another thread, and closed at the read end. The tests check the result along with the
 * byte count, which must be right on failure too.
 */
#include "platform/files/WriteAll.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A pipe whose write end is non-blocking, as the runner's pipe to a child is.
struct Pipe {
    Pipe()
    {
        EXPECT_EQ(::pipe2(m_fds, O_CLOEXEC), 0);
        ::fcntl(m_fds[1], F_SETFL, ::fcntl(m_fds[1], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe()
    {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    int capacity() const { return ::fcntl(m_fds[1], F_GETPIPE_SZ); }
    std::size_t drain()
    {
        char buffer[65536];
        std::size_t total = 0;
        for (ssize_t n; (n = ::read(m_fds[0], buffer, sizeof buffer)) > 0;)
            total += std::size_t(n);
        return total;
    }
    int m_fds[2] = { -1, -1 };
};

TEST(WriteAll, AFullDescriptorFailsAtOnceOrAfterItsWaitSayingHowMuchWent)
{
    for (int waitMs : { 0, 200 }) {
        SCOPED_TRACE(waitMs);
        Pipe pipe;
        // Twice the capacity fills the pipe and leaves as much again unsent: with a 65536-byte
        // pipe, written must be 65536 out of 131072.
        const std::string text(std::size_t(pipe.capacity()) * 2, 'x');
        std::size_t written = 0;
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_FALSE(WriteAll(pipe.m_fds[1], text, waitMs, &written));
        EXPECT_EQ(errno, EAGAIN);
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(written, std::size_t(pipe.capacity()));
        if (waitMs > 0) {
            EXPECT_GE(waited, waitMs / 1000.0 * 0.9) << "gave up before its wait";
        }
    }
}

TEST(WriteAll, WaitsForRoomWhileAReaderMakesIt)
{
    Pipe pipe;
    const std::string text(std::size_t(pipe.capacity()) * 8, 'y');
    std::size_t read = 0;
    // The reader stops by count, because the write end stays open in this process and end of file
    // would not arrive.
    std::thread reader([&] {
        int fd = pipe.m_fds[0];
        char buffer[4096];
        while (read < text.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            read += std::size_t(n);
        }
    });
    std::size_t written = 0;
    EXPECT_TRUE(WriteAll(pipe.m_fds[1], text, 60'000, &written));
    // The thread updates read without a lock, so it may be looked at only after the join.
    reader.join();
    EXPECT_EQ(written, text.size());
    EXPECT_EQ(read, text.size());
}

TEST(WriteAll, AGoneReaderIsAnError)
{
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
    // ignoring it lets the write fail with EPIPE instead.
    struct sigaction ignore {
    }, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    Pipe pipe;
    ::close(pipe.m_fds[0]);
    pipe.m_fds[0] = -1;
    // Starting from 1 shows that WriteAll itself stores the 0.
    std::size_t written = 1;
    errno = 0;
    EXPECT_FALSE(WriteAll(pipe.m_fds[1], "text", 1000, &written));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(WriteAll(pipe.m_fds[1], ""));
    sigaction(SIGPIPE, &before, nullptr);
}

} // namespace
