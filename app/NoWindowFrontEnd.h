#pragma once
// `kiln --no-window`: the window's controller on the terminal backend. The form is filled
// from the options, Install is pressed once, the log streams to standard output and the
// program ends with the install script's exit code.

#include "app/KilnOptions.h"

#include <string>

inline constexpr int kExitRejected = 2;
inline constexpr int kExitLaunchFailed = 126;
// What the runner's child exits with when the interpreter cannot be executed.
inline constexpr int kExitChildExecFailed = 127;

// The exit code: the script's own (0 finished, 1 failed); 2 when the form was rejected or
// no password could be read; 126 when the install script could not be started (or the
// interface file is unusable); 128 + the signal's number when Ctrl-C (or SIGTERM, SIGHUP)
// cancelled the job.
int RunNoWindow(const KilnOptions& options, const std::string& interfacePath);

// The exit code for a job's recorded status (the wait status, cut to 16 bits).
int ExitCodeForStatus(std::int16_t status);
