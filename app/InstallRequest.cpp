/*
 * Turns the installer form into either one refusal message or one command line for the install
 * script. JudgeInstallRequest runs check_form, which asks its file-system questions through the
 * functions in InstallRequestFiles and stops at the first failure; CheckInstallRequest keeps only
 * the accepted part of that verdict. BuildInstallCommandLine and InstallCommandDisplayForm share
 * one builder and differ only in the word put in the password's place, while InstallPasswordLine
 * makes the text for standard input. The builders do not check the form themselves, so a request
 * has to be judged before its line is built. The only shared state is the wording setting, which
 * the checks do not read: they take the wording as an argument.
 */
#include "app/InstallRequest.h"

#include "app/Translation.h"
#include "base/NSStringPascalExtensions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The two characters that AppendEscapedValue must escape. A bare quote would end the value early,
// and a bare backslash at its end would escape the closing quote.
constexpr UniChar kQuote = '"';
constexpr UniChar kBackslash = '\\';

// Gives the string's UTF-16 units, so a character above U+FFFF takes two entries. A null string
// gives none.
std::vector<UniChar> characters_of(CFStringRef string)
{
    std::vector<UniChar> units;
    if (!string)
        return units;
    units.resize(static_cast<std::size_t>(CFStringGetLength(string)));
    if (!units.empty())
        CFStringGetCharacters(string, CFRangeMake(0, static_cast<CFIndex>(units.size())), units.data());
    return units;
}

// Widens each byte to one unit without decoding, so `text` must be plain ASCII. Values that can
// hold other characters go through AppendEscapedValue.
void append_ascii(CFMutableStringRef line, std::string_view text)
{
    std::vector<UniChar> units(text.begin(), text.end());
    CFStringAppendCharacters(line, units.data(), static_cast<CFIndex>(units.size()));
}

// Only the value is escaped; `name` goes in as it stands. The space after the closing quote
// separates this argument from the next, so callers add none.
void append_quoted(CFMutableStringRef line, std::string_view name, CFStringRef value)
{
    append_ascii(line, name);
    append_ascii(line, "\"");
    AppendEscapedValue(line, value);
    append_ascii(line, "\" ");
}

// A cut at a fixed byte count can split a UTF-8 sequence; the partial character is dropped
// so the text still reads as UTF-8.
std::string_view without_partial_character(std::string_view text)
{
    // Steps back over the continuation bytes at the end to the lead byte, then compares the length
    // that byte announces with the bytes present. If "é" (0xC3 0xA9) was cut after 0xC3, `back` is
    // 0 and `need` is 2, so the one byte goes. With both bytes there, `back` is 1 and nothing is
    // dropped.
    std::size_t end = text.size();
    std::size_t back = 0;
    while (back < 4 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back < end) {
        auto lead = static_cast<unsigned char>(text[end - 1 - back]);
        std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need != back + 1)
            end -= back + 1;
    }
    return text.substr(0, end);
}

} // namespace

Str255 BaseVersionLabel(CFStringRef baseVersion)
{
    return pascalString(baseVersion);
}

std::string BaseInstallationPath(const Str255& label)
{
    // The prefix has 19 bytes, so a label of up to 236 bytes fits whole and a longer one loses its
    // end.
    std::string path = std::string(kBaseInstallationPrefix) + label.str();
    if (path.size() > 255)
        path.resize(255);
    return path;
}

