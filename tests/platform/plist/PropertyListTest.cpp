/*
 * Checks reading and writing of property lists as XML and as binary. Small builders make Core
 * Foundation trees, which are written, read back and compared with CFEqual, or hand-written text
 * and bytes are parsed and the result or the diagnostic is compared. The parse helper takes both
 * formats. Beyond values, the tests pin down error places, number rounding, mutability, ownership
 * of shared objects, and the limits on nesting and on expansion.
 */
#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

using Ref = CFRef<CFTypeRef>;

// The trees below hold values of every type, so their strings come as plain values too.
Ref str(std::string_view text)
{
    // detach hands its reference over to the Ref, so the count stays balanced.
    return Ref(CFStringFromUtf8(text).detach());
}

Ref i64(std::int64_t v)
{
    return Ref(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
}

// For values past INT64_MAX, which i64 cannot hold.
Ref u64(std::uint64_t v)
{
    return Ref(CFNumberCreate(nullptr, kCFNumberUInt64Type, &v));
}

// Keeps the 32-bit type, which the writers treat differently from a double: the XML gets shorter
// digits and the binary form keeps the width.
Ref f32(float v)
{
    return Ref(CFNumberCreate(nullptr, kCFNumberFloat32Type, &v));
}

Ref f64(double v)
{
    return Ref(CFNumberCreate(nullptr, kCFNumberFloat64Type, &v));
}

// The length comes from the view, so zero bytes inside and empty data are kept.
Ref bytes(std::string_view b)
{
    return Ref(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(b.data()), static_cast<CFIndex>(b.size())));
}

// The dictionary retains what it is given, so the Refs in the list may go away afterwards. Entries
// are set in list order, which lets a test choose the order of insertion.
Ref dict(std::initializer_list<std::pair<Ref, Ref>> entries)
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (auto& [k, v] : entries)
        CFDictionarySetValue(d, k.get(), v.get());
    return Ref(d);
}

// The result stays a mutable array underneath, and a later test relies on that to replace an
// element.
Ref array(std::initializer_list<Ref> values)
{
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (auto& v : values)
        CFArrayAppendValue(a, v.get());
    return Ref(a);
}

std::string wrap(std::string_view body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + std::string(body)
        + "\n</plist>\n";
}

Ref parse(
    std::string_view xml, std::string* error = nullptr, CFOptionFlags options = kCFPropertyListImmutable)
{
    // The Ref takes over the reference that parseXML returns; it is empty when parsing failed, and
    // the message is then in error.
    return Ref(plist::parseXML(xml, options, error));
}

Ref roundTrip(CFTypeRef value)
{
    auto xml = plist::writeXML(value);
    EXPECT_TRUE(xml);
    // An expectation does not stop the function, so the failed write has to be caught here before
    // xml is used.
    if (!xml)
        return Ref();
    std::string error;
    Ref back = parse(*xml, &error);
    EXPECT_TRUE(back) << error << "\n" << *xml;
    return back;
}

TEST(PropertyListWriter, WritesSortedTabIndentedEscapedXml)
{
    // The keys are given out of order, and between them the values cover each element the writer
    // can produce, including empty collections and an empty string.
    Ref value = dict({
        { str("b"), array({ i64(-7), f64(1.5), Ref::retain(kCFBooleanTrue), Ref::retain(kCFBooleanFalse) }) },
        { str("a & <c>"), str("x < y > z & \"q\"") },
        { str("empty"), dict({}) },
        { str("none"), array({}) },
        { str("data"), bytes("hello") },
        { str("date"), Ref(CFDateCreate(nullptr, 0.0)) },
        { str("s"), str("") },
    });
    auto xml = plist::writeXML(value.get());
    ASSERT_TRUE(xml);
    // The markup characters &, < and > are escaped while quotes stay as they are. Empty
    // collections become a single tag but an empty string keeps its pair. Absolute time 0 is the
    // start of 2001 in UTC, and data stands on lines of its own, indented like its tag.
    EXPECT_EQ(*xml,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>a &amp; &lt;c&gt;</key>\n"
        "\t<string>x &lt; y &gt; z &amp; \"q\"</string>\n"
        "\t<key>b</key>\n"
        "\t<array>\n"
        "\t\t<integer>-7</integer>\n"
        "\t\t<real>1.5</real>\n"
        "\t\t<true/>\n"
        "\t\t<false/>\n"
        "\t</array>\n"
        "\t<key>data</key>\n"
        "\t<data>\n"
        "\taGVsbG8=\n"
        "\t</data>\n"
        "\t<key>date</key>\n"
        "\t<date>2001-01-01T00:00:00Z</date>\n"
        "\t<key>empty</key>\n"
        "\t<dict/>\n"
        "\t<key>none</key>\n"
        "\t<array/>\n"
        "\t<key>s</key>\n"
        "\t<string></string>\n"
        "</dict>\n"
        "</plist>\n");
    // Key order does not depend on the order of insertion.
    Ref reordered = dict({ { str("s"), str("") }, { str("empty"), dict({}) }, { str("none"), array({}) },
        { str("date"), Ref(CFDateCreate(nullptr, 0.0)) }, { str("data"), bytes("hello") },
        { str("a & <c>"), str("x < y > z & \"q\"") },
        { str("b"),
            array({ i64(-7), f64(1.5), Ref::retain(kCFBooleanTrue), Ref::retain(kCFBooleanFalse) }) } });
    // Compares the whole text, so any trace of insertion order would show.
    EXPECT_EQ(plist::writeXML(reordered.get()), xml);
}

TEST(PropertyListWriter, SplitsLongDataIntoLines)
{
    // 200 bytes make 67 groups of three, the last one padded, which is 67 * 4 = 268 characters of
    // base64.
    std::string payload(200, '\x5a');
    auto xml = plist::writeXML(array({ bytes(payload) }).get());
    ASSERT_TRUE(xml);
    // 7 is the length of "<data>\n", so body starts at the first line's tab and ends just before
    // the closing tag's.
    const std::size_t open = xml->find("<data>\n") + 7;
    const std::string body = xml->substr(open, xml->find("\t</data>") - open);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < body.size(); ++lines) {
        std::size_t end = body.find('\n', at);
        EXPECT_EQ(body[at], '\t');
        // The 1 taken off is the leading tab, so the limit of 76 counts base64 characters only.
        EXPECT_LE(end - at - 1, 76u);
        at = end + 1;
    }
    // Three full lines hold 3 * 76 = 228 characters and the fourth the remaining 40.
    EXPECT_EQ(lines, 4u); // 268 base64 characters
    Ref back = roundTrip(array({ bytes(payload) }).get());
    EXPECT_TRUE(CFEqual(back.get(), array({ bytes(payload) }).get()));
}

TEST(PropertyListWriter, SortsEachDictionaryOfARunOfOneShape)
{
    // The same key objects in the same and in another order, then a different set.
    Ref a = str("a"), b = str("b"), c = str("c");
    // The values are numbered so that correct output counts from 1 to 8. A key order reused
    // wrongly from the previous dictionary, or a value paired with the wrong key, would break the
    // sequence.
    Ref value = array({ dict({ { a, i64(1) }, { b, i64(2) } }), dict({ { a, i64(3) }, { b, i64(4) } }),
        dict({ { b, i64(6) }, { a, i64(5) } }), dict({ { c, i64(8) }, { a, i64(7) } }) });
    auto xml = plist::writeXML(value.get());
    ASSERT_TRUE(xml);
    std::string flat;
    // Dropping tabs and newlines lets the whole run be searched for as one string.
    for (char ch : *xml)
        if (ch != '\t' && ch != '\n')
            flat += ch;
    EXPECT_NE(
        flat.find("<array><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer></dict>"
                  "<dict><key>a</key><integer>3</integer><key>b</key><integer>4</integer></dict>"
                  "<dict><key>a</key><integer>5</integer><key>b</key><integer>6</integer></dict>"
                  "<dict><key>a</key><integer>7</integer><key>c</key><integer>8</integer></dict></array>"),
        std::string::npos)
        << *xml;
}

