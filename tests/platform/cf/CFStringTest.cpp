/*
 * Checks how strings move between bytes, UTF-16 characters and C or Pascal buffers, and how
 * immutable, constant and mutable strings behave. Most tests build a string from known bytes,
 * convert it back and compare, so a fault in either direction shows. Lengths and ranges count
 * UTF-16 units, while buffer sizes count bytes, and many expected numbers depend on that
 * difference. Failed conversions are checked as closely as good ones, including what they leave in
 * the output. Constant strings are interned for the whole process, so the tests compare them by
 * pointer and never expect them to be freed.
 */
#include "platform/cf/CF.h"
#include "platform/cf/Utf8.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Converts the whole string and returns just the bytes that were written. A loss of 0 makes the
// conversion stop at the first character the encoding lacks, and any other value replaces that
// character. The count of characters consumed goes to converted, which can differ from the number
// of bytes.
std::string bytesOf(CFStringRef s, CFStringEncoding encoding, UInt8 loss = 0, CFIndex max = 1024,
    CFIndex* converted = nullptr)
{
    // The spare byte keeps data() non-null even for a max of 0, which matters because a null
    // buffer asks CFStringGetBytes to measure instead of write.
    std::vector<UInt8> buffer(static_cast<std::size_t>(max) + 1);
    CFIndex used = 0;
    CFIndex n = CFStringGetBytes(
        s, CFRangeMake(0, CFStringGetLength(s)), encoding, loss, false, buffer.data(), max, &used);
    if (converted)
        *converted = n;
    // Built from the byte count, not as a C string, so NUL bytes in the result survive.
    return std::string(buffer.begin(), buffer.begin() + used);
}

} // namespace

TEST(CFString, MacRomanRoundTripsAllBytes)
{
    std::vector<UInt8> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<UInt8>(i);
    CFRef s(CFStringCreateWithBytes(nullptr, all.data(), 256, kCFStringEncodingMacRoman, false));
    ASSERT_TRUE(s);
    ASSERT_EQ(CFStringGetLength(s.get()), 256);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 0xDB), 0x20AC);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 0x80), 0x00C4);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 0xF0), 0xF8FF);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 0xFF), 0x02C7);
    // Together the loop and the set size show that the upper half is one to one: 128 bytes give
    // 128 different characters, and none of them falls in the ASCII range, where it would clash
    // with a lower byte.
    std::set<UniChar> high;
    for (int i = 0x80; i < 0x100; ++i) {
        UniChar c = CFStringGetCharacterAtIndex(s.get(), i);
        EXPECT_GE(c, 0x80) << i;
        high.insert(c);
    }
    EXPECT_EQ(high.size(), 128u) << "two bytes map to one character";
    EXPECT_EQ(bytesOf(s.get(), kCFStringEncodingMacRoman), std::string(all.begin(), all.end()));

    auto euro = CFStringFromUtf8("\xE2\x82\xAC");
    // One Mac OS Roman byte plus the NUL fits easily, although the same character takes three
    // bytes in UTF-8.
    char out[4] = {};
    ASSERT_TRUE(CFStringGetCString(euro.get(), out, sizeof out, kCFStringEncodingMacRoman));
    EXPECT_EQ(std::string(out), "\xDB");
}

TEST(CFString, StrictUTF8)
{
    struct Case {
        const char* name;
        std::string bytes;
        // Counted in UTF-16 units, so the four bytes of U+10FFFF give 2, a surrogate pair.
        CFIndex length; // -1: rejected
    };
    // The rejected rows break different rules. C0 AF would decode to 0x2F, a slash that needs just
    // one byte; ED A0 80 would decode to the surrogate D800; and F4 90 80 80 would decode to
    // 0x110000, one past the last code point.
    const Case cases[] = {
        { "ascii", "abc", 3 },
        { "two bytes", "\xC2\x80", 1 },
        { "three bytes max", "\xEF\xBF\xBF", 1 },
        { "highest code point", "\xF4\x8F\xBF\xBF", 2 },
        { "embedded nul", std::string("a\0b", 3), 3 },
        { "overlong slash", "\xC0\xAF", -1 },
        { "overlong three", "\xE0\x80\xAF", -1 },
        { "overlong four", "\xF0\x80\x80\xAF", -1 },
        { "encoded high surrogate", "\xED\xA0\x80", -1 },
        { "encoded low surrogate", "\xED\xBF\xBF", -1 },
        { "past U+10FFFF", "\xF4\x90\x80\x80", -1 },
        { "five-byte lead", "\xF8\x88\x80\x80\x80", -1 },
        { "lone continuation", "\x80", -1 },
        { "byte FF", "a\xFF", -1 },
        { "truncated at end", "a\xE2\x82", -1 },
        { "truncated before ascii",
            "\xC3"
            "a",
            -1 },
    };
    for (const auto& c : cases) {
        // The size is passed explicitly, so the row with an embedded NUL is read to its end
        // instead of stopping after the first letter.
        CFRef s(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(c.bytes.data()),
            static_cast<CFIndex>(c.bytes.size()), kCFStringEncodingUTF8, false));
        if (c.length < 0) {
            EXPECT_FALSE(s) << c.name;
        } else {
            ASSERT_TRUE(s) << c.name;
            EXPECT_EQ(CFStringGetLength(s.get()), c.length) << c.name;
            EXPECT_EQ(CFStringCopyUTF8(s.get()), c.bytes) << c.name;
        }
    }
    // The C string entry point must be as strict as the one taking a length, and ASCII must refuse
    // bytes above 0x7F.
    EXPECT_FALSE(CFStringCreateWithCString(nullptr, "\xC0\xAF", kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingASCII));
}

