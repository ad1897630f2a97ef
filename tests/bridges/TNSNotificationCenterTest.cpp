/*
 * Checks how one posted notification reaches several handlers. ObserverNotification adds an entry
 * to the list that NSObservers keeps for the name, and a name is subscribed once however many
 * observers it has; a post then runs the handlers in the list, each with a TDictionary of its own.
 * NSObservers is global, so the tests use fresh names and remove their entries before they release
 * the recorders. Many checks read what TRecorder copied during the call, since the dictionary
 * itself may be gone afterwards.
 */
#include "bridges/TNSNotificationCenter.h"

#include "DispatchFixtures.h"
#include "platform/cf/CFArray.h"
#include "platform/cf/CFData.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace TNSNotificationCenterUnit;

// Every call gives a name new to the process, even when the tests run again in it
// (--gtest_repeat): a name, once observed, stays subscribed for the rest of the process.
CFRef<CFStringRef> Name(const std::string& text)
{
    static int s_made = 0;
    return CFRef<CFStringRef>(CFStringCreateWithUTF8(text + "." + std::to_string(++s_made)));
}

// The key has to be "text", because that is the one TRecorder::Noted reads.
CFRef<CFDictionaryRef> Information(const char* text)
{
    const void* keys[] = { CFStringMakeConstantString("text") };
    const void* values[] = { CFStringMakeConstantString(text) };
    return CFRef<CFDictionaryRef>(CFDictionaryCreate(
        nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// Tells two cases apart: -1 means that the name has no list, 0 that its list exists but is empty.
CFIndex StoredEntries(CFStringRef name)
{
    auto list = static_cast<CFArrayRef>(NSObservers->GetValue(CFTypeRef(name)));
    return list ? CFArrayGetCount(list) : -1;
}

TEST(TNSNotificationCenter, ObserversRunInOrderEachWithItsOwnDictionary)
{
    NotificationCenter center;
    auto name = Name("Order");
    TRecorder* first = TRecorder::New();
    TRecorder* second = TRecorder::New();
    first->keep = true;
    TNSNotificationCenter::ObserverNotification(&center, name.get(), first, TRecorder::Noted);
    TNSNotificationCenter::ObserverNotification(&center, name.get(), second, TRecorder::Noted);
    // Two observers share one subscription; with two subscriptions each post would run the whole
    // list twice.
    EXPECT_EQ(center.observationCount(name.get()), 1u);

    auto list = static_cast<CFArrayRef>(NSObservers->GetValue(CFTypeRef(name.get())));
    ASSERT_EQ(CFArrayGetCount(list), 2);
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(CFArrayGetValueAtIndex(list, 0))), CFIndex(16));

    auto info = Information("hello");
    center.postNotificationName(name.get(), nullptr, info.get());
    ASSERT_EQ(first->dictionaries.size(), 1u);
    ASSERT_EQ(second->dictionaries.size(), 1u);
    // The addresses can be compared because the first dictionary was retained, so its memory
    // cannot have been reused for the second. The second pointer may no longer be valid, so it is
    // compared but not followed.
    EXPECT_NE(first->dictionaries[0], second->dictionaries[0]);
    EXPECT_EQ(first->texts[0], "hello");
    EXPECT_EQ(second->texts[0], "hello");
    // Dispatch gave up its reference; only the handler that retained it still holds one.
    EXPECT_EQ(first->dictionaries[0]->GetRetainCount(), 1);
    first->dictionaries[0]->Release();

    // Without information a handler still gets a dictionary, an empty one.
    center.postNotificationName(name.get(), nullptr);
    ASSERT_EQ(second->counts.size(), 2u);
    EXPECT_EQ(second->counts[1], 0);
    // keep is still set, so the second post left another retained dictionary to release.
    first->dictionaries[1]->Release();

    TNSNotificationCenter::RemoveObserver(&center, name.get(), first);
    TNSNotificationCenter::RemoveObserver(&center, name.get(), second);
    first->Release();
    second->Release();
}

TEST(TNSNotificationCenter, HandlersRunInRegistrationOrderAcrossTargets)
{
    NotificationCenter center;
    auto name = Name("Interleaved");
    // The handler captures nothing and records the order through this static, which has to be
    // cleared when the test runs again.
    static std::vector<TObject*> s_order;
    s_order.clear();
    TMethod note = [](TObject* self, void*) { s_order.push_back(self); };
    TRecorder* a = TRecorder::New();
    TRecorder* b = TRecorder::New();
    TNSNotificationCenter::ObserverNotification(&center, name.get(), b, note);
    TNSNotificationCenter::ObserverNotification(&center, name.get(), a, note);
    TNSNotificationCenter::ObserverNotification(&center, name.get(), b, note);
    center.postNotificationName(name.get(), nullptr);
    // The result follows the registrations exactly; grouping by target would give b, b, a.
    EXPECT_EQ(s_order, (std::vector<TObject*> { b, a, b }));

    for (TRecorder* target : { a, b, b })
        TNSNotificationCenter::RemoveObserver(&center, name.get(), target);
    a->Release();
    b->Release();
}

TEST(TNSNotificationCenter, RemovalTakesOneEntryPerCallAndTheSubscriptionStays)
{
    NotificationCenter center;
    auto name = Name("Twice");
    TRecorder* target = TRecorder::New();
    TNSNotificationCenter::ObserverNotification(&center, name.get(), target, TRecorder::Noted);
    TNSNotificationCenter::ObserverNotification(&center, name.get(), target, TRecorder::Noted);

    center.postNotificationName(name.get(), nullptr);
    // Registering the same target and handler twice is not merged: one post calls the handler
    // twice.
    EXPECT_EQ(target->counts.size(), 2u);

    TNSNotificationCenter::RemoveObserver(&center, name.get(), target);
    EXPECT_EQ(StoredEntries(name.get()), 1);
    center.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(target->counts.size(), 3u);

    TNSNotificationCenter::RemoveObserver(&center, name.get(), target);
    // The list is empty but still there, otherwise this would be -1.
    EXPECT_EQ(StoredEntries(name.get()), 0);
    center.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(target->counts.size(), 3u);
    // The removal names the class, so DispatchCenter stays subscribed.
    EXPECT_EQ(center.observationCount(name.get()), 1u);

    TRecorder* later = TRecorder::New();
    TNSNotificationCenter::ObserverNotification(&center, name.get(), later, TRecorder::Noted);
    // The earlier subscription is reused. A second one would make the single post below run the
    // handler twice.
    EXPECT_EQ(center.observationCount(name.get()), 1u);
    center.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(later->counts.size(), 1u);
    EXPECT_EQ(target->counts.size(), 3u);

    TNSNotificationCenter::RemoveObserver(&center, name.get(), later);
    target->Release();
    later->Release();
}

TEST(TNSNotificationCenter, RemovingWhatIsNotRegisteredChangesNothing)
{
    NotificationCenter center;
    auto name = Name("Untouched");
    TRecorder* target = TRecorder::New();
    TRecorder* stranger = TRecorder::New();
    // The first of three misses: a name nobody observed, then a target that is not in the list,
    // then a null name.
    TNSNotificationCenter::RemoveObserver(&center, Name("NeverObserved").get(), target);
    TNSNotificationCenter::ObserverNotification(&center, name.get(), target, TRecorder::Noted);
    TNSNotificationCenter::RemoveObserver(&center, name.get(), stranger);
    TNSNotificationCenter::RemoveObserver(&center, nullptr, target);
    EXPECT_EQ(StoredEntries(name.get()), 1);
    center.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(target->counts.size(), 1u);

    TNSNotificationCenter::RemoveObserver(&center, name.get(), target);
    target->Release();
    stranger->Release();
}

TEST(TNSNotificationCenter, ASecondCenterForAnObservedNameOnlyAddsTheEntry)
{
    NotificationCenter first, second;
    auto name = Name("TwoCenters");
    TRecorder* a = TRecorder::New();
    TRecorder* b = TRecorder::New();
    TNSNotificationCenter::ObserverNotification(&first, name.get(), a, TRecorder::Noted);
    TNSNotificationCenter::ObserverNotification(&second, name.get(), b, TRecorder::Noted);
    EXPECT_EQ(first.observationCount(name.get()), 1u);
    EXPECT_EQ(second.observationCount(), 0u);

    // The second center got no subscription, so a post on it reaches nobody, not even the observer
    // registered through it.
    second.postNotificationName(name.get(), nullptr);
    EXPECT_TRUE(b->counts.empty());
    // The list is kept by name and not by center: this post also runs the handler that was
    // registered through the second one.
    first.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(a->counts.size(), 1u);
    EXPECT_EQ(b->counts.size(), 1u);

    TNSNotificationCenter::RemoveObserver(&first, name.get(), a);
    TNSNotificationCenter::RemoveObserver(&second, name.get(), b);
    a->Release();
    b->Release();
}

TEST(TNSNotificationCenter, NilCenterMeansTheDefaultCenter)
{
    auto name = Name("ByDefault");
    TRecorder* target = TRecorder::New();
    TNSNotificationCenter::ObserverNotification(nullptr, name.get(), target, TRecorder::Noted);
    // The default center is shared by the whole process; the count is exactly 1 because the name
    // is new.
    EXPECT_EQ(NotificationCenter::defaultCenter()->observationCount(name.get()), 1u);
    NotificationCenter::defaultCenter()->postNotificationName(name.get(), nullptr, Information("x").get());
    ASSERT_EQ(target->texts.size(), 1u);
    EXPECT_EQ(target->texts[0], "x");
    TNSNotificationCenter::RemoveObserver(nullptr, name.get(), target);
    target->Release();
}

TEST(TNSNotificationCenter, ChangesByAHandlerWaitForTheNextNotification)
{
    NotificationCenter center;
    auto name = Name("Changing");
    // The handler captures nothing, so it finds the recorders, the center and the name through
    // these statics. They are set again on each run; s_center and s_name refer to locals and are
    // valid only until the test ends.
    static TRecorder* s_second = nullptr;
    static TRecorder* s_third = nullptr;
    static NotificationCenter* s_center = nullptr;
    static CFStringRef s_name = nullptr;
    TRecorder* first = TRecorder::New();
    s_second = TRecorder::New();
    s_third = TRecorder::New();
    s_center = &center;
    s_name = name.get();
    TMethod changer = [](TObject* self, void* information) {
        TRecorder::Noted(self, information);
        TNSNotificationCenter::RemoveObserver(s_center, s_name, s_second);
        TNSNotificationCenter::ObserverNotification(s_center, s_name, s_third, TRecorder::Noted);
    };
    TNSNotificationCenter::ObserverNotification(&center, name.get(), first, changer);
    TNSNotificationCenter::ObserverNotification(&center, name.get(), s_second, TRecorder::Noted);

    // Dispatch works on the list as it stood before the handlers ran: s_second still runs although
    // it was just removed, and s_third, just added, does not.
    center.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(first->counts.size(), 1u);
    EXPECT_EQ(s_second->counts.size(), 1u);
    EXPECT_TRUE(s_third->counts.empty());

    // Taking out the changer keeps it from adding s_third again during the next post. The list
    // then holds s_third alone.
    TNSNotificationCenter::RemoveObserver(&center, name.get(), first);
    center.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(s_second->counts.size(), 1u);
    EXPECT_EQ(s_third->counts.size(), 1u);

    TNSNotificationCenter::RemoveObserver(&center, name.get(), s_third);
    first->Release();
    s_second->Release();
    s_third->Release();
}

TEST(TNSNotificationCenter, LongNamesSharingTheirFirst255BytesStayApart)
{
    NotificationCenter center;
    std::string stem(300, 'n');
    // Both names start with the same 300 letters, more than the 255 bytes a Str255 holds. Cut to
    // that length they would be one key, so the second name would get neither a subscription nor a
    // list of its own.
    auto one = Name(stem + "1"), two = Name(stem + "2");
    TRecorder* a = TRecorder::New();
    TRecorder* b = TRecorder::New();
    TNSNotificationCenter::ObserverNotification(&center, one.get(), a, TRecorder::Noted);
    TNSNotificationCenter::ObserverNotification(&center, two.get(), b, TRecorder::Noted);
    EXPECT_EQ(center.observationCount(two.get()), 1u);
    center.postNotificationName(two.get(), nullptr);
    EXPECT_TRUE(a->counts.empty());
    EXPECT_EQ(b->counts.size(), 1u);

    TNSNotificationCenter::RemoveObserver(&center, one.get(), a);
    TNSNotificationCenter::RemoveObserver(&center, two.get(), b);
    a->Release();
    b->Release();
}

TEST(TNSNotificationCenter, ForeignListEntriesAndNilHandlersArePassedOver)
{
    NotificationCenter center;
    auto name = Name("Foreign");
    TRecorder* target = TRecorder::New();
    // A post must pass over a null handler and still reach the one registered after it.
    TNSNotificationCenter::ObserverNotification(&center, name.get(), target, nullptr);
    TNSNotificationCenter::ObserverNotification(&center, name.get(), target, TRecorder::Noted);
    // A short data value and a string where entries belong.
    auto list = static_cast<CFArrayRef>(NSObservers->GetValue(CFTypeRef(name.get())));
    // The list is a CFArrayRef, which is not changed in place, so a mutable copy is altered and
    // stored instead. A capacity of 0 sets no limit.
    CFRef<CFMutableArrayRef> spoiled(CFArrayCreateMutableCopy(nullptr, 0, list));
    const UInt8 bytes[4] = {};
    CFRef<CFDataRef> shortData(CFDataCreate(nullptr, bytes, sizeof bytes));
    // Both values go in at the front, so the valid entry comes after them and is reached only if
    // dispatch carries on past the foreign ones. Four bytes are too short for an entry, which
    // takes 16.
    CFArrayInsertValueAtIndex(spoiled.get(), 0, shortData.get());
    CFArrayInsertValueAtIndex(spoiled.get(), 0, CFStringMakeConstantString("entry"));
    NSObservers->SetValue(CFTypeRef(name.get()), spoiled.get());

    center.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(target->counts.size(), 1u);

    // One call for each registration of the target. Removal has to step over the foreign elements
    // too, and leaves those two in the list.
    TNSNotificationCenter::RemoveObserver(&center, name.get(), target);
    TNSNotificationCenter::RemoveObserver(&center, name.get(), target);
    EXPECT_EQ(StoredEntries(name.get()), 2);
    target->Release();
}

} // namespace
