#include "app/InstallRequest.h"

#include "base/NSStringPascalExtensions.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

constexpr UniChar kQuote = '"';
constexpr UniChar kBackslash = '\\';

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

void append_ascii(CFMutableStringRef line, std::string_view text)
{
    std::vector<UniChar> units(text.begin(), text.end());
    CFStringAppendCharacters(line, units.data(), static_cast<CFIndex>(units.size()));
}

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

CFRef<CFStringRef> message(std::string_view utf8)
{
    return CFRef<CFStringRef>(CFStringCreateWithUTF8(utf8));
}

} // namespace

Str255 BaseVersionLabel(CFStringRef baseVersion)
{
    return pascalString(baseVersion);
}

std::string BaseInstallationPath(const Str255& label)
{
    std::string path = std::string(kBaseInstallationPrefix) + label.str();
    if (path.size() > 255)
        path.resize(255);
    return path;
}

CFRef<CFStringRef> CheckInstallRequest(
    const InstallForm& form, const PathExistsFunction& exists, const Str255& baseVersionLabel)
{
    if (form.password.empty())
        return message("You must fill in the password field before installing.");

    if (form.downloadSources == 0) {
        auto directory = form.directory ? CFStringCopyUTF8(form.directory) : std::optional<std::string>("");
        if (!directory || !exists(*directory))
            return message("The specified directory can not be found. Choose a valid directory or check "
                           "\"Download sources\" before installing.");
    }

    if (!exists(BaseInstallationPath(baseVersionLabel))) {
        std::string text
            = "You must install FPC " + baseVersionLabel.str() + " before installing this version.";
        if (text.size() > 255)
            text.resize(255);
        return message(without_partial_character(text));
    }

    // A character the line's encoding lacks would make the whole line unconvertible, and
    // the script would start with nothing at all.
    const std::pair<const char*, CFStringRef> sent[] = {
        { "directory", form.directory },
        { "base version", form.baseVersion },
    };
    for (const auto& [field, text] : sent)
        if (std::optional<char32_t> character = FirstUnsendableCharacter(text))
            return UnsendableCharacterMessage(field, *character);
    return {};
}

std::optional<char32_t> FirstUnsendableCharacter(CFStringRef text)
{
    if (!text)
        return std::nullopt;
    CFIndex length = CFStringGetLength(text);
    CFIndex sendable = CFStringGetBytes(
        text, CFRangeMake(0, length), kCFStringEncodingMacRoman, 0, false, nullptr, 0, nullptr);
    if (sendable >= length)
        return std::nullopt;
    char32_t unit = CFStringGetCharacterAtIndex(text, sendable);
    if (unit >= 0xD800 && unit < 0xDC00 && sendable + 1 < length) {
        char32_t low = CFStringGetCharacterAtIndex(text, sendable + 1);
        if (low >= 0xDC00 && low < 0xE000)
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

CFRef<CFStringRef> UnsendableCharacterMessage(std::string_view field, char32_t character)
{
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
    UniChar units[2] = { UniChar(character), 0 };
    CFIndex count = 1;
    if (character >= 0x10000) {
        units[0] = UniChar(0xD800 + ((character - 0x10000) >> 10));
        units[1] = UniChar(0xDC00 + ((character - 0x10000) & 0x3FF));
        count = 2;
    }
    CFRef<CFStringRef> one(CFStringCreateWithCharacters(nullptr, units, count));
    std::string text = "The " + std::string(field) + " contains \""
        + (one ? CFStringCopyUTF8(one.get()).value_or(std::string()) : std::string()) + "\" (" + code
        + "), which cannot be passed to the install script: it takes only characters of Mac OS Roman.";
    return message(text);
}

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
    CFRef<CFMutableStringRef> line(CFStringCreateMutable(kCFAllocatorDefault, 0));
    append_ascii(line.get(), kInterpreterPath);
    append_ascii(line.get(), " ");
    append_quoted(line.get(), "", scriptPath);

    // The options always come in this order, whatever the layout of the check boxes; a box
    // in the mixed state adds nothing.
    const struct {
        int state;
        const char* word;
    } options[] = {
        { form.downloadSources, "-download " },
        { form.installCompiler, "-install " },
        { form.iPhoneHeaders, "-iphone " },
        { form.symbolicLink, "-symbolic_link " },
        { form.copyHeaders, "-copy_headers " },
    };
    for (const auto& option : options) {
        if (option.state == 1)
            append_ascii(line.get(), option.word);
    }

    append_ascii(line.get(), passwordWord);
    append_ascii(line.get(), " ");
    CFRef<CFStringRef> target(CFStringCreateWithUTF8(kCompilerTarget));
    append_quoted(line.get(), "--compiler_target=", target.get());
    append_quoted(line.get(), "--base_version=", form.baseVersion);
    append_quoted(line.get(), "--directory=", form.directory);
    append_ascii(line.get(), "\n");
    return line;
}

} // namespace

CFRef<CFMutableStringRef> BuildInstallCommandLine(const InstallForm& form, CFStringRef scriptPath)
{
    return commandLine(form, scriptPath, kPasswordOnStandardInput);
}

CFRef<CFMutableStringRef> InstallCommandDisplayForm(const InstallForm& form, CFStringRef scriptPath)
{
    return commandLine(form, scriptPath, "--password=\"********\"");
}

SecretString InstallPasswordLine(const InstallForm& form)
{
    SecretString line(form.password);
    line.append('\n');
    return line;
}
