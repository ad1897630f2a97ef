#include "app/KilnOptions.h"
#include "app/TargetTable.h"

#include <gtest/gtest.h>

namespace {

using Mode = KilnOptions::Mode;

// What the parse refused, or "" when it took the arguments.
std::string RefusalOf(const Result<KilnOptions>& parsed)
{
    return parsed ? std::string() : parsed.error().message();
}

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
        { { "--list-targets" }, Mode::ListTargets },
        { { "--no-window", "--list-targets" }, Mode::ListTargets },
        { { "--list-targets", "--version" }, Mode::Version },
    };
    for (const Case& k : cases) {
        Result<KilnOptions> r = ParseKilnOptions(k.args);
        ASSERT_EQ(RefusalOf(r), "");
        EXPECT_EQ(r->mode, k.mode);
    }

    Result<KilnOptions> r = ParseKilnOptions({ "--install", "--no-window", "--copy-headers", "--directory",
        "--odd dir", "--base-version=2.4.0=x", "--password-stdin" });
    ASSERT_EQ(RefusalOf(r), "");
    const KilnOptions& o = *r;
    EXPECT_EQ(o.mode, Mode::NoWindow);
    EXPECT_TRUE(o.install && o.copyHeaders && o.passwordStdin);
    EXPECT_FALSE(o.uninstall || o.replaceExisting);
    Result<KilnOptions> more = ParseKilnOptions({ "--no-window", "--uninstall", "--replace-existing" });
    ASSERT_EQ(RefusalOf(more), "");
    EXPECT_TRUE(more->uninstall && more->replaceExisting);
    EXPECT_FALSE(o.download || o.iphone || o.symbolicLink);
    EXPECT_EQ(o.directory, "--odd dir");
    EXPECT_EQ(o.baseVersion, "2.4.0=x");

    // Targets in the order given, repeats and unknown names kept for the form's check.
    Result<KilnOptions> targets = ParseKilnOptions({ "--no-window", "--target", "aarch64-linux",
        "--set-up-base", "--target=vax-vms", "--target", "aarch64-linux", "--target=" });
    ASSERT_EQ(RefusalOf(targets), "");
    EXPECT_EQ(
        targets->targets, (std::vector<std::string> { "aarch64-linux", "vax-vms", "aarch64-linux", "" }));
    EXPECT_TRUE(targets->setUpBase);
    Result<KilnOptions> none = ParseKilnOptions({ "--no-window" });
    ASSERT_EQ(RefusalOf(none), "");
    EXPECT_TRUE(none->targets.empty());
    EXPECT_FALSE(none->setUpBase);

    Result<KilnOptions> empty = ParseKilnOptions({ "--no-window", "--directory=", "--base-version", "" });
    ASSERT_EQ(RefusalOf(empty), "");
    EXPECT_EQ(empty->directory, "");
    EXPECT_EQ(empty->baseVersion, "");
    // Not given is not the same as given empty: the form keeps its own start then.
    EXPECT_FALSE(none->directory || none->baseVersion);

    // The window's echo of the log on standard error can be turned off.
    for (const std::vector<std::string>& args :
        { std::vector<std::string> { "--quiet" }, { "--quiet", "--help" } }) {
        Result<KilnOptions> quiet = ParseKilnOptions(args);
        ASSERT_EQ(RefusalOf(quiet), "");
        EXPECT_TRUE(quiet->quiet);
    }
    Result<KilnOptions> window = ParseKilnOptions({});
    ASSERT_EQ(RefusalOf(window), "");
    EXPECT_FALSE(window->quiet);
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
        { { "--no-window", "--target" }, "--target needs a value" },
        { { "--no-window", "--targets=x" }, "unknown option --targets=x" },
        { { "--target", "arm-linux" }, "--target is only for --no-window" },
        { { "--no-window", "--quiet" },
            "--quiet is only for the window: with --no-window the log goes to standard output alone" },
    };
    for (const auto& [args, error] : cases)
        EXPECT_EQ(RefusalOf(ParseKilnOptions(args)), error);
}

// Aligned in characters, the default marked, extra columns of the script's left out.
TEST(KilnOptions, TheTargetListIsReadable)
{
    std::vector<TargetInfo> targets
        = ParseTargetTable("powerpc-linux\tPowerPC Linux\tppcppc\tbinutils-powerpc-linux-gnu qemu-user\n"
                           "x86_64-win64\tWindows (64-bit) – Ä\t\twine64\tmore\n");
    EXPECT_EQ(TargetListText(targets),
        "TARGET           TITLE                 COMPILER  DEBIAN PACKAGES\n"
        "powerpc-linux *  PowerPC Linux         ppcppc    binutils-powerpc-linux-gnu qemu-user\n"
        "x86_64-win64     Windows (64-bit) – Ä            wine64\n"
        "* chosen when no --target is given\n");
}

} // namespace
