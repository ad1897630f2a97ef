/*
 * Checks an array class that wraps a CF array, mostly through TTypeArray, since creating a plain
 * TArray from its class ends the process. Elements are compared by pointer, while retain counts
 * and captured output show who owns what and when storage goes. The enumeration cursor lives in
 * the array itself, so a pass left unfinished carries on in the next loop until it is reset.
 */
#include "collections/TArray.h"

#include "collections/TTypeArray.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFRef.h"
#include "platform/loop/EventLoop.h"
#include "runtime/TObjectTesting.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Three distinct CF values to stand for a, b and c.
struct Elements {
    // The numbers differ so that the three pointers differ, which the pointer comparisons in the
    // tests rely on.
    CFRef<CFNumberRef> a { number(1) }, b { number(2) }, c { number(3) };
    static CFNumberRef number(std::int32_t n) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &n); }
};

TTypeArray* NewArray()
{
    return TTypeArray::Class()->Create();
}

TEST(TArray, EmptyArrayReadsAsNothing)
{
    TTypeArray* array = NewArray();
    EXPECT_EQ(array->Count(), 0);
    EXPECT_EQ(array->Limit(), -1);
    EXPECT_EQ(array->GetFirstValue(), nullptr);
    EXPECT_EQ(array->GetLastValue(), nullptr);
    array->RemoveFirst();
    array->RemoveLast();
    EXPECT_EQ(array->GetEnumerationIndex(), 4294967295u);
    EXPECT_FALSE(array->Enumerate());
    EXPECT_EQ(array->EnumerationPosition, 0);
    EXPECT_EQ(array->Range().length, 0);
    array->Release();
}

TEST(TArray, CursorVisitsEachElementThenStartsOver)
{
    Elements e;
    TTypeArray* array = NewArray();
    for (CFTypeRef v : { e.a.get(), e.b.get(), e.c.get() })
        array->AppendValue(v);
    std::vector<CFTypeRef> seen;
    std::vector<std::uint32_t> indexes;
    while (array->Enumerate()) {
        seen.push_back(array->GetNextValue());
        indexes.push_back(array->GetEnumerationIndex());
    }
    EXPECT_EQ(seen, (std::vector<CFTypeRef> { e.a.get(), e.b.get(), e.c.get() }));
    EXPECT_EQ(indexes, (std::vector<std::uint32_t> { 0, 1, 2 }));
    // The call that returned false rewound the cursor, so this one begins at the first element
    // with no reset.
    EXPECT_TRUE(array->Enumerate());
    EXPECT_EQ(array->GetNextValue(), e.a.get());

    // Count is read at every step, so an element appended during a pass is visited.
    array->ResetEnumeration();
    int steps = 0;
    while (array->Enumerate()) {
        if (++steps == 1)
            array->AppendValue(e.a.get());
    }
    EXPECT_EQ(steps, 4);
    array->Release();
}

TEST(TArray, EnumerateWithValueGivesNilPastTheEnd)
{
    Elements e;
    TTypeArray* array = NewArray();
    array->AppendValue(e.a.get());
    const void* value = nullptr;
    EXPECT_TRUE(array->Enumerate(value));
    EXPECT_EQ(value, e.a.get());
    // value still holds the first element here, so finding it null afterwards shows that a failing
    // call writes it too.
    EXPECT_FALSE(array->Enumerate(value));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(array->EnumerationPosition, 0);
    array->Release();
}

TEST(TArray, ReadsOutsideTheElementsAndNilWritesAreIgnored)
{
    Elements e;
    TTypeArray* array = NewArray();
    array->AppendValue(e.a.get());
    array->AppendValue(nullptr);
    array->InsertValue(0, nullptr);
    EXPECT_EQ(array->Count(), 1);
    EXPECT_EQ(array->GetValue(-1), nullptr);
    EXPECT_EQ(array->GetValue(1), nullptr);
    EXPECT_FALSE(array->ContainsValue(nullptr));

    // An index out of range is refused by the CF array and leaves the elements alone.
    CaptureStderr();
    array->InsertValue(5, e.b.get());
    array->Remove(3);
    array->ExchangeValues(0, 9);
    GetCapturedStderr();
    EXPECT_EQ(array->Count(), 1);
    EXPECT_EQ(array->GetValue(0), e.a.get());
    array->Release();
}

