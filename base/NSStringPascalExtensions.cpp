/*
 * Goes through UTF-8 and leaves the cut to Str255.
 */
#include "base/NSStringPascalExtensions.h"

Str255 pascalString(CFStringRef string)
{
    if (!string)
        return {};
    auto utf8 = CFStringCopyUTF8(string);
    return utf8 ? Str255(std::string_view(*utf8)) : Str255();
}
