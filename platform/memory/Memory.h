#pragma once
// Pointer blocks: heap blocks that know their own size, and a registry that can tell a
// live block from any other pointer (a borrowed C text, a stack buffer, a freed block).

#include <cstdint>

using Ptr = char*;

// A new block of `size` bytes, or nullptr when memory is exhausted. NewPtrClear zero-fills it.
Ptr NewPtr(std::uint32_t size);
Ptr NewPtrClear(std::uint32_t size);

// Frees a block made by NewPtr/NewPtrClear. nullptr is ignored. Anything that is not a
// live block is ignored too (and asserted against in debug builds): freeing it is never safe.
void DisposePtr(Ptr block);

// The size the block was made with; -1 for a pointer that is not a live block.
std::int32_t GetPtrSize(const void* block);

// Whether `p` is the start of a live block.
bool IsPointerValid(const void* p);

// memmove(destination, source, count): correct when the ranges overlap. A count of 0 or
// less copies nothing.
void BlockMove(const void* source, void* destination, std::int32_t count);

// Number of live blocks, for leak checks in tests.
std::size_t LivePtrCount();
