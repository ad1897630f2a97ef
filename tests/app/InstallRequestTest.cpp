#include "app/InstallRequest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

CFRef<CFStringRef> S(const std::string& utf8)
{
    return CFRef<CFStringRef>(CFStringCreateWithUTF8(utf8));
}

std::string U(CFStringRef s)
{
    return s ? CFStringCopyUTF8(s).value_or("<not utf-8>") : "<null>";
}

struct Form {
    std::string password = "secret";
    CFRef<CFStringRef> directory = S("/src");
    CFRef<CFStringRef> baseVersion = S("2.2.4");
    InstallForm form;

    InstallForm& get()
    {
        form.password = password;
        form.directory = directory.get();
        form.baseVersion = baseVersion.get();
        return form;
    }
};

struct FakeFiles {
    std::set<std::string> present;
    std::vector<std::string> asked;
    PathExistsFunction fn()
    {
        return [this](const std::string& p) {
            asked.push_back(p);
            return present.count(p) != 0;
        };
    }
};

std::string check(Form& f, FakeFiles& files)
{
    InstallForm& form = f.get();
    auto result = CheckInstallRequest(form, files.fn(), BaseVersionLabel(form.baseVersion));
    return result ? U(result.get()) : "accepted";
}

const std::string kPasswordMessage = "You must fill in the password field before installing.";
const std::string kDirectoryMessage
    = "The specified directory can not be found. Choose a valid directory or check "
      "\"Download sources\" before installing.";

} // namespace

TEST(InstallRequest, ChecksRunInOrderAndStopAtTheFirstFailure)
{
    struct Case {
        const char* name;
        std::string password, directory, baseVersion;
        int download;
        std::set<std::string> present;
        std::string expected;
    };
    const Case cases[] = {
        { "empty password wins over everything", "", "/nowhere", "9", 0, {}, kPasswordMessage },
        { "blank password passes", " ", "/src", "2.2.4", 0, { "/src", "/usr/local/lib/fpc/2.2.4" },
            "accepted" },
        { "missing directory", "pw", "/nowhere", "2.2.4", 0, { "/usr/local/lib/fpc/2.2.4" },
            kDirectoryMessage },
        { "download skips the directory check", "pw", "", "2.2.4", 1, { "/usr/local/lib/fpc/2.2.4" },
            "accepted" },
        { "mixed download state skips it too", "pw", "/nowhere", "2.2.4", -1, { "/usr/local/lib/fpc/2.2.4" },
            "accepted" },
        { "missing base installation", "pw", "/src", "2.2.4", 0, { "/src" },
            "You must install FPC 2.2.4 before installing this version." },
        { "empty base version checks the prefix itself", "pw", "/src", "", 0,
            { "/src", "/usr/local/lib/fpc/" }, "accepted" },
        { "empty base version, prefix missing: two spaces", "pw", "/src", "", 0, { "/src" },
            "You must install FPC  before installing this version." },
        { "directory text is not trimmed", "pw", " /src", "2.2.4", 0, { "/src", "/usr/local/lib/fpc/2.2.4" },
            kDirectoryMessage },
        { "tilde is not expanded", "pw", "~", "2.2.4", 0, { "/usr/local/lib/fpc/2.2.4" }, kDirectoryMessage },
    };
    for (const auto& c : cases) {
        Form f;
        f.password = c.password;
        f.directory = S(c.directory);
        f.baseVersion = S(c.baseVersion);
        f.form.downloadSources = c.download;
        FakeFiles files;
        files.present = c.present;
        EXPECT_EQ(check(f, files), c.expected) << c.name;
    }
}

TEST(InstallRequest, PasswordFailureAsksNoFilesystemQuestions)
{
    Form f;
    f.password = "";
    FakeFiles files;
    check(f, files);
    EXPECT_TRUE(files.asked.empty());
}

TEST(InstallRequest, LongBaseVersionIsCutInThePathAndInTheMessage)
{
    Form f;
    f.baseVersion = S(std::string(250, 'v'));
    FakeFiles files;
    files.present = { "/src" };
    std::string got = check(f, files);
    EXPECT_EQ(files.asked.back(), "/usr/local/lib/fpc/" + std::string(236, 'v'));
    EXPECT_EQ(got.size(), 255u);
    EXPECT_EQ(got, ("You must install FPC " + std::string(250, 'v')).substr(0, 255));
}