TEST(PropertyListWriter, StreamsTheSameTextInPieces)
{
    CFMutableArrayRef big = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    // Each entry takes 80 bytes with its tags and tabs, so the text comes to about 3.2 MB, enough
    // for the writer to hand it over in more than one piece.
    for (int i = 0; i < 40000; ++i)
        CFArrayAppendValue(big, dict({ { str("k"), str("some text to pass a megabyte") } }).get());
    const auto whole = plist::writeXML(big);
    ASSERT_TRUE(whole);
    std::string joined;
    int pieces = 0;
    // The sink returns true to ask for more.
    EXPECT_TRUE(plist::writeXML(big, [&](std::string_view piece) {
        joined += piece;
        ++pieces;
        return true;
    }));
    EXPECT_EQ(joined, *whole);
    EXPECT_GT(pieces, 1);
    // A sink that fails stops the writer.
    int calls = 0;
    // ++calls < 1 is already false at the first piece; a count that stays at 1 proves that no
    // further piece was offered.
    EXPECT_FALSE(plist::writeXML(big, [&](std::string_view) { return ++calls < 1; }));
    EXPECT_EQ(calls, 1);
    CFRelease(big);
}

TEST(PropertyListWriter, RefusesWhatIsNoPropertyList)
{
    EXPECT_FALSE(plist::writeXML(nullptr));
    EXPECT_FALSE(plist::writeXML(array({ Ref::retain(kCFNull) }).get()));
    CFMutableDictionaryRef numericKey = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Dictionary keys in a property list must be strings, so a number as key makes the whole value
    // unwritable.
    CFDictionarySetValue(numericKey, i64(1).get(), str("v").get());
    EXPECT_FALSE(plist::writeXML(numericKey));
    CFRelease(numericKey);

    // A collection that holds itself ends at the depth limit instead of looping.
    CFMutableArrayRef self = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(self, self);
    EXPECT_FALSE(plist::writeXML(self));
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, self), nullptr);
    // The array retains itself. Emptying it breaks that cycle, without which the release below
    // would not free it.
    CFArrayRemoveAllValues(self);
    CFRelease(self);
}

TEST(PropertyListRoundTrip, KeepsEveryType)
{
    // The integers sit at the ends of the 32-bit and 64-bit ranges, with unsigned values starting
    // one past INT64_MAX. Data of 0, 1, 2 and 3 bytes goes through each case of base64 padding.
    // The first date is the start of 1970, which is negative in absolute time, and the reals
    // include the smallest subnormal and both infinities.
    Ref value = dict({
        { str("int32"), i64(-2147483648LL) },
        { str("int64"), i64(INT64_MIN) },
        { str("max64"), i64(INT64_MAX) },
        { str("unsigned"), array({ u64(std::uint64_t(INT64_MAX) + 1), u64(UINT64_MAX) }) },
        { str("unicode \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), str("\xE2\x82\xAC \xF0\x9F\x98\x80") },
        { str("controls"), str("tab\tcr\rlf\nbell\x07") },
        { str("spaces"), str("   ") },
        { str("dates"),
            array({ Ref(CFDateCreate(nullptr, -978307200.0)), Ref(CFDateCreate(nullptr, 1e9)) }) },
        { str("data"),
            array({ bytes(""), bytes("a"), bytes("ab"), bytes("abc"), bytes(std::string("\0\xff", 2)) }) },
        { str("nested"), dict({ { str("deeper"), array({ dict({ { str("k"), f64(-0.25) } }) }) } }) },
        { str("reals"), array({ f64(0.1), f64(1e300), f64(-5e-324), f64(HUGE_VAL), f64(-HUGE_VAL) }) },
    });
    Ref back = roundTrip(value.get());
    EXPECT_TRUE(CFEqual(back.get(), value.get()));
    // The default option gives an immutable result although the tree that was written is mutable.
    EXPECT_FALSE(CFDictionaryIsMutable(static_cast<CFDictionaryRef>(back.get())));

    // NaN is not equal to itself in floating-point comparison, so it is kept out of the tree above
    // and checked with isnan.
    Ref nan = roundTrip(array({ f64(NAN) }).get());
    double d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(nan.get()), 0)),
        kCFNumberFloat64Type, &d);
    EXPECT_TRUE(std::isnan(d));
}

// Reads back the real a 32-bit float number was written as, and narrows it as a getter would.
float floatBack(float f)
{
    // The number sits in an array, so the reading side can fetch it by index.
    auto xml = plist::writeXML(array({ f32(f) }).get());
    Ref back = parse(*xml);
    double d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(back.get()), 0)),
        kCFNumberFloat64Type, &d);
    return static_cast<float>(d);
}

TEST(PropertyListRoundTrip, FloatsComeBackBitForBit)
{
    // Bits are compared because == would take -0.0 for 0.0. Among the values are the largest
    // float, the smallest normal and the smallest subnormal one; 16777217 is 2^24 + 1, which a
    // float already rounds to 16777216.
    for (float f : { 0.1f, 1.0f / 3.0f, 16777217.0f, 3.4028235e38f, 1.17549435e-38f, 1.4e-45f, -0.0f, 2.0f })
        EXPECT_EQ(std::bit_cast<std::uint32_t>(floatBack(f)), std::bit_cast<std::uint32_t>(f)) << f;
    // The written text is the short form, not the widened double's digits.
    EXPECT_NE(plist::writeXML(array({ f32(0.1f) }).get())->find("<real>0.1</real>"), std::string::npos);

    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    CFMutableArrayRef floats = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableArrayRef doubles = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    std::vector<float> fs;
    std::vector<double> ds;
    // Counts the pairs that were kept, not the draws, so the loop runs until 20,000 usable pairs
    // are found.
    while (fs.size() < 20000) {
        float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        double d = std::bit_cast<double>((std::uint64_t(random()) << 32) | random());
        // A pair is dropped when either half is infinite or NaN. Dropping both keeps the two lists
        // equally long, so that one index serves both.
        if (!std::isfinite(f) || !std::isfinite(d))
            continue;
        fs.push_back(f);
        ds.push_back(d);
        CFArrayAppendValue(floats, f32(f).get());
        CFArrayAppendValue(doubles, f64(d).get());
    }
    Ref backFloats = roundTrip(floats);
    Ref backDoubles = roundTrip(doubles);
    for (std::size_t i = 0; i < fs.size(); ++i) {
        double f = 0, d = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(
                             CFArrayGetValueAtIndex(static_cast<CFArrayRef>(backFloats.get()), CFIndex(i))),
            kCFNumberFloat64Type, &f);
        CFNumberGetValue(static_cast<CFNumberRef>(
                             CFArrayGetValueAtIndex(static_cast<CFArrayRef>(backDoubles.get()), CFIndex(i))),
            kCFNumberFloat64Type, &d);
        // The real comes back as a double, so the float is compared after narrowing, while the
        // double below must match in all 64 bits.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(f)), std::bit_cast<std::uint32_t>(fs[i]));
        ASSERT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(ds[i]));
    }
    CFRelease(floats);
    CFRelease(doubles);
}

// The shortest text of these floats reads back as a double that narrows to a neighbour.
TEST(PropertyListRoundTrip, FloatsWhoseShortTextNarrowsWrongComeBack)
{
    // The two patterns differ only in the sign bit, so they are the same magnitude with either
    // sign.
    for (std::uint32_t bits : { 0x15ae43fdU, 0x95ae43fdU }) {
        const float f = std::bit_cast<float>(bits);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(floatBack(f)), bits) << std::hex << bits;
    }
    // A strided walk over every exponent and sign, and the neighbourhoods of the two above
    // (the whole range is swept by bench/plist/float-sweep).
    CFMutableArrayRef floats = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    std::vector<std::uint32_t> all;
    // The counter has 64 bits because a 32-bit one could never reach 2^32 and the loop would not
    // end. The stride gives 65,552 patterns, about 128 for each exponent and sign, since one
    // exponent spans 2^23 patterns.
    for (std::uint64_t bits = 0; bits < (std::uint64_t(1) << 32); bits += 65521)
        all.push_back(static_cast<std::uint32_t>(bits));
    // d runs from 0 to 4095, which covers centre - 2048 up to centre + 2047, the centre included.
    for (std::uint32_t centre : { 0x15ae43fdU, 0x95ae43fdU })
        for (std::uint32_t d = 0; d < 4096; ++d)
            all.push_back(centre - 2048 + d);
    // Holds only the patterns that went into the array, so index i means the same number in both.
    std::vector<std::uint32_t> kept;
    for (std::uint32_t bits : all) {
        const float f = std::bit_cast<float>(bits);
        // A NaN would come back as a NaN but has no value to compare bit for bit.
        if (std::isnan(f))
            continue;
        kept.push_back(bits);
        CFArrayAppendValue(floats, f32(f).get());
    }
    Ref back = roundTrip(floats);
    // An assertion, because the loop below reads from the result and needs it to exist.
    ASSERT_TRUE(back);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        double d = 0;
        CFNumberGetValue(
            static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(back.get()), CFIndex(i))),
            kCFNumberFloat64Type, &d);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(d)), kept[i]) << std::hex << kept[i];
    }
    CFRelease(floats);
}

