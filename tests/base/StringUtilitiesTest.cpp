/*
 * Checks the conversions between CFStrings, Pascal strings and byte strings, along with splitting,
 * number parsing and lookup by index. Non-ASCII input is written as UTF-8 bytes and made into a
 * CFString first, while the results of CFStringToPascal are compared as Mac OS Roman bytes.
 * Several checks compare CFStringRef pointers instead of contents, because CFStr must return one
 * object per distinct text, also when several threads ask at once.
 */
#include "base/StringUtilities.h"
#include "base/AnsiStringUtilities.h"
#include "base/NSStringPascalExtensions.h"
#include "base/ToolboxAll.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFRef.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The letters repeat every 26 characters, so a shorter pattern is a prefix of a longer one:
// RepeatPattern(254) is what a cut of RepeatPattern(300) must leave.
std::string RepeatPattern(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

// A null array gives an empty vector. The elements must all be CFStrings, since each one is cast
// without a type check.
std::vector<std::string> Pieces(CFArrayRef array)
{
    std::vector<std::string> out;
    for (CFIndex i = 0; array && i < CFArrayGetCount(array); ++i)
        out.push_back(*CFStringCopyUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i))));
    return out;
}

} // namespace

TEST(StringUtilities, CFStringToPascalCutsLongStrings)
{
    const std::string euro = "\xE2\x82\xAC"; // one character, 0xDB in Mac OS Roman
    const std::string snowman = "\xE2\x98\x83"; // not in Mac OS Roman
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The limit is 254 characters, one less than a Str255 can hold. The effect of an unconvertible
    // character depends on the length: in a text over the limit the characters before it are kept,
    // so a snowman in position 10 of 300 leaves 9, whereas in a short text it empties the whole
    // result.
    const Case cases[] = {
        { "254 characters", RepeatPattern(254), RepeatPattern(254) },
        { "255 characters", RepeatPattern(255), RepeatPattern(254) },
        { "300 characters", RepeatPattern(300), RepeatPattern(254) },
        { "300 with an unconvertible 10th", RepeatPattern(9) + snowman + RepeatPattern(290),
            RepeatPattern(9) },
        { "10 with an unconvertible one", RepeatPattern(9) + snowman, "" },
        { "300 starting with an unconvertible", snowman + RepeatPattern(299), "" },
        { "Mac OS Roman text", "a" + euro + "b",
            "a\xDB"
            "b" },
        { "empty", "", "" },
    };
    for (const auto& c : cases) {
        auto s = CFStringFromUtf8(c.text);
        Str255 p = CFStringToPascal(s.get());
        EXPECT_EQ(p.str(), c.expected) << c.name;
        EXPECT_EQ(PCFStr(s.get()), p) << c.name;
    }
    EXPECT_TRUE(CFStringToPascal(nullptr).empty());

    // A character outside the BMP is two UTF-16 units: 127 of them are 254 units, under the limit.
    std::string emoji;
    for (int i = 0; i < 127; ++i)
        emoji += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(CFStringToPascal(CFStringFromUtf8(emoji).get()).empty());
}

TEST(StringUtilities, CFStrInternsAndRoundTrips)
{
    Str255 text("Properties");
    CFStringRef a = CFStr(text);
    EXPECT_EQ(a, CFStr(Str255("Properties")));
    EXPECT_NE(a, CFStr(Str255("properties")));
    EXPECT_EQ(CFStringToPascal(a), text);

    Str255 full;
    // The values run from 0x80 to 0xFF for i up to 127, then start again and end at 0xFE for i =
    // 254.
    for (int i = 0; i < 255; ++i)
        full.bytes[i + 1] = static_cast<unsigned char>(0x80 + i % 128); // every high Mac OS Roman byte
    full.set_length(255);
    CFStringRef all = CFStr(full);
    EXPECT_EQ(CFStringGetLength(all), 255) << "all 255 bytes are used";
    EXPECT_EQ(CFStringToPascal(all).str(), full.str().substr(0, 254))
        << "255 characters come back cut to 254";
}

TEST(StringUtilities, CFStrFromManyThreadsGivesOneObjectPerText)
{
    constexpr int kThreads = 8;
    constexpr int kTexts = 200;
    // Sized up front so that no vector grows while the threads run. Each thread writes to its own
    // row, so the writes need no lock.
    std::vector<std::vector<CFStringRef>> seen(kThreads, std::vector<CFStringRef>(kTexts));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kTexts; ++i) {
                // Thread 1 starts at text 37 and thread 7 at 259 % 200 = 59. Each thread still
                // visits all 200 texts once, so its row is filled completely.
                int k = (i + t * 37) % kTexts; // threads meet on the same texts in different orders
                seen[t][k] = CFStr(Str255("threaded." + std::to_string(k)));
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::set<CFStringRef> distinct;
    for (int i = 0; i < kTexts; ++i) {
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[t][i], seen[0][i]) << i;
        distinct.insert(seen[0][i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTexts));
}

