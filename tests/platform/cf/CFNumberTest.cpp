/*
 * Creates CFNumber objects from signed, unsigned and floating-point values, then checks what comes
 * back when they are read as another type, compared, hashed or described. Reads go through
 * CFNumberGetValue, whose boolean result says whether the value survived exactly, while the output
 * variable receives a converted value even when it did not. The tables therefore check both the
 * flag and the stored value in each row. The number helpers build the objects, and the tests share
 * no state, so they can run in any order.
 */
#include "platform/cf/CF.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The two overloads fix the stored type by argument type. A plain int argument would be ambiguous
// between them, which is why the integer calls below spell out std::int64_t.
CFRef<CFNumberRef> number(std::int64_t v)
{
    return CFRef(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
}
CFRef<CFNumberRef> number(double v)
{
    return CFRef(CFNumberCreate(nullptr, kCFNumberFloat64Type, &v));
}

} // namespace

TEST(CFNumber, GetValueReportsLoss)
{
    struct Case {
        // Holds integer sources too, so one table serves both kinds; the integers listed are small
        // enough for a double to hold exactly.
        double source;
        // Selects which number overload builds the object, and so whether the conversion starts
        // from a double or an SInt64.
        bool sourceIsFloat;
        CFNumberType target;
        bool lossless;
        double written;
    };
    // Out-of-range floating-point sources clamp to the nearest limit, while out-of-range integers
    // keep their low bits: 300 is 256 + 44, so SInt8 gets 44, and 40000 - 65536 gives -25536.
    // Fractions are cut toward zero, so -1.5 becomes -1. 16777217 is 2^24 + 1, one bit too many
    // for a float, and rounds to 16777216.
    const Case cases[] = {
        { 2.0, true, kCFNumberSInt32Type, true, 2 },
        { 1.5, true, kCFNumberSInt32Type, false, 1 },
        { -1.5, true, kCFNumberSInt32Type, false, -1 },
        { 3e9, true, kCFNumberSInt32Type, false, 2147483647 },
        { -3e9, true, kCFNumberSInt32Type, false, -2147483648.0 },
        { 1e300, true, kCFNumberSInt64Type, false, 9223372036854775807.0 },
        { 300, false, kCFNumberSInt8Type, false, 44 }, // low bits kept
        { -128, false, kCFNumberSInt8Type, true, -128 },
        { 40000, false, kCFNumberSInt16Type, false, -25536 },
        { -1, false, kCFNumberSInt32Type, true, -1 },
        { 16777217, false, kCFNumberFloat32Type, false, 16777216 },
        { 16777216, false, kCFNumberFloat32Type, true, 16777216 },
        { 0.1, true, kCFNumberFloat32Type, false, static_cast<double>(0.1f) },
        { 0.5, true, kCFNumberFloat32Type, true, 0.5 },
        { 1e300, true, kCFNumberFloat32Type, false, static_cast<double>(std::numeric_limits<float>::max()) },
        { 7, false, kCFNumberFloat64Type, true, 7 },
        { 2.0, true, kCFNumberIntType, true, 2 },
    };
    for (const auto& c : cases) {
        auto n = c.sourceIsFloat ? number(c.source) : number(static_cast<std::int64_t>(c.source));
        double written = 0;
        bool lossless;
        // CFNumberGetValue writes through an untyped pointer, so each case must supply a variable
        // of exactly the target's width. A wider one would be left partly unset, and a narrower
        // one would be overrun. Each branch also has to set lossless, which starts without a
        // value.
        switch (CFNumberType t = c.target) {
        case kCFNumberSInt8Type: {
            std::int8_t v;
            lossless = CFNumberGetValue(n.get(), t, &v);
            written = v;
            break;
        }
        case kCFNumberSInt16Type: {
            std::int16_t v;
            lossless = CFNumberGetValue(n.get(), t, &v);
            written = v;
            break;
        }
        case kCFNumberSInt64Type: {
            std::int64_t v;
            lossless = CFNumberGetValue(n.get(), t, &v);
            // INT64_MAX has no exact double, so this cast rounds it to 2^63. The literal in the
            // table rounds the same way, so the two still compare equal.
            written = static_cast<double>(v);
            break;
        }
        case kCFNumberFloat32Type: {
            float v;
            lossless = CFNumberGetValue(n.get(), t, &v);
            written = v;
            break;
        }
        case kCFNumberFloat64Type:
            lossless = CFNumberGetValue(n.get(), t, &written);
            break;
        // Takes kCFNumberSInt32Type and kCFNumberIntType, both 32 bits wide here. A new table row
        // with another width needs its own case.
        default: {
            std::int32_t v;
            lossless = CFNumberGetValue(n.get(), t, &v);
            written = v;
            break;
        }
        }
        EXPECT_EQ(lossless, c.lossless) << c.source << " as type " << c.target;
        EXPECT_EQ(written, c.written) << c.source << " as type " << c.target;
    }
    double nan = std::nan("");
    // Starts at a value other than 0, so the check below proves that a NaN source really stores 0
    // rather than leaving the output alone.
    std::int32_t out = 5;
    EXPECT_FALSE(CFNumberGetValue(number(nan).get(), kCFNumberSInt32Type, &out));
    EXPECT_EQ(out, 0);
}

