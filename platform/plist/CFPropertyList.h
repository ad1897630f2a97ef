#pragma once
// XML property lists (the published plist 1.0 format): a writer of our own and a reader on
// pugixml, over the CF value layer.
//
// The writer sorts dictionary keys by their UTF-8 bytes and indents with tabs, so saving
// the same value twice gives the same bytes. Reals are written in the shortest form that
// reads back as the same value: a 32-bit float number as the same float, any other as the
// same double.
//
// The reader accepts what the common writers produce (64-bit and unsigned 64-bit integers,
// hexadecimal integers, dates, the empty element forms, CDATA) and refuses everything else
// with a message: malformed XML, a key without a value or a value without a key, unknown
// elements, bad numbers, dates or base64, text that is not UTF-8, a DOCTYPE that declares
// entities, and nesting deeper than kMaxDepth. Neither direction recurses, so hostile depth
// cannot exhaust the stack.

#include "platform/cf/CFBase.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFString.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum CFPropertyListMutabilityOptions : CFOptionFlags {
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2,
};

// The XML form of a property list, owned by the caller; null when the value, or something
// inside it, is not a property-list type, a dictionary key is not a string, a string has
// no UTF-8 form, or nesting passes kMaxDepth (which also stops a collection holding itself).
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFTypeRef propertyList);

// The value of an XML property list, owned by the caller, or null when it does not parse;
// then *errorString (when given) receives a new string with the reason, owned by the caller.
CFTypeRef CFPropertyListCreateFromXMLData(
    CFAllocatorRef allocator, CFDataRef xmlData, CFOptionFlags mutabilityOption, CFStringRef* errorString);

namespace plist {

constexpr int kMaxDepth = 512;

// The writer without the copy into a data object.
std::optional<std::string> writeXML(CFTypeRef propertyList);

// The same text handed to sink in pieces as it is made. False when the value cannot be
// written or the sink returns false; the sink may by then have had part of the text.
using XMLSink = std::function<bool(std::string_view piece)>;
bool writeXML(CFTypeRef propertyList, const XMLSink& sink);

// The reader over a buffer the parser may modify (it decodes in place, so nothing is copied).
// On failure returns null and, when error is given, stores the reason there.
CFTypeRef parseXMLInPlace(char* bytes, std::size_t size, CFOptionFlags mutabilityOption, std::string* error);
CFTypeRef parseXML(std::string_view bytes, CFOptionFlags mutabilityOption, std::string* error);

// A date as the format writes it ("2001-01-01T00:00:00Z", whole seconds, rounded down);
// nothing for a year outside 0000-9999.
std::optional<std::string> formatDate(double absoluteTime);

} // namespace plist
