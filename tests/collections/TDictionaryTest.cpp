/*
 * Checks a string-keyed dictionary in its two modes: CreateMutable holds CF values and takes the
 * typed setters, while Create with an option set holds objects or pointer blocks and lets the
 * options decide who copies and frees them. The first Enumerate of a pass takes a snapshot of keys
 * and values, the GetNext getters read from it, and the end of the pass or a reset drops it.
 * Ownership is followed through retain counts and the number of live pointer blocks, which
 * outlasts a single test and so is compared with a starting value.
 */
#include "collections/TDictionary.h"

#include "base/StringUtilities.h"
#include "collections/TNotification.h"
#include "collections/TTypeArray.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFRef.h"
#include "platform/loop/EventLoop.h"
#include "platform/memory/Memory.h"
#include "runtime/TObjectTesting.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

CFNumberRef Number(std::int32_t n)
{
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
}

TDictionary* ThreeEntries()
{
    TDictionary* dict = TDictionary::CreateMutable();
    dict->SetIntegerValue("one", 1);
    dict->SetIntegerValue("two", 2);
    dict->SetIntegerValue("three", 3);
    return dict;
}

TEST(TDictionary, EmptyDictionary)
{
    TDictionary* dict = TDictionary::CreateMutable();
    EXPECT_EQ(dict->Count(), 0);
    EXPECT_EQ(dict->GetEnumerationIndex(), 4294967295u);
    EXPECT_FALSE(dict->Enumerate());
    EXPECT_EQ(dict->enumKeys, nullptr);
    EXPECT_EQ(dict->GetNestedValue("a/b"), nullptr);
    EXPECT_EQ(dict->GetNestedValue("a"), nullptr);
    EXPECT_EQ(dict->GetRetainCount(), 1);
    EXPECT_TRUE(dict->Initialized);
    dict->Release();
}

TEST(TDictionary, EnumerationPassesOverASnapshot)
{
    TDictionary* dict = ThreeEntries();
    std::map<std::string, std::int32_t> seen;
    std::vector<std::uint32_t> indexes;
    while (dict->Enumerate()) {
        indexes.push_back(dict->GetEnumerationIndex());
        seen[dict->GetNextKey().str()] = dict->GetNextIntegerValue();
        EXPECT_EQ(dict->GetIntegerValue(static_cast<CFStringRef>(dict->GetNextKeyType())),
            dict->GetNextIntegerValue());
        EXPECT_NE(dict->enumKeys, nullptr);
    }
    EXPECT_EQ(indexes, (std::vector<std::uint32_t> { 0, 1, 2 }));
    EXPECT_EQ(seen, (std::map<std::string, std::int32_t> { { "one", 1 }, { "two", 2 }, { "three", 3 } }));
    // The call that returned false dropped the snapshot and set the index back to 0, so a finished
    // pass needs no reset.
    EXPECT_EQ(dict->enumKeys, nullptr);
    EXPECT_EQ(dict->enumValues, nullptr);
    EXPECT_EQ(dict->enumIndex, 0u);

    // Leaving a pass early and starting again: the next Enumerate continues until reset.
    EXPECT_TRUE(dict->Enumerate());
    EXPECT_TRUE(dict->Enumerate());
    EXPECT_EQ(dict->GetEnumerationIndex(), 1u);
    dict->ResetEnumeration();
    EXPECT_EQ(dict->enumKeys, nullptr);
    EXPECT_TRUE(dict->Enumerate());
    EXPECT_EQ(dict->GetEnumerationIndex(), 0u);

    // An entry added during a pass extends it with a position the snapshot lacks.
    dict->SetIntegerValue("four", 4);
    // Starts at 1 for the step taken just before. Count is now 4 but the snapshot holds 3, so step
    // 4 reads position 3, where the getters give nil and the missing value -1.
    int steps = 1;
    while (dict->Enumerate()) {
        if (++steps == 4) {
            EXPECT_EQ(dict->GetNextValue(), nullptr);
            EXPECT_EQ(dict->GetNextIntegerValue(), -1);
        }
    }
    EXPECT_EQ(steps, 4);
    dict->Release();
}

