/*
 * Pins down a dictionary that looks keys up by hash yet keeps its entries in insertion order.
 * Small helpers build keys and read the order back in two ways, by bulk copy and through the
 * applier, so that both walks can be held to the same expectation. The tests then cover growth,
 * key equality, callbacks carried into copies, copied string keys, refused writes and an applier
 * that changes the dictionary it is walking.
 */
#include "platform/cf/CF.h"
#include "tests/platform/cf/CountingCallBacks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// No equality callback is given, so values compare by address.
const CFDictionaryValueCallBacks kCountingValues = { 0, countingRetain, countingRelease, nullptr, nullptr };

// Returns a constant string that the caller does not own, so callers pass it straight on and never
// release it.
CFStringRef key(const std::string& text)
{
    return CFStringMakeConstantString(text.c_str());
}

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "text" + std::string.
std::string numbered(std::string_view prefix, int n)
{
    std::string name(prefix);
    name += std::to_string(n);
    return name;
}

// Sizes the buffer from the count first, because the bulk copy writes one pointer per entry; null
// skips the values. The keys must be CFStrings, and one that cannot be converted shows up as "?".
std::vector<std::string> keysInOrder(CFDictionaryRef d)
{
    std::vector<const void*> keys(static_cast<std::size_t>(CFDictionaryGetCount(d)));
    CFDictionaryGetKeysAndValues(d, keys.data(), nullptr);
    std::vector<std::string> out;
    for (const void* k : keys)
        out.push_back(CFStringCopyUTF8(static_cast<CFStringRef>(k)).value_or("?"));
    return out;
}

// Gathers the same list through the applier, with the vector passed as the context pointer.
std::vector<std::string> appliedOrder(CFDictionaryRef d)
{
    std::vector<std::string> out;
    CFDictionaryApplyFunction(
        d,
        [](const void* k, const void*, void* p) {
            static_cast<std::vector<std::string>*>(p)->push_back(
                CFStringCopyUTF8(static_cast<CFStringRef>(k)).value_or("?"));
        },
        &out);
    return out;
}

// The returned handle adopts the reference from the create call, so nothing else has to release
// the dictionary.
CFRef<CFMutableDictionaryRef> typedDictionary()
{
    return CFRef(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

} // namespace

TEST(CFDictionary, EntriesKeepInsertionOrder)
{
    auto d = typedDictionary();
    for (const char* k : { "b", "a", "c", "d" })
        CFDictionarySetValue(d.get(), key(k), kCFNull);
    CFDictionarySetValue(d.get(), key("a"), kCFBooleanTrue); // replacing keeps the place
    // The order goes from b, a, c, d to a, c, d; adding b again makes it a new entry at the end
    // rather than restoring its old place.
    CFDictionaryRemoveValue(d.get(), key("b"));
    CFDictionaryAddValue(d.get(), key("b"), kCFNull); // back in, at the end
    const std::vector<std::string> expected = { "a", "c", "d", "b" };
    EXPECT_EQ(keysInOrder(d.get()), expected);
    EXPECT_EQ(appliedOrder(d.get()), expected);

    std::vector<const void*> keys(4), values(4);
    CFDictionaryGetKeysAndValues(d.get(), keys.data(), values.data());
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(CFDictionaryGetValue(d.get(), keys[i]), values[i]) << "pairs line up";
    // Key a comes first and must carry the replaced value, not the original null.
    EXPECT_EQ(values[0], kCFBooleanTrue);

    CFRef copy(CFDictionaryCreateMutableCopy(nullptr, 0, d.get()));
    EXPECT_EQ(keysInOrder(copy.get()), expected);
    EXPECT_TRUE(CFEqual(copy.get(), d.get()));
}

TEST(CFDictionary, ManyKeysSurviveGrowthAndRemoval)
{
    auto d = typedDictionary();
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) {
        // The handle drops its reference at the end of each pass, leaving the dictionary as the
        // number's owner.
        CFRef n(CFNumberCreate(nullptr, kCFNumberIntType, &i));
        CFDictionarySetValue(d.get(), key(numbered("k", i)), n.get());
    }
    // Removes k0, k3 and so on up to k4998, which is 1667 of the 5000 keys and leaves 3333.
    // Lookups must still get past the holes this leaves in the tables.
    for (int i = 0; i < kCount; i += 3)
        CFDictionaryRemoveValue(d.get(), key(numbered("k", i)));
    int expected = 0;
    std::vector<std::string> order = keysInOrder(d.get());
    for (int i = 0; i < kCount; ++i) {
        const void* v = CFDictionaryGetValue(d.get(), key(numbered("k", i)));
        if (i % 3 == 0) {
            EXPECT_EQ(v, nullptr) << i;
            continue;
        }
        ASSERT_NE(v, nullptr) << i;
        int n = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberIntType, &n);
        EXPECT_EQ(n, i);
        // The position advances for surviving keys only: k1 is at 0, k2 at 1 and k4 at 2.
        EXPECT_EQ(order[static_cast<std::size_t>(expected++)], numbered("k", i));
    }
    EXPECT_EQ(CFDictionaryGetCount(d.get()), expected);
}

