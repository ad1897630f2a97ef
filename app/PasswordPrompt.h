#pragma once
// Reading the password for the terminal front end, without it ever being shown.

#include "base/Result.h"
#include "base/SecretString.h"

// The first line of `fd` without its line end; all of it when it has no line end. A line
// that is not UTF-8 is refused: the field it goes into would change it. The Error says why
// there is no password to be had.
[[nodiscard]] Result<SecretString> ReadPasswordLine(int fd);

// Prompts "Password: " on standard error and reads one line from the controlling terminal
// with echo off. The terminal's settings come back on every way out: after the line, on
// end of file or a read error, and when a signal (Ctrl-C) ends the program meanwhile, which
// then exits with 128 + the signal's number. Stopped with Ctrl-Z, the program leaves the
// terminal as it found it; continued, it turns the echo off again and asks afresh.
[[nodiscard]] Result<SecretString> ReadPasswordFromTerminal();
