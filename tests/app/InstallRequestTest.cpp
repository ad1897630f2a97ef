/*
 * Exercises how an install form is judged before the script starts, and how an accepted form
 * becomes the script's command line. A test fills a Form, describes a disk in FakeFiles, and
 * passes both through check(), which reduces the verdict to one comparable text; the command line
 * tests need no disk and compare the built string. The judging stops at its first objection, so a
 * row about a late check must satisfy the earlier ones. The target tests swap a process-wide table
 * for their own text and must put it back, and a single test asks the real file system.
 */
#include "app/InstallRequest.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A null string and one that has no UTF-8 form become two distinct marker texts, so a comparison
// fails with something readable instead of dereferencing nothing.
std::string U(CFStringRef s)
{
    return s ? CFStringCopyUTF8(s).value_or("<not utf-8>") : "<null>";
}

// Owns the strings that the InstallForm refers to. The CFRef members keep the references alive, so
// a Form has to outlive any use of the form it hands out. Option boxes, targets and the like have
// no counterpart here and are set straight on `form`.
struct Form {
    std::string password = "secret";
    CFRef<CFStringRef> directory = CFStringFromUtf8("/src");
    CFRef<CFStringRef> baseVersion = CFStringFromUtf8("2.2.4");
    InstallForm form;

    // Points the form at the current values of the three owned fields. A test that assigns a new
    // directory or base version must call this again before using the form, since the old
    // reference went with the replaced CFRef; check() does so on each call.
    InstallForm& get()
    {
        form.password = password;
        form.directory = directory.get();
        form.baseVersion = baseVersion.get();
        return form;
    }
};

// What the fake file system finds at a folder.
enum class FakeFolder { Missing, NotAFolder, Unreadable, Readable };

// A disk made of exact path strings, with no normalising: "/src" and "/src/" are two different
// entries, and a path with ".." in it exists only if it was entered that way.
struct FakeFiles {
    // Answers the plain existence question, and makes a path a readable folder unless `folders`
    // says otherwise.
    std::set<std::string> present;
    // Folders whose state is not simply "there and readable" when present.
    std::map<std::string, FakeFolder> folders;
    // Why an unreadable folder cannot be read.
    Error unreadable = Error::fromErrno(EACCES);
    // The paths asked about, in order, from both path questions. The question about installed
    // bases leaves no trace here, so back() is the last path looked at.
    std::vector<std::string> asked;
    // Handed out as it stands when the request asks what Free Pascal is installed; empty unless a
    // test fills it.
    std::vector<BaseInstallation> bases;
    // The three callbacks capture `this`, so they see changes made after the call, and the
    // FakeFiles object must stay alive and in place while they are in use.
    InstallRequestFiles fn()
    {
        return { [this](const std::string& p) {
                    asked.push_back(p);
                    return present.count(p) != 0;
                },
            [this](const std::string& p) -> FolderState {
                asked.push_back(p);
                // An entry in `folders` wins over `present`, but only for this question. A path
                // listed in both, such as "/src" as NotAFolder, therefore exists for the first
                // callback and is refused by this one; a path listed only in `folders` is missing
                // for the first and has a state here.
                auto it = folders.find(p);
                FakeFolder seen = it != folders.end() ? it->second
                    : present.count(p)                ? FakeFolder::Readable
                                                      : FakeFolder::Missing;
                switch (seen) {
                case FakeFolder::Missing:
                    return FolderKind::Missing;
                case FakeFolder::NotAFolder:
                    return FolderKind::NotAFolder;
                case FakeFolder::Unreadable:
                    // Being unreadable is not a FolderKind: it travels as the error side of
                    // FolderState, which carries the reason that the messages quote.
                    return unreadable;
                case FakeFolder::Readable:
                    // Leaves the switch for the return below it, so the function also ends in a
                    // return when no case matches.
                    break;
                }
                return FolderKind::Readable;
            },
            [this] { return bases; } };
    }
};

// Calls get() first, so changes made to `f` since the last check are seen. "accepted" stands for
// success, which lets a table hold passes and refusals in one column of expected texts.
std::string check(Form& f, FakeFiles& files, RequestWording wording = RequestWording::Window)
{
    InstallForm& form = f.get();
    // The label is made from the same base version the form carries; the judge takes it as a
    // separate argument because messages show it in place of the raw field.
    Result<void> result = CheckInstallRequest(form, files.fn(), BaseVersionLabel(form.baseVersion), wording);
    return result ? "accepted" : result.error().message();
}

// The window's wording of three refusals, shared by several tables below. The terminal's wording
// differs for the directory and the base version and is spelled out where it is tested.
const std::string kPasswordMessage = "You must fill in the password field before installing.";
const std::string kDirectoryMessage
    = "The specified directory can not be found. Choose a valid directory or check "
      "\"Download sources\" before installing.";
const std::string kNoBaseVersionMessage = "Fill in the base version, the version of the installed FPC to "
                                          "build on (such as 3.2.2), before installing.";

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
    // Several rows break more than one rule to prove the order. The first has no password, no
    // directory and no base, and must report the password. The directory check is skipped for a
    // download state of 1 and also of -1, so it runs only when the box is plainly off.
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
        // The prefix itself passes the base installation check; a later check wants a version.
        { "empty base version checks the prefix itself", "pw", "/src", "", 0,
            { "/src", "/usr/local/lib/fpc/" }, kNoBaseVersionMessage },
        { "empty base version, prefix missing: two spaces", "pw", "/src", "", 0, { "/src" },
            "You must install FPC  before installing this version." },
        { "directory text is not trimmed", "pw", " /src", "2.2.4", 0, { "/src", "/usr/local/lib/fpc/2.2.4" },
            kDirectoryMessage },
        { "tilde is not expanded", "pw", "~", "2.2.4", 0, { "/usr/local/lib/fpc/2.2.4" }, kDirectoryMessage },
    };
    for (const auto& c : cases) {
        Form f;
        f.password = c.password;
        f.directory = CFStringFromUtf8(c.directory);
        f.baseVersion = CFStringFromUtf8(c.baseVersion);
        f.form.downloadSources = c.download;
        // One chosen step is needed for the "accepted" rows: a fresh form has none, and the check
        // for that comes after the three tested here.
        f.form.symbolicLink = 1;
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
    // The password is judged before the disk is touched, so a refusal for it must leave the log
    // empty.
    EXPECT_TRUE(files.asked.empty());
}

