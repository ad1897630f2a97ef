/*
 * Checks that Result holds either a value or an Error and hands over whichever it has, for
 * move-only, copyable and void values. Made supplies both outcomes for the move-only case.
 */
#include "base/Result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

Result<std::unique_ptr<int>> Made(bool succeed)
{
    if (!succeed)
        return Error("no room for it", ENOMEM);
    return std::make_unique<int>(7);
}

// A value that only moves reaches the caller whole; a failure keeps its words and code.
TEST(Result, CarriesAMoveOnlyValueOrTheError)
{
    Result<std::unique_ptr<int>> value = Made(true);
    ASSERT_TRUE(value);
    EXPECT_TRUE(value.has_value());
    EXPECT_EQ(**value, 7);
    // Moving the Result lets value() give up the unique_ptr, which cannot be copied; the caller
    // owns the int from here.
    std::unique_ptr<int> taken = std::move(value).value();
    EXPECT_EQ(*taken, 7);

    Result<std::unique_ptr<int>> failure = Made(false);
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().message(), "no room for it");
    EXPECT_EQ(failure.error().code(), ENOMEM);
    // The fallback is used because there is no value, and the move is needed again as the type
    // cannot be copied.
    EXPECT_EQ(std::move(failure).value_or(nullptr), nullptr);
}

TEST(Result, ErrnoFailuresAndVoidResults)
{
    Error pipe = Error::fromErrno(EPIPE);
    EXPECT_EQ(pipe.code(), EPIPE);
    EXPECT_EQ(pipe.message(), std::strerror(EPIPE));
    // An Error built from words alone has code 0.
    EXPECT_EQ(Error("not a system call's").code(), 0);

    Result<std::string> text = std::string("kept");
    EXPECT_EQ(text->size(), 4u);
    EXPECT_EQ(text.value_or("other"), "kept");
    EXPECT_EQ(Result<std::string>(pipe).value_or("other"), "other");

    auto check = [](int n) -> Result<void> {
        if (n < 0)
            return Error("negative");
        // With no value to carry, empty braces mean success.
        return {};
    };
    EXPECT_TRUE(check(1));
    ASSERT_FALSE(check(-1));
    EXPECT_EQ(check(-1).error().message(), "negative");
}

} // namespace