// arrayValue must be an array with a number at index i; neither is checked here. Integers are
// converted as well, since the getter asks for a double.
double realAt(CFTypeRef arrayValue, CFIndex i)
{
    double v = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(arrayValue), i)),
        kCFNumberFloat64Type, &v);
    return v;
}

TEST(PropertyListReader, RealsOutOfRangeGoByTheirValue)
{
    // 400 zeros are more than the range of a double, which ends near 1.8e308 and 4.9e-324, so the
    // digits alone already overflow or underflow.
    const std::string zeros(400, '0');
    const std::string digits = "1" + zeros;
    struct Case {
        std::string text;
        double value;
    };
    // What counts is digits and exponent together. digits is 10^400, so with e-10 it is 10^390 and
    // still infinite, while with e-1000 it is 10^-600 and becomes zero. "0.0000" before it puts
    // the 1 in the fifth decimal place, so with e700 the value is 10^695. Leading zeros add
    // nothing, so the case ending in 1e-330 is zero. Exponents of 23 digits fit no integer type
    // and must still go the right way.
    const Case cases[] = {
        { "0." + zeros + "1", 0.0 },
        { "-0." + zeros + "1", -0.0 },
        { digits + "e-10", HUGE_VAL },
        { "-" + digits, -HUGE_VAL },
        { "0.0000" + digits + "e700", HUGE_VAL },
        { digits + "e-1000", 0.0 },
        { "1e-400", 0.0 },
        { "1e400", HUGE_VAL },
        { "1e99999999999999999999999", HUGE_VAL },
        { "1e-99999999999999999999999", 0.0 },
        { "00000" + zeros + "1e-330", 0.0 },
        { "4.9e-324", 5e-324 },
    };
    for (const Case& c : cases) {
        std::string error;
        Ref value = parse(wrap("<array><real>" + c.text + "</real></array>"), &error);
        ASSERT_TRUE(value) << c.text << ": " << error;
        const double got = realAt(value.get(), 0);
        // This comparison takes -0.0 and 0.0 as equal, so the sign is checked separately below.
        EXPECT_EQ(got, c.value) << c.text.substr(0, 40);
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text.substr(0, 40);
    }
}

// A string that cannot be converted gives a fixed text, so the comparison fails with a readable
// message instead of reading an empty optional.
std::string stringAt(CFTypeRef arrayValue, CFIndex i)
{
    auto text = CFStringCopyUTF8(
        static_cast<CFStringRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(arrayValue), i)));
    return text ? *text : "(not UTF-8)";
}

TEST(PropertyListReader, KeepsEveryCharacterOfText)
{
    struct Case {
        const char* xml;
        const char* text;
    };
    // Comments and processing instructions disappear, but the blanks around them stay. A CR LF
    // pair and a lone CR both become LF, as XML asks, inside CDATA too. "]>" is plain text, unlike
    // "]]>", which is refused further down. Character references may name characters that the
    // reader refuses when they stand raw.
    const Case cases[] = {
        { "a<!--c--> ", "a " },
        { " <!--c-->a", " a" },
        { " <![CDATA[x]]> ", " x " },
        { "<![CDATA[ ]]>", " " },
        { "\t<?pi x?>\n", "\t\n" },
        { "<!--only-->", "" },
        { "  ", "  " },
        { "a\r\nb\rc", "a\nb\nc" },
        { "<![CDATA[a\r\nb]]>", "a\nb" },
        { "]>", "]>" },
        { "&#1;&#0;&#xFFFE;", "\x01\0\xEF\xBF\xBE" },
    };
    for (const Case& c : cases) {
        std::string error;
        Ref value = parse(wrap(std::string("<array><string>") + c.xml + "</string></array>"), &error);
        ASSERT_TRUE(value) << c.xml << ": " << error;
        // The last text has a zero byte in second place, where strlen would stop and give 1. Its
        // real length is 5: the bytes 01 and 00 and three for U+FFFE.
        const std::string expected(
            c.text, c.xml == std::string_view("&#1;&#0;&#xFFFE;") ? 5 : std::strlen(c.text));
        EXPECT_EQ(stringAt(value.get(), 0), expected) << c.xml;
        // Keys keep theirs the same way.
        Ref keyed = parse(wrap(std::string("<dict><key>") + c.xml + "</key><true/></dict>"), &error);
        ASSERT_TRUE(keyed) << c.xml << ": " << error;
        // Made from the expected text with its length, so that a key with a zero byte inside is
        // looked up whole.
        CFRef<CFStringRef> key(CFStringCreateWithUTF8(expected));
        EXPECT_TRUE(CFDictionaryContainsKey(static_cast<CFDictionaryRef>(keyed.get()), key.get())) << c.xml;
    }
    // What the writer writes for characters XML cannot hold as they are comes back.
    Ref awkward = array({ str(""), str("\x01\x1f\r\xEF\xBF\xBE\xEF\xBF\xBF") });
    CFRef<CFStringRef> withNul(CFStringCreateWithUTF8(std::string_view("a\0b", 3)));
    // Replaces the empty string that held the place. The text has its length given as 3 because
    // its middle character is a zero byte, which str would cut at.
    CFArraySetValueAtIndex(
        static_cast<CFMutableArrayRef>(const_cast<void*>(awkward.get())), 0, withNul.get());
    Ref back = roundTrip(awkward.get());
    EXPECT_TRUE(CFEqual(back.get(), awkward.get()));
}

TEST(PropertyListReader, ReadsOtherEncodings)
{
    // Works for ASCII only: each character becomes itself and a zero byte, with the zero first for
    // big endian.
    auto utf16 = [](std::string_view ascii, bool big, bool bom) {
        std::string out = bom ? (big ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) : std::string();
        for (char c : ascii) {
            out += big ? '\0' : c;
            out += big ? c : '\0';
        }
        return out;
    };
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>hi</string></plist>";
    for (bool big : { false, true })
        for (bool bom : { false, true }) {
            // Without a byte order mark the order can only be told from where the zero bytes lie,
            // since the declaration says just "UTF-16".
            std::string error;
            Ref value = parse(utf16(body, big, bom), &error);
            ASSERT_TRUE(value) << big << bom << error;
            EXPECT_TRUE(CFEqual(value.get(), str("hi").get()));
        }
    Ref latin
        = parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>caf\xE9</string></plist>");
    // The single byte E9 of ISO-8859-1 has to become the two UTF-8 bytes C3 A9.
    ASSERT_TRUE(latin);
    EXPECT_TRUE(CFEqual(latin.get(), str("caf\xC3\xA9").get()));
    std::string error;
    EXPECT_FALSE(parse("<?xml version=\"1.0\" encoding=\"EBCDIC\"?><plist><true/></plist>", &error));
    // The message has to name the encoding as the cause, not some later syntax error.
    EXPECT_NE(error.find("encoding"), std::string::npos);
}

TEST(PropertyListReader, ErrorsTellLineAndColumn)
{
    struct Case {
        std::string xml;
        const char* reason;
        std::size_t line, column;
    };
    const Case cases[] = {
        { "<plist>\n  <dict>\n\t<key>k</key>\n  </dict>\n</plist>", "key without a value", 3, 2 },
        { "<plist>\n<array><integer>\xC3\xA9x</integer></array></plist>", "bad integer", 2, 8 },
        { "<plist><string>\xE2\x82\xAC\xE2\x82\xAC</strin></plist>", "end tag does not match its start tag",
            1, 18 },
        { "<plist><true/></plist>\r\nx", "text after the root element", 2, 1 },
    };
    for (const Case& c : cases) {
        plist::Diagnostic error;
        Ref value(plist::parse(c.xml, {}, &error));
        EXPECT_FALSE(value);
        EXPECT_EQ(error.reason, c.reason) << c.xml;
        EXPECT_EQ(error.line, c.line) << c.xml;
        EXPECT_EQ(error.column, c.column) << c.xml;
        EXPECT_FALSE(error.binary);
    }
}

