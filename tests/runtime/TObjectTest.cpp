/*
 * Exercises the reference-counted life of TObject: creation, Retain and Release, the autorelease
 * table with its timer, cached objects, memory notes and the observer hook. Two small subclasses
 * write to a shared event log as they are deallocated or freed, and the tests compare that log
 * with an expected sequence, so order is checked as well as outcome. Warnings are checked by
 * capturing standard output. Autoreleased objects go only when the table is dumped, so those tests
 * must run the event loop or call the dump themselves before they end.
 */
#include "runtime/TObject.h"

#include "platform/cf/CFNumber.h"
#include "platform/loop/EventLoop.h"
#include "platform/loop/EventLoopTimer.h"
#include "runtime/TObjectTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Shared by the probes and the tests, and emptied before each test. It holds copies of the tags,
// so it can be read after the objects are gone.
std::vector<std::string> s_events;

// Logs every Deallocate run and every real free, and owns a heap value that its Deallocate
// frees, so a second run after a refused deallocation would show up as a double free.
class TProbe : public TObject {
    KILN_CLASS(TProbe, TObject)
public:
    std::string Tag;
    // Stays null unless the probe came from Make; deleting null in Deallocate is harmless.
    int* Owned = nullptr;
    int InitializeCalls = 0;
    // Lets a test queue another object from inside this one's deallocation, that is, while a dump
    // is in progress.
    TObject* AutoreleaseOnDeallocate = nullptr;
    bool DumpOnDeallocate = false;

    // The caller holds the single reference that Create gives and must release or autorelease it.
    static TProbe* Make(std::string tag)
    {
        TProbe* p = Class()->Create();
        p->Tag = std::move(tag);
        p->Owned = new int(7);
        return p;
    }
    void Initialize() override
    {
        ++InitializeCalls;
        Inherited::Initialize();
    }
    void Deallocate() override
    {
        s_events.push_back("deallocate " + Tag);
        delete Owned;
        Owned = nullptr;
        if (TObject* other = AutoreleaseOnDeallocate) {
            // Cleared before the call, so a second Deallocate run cannot queue the same object
            // again.
            AutoreleaseOnDeallocate = nullptr;
            other->Autorelease();
        }
        if (DumpOnDeallocate)
            DumpAutoreleaseTable();
        // Must come last: the base may free the object here, and no member can be touched
        // afterwards.
        Inherited::Deallocate();
    }
    ~TProbe() override { s_events.push_back("free " + Tag); }
};

// Records, when it is freed, whether its owner's tables were still there.
class TCached : public TObject {
    KILN_CLASS(TCached, TObject)
public:
    std::string Tag;
    TObject* Owner = nullptr;
    void Deallocate() override
    {
        // Owner is read here, so the owner must outlive this object or be in the middle of its own
        // deallocation.
        s_events.push_back(
            Tag + (Owner->MethodTable && Owner->Properties ? " before tables" : " after tables"));
        Inherited::Deallocate();
    }
};

class TObjectTest : public testing::Test {
protected:
    void SetUp() override { s_events.clear(); }
    void TearDown() override
    {
        // Done here so that a test that stops early cannot leave its override on for the next one.
        ClearMemoryNotesOverride();
        EXPECT_EQ(AutoreleaseTableCount(), 0);
    }
    static void RunUntilDumped()
    {
        // A disarmed timer is the sign that the dump has run. A failed ASSERT leaves only this
        // helper, so the calling test still goes on to its own checks.
        ASSERT_TRUE(RunEventLoopUntil([] { return !AutoreleaseTimerArmed(); }, 10.0));
    }
};

