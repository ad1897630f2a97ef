/*
 * Maps string keys to CF values, raw memory blocks or framework objects over a CF mutable
 * dictionary. The options given at creation are turned into value callbacks that decide who
 * copies, retains and frees each value, and a registry keyed by the CF dictionary remembers them.
 * Typed stores, most typed reads, copying and enumeration consult that registry before they treat
 * a value as a CF object, so a dictionary with options must be entered when made and removed
 * before its release. Enumeration walks key and value arrays captured at its first step.
 */
#include "collections/TDictionary.h"

#include "base/StringUtilities.h"
#include "base/ToolboxAll.h"
#include "collections/TTypeArray.h"
#include "platform/cf/CFRef.h"
#include "platform/memory/Memory.h"
#include "runtime/TypedValues.h"

#include <unordered_map>
#include <vector>

namespace {

// The stored pointer must be a TObject pointer itself: a cast from void cannot adjust the address
// of a derived object whose TObject part lies elsewhere.
TObject* objectOf(const void* value)
{
    return static_cast<TObject*>(const_cast<void*>(value));
}

// Dictionaries made with options, by the options they were made with. Their values are
// pointer blocks or framework objects, not CF values, so the typed reads must not ask them
// for a CF type. Some of them own blocks that were stored, not copied: a plain copy of one
// would leave two dictionaries disposing of the same blocks, so copies of those get blocks
// of their own. Copies are entered too, with the same options.
std::unordered_map<CFDictionaryRef, TDictionaryOptions>& optionDictionaries()
{
    // Allocated once and never destroyed, so the registry can still be used by dictionaries
    // released while static objects are being torn down at exit.
    static auto* s_dictionaries = new std::unordered_map<CFDictionaryRef, TDictionaryOptions>;
    return *s_dictionaries;
}

// True when the dictionary frees blocks that it took over without copying. Empty options qualify,
// since the default release callback frees the block and there is no retain callback. Copied
// values do not, because the retain callback gives each dictionary its own block.
bool ownsStoredBlocks(TDictionaryOptions options)
{
    CFDictionaryValueCallBacks callbacks = ValueCallBacksForOptions(options);
    return callbacks.release == ReleasePointerCallback && callbacks.retain != RetainPointerCopyCallback;
}

// Only dictionaries made with options, and their copies, are in the registry; any other
// dictionary, or null, counts as holding CF values.
bool holdsCFValues(CFDictionaryRef dict)
{
    return !dict || !optionDictionaries().count(dict);
}

// Typed reads: a value that is not a CF value reads as a present value of another type.
Str255 stringOf(CFDictionaryRef dict, CFTypeRef value)
{
    return holdsCFValues(dict) ? TypedStringOf(value) : Str255();
}

std::int32_t integerOf(CFDictionaryRef dict, CFTypeRef value)
{
    // Keeps the two cases apart for values that have no CF type: a present value reads as 0, a
    // missing one as -1.
    if (!holdsCFValues(dict))
        return value ? 0 : -1;
    return TypedIntegerOf(value);
}

bool dataOf(CFDictionaryRef dict, CFTypeRef value, void* dest)
{
    return holdsCFValues(dict) && TypedDataOf(value, dest);
}

CFMutableDictionaryRef createForOptions(std::uint32_t capacity, TDictionaryOptions options)
{
    CFDictionaryValueCallBacks callbacks = ValueCallBacksForOptions(options);
    // Keys are CF values whatever the options say; only the treatment of values varies. CF copies
    // the callback structure, so the local one may go out of scope.
    CFMutableDictionaryRef dict
        = CFDictionaryCreateMutable(nullptr, capacity, &kCFTypeDictionaryKeyCallBacks, &callbacks);
    if (dict)
        optionDictionaries()[dict] = options;
    return dict;
}

// Chooses among four cases: no source gives an empty dictionary of CF values; an unregistered
// source gets a plain CF copy; a registered one whose callbacks can share or duplicate values gets
// a plain copy that is registered too; one that owns stored blocks is rebuilt with new blocks. The
// caller owns the result.
CFMutableDictionaryRef copyDictionary(CFDictionaryRef source)
{
    if (!source)
        return CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    auto entry = optionDictionaries().find(source);
    if (entry == optionDictionaries().end())
        return CFDictionaryCreateMutableCopy(nullptr, 0, source);
    TDictionaryOptions options = entry->second;
    // The plain copy runs the source's retain callback on each value, which retains objects,
    // duplicates blocks or passes unowned pointers through. Duplicating blocks by hand here as
    // well would leave the first duplicate without an owner.
    if (!ownsStoredBlocks(options)) {
        CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, source);
        if (copy)
            optionDictionaries()[copy] = options;
        return copy;
    }

