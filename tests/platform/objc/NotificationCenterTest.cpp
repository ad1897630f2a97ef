/*
 * Checks how notifications are matched, ordered and delivered, and what happens when registrations
 * change meanwhile. Observers append a Delivery to a log they share by reference, so a test reads
 * the order of calls from the log's indexes. An optional hook then runs inside the delivery, which
 * lets a test add, remove or post while a post is still under way. The last test does the same
 * from several threads at once.
 */
#include "platform/objc/NotificationCenter.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds what an observer saw. The pointers are borrowed and serve for comparing identity, while
// the name is copied as text.
struct Delivery {
    const void* observer;
    std::string name;
    CFDictionaryRef userInfo;
    ObjcObject* object;
};

// The log is held by reference, so it must outlive the observer and must not move in memory.
struct Observer : ObjcObject {
    Observer(std::vector<Delivery>& log)
        : ObjcObject(observerClass())
        , log(log)
    {
    }

    void noted(ObjcObject* argument)
    {
        auto* notification = dynamic_cast<Notification*>(argument);
        ASSERT_NE(notification, nullptr);
        log.push_back({ this, CFStringCopyUTF8(notification->name()).value_or("?"), notification->userInfo(),
            notification->object() });
        // The hook runs after the entry is logged, so it can look at log.back() to learn which
        // notification it is in.
        if (onNote)
            onNote();
    }

    // The class is registered once, on first use; initialising a function-local static is
    // thread-safe in C++, and later observers share the same class.
    static Class observerClass()
    {
        static Class s_class = [] {
            Class cls = objc_registerClass("NotificationTestObserver", ObjcObject::rootClass());
            class_addMethod(cls, sel_registerName("noted:"), objc_method<&Observer::noted>(), "v@:@");
            return cls;
        }();
        return s_class;
    }

    std::vector<Delivery>& log;
    // Empty unless a test sets it; an empty hook is skipped.
    std::function<void()> onNote;
};

const SEL kNoted = sel_registerName("noted:");

TEST(NotificationCenter, DeliversMatchingNamesAndObjectsInOrderOfRegistration)
{
    NotificationCenter center;
    std::vector<Delivery> log;
    // The order of declaration differs from the order of registration below (first, everything,
    // filtered, second), so the log shows which of the two decides.
    Observer first(log), second(log), everything(log), filtered(log);
    ObjcObject poster, otherPoster;
    auto ready = CFStringFromUtf8("Ready");

    ASSERT_TRUE(center.addObserver(&first, kNoted, ready.get(), nullptr));
    // A null name matches any name, and a null object any poster.
    ASSERT_TRUE(center.addObserver(&everything, kNoted, nullptr, nullptr));
    ASSERT_TRUE(center.addObserver(&filtered, kNoted, ready.get(), &poster));
    ASSERT_TRUE(center.addObserver(&second, kNoted, ready.get(), nullptr));

    const void* keys[] = { CFStringMakeConstantString("k") };
    const void* values[] = { CFStringMakeConstantString("v") };
    CFRef<CFDictionaryRef> info(CFDictionaryCreate(
        nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));

    // A name made separately with the same characters matches.
    center.postNotificationName(CFStringFromUtf8("Ready").get(), &otherPoster, info.get());
    // filtered asked for poster and this post comes from otherPoster, so it is left out.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].observer, &first);
    EXPECT_EQ(log[1].observer, &everything);
    EXPECT_EQ(log[2].observer, &second);
    for (const auto& delivery : log) {
        EXPECT_EQ(delivery.name, "Ready");
        EXPECT_EQ(delivery.userInfo, info.get());
        EXPECT_EQ(delivery.object, &otherPoster);
    }

    log.clear();
    center.postNotificationName(ready.get(), &poster);
    ASSERT_EQ(log.size(), 4u);
    // With the right poster filtered is delivered too, third as it was registered third.
    EXPECT_EQ(log[2].observer, &filtered);
    EXPECT_EQ(log[2].userInfo, nullptr);

    log.clear();
    // Names are compared by case: "ready" is not "Ready", so only the observer without a name
    // hears it.
    center.postNotificationName(CFStringFromUtf8("ready").get(), nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].observer, &everything);
}