TEST(PropertyListReader, ACutOffFileEndsWhereItWasCut)
{
    // Every construct the reader knows, so that the cut falls inside each of them.
    const std::string whole
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!DOCTYPE plist PUBLIC \"-//x//DTD PLIST 1.0//EN\" \"x.dtd\" [ <!-- in -->]>\n"
          "<?pi data?>\n"
          "<plist version=\"1.0\" a='b'>\n"
          "<dict>\n"
          "\t<key>name &amp; &#x41;&#65;</key>\n"
          "\t<string>caf\xC3\xA9 \xE2\x82\xAC <![CDATA[x<y]]> <!-- c --> <?p i?></string>\n"
          "\t<key>list</key>\n"
          "\t<array>\n"
          "\t\t<integer>12345</integer><data>AAECAwQF</data><real>1.5</real>\n"
          "\t\t<true/><false/><date>2020-01-02T03:04:05Z</date><dict/><array/><string/>\n"
          "\t</array>\n"
          "\t<!-- c -->\n"
          "</dict>\n"
          "</plist>\n"
          "<!-- after -->\n";
    ASSERT_TRUE(parse(whole));
    // 8 is the length of "</plist>". From here on a shorter file may be complete.
    const std::size_t rootEnd = whole.find("</plist>") + 8;
    // Starts at 1 because an empty input has an error of its own, checked at the end.
    for (std::size_t length = 1; length < whole.size(); ++length) {
        const std::string cut = whole.substr(0, length);
        plist::Diagnostic error;
        Ref value(plist::parse(cut, {}, &error));
        // Past the root a cut may parse, for instance right after "</plist>". If it does not, it
        // fell inside the trailing comment and must be reported like the other cuts.
        if (length >= rootEnd && value)
            continue;
        ASSERT_FALSE(value) << cut;
        EXPECT_EQ(error.reason, "unexpected end of file") << cut;
        // On the first line rfind gives npos, and adding 1 wraps it to 0, the start of the text.
        const std::size_t lastLine = cut.rfind('\n') + 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a
        // character cut in half still counts as one.
        const auto characters = std::count_if(cut.begin() + static_cast<std::ptrdiff_t>(lastLine), cut.end(),
            [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
        EXPECT_EQ(error.line, 1u + static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n'))) << cut;
        // The place reported is one past the last character, hence the 1 added.
        EXPECT_EQ(error.column, 1u + static_cast<std::size_t>(characters)) << cut;
    }
    // Nothing at all is not a cut file.
    for (const char* blank : { "", " \n\t" }) {
        // Input that is empty or blank lacks a root element, which is a different reason from
        // being cut off.
        plist::Diagnostic error;
        EXPECT_FALSE(plist::parse(blank, {}, &error));
        EXPECT_EQ(error.reason, "no root element");
    }
}

TEST(PropertyListReader, ALeapSecondIsNoDate)
{
    plist::Diagnostic error;
    EXPECT_FALSE(plist::parse(wrap("<date>2016-12-31T23:59:60Z</date>"), {}, &error));
    EXPECT_EQ(error.reason, "bad date: second 60 (a leap second) cannot be held");
    EXPECT_EQ(error.line, 3u);
    // One second earlier is an ordinary time and is accepted, so the refusal is about second 60
    // alone.
    EXPECT_TRUE(parse(wrap("<date>2016-12-31T23:59:59Z</date>")));
}

TEST(PropertyListReader, ReportsEachRepeatedKey)
{
    std::vector<plist::Diagnostic> warnings;
    plist::ReadOptions options;
    options.duplicateKey = [&](const plist::Diagnostic& d) { warnings.push_back(d); };
    plist::Diagnostic error;
    Ref value(plist::parse(wrap("<dict>\n<key>a</key><true/>\n<key>b</key><dict><key>x</key><true/>"
                                "<key>x</key><false/></dict>\n<key>a</key><false/>\n</dict>"),
        options, &error));
    // A repeated key is a warning, not an error, so a value is still expected.
    ASSERT_TRUE(value) << error.reason;
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].reason, "duplicate key \"x\"");
    EXPECT_EQ(warnings[0].line, 5u);
    EXPECT_EQ(warnings[1].reason, "duplicate key \"a\"");
    EXPECT_EQ(warnings[1].line, 6u);
    EXPECT_EQ(warnings[1].column, 1u);
    // The later value wins. The booleans are single shared objects, so comparing pointers is
    // enough.
    EXPECT_EQ(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(value.get()), str("a").get()), kCFBooleanFalse);
}

// A reader that gives back the pages it has read reports the same places as one that
// does not, also for places it read long before the report.
TEST(PropertyListReader, PlacesStayRightWhenReadPagesAreGivenBack)
{
    // 250,000 lines of about 33 bytes make roughly 8 MB. The two-byte character in each line makes
    // byte counts and character counts differ.
    std::string big;
    for (int i = 0; i < 250000; ++i)
        big += "\t<string>line \xC3\xA9 " + std::to_string(i) + "</string>\n";
    const std::string head
        = "<plist>\n<dict>\n<key>a</key><true/>\n<key>a</key><false/>\n<key>big</key><array>\n";
    struct Case {
        std::string xml;
        bool parses;
    };
    // The first case repeats a key after the big part, and the others fail at or after it: at a
    // key without a value, at an unknown element and at a bad integer behind a CR LF.
    const Case cases[] = {
        { head + big + "</array>\n<key>a</key><true/>\n</dict></plist>", true },
        { head + big + "</array>\n<key>dangling</key>\n</dict></plist>", false },
        { head + big + "<bogus/></array></dict></plist>", false },
        { head + big + "</array>\r\n<key>x</key><integer>\xC3\xA9</integer></dict></plist>", false },
    };
    for (const Case& c : cases) {
        // Index 0 is the run that keeps its pages and index 1 the one that gives them back.
        std::vector<std::pair<std::size_t, std::size_t>> places[2];
        plist::Diagnostic errors[2];
        for (int release = 0; release < 2; ++release) {
            plist::ReadOptions options;
            options.releaseReadPages = release == 1;
            options.duplicateKey
                = [&](const plist::Diagnostic& d) { places[release].emplace_back(d.line, d.column); };
            // Each run parses a copy of its own, so that neither depends on what the other did to
            // its buffer.
            std::string buffer = c.xml;
            Ref value(plist::parse(buffer, options, &errors[release]));
            EXPECT_EQ(bool(value), c.parses) << errors[release].reason;
        }
        // The two runs are compared with each other first; the fixed numbers below make sure that
        // they are not both wrong.
        EXPECT_EQ(places[0], places[1]);
        EXPECT_EQ(errors[0].reason, errors[1].reason);
        EXPECT_EQ(errors[0].line, errors[1].line);
        EXPECT_EQ(errors[0].column, errors[1].column);
        if (c.parses) {
            ASSERT_EQ(places[1].size(), 2u);
            EXPECT_EQ(places[1][0], std::make_pair(std::size_t(4), std::size_t(1)));
            EXPECT_EQ(places[1][1].first, 250007u);
        } else {
            EXPECT_GT(errors[1].line, 250000u) << errors[1].reason;
        }
    }
}

// As realAt, but asks for a signed 64-bit value, so it does not suit integers past INT64_MAX.
std::int64_t integerAt(CFTypeRef arrayValue, CFIndex i)
{
    std::int64_t v = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(arrayValue), i)),
        kCFNumberSInt64Type, &v);
    return v;
}

