/*
 * Converts between CF values and plain C++ types; the integer, string and data readers check for
 * nil and the CF type ID before casting, so a value of another kind gives a fallback result.
 */
#include "runtime/TypedValues.h"

#include "base/ToolboxAll.h"
#include "platform/cf/CFString.h"

bool TypedBooleanOf(CFTypeRef value)
{
    // Compares identity, not content: a CFNumber holding 0 is a different object from
    // kCFBooleanFalse and so reads as true.
    return value && value != kCFBooleanFalse;
}

std::int32_t TypedIntegerOf(CFTypeRef value)
{
    if (!value)
        return -1;
    std::int32_t read = 0;
    // A lossy conversion returns false but may still leave an approximate value in read, so read
    // counts only on success: 3.5 gives 0, not 3.
    if (CFGetTypeID(value) == CFNumberGetTypeID()
        && CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &read))
        return read;
    return 0;
}

Str255 TypedStringOf(CFTypeRef value)
{
    if (!value || CFGetTypeID(value) != CFStringGetTypeID())
        return Str255();
    return CFStringToPascal(static_cast<CFStringRef>(value));
}

bool TypedDataOf(CFTypeRef value, void* buffer)
{
    if (!value || CFGetTypeID(value) != CFDataGetTypeID())
        return false;
    auto data = static_cast<CFDataRef>(value);
    // No size is passed in, so buffer must have room for the data's whole length.
    CFDataGetBytes(data, CFRangeMake(0, CFDataGetLength(data)), static_cast<UInt8*>(buffer));
    return true;
}

CFBooleanRef TypedBooleanValue(bool value)
{
    // These are shared constants, so unlike the results of the two creators below, the caller has
    // nothing to release.
    return value ? kCFBooleanTrue : kCFBooleanFalse;
}

CFNumberRef TypedCreateInteger(std::int32_t value)
{
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
}

CFDataRef TypedCreateData(std::uint32_t size, const void* bytes)
{
    // Null bytes force the length to 0, so a null pointer with size 8 makes an empty data object
    // instead of reading from null.
    return CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), bytes ? size : 0);
}