TEST(TArray, WritesInsertExchangeAppendAndRemove)
{
    Elements e;
    TTypeArray* array = NewArray();
    array->AppendValue(e.b.get());
    array->InsertValue(0, e.a.get());
    // Index 2 equals the count at this point, so the insert appends. The exchange then turns a, b,
    // c into c, b, a.
    array->InsertValue(2, e.c.get());
    array->ExchangeValues(0, 2);
    EXPECT_EQ(array->GetFirstValue(), e.c.get());
    EXPECT_EQ(array->GetLastValue(), e.a.get());

    // Appending the array to itself must double it once, giving c, b, a, c, b, a, and not chase
    // its own growing end.
    array->AppendArray(array);
    array->AppendArray(nullptr);
    EXPECT_EQ(array->Count(), 6);
    array->RemoveFirst();
    array->RemoveLast();
    // With both ends gone b, a, c, b remain; index 1 is a, which leaves b, c, b.
    array->Remove(1);
    std::vector<CFTypeRef> left;
    for (std::int32_t i = 0; i < array->Count(); ++i)
        left.push_back(array->GetValue(i));
    EXPECT_EQ(left, (std::vector<CFTypeRef> { e.b.get(), e.c.get(), e.b.get() }));
    array->RemoveAll();
    EXPECT_EQ(array->Count(), 0);
    array->Release();
}

TEST(TArray, SearchByEqualityAndByIdentity)
{
    TTypeArray* array = NewArray();
    array->AppendStringValue("same");
    CFRef<CFStringRef> separate(CFStringCreateWithCString(nullptr, "same", kCFStringEncodingUTF8));
    EXPECT_TRUE(array->ContainsValue(separate.get()));
    // ContainsValue compares by content and GetIndex by pointer, so an equal string that is
    // another object is contained but has no index.
    EXPECT_EQ(array->GetIndex(separate.get()), -1);
    EXPECT_EQ(array->GetIndex(array->GetValue(0)), 0);
    array->Release();
}

TEST(TArray, RemoveValueRemovesOnlyTheFirstEntry)
{
    Elements e;
    TTypeArray* array = NewArray();
    for (CFTypeRef v : { e.b.get(), e.a.get(), e.c.get(), e.a.get() })
        array->AppendValue(v);
    // b, a, c, a becomes b, c, a: later entries move down one place and the second a stays.
    array->RemoveValue(e.a.get());
    ASSERT_EQ(array->Count(), 3);
    EXPECT_EQ(array->GetValue(2), e.a.get());
    EXPECT_EQ(array->GetIndex(e.a.get()), 2);
    array->Release();
}

TEST(TArray, CreateFromSourceIsUninitializedAndFreedByOneRelease)
{
    Elements e;
    const void* values[] = { e.a.get(), e.b.get() };
    CFRef<CFArrayRef> source(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
    // Read after source is made, so the baseline already counts its reference and a rise of one
    // comes from the new array alone.
    CFIndex before = CFGetRetainCount(e.a.get());

    TArray* array = TArray::Create(source.get(), TTypeArray::Class());
    EXPECT_EQ(array->ClassType(), TTypeArray::Class());
    EXPECT_EQ(array->GetRetainCount(), 0);
    EXPECT_FALSE(array->Initialized);
    EXPECT_EQ(array->Properties, nullptr);
    EXPECT_EQ(array->Count(), 2);
    EXPECT_EQ(CFGetRetainCount(e.a.get()), before + 1);
    array->AppendValue(e.c.get());
    // With a retain count of 0 this frees the array without a Retain before it, and the element's
    // count falls back to the baseline.
    array->Release();
    EXPECT_EQ(CFGetRetainCount(e.a.get()), before);
    EXPECT_EQ(CFArrayGetCount(source.get()), 2);

    TArray* retained = TArray::Create(source.get());
    retained->Retain();
    retained->Release();
    EXPECT_EQ(CFGetRetainCount(e.a.get()), before);
}

TEST(TArrayDeathTest, AbstractConstructorEndsTheProcess)
{
    // EXPECT_EXIT matches its pattern against the child's standard error, so the child points
    // standard output there for the warning to be seen.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            TArray::Class()->Create();
        },
        testing::ExitedWithCode(0), "Warning: Called an abstract TArray constructor\\.");
}

