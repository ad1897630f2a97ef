// Class registry, methods and properties addressed by name, copying and description.
#include "runtime/TObject.h"

#include "base/ToolboxAll.h"
#include "runtime/ArchiveOperations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The copy hook notes which object it was given and takes over its Value, so the copying test can
// see both that the hook ran and that it ran on the new object.
class TSource : public TObject {
    KILN_CLASS(TSource, TObject)
public:
    TObject* CopiedFrom = nullptr;
    int Value = 0;
    void CopyInstanceVariables(TObject* source) override
    {
        CopiedFrom = source;
        // The cast is unchecked, so the source must be a TSource.
        Value = static_cast<TSource*>(source)->Value;
    }
};

class TOther : public TObject {
    KILN_CLASS(TOther, TObject)
};

// Owns the one reference that Create gives and releases it at the end of the scope, also when a
// failed ASSERT leaves the test early. Don't copy a holder: both would release the same object.
struct ObjectHolder {
    TObject* object = TObject::Class()->Create();
    ~ObjectHolder() { ReleaseObject(object); }
    TObject* operator->() { return object; }
};

TEST(TObjectProperties, KindsShareOneTableAndReadByTheirOwnRules)
{
    ObjectHolder o;
    // An absent key reads as -1, false or empty text. A stored -1 gives the same answer, so the
    // integer alone can't show whether the key exists.
    EXPECT_EQ(o->GetIntegerProperty("never"), -1);
    EXPECT_FALSE(o->GetBooleanProperty("never"));
    EXPECT_EQ(o->GetStringProperty("never").str(), "");

    o->SetIntegerProperty("minus", -1);
    EXPECT_EQ(o->GetIntegerProperty("minus"), -1);

    o->SetBooleanProperty("flag", true);
    EXPECT_TRUE(o->GetBooleanProperty("flag"));
    EXPECT_EQ(o->GetStringProperty("flag").str(), "");
    o->SetBooleanProperty("off", false);
    EXPECT_FALSE(o->GetBooleanProperty("off"));

    o->SetIntegerProperty("zero", 0);
    // An integer property reads as true even when it holds 0, while a stored false reads as false.
    EXPECT_TRUE(o->GetBooleanProperty("zero"));
    EXPECT_EQ(o->GetIntegerProperty("zero"), 0);

    o->SetStringProperty("name", "text");
    EXPECT_EQ(o->GetStringProperty("name").str(), "text");
    // Text read as an integer gives 0, not the -1 of an absent key.
    EXPECT_EQ(o->GetIntegerProperty("name"), 0);
    o->SetIntegerProperty("name", 42);
    EXPECT_EQ(o->GetIntegerProperty("name"), 42);
    EXPECT_EQ(o->GetStringProperty("name").str(), "");
    // The keys are minus, flag, off, zero and name. Setting name as text and then as an integer
    // left one entry, so a new kind replaces the old value.
    EXPECT_EQ(CFDictionaryGetCount(o->Properties), 5);

    o->SetStringProperty("Case", "upper");
    o->SetStringProperty("case", "lower");
    EXPECT_EQ(o->GetStringProperty("Case").str(), "upper");
    EXPECT_EQ(o->GetStringProperty("case").str(), "lower");
}

TEST(TObjectProperties, DataIsCopiedInAndOut)
{
    ObjectHolder o;
    char bytes[] = { 1, 2, 0, 4 };
    o->SetDataProperty("blob", sizeof bytes, bytes);
    // Changed after the set: the 1 read back below shows that the property holds its own copy.
    bytes[0] = 9;
    char out[6] = { 'x', 'x', 'x', 'x', 'x', 'x' };
    // No buffer size is passed, so the caller must provide room for the whole value. Four bytes
    // are written here and the last two x's stay.
    EXPECT_TRUE(o->GetDataProperty("blob", out));
    EXPECT_EQ(std::memcmp(out, "\1\2\0\4xx", 6), 0);

    char untouched[2] = { 'u', 'u' };
    // Absent data and a property of another kind both return false and leave the buffer as it was.
    EXPECT_FALSE(o->GetDataProperty("missing", untouched));
    o->SetStringProperty("text", "abc");
    EXPECT_FALSE(o->GetDataProperty("text", untouched));
    EXPECT_EQ(std::memcmp(untouched, "uu", 2), 0);
}

TEST(TObjectProperties, UninitializedObjectRefusesWritesAloud)
{
    // Allocate alone leaves the object uninitialized: the write is dropped with a warning, and
    // reads answer as for an absent key.
    TObject* o = TObject::Class()->Allocate();
    CaptureStdout();
    o->SetIntegerProperty("n", 3);
    EXPECT_EQ(GetCapturedStdout(), "Warning: the property n cannot be set on an uninitialized TObject.\n");
    EXPECT_EQ(o->GetIntegerProperty("n"), -1);
    EXPECT_EQ(o->GetStringProperty("n").str(), "");
    o->Release();
}

// Shared by the tests below, so each one that counts calls clears it first.
std::vector<std::pair<TObject*, void*>> s_calls;
void RecordFirst(TObject* self, void* arg)
{
    s_calls.emplace_back(self, arg);
}
void RecordSecond(TObject* self, void*)
{
    // Stores the list's own address instead of the argument, which tells its calls from those of
    // RecordFirst.
    s_calls.emplace_back(self, &s_calls);
}