TEST(CFDictionary, AddSetReplaceAndKeyEquality)
{
    auto d = typedDictionary();
    CFRef k1(CFStringCreateWithUTF8("name"));
    CFRef k2(CFStringCreateWithUTF8("name")); // equal, not identical
    CFDictionaryAddValue(d.get(), k1.get(), kCFBooleanTrue);
    CFDictionaryAddValue(d.get(), k2.get(), kCFBooleanFalse);
    EXPECT_EQ(CFDictionaryGetValue(d.get(), key("name")), kCFBooleanTrue) << "Add leaves a present key alone";
    CFDictionaryReplaceValue(d.get(), key("absent"), kCFNull);
    EXPECT_FALSE(CFDictionaryContainsKey(d.get(), key("absent"))) << "Replace adds nothing";
    // Replacing through k2 must reach the entry stored under k1, since the key callbacks compare
    // text.
    CFDictionaryReplaceValue(d.get(), k2.get(), kCFBooleanFalse);
    EXPECT_EQ(CFDictionaryGetValue(d.get(), k1.get()), kCFBooleanFalse);
    EXPECT_EQ(CFDictionaryGetCount(d.get()), 1);
    EXPECT_TRUE(CFDictionaryContainsValue(d.get(), kCFBooleanFalse));
    EXPECT_FALSE(CFDictionaryContainsKey(d.get(), key("Name"))) << "keys are case-sensitive";

    // Without key callbacks, equal strings are different keys.
    CFRef plain(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
    CFDictionarySetValue(plain.get(), k1.get(), kCFBooleanTrue);
    CFDictionarySetValue(plain.get(), k2.get(), kCFBooleanFalse);
    EXPECT_EQ(CFDictionaryGetCount(plain.get()), 2);
    // A marker that is never dereferenced, there to show whether the failed lookup writes to its
    // out parameter.
    const void* value = reinterpret_cast<const void*>(1);
    EXPECT_FALSE(CFDictionaryGetValueIfPresent(plain.get(), key("name"), &value));
    EXPECT_EQ(value, reinterpret_cast<const void*>(1)) << "an absent key leaves the out value alone";
}

TEST(CFDictionary, CallbacksAreKeptByCopies)
{
    // Only the addresses of these slots are stored; they stand for values without being CF
    // objects.
    static int s_blocks[4];
    s_callCounts = {};
    {
        CFRef d(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCountingValues));
        CFDictionarySetValue(d.get(), key("a"), &s_blocks[0]);
        CFDictionarySetValue(d.get(), key("b"), &s_blocks[1]);
        CFDictionarySetValue(d.get(), key("a"), &s_blocks[2]); // retains the new, releases the old
        EXPECT_EQ(s_callCounts.retains, 3);
        EXPECT_EQ(s_callCounts.releases, 1);

        // The source holds two entries, a and b, so copying adds two retains to the three so far.
        CFRef copy(CFDictionaryCreateMutableCopy(nullptr, 0, d.get()));
        EXPECT_EQ(s_callCounts.retains, 5) << "the copy retains through the source's callbacks";
        CFDictionarySetValue(copy.get(), key("c"), &s_blocks[3]);
        EXPECT_EQ(s_callCounts.retains, 6);
        CFDictionaryRemoveValue(copy.get(), key("b"));
        EXPECT_EQ(s_callCounts.releases, 2);
        // The copy now holds a and c, so freezing it retains two more, 6 + 2 = 8. At scope exit
        // the three dictionaries release two each, which with the earlier 2 also makes 8.
        CFRef frozen(CFDictionaryCreateCopy(nullptr, copy.get()));
        EXPECT_FALSE(CFDictionaryIsMutable(frozen.get()));
        EXPECT_EQ(s_callCounts.retains, 8);
    }
    EXPECT_EQ(s_callCounts.releases, s_callCounts.retains);
}

