/*
 * Implements boolean and number values over CFObject: two shared booleans and immutable numbers
 * that hold either an exact 64-bit integer or a double. Creation folds each type alias to a
 * fixed-width type and puts the value in one normal form, which equality, hashing, comparison and
 * reading then rely on. Reading converts in the other direction: the store helpers write the
 * result into the caller's buffer and report whether it was exact, so a false result can still
 * leave a usable approximation there. Integers and reals are matched through exact conversions, so
 * a real and an integer of equal value are equal and hash alike.
 */
#include "platform/cf/CFNumber.h"

#include "platform/cf/CFObject.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

// The inherited identity equality is enough here, because the only two instances made are the
// static ones below.
struct CFOpaqueBoolean final : CFObject {
    explicit CFOpaqueBoolean(bool value)
        : CFObject(CFKind::Boolean, Lifetime::Immortal)
        , m_value(value)
    {
    }
    void describe(std::string& out, int) const override { out += m_value ? "true" : "false"; }
    const bool m_value;
};

// The payload depends on two fields. With m_float set, m_double holds the value; otherwise it is
// m_unsigned for UInt64 and m_int for the remaining types. The unused payloads stay 0, which lets
// equals compare both integer fields without first choosing one.
struct CFOpaqueNumber final : CFObject {
    CFOpaqueNumber()
        : CFObject(CFKind::Number, Lifetime::Counted)
    {
    }

    bool equals(const CFObject& other) const override;
    CFHashCode hash() const override;
    void describe(std::string& out, int) const override;

    // An integer past INT64_MAX is kept in m_unsigned and only there (m_type UInt64), so
    // equal integers always have the same form.
    bool isUnsigned() const { return m_type == kCFNumberUInt64Type; }

    // Always a result of canonicalType once creation is done, never an alias. It records the
    // storage width only and takes no part in equality, so an SInt8 5 equals an SInt64 5.
    CFNumberType m_type = kCFNumberSInt32Type;
    bool m_float = false;
    std::int64_t m_int = 0;
    std::uint64_t m_unsigned = 0;
    double m_double = 0;
};

namespace {

// Static storage, so these must never be deleted; the Immortal lifetime marks them as such.
CFOpaqueBoolean s_true(true);
CFOpaqueBoolean s_false(false);

// The fixed-width storage type of a number type, or 0 for an unknown one.
CFNumberType canonicalType(CFNumberType type)
{
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
        return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
        return kCFNumberFloat64Type;
    case kCFNumberUInt64Type:
        return kCFNumberUInt64Type;
    }
    return static_cast<CFNumberType>(0);
}

// Expects a canonical type: an alias such as kCFNumberCharType would fall into the default and
// give 8. The default is meant for SInt64, Float64 and UInt64.
int byteSize(CFNumberType canonical)
{
    switch (canonical) {
    case kCFNumberSInt8Type:
        return 1;
    case kCFNumberSInt16Type:
        return 2;
    case kCFNumberSInt32Type:
    case kCFNumberFloat32Type:
        return 4;
    default:
        return 8;
    }
}

// Both limits are powers of two and so exact as doubles, whereas INT64_MAX and UINT64_MAX would
// round up to them. That is why the range tests use a strict "less than" at the top.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The integer a floating value equals exactly, if any.
bool exactInteger(double d, std::int64_t& out)
{
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. Writing it as a negated "inside" test also rejects NaN, for which every
    // comparison is false. On failure out is left untouched, which hash relies on.
    if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d)
        return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

// The unsigned integer past INT64_MAX a floating value equals exactly, if any.
bool exactUnsigned(double d, std::uint64_t& out)
{
    if (!(d >= kTwo63 && d < kTwo64) || std::trunc(d) != d)
        return false;
    out = static_cast<std::uint64_t>(d);
    return true;
}

CFOpaqueNumber* asNumber(CFTypeRef value, const char* function)
{
    return cfCast<CFOpaqueNumber>(value, CFKind::Number, function);
}

template <typename T> void store(void* destination, T value)
{
    // Copies bytes because the caller's buffer need not be aligned for T.
    std::memcpy(destination, &value, sizeof value);
}