TEST(InstallRequest, MessageShowsANonAsciiBaseVersionAsTyped)
{
    Form f;
    f.baseVersion = S("2.6-é€");
    FakeFiles files;
    files.present = { "/src" };
    EXPECT_EQ(check(f, files), "You must install FPC 2.6-é€ before installing this version.");
    EXPECT_EQ(files.asked.back(), "/usr/local/lib/fpc/2.6-é€");

    // A cut through a character drops the partial character rather than garbling the text.
    f.baseVersion = S(std::string(233, 'v') + "é");
    FakeFiles more;
    more.present = { "/src" };
    EXPECT_EQ(check(f, more), "You must install FPC " + std::string(233, 'v'));
}

TEST(InstallRequest, ARegularFileCountsAsTheDirectory)
{
    Form f;
    f.directory = S("/etc/hostname");
    FakeFiles files;
    files.present = { "/etc/hostname", "/usr/local/lib/fpc/2.2.4" };
    EXPECT_EQ(check(f, files), "accepted");
}

TEST(InstallRequest, CommandLineCharacterForCharacter)
{
    auto script = S("/Apps/My Kiln.app/Contents/Resources/install.php");
    struct Case {
        const char* name;
        int download, install, iphone, link, headers;
        std::string options;
    };
    const Case cases[] = {
        { "no options: the password argument follows the script", 0, 0, 0, 0, 0, "" },
        { "all options, in table order", 1, 1, 1, 1, 1,
            "-download -install -iphone -symbolic_link -copy_headers " },
        { "mixed states add nothing", -1, 2, 1, 0, -1, "-iphone " },
    };
    for (const auto& c : cases) {
        Form f;
        InstallForm& form = f.get();
        form.downloadSources = c.download;
        form.installCompiler = c.install;
        form.iPhoneHeaders = c.iphone;
        form.symbolicLink = c.link;
        form.copyHeaders = c.headers;
        auto line = BuildInstallCommandLine(form, script.get());
        EXPECT_EQ(U(line.get()),
            "/usr/bin/php \"/Apps/My Kiln.app/Contents/Resources/install.php\" " + c.options
                + "--password_stdin --compiler_target=\"ppcppc\" --base_version=\"2.2.4\" "
                  "--directory=\"/src\" \n")
            << c.name;
    }
}

TEST(InstallRequest, ValuesAreEscapedAndTheWholeBaseVersionIsUsed)
{
    Form f;
    f.directory = S("C:\\dir \"x\"");
    f.baseVersion = S(std::string(300, 'v'));
    auto script = S("/p/install.php");
    auto line = BuildInstallCommandLine(f.get(), script.get());
    EXPECT_EQ(U(line.get()),
        "/usr/bin/php \"/p/install.php\" --password_stdin --compiler_target=\"ppcppc\" "
        "--base_version=\""
            + std::string(300, 'v') + "\" --directory=\"C:\\\\dir \\\"x\\\"\" \n");
}

TEST(InstallRequest, ThePasswordGoesOnlyToTheScriptsInputInUtf8)
{
    const std::string passwords[] = { "secret", "a\"b\\", "", " ", "Пароль Ωμέγα €", std::string(500, 'p') };
    auto script = S("/p/install.php");
    for (const std::string& password : passwords) {
        Form f;
        f.password = password;
        auto line = BuildInstallCommandLine(f.get(), script.get());
        if (!password.empty() && password != " ") {
            EXPECT_EQ(U(line.get()).find(password), std::string::npos) << password;
        }
        EXPECT_EQ(U(line.get()).find(" --password_stdin "), U(line.get()).find(" --"));
        EXPECT_EQ(InstallPasswordLine(f.get()).view(), password + "\n");
    }
}