TEST_F(TObjectTest, CreateInitializesAllocateDoesNot)
{
    TProbe* created = TProbe::Class()->Create();
    EXPECT_EQ(created->RetainCount, 1);
    EXPECT_TRUE(created->Initialized);
    // ASSERT, since the next line hands the pointer to CFDictionaryGetCount.
    ASSERT_NE(created->Properties, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(created->Properties), 0);
    EXPECT_EQ(created->MethodTable, nullptr);
    EXPECT_EQ(created->CachedObjects, nullptr);
    EXPECT_STREQ(created->ClassName().str().c_str(), "TProbe");

    TProbe* allocated = TProbe::Class()->Allocate();
    EXPECT_EQ(allocated->RetainCount, 1);
    EXPECT_FALSE(allocated->Initialized);
    EXPECT_EQ(allocated->Properties, nullptr);
    EXPECT_EQ(allocated->InitializeCalls, 0);
    allocated->RequestInitialization();
    // The repeat must do nothing: InitializeCalls is still 1 afterwards.
    allocated->RequestInitialization();
    EXPECT_EQ(allocated->InitializeCalls, 1);
    EXPECT_TRUE(allocated->Initialized);
    EXPECT_NE(allocated->Properties, nullptr);

    created->Release();
    allocated->Release();
}

TEST_F(TObjectTest, ClassReferenceDispatchesOnTheClassItStandsFor)
{
    TObjectClass cls = TProbe::Class();
    // The static type is only TObject, yet TProbe's Initialize has to run; the cast below relies
    // on the object really being a TProbe.
    TObject* object = TObject::Create(cls);
    EXPECT_EQ(object->ClassType(), TProbe::Class());
    EXPECT_EQ(static_cast<TProbe*>(object)->InitializeCalls, 1);
    EXPECT_TRUE(TProbe::Class()->InheritsFrom(TObject::Class()));
    EXPECT_FALSE(TObject::Class()->InheritsFrom(TProbe::Class()));
    EXPECT_EQ(TProbe::Class()->ClassParent(), TObject::Class());

    // A constructor run on an existing object works on it and allocates nothing.
    object->SetIntegerProperty("n", 4);
    object->Create();
    EXPECT_EQ(static_cast<TProbe*>(object)->InitializeCalls, 2);
    // The 4 stored earlier is gone because initializing again starts with fresh properties; -1 is
    // what a missing integer reads as.
    EXPECT_EQ(object->GetIntegerProperty("n"), -1);
    object->Release();
}

TEST_F(TObjectTest, InitializeResetsTheCountToOne)
{
    TObject* object = TObject::Class()->Create();
    object->Retain();
    object->Retain();
    EXPECT_EQ(object->GetRetainCount(), 3);
    object->SetBooleanProperty("old", true);
    object->Initialize();
    // The two extra retains are forgotten, 3 back to 1, so the single Release below is enough.
    EXPECT_EQ(object->GetRetainCount(), 1);
    EXPECT_FALSE(object->GetBooleanProperty("old"));
    object->Release();
}

TEST_F(TObjectTest, LastOfSeveralReleasesDeallocates)
{
    TProbe* p = TProbe::Make("p");
    EXPECT_EQ(p->Retain(), p);
    p->Retain();
    p->Release();
    p->Release();
    EXPECT_TRUE(s_events.empty());
    EXPECT_EQ(p->GetRetainCount(), 1);
    CaptureStdout();
    p->Release();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(s_events, (std::vector<std::string> { "deallocate p", "free p" }));
}

TEST_F(TObjectTest, GetRetainCountIsTheLowSixteenBits)
{
    TObject* object = TObject::Class()->Create();
    object->RetainCount = 0x12345;
    // 0x12345 loses its top digit and leaves 0x2345.
    EXPECT_EQ(object->GetRetainCount(), 0x2345);
    object->RetainCount = 0x8001;
    // The low half is read as signed: 0x8001 is 32769, and 32769 - 65536 = -32767.
    EXPECT_EQ(object->GetRetainCount(), -32767);
    // Puts back a true count so that the Release below reaches zero and frees the object.
    object->RetainCount = 1;
    object->Release();
}

TEST_F(TObjectTest, DeallocateWithPositiveCountWarnsAndFrees)
{
    TProbe* p = TProbe::Make("p");
    CaptureStdout();
    p->Deallocate();
    EXPECT_EQ(GetCapturedStdout(), "Warning: Trying to deallocate an object with positive retain count\n");
    EXPECT_EQ(s_events.back(), "free p");
}

