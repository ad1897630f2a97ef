#pragma once
// Conversions between the framework's length-prefixed strings and CF strings, and small
// text utilities on Str255.

#include "platform/cf/CFArray.h"
#include "platform/cf/CFString.h"
#include "platform/pascal/PascalString.h"

#include <cstdint>

// The interned string of the text (read as Mac OS Roman): the same text always gives the
// same object, which is never released. The text ends at its first NUL byte, if any.
CFStringRef CFStr(const Str255& text);

// CFStringToPascal under another name.
Str255 PCFStr(CFStringRef string);

// Every byte a digit, '-' or '.'; the empty text counts as a number.
bool StringIsNumber(const Str255& text);

// Element index (counting from 1) of an array of CF strings, converted by PCFStr; the empty
// text for a null array, an index outside 1..count, or a null or non-string element.
Str255 GetStringAtIndex(CFArrayRef array, std::int16_t index);

// Appends c unless the text already holds 255 bytes.
void AppendStringCharacter(Str255& text, unsigned char c);

// The non-empty pieces between separators as a new array of interned strings (CF-type
// callbacks), owned by the caller; null when there are fewer than two pieces.
CFMutableArrayRef ExplodeString(const Str255& text, unsigned char separator);