    CFMutableDictionaryRef copy = createForOptions(0, options);
    CFIndex count = CFDictionaryGetCount(source);
    std::vector<const void*> keys(count), values(count);
    CFDictionaryGetKeysAndValues(source, keys.data(), values.data());
    for (CFIndex i = 0; i < count; ++i) {
        const void* value = values[i];
        // A 16-byte block gets a new 16-byte block with the same contents, which the copy will
        // free itself. A negative size means the value is not a pointer block, and the pointer is
        // stored unchanged.
        if (std::int32_t size = GetPtrSize(value); size >= 0) {
            Ptr block = NewPtr(static_cast<std::uint32_t>(size));
            BlockMove(value, block, size);
            value = block;
        }
        CFDictionaryAddValue(copy, keys[i], value);
    }
    return copy;
}

TDictionary* newDictionary(TDictionary::DictionaryClass cls)
{
    return static_cast<TDictionary*>((cls ? cls : TDictionary::Class())->NewInstance());
}

void releaseDictionary(CFMutableDictionaryRef& dict)
{
    // The entry goes before the release because the registry is keyed by address: a later
    // dictionary of CF values at the same address would otherwise be taken for one made with
    // options.
    if (dict)
        optionDictionaries().erase(dict);
    ReleaseCFObject(dict);
}

} // namespace

// --- Value callbacks ----------------------------------------------------------------------

const void* RetainPointerCallback(CFAllocatorRef, const void* value)
{
    // Hands the block over as it is, so with the default release callback the dictionary frees the
    // caller's block, and the caller must not dispose of it.
    return value;
}

const void* RetainPointerCopyCallback(CFAllocatorRef, const void* value)
{
    if (!value)
        return nullptr;
    // A negative size marks a pointer that is not a block, so its length is unknown and nothing
    // can be copied. The key is still stored with a nil value: GetValue then answers as for a
    // missing key, while ContainsKey tells the two apart.
    std::int32_t size = GetPtrSize(value);
    if (size < 0) {
        WriteLine("Warning: TDictionary can copy only pointer blocks; the value is stored as nil.");
        return nullptr;
    }
    Ptr block = NewPtr(static_cast<std::uint32_t>(size));
    BlockMove(value, block, size);
    return block;
}

const void* RetainObjectCallback(CFAllocatorRef, const void* value)
{
    if (value)
        objectOf(value)->Retain();
    return value;
}

const void* RetainObjectCopyCallback(CFAllocatorRef, const void* value)
{
    // The reference returned by Copy belongs to the dictionary and is given up later by
    // ReleaseObjectCallback; the caller keeps its own object.
    return value ? objectOf(value)->Copy() : nullptr;
}

void ReleasePointerCallback(CFAllocatorRef, const void* value)
{
    // Nil can arrive here, since RetainPointerCopyCallback stores it for values it cannot copy.
    if (value)
        DisposePtr(static_cast<Ptr>(const_cast<void*>(value)));
}

void ReleaseObjectCallback(CFAllocatorRef, const void* value)
{
    if (value)
        objectOf(value)->Release();
}

