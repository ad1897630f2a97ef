#pragma once
// The value layer's foundation: reference-counted, typed values with CF-style names so the
// framework above can call them as it would call Core Foundation.
//
// Every value starts with a count of one, owned by whoever created it (Create/Copy), and is
// freed by the CFRelease that takes the count to zero. Counts are atomic, so a value may be
// retained and released from several threads; mutating one value from several threads at once
// still needs the callers' own coordination. Shared singletons (booleans, null, interned
// strings) ignore retain and release.
//
// Misuse (a null value, an index out of range, a write to an immutable value) never crashes:
// the call is refused and one line naming the function is written to standard error.

#include <cstdint>

using Boolean = unsigned char;
using UInt8 = std::uint8_t;
using UniChar = std::uint16_t;
using StringPtr = unsigned char*;
using ConstStringPtr = const unsigned char*;

using CFIndex = std::int64_t;
using CFTypeID = std::uint64_t;
using CFHashCode = std::uint64_t;
using CFOptionFlags = std::uint64_t;

constexpr CFIndex kCFNotFound = -1;

struct CFRange {
    CFIndex location;
    CFIndex length;
};

constexpr CFRange CFRangeMake(CFIndex location, CFIndex length)
{
    return CFRange { location, length };
}

enum CFComparisonResult : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};

// Allocators are accepted for the sake of the call shapes and ignored; nullptr is the default.
struct CFOpaqueAllocator;
using CFAllocatorRef = const CFOpaqueAllocator*;
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

using CFTypeRef = const void*;

// Whether a collection made by one of this layer's own constructors may be changed.
enum class CFMutability { Immutable, Mutable };

struct CFOpaqueString;
using CFStringRef = const CFOpaqueString*;
using CFMutableStringRef = CFOpaqueString*;

struct CFOpaqueNull;
using CFNullRef = const CFOpaqueNull*;
extern const CFNullRef kCFNull;

// Type identifiers, one per kind. Stable within a build; compare them, don't store them.
CFTypeID CFNullGetTypeID();

// Adds an owner; returns its argument. A null value is refused (message, returns null).
CFTypeRef CFRetain(CFTypeRef value);
// Gives up one owner; the last release frees the value. A null value is refused.
void CFRelease(CFTypeRef value);
// Add or give up count owners (count >= 1) in one step: for a holder that hands out many
// references to one value, one at a time, without a counter operation for each.
CFTypeRef CFRetainMultiple(CFTypeRef value, CFIndex count);
void CFReleaseMultiple(CFTypeRef value, CFIndex count);
// The number of owners; shared singletons report a large fixed number.
CFIndex CFGetRetainCount(CFTypeRef value);

CFTypeID CFGetTypeID(CFTypeRef value);

// Equality by value within a kind: strings by their UTF-16 units, numbers by numeric value
// across number types, collections element by element. Values of different kinds are unequal.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
// Equal values hash equally (a float number holding 2.0 hashes as the integer 2).
CFHashCode CFHash(CFTypeRef value);

// A readable, multi-line description of the value and everything inside it. Caller releases.
CFStringRef CFCopyDescription(CFTypeRef value);
// The description, then a line feed, on standard error. A string shows its own text.
void CFShow(CFTypeRef value);