TEST(InstallRequest, LongBaseVersionIsCutInThePathAndInTheMessage)
{
    Form f;
    f.baseVersion = CFStringFromUtf8(std::string(250, 'v'));
    FakeFiles files;
    files.present = { "/src" };
    std::string got = check(f, files);
    // The path is held to 255 bytes: the prefix "/usr/local/lib/fpc/" takes 19, which leaves room
    // for 236 of the 250 letters. The shortened path is the one looked up.
    EXPECT_EQ(files.asked.back(), "/usr/local/lib/fpc/" + std::string(236, 'v'));
    EXPECT_EQ(got.size(), 255u);
    // The message has the same limit of 255 bytes. Its opening "You must install FPC " takes 21,
    // so 234 letters remain and the closing words are lost.
    EXPECT_EQ(got, ("You must install FPC " + std::string(250, 'v')).substr(0, 255));
}

TEST(InstallRequest, MessageShowsANonAsciiBaseVersionAsTyped)
{
    Form f;
    f.baseVersion = CFStringFromUtf8("2.6-é€");
    FakeFiles files;
    files.present = { "/src" };
    EXPECT_EQ(check(f, files), "You must install FPC 2.6-é€ before installing this version.");
    // The path carries the same UTF-8 text as the message, so a non-ASCII version is looked up
    // under the name the user typed.
    EXPECT_EQ(files.asked.back(), "/usr/local/lib/fpc/2.6-é€");

    // A cut through a character drops the partial character rather than garbling the text.
    f.baseVersion = CFStringFromUtf8(std::string(233, 'v') + "é");
    FakeFiles more;
    more.present = { "/src" };
    // The opening's 21 bytes and 233 letters make 254, and "é" needs two more. A limit of 255
    // would keep only its first byte, so the character is dropped whole and the text ends at 254.
    EXPECT_EQ(check(f, more), "You must install FPC " + std::string(233, 'v'));
}

// Anything at the path passes the directory check; only after the base installation's is a
// file refused for not being a directory.
TEST(InstallRequest, ARegularFileCountsAsTheDirectory)
{
    Form f;
    f.directory = CFStringFromUtf8("/etc/hostname");
    f.baseVersion = CFStringFromUtf8("9.9");
    f.form.symbolicLink = 1;
    FakeFiles files;
    files.present = { "/etc/hostname" };
    files.folders = { { "/etc/hostname", FakeFolder::NotAFolder } };
    // The folder state is already set to NotAFolder, yet the missing base is what gets reported:
    // existence of the directory is checked before the base, its kind after.
    EXPECT_EQ(check(f, files), "You must install FPC 9.9 before installing this version.");
    // With the base in place the judging goes on to the kind of the directory, and the same form
    // now gets the other message.
    files.present.insert("/usr/local/lib/fpc/9.9");
    EXPECT_EQ(check(f, files),
        "The specified directory /etc/hostname is not a directory. Choose a directory before installing.");
}