TEST(PropertyListReader, AcceptsWhatOtherWritersProduce)
{
    std::string error;
    // Each type that can be empty appears as a single tag, the string also as an empty pair. An
    // empty key is a valid key.
    Ref empty = parse(
        wrap("<dict><key>d</key><dict/><key>a</key><array/><key>s</key><string/>"
             "<key>b</key><data/><key></key><string>empty key</string><key>e</key><string></string></dict>"),
        &error);
    ASSERT_TRUE(empty) << error;
    EXPECT_TRUE(CFEqual(empty.get(),
        dict({ { str("d"), dict({}) }, { str("a"), array({}) }, { str("s"), str("") },
                 { str("b"), bytes("") }, { str(""), str("empty key") }, { str("e"), str("") } })
            .get()));

    // A repeated key keeps the later value; the earlier one is released, not leaked.
    for (CFOptionFlags option : { kCFPropertyListImmutable, kCFPropertyListMutableContainers }) {
        // Run for immutable and for mutable containers. The earlier value is an array, so
        // replacing it has to release a whole subtree.
        Ref repeated = parse(wrap("<dict><key>k</key><array><string>first</string></array>"
                                  "<key>k</key><string>second</string></dict>"),
            &error, option);
        ASSERT_TRUE(repeated) << error;
        EXPECT_TRUE(CFEqual(repeated.get(), dict({ { str("k"), str("second") } }).get()));
    }

    // The first two are the ends of the signed 64-bit range. Blanks around the digits, a
    // hexadecimal prefix and a plus sign are accepted, and 4294967296 is 2^32, the first value
    // that needs more than 32 bits.
    Ref numbers
        = parse(wrap("<array><integer>9223372036854775807</integer><integer>-9223372036854775808</integer>"
                     "<integer> 0x1F </integer><integer>+5</integer><integer>4294967296</integer></array>"),
            &error);
    ASSERT_TRUE(numbers) << error;
    EXPECT_EQ(integerAt(numbers.get(), 0), INT64_MAX);
    EXPECT_EQ(integerAt(numbers.get(), 1), INT64_MIN);
    EXPECT_EQ(integerAt(numbers.get(), 2), 31);
    EXPECT_EQ(integerAt(numbers.get(), 3), 5);
    EXPECT_EQ(integerAt(numbers.get(), 4), 4294967296LL);

    // Other writers put unsigned 64-bit values past INT64_MAX; they stay integers, exactly,
    // and are written back as the same text.
    const std::string unsignedXml = wrap("<array>\n\t<integer>9223372036854775808</integer>\n"
                                         "\t<integer>18446744073709551615</integer>\n</array>");
    Ref unsigned64 = parse(unsignedXml, &error);
    ASSERT_TRUE(unsigned64) << error;
    // Compared with numbers built as unsigned, so a value that had turned negative would be
    // noticed.
    EXPECT_TRUE(CFEqual(unsigned64.get(), array({ u64(9223372036854775808ULL), u64(UINT64_MAX) }).get()));
    auto rewritten = plist::writeXML(unsigned64.get());
    ASSERT_TRUE(rewritten);
    EXPECT_NE(
        rewritten->find("<integer>9223372036854775808</integer>\n\t<integer>18446744073709551615</integer>"),
        std::string::npos)
        << *rewritten;

    // Words for infinity are accepted with a sign, a real may start with its point or have none,
    // and values out of range become infinity or zero instead of errors.
    Ref reals
        = parse(wrap("<array><real>+infinity</real><real>-inf</real><real>1e400</real><real>1e-400</real>"
                     "<real>.5</real><real>2</real></array>"),
            &error);
    ASSERT_TRUE(reals) << error;
    EXPECT_TRUE(CFEqual(reals.get(),
        array({ f64(HUGE_VAL), f64(-HUGE_VAL), f64(HUGE_VAL), f64(0), f64(0.5), f64(2) }).get()));

    // Puts a byte order mark, a comment and a DOCTYPE before the root, and has entities, character
    // references, CDATA and a comment run together into one string. The base64 is split by blanks
    // and a newline, which are skipped.
    Ref text = parse("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- comment -->\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\n"
                     "<plist><array><string>a&amp;b&#x20AC;&#65;<![CDATA[<raw>&amp;]]><!-- c --></string>"
                     "<string>line\r\nend</string><date>2024-02-29T23:59:59Z</date><data> aGVs\n bG8= </data>"
                     "</array></plist>",
        &error);
    ASSERT_TRUE(text) << error;
    // "&amp;" inside CDATA stays as it is written, while outside it becomes "&". The literal is
    // split before the A because a hex escape takes in every hex digit that follows, so "\xACA"
    // would be one escape.
    EXPECT_TRUE(CFEqual(text.get(),
        array({ str("a&b\xE2\x82\xAC"
                    "A<raw>&amp;"),
                  str("line\nend"), Ref(CFDateCreate(nullptr, 730943999.0)), bytes("hello") })
            .get()))
        << error;
}

TEST(PropertyListReader, DatesMatchTheCalendar)
{
    // The dates are the start of absolute time, a second after the start of 1970, a leap day and
    // the first day of year 1.
    Ref dates = parse(wrap("<array><date>2001-01-01T00:00:00Z</date><date>1970-01-01T00:00:01Z</date>"
                           "<date>2024-02-29T12:30:15Z</date><date>0001-01-01T00:00:00Z</date></array>"));
    ASSERT_TRUE(dates);
    auto at = [&](CFIndex i) {
        return CFDateGetAbsoluteTime(
            static_cast<CFDateRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(dates.get()), i)));
    };
    EXPECT_EQ(at(0), 0.0);
    // Absolute time counts from 2001. Subtracting the constant turns a Unix time, here 1, into it,
    // and the same is done for the two below.
    EXPECT_EQ(at(1), 1.0 - kCFAbsoluteTimeIntervalSince1970);
    EXPECT_EQ(at(2), 1709209815.0 - kCFAbsoluteTimeIntervalSince1970);
    EXPECT_EQ(at(3), -62135596800.0 - kCFAbsoluteTimeIntervalSince1970);
    Ref back = roundTrip(dates.get());
    EXPECT_TRUE(CFEqual(back.get(), dates.get()));
}

// Repeated keys and small numbers are shared within a parse; what the result holds must be
// exactly one owner per use, however many uses there were.
TEST(PropertyListReader, SharedValuesEndWithOneOwnerPerUse)
{
    constexpr CFIndex kUses = 1000;
    std::string body = "<array>";
    for (CFIndex i = 0; i < kUses; ++i)
        body += "<dict><key>k</key><integer>7</integer></dict>";
    Ref records = parse(wrap(body + "</array>"));
    ASSERT_TRUE(records);
    // The getter gives out borrowed pointers, which are valid only while records is alive.
    const void* key = nullptr;
    const void* value = nullptr;
    CFDictionaryGetKeysAndValues(
        static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(records.get()), 0)), &key,
        &value);
    // One reference for each of the 1000 dictionaries and none left over from the parse: a reader
    // that kept its own would give 1001, and one that retained too little would give less.
    EXPECT_EQ(CFGetRetainCount(key), kUses);
    EXPECT_EQ(CFGetRetainCount(value), kUses);
    // A parse that fails after many uses gives every reference back (the leak checker of the
    // sanitizer build sees the rest).
    EXPECT_FALSE(parse(wrap(body + "<bogus/></array>")));
}

TEST(PropertyListReader, MutabilityFollowsTheOption)
{
    const std::string xml = wrap("<dict><key>a</key><array><string>s</string></array></dict>");
    Ref fixed = parse(xml);
    Ref containers = parse(xml, nullptr, kCFPropertyListMutableContainers);
    Ref leaves = parse(xml, nullptr, kCFPropertyListMutableContainersAndLeaves);
    // Borrows the inner array, which lives as long as the Ref passed in.
    auto inner = [](const Ref& r) {
        return static_cast<CFArrayRef>(
            CFDictionaryGetValue(static_cast<CFDictionaryRef>(r.get()), str("a").get()));
    };
    EXPECT_FALSE(CFDictionaryIsMutable(static_cast<CFDictionaryRef>(fixed.get())));
    EXPECT_FALSE(CFArrayIsMutable(inner(fixed)));
    EXPECT_TRUE(CFDictionaryIsMutable(static_cast<CFDictionaryRef>(containers.get())));
    EXPECT_TRUE(CFArrayIsMutable(inner(containers)));
    // The containers option stops at collections; only the third option makes the strings mutable
    // too.
    EXPECT_FALSE(CFStringIsMutable(static_cast<CFStringRef>(CFArrayGetValueAtIndex(inner(containers), 0))));
    EXPECT_TRUE(CFStringIsMutable(static_cast<CFStringRef>(CFArrayGetValueAtIndex(inner(leaves), 0))));
}

// Only the arrays count towards depth; the plist element around them does not, as the test of the
// exact limit shows.
std::string nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<array>";
    for (int i = 0; i < depth; ++i)
        s += "</array>";
    return wrap(s);
}