TEST(NotificationCenter, RemovalTouchesOnlyTheNamedObserversMatchingRegistrations)
{
    NotificationCenter center;
    std::vector<Delivery> log;
    Observer a(log), b(log);
    ObjcObject poster;
    auto one = CFStringFromUtf8("One"), two = CFStringFromUtf8("Two");
    center.addObserver(&a, kNoted, one.get(), nullptr);
    center.addObserver(&a, kNoted, two.get(), nullptr);
    center.addObserver(&a, kNoted, one.get(), &poster);
    center.addObserver(&b, kNoted, one.get(), nullptr);
    ASSERT_EQ(center.observationCount(), 4u);
    ASSERT_EQ(center.observationCount(one.get()), 3u);

    // An observer that registered nothing removes nothing, whatever the name.
    ObjcObject stranger;
    center.removeObserver(&stranger, one.get(), nullptr);
    center.removeObserver(nullptr);
    EXPECT_EQ(center.observationCount(), 4u);

    // Naming an object removes just the registration made with that object, taking "One" from 3 to
    // 2.
    center.removeObserver(&a, one.get(), &poster);
    EXPECT_EQ(center.observationCount(one.get()), 2u);
    // Without an object, what a still has under "One" goes, from 2 to 1; b's "One" and a's "Two"
    // stay.
    center.removeObserver(&a, one.get());
    EXPECT_EQ(center.observationCount(one.get()), 1u);
    EXPECT_EQ(center.observationCount(two.get()), 1u);

    center.postNotificationName(one.get(), &poster);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].observer, &b);

    // With neither name nor object the observer's last registration, "Two", goes as well, leaving
    // b's.
    center.removeObserver(&a);
    EXPECT_EQ(center.observationCount(), 1u);
}

TEST(NotificationCenter, ChangesDuringDeliveryApplyFromTheNextObserverOrPost)
{
    NotificationCenter center;
    std::vector<Delivery> log;
    Observer remover(log), removed(log), adder(log), late(log);
    auto name = CFStringFromUtf8("Changing");
    // remover is called before removed, so the removal comes in time to skip removed within the
    // same post.
    remover.onNote = [&] { center.removeObserver(&removed); };
    // late is added while the post is running and is not called until the next one. The hook
    // clears itself, so late is registered only once.
    adder.onNote = [&] {
        center.addObserver(&late, kNoted, name.get(), nullptr);
        adder.onNote = nullptr;
    };
    center.addObserver(&remover, kNoted, name.get(), nullptr);
    center.addObserver(&removed, kNoted, name.get(), nullptr);
    center.addObserver(&adder, kNoted, name.get(), nullptr);

    center.postNotificationName(name.get(), nullptr);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].observer, &remover);
    EXPECT_EQ(log[1].observer, &adder);

    log.clear();
    center.postNotificationName(name.get(), nullptr);
    ASSERT_EQ(log.size(), 3u);
    // late was added last and is therefore called last.
    EXPECT_EQ(log[2].observer, &late);
}

TEST(NotificationCenter, ObserverMayPostAndRemoveItselfFromInsideDelivery)
{
    NotificationCenter center;
    std::vector<Delivery> log;
    Observer observer(log);
    auto outer = CFStringFromUtf8("Outer"), inner = CFStringFromUtf8("Inner");
    observer.onNote = [&] {
        // Without this test the inner notification would post again from its own delivery and
        // never end.
        if (log.back().name == "Outer") {
            center.postNotificationName(inner.get(), nullptr);
            center.removeObserver(&observer);
        }
    };
    center.addObserver(&observer, kNoted, nullptr, nullptr);
    center.postNotificationName(outer.get(), nullptr);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].name, "Inner");
    center.postNotificationName(outer.get(), nullptr);
    // The observer removed itself during the first post, so the log does not grow.
    EXPECT_EQ(log.size(), 2u);
}

