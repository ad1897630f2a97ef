/*
 * Converts decimal text to numbers and CF strings to Str255, and seeds the generator.
 */
#include "base/ToolboxAll.h"

#include <cstdlib>
#include <ctime>

std::int32_t StrN(const Str255& text)
{
    std::string_view digits = text.view();
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    std::uint32_t value = 0; // unsigned, so an overlong text wraps instead of overflowing
    for (char c : digits) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Negated while still unsigned, where wrapping is defined: "-12a" stops at 'a' with 12 and
    // gives -12.
    return static_cast<std::int32_t>(negative ? 0U - value : value);
}

Str255 CFStringToPascal(CFStringRef string)
{
    Str255 result;
    if (!string)
        return result;
    constexpr CFIndex kWhole = 255;
    constexpr CFIndex kCut = 254;
    // A string of exactly 255 units already takes the cutting path below and keeps at most 254.
    if (CFStringGetLength(string) < kWhole) {
        if (!CFStringGetPascalString(string, result.bytes, sizeof result.bytes, kCFStringEncodingMacRoman))
            return Str255();
        return result;
    }
    CFIndex used = 0;
    // The loss byte 0 makes the conversion stop at the first character that does not convert;
    // `used` then counts the bytes written, which start after the length byte.
    CFStringGetBytes(
        string, CFRangeMake(0, kCut), kCFStringEncodingMacRoman, 0, false, result.bytes + 1, kCut, &used);
    result.set_length(static_cast<std::size_t>(used));
    return result;
}

void ToolboxAllInitialize()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}