CFDictionaryValueCallBacks ValueCallBacksForOptions(TDictionaryOptions options)
{
    // The tests run from general to specific and later ones overwrite earlier ones, so their order
    // matters. Copy and object values together end with RetainObjectCopyCallback and
    // ReleaseObjectCallback; adding the unowned option replaces both, leaving a retain that passes
    // the pointer through and no release.
    CFDictionaryValueCallBacks callbacks = { 0, nullptr, ReleasePointerCallback, nullptr, nullptr };
    if (options.Contains(kDictionaryPointerValues))
        callbacks.retain = RetainPointerCallback;
    if (options.Contains(kDictionaryCopyValues))
        callbacks.retain = RetainPointerCopyCallback;
    if (options.Contains(kDictionaryObjectValues)) {
        callbacks.retain
            = options.Contains(kDictionaryCopyValues) ? RetainObjectCopyCallback : RetainObjectCallback;
        callbacks.release = ReleaseObjectCallback;
    }
    if (options.Contains(kDictionaryDontRelease))
        callbacks.release = nullptr;
    if (options.Contains(kDictionaryUnownedValues)) {
        callbacks.retain = RetainPointerCallback;
        callbacks.release = nullptr;
    }
    return callbacks;
}

// --- Construction and destruction ---------------------------------------------------------

TDictionary* TDictionary::CreateFromSource(CFDictionaryRef source, DictionaryClass cls)
{
    auto* dict = newDictionary(cls);
    // The dictionary is in place before Initialize runs, so an override of Initialize can already
    // use it. The same order holds in the other two creators.
    dict->dictRef = copyDictionary(source);
    dict->ownsDict = true;
    dict->Initialize();
    return dict;
}

TDictionary* TDictionary::CreateMutable(DictionaryClass cls)
{
    auto* dict = newDictionary(cls);
    dict->dictRef = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    dict->ownsDict = true;
    dict->Initialize();
    return dict;
}

TDictionary* TDictionary::Create(std::uint32_t capacity, TDictionaryOptions options, DictionaryClass cls)
{
    auto* dict = newDictionary(cls);
    // The registry entry made here, not the options field, is what the typed access and copying
    // code in these methods consults.
    dict->dictRef = createForOptions(capacity, options);
    dict->options = options;
    dict->ownsDict = true;
    dict->Initialize();
    return dict;
}

void TDictionary::CopyInstanceVariables(TObject* source)
{
    // A source of another class gives an empty dictionary of CF values. Otherwise copyDictionary
    // carries the source's options over in the registry, so typed access treats the copy like the
    // source.
    auto* other = dynamic_cast<TDictionary*>(source);
    if (ownsDict)
        releaseDictionary(dictRef);
    dictRef = copyDictionary(other ? other->dictRef : nullptr);
    ownsDict = true;
}

void TDictionary::Deallocate()
{
    // The enumeration arrays are released first; for values that are not CF values they hold bare
    // pointers into the dictionary's contents.
    ReleaseObject(enumKeys);
    ReleaseObject(enumValues);
    enumIndex = 0;
    if (ownsDict)
        releaseDictionary(dictRef);
    else
        dictRef = nullptr;
    Inherited::Deallocate();
}

// --- Typed setters ------------------------------------------------------------------------

// Typed values are CF values: a dictionary made with options would hand them to its
// pointer or object callbacks, so it refuses them aloud.
void TDictionary::StoreTyped(const Str255& key, CFTypeRef value, TypedStore store)
{
    if (!holdsCFValues(dictRef)) {
        WriteLine("Warning: TDictionary made with options cannot store the typed value " + key.str() + ".");
        return;
    }
    // Set replaces the value of an existing key, while Add leaves an existing key and its value
    // untouched.
    if (store == TypedStore::Set)
        SetValue(key, value);
    else
        AddValue(key, value);
}

void TDictionary::AddKey(const Str255& key)
{
    // The null object makes the key present without a real value: ContainsKey becomes true, and a
    // key that already has a value keeps it.
    StoreTyped(key, kCFNull, TypedStore::Add);
}

void TDictionary::SetBooleanValue(const Str255& key, bool value)
{
    StoreTyped(key, TypedBooleanValue(value), TypedStore::Set);
}

void TDictionary::SetStringValue(const Str255& key, const Str255& value)
{
    StoreTyped(key, CFStr(value), TypedStore::Set);
}