// Writes an integer of the given width; returns whether the value fitted.
bool storeInteger(std::int64_t v, int bytes, void* destination)
{
    switch (bytes) {
    case 1:
        store(destination, static_cast<std::int8_t>(v));
        return v >= INT8_MIN && v <= INT8_MAX;
    case 2:
        store(destination, static_cast<std::int16_t>(v));
        return v >= INT16_MIN && v <= INT16_MAX;
    case 4:
        store(destination, static_cast<std::int32_t>(v));
        return v >= INT32_MIN && v <= INT32_MAX;
    default:
        store(destination, v);
        return true;
    }
}

// Writes an unsigned 64-bit integer; returns whether the value fitted.
bool storeUnsigned(std::uint64_t v, int bytes, void* destination)
{
    if (bytes == 8) {
        store(destination, v);
        return true;
    }
    // Reached only with values past INT64_MAX, which fit no narrower width, so the answer is
    // always false. The signed cast keeps the low bits: UINT64_MAX into 4 bytes stores all ones.
    storeInteger(static_cast<std::int64_t>(v), bytes, destination);
    return false;
}

bool storeFloating(double d, int bytes, void* destination)
{
    if (bytes == 8) {
        store(destination, d);
        return true;
    }
    // A finite double beyond float's range is clamped to the largest float of its sign. Infinities
    // skip the clamp and convert exactly; NaN counts as exact too, though it does not compare
    // equal to itself.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isfinite(d) && std::fabs(d) > kMax) {
        store(destination, static_cast<float>(d > 0 ? kMax : -kMax));
        return false;
    }
    float f = static_cast<float>(d);
    store(destination, f);
    return std::isnan(d) || static_cast<double>(f) == d;
}

// A signed or floating number read as an unsigned 64-bit integer: negatives keep their low
// bits (integers) or give 0 (reals), reals past the range give UINT64_MAX.
bool getUnsigned(const CFOpaqueNumber& n, void* destination)
{
    if (!n.m_float) {
        store(destination, static_cast<std::uint64_t>(n.m_int));
        return n.m_int >= 0;
    }
    // Truncation comes first, so -0.5 becomes negative zero, passes the sign test and stores 0;
    // the last comparison then reports it as inexact.
    const double t = std::trunc(n.m_double);
    if (std::isnan(t) || t < 0) {
        store(destination, std::uint64_t(0));
        return false;
    }
    if (t >= kTwo64) {
        store(destination, UINT64_MAX);
        return false;
    }
    store(destination, static_cast<std::uint64_t>(t));
    return t == n.m_double;
}

} // namespace

// The extern declarations in the header give these external linkage; a const at namespace scope
// would otherwise be private to this source.
const CFBooleanRef kCFBooleanTrue = &s_true;
const CFBooleanRef kCFBooleanFalse = &s_false;

// The cast relies on the caller having matched the kinds. All NaNs count as equal to each other,
// so a NaN can be found again as a dictionary key.
bool CFOpaqueNumber::equals(const CFObject& other) const
{
    auto& o = static_cast<const CFOpaqueNumber&>(other);
    if (!m_float && !o.m_float)
        return isUnsigned() == o.isUnsigned() && m_int == o.m_int && m_unsigned == o.m_unsigned;
    if (m_float && o.m_float)
        return m_double == o.m_double || (std::isnan(m_double) && std::isnan(o.m_double));
    // The real is converted to an integer, not the reverse, since a double cannot hold every
    // 64-bit integer. Integer 9007199254740993 would round to 9007199254740992.0 and wrongly match
    // that real.
    const CFOpaqueNumber& f = m_float ? *this : o;
    const CFOpaqueNumber& i = m_float ? o : *this;
    if (i.isUnsigned()) {
        std::uint64_t exact;
        return exactUnsigned(f.m_double, exact) && exact == i.m_unsigned;
    }
    std::int64_t exact;
    return exactInteger(f.m_double, exact) && exact == i.m_int;
}