TEST(CFNumber, TypesAndCrossTypeEquality)
{
    std::int16_t s = 2;
    float f = 2.0f;
    CFRef a(CFNumberCreate(nullptr, kCFNumberShortType, &s));
    CFRef b(CFNumberCreate(nullptr, kCFNumberFloatType, &f));
    // The C type names given at creation are reported back as fixed-width types: short as SInt16
    // and float as Float32.
    EXPECT_EQ(CFNumberGetType(a.get()), kCFNumberSInt16Type);
    EXPECT_EQ(CFNumberGetType(b.get()), kCFNumberFloat32Type);
    EXPECT_FALSE(CFNumberIsFloatType(a.get()));
    EXPECT_TRUE(CFNumberIsFloatType(b.get()));
    EXPECT_TRUE(CFEqual(a.get(), b.get()));
    // Equal objects must hash alike, even when one holds an integer and the other a float, or
    // hashed containers would miss them.
    EXPECT_EQ(CFHash(a.get()), CFHash(b.get()));
    EXPECT_FALSE(CFEqual(a.get(), number(2.5).get()));
    // The double literal rounds up to 2^63, one more than INT64_MAX. Comparing both as doubles
    // would wrongly call them equal, so equality and ordering have to work on exact values.
    EXPECT_FALSE(CFEqual(number(INT64_MAX).get(), number(9223372036854775807.0).get()))
        << "2^63 is not INT64_MAX";
    EXPECT_EQ(CFNumberCompare(number(INT64_MAX).get(), number(9223372036854775807.0).get(), nullptr),
        kCFCompareLessThan);
    EXPECT_FALSE(CFEqual(a.get(), kCFBooleanTrue)) << "a boolean is not a number";
    EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(99), &s), nullptr);
}

namespace {

CFRef<CFNumberRef> unsignedNumber(std::uint64_t v)
{
    return CFRef(CFNumberCreate(nullptr, kCFNumberUInt64Type, &v));
}

} // namespace