void TDictionary::SetIntegerValue(const Str255& key, std::int32_t value)
{
    // The CFRef gives up the creation reference on return; a dictionary with CF value callbacks
    // has retained the number for itself by then. The data setters and the Add forms work the same
    // way.
    CFRef<CFNumberRef> number(TypedCreateInteger(value));
    StoreTyped(key, number.get(), TypedStore::Set);
}

void TDictionary::SetDataValue(const Str255& key, std::uint32_t length, const void* bytes)
{
    CFRef<CFDataRef> data(TypedCreateData(length, bytes));
    StoreTyped(key, data.get(), TypedStore::Set);
}

void TDictionary::AddBooleanValue(const Str255& key, bool value)
{
    StoreTyped(key, TypedBooleanValue(value), TypedStore::Add);
}

void TDictionary::AddStringValue(const Str255& key, const Str255& value)
{
    StoreTyped(key, CFStr(value), TypedStore::Add);
}

void TDictionary::AddIntegerValue(const Str255& key, std::int32_t value)
{
    CFRef<CFNumberRef> number(TypedCreateInteger(value));
    StoreTyped(key, number.get(), TypedStore::Add);
}

void TDictionary::AddDataValue(const Str255& key, std::uint32_t length, const void* bytes)
{
    CFRef<CFDataRef> data(TypedCreateData(length, bytes));
    StoreTyped(key, data.get(), TypedStore::Add);
}

// --- Typed getters ------------------------------------------------------------------------

bool TDictionary::GetBooleanValue(const Str255& key)
{
    return GetBooleanValue(CFStr(key));
}

Str255 TDictionary::GetStringValue(const Str255& key)
{
    return GetStringValue(CFStr(key));
}

std::int32_t TDictionary::GetIntegerValue(const Str255& key)
{
    return GetIntegerValue(CFStr(key));
}

bool TDictionary::GetDataValue(const Str255& key, void* dest)
{
    return GetDataValue(CFStr(key), dest);
}

bool TDictionary::GetBooleanValue(CFStringRef key)
{
    // The cast selects the overload that takes a CF key, so the key is not turned into a Pascal
    // string and back.
    return TypedBooleanOf(GetValue(static_cast<CFTypeRef>(key)));
}

Str255 TDictionary::GetStringValue(CFStringRef key)
{
    return stringOf(dictRef, GetValue(static_cast<CFTypeRef>(key)));
}

std::int32_t TDictionary::GetIntegerValue(CFStringRef key)
{
    return integerOf(dictRef, GetValue(static_cast<CFTypeRef>(key)));
}

bool TDictionary::GetDataValue(CFStringRef key, void* dest)
{
    return dataOf(dictRef, GetValue(static_cast<CFTypeRef>(key)), dest);
}

// --- Untyped access -----------------------------------------------------------------------

const void* TDictionary::GetValue(const Str255& key)
{
    return dictRef ? CFDictionaryGetValue(dictRef, CFStr(key)) : nullptr;
}

bool TDictionary::GetValueIfPresent(const Str255& key, const void*& value)
{
    // Unlike GetValue, this separates a missing key from one stored with nil. When the result is
    // false, value keeps what the caller put in it.
    return dictRef && CFDictionaryGetValueIfPresent(dictRef, CFStr(key), &value);
}

const void* TDictionary::GetValue(CFTypeRef key)
{
    return dictRef && key ? CFDictionaryGetValue(dictRef, key) : nullptr;
}

bool TDictionary::GetValueIfPresent(CFTypeRef key, const void*& value)
{
    return dictRef && key && CFDictionaryGetValueIfPresent(dictRef, key, &value);
}

void TDictionary::SetValue(CFTypeRef key, CFTypeRef value)
{
    // The writes, unlike the reads, do not test dictRef, so a dictionary must be set. The value
    // goes straight to the value callbacks, and must be of the kind the options call for.
    CFDictionarySetValue(dictRef, key, value);
}

void TDictionary::SetValue(const Str255& key, const void* value)
{
    CFDictionarySetValue(dictRef, CFStr(key), value);
}