TEST(InstallRequest, CommandLineCharacterForCharacter)
{
    // The spaces in the path show why the script's name has to be quoted on the line.
    auto script = CFStringFromUtf8("/Apps/My Kiln.app/Contents/Resources/install.php");
    struct Case {
        const char* name;
        int download, install, iphone, link, headers, remove = 0, replace = 0;
        std::string options;
    };
    // The columns follow Case: download, install, iphone, link, headers, remove, replace. Only a
    // state of exactly 1 adds an option word. In the mixed row -1 and 2 add nothing, and "-iphone"
    // appears because its column holds 1.
    const Case cases[] = {
        { "no options: the password argument follows the script", 0, 0, 0, 0, 0, 0, 0, "" },
        { "all options, in table order", 1, 1, 1, 1, 1, 0, 0,
            "-download -install -iphone -symbolic_link -copy_headers " },
        { "mixed states add nothing", -1, 2, 1, 0, -1, 2, -1, "-iphone " },
        { "removing and replacing come after the five", 0, 1, 0, 0, 1, 1, 1,
            "-install -copy_headers -uninstall -replace_existing " },
    };
    for (const auto& c : cases) {
        Form f;
        InstallForm& form = f.get();
        form.downloadSources = c.download;
        form.installCompiler = c.install;
        form.iPhoneHeaders = c.iphone;
        form.symbolicLink = c.link;
        form.copyHeaders = c.headers;
        form.removeCompiler = c.remove;
        form.replaceExisting = c.replace;
        auto line = BuildInstallCommandLine(form, script.get());
        // Each piece ends in its own space, so the line finishes with a space and a line feed.
        // Option words have one dash and stand between the script and "--password_stdin".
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
    f.directory = CFStringFromUtf8("C:\\dir \"x\"");
    // Longer than the 255 bytes that the lookup path and the message are cut to, so a line built
    // from a shortened copy would show here.
    f.baseVersion = CFStringFromUtf8(std::string(300, 'v'));
    auto script = CFStringFromUtf8("/p/install.php");
    auto line = BuildInstallCommandLine(f.get(), script.get());
    // Inside the quotes a backslash is doubled and a quote gets a backslash before it: C:\dir "x"
    // becomes C:\\dir \"x\". The tokenizer that splits the line undoes this.
    EXPECT_EQ(U(line.get()),
        "/usr/bin/php \"/p/install.php\" --password_stdin --compiler_target=\"ppcppc\" "
        "--base_version=\""
            + std::string(300, 'v') + "\" --directory=\"C:\\\\dir \\\"x\\\"\" \n");
}

TEST(InstallRequest, ThePasswordGoesOnlyToTheScriptsInputInUtf8)
{
    // Covers characters the line would have to escape, text outside Mac OS Roman, which the line
    // could not carry, and a length well past the 255 byte limits met elsewhere.
    const std::string passwords[] = { "secret", "a\"b\\", "", " ", "Пароль Ωμέγα €", std::string(500, 'p') };
    auto script = CFStringFromUtf8("/p/install.php");
    for (const std::string& password : passwords) {
        Form f;
        f.password = password;
        auto line = BuildInstallCommandLine(f.get(), script.get());
        // These two cannot be searched for: an empty string is found at position 0 of any text,
        // and a single space occurs between the pieces of any line.
        if (!password.empty() && password != " ") {
            EXPECT_EQ(U(line.get()).find(password), std::string::npos) << password;
        }
        // Both searches must give the same position, which means "--password_stdin" is the first
        // double-dash argument after the script.
        EXPECT_EQ(U(line.get()).find(" --password_stdin "), U(line.get()).find(" --"));
        EXPECT_EQ(InstallPasswordLine(f.get()).view(), password + "\n");
    }
}

TEST(InstallRequest, DisplayFormMasksOnlyThePassword)
{
    // Stands where the real line has "--password_stdin". The number of asterisks is fixed, so the
    // shown text gives away neither the length of the password nor that it is empty.
    const std::string masked = "--password=\"********\" ";
    struct Case {
        const char* name;
        std::string script, password, shown;
    };
    // The last row puts the argument's own text into the script path. Replacing the first match
    // found in the finished line would alter the path and leave the real argument, so the mask has
    // to go to the argument's own place.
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
        auto script = CFStringFromUtf8(c.script);
        EXPECT_EQ(U(InstallCommandDisplayForm(f.get(), script.get()).get()), c.shown) << c.name;
    }
    // A directory whose text imitates the argument is left alone too.
    Form f;
    f.directory = CFStringFromUtf8("/x --password_stdin y");
    auto script = CFStringFromUtf8("/p/install.php");
    // The imitation now comes after the real argument, so replacing each match would fail here,
    // just as replacing the first one fails for the script path above.
    EXPECT_EQ(U(InstallCommandDisplayForm(f.get(), script.get()).get()),
        "/usr/bin/php \"/p/install.php\" " + masked
            + "--compiler_target=\"ppcppc\" --base_version=\"2.2.4\" --directory=\"/x --password_stdin y\" "
              "\n");
}

// A directory that the command line's encoding cannot carry would start the script with an
// empty line; the press is refused instead, naming the field and the character. A base
// version is ASCII once it is a version name, which is checked before.
TEST(InstallRequest, CharactersTheLineCannotCarryAreRefusedByField)
{
    // The shared end of the refusal, starting right after the hexadecimal code point, so a row
    // gives only the character and its number.
    const std::string kTail = "), which cannot be passed to the install script: it takes only characters of "
                              "Mac OS Roman.";
    struct Case {
        const char* name;
        std::string directory, baseVersion;
        int download;
        std::string expected;
    };
    // Most rows set download to 1 so that a directory absent from the fake disk gets past the
    // existence check and reaches the character check. The last row leaves it at 0, and the
    // missing directory is reported although its name holds the same kind of character.
    const Case cases[] = {
        { "Mac OS Roman letters, signs and ligatures pass", "/src/Müller-ﬁ €", "2.2.4", 1, "accepted" },
        { "CJK in the directory", "/src/日本", "2.2.4", 1, "The directory contains \"日\" (U+65E5" + kTail },
        { "Cyrillic after passable text", "/src/éЖ", "2.2.4", 1,
            "The directory contains \"Ж\" (U+0416" + kTail },
        { "emoji, outside the basic plane", "/src/ok😀", "2.2.4", 1,
            "The directory contains \"😀\" (U+1F600" + kTail },
        { "the base version is no version name", "/src", "2.2.4ж", 0,
            "The base version \"2.2.4ж\" is not a version number. Fill in the version of the installed FPC "
            "to build on, such as 3.2.2, before installing." },
        { "the base version is named before the directory", "/日", "2.2.4ж", 1,
            "The base version \"2.2.4ж\" is not a version number. Fill in the version of the installed FPC "
            "to build on, such as 3.2.2, before installing." },
        { "a missing directory is reported first", "/nowhere/日", "2.2.4", 0, kDirectoryMessage },
    };
    for (const auto& c : cases) {
        Form f;
        f.directory = CFStringFromUtf8(c.directory);
        f.baseVersion = CFStringFromUtf8(c.baseVersion);
        f.form.downloadSources = c.download;
        f.form.symbolicLink = 1;
        FakeFiles files;
        // The path with "ж" has to exist, otherwise the refusal would be the one for a missing
        // base and the version's spelling would not be reached.
        files.present = { "/src", "/usr/local/lib/fpc/2.2.4", "/usr/local/lib/fpc/2.2.4ж" };
        EXPECT_EQ(check(f, files), c.expected) << c.name;
    }

    // Only the two fields the check names: the password is not its business.
    Form f;
    f.password = "пароль";
    f.form.symbolicLink = 1;
    FakeFiles files;
    files.present = { "/src", "/usr/local/lib/fpc/2.2.4" };
    // A Cyrillic password passes because it is not part of the command line, so the line's
    // encoding puts no limit on it.
    EXPECT_EQ(check(f, files), "accepted");
}