TEST(PropertyListReader, RefusesMalformedInput)
{
    struct Case {
        const char* name;
        std::string xml;
    };
    // Each input is refused for breaking one rule, often just past what is accepted elsewhere. The
    // integers are 2^64 and one below INT64_MIN, so both are the nearest values that do not fit.
    // "truncated" keeps 70 characters, 61 of them taken by the two lines from wrap, so the cut
    // falls inside the "<key>" tag. Documents that declare entities and refer to them are refused,
    // whether the entity expands to text or names a file.
    const Case cases[] = {
        { "empty input", "" },
        { "not XML", "hello" },
        { "truncated", wrap("<dict><key>a</key><string>b</string>").substr(0, 70) },
        { "unclosed element", "<plist><dict><key>a</key><string>b</string></plist>" },
        { "no plist root", "<dict/>" },
        { "empty plist", "<plist></plist>" },
        { "two values", wrap("<true/><false/>") },
        { "two roots", "<plist><true/></plist><plist><true/></plist>" },
        { "text beside value", wrap("junk<true/>") },
        { "key without value", wrap("<dict><key>a</key></dict>") },
        { "two keys", wrap("<dict><key>a</key><key>b</key><string>c</string></dict>") },
        { "value without key", wrap("<dict><string>v</string></dict>") },
        { "key in array", wrap("<array><key>a</key></array>") },
        { "key at root", wrap("<key>a</key>") },
        { "text in dict", wrap("<dict>junk<key>a</key><true/></dict>") },
        { "unknown element", wrap("<array><float>1</float></array>") },
        { "element in string", wrap("<string>a<b/>c</string>") },
        { "element in key", wrap("<dict><key><b/></key><true/></dict>") },
        { "true with content", wrap("<true>yes</true>") },
        { "bad integer", wrap("<integer>12a</integer>") },
        { "empty integer", wrap("<integer/>") },
        { "integer with fraction", wrap("<integer>1.5</integer>") },
        { "integer too large", wrap("<integer>18446744073709551616</integer>") },
        { "integer too small", wrap("<integer>-9223372036854775809</integer>") },
        { "bad hex", wrap("<integer>0xZZ</integer>") },
        { "bad real", wrap("<real>1.5.5</real>") },
        { "empty real", wrap("<real></real>") },
        { "real with junk", wrap("<real>1e5x</real>") },
        { "bad date", wrap("<date>2024-13-01T00:00:00Z</date>") },
        { "date without zone", wrap("<date>2024-01-01T00:00:00</date>") },
        { "february 30", wrap("<date>2023-02-29T00:00:00Z</date>") },
        { "leap second", wrap("<date>2016-12-31T23:59:60Z</date>") },
        { "bad base64 character", wrap("<data>aGVs*G8=</data>") },
        { "base64 partial group", wrap("<data>aGVsbG8</data>") },
        { "base64 data after padding", wrap("<data>aGU=aGVs</data>") },
        { "base64 early padding", wrap("<data>a===</data>") },
        { "undeclared entity", wrap("<string>&foo;</string>") },
        { "unterminated entity", wrap("<string>a &amp b</string>") },
        { "surrogate reference", wrap("<string>&#xD800;</string>") },
        { "reference past unicode", wrap("<string>&#x110000;</string>") },
        { "entity declaration",
            "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
            "<plist><string>&b;</string></plist>" },
        { "external entity",
            "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
            "<plist><string>&x;</string></plist>" },
        { "invalid UTF-8 in string", wrap("<string>a\xC3(b</string>") },
        { "invalid UTF-8 in key", wrap("<dict><key>\xFF</key><true/></dict>") },
        { "overlong UTF-8", wrap("<string>\xC0\xAF</string>") },
        { "text before the root", "x<plist><true/></plist>" },
        { "text after the root", "<plist><true/></plist>x" },
        { "element after the root", "<plist><true/></plist><plist/>" },
        { "declaration after a blank", " <?xml version=\"1.0\"?><plist><true/></plist>" },
        { "declaration after a comment", "<!--c--><?xml version=\"1.0\"?><plist><true/></plist>" },
        { "declaration inside", "<plist><?xml version=\"1.0\"?><true/></plist>" },
        { "declaration without version", "<?xml encoding=\"UTF-8\"?><plist><true/></plist>" },
        { "raw control character", wrap("<string>a\x01</string>") },
        { "raw control character in a comment", "<!-- \x02 --><plist><true/></plist>" },
        { "raw U+FFFE", wrap("<string>\xEF\xBF\xBE</string>") },
        { "raw U+FFFF", wrap("<string>\xEF\xBF\xBF</string>") },
        { "end tag of another name", wrap("<string>a</strin>") },
        { "end tag of the other collection", wrap("<array></dict>") },
        { "two dashes in a comment", wrap("<!-- a -- b --><true/>") },
        { "unclosed comment", wrap("<true/><!-- a") },
        { "]]> in text", wrap("<string>a]]>b</string>") },
        { "unclosed CDATA", wrap("<string><![CDATA[a</string>") },
        { "CDATA in a collection", wrap("<array><![CDATA[a]]></array>") },
        { "attribute without quotes", "<plist version=1.0><true/></plist>" },
        { "attribute given twice", "<plist a=\"1\" a=\"2\"><true/></plist>" },
        { "attributes run together", "<plist a=\"1\"b=\"2\"><true/></plist>" },
        { "< in an attribute", "<plist a=\"<\"><true/></plist>" },
        { "DOCTYPE after the root", "<plist><true/></plist><!DOCTYPE plist>" },
        { "two DOCTYPEs", "<!DOCTYPE plist><!DOCTYPE plist><plist><true/></plist>" },
        { "unclosed tag", "<plist><true" },
        { "reference to a surrogate pair half", wrap("<string>&#xDFFF;</string>") },
        { "UTF-16 with an odd byte", std::string("\xFF\xFE<\0p", 5) },
        { "deep nesting", nested(10000) },
        { "deep dictionaries",
            wrap(std::string(20000, 'x'))
                .replace(50, 20000,
                    [] {
                        std::string s;
                        for (int i = 0; i < 1000; ++i)
                            s += "<dict><key>k</key>";
                        return s;
                    }()) },
    };
    for (const Case& c : cases) {
        std::string error;
        Ref value = parse(c.xml, &error);
        EXPECT_FALSE(value) << c.name;
        // A refusal without a message would also be a failure.
        EXPECT_FALSE(error.empty()) << c.name;
    }

    CFStringRef message = nullptr;
    // 7 is the length of "<plist>" without the terminating zero.
    Ref data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("<plist>"), 7));
    EXPECT_EQ(
        CFPropertyListCreateFromXMLData(nullptr, static_cast<CFDataRef>(data.get()), 0, &message), nullptr);
    ASSERT_NE(message, nullptr);
    // The input ends after seven characters, so the place is column 8.
    EXPECT_EQ(CFStringCopyUTF8(message), "unexpected end of file (line 1, column 8)");
    // The message is handed over with a reference, so the caller has to release it.
    CFRelease(message);
}

TEST(PropertyListReader, DepthLimitIsExact)
{
    // The limit itself still parses and one level more does not, so a change of the limit by one
    // in the reader would be caught.
    EXPECT_TRUE(parse(nested(plist::kMaxDepth)));
    EXPECT_FALSE(parse(nested(plist::kMaxDepth + 1)));
}

} // namespace

namespace {

// A binary property list laid out from its objects' bytes: header, objects, offset table
// and trailer, with the given widths.
std::string bplist(const std::vector<std::string>& objects, std::uint64_t top = 0, unsigned refSize = 1,
    unsigned offsetSize = 1)
{
    // The header takes eight bytes, so object 0 is always at offset 8. The objects' bytes are
    // taken as given: refSize is only recorded in the trailer, and the caller must write the
    // references in that width.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& o : objects) {
        // Noted before the object is appended, so it is the place of the object's first byte.
        offsets.push_back(out.size());
        out += o;
    }
    auto bigEndian = [&](std::uint64_t v, unsigned size) {
        // Writes the highest byte first: 0x1234 in two bytes gives i = 1 and 0x12, then i = 0 and
        // 0x34. A value too large for its width loses its upper bytes, so with the default width
        // of 1 the offsets must stay below 256.
        for (unsigned i = size; i-- > 0;)
            out += static_cast<char>(v >> (8 * i));
    };
    const std::uint64_t table = out.size();
    for (std::uint64_t o : offsets)
        bigEndian(o, offsetSize);
    // The trailer is 32 bytes: six zeros, the two widths, then object count, root index and table
    // offset with eight bytes each.
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    bigEndian(objects.size(), 8);
    bigEndian(top, 8);
    bigEndian(table, 8);
    return out;
}