TEST(StringUtilities, ExplodeString)
{
    struct Case {
        const char* text;
        std::vector<std::string> expected; // empty: null result
    };
    // Empty pieces are dropped, and fewer than two remaining pieces give null instead of a short
    // array: "/a/" leaves one piece and "///" none.
    const Case cases[] = {
        { "a/b", { "a", "b" } },
        { "a//b/", { "a", "b" } },
        { "/x/yy/zzz", { "x", "yy", "zzz" } },
        { "/a/", {} },
        { "a", {} },
        { "", {} },
        { "///", {} },
    };
    for (const auto& c : cases) {
        CFRef array(ExplodeString(Str255(c.text), '/'));
        if (c.expected.empty()) {
            EXPECT_FALSE(array) << c.text;
            continue;
        }
        ASSERT_TRUE(array) << c.text;
        EXPECT_EQ(Pieces(array.get()), c.expected) << c.text;
        EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 0), CFStr(Str255(c.expected[0])))
            << "pieces are interned";
    }
}

TEST(StringUtilities, StringIsNumberAndStrN)
{
    struct Case {
        const char* text;
        bool isNumber;
        std::int32_t value;
    };
    // The two functions judge a text separately: "1e5" and "+7" are not numbers to StringIsNumber,
    // yet StrN reads 1 and 7 from them. An empty text or a lone minus counts as a number with
    // value 0, and "-1.5" loses its fraction towards zero.
    const Case cases[] = {
        { "12", true, 12 },
        { "-1.5", true, -1 },
        { "", true, 0 },
        { "-", true, 0 },
        { "1e5", false, 1 },
        { " 1", false, 0 },
        { "+7", false, 7 },
        { "2147483647", true, 2147483647 },
        { "-2147483648", true, INT32_MIN },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringIsNumber(Str255(c.text)), c.isNumber) << c.text;
        EXPECT_EQ(StrN(Str255(c.text)), c.value) << c.text;
    }
}

TEST(StringUtilities, GetStringAtIndexAndAppendCharacter)
{
    CFRef array(ExplodeString(Str255("first/middle/last"), '/'));
    ASSERT_TRUE(array);
    // The fourth element is not a string, so index 4 tries a position that exists but has no text
    // to return.
    CFArrayAppendValue(array.get(), kCFBooleanTrue);
    struct Case {
        std::int16_t index;
        const char* expected;
    };
    // Indexes count from 1; zero, negative ones and those past the end give an empty string.
    const Case cases[] = { { 1, "first" }, { 3, "last" }, { 4, "" }, { 5, "" }, { 0, "" }, { -1, "" } };
    for (const auto& c : cases)
        EXPECT_EQ(GetStringAtIndex(array.get(), c.index).str(), c.expected) << c.index;
    EXPECT_TRUE(GetStringAtIndex(nullptr, 1).empty());

    Str255 text("ab");
    AppendStringCharacter(text, 'c');
    EXPECT_EQ(text, Str255("abc"));
    Str255 full(std::string(255, 'x'));
    AppendStringCharacter(full, 'y');
    EXPECT_EQ(full.str(), std::string(255, 'x'));
}

TEST(StringUtilities, PascalStringAndByteStrings)
{
    std::string text;
    // 150 characters make 300 bytes. The first 255 hold 127 whole characters and one byte of the
    // next, since pascalString cuts by bytes.
    while (text.size() < 300)
        text += "\xC3\xA9"; // two bytes each: the cut at 255 splits one
    Str255 p = pascalString(CFStringFromUtf8(text).get());
    EXPECT_EQ(p.str(), text.substr(0, 255));
    EXPECT_TRUE(pascalString(nullptr).empty());

    EXPECT_EQ(
        CFStringToAnsiString(CFStringFromUtf8("caf\xC3\xA9").get(), kCFStringEncodingMacRoman), "caf\x8E");
    EXPECT_EQ(CFStringToAnsiString(CFStringFromUtf8("\xE2\x98\x83").get(), kCFStringEncodingMacRoman), "");
    EXPECT_EQ(
        CFStringToAnsiString(CFStringFromUtf8("\xE2\x98\x83").get(), kCFStringEncodingUTF8), "\xE2\x98\x83");

    // The length of 10 keeps the NUL and the 7 bytes after it in the std::string, yet the
    // conversion stops at the NUL.
    CFRef back(AnsiStringToCFString(std::string("ok\0ignored", 10), kCFStringEncodingUTF8));
    ASSERT_TRUE(back);
    EXPECT_EQ(CFStringCopyUTF8(back.get()), "ok");
    CFRef empty(AnsiStringToCFString("", kCFStringEncodingUTF8));
    ASSERT_TRUE(empty);
    EXPECT_EQ(CFStringGetLength(empty.get()), 0);
    // C0 AF is an overlong form, which UTF-8 forbids; the result is null and not an empty string.
    EXPECT_EQ(AnsiStringToCFString("\xC0\xAF", kCFStringEncodingUTF8), nullptr);
}