TEST(TObjectMethods, RegisteredByNameInvokedWithTheObjectAsReceiver)
{
    s_calls.clear();
    ObjectHolder o;
    EXPECT_EQ(o->FindMethod("go"), nullptr);
    // A failed lookup creates no table.
    EXPECT_EQ(o->MethodTable, nullptr);

    o->RegisterMethod("go", RecordFirst);
    int argument = 0;
    o->InvokeMethod("go", &argument);
    o->InvokeMethod("go");
    // This overload takes the function itself, so no registered name is involved.
    o->InvokeMethod(RecordFirst, nullptr);
    ASSERT_EQ(s_calls.size(), 3u);
    EXPECT_EQ(s_calls[0], std::make_pair(o.object, static_cast<void*>(&argument)));
    EXPECT_EQ(s_calls[1], std::make_pair(o.object, static_cast<void*>(nullptr)));
    EXPECT_EQ(s_calls[2], std::make_pair(o.object, static_cast<void*>(nullptr)));

    o->RegisterMethod("go", RecordSecond);
    EXPECT_EQ(o->FindMethod("go"), RecordSecond);
    EXPECT_EQ(o->FindMethod("Go"), nullptr);

    // Tables belong to one object.
    ObjectHolder other;
    EXPECT_EQ(other->FindMethod("go"), nullptr);
}

TEST(TObjectMethods, MissingMethodWarnsAndCallsNothing)
{
    s_calls.clear();
    TSource* o = TSource::Class()->Create();
    CaptureStdout();
    o->InvokeMethod("nothing");
    o->RegisterMethod("Something", RecordFirst);
    // Names are case-sensitive, so the method registered with a capital isn't found.
    o->InvokeMethod("something", o);
    EXPECT_EQ(GetCapturedStdout(),
        "Warning: the method nothing could not be found in TSource.\n"
        "Warning: the method something could not be found in TSource.\n");
    EXPECT_TRUE(s_calls.empty());
    o->Release();
}

TEST(TObjectRegistry, FirstClassRegisteredUnderANameStays)
{
    // Carries the name TOther but makes plain TObjects. Being static, it outlives the test,
    // whatever the registry keeps of it.
    static const TClassOf<TObject> s_impostor("TOther", TObject::Class(), &TClass::Make<TObject>);
    RegisterClass(TOther::Class());
    RegisterClass(&s_impostor);
    RegisterClass(TSource::Class());
    ASSERT_NE(RegisteredClasses(), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(RegisteredClasses(), CFStr("TOther")), TOther::Class());
    EXPECT_EQ(CFDictionaryGetValue(RegisteredClasses(), CFStr("TSource")), TSource::Class());
    EXPECT_EQ(CFDictionaryGetValue(RegisteredClasses(), CFStr("tother")), nullptr);
}

TEST(TObjectCopy, CopyIsAFreshObjectOfTheSameClass)
{
    TSource* source = TSource::Class()->Create();
    source->Value = 5;
    // Raises the count to 2, so the copy's count of 1 shows that counts aren't copied. It is also
    // why the source is released twice at the end.
    source->Retain();
    source->SetIntegerProperty("n", 1);
    source->RegisterMethod("m", RecordFirst);

    TObject* copy = source->Copy();
    EXPECT_EQ(copy->ClassType(), TSource::Class());
    EXPECT_EQ(copy->GetRetainCount(), 1);
    EXPECT_TRUE(copy->Initialized);
    // The copy has a property table of its own, empty although the source holds n.
    ASSERT_NE(copy->Properties, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(copy->Properties), 0);
    EXPECT_EQ(copy->MethodTable, nullptr);
    EXPECT_EQ(static_cast<TSource*>(copy)->CopiedFrom, source);
    EXPECT_EQ(static_cast<TSource*>(copy)->Value, 5);
    copy->Release();

    TObject* other = source->CopyOfClass(TOther::Class());
    EXPECT_EQ(other->ClassType(), TOther::Class());
    EXPECT_EQ(other->GetRetainCount(), 1);
    other->Release();
    source->Release();
    source->Release();
}

TEST(TObjectDescription, ShowDescriptionEqualAndUnusedHooks)
{
    TSource* o = TSource::Class()->Create();
    CaptureStdout();
    o->Show();
    EXPECT_EQ(GetCapturedStdout(), "TSource\n");
    CFStringRef description = o->CopyDescription();
    EXPECT_EQ(CFStringToPascal(description).str(), "TSource");
    CFRelease(description);
    // Equal answers false even for the object itself, so it can't serve as an identity test.
    EXPECT_FALSE(o->Equal(o));
    EXPECT_FALSE(o->DidInitializeFromArchive());
    EXPECT_EQ(o->GetInstanceVariable("Value"), nullptr);
    o->InitializeParameter(0, ParameterType {});
    o->Release();
}

} // namespace

namespace {

TEST(TObjectArchiving, WithoutAnArchiverTheHooksMakeNothing)
{
    // The rest holds only while no archive operations are installed in this process.
    ASSERT_EQ(GetArchiveOperations(), nullptr);
    TObject* plain = TObject::Class()->Create();
    EXPECT_EQ(plain->CopyArchive(), nullptr);
    plain->ArchiveObject(nullptr);
    plain->EncodeData(nullptr);
    plain->Release();
}

} // namespace
