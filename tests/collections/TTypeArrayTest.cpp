/*
 * Exercises an array whose typed accessors wrap plain values on the way in and convert them on the
 * way out. Elements of mixed kinds are read through every accessor, by index and then through the
 * enumeration cursor, to pin down what a mismatched kind or a missing element gives. The last test
 * covers a backing CFArray that does not retain its elements.
 */
#include "collections/TTypeArray.h"

#include "platform/cf/CFRef.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(TTypeArray, TypedValuesReadBackByTheirKindsRules)
{
    TTypeArray* array = TTypeArray::Class()->Create();
    array->AppendIntegerValue(-1);
    array->AppendIntegerValue(0);
    array->AppendBooleanValue(false);
    array->AppendStringValue("text");
    const char bytes[] = { 'a', 0, 'b' };
    array->AppendDataValue(sizeof bytes, bytes);
    // Inserting at 0 shifts the rest up by one, giving true, -1, 0, false, "text", data.
    array->InsertBooleanValue(0, true);
    ASSERT_EQ(array->Count(), 6);

    struct Row {
        std::int32_t index;
        bool boolean;
        std::int32_t integer;
        const char* string;
    };
    // An element that is not a boolean reads as true, even the integer 0 at index 2. An integer
    // read gives 0 for another kind but -1 past the end.
    const Row rows[] = {
        { 0, true, 0, "" }, { 1, true, -1, "" }, { 2, true, 0, "" }, { 3, false, 0, "" },
        { 4, true, 0, "text" }, { 5, true, 0, "" }, { 6, false, -1, "" }, // past the end
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(array->GetBooleanValue(row.index), row.boolean);
        EXPECT_EQ(array->GetIntegerValue(row.index), row.integer);
        EXPECT_EQ(array->GetStringValue(row.index).str(), row.string);
    }

    char out[4] = { 'x', 'x', 'x', 'x' };
    EXPECT_TRUE(array->GetDataValue(5, out));
    // Three bytes are copied, including the embedded zero, and the fourth keeps its 'x'.
    EXPECT_EQ(std::memcmp(out, "a\0bx", 4), 0);
    char untouched[1] = { 'u' };
    EXPECT_FALSE(array->GetDataValue(6, untouched));
    EXPECT_FALSE(array->GetDataValue(4, untouched));
    EXPECT_EQ(untouched[0], 'u');
    array->Release();
}

TEST(TTypeArray, InsertsAndCursorReadsUseTheSameRules)
{
    TTypeArray* array = TTypeArray::Class()->Create();
    array->AppendIntegerValue(3);
    array->InsertIntegerValue(0, 1);
    array->InsertStringValue(1, "two");
    const char byte = 'z';
    // Index 3 equals the count, so this insert appends; the order is now 1, "two", 3, data.
    array->InsertDataValue(3, 1, &byte);

    ASSERT_TRUE(array->Enumerate());
    EXPECT_EQ(array->GetNextIntegerValue(), 1);
    ASSERT_TRUE(array->Enumerate());
    EXPECT_EQ(array->GetNextStringValue().str(), "two");
    // Reads do not move the cursor, only Enumerate() does, so this sees "two" again and finds it
    // true.
    EXPECT_TRUE(array->GetNextBooleanValue());
    ASSERT_TRUE(array->Enumerate());
    EXPECT_EQ(array->GetNextIntegerValue(), 3);
    ASSERT_TRUE(array->Enumerate());
    char out = 0;
    EXPECT_TRUE(array->GetNextDataValue(&out));
    EXPECT_EQ(out, 'z');
    EXPECT_FALSE(array->Enumerate());
    // With the cursor past the end, the result is the same -1 as for an index out of range.
    EXPECT_EQ(array->GetNextIntegerValue(), -1);
    array->Release();
}

TEST(TTypeArray, NewValuesAreRefusedByAnArrayThatDoesNotRetain)
{
    // Null callbacks mean the array takes no references, so a freshly made number or data object
    // would have no owner in it.
    CFRef<CFMutableArrayRef> plain(CFArrayCreateMutable(nullptr, 0, nullptr));
    auto* array = static_cast<TTypeArray*>(TArray::Create(plain.get(), TTypeArray::Class()));
    array->AppendStringValue("kept");
    testing::internal::CaptureStdout();
    array->AppendIntegerValue(1);
    array->InsertDataValue(0, 1, "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Warning: TTypeArray cannot keep a new value in an array that does not retain its elements.\n"
        "Warning: TTypeArray cannot keep a new value in an array that does not retain its elements.\n");
    EXPECT_EQ(array->Count(), 1);
    EXPECT_EQ(array->GetStringValue(0).str(), "kept");
    array->Release();
}

} // namespace
