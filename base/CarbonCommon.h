#pragma once
// Carbon-style helpers: zeroing, C text copies of CF strings, and disposing of pointer
// blocks that may be borrowed pointers instead.

#include "base/StringUtilities.h"
#include "platform/cf/CFString.h"
#include "platform/memory/Memory.h"

#include <cstdint>

// Status of the last timer move made by the process object; nothing reads it.
extern std::int32_t Err;

// Fills count bytes at block with 0; a count of 0 or less does nothing.
void BlockZero(void* block, std::int32_t count);

// Disposes of the pointer when it is a live pointer block and returns true; any other
// pointer (a string's own C text, a stack buffer) is left alone and false is returned.
bool ReleasePtrBlock(const void* pointer);

// Disposes of the block held in the variable and clears it; a pointer that is not a live
// block is neither disposed of nor cleared.
template <typename T> void ReleasePtr(T*& variable)
{
    if (variable && ReleasePtrBlock(variable))
        variable = nullptr;
}

// A NUL-terminated text of the string in a single-byte encoding: the string's own text
// when it has one, else a new pointer block. Null for a null or empty string or when a
// character does not convert. Always hand the result to ReleasePtr; never write through it.
Ptr CFStringCopyCString(CFStringRef string, std::uint32_t encoding);

// Seeds the pseudo-random generator from the clock; called once at start-up.
void CarbonCommonInitialize();