TEST(InstallRequest, FirstUnsendableCharacterReadsWholeCodePoints)
{
    // A null string and an empty one hold nothing to object to, so both count as sendable.
    EXPECT_EQ(FirstUnsendableCharacter(nullptr), std::nullopt);
    EXPECT_EQ(FirstUnsendableCharacter(CFStringFromUtf8("").get()), std::nullopt);
    // Control characters, the tab, "ÿ" and "π" have places in Mac OS Roman; being outside ASCII is
    // not enough to be refused.
    EXPECT_EQ(FirstUnsendableCharacter(CFStringFromUtf8("\x01 tab\t ÿ π").get()), std::nullopt);
    // CFString counts in UTF-16, where this character is the pair D834 DD1E. The answer must be
    // the joined code point 1D11E, not the first half, since the message prints it.
    EXPECT_EQ(FirstUnsendableCharacter(CFStringFromUtf8("a𝄞b").get()), U'\U0001D11E');
}

namespace {

// A form that passes every check: one step, an existing readable directory and base.
struct RefusalCase {
    const char* name;
    // Applied to a fresh form and disk that would pass, so a row states only its difference from
    // them.
    std::function<void(Form&, FakeFiles&)> change;
    std::string window, terminal; // "accepted" when it passes
};

} // namespace