void TDictionary::AddValue(const Str255& key, const void* value)
{
    // Nothing is stored under a key that already exists, and the retain callback does not run, so
    // a block offered in that case still belongs to the caller.
    CFDictionaryAddValue(dictRef, CFStr(key), value);
}

void TDictionary::AddValue(CFTypeRef key, CFTypeRef value)
{
    CFDictionaryAddValue(dictRef, key, value);
}

void TDictionary::Remove(const Str255& key)
{
    CFDictionaryRemoveValue(dictRef, CFStr(key));
}

void TDictionary::RemoveAll()
{
    CFDictionaryRemoveAllValues(dictRef);
}

bool TDictionary::ContainsKey(const Str255& key)
{
    return dictRef && CFDictionaryContainsKey(dictRef, CFStr(key));
}

CFDictionaryRef TDictionary::CFType()
{
    return dictRef;
}

std::int32_t TDictionary::Count()
{
    return dictRef ? static_cast<std::int32_t>(CFDictionaryGetCount(dictRef)) : 0;
}

void TDictionary::Show()
{
    if (dictRef)
        CFShow(dictRef);
}

// --- Nested paths -------------------------------------------------------------------------

CFTypeRef TDictionary::GetNestedValue(const Str255& path)
{
    // Walks a path such as "a/b/2": "a" and "b" are looked up as keys, and if "b" holds a list,
    // "2" picks its third element. Without pieces, or in an empty dictionary, the whole path is
    // tried as one key.
    CFRef<CFMutableArrayRef> pieces(ExplodeString(path, '/'));
    if (!pieces || Count() == 0)
        return GetValue(path);

    CFTypeRef container = dictRef;
    CFTypeRef result = nullptr;
    CFIndex count = CFArrayGetCount(pieces.get());
    for (CFIndex i = 0; i < count; ++i) {
        auto piece = static_cast<CFStringRef>(CFArrayGetValueAtIndex(pieces.get(), i));
        CFTypeRef value = nullptr;
        if (CFGetTypeID(container) == CFArrayGetTypeID()) {
            auto array = static_cast<CFArrayRef>(container);
            Str255 text = CFStringToPascal(piece);
            // Text that is not a number becomes -1, so it fails the same range test as an index
            // past the end and stops the walk with the result held so far.
            std::int32_t index = StringIsNumber(text) ? StrN(text) : -1;
            if (index < 0 || index >= CFArrayGetCount(array))
                break;
            value = CFArrayGetValueAtIndex(array, index);
            if (!value)
                break;
        } else {
            auto dict = static_cast<CFDictionaryRef>(container);
            // A key missing from a dictionary is passed over, and the next piece is looked up in
            // the same container.
            if (!CFDictionaryGetValueIfPresent(dict, piece, &value))
                continue;
            if (!value)
                break;
        }
        // The last piece gives the result whatever its type. Before that, a dictionary or list
        // becomes the next container, while another kind of value is kept as the result and the
        // container stays the same.
        if (i == count - 1)
            result = value;
        else if (CFGetTypeID(value) == CFDictionaryGetTypeID() || CFGetTypeID(value) == CFArrayGetTypeID())
            container = value;
        else
            result = value;
    }
    return result;
}

// --- Enumeration --------------------------------------------------------------------------

bool TDictionary::Enumerate()
{
    return Enumerate(TTypeArray::Class());
}

bool TDictionary::Enumerate(TArrayClass arrayClass)
{
    if (Count() == 0)
        return false;
    // Index 0 means no enumeration is under way, so keys and values are captured here once. Both
    // come from walks over the same unchanged dictionary, which keeps them paired by position. The
    // class passed on later calls has no effect until the next start.
    if (enumIndex == 0) {
        ReleaseObject(enumKeys);
        ReleaseObject(enumValues);
        enumKeys = CopyKeys(arrayClass);
        enumValues = CopyValues(arrayClass);
        enumIndex = 1;
    } else {
        ++enumIndex;
    }
    // The end is tested against the dictionary's present count, not the captured arrays. With two
    // entries, indexes 1 and 2 return true; 3 releases the arrays, resets the index and returns
    // false.
    if (enumIndex > static_cast<std::uint32_t>(Count())) {
        ResetEnumeration();
        return false;
    }
    return true;
}