// These key callbacks copy the string as it is stored. Were the caller's mutable string kept
// instead, changing it later would alter a key already filed under its old hash.
TEST(CFDictionary, CopyStringKeysAreSnapshots)
{
    CFRef d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFRef k(CFStringCreateMutable(nullptr, 0));
    CFStringAppendCString(k.get(), "ab", kCFStringEncodingASCII);
    CFDictionarySetValue(d.get(), k.get(), kCFNull);
    CFStringAppendCString(k.get(), "c", kCFStringEncodingASCII);
    EXPECT_TRUE(CFDictionaryContainsKey(d.get(), key("ab")));
    EXPECT_FALSE(CFDictionaryContainsKey(d.get(), key("abc")));
}

TEST(CFDictionary, ImmutableDictionariesRefuseWrites)
{
    // Three pairs with x given twice make two entries.
    const void* keys[] = { key("x"), key("y"), key("x") };
    const void* values[] = { kCFBooleanTrue, kCFBooleanFalse, kCFNull };
    CFRef d(CFDictionaryCreate(
        nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    EXPECT_EQ(CFDictionaryGetCount(d.get()), 2);
    EXPECT_EQ(CFDictionaryGetValue(d.get(), key("x")), kCFNull) << "a repeated key keeps the later value";
    EXPECT_FALSE(CFDictionaryIsMutable(d.get()));
    testing::internal::CaptureStderr();
    // The cast satisfies the compiler only; the dictionary must still refuse the three writes
    // below.
    auto writable = const_cast<CFMutableDictionaryRef>(d.get());
    CFDictionarySetValue(writable, key("z"), kCFNull);
    CFDictionaryRemoveValue(writable, key("x"));
    CFDictionaryRemoveAllValues(writable);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("CFDictionarySetValue: refused: the dictionary is immutable"), std::string::npos);
    EXPECT_EQ(CFDictionaryGetCount(d.get()), 2);
}

TEST(CFDictionary, ApplierMayMutateTheDictionary)
{
    auto d = typedDictionary();
    for (int i = 0; i < 50; ++i)
        CFDictionarySetValue(d.get(), key(numbered("m", i)), kCFNull);
    struct Context {
        CFMutableDictionaryRef d;
        int visits;
    } context { d.get(), 0 };
    CFDictionaryApplyFunction(
        d.get(),
        [](const void* k, const void*, void* p) {
            auto* c = static_cast<Context*>(p);
            ++c->visits;
            // Each visit removes the entry it is standing on, so the walk must not depend on that
            // entry staying in place.
            CFDictionaryRemoveValue(c->d, k);
            // The tenth visit also drops the 40 original entries not yet reached and the 180 added
            // so far. The clear comes before the loop below, so this visit's own 20 additions
            // survive.
            if (c->visits == 10)
                CFDictionaryRemoveAllValues(c->d);
            // Multiplying by 100 keeps the names of different visits apart, as j stays below 20:
            // visit 1 adds added100 to added119, visit 10 adds added1000 to added1019.
            for (int j = 0; j < 20; ++j) // forces growth of the tables while they are walked
                CFDictionarySetValue(c->d, key(numbered("added", c->visits * 100 + j)), kCFBooleanTrue);
        },
        &context);
    EXPECT_EQ(context.visits, 10) << "removed entries are not visited; added ones wait for the next pass";
    EXPECT_EQ(CFDictionaryGetCount(d.get()), 20);
    EXPECT_EQ(appliedOrder(d.get()).front(), "added1000");
    EXPECT_EQ(CFDictionaryGetValue(d.get(), key("added1019")), kCFBooleanTrue);
}