// What the script would refuse once started is refused at the press, after the three
// checks of the form and in their wording: the window names its fields and boxes, the
// terminal its options.
TEST(InstallRequest, WhatTheScriptWouldRefuseIsRefusedAtThePress)
{
    const std::string kNoStep = "Check at least one of \"Download sources\", \"Install compiler\", \"Install "
                                "iPhone headers\", \"Create symbolic link\" or \"Copy headers\" before "
                                "installing.";
    const std::string kNoStepTerminal
        = "no step was chosen: give at least one of --download, --install, --iphone, --symbolic-link and "
          "--copy-headers";
    // Both wordings quote the version as typed, so one helper builds the pair: first the window's
    // text, second the terminal's.
    auto notAVersion = [](const std::string& v) {
        return std::pair<std::string, std::string>("The base version \"" + v
                + "\" is not a version number. Fill in the version of the installed FPC to build on, such as "
                  "3.2.2, before installing.",
            "--base-version \"" + v + "\" is not a version number (such as 3.2.2)");
    };
    using Kind = FakeFolder;
    // Taken at run time because the system's text for the error depends on the C library and the
    // locale.
    const std::string unreadable = std::strerror(EACCES);
    // The rows run from what is checked first to what is checked later, followed by the ones that
    // pass. Where a row breaks two rules, the expected text belongs to the earlier check.
    const RefusalCase cases[] = {
        { "no step chosen", [](Form& f, FakeFiles&) { f.form.symbolicLink = 0; }, kNoStep, kNoStepTerminal },
        { "boxes in the mixed state choose no step",
            [](Form& f, FakeFiles&) {
                f.form.symbolicLink = f.form.downloadSources = f.form.installCompiler = f.form.iPhoneHeaders
                    = f.form.copyHeaders = -1;
            },
            kNoStep, kNoStepTerminal },
        { "the form's own three checks come first: a missing base before no step",
            [](Form& f, FakeFiles&) {
                f.form.symbolicLink = 0;
                // No such base is on the fake disk, so this row fails two checks, and the missing
                // base must win over the missing step.
                f.baseVersion = CFStringFromUtf8("9.9");
            },
            "You must install FPC 9.9 before installing this version.",
            "You must install FPC 9.9 before installing this version." },
        { "an empty base version, where the prefix exists",
            [](Form& f, FakeFiles& files) {
                f.baseVersion = CFStringFromUtf8("");
                // With an empty version the looked-up path is the prefix itself. It has to exist
                // for the judging to get as far as asking for a version.
                files.present.insert("/usr/local/lib/fpc/");
            },
            kNoBaseVersionMessage,
            "no base version was given: name the installed FPC to build on with --base-version (such as "
            "3.2.2)" },
        { "a base version that walks out of the prefix",
            [](Form& f, FakeFiles& files) {
                f.baseVersion = CFStringFromUtf8("../../..");
                // On a real disk this path would exist and pass as a base. It is entered as typed
                // so that the refusal can only come from the rule for version names.
                files.present.insert("/usr/local/lib/fpc/../../..");
            },
            notAVersion("../../..").first, notAVersion("../../..").second },
        { "a base version with a final line feed",
            [](Form& f, FakeFiles& files) {
                f.baseVersion = CFStringFromUtf8("3.2.2\n");
                // The folder with the line feed exists here, so only a pattern that also rejects a
                // final line feed can refuse the version.
                files.present.insert("/usr/local/lib/fpc/3.2.2\n");
            },
            notAVersion("3.2.2\n").first, notAVersion("3.2.2\n").second },
        { "no step is named before a bad base version",
            [](Form& f, FakeFiles& files) {
                f.form.symbolicLink = 0;
                f.baseVersion = CFStringFromUtf8("..");
                files.present.insert("/usr/local/lib/fpc/..");
            },
            kNoStep, kNoStepTerminal },
        { "a directory that is a file",
            [](Form&, FakeFiles& files) { files.folders["/src"] = Kind::NotAFolder; },
            "The specified directory /src is not a directory. Choose a directory before installing.",
            "--directory /src is not a directory" },
        { "a directory that cannot be read",
            [](Form&, FakeFiles& files) { files.folders["/src"] = Kind::Unreadable; },
            "The specified directory /src cannot be read (" + unreadable
                + "). Choose a directory you can read before installing.",
            "--directory /src cannot be read: " + unreadable },
        // A reason in the locale's own encoding (here Latin-1) is no UTF-8, and still refuses.
        { "a directory that cannot be read, said in Latin-1",
            [](Form&, FakeFiles& files) {
                files.folders["/src"] = Kind::Unreadable;
                // The literal is split because a hexadecimal escape takes as many hex digits as
                // follow: written together, the "e" would become part of the escape.
                files.unreadable = Error("Permission non accord\xe9"
                                         "e",
                    EACCES);
            },
            "The specified directory /src cannot be read (Permission non accord\xe9"
            "e). Choose a directory you can read before installing.",
            "--directory /src cannot be read: Permission non accord\xe9"
            "e" },
        { "a download into a directory that cannot be read",
            [](Form& f, FakeFiles& files) {
                // Downloading lifts only the demand that the directory exists. One that is there
                // and cannot be read is still refused.
                f.form.downloadSources = 1;
                files.folders["/src"] = Kind::Unreadable;
            },
            "The specified directory /src cannot be read (" + unreadable
                + "). Choose a directory you can read before installing.",
            "--directory /src cannot be read: " + unreadable },
        { "no iphone/units in the tree", [](Form& f, FakeFiles&) { f.form.iPhoneHeaders = 1; },
            "The directory /src has no iphone/units folder, so the iPhone headers cannot be installed from "
            "it. "
            "Uncheck \"Install iPhone headers\" or choose another directory before installing.",
            "--iphone needs the folder iphone/units in /src, which is not there" },
        { "no headers in the tree, typed with a final slash",
            [](Form& f, FakeFiles& files) {
                f.directory = CFStringFromUtf8("/src/");
                // The final slash makes it another string for the fake disk, so it needs its own
                // entry. The message repeats the directory as typed, slash included.
                files.present.insert("/src/");
                f.form.copyHeaders = 1;
            },
            "The directory /src/ has no headers folder, so the headers cannot be copied from it. Uncheck "
            "\"Copy headers\" or choose another directory before installing.",
            "--copy-headers needs the folder headers in /src/, which is not there" },
        { "headers that cannot be read",
            [](Form& f, FakeFiles& files) {
                f.form.copyHeaders = 1;
                // Listed in `folders` only. The message about reading it shows that the tree's
                // folders are asked for their state, not merely for their existence.
                files.folders["/src/headers"] = Kind::Unreadable;
            },
            "The folder /src/headers cannot be read (" + unreadable
                + "), so the headers cannot be copied from it. Uncheck \"Copy headers\" or choose another "
                  "directory before installing.",
            "--copy-headers needs the folder /src/headers, which cannot be read: " + unreadable },
        { "a missing directory, in the terminal's words",
            [](Form& f, FakeFiles&) { f.directory = CFStringFromUtf8("/nowhere"); }, kDirectoryMessage,
            "the directory /nowhere can not be found: give an existing one with --directory, or --download "
            "to fetch the sources into it" },
        { "no directory, in the terminal's words",
            [](Form& f, FakeFiles&) { f.directory = CFStringFromUtf8(""); }, kDirectoryMessage,
            "no directory was given: name the source directory with --directory, or give --download to "
            "fetch the sources into one" },

        { "the tree options find their folders",
            [](Form& f, FakeFiles& files) {
                f.form.iPhoneHeaders = f.form.copyHeaders = 1;
                // The folders the two options need: iphone/units for the iPhone headers and
                // headers for copying.
                files.present.insert({ "/src/iphone/units", "/src/headers" });
            },
            "accepted", "accepted" },
        { "sources still to be downloaded are not looked into",
            [](Form& f, FakeFiles& files) {
                f.form.downloadSources = f.form.iPhoneHeaders = f.form.copyHeaders = 1;
                f.directory = CFStringFromUtf8("/new");
                // Takes "/src" away too, so that nothing but the base exists. The new directory
                // and both tree folders are missing, and the request still passes because the
                // download is to bring them.
                files.present.clear();
                files.present.insert("/usr/local/lib/fpc/3.2.2");
            },
            "accepted", "accepted" },
        { "a mixed iPhone box copies nothing", [](Form& f, FakeFiles&) { f.form.iPhoneHeaders = 2; },
            "accepted", "accepted" },
        { "removing alone needs no sources",
            [](Form& f, FakeFiles& files) {
                f.form.symbolicLink = 0;
                f.form.removeCompiler = 1;
                f.directory = CFStringFromUtf8("");
                // Neither a directory text nor a source folder is left. Removal counts as a choice
                // of its own, so neither the step check nor the directory check objects.
                files.present.erase("/src");
            },
            "accepted", "accepted" },
        { "removing is no installing", [](Form& f, FakeFiles&) { f.form.removeCompiler = 1; },
            "\"Remove the cross compiler\" cannot be combined with installing. Uncheck one of them before "
            "installing.",
            "--uninstall cannot be combined with --install, --iphone, --symbolic-link or --copy-headers" },
        { "version names the script takes",
            [](Form& f, FakeFiles& files) {
                f.baseVersion = CFStringFromUtf8("3.3.1-rc1+dfsg_2");
                // The version uses the dash, plus sign and underscore, the marks a version name
                // may hold besides dots, letters and digits.
                files.present.insert("/usr/local/lib/fpc/3.3.1-rc1+dfsg_2");
            },
            "accepted", "accepted" },
    };
    for (const RefusalCase& c : cases) {
        // Both wordings must come from the same decision, so each row is judged twice, with a new
        // form and disk each time to keep one run's changes out of the next.
        for (RequestWording wording : { RequestWording::Window, RequestWording::Terminal }) {
            Form f;
            f.baseVersion = CFStringFromUtf8("3.2.2");
            f.form.symbolicLink = 1;
            FakeFiles files;
            files.present = { "/src", "/usr/local/lib/fpc/3.2.2" };
            // Has to come after the passing values are set, since many rows undo one of them, such
            // as the chosen step or the presence of "/src".
            c.change(f, files);
            EXPECT_EQ(check(f, files, wording), wording == RequestWording::Window ? c.window : c.terminal)
                << c.name;
        }
    }
}

