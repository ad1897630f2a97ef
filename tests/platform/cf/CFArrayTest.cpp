/*
 * Pins down how arrays treat their callbacks, indices and ranges. Counting callbacks tally the
 * references taken and dropped, while string elements with the same text but different addresses
 * show whether comparison is by CFEqual or by pointer. The remaining tests edit and search within
 * ranges, provoke refused writes whose messages are captured from stderr, and change an array from
 * inside its own applier.
 */
#include "platform/cf/CF.h"
#include "tests/platform/cf/CountingCallBacks.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The two null slots are the description and equality callbacks; without the latter, elements
// compare by address.
const CFArrayCallBacks kCounting = { 0, countingRetain, countingRelease, nullptr, nullptr };

const void* identityRetain(CFAllocatorRef, const void* value)
{
    return value;
}
// A retain callback with no matching release: it must be enough that it returns the pointer to
// store.
const CFArrayCallBacks kPlainPointers = { 0, identityRetain, nullptr, nullptr, nullptr };

// Elements are the addresses of these slots; the integers themselves are not read.
int s_ints[8];

} // namespace

TEST(CFArray, CountingCallbacksSeeEveryRetainAndRelease)
{
    // The counters are shared between tests, so each use starts from zero.
    s_callCounts = {};
    {
        CFRef array(CFArrayCreateMutable(nullptr, 0, &kCounting));
        for (int& i : s_ints)
            CFArrayAppendValue(array.get(), &i);
        EXPECT_EQ(s_callCounts.retains, 8);

        CFRef copy(CFArrayCreateMutableCopy(nullptr, 0, array.get()));
        EXPECT_EQ(s_callCounts.retains, 16) << "the copy keeps the source's callbacks";
        CFArrayRemoveValueAtIndex(copy.get(), 0);
        // The removal released one element, and replacing one retains the new and releases the
        // old: 16 + 1 retains, 1 + 1 releases.
        CFArraySetValueAtIndex(copy.get(), 0, &s_ints[0]);
        EXPECT_EQ(s_callCounts.retains, 17);
        EXPECT_EQ(s_callCounts.releases, 2);
        CFArrayAppendValue(copy.get(), &s_ints[0]);
        CFArrayRemoveAllValues(copy.get());
        EXPECT_EQ(s_callCounts.releases, 2 + 8);
        // Retains reach 17 + 1 + 1 = 19. At scope exit the copy releases this one element and the
        // source its 8, taking releases from 10 to 19.
        CFArrayAppendValue(copy.get(), &s_ints[1]);
    }
    EXPECT_EQ(s_callCounts.retains, 19);
    EXPECT_EQ(s_callCounts.releases, 19) << "every retained element released by the end";
}

TEST(CFArray, CFTypeVersusPlainPointerCallbacks)
{
    auto a = CFStringFromUtf8("key");
    auto twin = CFStringFromUtf8("key");
    // The strings must be separate objects, or the identity checks below could not tell the two
    // comparison rules apart.
    ASSERT_NE(a.get(), twin.get());
    CFIndex before = CFGetRetainCount(a.get());

    CFRef typed(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(typed.get(), a.get());
    EXPECT_EQ(CFGetRetainCount(a.get()), before + 1);
    EXPECT_TRUE(CFArrayContainsValue(typed.get(), CFRangeMake(0, 1), twin.get())) << "compared with CFEqual";
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(typed.get(), CFRangeMake(0, 1), twin.get()), 0);

    // Runs once with callbacks that lack an equality function and once with no callbacks. The
    // expected count stays at before + 1 because typed still holds its reference.
    for (const CFArrayCallBacks* callbacks :
        { &kPlainPointers, static_cast<const CFArrayCallBacks*>(nullptr) }) {
        CFRef plain(CFArrayCreateMutable(nullptr, 0, callbacks));
        CFArrayAppendValue(plain.get(), a.get());
        EXPECT_EQ(CFGetRetainCount(a.get()), before + 1) << "plain pointers are not retained";
        EXPECT_FALSE(CFArrayContainsValue(plain.get(), CFRangeMake(0, 1), twin.get()))
            << "compared by identity";
        EXPECT_TRUE(CFArrayContainsValue(plain.get(), CFRangeMake(0, 1), a.get()));
        CFRef copy(CFArrayCreateMutableCopy(nullptr, 0, plain.get()));
        // The copy must inherit comparison by identity as well.
        EXPECT_FALSE(CFArrayContainsValue(copy.get(), CFRangeMake(0, 1), twin.get()));
    }
    typed.reset();
    EXPECT_EQ(CFGetRetainCount(a.get()), before);
}