void TDictionary::ResetEnumeration()
{
    ReleaseObject(enumKeys);
    ReleaseObject(enumValues);
    enumIndex = 0;
}

std::uint32_t TDictionary::GetEnumerationIndex()
{
    return enumIndex - 1;
}

CFTypeRef TDictionary::GetNextKeyType()
{
    // The index is one-based while the array counts from 0. Outside an enumeration there is no key
    // array and the result is null, as in GetNextValue.
    return enumKeys ? enumKeys->GetValue(static_cast<std::int32_t>(enumIndex) - 1) : nullptr;
}

CFTypeRef TDictionary::GetNextValue()
{
    return enumValues ? enumValues->GetValue(static_cast<std::int32_t>(enumIndex) - 1) : nullptr;
}

Str255 TDictionary::GetNextKey()
{
    return TypedStringOf(GetNextKeyType());
}

bool TDictionary::GetNextBooleanValue()
{
    return TypedBooleanOf(GetNextValue());
}

Str255 TDictionary::GetNextStringValue()
{
    return stringOf(dictRef, GetNextValue());
}

std::int32_t TDictionary::GetNextIntegerValue()
{
    return integerOf(dictRef, GetNextValue());
}

bool TDictionary::GetNextDataValue(void* dest)
{
    return dataOf(dictRef, GetNextValue(), dest);
}

// --- Whole-dictionary operations ----------------------------------------------------------

namespace {

enum class Half { Keys, Values };

TArray* copyHalf(CFDictionaryRef dict, TArrayClass arrayClass, Half half)
{
    TArray* array = (arrayClass ? arrayClass : TTypeArray::Class())->Create();
    if (!dict)
        return array;
    // Values that are not CF values go into a plain-pointer array of the same class: the
    // CF callbacks of a typed array would retain them as CF values. Nil values are kept
    // so that keys and values stay paired.
    bool plain = half == Half::Values && !holdsCFValues(dict);
    if (plain) {
        if (array->OwnsArray)
            ReleaseCFObject(array->ArrayRef);
        // An array without callbacks neither retains nor releases, so its pointers stay valid only
        // while the dictionary keeps the values.
        array->ArrayRef = CFArrayCreateMutable(nullptr, 0, nullptr);
        array->OwnsArray = true;
    }
    // The function passed to CF cannot capture variables, so what it needs travels through the
    // context pointer. The structure may live on the stack because the walk ends before this
    // function returns.
    struct Context {
        TArray* array;
        Half half;
        bool plain;
    } context { array, half, plain };
    CFDictionaryApplyFunction(
        dict,
        [](const void* key, const void* value, void* c) {
            auto* ctx = static_cast<Context*>(c);
            // The plain case appends to the CF array directly because AppendValue would drop a nil
            // value and shift every later value away from its key.
            if (ctx->plain)
                CFArrayAppendValue(ctx->array->ArrayRef, value);
            else
                ctx->array->AppendValue(ctx->half == Half::Keys ? key : value);
        },
        &context);
    return array;
}

} // namespace

TArray* TDictionary::CopyKeys(TArrayClass arrayClass)
{
    return copyHalf(dictRef, arrayClass, Half::Keys);
}

TArray* TDictionary::CopyValues(TArrayClass arrayClass)
{
    return copyHalf(dictRef, arrayClass, Half::Values);
}

void TDictionary::ApplyFunction()
{
    if (!dictRef)
        return;
    // Calls the virtual ApplierFunction once per entry, with the key as a Pascal string and the
    // value as stored. An override must not add or remove entries, since CF does not allow the
    // dictionary to change during the walk.
    CFDictionaryApplyFunction(
        dictRef,
        [](const void* key, const void* value, void* self) {
            static_cast<TDictionary*>(self)->ApplierFunction(TypedStringOf(key), value);
        },
        this);
}

void TDictionary::ApplierFunction(const Str255&, CFTypeRef) { }