TEST(TDictionary, KeysAndValuesComePaired)
{
    TDictionary* dict = ThreeEntries();
    TArray* keys = dict->CopyKeys(TTypeArray::Class());
    TArray* values = dict->CopyValues(TTypeArray::Class());
    EXPECT_EQ(keys->GetRetainCount(), 1);
    ASSERT_EQ(keys->Count(), 3);
    ASSERT_EQ(values->Count(), 3);
    // The two arrays come from separate calls, so this checks that position i means the same entry
    // in both.
    for (std::int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(dict->GetValue(keys->GetValue(i)), values->GetValue(i));
    keys->Release();
    values->Release();
    dict->Release();
}

TEST(TDictionary, AddKeepsSetReplaces)
{
    TDictionary* dict = TDictionary::CreateMutable();
    dict->AddIntegerValue("n", 1);
    // Adding under an existing key changes nothing, so 1 stays until SetIntegerValue replaces it
    // with 3.
    dict->AddIntegerValue("n", 2);
    EXPECT_EQ(dict->GetIntegerValue("n"), 1);
    dict->SetIntegerValue("n", 3);
    EXPECT_EQ(dict->GetIntegerValue("n"), 3);

    // A bare key is stored with kCFNull as its value, which counts as present and therefore reads
    // as true.
    dict->AddKey("marker");
    EXPECT_TRUE(dict->ContainsKey("marker"));
    EXPECT_EQ(dict->GetValue("marker"), kCFNull);
    EXPECT_TRUE(dict->GetBooleanValue("marker"));
    EXPECT_FALSE(dict->ContainsKey("Marker"));

    dict->Remove("n");
    dict->Remove("absent");
    EXPECT_FALSE(dict->ContainsKey("n"));
    dict->RemoveAll();
    EXPECT_EQ(dict->Count(), 0);
    dict->Release();
}

TEST(TDictionary, TypedGettersByKind)
{
    TDictionary* dict = TDictionary::CreateMutable();
    dict->SetStringValue("string", "text");
    dict->SetIntegerValue("zero", 0);
    dict->SetBooleanValue("false", false);
    dict->AddBooleanValue("true", true);
    dict->AddStringValue("other", "x");
    const char bytes[] = { 1, 0, 2 };
    dict->SetDataValue("data", sizeof bytes, bytes);
    dict->AddDataValue("data", 1, bytes);

    struct Row {
        const char* key;
        bool boolean;
        std::int32_t integer;
        const char* string;
    };
    // A missing key gives false, -1 and an empty string. For a key that is present, false comes
    // only from a stored CF false, so the number 0 reads as true, and the integer is 0 when the
    // value is no number.
    const Row rows[] = {
        { "missing", false, -1, "" },
        { "string", true, 0, "text" },
        { "zero", true, 0, "" },
        { "false", false, 0, "" },
        { "true", true, 0, "" },
        { "data", true, 0, "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(dict->GetBooleanValue(row.key), row.boolean);
        EXPECT_EQ(dict->GetIntegerValue(row.key), row.integer);
        EXPECT_EQ(dict->GetStringValue(row.key).str(), row.string);
        CFRef<CFStringRef> key(CFStringCreateWithCString(nullptr, row.key, kCFStringEncodingUTF8));
        EXPECT_EQ(dict->GetIntegerValue(key.get()), row.integer);
    }
    // Filled with 9 so that the fourth byte shows whether more than the stored three are written:
    // \11 is octal for 9.
    char out[4] = { 9, 9, 9, 9 };
    EXPECT_TRUE(dict->GetDataValue("data", out));
    EXPECT_EQ(std::memcmp(out, "\1\0\2\11", 4), 0);
    char untouched = 'u';
    EXPECT_FALSE(dict->GetDataValue("missing", &untouched));
    EXPECT_FALSE(dict->GetDataValue("string", &untouched));
    EXPECT_EQ(untouched, 'u');

    // A text key reaches the Str255 overloads, not the CF key ones.
    dict->SetValue("raw", kCFBooleanTrue);
    const void* value = nullptr;
    EXPECT_TRUE(dict->GetValueIfPresent("raw", value));
    EXPECT_EQ(value, kCFBooleanTrue);
    EXPECT_FALSE(dict->GetValueIfPresent("none", value));
    dict->Release();
}

// Logs each hook call and passes storage and lookup on to the base, so entries are kept as usual
// while Calls shows which virtual method the typed ones go through. The using lines bring back the
// base overloads that an override of the same name hides.
class TSpyDictionary : public TDictionary {
    KILN_CLASS(TSpyDictionary, TDictionary)
public:
    std::vector<std::string> Calls;
    void SetValue(const Str255& key, const void* value) override
    {
        Calls.push_back("set " + key.str());
        TDictionary::SetValue(key, value);
    }
    void AddValue(const Str255& key, const void* value) override
    {
        Calls.push_back("add " + key.str());
        TDictionary::AddValue(key, value);
    }
    const void* GetValue(CFTypeRef key) override
    {
        Calls.push_back("get");
        return TDictionary::GetValue(key);
    }
    void ApplierFunction(const Str255& key, CFTypeRef) override { Calls.push_back("apply " + key.str()); }
    using TDictionary::AddValue;
    using TDictionary::GetValue;
    using TDictionary::SetValue;
};

TEST(TDictionary, TypedAccessGoesThroughTheVirtualHooks)
{
    auto* dict = static_cast<TSpyDictionary*>(TDictionary::CreateMutable(TSpyDictionary::Class()));
    EXPECT_EQ(dict->ClassType(), TSpyDictionary::Class());
    dict->SetIntegerValue("a", 1);
    dict->AddStringValue("b", "x");
    dict->AddKey("c");
    EXPECT_EQ(dict->GetIntegerValue("a"), 1);
    dict->ApplyFunction();
    // AddKey logs as an add, and the typed getter makes a single lookup. The list is compared in
    // order, so the applier has to reach a, b and c in that sequence.
    EXPECT_EQ(dict->Calls,
        (std::vector<std::string> { "set a", "add b", "add c", "get", "apply a", "apply b", "apply c" }));
    dict->Release();
}

TEST(TDictionary, ObjectValuesAreRetainedAndReleased)
{
    TDictionary* dict = TDictionary::Create(0, { kDictionaryObjectValues });
    TObject* a = TObject::Class()->Create();
    TObject* b = TObject::Class()->Create();
    dict->SetValue("k", a);
    EXPECT_EQ(a->GetRetainCount(), 2);
    // Replacing releases the old object and retains the new one: a goes from 2 to 1, b from 1 to
    // 2.
    dict->SetValue("k", b);
    EXPECT_EQ(a->GetRetainCount(), 1);
    EXPECT_EQ(b->GetRetainCount(), 2);
    dict->Remove("k");
    EXPECT_EQ(b->GetRetainCount(), 1);
    dict->SetValue("k", a);
    dict->SetValue("l", b);
    dict->RemoveAll();
    EXPECT_EQ(a->GetRetainCount(), 1);
    EXPECT_EQ(b->GetRetainCount(), 1);
    dict->SetValue("k", a);
    dict->Release();
    EXPECT_EQ(a->GetRetainCount(), 1);
    a->Release();
    b->Release();
}

TEST(TDictionary, CopiedObjectValuesLeaveTheCallersObjectAlone)
{
    TDictionary* dict = TDictionary::Create(0, { kDictionaryObjectValues, kDictionaryCopyValues });
    EXPECT_EQ(dict->options, (TDictionaryOptions { kDictionaryCopyValues, kDictionaryObjectValues }));
    TTypeArray* original = TTypeArray::Class()->Create();
    original->AppendIntegerValue(5);
    dict->SetValue("k", original);
    EXPECT_EQ(original->GetRetainCount(), 1);
    // held belongs to the dictionary and must not be used once dict is released; only original is
    // the caller's to release.
    auto* held = static_cast<TTypeArray*>(const_cast<void*>(dict->GetValue("k")));
    ASSERT_NE(held, original);
    EXPECT_EQ(held->ClassType(), TTypeArray::Class());
    EXPECT_EQ(held->GetIntegerValue(0), 5);
    dict->Release();
    original->Release();
}

TEST(TDictionary, PointerBlocksByOption)
{
    std::size_t live = LivePtrCount();
    {
        // The empty set stores the caller's block and disposes of it when the entry goes.
        TDictionary* dict = TDictionary::Create(0, {});
        Ptr block = NewPtr(8);
        // From here the block is the dictionary's, and the test must not dispose of it. After the
        // removal the pointer is only asked about, not read.
        dict->SetValue("k", block);
        EXPECT_EQ(dict->GetValue("k"), block);
        dict->Remove("k");
        EXPECT_FALSE(IsPointerValid(block));
        dict->SetValue("k", NewPtr(4));
        dict->Release();
        EXPECT_EQ(LivePtrCount(), live);
    }
    {
        // Copies: the dictionary owns a private block, the caller keeps its own.
        TDictionary* dict = TDictionary::Create(0, { kDictionaryCopyValues });
        Ptr block = NewPtrClear(3);
        // Three bytes take in the terminating zero, which is why the copy can be read as a string
        // and has size 3.
        std::memcpy(block, "ab", 3);
        dict->SetValue("k", block);
        auto* held = static_cast<const char*>(dict->GetValue("k"));
        EXPECT_NE(held, block);
        EXPECT_STREQ(held, "ab");
        EXPECT_EQ(GetPtrSize(held), 3);
        char notABlock[4] = "xyz";
        CaptureStdout();
        // An array on the stack is no pointer block, so it cannot be copied. The key is still
        // added, with nil as its value.
        dict->SetValue("stack", notABlock);
        EXPECT_EQ(GetCapturedStdout(),
            "Warning: TDictionary can copy only pointer blocks; the value is stored as nil.\n");
        // Starts as non-null so that the nil written by a successful lookup can be told from an
        // untouched variable.
        const void* value = notABlock;
        EXPECT_TRUE(dict->GetValueIfPresent("stack", value));
        EXPECT_EQ(value, nullptr);
        dict->Release();
        EXPECT_TRUE(IsPointerValid(block));
        DisposePtr(block);
        EXPECT_EQ(LivePtrCount(), live);
    }
    {
        // Unowned values are never freed, whatever else is set.
        TDictionary* dict = TDictionary::Create(0, { kDictionaryUnownedValues, kDictionaryCopyValues });
        Ptr block = NewPtr(2);
        dict->SetValue("k", block);
        // The same pointer comes back, so the unowned option wins over the copy option.
        EXPECT_EQ(dict->GetValue("k"), block);
        dict->Release();
        EXPECT_TRUE(IsPointerValid(block));
        DisposePtr(block);
    }
    {
        TDictionary* dict = TDictionary::Create(0, { kDictionaryDontRelease });
        Ptr block = NewPtr(2);
        dict->SetValue("k", block);
        dict->RemoveAll();
        EXPECT_TRUE(IsPointerValid(block));
        DisposePtr(block);
        dict->Release();
    }
}

TEST(TDictionary, CopiesOfBlockOwningDictionariesOwnBlocksOfTheirOwn)
{
    std::size_t live = LivePtrCount();
    TDictionary* dict = TDictionary::Create(0, { kDictionaryPointerValues });
    Ptr block = NewPtrClear(4);
    std::memcpy(block, "abc", 4);
    dict->SetValue("k", block);

    auto* copy = static_cast<TDictionary*>(dict->Copy());
    // Building from the underlying CF dictionary copies the blocks as well, just like Copy.
    TDictionary* fromCF = TDictionary::Create(dict->CFType());
    auto* copyOfCopy = static_cast<TDictionary*>(copy->Copy());
    for (TDictionary* other : { copy, fromCF, copyOfCopy }) {
        const void* held = other->GetValue("k");
        EXPECT_NE(held, block);
        EXPECT_STREQ(static_cast<const char*>(held), "abc");
        EXPECT_TRUE(other->ownsDict);
        // The copies carry the empty option set, under which a dictionary frees its own blocks,
        // and not the set given to the source.
        EXPECT_EQ(other->options, TDictionaryOptions {});
    }
    // One block each for dict, copy, fromCF and copyOfCopy.
    EXPECT_EQ(LivePtrCount(), live + 4);
    dict->Release();
    EXPECT_STREQ(static_cast<const char*>(copy->GetValue("k")), "abc");
    copy->Release();
    fromCF->Release();
    copyOfCopy->Release();
    EXPECT_EQ(LivePtrCount(), live);
}

TEST(TDictionary, CopyOfACFDictionaryHasTheSameEntries)
{
    TDictionary* dict = ThreeEntries();
    auto* copy = static_cast<TDictionary*>(dict->Copy());
    EXPECT_EQ(copy->Count(), 3);
    EXPECT_EQ(copy->GetIntegerValue("two"), 2);
    copy->SetIntegerValue("two", 22);
    EXPECT_EQ(dict->GetIntegerValue("two"), 2);
    EXPECT_NE(copy->CFType(), dict->CFType());

    // A copy made from a plain object into the dictionary class is empty but usable.
    TObject* plain = TObject::Class()->Create();
    auto* fromPlain = static_cast<TDictionary*>(plain->CopyOfClass(TDictionary::Class()));
    fromPlain->SetIntegerValue("n", 1);
    EXPECT_EQ(fromPlain->GetIntegerValue("n"), 1);
    fromPlain->Release();
    plain->Release();
    copy->Release();
    dict->Release();
}

TEST(TDictionary, ValuesThatAreNotCFValuesReadSafely)
{
    TDictionary* dict = TDictionary::Create(0, { kDictionaryObjectValues });
    TObject* object = TObject::Class()->Create();
    dict->SetValue("object", object);
    dict->SetValue("nil", nullptr);
    EXPECT_TRUE(dict->GetBooleanValue("object"));
    // An object is not a CF value, so the typed getters answer 0 or empty instead of reading it as
    // one; -1 is kept for a missing key or a nil value.
    EXPECT_EQ(dict->GetIntegerValue("object"), 0);
    EXPECT_EQ(dict->GetIntegerValue("missing"), -1);
    EXPECT_EQ(dict->GetStringValue("object").str(), "");
    char untouched = 'u';
    EXPECT_FALSE(dict->GetDataValue("object", &untouched));
    EXPECT_EQ(untouched, 'u');

    TArray* keys = dict->CopyKeys(TTypeArray::Class());
    TArray* values = dict->CopyValues(TTypeArray::Class());
    EXPECT_EQ(values->ClassType(), TTypeArray::Class());
    // The count is the caller's reference plus the dictionary's. CopyValues takes none of its own
    // for an object, so the values array must not be relied on after the entry goes.
    EXPECT_EQ(object->GetRetainCount(), 2);
    ASSERT_EQ(keys->Count(), 2);
    ASSERT_EQ(values->Count(), 2);
    for (std::int32_t i = 0; i < 2; ++i)
        EXPECT_EQ(dict->GetValue(keys->GetValue(i)), values->GetValue(i));
    keys->Release();
    values->Release();

    int visited = 0;
    while (dict->Enumerate()) {
        ++visited;
        EXPECT_EQ(dict->GetNextIntegerValue(), dict->GetNextValue() ? 0 : -1);
        EXPECT_EQ(dict->GetNextStringValue().str(), "");
    }
    EXPECT_EQ(visited, 2);

    CaptureStdout();
    // Typed setters store CF values, which a dictionary made with these options refuses. Both
    // calls print a warning that names the key, and the old object stays.
    dict->SetIntegerValue("object", 1);
    dict->AddKey("key");
    EXPECT_EQ(GetCapturedStdout(),
        "Warning: TDictionary made with options cannot store the typed value object.\n"
        "Warning: TDictionary made with options cannot store the typed value key.\n");
    EXPECT_EQ(dict->GetValue("object"), object);
    EXPECT_FALSE(dict->ContainsKey("key"));
    dict->Release();
    EXPECT_EQ(object->GetRetainCount(), 1);
    object->Release();
}

TEST(TDictionary, RefusedDeallocationReleasesValuesOnce)
{
    TDictionary* dict = TDictionary::Create(0, { kDictionaryObjectValues });
    TObject* value = TObject::Class()->Create();
    dict->SetValue("k", value);
    // Begins a pass so that a snapshot exists when the release comes and has to be dropped along
    // with the entries.
    ASSERT_TRUE(dict->Enumerate(TTypeArray::Class()));
    dict->Autorelease();
    CaptureStdout();
    dict->Release();
    EXPECT_EQ(
        GetCapturedStdout(), "Warning: Attempted to manually release an object in the auto-release table!\n");
    // The refused release has already let the value go, taking its count from 2 to 1. The dump
    // below runs the teardown again and has to leave this 1 alone.
    EXPECT_EQ(value->GetRetainCount(), 1);
    EXPECT_EQ(dict->dictRef, nullptr);
    EXPECT_EQ(dict->enumKeys, nullptr);
    ASSERT_TRUE(RunEventLoopUntil([] { return AutoreleaseTableCount() == 0; }, 10.0));
    EXPECT_EQ(value->GetRetainCount(), 1);
    value->Release();
}

// Holds the root entries a, list, s, b, name and name/, where a is a CF dictionary with b and c,
// and a/b holds another c. The number top sits at a/c and at the root b, the two places where
// paths with a broken step end.
struct NestedFixture {
    TDictionary* dict = TDictionary::CreateMutable();
    CFRef<CFNumberRef> five { Number(5) }, first { Number(10) }, second { Number(11) }, top { Number(7) };
    CFRef<CFMutableDictionaryRef> a, b, c;
    NestedFixture()
    {
        auto make = [] {
            return CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        };
        a.reset(make());
        b.reset(make());
        CFDictionarySetValue(b.get(), CFStr("c"), five.get());
        CFDictionarySetValue(a.get(), CFStr("b"), b.get());
        CFDictionarySetValue(a.get(), CFStr("c"), top.get());
        dict->SetValue("a", a.get());
        const void* items[] = { first.get(), second.get() };
        // list is released at the end of this constructor; the dictionary's own reference keeps it
        // for the lookups.
        CFRef<CFArrayRef> list(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
        dict->SetValue("list", list.get());
        dict->SetStringValue("s", "string");
        dict->SetValue("b", top.get());
        dict->SetStringValue("name", "plain");
        dict->SetStringValue("name/", "slashed");
    }
    ~NestedFixture() { dict->Release(); }
};

TEST(TDictionary, NestedValuesFollowThePath)
{
    NestedFixture f;
    struct Row {
        const char* path;
        CFTypeRef expected;
    };
    // A component that is missing or leads to no container is passed over, and the next is looked
    // up in the same place: a/zz/c finds c in a, and s/b finds the root b. Empty components are
    // skipped, yet name/ matches the key spelled with the slash. In a list a component must be an
    // index within range, so 2, -1 and x give nil.
    const Row rows[] = {
        { "a/b/c", f.five.get() },
        { "a/b", f.b.get() },
        { "/a//b/c/", f.five.get() },
        { "list/0", f.first.get() },
        { "list/1", f.second.get() },
        { "list/2", nullptr },
        { "list/-1", nullptr },
        { "list/x", nullptr },
        { "a/zz/c", f.top.get() },
        { "s/b", f.top.get() },
        { "missing/b", f.top.get() },
        { "name", CFStr("plain") },
        { "name/", CFStr("slashed") },
        { "nothing", nullptr },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(f.dict->GetNestedValue(row.path), row.expected);
    }
}

TEST(TDictionary, MemoryNotesIgnoreTheDictionaryClassOnly)
{
    SetMemoryNotesOverride(true);
    TDictionary* dict = TDictionary::CreateMutable();
    CaptureStdout();
    dict->Release();
    // A plain dictionary stays out of the notes, while the TNotification made by the same factory
    // is reported. Its count falls from 1 to 0, the number printed.
    EXPECT_EQ(GetCapturedStdout(), "");
    TDictionary* notification = TDictionary::CreateMutable(TNotification::Class());
    CaptureStdout();
    notification->Release();
    EXPECT_EQ(GetCapturedStdout(), "* release TNotification #0\n* deallocate TNotification\n");
    ClearMemoryNotesOverride();
}

TEST(TDictionary, ShowPrintsTheEntriesOnStandardError)
{
    TDictionary* dict = ThreeEntries();
    testing::internal::CaptureStderr();
    CaptureStdout();
    dict->Show();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("three"), std::string::npos);
    dict->Release();
}

TEST(TDictionaryDeathTest, EnumeratingIntoTheAbstractArrayEndsTheProcess)
{
    // Enumerate builds its snapshot in arrays of the class passed in, and creating a TArray ends
    // the process with code 0. The flush writes out buffered text before standard output is
    // pointed at the stream the pattern is matched against.
    EXPECT_EXIT(
        {
            TDictionary* dict = ThreeEntries();
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            dict->Enumerate(TArray::Class());
        },
        testing::ExitedWithCode(0), "Warning: Called an abstract TArray constructor\\.");
}

} // namespace