// Must agree with equals: values that compare equal have to hash the same, or keyed lookups miss.
// Negative zero goes through exactInteger and hashes as integer 0, like positive zero.
CFHashCode CFOpaqueNumber::hash() const
{
    // An integral real hashes as the integer it equals.
    std::uint64_t bits = m_unsigned;
    if (isUnsigned() || (m_float && exactUnsigned(m_double, bits)))
        return cfHashBytes(&bits, sizeof bits);
    std::int64_t exact = m_int;
    if (m_float && !exactInteger(m_double, exact)) {
        // NaNs can differ in their bits yet are equal here, so one fixed NaN is hashed for all of
        // them.
        double d = std::isnan(m_double) ? std::numeric_limits<double>::quiet_NaN() : m_double;
        return cfHashBytes(&d, sizeof d);
    }
    return cfHashBytes(&exact, sizeof exact);
}

void CFOpaqueNumber::describe(std::string& out, int) const
{
    // 64 characters are ample for a 20-digit integer or the shortest round-trip form of a double.
    // to_chars adds no terminator, hence the append up to result.ptr. A real 2.0 prints as "2",
    // the same as the integer.
    char text[64];
    auto result = m_float ? std::to_chars(text, text + sizeof text, m_double)
        : isUnsigned()    ? std::to_chars(text, text + sizeof text, m_unsigned)
                          : std::to_chars(text, text + sizeof text, m_int);
    out.append(text, result.ptr);
}

CFTypeID CFNumberGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::Number);
}
CFTypeID CFBooleanGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::Boolean);
}

// Null or a value of another kind reads as false, the same as kCFBooleanFalse.
Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    auto* b = cfCast<CFOpaqueBoolean>(boolean, CFKind::Boolean, "CFBooleanGetValue");
    return b && b->m_value;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    CFNumberType type = canonicalType(theType);
    // Checked before anything is allocated, so the failure path has nothing to free.
    if (!type || !valuePtr) {
        cfWarn("CFNumberCreate", "invalid number type %lld or null value", static_cast<long long>(theType));
        return nullptr;
    }
    // The object starts with one reference, which passes to the caller. Each case below copies
    // exactly the width of its type from valuePtr, which need not be aligned, and then widens it
    // with its sign.
    auto* number = new CFOpaqueNumber;
    number->m_type = type;
    switch (type) {
    case kCFNumberSInt8Type: {
        std::int8_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        number->m_int = v;
        break;
    }
    case kCFNumberSInt16Type: {
        std::int16_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        number->m_int = v;
        break;
    }
    case kCFNumberSInt32Type: {
        std::int32_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        number->m_int = v;
        break;
    }
    case kCFNumberSInt64Type:
        std::memcpy(&number->m_int, valuePtr, sizeof number->m_int);
        break;
    case kCFNumberUInt64Type: {
        std::uint64_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        // Keeps the single form for equal integers: 5 given as UInt64 is stored as SInt64 in
        // m_int, and only a value above INT64_MAX stays in m_unsigned.
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
            number->m_type = kCFNumberSInt64Type;
            number->m_int = static_cast<std::int64_t>(v);
        } else {
            number->m_unsigned = v;
        }
        break;
    }
    case kCFNumberFloat32Type: {
        float v;
        std::memcpy(&v, valuePtr, sizeof v);
        number->m_float = true;
        // Widening a float to double is exact, so reading it back as Float32 returns the same
        // value.
        number->m_double = v;
        break;
    }
    // Only Float64 is left at this point.
    default:
        number->m_float = true;
        std::memcpy(&number->m_double, valuePtr, sizeof number->m_double);
        break;
    }
    return number;
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    CFOpaqueNumber* n = asNumber(number, "CFNumberGetType");
    return n ? n->m_type : static_cast<CFNumberType>(0);
}

