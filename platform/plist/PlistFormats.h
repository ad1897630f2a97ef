#pragma once
// The readers of the two forms, behind plist::parse.

#include "platform/plist/CFPropertyList.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace plist::detail {

CFTypeRef readXML(std::string_view bytes, const ReadOptions& options, Diagnostic* error);
CFTypeRef readBinary(std::string_view bytes, const ReadOptions& options, Diagnostic* error);

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string& out, std::uint32_t cp);

} // namespace plist::detail