TEST(CFString, TheUtf8EncoderAtEachBoundary)
{
    struct Case {
        char32_t c;
        std::string bytes; // empty: no UTF-8 form
    };
    // Rows sit on both sides of each change in length: 7F to 80, 7FF to 800 and FFFF to 10000.
    // They also bracket the surrogate range and the upper limit. U+0000 needs an explicit one-byte
    // string, because an empty one means there is no encoding.
    const Case cases[] = {
        { 0, std::string(1, '\0') },
        { 0x7F, "\x7F" },
        { 0x80, "\xC2\x80" },
        { 0x7FF, "\xDF\xBF" },
        { 0x800, "\xE0\xA0\x80" },
        { 0xD7FF, "\xED\x9F\xBF" },
        { 0xD800, "" },
        { 0xDFFF, "" },
        { 0xE000, "\xEE\x80\x80" },
        { 0xFFFF, "\xEF\xBF\xBF" },
        { 0x10000, "\xF0\x90\x80\x80" },
        { 0x10FFFF, "\xF4\x8F\xBF\xBF" },
        { 0x110000, "" },
        { 0xFFFFFFFF, "" },
    };
    for (const Case& c : cases) {
        // The leading x shows that the encoder appends instead of overwriting, and that a refused
        // code point leaves the string as it was.
        std::string out = "x";
        EXPECT_EQ(cfAppendUtf8(out, c.c), !c.bytes.empty()) << std::hex << unsigned(c.c);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << unsigned(c.c);
    }
}

TEST(CFString, UnpairedSurrogatesNeverConvert)
{
    const UniChar lone[] = { 'a', 0xD800, 'b' };
    EXPECT_FALSE(CFStringCreateWithCharacters(nullptr, lone, 3));
    const UniChar lowFirst[] = { 0xDC00, 0xD800 };
    EXPECT_FALSE(CFStringCreateWithCharacters(nullptr, lowFirst, 2));
    // A high half followed by a low half is valid: D83D DE00 combines to U+1F600, which takes four
    // UTF-8 bytes.
    const UniChar pair[] = { 0xD83D, 0xDE00 };
    CFRef ok(CFStringCreateWithCharacters(nullptr, pair, 2));
    ASSERT_TRUE(ok);
    EXPECT_EQ(CFStringCopyUTF8(ok.get()), "\xF0\x9F\x98\x80");

    // A mutable string can hold one; every conversion out refuses it.
    CFRef m(CFStringCreateMutable(nullptr, 0));
    CFStringAppendCharacters(m.get(), lone, 3);
    EXPECT_EQ(CFStringGetLength(m.get()), 3);
    EXPECT_FALSE(CFStringCopyUTF8(m.get()));
    char buffer[16];
    EXPECT_FALSE(CFStringGetCString(m.get(), buffer, sizeof buffer, kCFStringEncodingUTF8));
    // A failed conversion still leaves a terminated, empty string, so the buffer holds no partial
    // text.
    EXPECT_STREQ(buffer, "");
    CFIndex converted = 0;
    // Conversion stops in front of the lone surrogate, so the bytes before it are delivered and
    // the count tells the caller where it stopped.
    EXPECT_EQ(bytesOf(m.get(), kCFStringEncodingUTF8, 0, 16, &converted), "a");
    EXPECT_EQ(converted, 1);
    // Half of a pair cut by the range is unpaired too.
    CFIndex used = 0;
    UInt8 out[8];
    EXPECT_EQ(
        CFStringGetBytes(ok.get(), CFRangeMake(0, 1), kCFStringEncodingUTF8, 0, false, out, 8, &used), 0);
    EXPECT_EQ(used, 0);
}

