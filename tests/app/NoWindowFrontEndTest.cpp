#include "app/NoWindowFrontEnd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(NoWindowFrontEnd, ExitCodeFromTheRecordedStatus)
{
    const std::pair<std::int16_t, int> cases[] = {
        { 0, 0 }, { 1 * 256, 1 }, { 127 * 256, 127 },
        { std::int16_t(0xFF00), 255 }, // exit 255 is negative in 16 bits
        { 9, 128 + 9 }, // killed by SIGKILL
        { 6 | 0x80, 128 + 6 }, // SIGABRT with a core dump
    };
    for (auto [status, code] : cases)
        EXPECT_EQ(ExitCodeForStatus(status), code) << status;
}

TEST(NoWindowFrontEnd, SameOpenFile)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int copy = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
    EXPECT_TRUE(SameOpenFile(fds[1], copy));
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    EXPECT_FALSE(SameOpenFile(fds[1], other[1]));
    EXPECT_FALSE(SameOpenFile(fds[1], -1));
    for (int fd : { fds[0], fds[1], copy, other[0], other[1] })
        ::close(fd);
}

} // namespace
