#pragma once
// Internal: the byte encodings strings convert to and from.

#include "platform/cf/CFString.h"

#include <cstddef>
#include <string>

bool cfEncodingSupported(CFStringEncoding encoding);
bool cfEncodingIsSingleByte(CFStringEncoding encoding);

// Decodes bytes into UTF-16 units; false (out unspecified) when they are not valid in the
// encoding. UTF-8 is read strictly: no overlong forms, no encoded surrogates, nothing past
// U+10FFFF, no truncated sequence.
bool cfDecode(const UInt8* bytes, std::size_t count, CFStringEncoding encoding, std::u16string& out);

// The bytes of one code point in the encoding, or 0 when the encoding cannot hold it (a
// surrogate code point is never encodable).
int cfEncodeCodePoint(char32_t codePoint, CFStringEncoding encoding, UInt8 out[4]);

// The Mac OS Roman byte for a code point, or -1.
int cfMacRomanByte(char32_t codePoint);
char16_t cfMacRomanCharacter(UInt8 byte);