TEST(CFString, GetBytesStopsAtLossOrRoom)
{
    // The literal is split because a hex escape takes in all following hex digits, and d, e and f
    // would otherwise become part of the last byte.
    auto s = CFStringFromUtf8("abc\xE2\x82\xAC"
                              "def"); // the euro sign is not ASCII
    CFIndex converted = 0;
    EXPECT_EQ(bytesOf(s.get(), kCFStringEncodingASCII, 0, 64, &converted), "abc");
    EXPECT_EQ(converted, 3);
    EXPECT_EQ(bytesOf(s.get(), kCFStringEncodingASCII, '?', 64, &converted), "abc?def");
    // Counts characters consumed, including the replaced one: three letters, the euro sign and
    // three more letters.
    EXPECT_EQ(converted, 7);
    EXPECT_EQ(bytesOf(s.get(), kCFStringEncodingMacRoman, 0, 64, &converted),
        "abc\xDB"
        "def");
    // A character is written whole or not at all. After abc one byte of the four is left, so the
    // euro sign is held back and not split.
    EXPECT_EQ(bytesOf(s.get(), kCFStringEncodingUTF8, 0, 4, &converted), "abc"); // the euro needs 3 more
    EXPECT_EQ(converted, 3);

    CFIndex used = 0;
    // The range covers c, the euro sign and d: 3 characters, and 1 + 3 + 1 = 5 bytes.
    EXPECT_EQ(
        CFStringGetBytes(s.get(), CFRangeMake(2, 3), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 3);
    EXPECT_EQ(used, 5) << "a null buffer measures";
    // Characters 5 to 13 run past the length of 7, and the call converts nothing instead of
    // shortening the range.
    EXPECT_EQ(
        CFStringGetBytes(s.get(), CFRangeMake(5, 9), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 0);
}

TEST(CFString, CAndPascalConversionsFailCleanly)
{
    auto euro = CFStringFromUtf8("\xE2\x82\xAC");
    char c[8];
    EXPECT_FALSE(CFStringGetCString(euro.get(), c, sizeof c, kCFStringEncodingISOLatin1));
    // The euro sign takes 3 bytes in UTF-8, so 4 is the smallest buffer that also holds the
    // terminator.
    EXPECT_FALSE(CFStringGetCString(euro.get(), c, 3, kCFStringEncodingUTF8)) << "no room for the NUL";
    EXPECT_TRUE(CFStringGetCString(euro.get(), c, 4, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringGetCString(euro.get(), c, sizeof c, 0x1234)) << "unknown encoding";

    unsigned char p[256];
    EXPECT_FALSE(CFStringGetPascalString(euro.get(), p, sizeof p, kCFStringEncodingASCII));
    // The first byte of a Pascal string is its length, so a failure leaves an empty string.
    EXPECT_EQ(p[0], 0);
    // One length byte can count to 255 at most, so 256 characters must fail whatever the buffer
    // size. With 255 characters the text and its length byte need 256 bytes, which is why the same
    // string fails below with a buffer of 255.
    auto long256 = CFStringFromUtf8(std::string(256, 'x'));
    EXPECT_FALSE(CFStringGetPascalString(long256.get(), p, sizeof p, kCFStringEncodingMacRoman));
    auto long255 = CFStringFromUtf8(std::string(255, 'x'));
    EXPECT_TRUE(CFStringGetPascalString(long255.get(), p, sizeof p, kCFStringEncodingMacRoman));
    EXPECT_EQ(p[0], 255);
    EXPECT_FALSE(CFStringGetPascalString(long255.get(), p, 255, kCFStringEncodingMacRoman));

    const unsigned char pascal[] = { 3, 'a', 0xDB, 'b' };
    CFRef fromPascal(CFStringCreateWithPascalString(nullptr, pascal, kCFStringEncodingMacRoman));
    EXPECT_EQ(CFStringCopyUTF8(fromPascal.get()),
        "a\xE2\x82\xAC"
        "b");
}

TEST(CFString, ConstantStringsAreInternedAndImmortal)
{
    CFStringRef a = CFStringMakeConstantString("system.class");
    // Built at run time so that its address differs from the literal's; getting the same object
    // back shows that lookup goes by content.
    CFStringRef b = CFStringMakeConstantString(std::string("system.").append("class").c_str());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, CFStringMakeConstantString("System.class"));
    // Compared with itself later rather than with a fixed number. The unbalanced releases below
    // would destroy an ordinary string, but here they must change nothing.
    CFIndex count = CFGetRetainCount(a);
    CFRelease(a);
    CFRelease(a);
    CFRetain(a);
    EXPECT_EQ(CFGetRetainCount(a), count);
    EXPECT_EQ(CFStringCopyUTF8(a), "system.class");

    // Bytes above 0x7F read as Mac OS Roman; the own text is handed out only where it is valid.
    CFStringRef roman = CFStringMakeConstantString("\xDB"
                                                   "5");
    EXPECT_EQ(CFStringGetCharacterAtIndex(roman, 0), 0x20AC);
    EXPECT_STREQ(CFStringGetCStringPtr(roman, kCFStringEncodingMacRoman),
        "\xDB"
        "5");
    // DB followed by an ASCII digit is not valid UTF-8, so the stored text cannot be handed out
    // under that encoding.
    EXPECT_EQ(CFStringGetCStringPtr(roman, kCFStringEncodingUTF8), nullptr);
    // Pure ASCII has the same bytes in both encodings, so one stored text serves both.
    EXPECT_EQ(
        CFStringGetCStringPtr(a, kCFStringEncodingUTF8), CFStringGetCStringPtr(a, kCFStringEncodingMacRoman));
    EXPECT_EQ(CFStringMakeConstantString(nullptr), CFStringMakeConstantString(""));

    CFRef m(CFStringCreateMutableCopy(nullptr, 0, a));
    // A mutable string hands out no internal pointer here, yet it still equals and hashes like the
    // constant it was copied from.
    EXPECT_EQ(CFStringGetCStringPtr(m.get(), kCFStringEncodingMacRoman), nullptr);
    EXPECT_TRUE(CFEqual(m.get(), a));
    EXPECT_EQ(CFHash(m.get()), CFHash(a));
}

TEST(CFString, MutationRules)
{
    auto fixed = CFStringFromUtf8("abc");
    EXPECT_FALSE(CFStringIsMutable(fixed.get()));
    // GoogleTest allows one stderr capture at a time, so each capture has to be ended by
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    CFStringAppendCString(const_cast<CFMutableStringRef>(fixed.get()), "d", kCFStringEncodingASCII);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("immutable"), std::string::npos);
    EXPECT_EQ(CFStringCopyUTF8(fixed.get()), "abc");

    // The limit is 4 characters. Adding de to abc would make 5, so the whole append is refused,
    // not cut to one letter. The lone C3 is an incomplete sequence and adds nothing either. The
    // single d then fits exactly.
    CFRef limited(CFStringCreateMutable(nullptr, 4));
    CFStringAppendCString(limited.get(), "abc", kCFStringEncodingASCII);
    testing::internal::CaptureStderr();
    CFStringAppendCString(limited.get(), "de", kCFStringEncodingASCII);
    CFStringAppendCString(limited.get(), "\xC3", kCFStringEncodingUTF8);
    testing::internal::GetCapturedStderr();
    CFStringAppend(limited.get(), CFStringMakeConstantString("d"));
    EXPECT_EQ(CFStringCopyUTF8(limited.get()), "abcd");

    CFRef self(CFStringCreateMutableCopy(nullptr, 0, fixed.get()));
    // Source and destination are the same object, so the append must cope with its source changing
    // length and perhaps moving while it is being copied.
    CFStringAppend(self.get(), self.get());
    EXPECT_EQ(CFStringCopyUTF8(self.get()), "abcabc");

    CFRef copy(CFStringCreateCopy(nullptr, fixed.get()));
    EXPECT_EQ(copy.get(), fixed.get()) << "an immutable copy of an immutable string is the string";
    // Copying a mutable string must give a separate object, or later edits would show through the
    // supposedly fixed copy.
    CFRef frozen(CFStringCreateCopy(nullptr, self.get()));
    EXPECT_NE(frozen.get(), self.get());
    EXPECT_FALSE(CFStringIsMutable(frozen.get()));
}

TEST(CFString, Compare)
{
    struct Case {
        const char* a;
        const char* b;
        CFStringCompareFlags flags;
        CFComparisonResult expected;
    };
    // Without flags the order follows character values, so A (0x41) sorts before a (0x61), and a
    // string sorts after its own prefix.
    const Case cases[] = {
        { "abc", "abc", 0, kCFCompareEqualTo },
        { "abc", "abd", 0, kCFCompareLessThan },
        { "abc", "ab", 0, kCFCompareGreaterThan },
        { "ABC", "abc", 0, kCFCompareLessThan },
        { "ABC", "abc", kCFCompareCaseInsensitive, kCFCompareEqualTo },
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            CFStringCompare(CFStringFromUtf8(c.a).get(), CFStringFromUtf8(c.b).get(), c.flags), c.expected)
            << c.a << " " << c.b;
}

// Immutable strings keep their characters (and the text they came from) with the object;
// mutable copies have storage of their own that grows without touching the source.
TEST(CFString, EveryKindOfStringCopiesAndGrowsApart)
{
    const UniChar surrogates[] = { 0xD83D, 0xDE00, 'x' };
    const unsigned char roman[] = { 3, 'a', 0xDB, 'b' };
    // The checks at the end of the test refer to these entries by index, so new sources belong at
    // the end of the list.
    CFRef<CFStringRef> sources[] = {
        CFStringFromUtf8(""),
        CFStringFromUtf8("1234567"), // one side of the 8-byte ASCII check and of small-string storage
        CFStringFromUtf8("12345678"),
        CFStringFromUtf8(std::string(300, 'q')),
        CFStringFromUtf8("caf\xC3\xA9 \xE2\x82\xAC"),
        CFRef(CFStringCreateWithCharacters(nullptr, surrogates, 3)),
        CFRef(CFStringCreateWithPascalString(nullptr, roman, kCFStringEncodingMacRoman)),
        CFRef(CFStringCreateWithSubstring(
            nullptr, CFStringFromUtf8("abcdefghijklmnop").get(), CFRangeMake(3, 9))),
    };
    // 40 repeats of two characters give the 80 that is added to the length below.
    std::string tail;
    for (int i = 0; i < 40; ++i)
        tail += "+-";
    for (const auto& source : sources) {
        const std::string text = CFStringCopyUTF8(source.get()).value_or("<none>");
        const CFIndex length = CFStringGetLength(source.get());
        CFRef grown(CFStringCreateMutableCopy(nullptr, 0, source.get()));
        EXPECT_TRUE(CFEqual(grown.get(), source.get())) << text;
        EXPECT_EQ(CFHash(grown.get()), CFHash(source.get())) << text;
        // Many small appends, not one large one, so the storage has to grow repeatedly from
        // whatever size the copy began with.
        for (int i = 0; i < 40; ++i)
            CFStringAppendCString(grown.get(), "+-", kCFStringEncodingASCII);
        EXPECT_EQ(CFStringGetLength(grown.get()), length + 80) << text;
        EXPECT_EQ(CFStringCopyUTF8(grown.get()), text + tail);
        EXPECT_EQ(CFStringCopyUTF8(source.get()), text) << "the source is untouched";
        CFRef frozen(CFStringCreateCopy(nullptr, grown.get()));
        EXPECT_TRUE(CFEqual(frozen.get(), grown.get())) << text;
        EXPECT_EQ(CFHash(frozen.get()), CFHash(grown.get())) << text;
    }
    EXPECT_STREQ(
        CFStringGetCStringPtr(sources[3].get(), kCFStringEncodingUTF8), std::string(300, 'q').c_str());
    // An empty string still has text of its own, so the result is a valid empty C string and not
    // null.
    EXPECT_STREQ(CFStringGetCStringPtr(sources[0].get(), kCFStringEncodingMacRoman), "");
    EXPECT_EQ(CFStringGetCStringPtr(sources[4].get(), kCFStringEncodingUTF8), nullptr) << "not its own text";
    EXPECT_STREQ(CFStringGetCStringPtr(sources[6].get(), kCFStringEncodingMacRoman),
        "a\xDB"
        "b");
    EXPECT_EQ(CFStringGetCStringPtr(sources[6].get(), kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetCStringPtr(sources[5].get(), kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetUTF8View(sources[3].get()), std::string(300, 'q'));
    EXPECT_EQ(CFStringGetUTF8View(sources[0].get()), "");
    // Although this string was made from UTF-8, its non-ASCII characters mean no direct view is
    // offered; callers have to convert it with CFStringCopyUTF8.
    EXPECT_EQ(CFStringGetUTF8View(sources[4].get()), std::nullopt);
    EXPECT_EQ(CFStringGetUTF8View(sources[6].get()), std::nullopt) << "Mac OS Roman text is not UTF-8";
}
