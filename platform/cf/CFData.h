#pragma once
// Byte buffers, immutable or mutable.

#include "platform/cf/CFBase.h"

struct CFOpaqueData;
using CFDataRef = const CFOpaqueData*;
using CFMutableDataRef = CFOpaqueData*;

CFTypeID CFDataGetTypeID();

// Copies count bytes (bytes may be null when count is 0).
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex count);
CFDataRef CFDataCreateCopy(CFAllocatorRef allocator, CFDataRef data);
// capacity is a hint (0 = no limit).
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity, CFDataRef data);
Boolean CFDataIsMutable(CFDataRef data);

CFIndex CFDataGetLength(CFDataRef data);
// Never null for a valid data object, even when it is empty.
const UInt8* CFDataGetBytePtr(CFDataRef data);
// Null (with a message) for an immutable data object.
UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data);
// Copies the bytes of range; refused (message, buffer untouched) when range is not inside the data.
void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer);

// Writes; refused (message, data unchanged) on immutable data. New bytes from SetLength are 0.
void CFDataSetLength(CFMutableDataRef data, CFIndex length);
void CFDataIncreaseLength(CFMutableDataRef data, CFIndex extraLength);
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex count);