TEST(InstallRequest, DisplayFormMasksOnlyThePassword)
{
    const std::string masked = "--password=\"********\" ";
    struct Case {
        const char* name;
        std::string script, password, shown;
    };
    const Case cases[] = {
        { "plain", "/p/install.php", "secret",
            "/usr/bin/php \"/p/install.php\" " + masked
                + "--compiler_target=\"ppcppc\" --base_version=\"2.2.4\" --directory=\"/src\" \n" },
        { "empty password", "/p/install.php", "",
            "/usr/bin/php \"/p/install.php\" " + masked
                + "--compiler_target=\"ppcppc\" --base_version=\"2.2.4\" --directory=\"/src\" \n" },
        { "script path that imitates the argument", "/a --password_stdin b/install.php", "real secret",
            "/usr/bin/php \"/a --password_stdin b/install.php\" " + masked
                + "--compiler_target=\"ppcppc\" --base_version=\"2.2.4\" --directory=\"/src\" \n" },
    };
    for (const auto& c : cases) {
        Form f;
        f.password = c.password;
        auto script = S(c.script);
        EXPECT_EQ(U(InstallCommandDisplayForm(f.get(), script.get()).get()), c.shown) << c.name;
    }
    // A directory whose text imitates the argument is left alone too.
    Form f;
    f.directory = S("/x --password_stdin y");
    auto script = S("/p/install.php");
    EXPECT_EQ(U(InstallCommandDisplayForm(f.get(), script.get()).get()),
        "/usr/bin/php \"/p/install.php\" " + masked
            + "--compiler_target=\"ppcppc\" --base_version=\"2.2.4\" --directory=\"/x --password_stdin y\" "
              "\n");
}

// A directory or base version that the command line's encoding cannot carry would start the
// script with an empty line; the press is refused instead, naming the field and the
// character, after every other check has passed.
TEST(InstallRequest, CharactersTheLineCannotCarryAreRefusedByField)
{
    const std::string kTail = "), which cannot be passed to the install script: it takes only characters of "
                              "Mac OS Roman.";
    struct Case {
        const char* name;
        std::string directory, baseVersion;
        int download;
        std::string expected;
    };
    const Case cases[] = {
        { "Mac OS Roman letters, signs and ligatures pass", "/src/Müller-ﬁ €", "2.2.4", 1, "accepted" },
        { "CJK in the directory", "/src/日本", "2.2.4", 1, "The directory contains \"日\" (U+65E5" + kTail },
        { "Cyrillic after passable text", "/src/éЖ", "2.2.4", 1,
            "The directory contains \"Ж\" (U+0416" + kTail },
        { "emoji, outside the basic plane", "/src/ok😀", "2.2.4", 1,
            "The directory contains \"😀\" (U+1F600" + kTail },
        { "the base version", "/src", "2.2.4ж", 0, "The base version contains \"ж\" (U+0436" + kTail },
        { "the directory is named before the base version", "/日", "2.2.4ж", 1,
            "The directory contains \"日\" (U+65E5" + kTail },
        { "a missing directory is reported first", "/nowhere/日", "2.2.4", 0, kDirectoryMessage },
    };
    for (const auto& c : cases) {
        Form f;
        f.directory = S(c.directory);
        f.baseVersion = S(c.baseVersion);
        f.form.downloadSources = c.download;
        FakeFiles files;
        files.present = { "/src", "/usr/local/lib/fpc/2.2.4", "/usr/local/lib/fpc/2.2.4ж" };
        EXPECT_EQ(check(f, files), c.expected) << c.name;
    }

    // Only the two fields the check names: the password is not its business.
    Form f;
    f.password = "пароль";
    FakeFiles files;
    files.present = { "/src", "/usr/local/lib/fpc/2.2.4" };
    EXPECT_EQ(check(f, files), "accepted");
}

TEST(InstallRequest, FirstUnsendableCharacterReadsWholeCodePoints)
{
    EXPECT_EQ(FirstUnsendableCharacter(nullptr), std::nullopt);
    EXPECT_EQ(FirstUnsendableCharacter(S("").get()), std::nullopt);
    EXPECT_EQ(FirstUnsendableCharacter(S("\x01 tab\t ÿ π").get()), std::nullopt);
    EXPECT_EQ(FirstUnsendableCharacter(S("a𝄞b").get()), U'\U0001D11E');
}
