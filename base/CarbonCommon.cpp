/*
 * Hands out C text that is either borrowed from a CF string or a new pointer block. The release
 * asks whether the pointer is a live block and frees only then, so callers need not remember which
 * kind they hold.
 */
#include "base/CarbonCommon.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

std::int32_t Err = 0;

void BlockZero(void* block, std::int32_t count)
{
    // A negative count would turn into a huge size in the cast.
    if (block && count > 0)
        std::memset(block, 0, static_cast<std::size_t>(count));
}

bool ReleasePtrBlock(const void* pointer)
{
    if (!IsPointerValid(pointer))
        return false;
    DisposePtr(static_cast<Ptr>(const_cast<void*>(pointer)));
    return true;
}

Ptr CFStringCopyCString(CFStringRef string, std::uint32_t encoding)
{
    if (!string || CFStringGetLength(string) == 0)
        return nullptr;
    if (const char* own = CFStringGetCStringPtr(string, encoding))
        return const_cast<Ptr>(own);
    // Sized for the encoding, not one byte per character: a multi-byte encoding then
    // converts instead of failing for want of room.
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), encoding) + 1;
    // Checked before the cast to 32 bits, which could cut a huge size down to a small block.
    if (size <= 0 || size > INT32_MAX)
        return nullptr;
    Ptr block = NewPtr(static_cast<std::uint32_t>(size));
    if (!block)
        return nullptr;
    if (!CFStringGetCString(string, block, size, encoding)) {
        ReleasePtr(block);
        return nullptr;
    }
    return block;
}

void CarbonCommonInitialize()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}