namespace {

// Kept here for the front end to set and read back. A change has no effect on a check unless the
// caller passes the value on.
RequestWording s_wording = RequestWording::Window;

// A null text and one that cannot be converted both come back empty, so callers cannot tell them
// apart from an empty field.
std::string utf8_of(CFStringRef text)
{
    return text ? CFStringCopyUTF8(text).value_or(std::string()) : std::string();
}

std::string character_text(char32_t character)
{
    UniChar units[2] = { UniChar(character), 0 };
    CFIndex count = 1;
    // Above U+FFFF the character needs a surrogate pair. For U+1F600 the offset is 0xF600: its
    // upper bits give 0xD83D and its low ten bits 0xDE00.
    if (character >= 0x10000) {
        units[0] = UniChar(0xD800 + ((character - 0x10000) >> 10));
        units[1] = UniChar(0xDC00 + ((character - 0x10000) & 0x3FF));
        count = 2;
    }
    CFRef<CFStringRef> one(CFStringCreateWithCharacters(nullptr, units, count));
    return utf8_of(one.get());
}

std::string code_point_text(char32_t character)
{
    char code[16];
    // Pads to at least four digits and grows when needed: U+00E9, U+1F600. The number identifies a
    // character that the user's font may not show.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
    return code;
}

// The directory as the script will see it, without the slashes it drops at the end.
std::string joined(std::string directory, std::string_view relative)
{
    // "/src//" with "headers" gives "/src/headers". The root folder keeps its only slash and gives
    // "/headers", not "//headers".
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    if (directory != "/")
        directory.push_back('/');
    return directory + std::string(relative);
}

// An option that copies a folder of the source tree.
struct TreeOption {
    // The check box's state; the option asks for its folder only when this is 1.
    int state;
    const char* folder;
    // Takes the directory and then the folder, while `unreadable` takes the full path and then the
    // reason. Translations must keep those two %s in each.
    const char* missing; // the window's message when the tree has no such folder
    const char* unreadable; // and when it cannot be read
    const char* flag; // the terminal's option
};

// An Error in `found` means the folder could not be read. Any other state that reaches this point,
// a plain file in the folder's place included, gets the message for a missing folder.
Error tree_option_refusal(
    const TreeOption& option, const std::string& directory, const FolderState& found, RequestWording wording)
{
    std::string path = joined(directory, option.folder);
    bool unreadable = !found;
    std::string reason = unreadable ? found.error().message() : std::string();
    if (wording == RequestWording::Terminal)
        return Error(unreadable ? Format(Tr("%s needs the folder %s, which cannot be read: %s"), option.flag,
                         path.c_str(), reason.c_str())
                                : Format(Tr("%s needs the folder %s in %s, which is not there"), option.flag,
                                    option.folder, directory.c_str()));
    return Error(unreadable ? Format(Tr(option.unreadable), path.c_str(), reason.c_str())
                            : Format(Tr(option.missing), directory.c_str(), option.folder));
}

} // namespace

FolderState FolderStateOnDisk(const std::string& path)
{
    // c_str() would end at an embedded NUL, and stat would then answer for a different, shorter
    // path.
    if (path.empty() || path.find('\0') != std::string::npos)
        return FolderKind::Missing;
    struct stat st { };
    // EACCES means that a folder on the way may not be searched, so nothing is known about the
    // path itself and the reason is passed on. Other failures, such as ENOENT, read as missing.
    if (::stat(path.c_str(), &st) != 0)
        return errno == EACCES ? FolderState(Error::fromErrno(EACCES)) : FolderState(FolderKind::Missing);
    if (!S_ISDIR(st.st_mode))
        return FolderKind::NotAFolder;
    // Listing needs read permission and entering needs search permission. AT_EACCESS tests with
    // the effective user and group, the ones that count when the folder is opened.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
        return Error::fromErrno(errno);
    return FolderKind::Readable;
}

bool IsVersionName(std::string_view version)
{
    auto alnum
        = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The stricter rule for the first character keeps out ".", ".." and anything that starts with
    // a dash. As no slash is allowed either, the name cannot lead out of the prefix.
    if (version.empty() || !alnum(version.front()))
        return false;
    for (char c : version.substr(1))
        if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-')
            return false;
    return true;
}

void SetInstallRequestWording(RequestWording wording)
{
    s_wording = wording;
}

RequestWording InstallRequestWording()
{
    return s_wording;
}

namespace {

// One path stands alone, two give "a and b", three give "a, b and c".
std::string joined_paths(const std::vector<std::string>& paths)
{
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i)
        text += (i == 0 ? "" : i + 1 == paths.size() ? Tr(" and ") : ", ") + paths[i];
    return text;
}

