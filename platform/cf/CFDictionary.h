#pragma once
// Hashed key/value collections. Keys and values are pointers whose ownership and equality
// come from the callback records given at creation (kept as the dictionary's own copy):
// kCFTypeDictionaryKeyCallBacks / kCFTypeDictionaryValueCallBacks hold CF values, retained
// while stored, hashed with CFHash and compared with CFEqual; a null record, or one without
// callbacks, holds plain pointers hashed and compared by identity.
//
// Entries keep the order in which their keys were first added, so GetKeysAndValues and
// ApplyFunction list them deterministically and in the same order. Replacing a value keeps
// its key's place; removing a key and adding it again moves it to the end.

#include "platform/cf/CFBase.h"

using CFDictionaryRetainCallBack = const void* (*)(CFAllocatorRef allocator, const void* value);
using CFDictionaryReleaseCallBack = void (*)(CFAllocatorRef allocator, const void* value);
using CFDictionaryCopyDescriptionCallBack = CFStringRef (*)(const void* value);
using CFDictionaryEqualCallBack = Boolean (*)(const void* a, const void* b);
using CFDictionaryHashCallBack = CFHashCode (*)(const void* value);

struct CFDictionaryKeyCallBacks {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
};

struct CFDictionaryValueCallBacks {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
};

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
// Keys are CF strings stored as immutable copies, so a mutable key changed later by its
// owner cannot disturb the table.
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

using CFDictionaryApplierFunction = void (*)(const void* key, const void* value, void* context);

struct CFOpaqueDictionary;
using CFDictionaryRef = const CFOpaqueDictionary*;
using CFMutableDictionaryRef = CFOpaqueDictionary*;

CFTypeID CFDictionaryGetTypeID();

// Immutable dictionaries. A key given twice keeps the later value.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
    CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
    const CFDictionaryValueCallBacks* valueCallBacks);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef dictionary);
// Mutable dictionaries; capacity is a size hint (0 = no limit). Copies keep the source's
// callbacks and order.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
    const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(
    CFAllocatorRef allocator, CFIndex capacity, CFDictionaryRef dictionary);
Boolean CFDictionaryIsMutable(CFDictionaryRef dictionary);
// A dictionary of CF keys and values with the kCFType callbacks that takes over the caller's
// reference to each key and value rather than adding one: for builders that made them. A
// key given twice keeps the later value; the references it replaces are released.
CFDictionaryRef CFDictionaryCreateAdopting(
    const void** keys, const void** values, CFIndex count, CFMutability mutability);

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
// The value (borrowed) or null when the key is absent.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key, const void** value);
Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key);
Boolean CFDictionaryContainsValue(CFDictionaryRef dictionary, const void* value);
// Fills keys[i] / values[i] (either may be null) in entry order.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys, const void** values);
// Visits the entries in order. The applier may change the dictionary: removed entries are
// not visited, entries added meanwhile are not visited in this pass.
void CFDictionaryApplyFunction(
    CFDictionaryRef dictionary, CFDictionaryApplierFunction applier, void* context);

// Writes; refused (message, dictionary unchanged) on an immutable dictionary.
// Add: only when the key is absent. Replace: only when present. Set: either way.
void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
void CFDictionaryReplaceValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dictionary);
