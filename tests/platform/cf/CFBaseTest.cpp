/*
 * Covers the rules that all value kinds share: reference counts, handles, type checks,
 * descriptions and equality, along with data buffers and dates. Counts are compared before and
 * after each handle operation, and refused calls are observed through their stderr messages and
 * neutral results. The last test changes one object's count from several threads and expects it to
 * come back to its starting value.
 */
#include "platform/cf/CF.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(CFBase, CountingAndHandles)
{
    CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
    EXPECT_EQ(CFGetRetainCount(data), 1);
    {
        // retain() adds a reference, so data keeps its own: one for data, one for held and one for
        // copy make 3.
        CFRef<CFMutableDataRef> held = CFRef<CFMutableDataRef>::retain(data);
        CFRef<CFMutableDataRef> copy = held;
        EXPECT_EQ(CFGetRetainCount(data), 3);
        // A move hands the reference over without touching the count. At scope exit held and moved
        // drop one each, leaving 1.
        CFRef<CFMutableDataRef> moved = std::move(copy);
        EXPECT_EQ(CFGetRetainCount(data), 3);
    }
    EXPECT_EQ(CFGetRetainCount(data), 1);
    CFRelease(data);

    for (CFTypeRef shared : { static_cast<CFTypeRef>(kCFBooleanTrue), static_cast<CFTypeRef>(kCFNull) }) {
        CFIndex count = CFGetRetainCount(shared);
        // Releases a shared constant without owning a reference to it; the constant must survive
        // and report the same count.
        CFRelease(shared);
        EXPECT_EQ(CFGetRetainCount(CFRetain(shared)), count);
    }
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_NE(CFGetTypeID(kCFBooleanTrue), CFGetTypeID(kCFNull));

    testing::internal::CaptureStderr();
    EXPECT_EQ(CFRetain(nullptr), nullptr);
    CFRelease(nullptr);
    // The cast defeats static typing on purpose. The run-time type check must return an empty
    // count and name both kinds in its message.
    EXPECT_EQ(CFArrayGetCount(reinterpret_cast<CFArrayRef>(kCFNull)), 0)
        << "a value of another kind is refused";
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("CFArrayGetCount: expected a CFArray, got a CFNull"),
        std::string::npos);
}

TEST(CFBase, DescriptionsNest)
{
    CFRef dict(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFRef list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    int n = 42;
    CFRef number(CFNumberCreate(nullptr, kCFNumberIntType, &n));
    const UInt8 bytes[] = { 0xde, 0xad };
    CFRef data(CFDataCreate(nullptr, bytes, 2));
    // Absolute time 0 is the start of 2001 in UTC, which is the date expected in the description.
    CFRef date(CFDateCreate(nullptr, 0));
    CFArrayAppendValue(list.get(), number.get());
    CFArrayAppendValue(list.get(), CFStringMakeConstantString("say \"hi\""));
    CFDictionarySetValue(dict.get(), CFStringMakeConstantString("list"), list.get());
    CFDictionarySetValue(dict.get(), CFStringMakeConstantString("flag"), kCFBooleanTrue);
    CFDictionarySetValue(dict.get(), CFStringMakeConstantString("data"), data.get());
    CFDictionarySetValue(dict.get(), CFStringMakeConstantString("when"), date.get());
    CFRef description(CFCopyDescription(dict.get()));
    // Entries appear in insertion order, nested containers indent by four more spaces, strings are
    // quoted with inner quotes escaped, and the data bytes print as hex.
    EXPECT_EQ(CFStringCopyUTF8(description.get()),
        "{\n"
        "    \"list\" = (\n"
        "        42,\n"
        "        \"say \\\"hi\\\"\"\n"
        "    );\n"
        "    \"flag\" = true;\n"
        "    \"data\" = <dead>;\n"
        "    \"when\" = 2001-01-01 00:00:00 +0000;\n"
        "}");

    testing::internal::CaptureStderr();
    // A string shown by itself prints without quotes, unlike the same kind of value inside a
    // container.
    CFShow(CFStringMakeConstantString("plain text"));
    CFShow(list.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain text\n(\n    42,\n    \"say \\\"hi\\\"\"\n)\n");
}

TEST(CFBase, DataBuffers)
{
    CFRef data(CFDataCreateMutable(nullptr, 0));
    // Even an empty buffer must give a non-null pointer.
    EXPECT_NE(CFDataGetBytePtr(data.get()), nullptr);
    const UInt8 abc[] = { 'a', 'b', 'c' };
    CFDataAppendBytes(data.get(), abc, 3);
    // The source pointer lies inside the buffer being grown, so the bytes must survive a
    // reallocation.
    CFDataAppendBytes(data.get(), CFDataGetBytePtr(data.get()), 3); // from itself
    // Growing from 6 to 8 bytes fills the new tail with zeros. The explicit length in the
    // comparison keeps those zeros from ending the string.
    CFDataSetLength(data.get(), 8);
    ASSERT_EQ(CFDataGetLength(data.get()), 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())), 8),
        std::string("abcabc\0\0", 8));
    UInt8 out[4] = { 9, 9, 9, 9 };
    testing::internal::CaptureStderr();
    // The range ends at 6 + 4 = 10, beyond the 8 bytes held, so nothing is copied, not even the
    // two bytes that exist.
    CFDataGetBytes(data.get(), CFRangeMake(6, 4), out);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(out[0], 9) << "an out-of-range read leaves the buffer alone";
    CFDataGetBytes(data.get(), CFRangeMake(1, 2), out);
    EXPECT_EQ(out[0], 'b');

    CFRef fixed(CFDataCreate(nullptr, abc, 3));
    CFRef copy(CFDataCreateMutableCopy(nullptr, 0, fixed.get()));
    // Equality goes by content, whether or not either side is mutable.
    EXPECT_TRUE(CFEqual(fixed.get(), copy.get()));
    testing::internal::CaptureStderr();
    CFDataAppendBytes(const_cast<CFMutableDataRef>(fixed.get()), abc, 3);
    EXPECT_EQ(CFDataGetMutableBytePtr(const_cast<CFMutableDataRef>(fixed.get())), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(CFDataGetLength(fixed.get()), 3);
}

TEST(CFBase, Dates)
{
    CFRef a(CFDateCreate(nullptr, 10.5));
    CFRef b(CFDateCreate(nullptr, 10.5));
    EXPECT_EQ(CFDateGetAbsoluteTime(a.get()), 10.5);
    EXPECT_TRUE(CFEqual(a.get(), b.get()));
    // 7e8 seconds after the start of 2001 falls in March 2023, so this depends on the machine's
    // clock being set.
    EXPECT_GT(CFAbsoluteTimeGetCurrent(), 7e8) << "after 2023";
    CFRef later(CFDateCreate(nullptr, 11));
    EXPECT_EQ(CFDateCompare(a.get(), later.get(), nullptr), kCFCompareLessThan);
}

TEST(CFBase, CountsHoldUnderConcurrentRetainAndRelease)
{
    CFRef array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    std::vector<std::thread> threads;
    // Every thread releases just what it retained, so the count cannot fall below the handle's own
    // reference. An update that was not atomic could be lost among the 640000 calls and leave a
    // different total.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([value = array.get()] {
            for (int i = 0; i < 20000; ++i) {
                CFRetain(value);
                CFRetain(value);
                CFRelease(value);
                CFRelease(value);
            }
        });
    // All threads must finish before the count is read and before the handle lets go of the array.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(CFGetRetainCount(array.get()), 1);
}
