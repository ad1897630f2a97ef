#pragma once
// Toolbox-style helpers: decimal conversion, the Mac OS Roman conversion of a CF string to
// a Str255, and the pointer-block calls (re-exported from platform/memory).

#include "base/StringUtilities.h"
#include "platform/cf/CFString.h"
#include "platform/memory/Memory.h"
#include "platform/pascal/PascalString.h"

#include <cstdint>

// The decimal value of an optional sign and digits. Reading stops at the first other byte;
// values beyond 32 bits wrap, as the Toolbox conversion does.
std::int32_t StrN(const Str255& text);

// A CF string as a Str255 in Mac OS Roman. Null gives the empty text. A string of fewer
// than 255 UTF-16 units converts whole or, when a character does not convert, gives the
// empty text; a longer one gives at most its first 254 characters, up to the first that
// does not convert.
Str255 CFStringToPascal(CFStringRef string);

// Seeds the pseudo-random generator from the clock; called once at start-up.
void ToolboxAllInitialize();
