/*
 * Turns plain Booleans, strings, integers and byte blocks into CF values on the way into an array
 * and back again on the way out. Readers fetch an element with GetValue and hand it to a typed
 * conversion. Boolean and string writers store their value directly, while integer and data
 * writers go through StoreCreated, which settles who owns the new value.
 */
#include "collections/TTypeArray.h"

#include "base/StringUtilities.h"
#include "runtime/TypedValues.h"

void TTypeArray::Create(TArraySlot)
{
    ArrayRef = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    OwnsArray = true;
    Initialize();
}

bool TTypeArray::GetBooleanValue(std::int32_t index)
{
    return TypedBooleanOf(GetValue(index));
}

Str255 TTypeArray::GetStringValue(std::int32_t index)
{
    return TypedStringOf(GetValue(index));
}

std::int32_t TTypeArray::GetIntegerValue(std::int32_t index)
{
    return TypedIntegerOf(GetValue(index));
}

bool TTypeArray::GetDataValue(std::int32_t index, void* buffer)
{
    return TypedDataOf(GetValue(index), buffer);
}

// The GetNext readers do not advance the enumeration. They read the element just passed, so at
// position 1 they read index 0; step the enumeration first.
bool TTypeArray::GetNextBooleanValue()
{
    return GetBooleanValue(EnumerationPosition - 1);
}

Str255 TTypeArray::GetNextStringValue()
{
    return GetStringValue(EnumerationPosition - 1);
}

std::int32_t TTypeArray::GetNextIntegerValue()
{
    return GetIntegerValue(EnumerationPosition - 1);
}

bool TTypeArray::GetNextDataValue(void* buffer)
{
    return GetDataValue(EnumerationPosition - 1, buffer);
}

void TTypeArray::StoreCreated(CFTypeRef value, std::optional<std::int32_t> index)
{
    // Taken before the store: for an append, the old count is the new element's index.
    std::int32_t at = index.value_or(Count());
    if (index)
        InsertValue(*index, value);
    else
        AppendValue(value);
    // The created value lives on only through the array's own retain. An array made from a
    // CF array of plain pointers stores it without one; take it out again rather than leave
    // a pointer that dangles once our reference goes.
    if (CFGetRetainCount(value) == 1 && GetValue(at) == value) {
        Remove(at);
        WriteLine(
            "Warning: TTypeArray cannot keep a new value in an array that does not retain its elements.");
    }
    // Drops the creator's reference: a retaining array took the count from 1 to 2, and this leaves
    // the array's 1. It must follow the check above, which still reads the value.
    CFRelease(value);
}

void TTypeArray::AppendBooleanValue(bool flag)
{
    AppendValue(TypedBooleanValue(flag));
}

// CFStr's result is not released here, unlike the values passed to StoreCreated.
void TTypeArray::AppendStringValue(const Str255& text)
{
    AppendValue(CFStr(text));
}

void TTypeArray::AppendIntegerValue(std::int32_t value)
{
    StoreCreated(TypedCreateInteger(value), std::nullopt);
}

void TTypeArray::AppendDataValue(std::uint32_t size, const void* data)
{
    StoreCreated(TypedCreateData(size, data), std::nullopt);
}

void TTypeArray::InsertBooleanValue(std::int32_t index, bool flag)
{
    InsertValue(index, TypedBooleanValue(flag));
}

void TTypeArray::InsertStringValue(std::int32_t index, const Str255& text)
{
    InsertValue(index, CFStr(text));
}

void TTypeArray::InsertIntegerValue(std::int32_t index, std::int32_t value)
{
    StoreCreated(TypedCreateInteger(value), index);
}

void TTypeArray::InsertDataValue(std::int32_t index, std::uint32_t size, const void* data)
{
    StoreCreated(TypedCreateData(size, data), index);
}