// The script's own pattern, ^[A-Za-z0-9][A-Za-z0-9._+-]*\z.
TEST(InstallRequest, VersionNamesFollowTheScriptsPattern)
{
    for (const char* good : { "3.2.2", "2", "latest", "3.3.1-rc1", "2.6.4+dfsg", "a_b", "Z9" })
        EXPECT_TRUE(IsVersionName(good)) << good;
    // The dot, dash, underscore and plus are refused only as the first character, which also rules
    // out "." and "..". Slashes, spaces, the colon, the backslash and "é" are refused anywhere.
    for (const char* bad : { "", ".", "..", "-3", "_3", "+3", "3.2.2\n", " 3.2.2", "3.2 2", "3/2", "../x",
             "3.2.2é", "3:2", "3\\2" })
        EXPECT_FALSE(IsVersionName(bad)) << bad;
    // The length is given because a view made from the bare literal would end at the zero byte and
    // hold "3.2", a good name. With 5 the zero byte and the "x" are part of the text and must be
    // refused.
    EXPECT_FALSE(IsVersionName(std::string_view("3.2\0x", 5)));
}

// The file system's answer, folder by folder; a process that may read anything (root) finds
// every folder readable, as the script run by it would.
TEST(InstallRequest, FolderStatesOnDisk)
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/kiln-request-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    std::string file = dir + "/file", locked = dir + "/locked";
    // Tests both calls at once: if open fails it returns -1, and close then fails too.
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
    // Mode 0 lets an ordinary user neither list nor enter the folder, which is what makes it
    // unreadable.
    ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
    ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
    // Asks the system instead of comparing user numbers, so the expectation for the locked folder
    // follows whatever rights the process really has.
    bool mayReadAnything = ::access(locked.c_str(), R_OK | X_OK) == 0;
    using Kind = FakeFolder;
    // An empty path and a path below a regular file both count as Missing, not as errors; a final
    // slash does not change the answer for a folder.
    const std::pair<std::string, Kind> cases[] = {
        { dir + "/open", Kind::Readable },
        { dir + "/open/", Kind::Readable },
        { dir + "/missing", Kind::Missing },
        { "", Kind::Missing },
        { file, Kind::NotAFolder },
        { file + "/below", Kind::Missing },
        { locked, mayReadAnything ? Kind::Readable : Kind::Unreadable },
    };
    for (const auto& [path, kind] : cases) {
        FolderState state = FolderStateOnDisk(path);
        // The unreadable state has no FolderKind to compare: the result holds the error, with its
        // number and the system's text. The loop moves on, since reading a value from it would be
        // invalid.
        if (kind == Kind::Unreadable) {
            ASSERT_FALSE(state) << path;
            EXPECT_EQ(state.error().code(), EACCES) << path;
            EXPECT_EQ(state.error().message(), std::strerror(EACCES)) << path;
            continue;
        }
        ASSERT_TRUE(state) << path << ": " << state.error().message();
        EXPECT_EQ(*state,
            kind == Kind::Readable         ? FolderKind::Readable
                : kind == Kind::NotAFolder ? FolderKind::NotAFolder
                                           : FolderKind::Missing)
            << path;
    }
    ::rmdir(locked.c_str());
    ::rmdir((dir + "/open").c_str());
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}

namespace {

// A table as the script may print it one day: more rows, and a column beyond the four.
constexpr char kFourTargets[]
    = "powerpc-linux\tPowerPC Linux\tppcppc\tbinutils-powerpc-linux-gnu qemu-user\n"
      "aarch64-linux\tAArch64 Linux\tppca64\tbinutils-aarch64-linux-gnu qemu-user\textra\n"
      "x86_64-win64\tWindows 64-bit\t\twine64\n"
      "arm-linux\tARM Linux (hard-float)\tppcarm\tbinutils-arm-linux-gnueabihf\n";

// Replaces the process-wide target table for one scope. The destructor withdraws the replacement
// even when a failed ASSERT leaves the test early, so later tests do not run on this text.
struct TargetTableScope {
    explicit TargetTableScope(std::string_view text) { SetTargetTableForTesting(text); }
    ~TargetTableScope() { SetTargetTableForTesting(std::nullopt); }
};

} // namespace

TEST(TargetTable, TheScriptsTableHasTheDefaultAndReadableRows)
{
    // Stops the test on failure, because the next line dereferences the result.
    ASSERT_NE(FindTarget(kDefaultTarget), nullptr) << kTargetTableText;
    EXPECT_EQ(FindTarget(kDefaultTarget)->compiler, kCompilerTarget);
    for (const TargetInfo& target : Targets()) {
        // The names are expected in the form cpu-system, so a row without a dash points to columns
        // read wrongly.
        EXPECT_NE(target.name.find('-'), std::string::npos) << target.name;
        EXPECT_FALSE(target.title.empty()) << target.name;
    }
    EXPECT_EQ(FindTarget("vax-vms"), nullptr);
}