// The sentence that follows the missing base's message when the version is installed
// elsewhere; empty when it is nowhere.
std::string found_elsewhere(const std::string& version, const std::vector<BaseInstallation>& bases,
    const InstallForm& form, RequestWording wording, bool& canSetUpBase)
{
    // Local installations are passed over, because this text is only needed when the local base is
    // missing. What remains is split by whether a base can be set up from it.
    std::vector<std::string> packaged, others;
    for (const BaseInstallation& base : bases) {
        if (base.version != version || base.kind == BaseInstallation::Kind::Local)
            continue;
        (base.kind == BaseInstallation::Kind::Debian ? packaged : others).push_back(base.path);
    }
    const bool terminal = wording == RequestWording::Terminal;
    if (!packaged.empty()) {
        // The only place that sets the flag; on the other paths the caller's value stays. Each
        // sentence starts with a space because it is appended to the refusal.
        canSetUpBase = true;
        return Format(terminal
                ? Tr(" Debian's Free Pascal %s is installed in %s; give --set-up-base to set up the base "
                     "installation from it.")
                : Tr(" Debian's Free Pascal %s is installed in %s; Set Up Base sets up the base installation "
                     "from it."),
            version.c_str(), joined_paths(packaged).c_str());
    }
    // Someone who gave --set-up-base is told why it cannot work. In the window, or without the
    // option, nothing is added.
    if (others.empty())
        return form.setUpBase == 1 && terminal
            ? Format(Tr(" --set-up-base needs Debian's packaged Free Pascal %s, which is not installed."),
                version.c_str())
            : std::string();
    return Format(Tr(" Free Pascal %s is installed in %s, which is not a base installation under %s."),
        version.c_str(), joined_paths(others).c_str(), kBaseInstallationPrefix);
}

