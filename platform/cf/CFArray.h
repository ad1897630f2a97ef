#pragma once
// Ordered collections of pointers. What "retain", "release" and "equal" mean for the
// elements is set by the callbacks the array was created with: kCFTypeArrayCallBacks holds
// CF values (retained while stored, compared with CFEqual); a null callbacks pointer, or a
// record without retain, release and equality, holds plain pointers compared by identity.
// The array keeps its own copy of the record.

#include "platform/cf/CFBase.h"

using CFArrayRetainCallBack = const void* (*)(CFAllocatorRef allocator, const void* value);
using CFArrayReleaseCallBack = void (*)(CFAllocatorRef allocator, const void* value);
using CFArrayCopyDescriptionCallBack = CFStringRef (*)(const void* value);
using CFArrayEqualCallBack = Boolean (*)(const void* a, const void* b);

struct CFArrayCallBacks {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    CFArrayCopyDescriptionCallBack copyDescription;
    CFArrayEqualCallBack equal;
};

extern const CFArrayCallBacks kCFTypeArrayCallBacks;

using CFArrayApplierFunction = void (*)(const void* value, void* context);

struct CFOpaqueArray;
using CFArrayRef = const CFOpaqueArray*;
using CFMutableArrayRef = CFOpaqueArray*;

CFTypeID CFArrayGetTypeID();

// Immutable arrays.
CFArrayRef CFArrayCreate(
    CFAllocatorRef allocator, const void** values, CFIndex count, const CFArrayCallBacks* callBacks);
CFArrayRef CFArrayCreateCopy(CFAllocatorRef allocator, CFArrayRef array);
// Mutable arrays; capacity is a hint (0 = no limit). Copies keep the source's callbacks.
CFMutableArrayRef CFArrayCreateMutable(
    CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity, CFArrayRef array);
Boolean CFArrayIsMutable(CFArrayRef array);
// An array of CF values with kCFTypeArrayCallBacks that takes over the caller's reference
// to each value rather than adding one: for builders that made the values themselves.
CFArrayRef CFArrayCreateAdopting(const void** values, CFIndex count, CFMutability mutability);

CFIndex CFArrayGetCount(CFArrayRef array);
// Null (with a message) for an index out of range.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values);
// Searches compare with the array's equality callback, or by identity without one. Ranges
// are clipped to the elements.
Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value);
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value);
CFIndex CFArrayGetCountOfValue(CFArrayRef array, CFRange range, const void* value);
// Visits the elements of range in order. The applier may change the array: elements that
// are gone are not visited, and no element past the original range is.
void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context);

// Writes. Refused (message, array unchanged) on an immutable array or an index outside
// 0..count-1 (0..count for inserting).
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value);
void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
void CFArrayRemoveAllValues(CFMutableArrayRef array);
void CFArrayExchangeValuesAtIndices(CFMutableArrayRef array, CFIndex index1, CFIndex index2);
void CFArrayAppendArray(CFMutableArrayRef array, CFArrayRef other, CFRange otherRange);