TEST(TargetTable, LinesBecomeTargetsWhateverColumnsFollow)
{
    // Adds four lines that must be skipped: an empty one, one holding only a carriage return, one
    // without a tab, and one whose name column is empty. Only the four real rows remain.
    std::vector<TargetInfo> targets
        = ParseTargetTable(std::string(kFourTargets) + "\n\r\nlonely\n\tno name\n");
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[1].name, "aarch64-linux");
    EXPECT_EQ(targets[1].title, "AArch64 Linux");
    EXPECT_EQ(targets[1].compiler, "ppca64");
    // The fourth column is split at spaces into package names. This row also has a fifth column,
    // "extra", which must not end up among them.
    EXPECT_EQ(targets[1].packages, (std::vector<std::string> { "binutils-aarch64-linux-gnu", "qemu-user" }));
    // An empty column keeps its place: the row has two tabs in a row, so the compiler is empty and
    // "wine64" is still read as a package.
    EXPECT_EQ(targets[2].compiler, "");
    EXPECT_EQ(targets[2].packages, (std::vector<std::string> { "wine64" }));
    EXPECT_TRUE(ParseTargetTable("").empty());
    // A last line without its line feed, written on Windows.
    EXPECT_EQ(ParseTargetTable("m68k-linux\tM68k Linux\tppc68k\r").at(0).compiler, "ppc68k");
}

// The default target alone leaves the line as it always was; any other choice adds one
// piece per target, in the table's order, after every other piece.
TEST(InstallRequest, TargetPiecesFollowTheTablesOrder)
{
    TargetTableScope table(kFourTargets);
    auto script = CFStringFromUtf8("/p/install.php");
    // The part the rows share, ending in the space after the directory. Target pieces are added
    // there, before the line feed.
    const std::string today = "/usr/bin/php \"/p/install.php\" -uninstall -replace_existing --password_stdin "
                              "--compiler_target=\"ppcppc\" --base_version=\"2.2.4\" --directory=\"/src\" ";
    // The first list is the choice, the second the expected pieces. Choosing arm before powerpc
    // still gives powerpc first, as in the table. The default gets a piece of its own only when
    // another target is chosen beside it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        { { "powerpc-linux" }, "" },
        { { "aarch64-linux" }, "--target=\"aarch64-linux\" " },
        { { "arm-linux", "powerpc-linux" }, "--target=\"powerpc-linux\" --target=\"arm-linux\" " },
        { { "x86_64-win64", "aarch64-linux", "arm-linux" },
            "--target=\"aarch64-linux\" --target=\"x86_64-win64\" --target=\"arm-linux\" " },
    };
    for (const auto& [targets, pieces] : cases) {
        Form f;
        f.form.removeCompiler = f.form.replaceExisting = 1;
        f.form.targets = targets;
        EXPECT_EQ(U(BuildInstallCommandLine(f.get(), script.get()).get()), today + pieces + "\n") << pieces;
        std::string shown = U(InstallCommandDisplayForm(f.get(), script.get()).get());
        // The shown form must carry the same target pieces as the real line, so only the end is
        // compared here and the masked part is left to its own test.
        EXPECT_TRUE(shown.ends_with("--directory=\"/src\" " + pieces + "\n")) << shown;
    }
}

// After every other check: a choice that is empty or names a target the table lacks.
TEST(InstallRequest, TheTargetChoiceIsCheckedLast)
{
    TargetTableScope table(kFourTargets);
    struct Case {
        const char* name;
        std::vector<std::string> targets;
        bool baseMissing;
        std::string window, terminal;
    };
    // Names are compared whole, so "aarch64-linux " with a space at its end is unknown and is
    // quoted with that space. A name that is not UTF-8 cannot be quoted in a message, so its
    // refusal leaves the name out.
    const Case cases[] = {
        { "two known targets", { "aarch64-linux", "powerpc-linux" }, false, "accepted", "accepted" },
        { "no target", {}, false, "Choose at least one target in \"Targets\" before installing.",
            "no target was chosen: give one with --target (kiln --list-targets lists them)" },
        { "an unknown target after a known one", { "aarch64-linux", "vax-vms" }, false,
            "Kiln cannot install a compiler for the target \"vax-vms\". Choose one of the list in "
            "\"Targets\" "
            "before installing.",
            "unknown target \"vax-vms\": kiln --list-targets lists the targets Kiln can install" },
        { "a name is taken whole", { "aarch64-linux " }, false,
            "Kiln cannot install a compiler for the target \"aarch64-linux \". Choose one of the list in "
            "\"Targets\" before installing.",
            "unknown target \"aarch64-linux \": kiln --list-targets lists the targets Kiln can install" },
        { "a name that is not UTF-8", { "arm\xff" }, false,
            "Choose one of the list in \"Targets\" before installing.",
            "a target given with --target is not valid UTF-8" },
        { "the form's own checks come first", { "vax-vms" }, true,
            "You must install FPC 3.2.2 before installing this version.",
            "You must install FPC 3.2.2 before installing this version." },
    };
    for (const Case& c : cases) {
        for (RequestWording wording : { RequestWording::Window, RequestWording::Terminal }) {
            Form f;
            f.baseVersion = CFStringFromUtf8("3.2.2");
            f.form.symbolicLink = 1;
            f.form.targets = c.targets;
            FakeFiles files;
            files.present = { "/src" };
            // Only the last row omits the base. Its target is unknown as well, which shows that
            // the base is reported first.
            if (!c.baseMissing)
                files.present.insert("/usr/local/lib/fpc/3.2.2");
            EXPECT_EQ(check(f, files, wording), wording == RequestWording::Window ? c.window : c.terminal)
                << c.name;
        }
    }
}