// A refusal carries its message as the bytes it was made of: a text that is not UTF-8 (a
// reason in the locale's own encoding) still refuses, where a CFString made of it would be
// none, which read as accepted.
Result<void> check_form(const InstallForm& form, const InstallRequestFiles& files,
    const Str255& baseVersionLabel, RequestWording wording, bool& canSetUpBase)
{
    // The order of the checks is the order in which the user meets the messages, and later checks
    // rely on earlier ones having passed. `exists` and `folderState` are called without a test for
    // an empty function, so both must be set; `bases` may be empty.
    const bool terminal = wording == RequestWording::Terminal;
    if (form.password.empty())
        return Error(terminal ? Tr("no password was given")
                              : Tr("You must fill in the password field before installing."));

    const std::string directory = utf8_of(form.directory);
    // Removing alone needs no sources.
    const bool removingOnly = form.removeCompiler == 1 && form.installCompiler != 1 && form.iPhoneHeaders != 1
        && form.symbolicLink != 1 && form.copyHeaders != 1 && form.downloadSources != 1;
    if (form.downloadSources == 0 && !removingOnly && !files.exists(directory)) {
        if (!terminal)
            return Error(Tr("The specified directory can not be found. Choose a valid directory or check "
                            "\"Download sources\" before installing."));
        return Error(directory.empty()
                ? Tr("no directory was given: name the source directory with --directory, or give --download "
                     "to fetch the sources into one")
                : Format(Tr("the directory %s can not be found: give an existing one with --directory, or "
                            "--download to fetch the sources into it"),
                    directory.c_str()));
    }

    // The path comes from the label but the search below uses form.baseVersion, so the caller must
    // pass the label made from that same version.
    if (!files.exists(BaseInstallationPath(baseVersionLabel))) {
        std::string text = Format(
            Tr("You must install FPC %s before installing this version."), baseVersionLabel.str().c_str());
        // The cut comes before `elsewhere` is added, so a long version cannot push the advice out
        // of the message. As it counts bytes, the next step removes a character it may have split.
        if (text.size() > 255)
            text.resize(255);
        text = std::string(without_partial_character(text));
        const std::string version = utf8_of(form.baseVersion);
        std::vector<BaseInstallation> bases
            = files.bases && !version.empty() ? files.bases() : std::vector<BaseInstallation>();
        bool packaged = false;
        std::string elsewhere = found_elsewhere(version, bases, form, wording, packaged);
        // The packaged compiler of the version is what setting up the base starts from.
        if (!(packaged && form.setUpBase == 1)) {
            // The refusal is one that setting up the base would cure, and the caller learns this
            // through the flag.
            canSetUpBase = packaged;
            return Error(text + elsewhere);
        }
    }

    // What follows the script would also refuse, but only once it had started: it is cheaper
    // to say it here, where the form can still be mended.
    const int steps[] = { form.downloadSources, form.installCompiler, form.iPhoneHeaders, form.symbolicLink,
        form.copyHeaders, form.removeCompiler };
    if (std::none_of(std::begin(steps), std::end(steps), [](int state) { return state == 1; }))
        return Error(terminal
                ? Tr("no step was chosen: give at least one of --download, --install, --iphone, "
                     "--symbolic-link and --copy-headers")
                : Tr("Check at least one of \"Download sources\", \"Install compiler\", \"Install "
                     "iPhone headers\", \"Create symbolic link\" or \"Copy headers\" before "
                     "installing."));
    // Downloading is missing from this list on purpose of the rule: sources may be fetched in the
    // same run that removes the compiler.
    if (form.removeCompiler == 1
        && (form.installCompiler == 1 || form.iPhoneHeaders == 1 || form.symbolicLink == 1
            || form.copyHeaders == 1))
        return Error(terminal
                ? Tr("--uninstall cannot be combined with --install, --iphone, --symbolic-link or "
                     "--copy-headers")
                : Tr("\"Remove the cross compiler\" cannot be combined with installing. Uncheck one of them "
                     "before installing."));

    // An empty version can get this far, because its path above is the bare prefix, which exists
    // once anything has been installed there.
    const std::string version = utf8_of(form.baseVersion);
    if (version.empty())
        return Error(terminal ? Tr("no base version was given: name the installed FPC to build on with "
                                   "--base-version (such as 3.2.2)")
                              : Tr("Fill in the base version, the version of the installed FPC to build on "
                                   "(such as 3.2.2), before installing."));
    if (!IsVersionName(version))
        return Error(Format(terminal ? Tr("--base-version \"%s\" is not a version number (such as 3.2.2)")
                                     : Tr("The base version \"%s\" is not a version number. Fill in the "
                                          "version of the installed FPC to build on, such as 3.2.2, before "
                                          "installing."),
            version.c_str()));

    // A character the line's encoding lacks would make the whole line unconvertible, and
    // the script would start with nothing at all.
    if (std::optional<char32_t> character = FirstUnsendableCharacter(form.directory))
        return Error(Format(terminal ? Tr("--directory contains \"%s\" (%s), which cannot be passed to the "
                                          "install script: it takes only characters of Mac OS Roman.")
                                     : Tr("The directory contains \"%s\" (%s), which cannot be passed to "
                                          "the install script: it takes only characters of Mac OS Roman."),
            character_text(*character).c_str(), code_point_text(*character).c_str()));

    // Missing doubles as "nothing to object to": neither refusal below fires for it. That suits a
    // folder the download has yet to create, and without a download a missing directory was
    // refused further up.
    FolderState folder
        = directory.empty() || removingOnly ? FolderState(FolderKind::Missing) : files.folderState(directory);
    // An Error holds no FolderKind, so `folder` is tested before it is dereferenced.
    if (folder && *folder == FolderKind::NotAFolder)
        return Error(Format(terminal ? Tr("--directory %s is not a directory")
                                     : Tr("The specified directory %s is not a directory. Choose a directory "
                                          "before installing."),
            directory.c_str()));
    if (!folder)
        return Error(
            Format(terminal ? Tr("--directory %s cannot be read: %s")
                            : Tr("The specified directory %s cannot be read (%s). Choose a directory "
                                 "you can read before installing."),
                directory.c_str(), folder.error().message().c_str()));

    // Downloaded sources are not there yet; a tree that is there must hold what is copied.
    if (form.downloadSources == 0) {
        // The messages are stored untranslated; tree_option_refusal passes the chosen one through
        // Tr. For a removal alone both states are off, so the loop asks nothing of the disk.
        const TreeOption options[] = {
            { form.iPhoneHeaders, "iphone/units",
                TrNoop(
                    "The directory %s has no %s folder, so the iPhone headers cannot be installed from "
                    "it. Uncheck \"Install iPhone headers\" or choose another directory before installing."),
                TrNoop(
                    "The folder %s cannot be read (%s), so the iPhone headers cannot be installed from it. "
                    "Uncheck \"Install iPhone headers\" or choose another directory before installing."),
                "--iphone" },
            { form.copyHeaders, "headers",
                TrNoop("The directory %s has no %s folder, so the headers cannot be copied from it. Uncheck "
                       "\"Copy headers\" or choose another directory before installing."),
                TrNoop("The folder %s cannot be read (%s), so the headers cannot be copied from it. Uncheck "
                       "\"Copy headers\" or choose another directory before installing."),
                "--copy-headers" },
        };
        for (const TreeOption& option : options) {
            if (option.state != 1)
                continue;
            FolderState found = files.folderState(joined(directory, option.folder));
            // Only Readable lets the option through. Missing, a file in the folder's place and an
            // Error all refuse.
            if (!found || *found != FolderKind::Readable)
                return tree_option_refusal(option, directory, found, wording);
        }
    }

    // This holds for removing too: without a target there is nothing for the script to work on.
    if (form.targets.empty())
        return Error(terminal
                ? Tr("no target was chosen: give one with --target (kiln --list-targets lists them)")
                : Tr("Choose at least one target in \"Targets\" before installing."));
    // The first unknown name is the one reported, in the order the form lists them.
    for (const std::string& name : form.targets)
        if (!FindTarget(name)) {
            // A name that is not UTF-8 has no text to be shown in.
            if (!CFRef<CFStringRef>(CFStringCreateWithUTF8(name)))
                return Error(terminal ? Tr("a target given with --target is not valid UTF-8")
                                      : Tr("Choose one of the list in \"Targets\" before installing."));
            return Error(Format(terminal ? Tr("unknown target \"%s\": kiln --list-targets lists the targets "
                                              "Kiln can install")
                                         : Tr("Kiln cannot install a compiler for the target \"%s\". Choose "
                                              "one of the list in \"Targets\" before installing."),
                name.c_str()));
        }
    return {};
}

} // namespace

