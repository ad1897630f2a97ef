// The password read from standard input for `kiln --no-window --password-stdin`: its line,
// and no copy of it left behind once its owner has let it go. (The terminal prompt is run
// end to end in NoWindowTest, on a terminal of its own.)

#include "app/PasswordPrompt.h"
#include "tests/support/SecretScan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Reads `input` through a pipe; `rest` gets what is left in the pipe after the line.
Result<SecretString> ReadFromPipe(std::string_view input, std::string* rest = nullptr)
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
    ::close(fds[1]);
    Result<SecretString> result = ReadPasswordLine(fds[0]);
    if (rest) {
        char buffer[256];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            rest->append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    return result;
}

TEST(PasswordPrompt, ReadsTheFirstLineOnlyAndRefusesWhatIsNotUtf8)
{
    struct Case {
        std::string input;
        const char* password; // null: refused
        const char* rest;
    };
    const Case cases[] = {
        { "secret\n", "secret", "" },
        { "secret\r\nnext line\n", "secret", "next line\n" },
        { "no line end", "no line end", "" },
        { "\n", "", "" },
        { "", "", "" },
        { "  spaces kept \t\n", "  spaces kept \t", "" },
        { "Пароль \"Ωμέγα\" \\ €\n", "Пароль \"Ωμέγα\" \\ €", "" },
        { "caf\xe9\n", nullptr, "" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input);
        std::string rest;
        Result<SecretString> result = ReadFromPipe(k.input, &rest);
        if (k.password) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->view(), k.password);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "the password is not valid UTF-8 text");
        }
        EXPECT_EQ(rest, k.rest);
    }
    Result<SecretString> closed = ReadPasswordLine(-1);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "cannot read the password from standard input: Bad file descriptor");
    EXPECT_EQ(closed.error().code(), EBADF);
}

// Read a byte at a time, the password outgrows its buffer on the way; every buffer it
// leaves is wiped, and so is the last when its owner goes.
TEST(PasswordPrompt, NoCopyOfAReadPasswordOutlivesItsOwner)
{
    static constexpr MaskedText kLine("Long-pass-phrase/Mq3z-Tk8d-Wb2x-Rv6n-Hc1p-Js9f-Ly4e-Ug7a-Od0s-Fi5w"
                                      "/Kt2r-Ep8m-Zn4b-Gx6h-Qw1c-Yv3u-As9l-Bd7o-Cj0k-Nh5e\n");
    // Past the start of a block, which the allocator writes over when the block is freed,
    // and within the first bytes, which every buffer the growing line passed through held.
    static const SecretScan scan(kLine, 32, 60);
    ASSERT_EQ(scan.countUtf8(), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        SecretString line = Unmasked(kLine);
        ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
    }
    ::close(fds[1]);
    {
        Result<SecretString> result = ReadPasswordLine(fds[0]);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->size(), kLine.size() - 1);
        EXPECT_EQ(scan.countUtf8(), 1);
    }
    ::close(fds[0]);
    EXPECT_EQ(scan.countUtf8(), 0);
}

} // namespace