TEST(TArray, ShowHasASlotOfItsOwn)
{
    TTypeArray* array = NewArray();
    array->AppendStringValue("element");
    CaptureStdout();
    CaptureStderr();
    // The static type picks the method: through TObject this prints the class name on standard
    // output, while the next call prints the elements on standard error.
    static_cast<TObject*>(array)->Show();
    array->Show();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "TTypeArray\n");
    EXPECT_NE(err.find("element"), std::string::npos);
    array->Release();
}

class TCollector : public TTypeArray {
    KILN_CLASS(TCollector, TTypeArray)
public:
    std::vector<CFTypeRef> Seen;
    // ApplyFunction calls this hook once per element. The pointers are kept without a retain, so
    // they are good only while something else holds the elements.
    void ApplierFunction(CFTypeRef value) override { Seen.push_back(value); }
};

TEST(TArray, ApplyFunctionVisitsEveryElementInOrder)
{
    Elements e;
    TCollector* array = TCollector::Class()->Create();
    for (CFTypeRef v : { e.c.get(), e.a.get(), e.b.get() })
        array->AppendValue(v);
    array->ApplyFunction();
    EXPECT_EQ(array->Seen, (std::vector<CFTypeRef> { e.c.get(), e.a.get(), e.b.get() }));
    array->Release();
}

TEST(TArray, CopiesHaveElementsOfTheirOwn)
{
    TTypeArray* array = NewArray();
    array->AppendIntegerValue(7);
    auto* copy = static_cast<TTypeArray*>(array->Copy());
    EXPECT_EQ(copy->ClassType(), TTypeArray::Class());
    EXPECT_EQ(copy->GetRetainCount(), 1);
    EXPECT_EQ(copy->GetIntegerValue(0), 7);
    copy->AppendIntegerValue(8);
    EXPECT_EQ(array->Count(), 1);
    copy->Release();

    // Copying a plain object into an array class, or running TObject's own constructor on
    // one, gives an array with no elements that is still safe to use.
    TObject* plain = TObject::Class()->Create();
    auto* fromPlain = static_cast<TTypeArray*>(plain->CopyOfClass(TTypeArray::Class()));
    fromPlain->AppendIntegerValue(1);
    EXPECT_EQ(fromPlain->GetIntegerValue(0), 1);
    fromPlain->Release();
    plain->Release();

    TObjectClass asObjectClass = TTypeArray::Class();
    // Create picks its constructor by the static type of the class value, so TObject's runs and
    // ArrayRef stays null. Writes are then dropped and reads give the answers of an empty array.
    auto* bare = static_cast<TTypeArray*>(asObjectClass->Create());
    EXPECT_EQ(bare->ArrayRef, nullptr);
    bare->AppendIntegerValue(1);
    EXPECT_EQ(bare->Count(), 0);
    EXPECT_EQ(bare->GetIntegerValue(0), -1);
    EXPECT_FALSE(bare->Enumerate());
    bare->Release();
    array->Release();
}

TEST(TArray, RefusedDeallocationRunsSafelyAgainAtTheDump)
{
    TTypeArray* array = NewArray();
    array->AppendIntegerValue(1);
    array->Autorelease();
    CaptureStdout();
    // The table still refers to the array, so the object stays readable, but its elements are
    // already let go.
    array->Release();
    EXPECT_EQ(
        GetCapturedStdout(), "Warning: Attempted to manually release an object in the auto-release table!\n");
    EXPECT_EQ(array->ArrayRef, nullptr);
    EXPECT_EQ(array->Count(), 0);
    CaptureStdout();
    // The loop empties the table, after which the array must not be touched. The second teardown
    // has to accept the null ArrayRef and print nothing.
    ASSERT_TRUE(RunEventLoopUntil([] { return AutoreleaseTableCount() == 0; }, 10.0));
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(TArray, MemoryNotesNameTheArrayClass)
{
    SetMemoryNotesOverride(true);
    TArray* array = TArray::Create(nullptr);
    // Takes the count from 0 to 1. The note shows the count after the decrement, hence #0 in the
    // expected text.
    array->Retain();
    CaptureStdout();
    array->Release();
    EXPECT_EQ(GetCapturedStdout(), "* release TArray #0\n* deallocate TArray\n");
    ClearMemoryNotesOverride();
}

} // namespace