// Takes ints so that bytes of 128 and more need no cast at the call. Zero bytes are kept, which a
// string literal without a length would not do.
std::string b(std::initializer_list<int> bytes)
{
    std::string s;
    for (int c : bytes)
        s += static_cast<char>(c);
    return s;
}

struct Trailer {
    unsigned offsetSize, refSize;
    std::uint64_t count;
};

// Reads back the layout that bplist writes: the widths are bytes 6 and 7 of the last 32, and the
// object count is bytes 8 to 15, highest first. The file must have at least 32 bytes.
Trailer trailerOf(const std::string& file)
{
    const auto* t = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 32);
    std::uint64_t count = 0;
    for (int i = 8; i < 16; ++i)
        count = count << 8 | t[i];
    return { t[6], t[7], count };
}

} // namespace

TEST(BinaryPropertyList, RoundTripKeepsEveryTypeAndFloatWidth)
{
    // The integers stand on both sides of the points where another byte width is needed, such as
    // 255 and 256 or 65535 and 65536. Strings and data are long enough that some lengths do not
    // fit beside the type marker, and the date has a fraction, which the binary form keeps.
    Ref value = dict({
        { str("ints"),
            array({ i64(0), i64(255), i64(256), i64(65535), i64(65536), i64(4294967295LL), i64(4294967296LL),
                i64(-1), i64(INT64_MIN), i64(INT64_MAX), u64(UINT64_MAX) }) },
        { str("reals"), array({ f32(0.1f), f64(0.1), f64(-HUGE_VAL), f32(-0.0f) }) },
        { str("unicode \xE2\x82\xAC"), str("\xF0\x9F\x98\x80 and more than fifteen units") },
        { str("long ascii"), str(std::string(300, 'a').c_str()) },
        { str("bools"), array({ Ref::retain(kCFBooleanTrue), Ref::retain(kCFBooleanFalse) }) },
        { str("data"), array({ bytes(""), bytes(std::string(1000, '\x7f')) }) },
        { str("date"), Ref(CFDateCreate(nullptr, 600000000.5)) },
        { str("nested"), dict({ { str("empty"), dict({}) }, { str("none"), array({}) } }) },
    });
    auto binary = plist::writeBinary(value.get());
    ASSERT_TRUE(binary);
    EXPECT_TRUE(plist::isBinary(*binary));
    // Both ends of the mutability options have to give an equal value.
    for (CFOptionFlags option : { kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves }) {
        std::string error;
        Ref back = parse(*binary, &error, option);
        ASSERT_TRUE(back) << error;
        EXPECT_TRUE(CFEqual(back.get(), value.get()));
        auto reals = static_cast<CFArrayRef>(
            CFDictionaryGetValue(static_cast<CFDictionaryRef>(back.get()), str("reals").get()));
        // CFEqual compares values, so the stored width is asked for separately: the first real was
        // a float and has to stay one.
        EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(reals, 0))),
            kCFNumberFloat32Type);
        EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(reals, 1))),
            kCFNumberFloat64Type);
    }
    // The XML form of what the binary form read is the XML form of the value itself.
    Ref back = parse(*binary);
    // Equal text also covers the width, because a float is written with fewer digits than the same
    // value as a double.
    EXPECT_EQ(plist::writeXML(back.get()), plist::writeXML(value.get()));
    // A collection that holds itself is refused, as in XML.
    CFMutableArrayRef self = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(self, self);
    EXPECT_FALSE(plist::writeBinary(self));
    // Breaks the cycle so that the release below can free the array.
    CFArrayRemoveAllValues(self);
    CFRelease(self);
    EXPECT_FALSE(plist::writeBinary(array({ Ref::retain(kCFNull) }).get()));
}

TEST(BinaryPropertyList, WriterStoresEachValueOnceWithWidthsToFit)
{
    // 300 records of the same keys and values: the keys and values are stored once each.
    CFMutableArrayRef records = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    // Each round makes new objects, so storing a key or value once means comparing contents, not
    // pointers. i % 3 gives the three numbers 0, 1 and 2.
    for (int i = 0; i < 300; ++i)
        CFArrayAppendValue(records, dict({ { str("name"), str("same") }, { str("n"), i64(i % 3) } }).get());
    auto small = plist::writeBinary(records);
    ASSERT_TRUE(small);
    // The array, 300 dictionaries, two keys, one string, three numbers.
    Trailer t = trailerOf(*small);
    EXPECT_EQ(t.count, 1u + 300 + 2 + 1 + 3);
    // 307 objects are more than one byte can number, so a reference takes two. The file is well
    // under 65,536 bytes, so two bytes do for an offset as well.
    EXPECT_EQ(t.refSize, 2u);
    EXPECT_EQ(t.offsetSize, 2u);
    // A shared collection is stored once, too.
    Ref shared = dict({ { str("k"), str("v") } });
    auto twice = plist::writeBinary(array({ shared, shared }).get());
    ASSERT_TRUE(twice);
    // The outer array, the one dictionary, its key and its value.
    EXPECT_EQ(trailerOf(*twice).count, 4u);
    EXPECT_EQ(trailerOf(*twice).refSize, 1u);
    Ref back = parse(*twice);
    EXPECT_TRUE(CFEqual(back.get(), array({ shared, shared }).get()));
    CFRelease(records);
}

TEST(BinaryPropertyList, ReadsEveryIntegerWidthAndSharedObjects)
{
    // Object 0 is an array whose last two references both name object 7. The expected values show
    // the rule for signs: integers of 1, 2 and 4 bytes are unsigned, those of 8 bytes are signed,
    // and those of 16 bytes are accepted as long as the value fits 64 bits, signed or unsigned.
    const std::string file = bplist({
        b({ 0xA8, 1, 2, 3, 4, 5, 6, 7, 7 }),
        b({ 0x10, 0xFF }),
        b({ 0x11, 0xFF, 0xFE }),
        b({ 0x12, 0xFF, 0xFF, 0xFF, 0xFF }),
        b({ 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE }),
        b({ 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }),
        b({ 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0 }),
        b({ 0x4F, 0x10, 0x10 }) + std::string(16, 'z'),
    });
    std::string error;
    Ref value = parse(file, &error);
    ASSERT_TRUE(value) << error;
    EXPECT_TRUE(CFEqual(value.get(),
        array({ i64(255), i64(65534), i64(4294967295LL), i64(-2), u64(UINT64_MAX), i64(INT64_MIN),
                  bytes(std::string(16, 'z')), bytes(std::string(16, 'z')) })
            .get()));
    // Two UTF-16 units that form a surrogate pair and have to come back as one character of four
    // UTF-8 bytes.
    const std::string utf16 = bplist({ b({ 0x62, 0xD8, 0x3D, 0xDE, 0x00 }) });
    Ref face = parse(utf16, &error);
    ASSERT_TRUE(face) << error;
    EXPECT_TRUE(CFEqual(face.get(), str("\xF0\x9F\x98\x80").get()));
}

