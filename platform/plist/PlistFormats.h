#pragma once
// The readers of the two forms, behind plist::parse.

#include "platform/cf/CFArray.h"
#include "platform/cf/CFDate.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/plist/CFPropertyList.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace plist::detail {

CFTypeRef readXML(std::string_view bytes, const ReadOptions& options, Diagnostic* error);
CFTypeRef readBinary(std::string_view bytes, const ReadOptions& options, Diagnostic* error);

// The type of each property-list value, looked up once by a writer.
struct ValueTypes {
    CFTypeID string = CFStringGetTypeID();
    CFTypeID number = CFNumberGetTypeID();
    CFTypeID boolean = CFBooleanGetTypeID();
    CFTypeID data = CFDataGetTypeID();
    CFTypeID date = CFDateGetTypeID();
    CFTypeID array = CFArrayGetTypeID();
    CFTypeID dictionary = CFDictionaryGetTypeID();
};

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string& out, std::uint32_t cp);

} // namespace plist::detail
