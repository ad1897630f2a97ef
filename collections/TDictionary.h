#pragma once
// TDictionary: a framework object over a CF mutable dictionary, with typed access by Str255
// or CF string keys, enumeration over a snapshot of keys and values, and GetNestedValue for
// slash-separated paths through nested dictionaries and arrays.
//
// What a value is follows from the constructor: CF values (CreateMutable, Create(source)),
// or pointer blocks or framework objects (Create(capacity, options)). Dictionaries made
// with options are for the untyped operations only.

#include "collections/TArray.h"
#include "platform/cf/CFDictionary.h"
#include "runtime/TObject.h"

#include <cstdint>
#include <initializer_list>
#include <type_traits>

enum TDictionaryOption : std::uint32_t {
    kDictionaryPointerValues = 0,
    kDictionaryDontRelease = 1,
    kDictionaryCopyValues = 2,
    kDictionaryUnownedValues = 3,
    kDictionaryObjectValues = 4,
};

// A set of TDictionaryOption, one bit per member by ordinal.
struct TDictionaryOptions {
    std::uint32_t bits = 0;

    constexpr TDictionaryOptions() = default;
    constexpr TDictionaryOptions(std::initializer_list<TDictionaryOption> members)
    {
        for (TDictionaryOption member : members)
            bits |= 1U << member;
    }
    constexpr bool Contains(TDictionaryOption member) const { return bits & (1U << member); }
    friend constexpr bool operator==(TDictionaryOptions, TDictionaryOptions) = default;
};

// The value callbacks that Create(capacity, options) chooses among.
const void* RetainPointerCallback(CFAllocatorRef allocator, const void* value);
// A private copy of a pointer block. A value that is not a live pointer block cannot be
// copied: it is reported and stored as nil.
const void* RetainPointerCopyCallback(CFAllocatorRef allocator, const void* value);
const void* RetainObjectCallback(CFAllocatorRef allocator, const void* value);
const void* RetainObjectCopyCallback(CFAllocatorRef allocator, const void* value);
void ReleasePointerCallback(CFAllocatorRef allocator, const void* value);
void ReleaseObjectCallback(CFAllocatorRef allocator, const void* value);

// The record Create(capacity, options) builds; later options override earlier ones.
CFDictionaryValueCallBacks ValueCallBacksForOptions(TDictionaryOptions options);

class TDictionary : public TObject {
    KILN_CLASS(TDictionary, TObject)
public:
    using DictionaryClass = const TClassOf<TDictionary>*;
    using TObject::Create;

    // Constructors: each makes an instance of cls, initialised, owned by the caller.
    // A mutable copy of source, keeping its value callbacks. Copying a dictionary that
    // owns pointer blocks it did not copy gives the copy blocks of its own.
    // (A template so that a literal 0 capacity never reads as a null source.)
    template <class Source>
    requires std::is_convertible_v<Source, CFDictionaryRef> &&(
        !std::is_integral_v<Source>)static TDictionary* Create(Source source, DictionaryClass cls = Class())
    {
        return CreateFromSource(source, cls);
    }
    static TDictionary* CreateMutable(DictionaryClass cls = Class());
    static TDictionary* Create(
        std::uint32_t capacity, TDictionaryOptions options, DictionaryClass cls = Class());

    virtual void AddKey(const Str255& key);
    virtual void SetBooleanValue(const Str255& key, bool value);
    virtual void SetStringValue(const Str255& key, const Str255& value);
    virtual void SetIntegerValue(const Str255& key, std::int32_t value);
    virtual void SetDataValue(const Str255& key, std::uint32_t length, const void* bytes);
    virtual void AddBooleanValue(const Str255& key, bool value);
    virtual void AddStringValue(const Str255& key, const Str255& value);
    virtual void AddIntegerValue(const Str255& key, std::int32_t value);
    virtual void AddDataValue(const Str255& key, std::uint32_t length, const void* bytes);
    virtual bool GetBooleanValue(const Str255& key);
    virtual Str255 GetStringValue(const Str255& key);
    virtual std::int32_t GetIntegerValue(const Str255& key);
    virtual bool GetDataValue(const Str255& key, void* dest);
    virtual bool GetBooleanValue(CFStringRef key);
    virtual Str255 GetStringValue(CFStringRef key);
    virtual std::int32_t GetIntegerValue(CFStringRef key);
    virtual bool GetDataValue(CFStringRef key, void* dest);
    virtual const void* GetValue(const Str255& key);
    virtual bool GetValueIfPresent(const Str255& key, const void*& value);
    virtual const void* GetValue(CFTypeRef key);
    virtual bool GetValueIfPresent(CFTypeRef key, const void*& value);
    virtual CFTypeRef GetNestedValue(const Str255& path);
    virtual void SetValue(CFTypeRef key, CFTypeRef value);
    virtual void SetValue(const Str255& key, const void* value);
    virtual void AddValue(const Str255& key, const void* value);
    virtual void AddValue(CFTypeRef key, CFTypeRef value);
    virtual void Remove(const Str255& key);
    virtual void RemoveAll();
    virtual bool Enumerate();
    virtual bool Enumerate(TArrayClass arrayClass);
    virtual void ResetEnumeration();
    virtual Str255 GetNextKey();
    virtual CFTypeRef GetNextKeyType();
    virtual CFTypeRef GetNextValue();
    virtual std::uint32_t GetEnumerationIndex();
    virtual bool GetNextBooleanValue();
    virtual Str255 GetNextStringValue();
    virtual std::int32_t GetNextIntegerValue();
    virtual bool GetNextDataValue(void* dest);
    virtual void ApplyFunction();
    virtual void ApplierFunction(const Str255& key, CFTypeRef value);
    virtual TArray* CopyKeys(TArrayClass arrayClass);
    virtual TArray* CopyValues(TArrayClass arrayClass);
    virtual bool ContainsKey(const Str255& key);
    virtual CFDictionaryRef CFType();
    virtual std::int32_t Count();

    void Show() override;
    void Deallocate() override;
    void CopyInstanceVariables(TObject* source) override;

    // A text key would otherwise pick the CF key overloads (a C string is a pointer); these
    // send it to the Str255 ones.
    const void* GetValue(const char* key) { return GetValue(Str255(key)); }
    bool GetValueIfPresent(const char* key, const void*& value)
    {
        return GetValueIfPresent(Str255(key), value);
    }
    void SetValue(const char* key, const void* value) { SetValue(Str255(key), value); }
    void AddValue(const char* key, const void* value) { AddValue(Str255(key), value); }

    CFMutableDictionaryRef dictRef = nullptr;
    TDictionaryOptions options;
    bool ownsDict = false;
    TArray* enumKeys = nullptr;
    TArray* enumValues = nullptr;
    std::uint32_t enumIndex = 0;

private:
    enum class TypedStore { Set, Add };
    static TDictionary* CreateFromSource(CFDictionaryRef source, DictionaryClass cls);
    void StoreTyped(const Str255& key, CFTypeRef value, TypedStore store);
};