TEST_F(TObjectTest, AutoreleasedObjectLivesUntilTheNextLoopPass)
{
    TProbe* p = TProbe::Make("p");
    EXPECT_EQ(p->Autorelease(), p);
    EXPECT_TRUE(p->InAutoreleaseTable);
    // Autorelease leaves the count alone; the matching decrement comes with the dump.
    EXPECT_EQ(p->GetRetainCount(), 1);
    EXPECT_TRUE(AutoreleaseTimerArmed());
    EXPECT_TRUE(s_events.empty());
    RunUntilDumped();
    EXPECT_EQ(s_events, (std::vector<std::string> { "deallocate p", "free p" }));
    EXPECT_EQ(AutoreleaseTableCount(), 0);
}

TEST_F(TObjectTest, RetainedBeforeTheDumpSurvivesIt)
{
    TProbe* p = TProbe::Make("p");
    p->Autorelease();
    // The count is now 2, and the dump takes one away.
    p->Retain();
    RunUntilDumped();
    EXPECT_TRUE(s_events.empty());
    EXPECT_EQ(p->GetRetainCount(), 1);
    EXPECT_FALSE(p->InAutoreleaseTable);
    p->Release();
    EXPECT_EQ(s_events.back(), "free p");
}

TEST_F(TObjectTest, OneDumpReleasesAllInCallOrderWithOneTimer)
{
    std::size_t timersBefore = LiveEventLoopTimerCount();
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        TProbe::Make(std::to_string(i))->Autorelease();
        // The events come in pairs because each object is completely freed before the next is
        // released.
        expected.push_back("deallocate " + std::to_string(i));
        expected.push_back("free " + std::to_string(i));
    }
    EXPECT_EQ(LiveEventLoopTimerCount(), timersBefore + 1);
    EXPECT_EQ(AutoreleaseTableCount(), 10);
    RunUntilDumped();
    EXPECT_EQ(s_events, expected);
    EXPECT_EQ(LiveEventLoopTimerCount(), timersBefore);
}

TEST_F(TObjectTest, ManualReleaseOfAutoreleasedObjectIsRefusedUntilTheDump)
{
    TProbe* p = TProbe::Make("p");
    p->Autorelease();
    CaptureStdout();
    // Takes the count from 1 to 0 while the table still holds an entry for the object.
    p->Release();
    EXPECT_EQ(
        GetCapturedStdout(), "Warning: Attempted to manually release an object in the auto-release table!\n");
    // The subclass's part ran and freed what it owned, the base refused to free the object.
    EXPECT_EQ(s_events, (std::vector<std::string> { "deallocate p" }));
    EXPECT_EQ(p->Owned, nullptr);
    EXPECT_TRUE(p->InAutoreleaseTable);

    CaptureStdout();
    RunUntilDumped();
    EXPECT_EQ(GetCapturedStdout(), "");
    // Deallocate is logged twice because the dump runs it again and this time the base frees the
    // object. Owned was already null, so nothing is deleted twice.
    EXPECT_EQ(s_events, (std::vector<std::string> { "deallocate p", "deallocate p", "free p" }));
}

TEST_F(TObjectTest, AutoreleaseMadeDuringTheDumpIsReleasedToo)
{
    TProbe* first = TProbe::Make("first");
    TProbe* late = TProbe::Make("late");
    first->AutoreleaseOnDeallocate = late;
    first->Autorelease();
    RunUntilDumped();
    EXPECT_EQ(s_events,
        (std::vector<std::string> { "deallocate first", "free first", "deallocate late", "free late" }));
    EXPECT_FALSE(AutoreleaseTimerArmed());
}

TEST_F(TObjectTest, DumpCalledFromInsideADumpReleasesNothingTwice)
{
    TProbe* a = TProbe::Make("a");
    TProbe* b = TProbe::Make("b");
    // With a count of 2, one release leaves 1; a second one from the nested dump would free b and
    // show in the log.
    b->Retain();
    a->DumpOnDeallocate = true;
    a->Autorelease();
    b->Autorelease();
    DumpAutoreleaseTable();
    EXPECT_EQ(b->GetRetainCount(), 1);
    b->Release();
    EXPECT_EQ(s_events, (std::vector<std::string> { "deallocate a", "free a", "deallocate b", "free b" }));
    // Lets a timer that is still armed run out before the next test.
    RunUntilDumped();
}

