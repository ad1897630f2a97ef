#pragma once
// The installer's one action, without the window: the form's values become either exactly
// one validation message or exactly one command line for the install script, and the
// command line has a display form in which the password is shown masked. The password
// itself never goes on the command line, where every user of the machine could read it:
// the job hands it to the script as the first line of the script's standard input.

#include "app/BaseInstallations.h"
#include "app/TargetTable.h"
#include "base/Result.h"
#include "base/SecretString.h"
#include "platform/cf/CFRef.h"
#include "platform/cf/CFString.h"
#include "platform/pascal/PascalString.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Beyond the five options: removing what Kiln installed, and letting an installation
    // replace what Kiln did not put there. Off, the line is the five options' alone.
    int removeCompiler = 0;
    int replaceExisting = 0;
    // Setting up the missing base installation from Debian's packaged compiler first.
    int setUpBase = 0;
    // The targets by name. The default one alone keeps the command line as it always was;
    // any other choice adds the chosen names, in the table's order.
    std::vector<std::string> targets { kDefaultTarget };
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

// How the request check words its messages: for the window, naming its fields and check
// boxes, or for the terminal front end, naming its options.
enum class RequestWording { Window, Terminal };

// What the check finds at a folder besides whether something exists there. A folder that is
// there but cannot be read (or cannot even be looked at) is an Error: why, with its errno
// value.
enum class FolderKind { Missing, NotAFolder, Readable };
using FolderState = Result<FolderKind>;
using FolderStateFunction = std::function<FolderState(const std::string& path)>;

// The file system's answer for a path given as UTF-8 bytes: a folder is readable when this
// process may list it and enter it.
FolderState FolderStateOnDisk(const std::string& path);

// The Free Pascal installations found on the machine; an empty function finds none.
using BaseInstallationsFunction = std::function<std::vector<BaseInstallation>()>;

// The file-system questions of the check.
struct InstallRequestFiles {
    PathExistsFunction exists;
    FolderStateFunction folderState;
    BaseInstallationsFunction bases;
};

// Whether `version` names one directory below the prefix: an ASCII letter or digit, then
// only ASCII letters, digits, '.', '_', '+' and '-'. The install script takes no other.
bool IsVersionName(std::string_view version);

// What the check says of a request: accepted, or the one message to show (the Error's); and
// whether the refusal is a missing base that Debian's packaged compiler of the same version
// could be set up as (the request with setUpBase would pass that check).
struct InstallRequestVerdict {
    Result<void> accepted;
    bool canSetUpBase = false;
};

// The checks run in order and stop at the first that fails: the password, the directory
// (unless downloading) and the base installation (which a packaged compiler of the version
// satisfies when setUpBase is chosen); then what the script would refuse only after it
// started: no step chosen, a base version that is no version name, a directory whose name
// cannot be sent, a directory that cannot be read, options the source tree cannot satisfy,
// and a target choice that is empty or names a target the table does not have.
[[nodiscard]] InstallRequestVerdict JudgeInstallRequest(const InstallForm& form,
    const InstallRequestFiles& files, const Str255& baseVersionLabel, RequestWording wording);

// The verdict alone: accepted, or the message.
[[nodiscard]] Result<void> CheckInstallRequest(const InstallForm& form, const InstallRequestFiles& files,
    const Str255& baseVersionLabel, RequestWording wording);

// The wording of the check above; the window's until a front end sets another.
void SetInstallRequestWording(RequestWording wording);
RequestWording InstallRequestWording();

// The first character of `text` that Mac OS Roman, the command line's encoding, cannot
// hold, as a code point; nothing when every character can be sent.
std::optional<char32_t> FirstUnsendableCharacter(CFStringRef text);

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
