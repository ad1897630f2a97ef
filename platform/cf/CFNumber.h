#pragma once
// Numbers (an integer from INT64_MIN to UINT64_MAX, or a floating value) and the two
// shared booleans.

#include "platform/cf/CFBase.h"

enum CFNumberType : CFIndex {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
    kCFNumberNSIntegerType = 15,
    kCFNumberCGFloatType = 16,
    kCFNumberMaxType = 16,
    // This layer's own: an unsigned 64-bit integer, the only way to reach values past
    // INT64_MAX (which other writers put in property lists) without rounding them.
    kCFNumberUInt64Type = 17,
};

struct CFOpaqueNumber;
using CFNumberRef = const CFOpaqueNumber*;

struct CFOpaqueBoolean;
using CFBooleanRef = const CFOpaqueBoolean*;

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

CFTypeID CFNumberGetTypeID();
CFTypeID CFBooleanGetTypeID();

Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Reads a value of theType from valuePtr. Null for an unknown type or a null pointer.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
// The storage type: one of SInt8..Float64 (a C-type alias reports the fixed-width type of its
// size), or UInt64 for an integer past INT64_MAX; an unsigned value that fits reports SInt64.
CFNumberType CFNumberGetType(CFNumberRef number);
CFIndex CFNumberGetByteSize(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);
// Writes the value converted to theType and reports whether the conversion was exact.
// A lost fraction or an out-of-range value gives false but still writes: floating values
// truncate toward zero and saturate at the target's limits, wider integers keep their low
// bits. 2.0 read as an integer is 2 and true; 1.5 is 1 and false; UINT64_MAX read as SInt64
// is false, read as UInt64 true; -1 read as UInt64 is false.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void* context);