TEST_F(TObjectTest, ObjectAutoreleasedTwiceIsFreedOnlyByItsLastEntry)
{
    TProbe* p = TProbe::Make("p");
    p->Autorelease();
    p->Autorelease();
    CaptureStdout();
    RunUntilDumped();
    // The captured text is dropped; this test is about the number of frees, not the wording.
    GetCapturedStdout();
    EXPECT_EQ(s_events.back(), "free p");
    EXPECT_EQ(std::count(s_events.begin(), s_events.end(), "free p"), 1);
}

TEST_F(TObjectTest, ReleaseObjectReleasesAndClears)
{
    TObject* none = nullptr;
    ReleaseObject(none);
    EXPECT_EQ(none, nullptr);

    TProbe* p = TProbe::Make("p");
    ReleaseObject(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(s_events.back(), "free p");
}

struct NotAFrameworkObject {
    Str255 ClassName() const { return "TArchiver"; }
};

TEST_F(TObjectTest, ReleaseObjectLeavesOtherFamiliesAlone)
{
    NotAFrameworkObject other;
    NotAFrameworkObject* variable = &other;
    CaptureStdout();
    ReleaseObject(variable);
    EXPECT_EQ(GetCapturedStdout(), "TArchiver is not a member of TObject!\n");
    EXPECT_EQ(variable, &other);
}

TEST_F(TObjectTest, CachedObjectsAreReleasedInOrderBeforeTheTables)
{
    TObject* owner = TObject::Class()->Create();
    // A new object has no method table, so without this TCached would report "after tables"
    // whatever the order.
    owner->RegisterMethod("m", [](TObject*, void*) {});
    for (const char* tag : { "A", "B" }) {
        TCached* cached = TCached::Class()->Create();
        cached->Tag = tag;
        cached->Owner = owner;
        owner->CacheObject(cached);
        // The count is still 1 and the test never releases the cached object: the owner has taken
        // over the creator's reference.
        EXPECT_EQ(cached->GetRetainCount(), 1);
    }
    owner->CacheObject(owner);
    owner->CacheObject(nullptr);
    // Two, not four: the owner itself and null were not added.
    EXPECT_EQ(CFArrayGetCount(owner->CachedObjects), 2);
    owner->Release();
    EXPECT_EQ(s_events, (std::vector<std::string> { "A before tables", "B before tables" }));
}

TEST_F(TObjectTest, MemoryNotesNameTheClassUnlessIgnored)
{
    SetMemoryNotesOverride(true);
    TProbe* p = TProbe::Make("p");
    // Brings the count to 2, so the notes show the count left after each release: #1, then #0.
    p->Retain();
    CaptureStdout();
    p->Release();
    p->Release();
    EXPECT_EQ(GetCapturedStdout(), "* release TProbe #1\n* release TProbe #0\n* deallocate TProbe\n");

    ClearMemoryNotesOverride();
    TProbe* quiet = TProbe::Make("q");
    CaptureStdout();
    quiet->Release();
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(TObjectTest, ObserverRemovalRunsOnlyForObservers)
{
    // Static so that the hook, a lambda without captures, can reach it; cleared because it
    // outlives a single run of the test.
    static std::vector<TObject*> s_removed;
    s_removed.clear();
    SetObserverRemovalHook([](TObject* observer) { s_removed.push_back(observer); });
    TObject* plain = TObject::Class()->Create();
    TObject* observer = TObject::Class()->Create();
    observer->IsObserver = true;
    TObject* observerAddress = observer;
    plain->Release();
    observer->Release();
    // Unset before the check, so the hook does not stay in place for later tests.
    SetObserverRemovalHook(nullptr);
    // The observer has been released by now; its address is compared but not followed.
    EXPECT_EQ(s_removed, std::vector<TObject*> { observerAddress });
}

} // namespace
