#pragma once

#include "platform/cf/CFRef.h"
#include "platform/cf/CFString.h"

#include <string_view>

// A CFString of UTF-8 text, owned by the handle; a null handle when the text is not UTF-8.
inline CFRef<CFStringRef> CFStringFromUtf8(std::string_view text)
{
    return CFRef<CFStringRef>(CFStringCreateWithUTF8(text));
}
