#pragma once
// The installer's one action, without the window: the form's values become either exactly
// one validation message or exactly one command line for the install script, and the
// command line has a display form in which the password is shown masked. The password
// itself never goes on the command line, where every user of the machine could read it:
// the job hands it to the script as the first line of the script's standard input.

#include "base/SecretString.h"
#include "platform/cf/CFRef.h"
#include "platform/cf/CFString.h"
#include "platform/pascal/PascalString.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr char kInterpreterPath[] = "/usr/bin/php";
inline constexpr char kCompilerTarget[] = "ppcppc";
inline constexpr char kBaseInstallationPrefix[] = "/usr/local/lib/fpc/";
inline constexpr char kInstallScriptName[] = "install";
inline constexpr char kInstallScriptType[] = "php";
// The argument that tells the script to read its password from standard input.
inline constexpr char kPasswordOnStandardInput[] = "--password_stdin";

// The values read from the window at the moment of the press. Check-box states are the
// boxes' integer states: 1 is on, 0 is off, anything else (the mixed state) is neither.
// The texts are borrowed and taken whole; a null text reads as empty. The password is
// borrowed as UTF-8 from the owner that wipes it, so checking and sending it copies nothing.
struct InstallForm {
    int iPhoneHeaders = 0;
    int symbolicLink = 0;
    int downloadSources = 0;
    int installCompiler = 0;
    int copyHeaders = 0;
    std::string_view password;
    CFStringRef directory = nullptr;
    CFStringRef baseVersion = nullptr;
};

// Whether anything (a file, a directory, ...) exists at a path given as UTF-8 bytes.
using PathExistsFunction = std::function<bool(const std::string& path)>;

// The base-version text as UTF-8, cut to 255 bytes.
Str255 BaseVersionLabel(CFStringRef baseVersion);

// The prefix followed by the label, the whole cut to 255 bytes.
std::string BaseInstallationPath(const Str255& label);

// Null when the request is accepted; otherwise the one message to show. The checks run in
// order (password, directory unless downloading, base installation, then whether the
// directory and the base version can be sent to the script at all) and stop at the first
// that fails.
CFRef<CFStringRef> CheckInstallRequest(
    const InstallForm& form, const PathExistsFunction& exists, const Str255& baseVersionLabel);

// The first character of `text` that Mac OS Roman, the command line's encoding, cannot
// hold, as a code point; nothing when every character can be sent.
std::optional<char32_t> FirstUnsendableCharacter(CFStringRef text);

// The message for a field (named as the user sees it, e.g. "directory") whose text holds
// `character`.
CFRef<CFStringRef> UnsendableCharacterMessage(std::string_view field, char32_t character);

// The command line that runs the install script at scriptPath, ending in a line feed.
// Every value is placed between double quotes with its backslashes and double quotes
// escaped, so the tokenizer hands it to the script unchanged. In the password's place it
// carries kPasswordOnStandardInput.
CFRef<CFMutableStringRef> BuildInstallCommandLine(const InstallForm& form, CFStringRef scriptPath);

// The same line as it is shown to the user: where the password goes, --password= with
// eight asterisks between double quotes, everything else unchanged.
CFRef<CFMutableStringRef> InstallCommandDisplayForm(const InstallForm& form, CFStringRef scriptPath);

// What the job writes to the script's standard input right after the launch: the password
// in UTF-8 and a line feed.
SecretString InstallPasswordLine(const InstallForm& form);

// Appends value with a backslash before each backslash and each double quote.
void AppendEscapedValue(CFMutableStringRef line, CFStringRef value);
