/*
 * Converts between CF strings and byte strings; the outward way fills a temporary buffer sized for
 * the encoding's worst case.
 */
#include "base/AnsiStringUtilities.h"

#include <vector>

std::string CFStringToAnsiString(CFStringRef string, std::uint32_t encoding)
{
    if (!string)
        return {};
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), encoding) + 1;
    if (size <= 0)
        return {};
    std::vector<char> buffer(static_cast<std::size_t>(size));
    if (!CFStringGetCString(string, buffer.data(), size, encoding))
        return {};
    // Built from a C string, so the text ends at its first NUL.
    return std::string(buffer.data());
}

CFStringRef AnsiStringToCFString(const std::string& text, std::uint32_t encoding)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), encoding);
}