TEST(CFNumber, UnsignedPastInt64KeepsEveryBit)
{
    // UINT64_MAX has every bit set, so a trip through a signed integer or a double would show up
    // as a changed value.
    auto top = unsignedNumber(UINT64_MAX);
    EXPECT_EQ(CFNumberGetType(top.get()), kCFNumberUInt64Type);
    EXPECT_FALSE(CFNumberIsFloatType(top.get()));
    EXPECT_EQ(CFNumberGetByteSize(top.get()), 8);
    std::uint64_t u = 0;
    EXPECT_TRUE(CFNumberGetValue(top.get(), kCFNumberUInt64Type, &u));
    EXPECT_EQ(u, UINT64_MAX);
    std::int64_t s = 0;
    EXPECT_FALSE(CFNumberGetValue(top.get(), kCFNumberSInt64Type, &s)) << "out of the signed range";
    std::int32_t s32 = 0;
    EXPECT_FALSE(CFNumberGetValue(top.get(), kCFNumberSInt32Type, &s32));
    double d = 0;
    EXPECT_FALSE(CFNumberGetValue(top.get(), kCFNumberFloat64Type, &d)) << "2^64 - 1 has no exact double";
    // The nearest double is 2^64, and this literal rounds to the same one, so the stored result
    // matches although the read was reported as lossy.
    EXPECT_EQ(d, 18446744073709551615.0);
    CFRef<CFStringRef> text(CFCopyDescription(top.get()));
    EXPECT_EQ(CFStringCopyUTF8(text.get()), "18446744073709551615");

    // One past INT64_MAX is a double exactly; an unsigned value that fits is an ordinary SInt64.
    auto two63 = unsignedNumber(std::uint64_t(1) << 63);
    EXPECT_TRUE(CFNumberGetValue(two63.get(), kCFNumberFloat64Type, &d));
    EXPECT_TRUE(CFEqual(two63.get(), number(9223372036854775808.0).get()));
    EXPECT_EQ(CFHash(two63.get()), CFHash(number(9223372036854775808.0).get()));
    // 2^63 unsigned and INT64_MIN share the pattern 0x8000000000000000, so equality must take
    // signedness into account and not just compare the bits.
    EXPECT_FALSE(CFEqual(two63.get(), number(INT64_MIN).get())) << "same bits, other value";
    EXPECT_FALSE(CFEqual(top.get(), two63.get()));
    // Treating 2^63 as signed would make it negative and reverse this order.
    EXPECT_EQ(CFNumberCompare(number(INT64_MAX).get(), two63.get(), nullptr), kCFCompareLessThan);
    EXPECT_EQ(CFNumberCompare(top.get(), number(-1.0).get(), nullptr), kCFCompareGreaterThan);
    auto small = unsignedNumber(5);
    // A value within the signed range is reported as SInt64 even when created as unsigned, so 5
    // has one form whichever way it was made.
    EXPECT_EQ(CFNumberGetType(small.get()), kCFNumberSInt64Type);
    EXPECT_TRUE(CFEqual(small.get(), number(std::int64_t(5)).get()));
    EXPECT_EQ(CFHash(small.get()), CFHash(number(std::int64_t(5)).get()));
}

TEST(CFNumber, ReadAsUnsigned)
{
    struct Case {
        CFRef<CFNumberRef> source;
        bool lossless;
        std::uint64_t written;
    };
    // A negative integer wraps, so -1 reads as UINT64_MAX, but a negative double clamps to 0. 1e30
    // clamps to the top, 2.5 loses its fraction, and NaN reads as 0.
    const Case cases[] = {
        { number(std::int64_t(7)), true, 7 },
        { number(std::int64_t(-1)), false, UINT64_MAX }, // low bits kept
        { number(3.0), true, 3 },
        { number(2.5), false, 2 },
        { number(-2.0), false, 0 },
        { number(1e30), false, UINT64_MAX },
        { number(std::nan("")), false, 0 },
    };
    for (const auto& c : cases) {
        // No row expects 12345, so a read that stored nothing would fail the check on v.
        std::uint64_t v = 12345;
        EXPECT_EQ(CFNumberGetValue(c.source.get(), kCFNumberUInt64Type, &v), c.lossless)
            << CFStringCopyUTF8(CFRef(CFCopyDescription(c.source.get())).get()).value_or("?");
        EXPECT_EQ(v, c.written);
    }
}
