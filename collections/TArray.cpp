/*
 * Keeps an ordered list in a CF mutable array and adds index-checked reads, pointer searches and a
 * resumable enumeration. The reads and the enumeration rest on Count, which gives 0 when there is
 * no array, so an object without one behaves as empty. Appending and inserting ignore null values.
 * The enumeration shares one cursor per object: Enumerate moves it forward, GetNextValue and
 * GetEnumerationIndex look one place behind it, and nested loops over the same object would
 * disturb each other.
 */
#include "collections/TArray.h"

#include <cstdlib>

TArray* TArray::Create(CFArrayRef source, TArrayClass cls)
{
    auto* array = static_cast<TArray*>((cls ? cls : Class())->NewInstance());
    array->ArrayRef = source ? CFArrayCreateMutableCopy(nullptr, 0, source)
                             : CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    array->OwnsArray = true;
    return array;
}

void TArray::Create(TArraySlot)
{
    WriteLine("Warning: Called an abstract TArray constructor.");
    std::exit(0);
}

void TArray::Deallocate()
{
    // An array that is not owned is only forgotten here; its reference belongs to whoever set it.
    if (OwnsArray)
        ReleaseCFObject(ArrayRef);
    else
        ArrayRef = nullptr;
    Inherited::Deallocate();
}

void TArray::CopyInstanceVariables(TObject* source)
{
    // A source that is not a TArray, or that has no array, leaves this object with an empty array
    // of CF values.
    auto* other = dynamic_cast<TArray*>(source);
    if (OwnsArray)
        ReleaseCFObject(ArrayRef);
    ArrayRef = other && other->ArrayRef ? CFArrayCreateMutableCopy(nullptr, 0, other->ArrayRef)
                                        : CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    OwnsArray = true;
}

// --- Reads --------------------------------------------------------------------------------

std::int32_t TArray::Count()
{
    return ArrayRef ? static_cast<std::int32_t>(CFArrayGetCount(ArrayRef)) : 0;
}

std::int32_t TArray::Limit()
{
    return Count() - 1;
}

CFRange TArray::Range()
{
    return CFRangeMake(0, Count());
}

CFArrayRef TArray::CFType()
{
    return ArrayRef;
}

const void* TArray::GetValue(std::int32_t index)
{
    if (index < 0 || index >= Count())
        return nullptr;
    return CFArrayGetValueAtIndex(ArrayRef, index);
}

const void* TArray::GetFirstValue()
{
    return Count() > 0 ? CFArrayGetValueAtIndex(ArrayRef, 0) : nullptr;
}

const void* TArray::GetLastValue()
{
    return Count() > 0 ? CFArrayGetValueAtIndex(ArrayRef, Limit()) : nullptr;
}

// Compares pointers, so an equal string at another address is not found, though ContainsValue can
// find it through the array's equality callback. With duplicates the lowest index is returned.
std::int32_t TArray::GetIndex(const void* value)
{
    for (std::int32_t i = 0; i <= Limit(); ++i) {
        if (GetValue(i) == value)
            return i;
    }
    return -1;
}

bool TArray::ContainsValue(const void* value)
{
    return value && ArrayRef && CFArrayContainsValue(ArrayRef, Range(), value);
}

// --- Writes -------------------------------------------------------------------------------
// Indexes are the caller's to keep in range; the CF array refuses others with a message.

void TArray::AppendValue(const void* value)
{
    if (value && ArrayRef)
        CFArrayAppendValue(ArrayRef, value);
}

void TArray::InsertValue(std::int32_t index, const void* value)
{
    if (value && ArrayRef)
        CFArrayInsertValueAtIndex(ArrayRef, index, value);
}

void TArray::ExchangeValues(std::int32_t index1, std::int32_t index2)
{
    if (ArrayRef)
        CFArrayExchangeValuesAtIndices(ArrayRef, index1, index2);
}

void TArray::AppendArray(TArray* other)
{
    if (other && ArrayRef && other->CFType())
        CFArrayAppendArray(ArrayRef, other->CFType(), other->Range());
}

void TArray::Remove(std::int32_t index)
{
    if (ArrayRef)
        CFArrayRemoveValueAtIndex(ArrayRef, index);
}

void TArray::RemoveAll()
{
    if (ArrayRef)
        CFArrayRemoveAllValues(ArrayRef);
}

void TArray::RemoveValue(const void* value)
{
    for (std::int32_t i = 0; i <= Limit(); ++i) {
        if (GetValue(i) == value) {
            // Removal moves the later elements down, so the loop ends here rather than continue
            // with shifted indexes. Later duplicates stay in the array.
            Remove(i);
            return;
        }
    }
}

void TArray::RemoveFirst()
{
    if (Count() > 0)
        Remove(0);
}

void TArray::RemoveLast()
{
    if (Count() > 0)
        Remove(Count() - 1);
}

// --- Enumeration --------------------------------------------------------------------------

void TArray::ResetEnumeration()
{
    EnumerationPosition = 0;
}

bool TArray::Enumerate()
{
    // With two elements, the calls move the cursor to 1 and 2 and return true; the third reaches
    // 3, resets it to 0 and returns false, ready for another pass.
    ++EnumerationPosition;
    if (Count() < EnumerationPosition) {
        ResetEnumeration();
        return false;
    }
    return true;
}

bool TArray::Enumerate(const void*& value)
{
    // Read before the cursor moves: position 0 gives element 0. On the closing call the position
    // equals Count, so value becomes null.
    value = GetValue(EnumerationPosition);
    return Enumerate();
}

std::uint32_t TArray::GetEnumerationIndex()
{
    return static_cast<std::uint32_t>(EnumerationPosition - 1);
}

CFTypeRef TArray::GetNextValue()
{
    // Before the first Enumerate the index is -1, which GetValue answers with null.
    return GetValue(EnumerationPosition - 1);
}

// --- Hooks --------------------------------------------------------------------------------

void ArrayApplierFunction(const void* value, void* context)
{
    static_cast<TArray*>(context)->ApplierFunction(value);
}

void TArray::ApplyFunction()
{
    if (ArrayRef)
        CFArrayApplyFunction(ArrayRef, Range(), ArrayApplierFunction, this);
}

void TArray::ApplierFunction(CFTypeRef) { }

void TArray::Show(TArraySlot)
{
    if (ArrayRef)
        CFShow(ArrayRef);
}
