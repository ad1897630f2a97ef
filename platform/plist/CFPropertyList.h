#pragma once
// Property lists over the CF value layer, in both published forms: XML (plist 1.0) and the
// binary form ("bplist00"). Reading takes either; the XML writer is what archives are saved
// with, the binary writer serves conversions.
//
// The XML writer sorts dictionary keys by their UTF-8 bytes and indents with tabs, so saving
// the same value twice gives the same bytes. Reals are written in the shortest form that
// reads back as the same value: a 32-bit float number as the same float (also when the
// double read back is narrowed to a float), any other as the same double.
//
// The XML reader takes well-formed XML 1.0 in UTF-8, UTF-16 or ISO-8859-1 and what the
// common writers produce (64-bit and unsigned 64-bit integers, hexadecimal integers, dates,
// the empty element forms, CDATA, comments anywhere). It refuses everything else with a
// reason and the line and column: text outside the root, a misplaced XML declaration,
// characters XML does not allow, a key without a value or a value without a key, unknown
// elements, bad numbers, dates or base64, a DOCTYPE that declares entities, and nesting
// deeper than kMaxDepth. One exception to XML 1.0: character references to control
// characters (&#1; and the like) are read, because that is the only way the XML form can
// hold them and this writer writes them so. Neither direction recurses, so hostile depth
// cannot exhaust the stack. A file cut short is refused as "unexpected end of file" at the
// place it ends.
//
// The binary reader keeps values that several references name shared, and refuses a file
// whose references would stand for a tree far larger than the file (more than 32 values,
// or 32 bytes of strings and data, per byte of the file, plus a fixed allowance), so that
// nothing written from what it reads can grow without bound.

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

// The value of a property list in either form, owned by the caller, or null when it does
// not parse; then *errorString (when given) receives a new string with the reason, owned by
// the caller.
CFTypeRef CFPropertyListCreateFromXMLData(
    CFAllocatorRef allocator, CFDataRef xmlData, CFOptionFlags mutabilityOption, CFStringRef* errorString);

namespace plist {

constexpr int kMaxDepth = 512;

// Where and why a parse failed, or where a warning points. Lines and columns count from 1;
// columns count characters. Binary input has no lines: there offset is the byte offset.
struct Diagnostic {
    std::string reason;
    std::size_t offset = 0;
    std::size_t line = 0;
    std::size_t column = 0;
    bool binary = false;
};

struct ReadOptions {
    CFOptionFlags mutability = kCFPropertyListImmutable;
    // Called for each key that repeats one earlier in the same dictionary (the later value
    // is kept), with the repeated key's position and "duplicate key \"...\"" as the reason.
    std::function<void(const Diagnostic&)> duplicateKey;
    // The bytes are the reader's to spoil: the XML reader gives the pages it has read well
    // past back to the system as it goes (they read as zeros afterwards), so a large file
    // costs its tree and not its size twice. For a buffer of its own that nothing reads again.
    bool releaseReadPages = false;
};

// True when bytes hold the binary form.
bool isBinary(std::string_view bytes);

// Reads either form. On failure returns null and, when error is given, fills it.
CFTypeRef parse(std::string_view bytes, const ReadOptions& options, Diagnostic* error);

// The XML writer without the copy into a data object.
std::optional<std::string> writeXML(CFTypeRef propertyList);

// The same text handed to sink in pieces as it is made. False when the value cannot be
// written or the sink returns false; the sink may by then have had part of the text.
using XMLSink = std::function<bool(std::string_view piece)>;
bool writeXML(CFTypeRef propertyList, const XMLSink& sink);

// The binary form: every distinct value stored once, references and offsets as wide as the
// file needs. Nothing for what the XML writer refuses too.
std::optional<std::string> writeBinary(CFTypeRef propertyList);

// The reader of either form with only a reason on failure.
CFTypeRef parseXML(std::string_view bytes, CFOptionFlags mutabilityOption, std::string* error);

// A date as the format writes it ("2001-01-01T00:00:00Z", whole seconds, rounded down);
// nothing for a year outside 0000-9999.
std::optional<std::string> formatDate(double absoluteTime);

} // namespace plist