CFIndex CFNumberGetByteSize(CFNumberRef number)
{
    CFOpaqueNumber* n = asNumber(number, "CFNumberGetByteSize");
    return n ? byteSize(n->m_type) : 0;
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    CFOpaqueNumber* n = asNumber(number, "CFNumberIsFloatType");
    return n && n->m_float;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    CFOpaqueNumber* n = asNumber(number, "CFNumberGetValue");
    CFNumberType target = canonicalType(theType);
    if (!n || !target || !valuePtr) {
        // A bad number has already been reported by asNumber, so only a bad type or buffer is
        // reported here. In each of these cases the buffer is left unwritten.
        if (n)
            cfWarn("CFNumberGetValue", "invalid number type %lld or null buffer",
                static_cast<long long>(theType));
        return false;
    }
    const int bytes = byteSize(target);
    const bool toFloat = target == kCFNumberFloat32Type || target == kCFNumberFloat64Type;
    // Must come first: for these numbers m_int is 0, so the later branches would read the wrong
    // field.
    if (n->isUnsigned()) {
        if (!toFloat)
            return storeUnsigned(n->m_unsigned, bytes, valuePtr) && target == kCFNumberUInt64Type;
        // Converted straight to the target precision so that it rounds once. The value is then
        // turned back into an integer to test exactness: UINT64_MAX rounds to 2^64, which
        // exactUnsigned rejects, giving false.
        const double written = bytes == 8 ? static_cast<double>(n->m_unsigned)
                                          : static_cast<double>(static_cast<float>(n->m_unsigned));
        storeFloating(written, bytes, valuePtr);
        std::uint64_t back;
        return exactUnsigned(written, back) && back == n->m_unsigned;
    }
    // Handled apart from the signed path below, which would cut reals from 2^63 up to INT64_MAX
    // although they fit an unsigned target.
    if (target == kCFNumberUInt64Type)
        return getUnsigned(*n, valuePtr);
    if (toFloat) {
        if (n->m_float)
            return storeFloating(n->m_double, bytes, valuePtr);
        // storeFloating sees only the already converted double, so it cannot notice digits lost
        // before the call. Integer 2^53 + 1 as Float64 passes it, and the round trip through
        // exactInteger is what returns false.
        bool fits = storeFloating(static_cast<double>(n->m_int), bytes, valuePtr);
        double written
            = bytes == 8 ? static_cast<double>(n->m_int) : static_cast<double>(static_cast<float>(n->m_int));
        std::int64_t back;
        return fits && exactInteger(written, back) && back == n->m_int;
    }
    if (!n->m_float)
        return storeInteger(n->m_int, bytes, valuePtr);
    double d = n->m_double;
    if (std::isnan(d)) {
        storeInteger(0, bytes, valuePtr);
        return false;
    }
    const int bits = bytes * 8;
    // For one byte high is 128: 127.5 truncates to 127 and is stored as inexact, 128.0 saturates
    // to 127, and -128.5 truncates to -128, still in range.
    const double high = std::ldexp(1.0, bits - 1); // first value past the maximum
    double t = std::trunc(d);
    if (t >= high) {
        // At 64 bits high is 2^63, which does not fit int64_t, so the limits are named rather than
        // computed from it.
        storeInteger(bits == 64 ? INT64_MAX : static_cast<std::int64_t>(high) - 1, bytes, valuePtr);
        return false;
    }
    if (t < -high) {
        storeInteger(bits == 64 ? INT64_MIN : -static_cast<std::int64_t>(high), bytes, valuePtr);
        return false;
    }
    storeInteger(static_cast<std::int64_t>(t), bytes, valuePtr);
    return t == d;
}

// EqualTo is also the answer when either argument is null or not a number, and when either value
// is NaN, since both tests below then fail.
CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*)
{
    CFOpaqueNumber* x = asNumber(a, "CFNumberCompare");
    CFOpaqueNumber* y = asNumber(b, "CFNumberCompare");
    if (!x || !y)
        return kCFCompareEqualTo;
    // long double holds every 64-bit integer exactly, so mixed comparisons are exact.
    auto wide = [](const CFOpaqueNumber* n) -> long double {
        if (n->m_float)
            return n->m_double;
        return n->isUnsigned() ? static_cast<long double>(n->m_unsigned) : static_cast<long double>(n->m_int);
    };
    long double p = wide(x);
    long double q = wide(y);
    if (p < q)
        return kCFCompareLessThan;
    return p > q ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
