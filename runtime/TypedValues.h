#pragma once
// The typed reading and making of CF values shared by properties, typed arrays and
// dictionaries: one rule per kind, so every getter of the framework answers alike.

#include "platform/cf/CFBase.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFNumber.h"
#include "platform/pascal/PascalString.h"

#include <cstdint>

// false for nil and the shared false object, true for every other value.
bool TypedBooleanOf(CFTypeRef value);
// -1 for nil; otherwise 0, replaced by a number's value when it reads as a 32-bit signed
// integer without loss.
std::int32_t TypedIntegerOf(CFTypeRef value);
// The empty string for nil or a value that is not a string.
Str255 TypedStringOf(CFTypeRef value);
// Copies all bytes of a data value into buffer and returns true; false (buffer untouched)
// for nil or a value that is not data.
bool TypedDataOf(CFTypeRef value, void* buffer);

CFBooleanRef TypedBooleanValue(bool value);
// New values, owned by the caller.
CFNumberRef TypedCreateInteger(std::int32_t value);
CFDataRef TypedCreateData(std::uint32_t size, const void* bytes);
