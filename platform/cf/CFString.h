#pragma once
// Strings: immutable or mutable sequences of UTF-16 units. Lengths, indexes and ranges count
// UTF-16 units. Conversions are exact: bytes that are not valid in their encoding, or an
// unpaired surrogate on the way out, make the conversion fail (null or false). A character
// the target encoding cannot hold fails the conversion too (CFStringGetBytes stops there
// instead, unless a loss byte is given).

#include "platform/cf/CFBase.h"

#include <optional>
#include <string>
#include <string_view>

using CFStringEncoding = std::uint32_t;

constexpr CFStringEncoding kCFStringEncodingMacRoman = 0;
constexpr CFStringEncoding kCFStringEncodingISOLatin1 = 0x0201;
constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFStringEncoding kCFStringEncodingInvalidId = 0xffffffffU;

using CFStringCompareFlags = CFOptionFlags;
// Folds ASCII letters only; other characters compare by their UTF-16 units.
constexpr CFStringCompareFlags kCFCompareCaseInsensitive = 1;

CFTypeID CFStringGetTypeID();

// Whether the encoding is one this layer converts (the four above).
Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding);

// The interned string for a NUL-terminated text: the same text always gives the same
// object, which is never freed (retain and release do nothing). The bytes are read as Mac
// OS Roman, so every byte sequence is accepted and converting the string back to Mac OS
// Roman gives the same bytes; 7-bit texts mean the same in every encoding. Safe to call
// from several threads at once. A null text gives the empty interned string.
CFStringRef CFStringMakeConstantString(const char* text);

// Creation. Null when the bytes are not valid in the encoding or the encoding is unknown.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// With isExternalRepresentation, a leading UTF-8 byte order mark is skipped.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex count,
    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFStringRef CFStringCreateWithPascalString(
    CFAllocatorRef allocator, ConstStringPtr text, CFStringEncoding encoding);
// Null when the units hold an unpaired surrogate.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef allocator, const UniChar* characters, CFIndex count);
CFStringRef CFStringCreateWithSubstring(CFAllocatorRef allocator, CFStringRef string, CFRange range);
// An immutable copy; an immutable source is returned retained rather than copied.
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);

// maxLength 0 means no limit; an append that would pass the limit is refused whole.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef allocator, CFIndex maxLength);
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef allocator, CFIndex maxLength, CFStringRef string);
Boolean CFStringIsMutable(CFStringRef string);

CFIndex CFStringGetLength(CFStringRef string);
// 0 (with a message) for an index out of range.
UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex index);
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer);

// Writes the text and a NUL into buffer; false (buffer holds an empty text when bufferSize
// > 0) when a character does not convert or the text and its NUL do not fit.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The string's own 8-bit text when it holds one that is valid in the encoding (interned
// strings and strings made from single-byte text do), else null. Owned by the string.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// A length byte and the text; false when the text has more than 255 bytes, does not fit
// the buffer, or a character does not convert.
Boolean CFStringGetPascalString(
    CFStringRef string, StringPtr buffer, CFIndex bufferSize, CFStringEncoding encoding);
// Converts the characters of range into at most maxBufferLength bytes (buffer may be null
// to only measure) and returns the number of characters converted. It stops before a
// character that does not fit or, when lossByte is 0, before one the encoding cannot hold;
// a non-zero lossByte stands in for such characters. usedBufferLength gets the byte count.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
    Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufferLength, CFIndex* usedBufferLength);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);

// Mutation; refused (message, string unchanged) on an immutable string, past the maximum
// length, or for text that does not convert.
void CFStringAppend(CFMutableStringRef string, CFStringRef appended);
void CFStringAppendCString(CFMutableStringRef string, const char* text, CFStringEncoding encoding);
void CFStringAppendCharacters(CFMutableStringRef string, const UniChar* characters, CFIndex count);

// C++ conveniences. Null / nullopt when the text is not valid UTF-8 or has an unpaired surrogate.
CFStringRef CFStringCreateWithUTF8(std::string_view text);
std::optional<std::string> CFStringCopyUTF8(CFStringRef string);
// The text CFStringGetCStringPtr gives for UTF-8, with its length; nothing when there is none.
std::optional<std::string_view> CFStringGetUTF8View(CFStringRef string);
