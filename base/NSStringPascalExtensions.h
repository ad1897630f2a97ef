#pragma once
// The string's UTF-8 form as a Str255.

#include "platform/cf/CFString.h"
#include "platform/pascal/PascalString.h"

// The first 255 bytes of the UTF-8 form, which may split a character; the empty text for a
// null string or one without a UTF-8 form (an unpaired surrogate).
Str255 pascalString(CFStringRef string);
