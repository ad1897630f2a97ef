#include "app/KilnOptions.h"

#include <gtest/gtest.h>

namespace {

using Mode = KilnOptions::Mode;

TEST(KilnOptions, ModesAndFormFlags)
{
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    };
    const Case cases[] = {
        { {}, Mode::Window },
        { { "--no-window" }, Mode::NoWindow },
        { { "--no-window", "--version" }, Mode::Version },
        { { "--version", "--help" }, Mode::Help },
        { { "-h" }, Mode::Help },
    };
    for (const Case& k : cases) {
        KilnOptionsResult r = ParseKilnOptions(k.args);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.options.mode, k.mode);
    }

    KilnOptionsResult r = ParseKilnOptions({ "--install", "--no-window", "--copy-headers", "--directory",
        "--odd dir", "--base-version=2.4.0=x", "--password-stdin" });
    ASSERT_EQ(r.error, "");
    const KilnOptions& o = r.options;
    EXPECT_EQ(o.mode, Mode::NoWindow);
    EXPECT_TRUE(o.install && o.copyHeaders && o.passwordStdin);
    EXPECT_FALSE(o.uninstall || o.replaceExisting);
    KilnOptionsResult more = ParseKilnOptions({ "--no-window", "--uninstall", "--replace-existing" });
    EXPECT_TRUE(more.error.empty()) << more.error;
    EXPECT_TRUE(more.options.uninstall && more.options.replaceExisting);
    EXPECT_FALSE(o.download || o.iphone || o.symbolicLink);
    EXPECT_EQ(o.directory, "--odd dir");
    EXPECT_EQ(o.baseVersion, "2.4.0=x");

    KilnOptionsResult empty = ParseKilnOptions({ "--no-window", "--directory=", "--base-version", "" });
    EXPECT_EQ(empty.error, "");
    EXPECT_EQ(empty.options.directory, "");
    EXPECT_EQ(empty.options.baseVersion, "");
    // Not given is not the same as given empty: the form keeps its own start then.
    KilnOptionsResult none = ParseKilnOptions({ "--no-window" });
    EXPECT_FALSE(none.options.directory || none.options.baseVersion);

    // The window's echo of the log on standard error can be turned off.
    for (const std::vector<std::string>& args :
        { std::vector<std::string> { "--quiet" }, { "--quiet", "--help" } }) {
        KilnOptionsResult quiet = ParseKilnOptions(args);
        EXPECT_EQ(quiet.error, "");
        EXPECT_TRUE(quiet.options.quiet);
    }
    EXPECT_FALSE(ParseKilnOptions({}).options.quiet);
}

TEST(KilnOptions, Errors)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        { { "--no-window", "--bogus" }, "unknown option --bogus" },
        { { "--no-window", "stray" }, "unexpected argument stray" },
        { { "--no-window", "--base-version" }, "--base-version needs a value" },
        { { "--iphone" }, "--iphone is only for --no-window" },
        { { "--directory=/tmp" }, "--directory is only for --no-window" },
        { { "--no-window", "--downloads" }, "unknown option --downloads" },
        { { "--no-window", "--quiet" },
            "--quiet is only for the window: with --no-window the log goes to standard output alone" },
    };
    for (const auto& [args, error] : cases)
        EXPECT_EQ(ParseKilnOptions(args).error, error);
}

} // namespace
