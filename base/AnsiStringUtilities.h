#pragma once
// Conversions between CF strings and the byte strings the process runner uses.

#include "platform/cf/CFString.h"

#include <cstdint>
#include <string>

// The string's bytes in a single-byte encoding; the empty string when a character does not
// convert (or the string is null).
std::string CFStringToAnsiString(CFStringRef string, std::uint32_t encoding);

// A new string from the bytes up to the first NUL, read in the encoding; null when they are
// not valid in it. The caller releases the result.
CFStringRef AnsiStringToCFString(const std::string& text, std::uint32_t encoding);