InstallRequestVerdict JudgeInstallRequest(const InstallForm& form, const InstallRequestFiles& files,
    const Str255& baseVersionLabel, RequestWording wording)
{
    bool canSetUpBase = false;
    Result<void> accepted = check_form(form, files, baseVersionLabel, wording, canSetUpBase);
    // The flag describes a refusal, so an accepted request reports false whatever check_form left
    // in it.
    return { accepted, accepted ? false : canSetUpBase };
}

Result<void> CheckInstallRequest(const InstallForm& form, const InstallRequestFiles& files,
    const Str255& baseVersionLabel, RequestWording wording)
{
    return JudgeInstallRequest(form, files, baseVersionLabel, wording).accepted;
}

std::optional<char32_t> FirstUnsendableCharacter(CFStringRef text)
{
    if (!text)
        return std::nullopt;
    CFIndex length = CFStringGetLength(text);
    // With no buffer the call only counts, and a loss byte of 0 makes it stop at the first
    // character Mac OS Roman lacks. For "/src/日" it returns 5 of 6, so the character at index 5 is
    // the answer.
    CFIndex sendable = CFStringGetBytes(
        text, CFRangeMake(0, length), kCFStringEncodingMacRoman, 0, false, nullptr, 0, nullptr);
    if (sendable >= length)
        return std::nullopt;
    char32_t unit = CFStringGetCharacterAtIndex(text, sendable);
    // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200,
    // which is U+1F600. A surrogate without its partner is returned as it is.
    if (unit >= 0xD800 && unit < 0xDC00 && sendable + 1 < length) {
        char32_t low = CFStringGetCharacterAtIndex(text, sendable + 1);
        if (low >= 0xDC00 && low < 0xE000)
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

// The value a"b\c is appended as a\"b\\c. A null or empty value adds nothing, which leaves an
// empty pair of quotes when append_quoted is the caller.
void AppendEscapedValue(CFMutableStringRef line, CFStringRef value)
{
    std::vector<UniChar> escaped;
    for (UniChar c : characters_of(value)) {
        if (c == kBackslash || c == kQuote)
            escaped.push_back(kBackslash);
        escaped.push_back(c);
    }
    if (!escaped.empty())
        CFStringAppendCharacters(line, escaped.data(), static_cast<CFIndex>(escaped.size()));
}

namespace {

// The command line with `passwordWord` where the password goes.
CFRef<CFMutableStringRef> commandLine(
    const InstallForm& form, CFStringRef scriptPath, const char* passwordWord)
{
    // A maximum length of 0 lets the string grow without a limit.
    CFRef<CFMutableStringRef> line(CFStringCreateMutable(kCFAllocatorDefault, 0));
    append_ascii(line.get(), kInterpreterPath);
    append_ascii(line.get(), " ");
    // An empty name leaves just the quoted path, so a script path with spaces stays one argument.
    append_quoted(line.get(), "", scriptPath);

    // The options always come in this order, whatever the layout of the check boxes; a box
    // in the mixed state adds nothing.
    const struct {
        // Each word carries its own trailing space, so a box that is off leaves no gap in the
        // line.
        int state;
        const char* word;
    } options[] = {
        { form.downloadSources, "-download " },
        { form.installCompiler, "-install " },
        { form.iPhoneHeaders, "-iphone " },
        { form.symbolicLink, "-symbolic_link " },
        { form.copyHeaders, "-copy_headers " },
        { form.removeCompiler, "-uninstall " },
        { form.replaceExisting, "-replace_existing " },
        { form.setUpBase, "-set_up_base " },
    };
    for (const auto& option : options) {
        if (option.state == 1)
            append_ascii(line.get(), option.word);
    }

    // Goes in without quoting or escaping, so a word that needs quotes must bring them, as the
    // masked one does.
    append_ascii(line.get(), passwordWord);
    append_ascii(line.get(), " ");
    CFRef<CFStringRef> target(CFStringCreateWithUTF8(kCompilerTarget));
    append_quoted(line.get(), "--compiler_target=", target.get());
    append_quoted(line.get(), "--base_version=", form.baseVersion);
    append_quoted(line.get(), "--directory=", form.directory);
    // The default target alone is the line as it always was.
    if (form.targets != std::vector<std::string> { kDefaultTarget }) {
        // Walking the table, not the form's list, fixes the order and writes a target chosen twice
        // only once. A name that is not in the table is left out without a message, which is why
        // check_form refuses it beforehand.
        for (const TargetInfo& target : Targets()) {
            if (std::find(form.targets.begin(), form.targets.end(), target.name) == form.targets.end())
                continue;
            CFRef<CFStringRef> name(CFStringCreateWithUTF8(target.name));
            append_quoted(line.get(), "--target=", name.get());
        }
    }
    append_ascii(line.get(), "\n");
    return line;
}

} // namespace

CFRef<CFMutableStringRef> BuildInstallCommandLine(const InstallForm& form, CFStringRef scriptPath)
{
    // Only the word that points to standard input is on the line; the password has to be sent
    // separately with InstallPasswordLine.
    return commandLine(form, scriptPath, kPasswordOnStandardInput);
}

CFRef<CFMutableStringRef> InstallCommandDisplayForm(const InstallForm& form, CFStringRef scriptPath)
{
    // The mask has the same width for every password, so it does not give away the length.
    return commandLine(form, scriptPath, "--password=\"********\"");
}

SecretString InstallPasswordLine(const InstallForm& form)
{
    // The copy with the line feed is a SecretString as well, not a plain string. The password goes
    // in without quotes or escapes, unlike the values on the command line.
    SecretString line(form.password);
    line.append('\n');
    return line;
}