TEST(BinaryPropertyList, SharedReferencesMayNotStandForFarMoreThanTheFile)
{
    // Twelve arrays, each holding fourteen references to the next: 234 bytes that stand
    // for 14^12 values.
    std::vector<std::string> levels;
    // Array i refers only to object i + 1, so the levels form a chain without a cycle, and the
    // limit on expansion has to catch it rather than the check for loops.
    for (int i = 0; i < 12; ++i)
        levels.push_back(b({ 0xAE }) + std::string(14, static_cast<char>(i + 1)));
    // Object 12, the plain value that the last array refers to.
    levels.push_back(b({ 0x09 }));
    // A string of 60,000 bytes held 5,000 times: 300 MB of text from 70 kB.
    std::string manyRefs = b({ 0xAF, 0x11, 0x13, 0x88 });
    // The count in the array's header is 0x1388, which is 5000. Each reference is two bytes,
    // matching the width of 2 passed to bplist below.
    for (int i = 0; i < 5000; ++i)
        manyRefs += b({ 0, 1 });
    // 0xEA60 is 60,000, the length of the text that follows.
    const std::string longText = b({ 0x5F, 0x11, 0xEA, 0x60 }) + std::string(60000, 'a');
    const struct {
        const char* name;
        std::string file;
        const char* reason;
    } refused[] = {
        { "nested arrays", bplist(levels),
            "shared references expand it past 32 values per byte of the file (plus 16 Mi) when written out" },
        { "a long string many times", bplist({ manyRefs, longText }, 0, 2, 4),
            "shared references expand it past 32 bytes of text per byte of the file (plus 256 MiB) when "
            "written out" },
    };
    for (const auto& c : refused) {
        plist::Diagnostic error;
        // The first file may stand for 32 * 234 values plus 16 Mi, about 16.8 million, far below
        // 14^12. The second may stand for about 2.2 MB plus 256 MiB, some 270 MB in all, which its
        // 300 MB exceed.
        EXPECT_FALSE(Ref(plist::parse(c.file, {}, &error))) << c.name;
        EXPECT_EQ(error.reason, c.reason) << c.name;
        EXPECT_TRUE(error.binary);
    }

    // What writers share: one string of 1,000 bytes held 200,000 times, and one small
    // array held by each of 100,000 entries.
    std::string strings = b({ 0xAF, 0x12, 0x00, 0x03, 0x0D, 0x40 }) + std::string(200000, '\1');
    // 0x00030D40 is 200,000 and 0x03E8 is 1000, so the text amounts to 200 MB, which stays below
    // the fixed allowance of 256 MiB. The offsets are four bytes wide because the second object
    // starts behind 200,000 bytes of references.
    Ref many(plist::parse(
        bplist({ strings, b({ 0x5F, 0x11, 0x03, 0xE8 }) + std::string(1000, 'a') }, 0, 1, 4), {}, nullptr));
    ASSERT_TRUE(many);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(many.get())), 200000);
    std::string arrays = b({ 0xAF, 0x12, 0x00, 0x01, 0x86, 0xA0 }) + std::string(100000, '\1');
    // Each of the 100,000 entries stands for an array and its three numbers, 400,000 values in
    // all, well within the allowance of 16 Mi.
    Ref nested(plist::parse(bplist({ arrays, b({ 0xA3, 2, 2, 2 }), b({ 0x10, 7 }) }, 0, 1, 4), {}, nullptr));
    ASSERT_TRUE(nested);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(nested.get())), 100000);
}

TEST(BinaryPropertyList, RefusesWhatIsMalformedWithTheOffset)
{
    struct Case {
        const char* name;
        std::string file;
        const char* reason;
    };
    std::string huge = bplist({ b({ 0x09 }) });
    // Byte 15 of the trailer is the lowest byte of the object count.
    huge[huge.size() - 32 + 15] = 9; // nine objects in a file that has room for one
    std::string wideRefs = bplist({ b({ 0x09 }) }, 0, 9);
    std::string outside = bplist({ b({ 0x09 }) });
    // The header's 8 bytes and the single object byte come first, so the table starts at offset 9.
    outside[8 + 1] = 0x60; // the offset table's one entry points past the objects
    std::vector<std::string> deep;
    // 600 arrays, each holding only the next. The references are written in two bytes because the
    // indexes go past 255. The case works only while the nesting limit is below 600.
    for (int i = 0; i < 600; ++i)
        deep.push_back(b({ 0xA1, (i + 1) >> 8, (i + 1) & 255 }));
    deep.push_back(b({ 0x09 }));
    // The two cycles are an array that holds itself and an array holding a dictionary whose value
    // is that array. Lengths and counts near the top of the 64-bit range check that the bounds
    // test does not wrap: a dictionary needs two references per entry, and 0x8000000000000000
    // doubled is 0 in 64 bits, which would seem to fit.
    const Case cases[] = {
        { "too short", "bplist00", "binary property list too short" },
        { "reference width", wideRefs, "offset or reference width outside 1 to 8 bytes" },
        { "count past the file", huge, "object count or offset table outside the file" },
        { "root outside", bplist({ b({ 0x09 }) }, 1), "root object outside the object table" },
        { "offset outside", outside, "object offset outside the objects" },
        { "cycle", bplist({ b({ 0xA1, 0 }) }), "collection holds itself" },
        { "indirect cycle", bplist({ b({ 0xA1, 1 }), b({ 0xD1, 2, 0 }), b({ 0x51, 'k' }) }),
            "collection holds itself" },
        { "reference past the objects", bplist({ b({ 0xA1, 5 }) }), "reference to no object" },
        { "set", bplist({ b({ 0xC1, 1 }), b({ 0x09 }) }), "sets are not read" },
        { "ordered set", bplist({ b({ 0xB0 }) }), "sets are not read" },
        { "UID", bplist({ b({ 0x80, 1 }) }), "UID (a keyed-archiver reference)" },
        { "null", bplist({ b({ 0x00 }) }), "null is not a property-list value" },
        { "unknown type", bplist({ b({ 0xF0 }) }), "unknown object type" },
        { "UTF-8 string marker", bplist({ b({ 0x71, 'a' }) }), "unknown object type" },
        { "integer of 32 bytes", bplist({ b({ 0x15, 0 }) }), "integer wider than 16 bytes" },
        { "integer beyond 64 bits", bplist({ b({ 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 }) }),
            "integer beyond 64 bits" },
        { "real of 2 bytes", bplist({ b({ 0x21, 0, 0 }) }), "real neither 4 nor 8 bytes" },
        { "data past the objects", bplist({ b({ 0x4E, 1, 2 }) }), "data runs past the objects" },
        { "length past the objects",
            bplist({ b({ 0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }) }),
            "string runs past the objects" },
        { "malformed length", bplist({ b({ 0x5F, 0x51, 'a' }) }), "malformed length" },
        { "high byte in ASCII", bplist({ b({ 0x51, 0xE9 }) }), "ASCII string holds a byte past 127" },
        { "unpaired surrogate", bplist({ b({ 0x61, 0xD8, 0x00 }) }),
            "UTF-16 string holds an unpaired surrogate" },
        { "key not a string", bplist({ b({ 0xD1, 1, 1 }), b({ 0x09 }) }), "dictionary key is not a string" },
        { "collection past the objects", bplist({ b({ 0xAF, 0x12, 0x7F, 0xFF, 0xFF, 0xFF }) }),
            "collection runs past the objects" },
        { "dictionary count that doubles past 64 bits",
            bplist({ b({ 0xDF, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0 }) }), "collection runs past the objects" },
        { "nesting", bplist(deep, 0, 2, 2), "nesting too deep" },
    };
    for (const Case& c : cases) {
        plist::Diagnostic error;
        Ref value(plist::parse(c.file, {}, &error));
        EXPECT_FALSE(value) << c.name;
        // rfind from position 0 asks whether the message starts with the expected text, so a
        // message may go on with further detail.
        EXPECT_EQ(error.reason.rfind(c.reason, 0), 0u) << c.name << ": " << error.reason;
        EXPECT_TRUE(error.binary) << c.name;
        // The offset has to point into the file, also when it was a length or reference inside the
        // file that led outside.
        EXPECT_LT(error.offset, c.file.size()) << c.name;
    }
    // A repeated key is reported with the dictionary's offset; the later value is kept.
    std::vector<plist::Diagnostic> warnings;
    plist::ReadOptions options;
    // Called while parsing is under way; the diagnostic is copied so that it can be checked
    // afterwards.
    options.duplicateKey = [&](const plist::Diagnostic& d) { warnings.push_back(d); };
    // The two keys are separate objects of the same text.
    Ref repeated(plist::parse(
        bplist({ b({ 0xD2, 1, 4, 2, 3 }), b({ 0x51, 'k' }), b({ 0x09 }), b({ 0x08 }), b({ 0x51, 'k' }) }),
        options, nullptr));
    // The dictionary lists its keys first, objects 1 and 4, and then its values, objects 2 and 3.
    // Both keys read "k", so the second pair replaces the first and the value ends up false.
    ASSERT_TRUE(repeated);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].reason, "duplicate key \"k\"");
    // The dictionary is object 0 and so stands right after the eight-byte header.
    EXPECT_EQ(warnings[0].offset, 8u);
    EXPECT_EQ(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(repeated.get()), str("k").get()), kCFBooleanFalse);
}
