// What the install script receives: the command line built from the form, converted to Mac
// OS Roman and split by the tokenizer, must give back every value byte for byte, and never
// the password, which travels on the script's standard input instead.

#include "app/InstallRequest.h"
#include "base/AnsiStringUtilities.h"
#include "process/ProcessUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

CFRef<CFStringRef> FromMacRoman(const std::string& bytes)
{
    return CFRef<CFStringRef>(AnsiStringToCFString(bytes, kCFStringEncodingMacRoman));
}

std::vector<std::string> ScriptArguments(const InstallForm& form, CFStringRef scriptPath)
{
    auto line = BuildInstallCommandLine(form, scriptPath);
    std::string bytes = CFStringToAnsiString(line.get(), kCFStringEncodingMacRoman);
    EXPECT_FALSE(bytes.empty());
    return BuildArgv(bytes);
}

std::string RandomValue(std::mt19937& rng)
{
    // Weighted towards the bytes that mean something to the tokenizer.
    static const std::string kSpecial = " \"\\\n\r\t'";
    std::uniform_int_distribution<int> length(0, 40), kind(0, 3), byte(1, 255);
    std::string value(static_cast<std::size_t>(length(rng)), ' ');
    for (char& c : value) {
        if (kind(rng) == 0)
            c = static_cast<char>(byte(rng));
        else
            c = kSpecial[static_cast<std::size_t>(byte(rng)) % kSpecial.size()];
    }
    return value;
}

} // namespace

TEST(InstallCommandArgv, EveryValueArrivesUnchanged)
{
    std::mt19937 rng(20261221);
    for (int round = 0; round < 2000; ++round) {
        std::string password = RandomValue(rng), directory = RandomValue(rng), version = RandomValue(rng);
        std::string script = "/Apps/" + RandomValue(rng) + "/install.php";
        // Any text a user can type, also outside Mac OS Roman.
        password = CFStringCopyUTF8(FromMacRoman(password).get()).value_or("") + "\u0416\u03A9";
        auto d = FromMacRoman(directory), v = FromMacRoman(version);
        auto s = FromMacRoman(script);
        ASSERT_TRUE(d && v && s);

        InstallForm form;
        form.password = password;
        form.directory = d.get();
        form.baseVersion = v.get();
        form.downloadSources = round % 2;
        form.copyHeaders = (round / 2) % 2;

        std::vector<std::string> expected = { "php", script };
        if (form.downloadSources == 1)
            expected.push_back("-download");
        if (form.copyHeaders == 1)
            expected.push_back("-copy_headers");
        expected.push_back("--password_stdin");
        expected.push_back("--compiler_target=ppcppc");
        expected.push_back("--base_version=" + version);
        expected.push_back("--directory=" + directory);

        std::vector<std::string> args = ScriptArguments(form, s.get());
        // The runner hands exec the program's name as argument zero.
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args[0], "/usr/bin/php");
        args[0] = GetNameOnly(args[0]);
        ASSERT_EQ(args, expected) << "round " << round;
        ASSERT_EQ(InstallPasswordLine(form).view(), password + "\n") << "round " << round;
    }
}

TEST(InstallCommandArgv, AllOptionsInTableOrderAndNoArgumentForTheLineFeed)
{
    auto empty = FromMacRoman("");
    auto script = FromMacRoman("/A B/install.php");
    InstallForm form;
    form.password = "";
    form.directory = empty.get();
    form.baseVersion = empty.get();
    form.iPhoneHeaders = form.symbolicLink = form.downloadSources = form.installCompiler = form.copyHeaders
        = 1;
    std::vector<std::string> expected = { "/usr/bin/php", "/A B/install.php", "-download", "-install",
        "-iphone", "-symbolic_link", "-copy_headers", "--password_stdin", "--compiler_target=ppcppc",
        "--base_version=", "--directory=" };
    EXPECT_EQ(ScriptArguments(form, script.get()), expected);

    // Setting up the base is an option word; targets other than the default alone follow
    // everything, one argument each, in the table's order.
    SetTargetTableForTesting("powerpc-linux\tPowerPC\tppcppc\t\na\"b\\c-linux\tOdd\tppcodd\t\n");
    form.removeCompiler = form.replaceExisting = form.setUpBase = 1;
    form.targets = { "a\"b\\c-linux", "powerpc-linux" };
    expected = { "/usr/bin/php", "/A B/install.php", "-download", "-install", "-iphone", "-symbolic_link",
        "-copy_headers", "-uninstall", "-replace_existing", "-set_up_base", "--password_stdin",
        "--compiler_target=ppcppc", "--base_version=", "--directory=", "--target=powerpc-linux",
        "--target=a\"b\\c-linux" };
    EXPECT_EQ(ScriptArguments(form, script.get()), expected);
    SetTargetTableForTesting(std::nullopt);
}