TEST(NotificationCenter, RefusesMissingObserverSelectorAndName)
{
    NotificationCenter center;
    std::vector<Delivery> log;
    Observer observer(log);
    auto name = CFStringFromUtf8("Refused");
    EXPECT_FALSE(center.addObserver(nullptr, kNoted, name.get(), nullptr));
    EXPECT_FALSE(center.addObserver(&observer, nullptr, name.get(), nullptr));
    EXPECT_EQ(center.observationCount(), 0u);

    center.addObserver(&observer, kNoted, nullptr, nullptr);
    center.postNotificationName(nullptr, nullptr);
    Notification nameless(nullptr, nullptr, nullptr);
    // A notification without a name reaches nobody, not even the observer registered for any name.
    center.postNotification(nameless);
    EXPECT_TRUE(log.empty());

    // An observer whose class lacks the selector is passed over.
    ObjcObject mute;
    center.addObserver(&mute, sel_registerName("neverAnswered:"), name.get(), nullptr);
    center.postNotificationName(name.get(), nullptr);
    // The one entry is from observer, which is registered for any name; mute adds nothing.
    EXPECT_EQ(log.size(), 1u);
}

TEST(NotificationCenter, DefaultCenterIsOneAndCentersAreSeparate)
{
    EXPECT_EQ(NotificationCenter::defaultCenter(), NotificationCenter::defaultCenter());
    NotificationCenter other;
    std::vector<Delivery> log;
    Observer observer(log);
    auto name = CFStringFromUtf8("Separate");
    other.addObserver(&observer, kNoted, name.get(), nullptr);
    NotificationCenter::defaultCenter()->postNotificationName(name.get(), nullptr);
    EXPECT_TRUE(log.empty());
    other.postNotificationName(name.get(), nullptr);
    EXPECT_EQ(log.size(), 1u);
}

TEST(NotificationCenter, RegistrationFromManyThreadsWhilePosting)
{
    NotificationCenter center;
    constexpr int kThreads = 6;
    constexpr int kPerThread = 200;
    // Sized before the observers are made, because each observer keeps a reference to its element
    // and growth would move the elements.
    std::vector<std::vector<Delivery>> logs(kThreads);
    std::vector<std::unique_ptr<Observer>> observers;
    for (int t = 0; t < kThreads; ++t)
        observers.push_back(std::make_unique<Observer>(logs[t]));
    auto busy = CFStringFromUtf8("Busy"), quiet = CFStringFromUtf8("Quiet");

    std::atomic<bool> done { false };
    // Observers only hear "Quiet", which nobody posts, so their logs are never shared.
    std::thread poster([&] {
        while (!done)
            center.postNotificationName(busy.get(), nullptr);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                center.addObserver(observers[t].get(), kNoted, quiet.get(), nullptr);
                // This registration asks for a particular object while the posts carry none, so it
                // is examined by each post but never matches.
                center.addObserver(observers[t].get(), kNoted, busy.get(), observers[t].get());
            }
            // Each thread removes only its own "Busy" registrations, while others are still adding
            // theirs and the poster walks the list.
            center.removeObserver(observers[t].get(), busy.get());
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Set after the registering threads have been joined, so that posting covers their whole run.
    done = true;
    poster.join();

    // 6 threads with 200 registrations each leave 1200; a lost update would make it fewer.
    EXPECT_EQ(center.observationCount(quiet.get()), std::size_t(kThreads * kPerThread));
    EXPECT_EQ(center.observationCount(busy.get()), 0u);
    for (const auto& log : logs)
        EXPECT_TRUE(log.empty());
}

} // namespace
