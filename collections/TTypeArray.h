#pragma once
// TTypeArray: an array of typed values (Booleans, 32-bit integers, Str255 strings and byte
// blocks) stored as CF values, retained while stored and compared with CF equality.

#include "collections/TArray.h"

#include <optional>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

class TTypeArray : public TArray {
    KILN_CLASS(TTypeArray, TArray)
public:
    using TArray::Create;
    // A new, empty typed array, initialised.
    void Create(TArraySlot = {}) override;

    virtual bool GetNextBooleanValue();
    virtual Str255 GetNextStringValue();
    virtual std::int32_t GetNextIntegerValue();
    virtual bool GetNextDataValue(void* buffer);
    virtual bool GetBooleanValue(std::int32_t index);
    virtual Str255 GetStringValue(std::int32_t index);
    virtual std::int32_t GetIntegerValue(std::int32_t index);
    // buffer must hold the whole element; untouched when the result is false.
    virtual bool GetDataValue(std::int32_t index, void* buffer);
    virtual void AppendBooleanValue(bool flag);
    virtual void AppendStringValue(const Str255& text);
    virtual void AppendIntegerValue(std::int32_t value);
    virtual void AppendDataValue(std::uint32_t size, const void* data);
    virtual void InsertBooleanValue(std::int32_t index, bool flag);
    virtual void InsertStringValue(std::int32_t index, const Str255& text);
    virtual void InsertIntegerValue(std::int32_t index, std::int32_t value);
    virtual void InsertDataValue(std::int32_t index, std::uint32_t size, const void* data);

private:
    // Stores a value created for the call (appended when index is empty) and gives up the
    // creator's reference.
    void StoreCreated(CFTypeRef value, std::optional<std::int32_t> index);
};

#pragma GCC diagnostic pop
