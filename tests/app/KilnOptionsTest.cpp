#include "app/KilnOptions.h"
#include "app/TargetTable.h"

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
        { { "--list-targets" }, Mode::ListTargets },
        { { "--no-window", "--list-targets" }, Mode::ListTargets },
        { { "--list-targets", "--version" }, Mode::Version },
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

    // Targets in the order given, repeats and unknown names kept for the form's check.
    KilnOptionsResult targets = ParseKilnOptions({ "--no-window", "--target", "aarch64-linux",
        "--set-up-base", "--target=vax-vms", "--target", "aarch64-linux", "--target=" });
    ASSERT_EQ(targets.error, "");
    EXPECT_EQ(targets.options.targets,
        (std::vector<std::string> { "aarch64-linux", "vax-vms", "aarch64-linux", "" }));
    EXPECT_TRUE(targets.options.setUpBase);
    EXPECT_TRUE(ParseKilnOptions({ "--no-window" }).options.targets.empty());
    EXPECT_FALSE(ParseKilnOptions({ "--no-window" }).options.setUpBase);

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
        { { "--no-window", "--target" }, "--target needs a value" },
        { { "--no-window", "--targets=x" }, "unknown option --targets=x" },
        { { "--target", "arm-linux" }, "--target is only for --no-window" },
        { { "--no-window", "--quiet" },
            "--quiet is only for the window: with --no-window the log goes to standard output alone" },
    };
    for (const auto& [args, error] : cases)
        EXPECT_EQ(ParseKilnOptions(args).error, error);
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
