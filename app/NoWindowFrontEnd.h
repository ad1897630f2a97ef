#pragma once
// `kiln --no-window`: the window's controller on the terminal backend. The form is filled
// from the options, Install is pressed once, the log streams to standard output and the
// program ends with the install script's exit code.

#include "app/KilnOptions.h"
#include "base/Result.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int kExitRejected = 2;
inline constexpr int kExitLaunchFailed = 126;
// What the runner's child exits with when the interpreter cannot be executed.
inline constexpr int kExitChildExecFailed = 127;

// The exit code: 0 when the installation finished; the script's own code when it failed,
// or 1 when it said it failed and still exited with 0; 128 + N when a signal N stopped it;
// 2 when the form was rejected or no password could be had; 126 when the install script
// could not be started (or the interface file is unusable); 128 + the signal's number when
// Ctrl-C (or SIGTERM, SIGHUP) cancelled the job. Standard output that could not be written
// is reported at the end and turns a 0 into 1.
int RunNoWindow(const KilnOptions& options, const std::string& interfacePath);

// The exit code for a job's recorded status (the wait status, cut to 16 bits).
int ExitCodeForStatus(std::int16_t status);

// Text for the terminal, UTF-8 in and out: line feeds and tabs stay; every other control,
// of C0 (and DEL) as of C1 (U+0080 to U+009F), and the line and paragraph separators
// U+2028 and U+2029 are shown escaped, so nothing the job prints can steer the terminal or
// pass for a line of its own. C0 controls read as the install script writes them (\r,
// \033), the others as \u0085; a byte that is not UTF-8 as \xff.
std::string EscapeForTerminal(std::string_view text);

// Reports standard output that could not be written ("kiln: standard output: <reason>",
// once, on standard error); the exit code becomes 1 when it was 0. `written` is the failure
// of a write made straight to the descriptor, if one failed; stdio's buffer is flushed and
// checked too.
int FinishStandardOutput(int exitCode, const Result<void>& written = {});