TEST(CFArray, EditsAndRanges)
{
    CFRef array(CFArrayCreateMutable(nullptr, 0, nullptr));
    // Pointer subtraction turns an element back into its slot number in s_ints.
    auto at
        = [&](CFIndex i) { return static_cast<const int*>(CFArrayGetValueAtIndex(array.get(), i)) - s_ints; };
    CFArrayAppendValue(array.get(), &s_ints[0]);
    CFArrayAppendValue(array.get(), &s_ints[2]);
    CFArrayInsertValueAtIndex(array.get(), 1, &s_ints[1]);
    // An index equal to the count is valid for an insert. The slots are now 0, 1, 2, 3, and the
    // exchange below makes them 3, 1, 2, 0.
    CFArrayInsertValueAtIndex(array.get(), 3, &s_ints[3]); // at the end
    ASSERT_EQ(CFArrayGetCount(array.get()), 4);
    EXPECT_EQ(at(0), 0);
    EXPECT_EQ(at(3), 3);
    CFArrayExchangeValuesAtIndices(array.get(), 0, 3);
    EXPECT_EQ(at(0), 3);
    EXPECT_EQ(at(3), 0);

    // Source and destination are the same storage, which may move as it grows. The result must be
    // 3, 1, 2, 0, 1, 2.
    CFArrayAppendArray(array.get(), array.get(), CFRangeMake(1, 2)); // from itself
    ASSERT_EQ(CFArrayGetCount(array.get()), 6);
    EXPECT_EQ(at(4), 1);
    EXPECT_EQ(at(5), 2);
    EXPECT_EQ(CFArrayGetCountOfValue(array.get(), CFRangeMake(0, 6), &s_ints[1]), 2);
    EXPECT_FALSE(CFArrayContainsValue(array.get(), CFRangeMake(0, 1), &s_ints[1])) << "range respected";
    // The range covers indices 2 to 5, and the result is an index into the whole array, not an
    // offset into the range.
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(array.get(), CFRangeMake(2, 4), &s_ints[1]), 4);
}

TEST(CFArray, BadWritesAreRefusedWithoutDamage)
{
    CFRef array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    auto one = CFStringFromUtf8("one");
    CFArrayAppendValue(array.get(), one.get());

    testing::internal::CaptureStderr();
    // With one element, an insert may use index 0 or 1, while set, remove and exchange may use
    // only 0. Each call here falls outside its limit.
    CFArrayInsertValueAtIndex(array.get(), 2, one.get());
    CFArrayInsertValueAtIndex(array.get(), -1, one.get());
    CFArraySetValueAtIndex(array.get(), 5, one.get());
    CFArrayRemoveValueAtIndex(array.get(), 1);
    CFArrayExchangeValuesAtIndices(array.get(), 0, 1);
    EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 1), nullptr);
    CFArrayAppendValue(nullptr, one.get());

    const void* values[] = { one.get() };
    CFRef fixed(CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks));
    EXPECT_FALSE(CFArrayIsMutable(fixed.get()));
    // The cast only gets past the compiler; the array's own mutability decides at run time.
    CFArrayAppendValue(const_cast<CFMutableArrayRef>(fixed.get()), one.get());
    CFArrayRemoveAllValues(const_cast<CFMutableArrayRef>(fixed.get()));
    std::string messages = testing::internal::GetCapturedStderr();

    EXPECT_NE(messages.find("CFArrayInsertValueAtIndex: refused: index 2 out of bounds"), std::string::npos);
    EXPECT_NE(messages.find("CFArrayAppendValue: refused: the array is immutable"), std::string::npos);
    EXPECT_EQ(CFArrayGetCount(array.get()), 1);
    EXPECT_EQ(CFArrayGetCount(fixed.get()), 1);
    // One reference each for the local handle, array and fixed.
    EXPECT_EQ(CFGetRetainCount(one.get()), 3) << "refused writes took no reference";
}

TEST(CFArray, ApplierMayMutateTheArray)
{
    CFRef array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (int i = 0; i < 5; ++i)
        CFArrayAppendValue(array.get(), CFStringMakeConstantString(std::to_string(i).c_str()));
    struct Context {
        CFMutableArrayRef array;
        int visits;
    } context { array.get(), 0 };
    // The lambda captures nothing, so it converts to a C function pointer and gets its state
    // through the context argument.
    CFArrayApplyFunction(
        array.get(), CFRangeMake(0, 5),
        [](const void*, void* p) {
            auto* c = static_cast<Context*>(p);
            ++c->visits;
            // The first visit replaces five elements with one, so index 1 of the requested range
            // no longer exists and the walk ends.
            CFArrayRemoveAllValues(c->array);
            CFArrayAppendValue(c->array, CFStringMakeConstantString("new"));
        },
        &context);
    EXPECT_EQ(context.visits, 1) << "elements gone by the next step are not visited";
    EXPECT_EQ(CFArrayGetCount(array.get()), 1);
}
