#pragma once
// TArray: a framework object over a CF mutable array. Reads tolerate any index, an
// enumeration cursor lives in the object, and searches by identity sit beside the CF
// array's own equality. TArray is abstract: make arrays as TTypeArray, or from an existing
// CF array with Create(source).

#include "runtime/TObject.h"

#include <cstdint>

// TArray's Create and Show are slots of their own beside TObject's, as if reintroduced: the
// tag gives them a signature of their own, so a call through a TObject reference still
// reaches TObject's Create and Show, and a call through a TArray reference reaches these.
struct TArraySlot { };

class TArray;
using TArrayClass = const TClassOf<TArray>*;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

class TArray : public TObject {
    KILN_CLASS(TArray, TObject)
public:
    // Non-virtual constructor: an instance of cls over a mutable copy of source (same
    // elements, same callbacks). It is not initialised: retain count 0, no property table,
    // so one Release deallocates it. A nil source gives an empty array of CF values.
    static TArray* Create(CFArrayRef source, TArrayClass cls = Class());

    // Abstract here: prints a warning and ends the process.
    virtual void Create(TArraySlot = {});
    virtual const void* GetFirstValue();
    virtual const void* GetLastValue();
    virtual const void* GetValue(std::int32_t index);
    virtual std::int32_t GetIndex(const void* value);
    virtual void AppendValue(const void* value);
    virtual void InsertValue(std::int32_t index, const void* value);
    virtual void ExchangeValues(std::int32_t index1, std::int32_t index2);
    virtual bool ContainsValue(const void* value);
    virtual void AppendArray(TArray* other);
    virtual bool Enumerate(const void*& value);
    virtual bool Enumerate();
    virtual void ResetEnumeration();
    virtual std::uint32_t GetEnumerationIndex();
    virtual CFTypeRef GetNextValue();
    virtual void Remove(std::int32_t index);
    virtual void RemoveAll();
    virtual void RemoveValue(const void* value);
    virtual void RemoveFirst();
    virtual void RemoveLast();
    virtual void ApplyFunction();
    virtual void ApplierFunction(CFTypeRef value);
    virtual CFArrayRef CFType();
    virtual std::int32_t Count();
    virtual std::int32_t Limit();
    virtual CFRange Range();
    // Core Foundation's description of the elements, on standard error.
    virtual void Show(TArraySlot = {});

    void Deallocate() override;
    // A copy gets its own mutable copy of the elements (with the source's callbacks).
    void CopyInstanceVariables(TObject* source) override;

    std::int32_t EnumerationPosition = 0;
    CFMutableArrayRef ArrayRef = nullptr;
    bool OwnsArray = false;
};

#pragma GCC diagnostic pop

// The CF applier behind ApplyFunction: context is the array object.
void ArrayApplierFunction(const void* value, void* context);