// A missing base keeps its message when the version is nowhere else; found elsewhere, one
// sentence says where, and Debian's packaged compiler can be set up as the base.
TEST(InstallRequest, AMissingBaseSaysWhereTheVersionIsInstalledElsewhere)
{
    using Kind = BaseInstallation::Kind;
    const std::string kMissing = "You must install FPC 3.2.2 before installing this version.";
    // Three places for the same version, differing in kind. Only the Debian one can serve as the
    // source for setting up a base.
    const BaseInstallation debian { "3.2.2", "/usr/lib/x86_64-linux-gnu/fpc/3.2.2", Kind::Debian };
    const BaseInstallation own { "3.2.2", "/home/u/fpc/lib/fpc/3.2.2", Kind::Own };
    const BaseInstallation upstream { "3.2.2", "/usr/lib/fpc/3.2.2", Kind::Upstream };
    struct Case {
        const char* name;
        std::vector<BaseInstallation> bases;
        int setUpBase;
        std::string window, terminal;
        // Whether the verdict should offer to set up the base: true only when the base is missing,
        // Debian's package has that version, and setting up has not been chosen yet.
        bool offered;
    };
    // The version must match exactly, so "3.2.2x" and "3.0.4" add no sentence, and neither does a
    // Local entry. Several finds are named in the order given. With setUpBase at 1, Debian's
    // package turns the refusal into a pass and the user's own copy beside it is ignored.
    const Case cases[] = {
        { "nothing anywhere", {}, 0, kMissing, kMissing, false },
        { "only other versions, and a local one elsewhere is no answer",
            { { "3.0.4", "/usr/lib/x86_64-linux-gnu/fpc/3.0.4", Kind::Debian },
                { "3.2.2", "/usr/local/lib/fpc/3.2.2", Kind::Local },
                { "3.2.2x", "/usr/lib/fpc/3.2.2x", Kind::Upstream } },
            0, kMissing, kMissing, false },
        { "Debian's package", { debian }, 0,
            kMissing
                + " Debian's Free Pascal 3.2.2 is installed in /usr/lib/x86_64-linux-gnu/fpc/3.2.2; Set Up "
                  "Base "
                  "sets up the base installation from it.",
            kMissing
                + " Debian's Free Pascal 3.2.2 is installed in /usr/lib/x86_64-linux-gnu/fpc/3.2.2; give "
                  "--set-up-base to set up the base installation from it.",
            true },
        { "a user's own and upstream's", { own, upstream }, 0,
            kMissing
                + " Free Pascal 3.2.2 is installed in /home/u/fpc/lib/fpc/3.2.2 and /usr/lib/fpc/3.2.2, "
                  "which is "
                  "not a base installation under /usr/local/lib/fpc/.",
            kMissing
                + " Free Pascal 3.2.2 is installed in /home/u/fpc/lib/fpc/3.2.2 and /usr/lib/fpc/3.2.2, "
                  "which is "
                  "not a base installation under /usr/local/lib/fpc/.",
            false },
        { "set up from Debian's package", { own, debian }, 1, "accepted", "accepted", false },
        { "set up with no package to set up from", { own }, 1,
            kMissing
                + " Free Pascal 3.2.2 is installed in /home/u/fpc/lib/fpc/3.2.2, which is not a base "
                  "installation "
                  "under /usr/local/lib/fpc/.",
            kMissing
                + " Free Pascal 3.2.2 is installed in /home/u/fpc/lib/fpc/3.2.2, which is not a base "
                  "installation "
                  "under /usr/local/lib/fpc/.",
            false },
        { "set up with nothing at all", {}, 1, kMissing,
            kMissing + " --set-up-base needs Debian's packaged Free Pascal 3.2.2, which is not installed.",
            false },
    };
    for (const Case& c : cases) {
        for (RequestWording wording : { RequestWording::Window, RequestWording::Terminal }) {
            Form f;
            f.baseVersion = CFStringFromUtf8("3.2.2");
            f.form.installCompiler = 1;
            f.form.setUpBase = c.setUpBase;
            FakeFiles files;
            // The base's path is left out for all rows, so each one starts from a missing base and
            // differs only in what is installed elsewhere.
            files.present = { "/src" };
            files.bases = c.bases;
            InstallForm& form = f.get();
            // Calls the judge directly, since check() returns only the text and would lose
            // canSetUpBase.
            InstallRequestVerdict verdict
                = JudgeInstallRequest(form, files.fn(), BaseVersionLabel(form.baseVersion), wording);
            EXPECT_EQ(verdict.accepted ? "accepted" : verdict.accepted.error().message(),
                wording == RequestWording::Window ? c.window : c.terminal)
                << c.name;
            EXPECT_EQ(verdict.canSetUpBase, c.offered) << c.name;
        }
    }

    // Set up or not, what follows the base's check still runs.
    Form f;
    f.baseVersion = CFStringFromUtf8("3.2.2");
    // Setting up the base gets past the missing base but is not a step by itself, so the form is
    // then refused for choosing none.
    f.form.setUpBase = 1;
    FakeFiles files;
    files.present = { "/src" };
    files.bases = { debian };
    EXPECT_EQ(check(f, files),
        "Check at least one of \"Download sources\", \"Install compiler\", \"Install "
        "iPhone headers\", \"Create symbolic link\" or \"Copy headers\" before "
        "installing.");
}

TEST(InstallRequest, SettingUpTheBaseIsAnOptionPieceBeforeThePassword)
{
    TargetTableScope table(kFourTargets);
    Form f;
    f.form.installCompiler = f.form.replaceExisting = f.form.setUpBase = 1;
    f.form.targets = { "aarch64-linux" };
    auto script = CFStringFromUtf8("/p/install.php");
    // "-set_up_base" is the last of the option words, after "-replace_existing", and the target
    // piece closes the line after the directory.
    EXPECT_EQ(U(BuildInstallCommandLine(f.get(), script.get()).get()),
        "/usr/bin/php \"/p/install.php\" -install -replace_existing -set_up_base --password_stdin "
        "--compiler_target=\"ppcppc\" --base_version=\"2.2.4\" --directory=\"/src\" "
        "--target=\"aarch64-linux\" \n");
    // The mixed state counts as not chosen here too, so the option word has to vanish from the
    // line.
    f.form.setUpBase = -1;
    EXPECT_EQ(U(BuildInstallCommandLine(f.get(), script.get()).get()).find("set_up_base"), std::string::npos);
}
