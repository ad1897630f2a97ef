/*
 * Implements the CFArray calls over one object that holds a vector of raw element pointers and the
 * callbacks that retain, release, compare and describe them. Functions given an existing array
 * cast it first, and a failed cast ends the call with null, zero, not found or no effect. A single
 * index outside the bounds is refused with a warning, whereas a range is silently clipped to the
 * elements. Apart from adopted values, elements are stored through the retain callback, and
 * functions that replace or remove them update the vector before releasing.
 */
#include "platform/cf/CFArray.h"

#include "platform/cf/CFObject.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

const CFArrayCallBacks kCFTypeArrayCallBacks
    = { 0, cfRetainCallBack, cfReleaseCallBack, CFCopyDescription, cfEqualCallBack };

struct CFOpaqueArray final : CFObject {
    enum class Mutability { Immutable, Mutable };

    CFOpaqueArray(const CFArrayCallBacks* callBacks, Mutability mutability)
        : CFObject(CFKind::Array, Lifetime::Counted)
        , m_ownCallBacks(keptCallBacks(callBacks))
        , m_callBacks(m_ownCallBacks ? *m_ownCallBacks : kCFTypeArrayCallBacks)
        , m_mutable(mutability == Mutability::Mutable)
    {
    }
    // Gives back the reference held on each element, including those taken over by
    // CFArrayCreateAdopting.
    ~CFOpaqueArray() override
    {
        for (const void* value : m_values)
            releaseValue(value);
    }

    // Returns the pointer to store, which is the callback's result and may differ from the one
    // passed in. Without a retain callback the pointer is stored as it is, and the array holds no
    // reference.
    const void* retainValue(const void* value) const
    {
        return m_callBacks.retain ? m_callBacks.retain(nullptr, value) : value;
    }
    void releaseValue(const void* value) const
    {
        if (m_callBacks.release)
            m_callBacks.release(nullptr, value);
    }
    // Identity is tested first; without an equal callback it is the only test.
    bool same(const void* a, const void* b) const
    {
        return a == b || (m_callBacks.equal && m_callBacks.equal(a, b));
    }

    // Order matters, and this array's callbacks decide, not the other's. The cast is unchecked, so
    // the caller must already know that other is an array.
    bool equals(const CFObject& other) const override
    {
        auto& o = static_cast<const CFOpaqueArray&>(other);
        if (m_values.size() != o.m_values.size())
            return false;
        for (std::size_t i = 0; i < m_values.size(); ++i)
            if (!same(m_values[i], o.m_values[i]))
                return false;
        return true;
    }
    // Equal arrays have equal counts, so this agrees with equals. Arrays of the same length
    // collide, and the hash of a mutable array changes as it grows or shrinks.
    CFHashCode hash() const override { return m_values.size(); }
    void describe(std::string& out, int indent) const override
    {
        if (m_values.empty()) {
            out += "()";
            return;
        }
        out += "(\n";
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            cfIndent(out, indent + 1);
            cfDescribeElement(out, m_values[i], m_callBacks.copyDescription, indent + 1);
            // A comma follows each element but the last, so two elements give one comma and the
            // closing bracket stands on its own line.
            out += i + 1 < m_values.size() ? ",\n" : "\n";
        }
        cfIndent(out, indent);
        out += ')';
    }

    std::vector<const void*> m_values;
    // The callback record, copied as the platform does; the CF-type record is referred to
    // instead of copied, which keeps the many small arrays of a loaded property list 32 bytes
    // smaller each.
    static std::unique_ptr<CFArrayCallBacks> keptCallBacks(const CFArrayCallBacks* given)
    {
        const auto& t = kCFTypeArrayCallBacks;
        // Compared field by field, so a caller's own copy of the CF-type record is recognised too.
        // Null here means "use the shared record".
        if (given && given->version == t.version && given->retain == t.retain && given->release == t.release
            && given->copyDescription == t.copyDescription && given->equal == t.equal)
            return nullptr;
        // A null record from the caller becomes an empty one: no retaining, no releasing, and
        // comparison by pointer.
        return std::make_unique<CFArrayCallBacks>(given ? *given : CFArrayCallBacks {});
    }

    // Must stay declared before m_callBacks: members are initialised in declaration order, and
    // that reference is bound by looking at this pointer.
    const std::unique_ptr<CFArrayCallBacks> m_ownCallBacks;
    const CFArrayCallBacks& m_callBacks;
    const bool m_mutable;
};

namespace {

using Mutability = CFOpaqueArray::Mutability;

CFOpaqueArray* asArray(CFTypeRef value, const char* function)
{
    return cfCast<CFOpaqueArray>(value, CFKind::Array, function);
}

CFOpaqueArray* asMutableArray(CFTypeRef value, const char* function)
{
    return cfCastMutable<CFOpaqueArray>(value, CFKind::Array, function);
}

// The limit is inclusive. Reads and removals pass count - 1, which is -1 for an empty array and so
// refuses every index; insert and set pass count, which lets them add at the end.
bool checkIndex(const CFOpaqueArray* array, CFIndex index, CFIndex limit, const char* function)
{
    if (index < 0 || index > limit) {
        cfWarn(function, "refused: index %lld out of bounds (count %zu)", static_cast<long long>(index),
            array->m_values.size());
        return false;
    }
    return true;
}

// The part of range that lies within the elements.
std::pair<std::size_t, std::size_t> clip(const CFOpaqueArray* array, CFRange range)
{
    using Wide = __int128; // location + length may not fit in 64 bits
    Wide count = static_cast<Wide>(array->m_values.size());
    Wide begin = std::clamp<Wide>(range.location, 0, count);
    // Clamping from begin upwards keeps end from falling below it. With 5 elements, location 3 and
    // length 10 give 3 to 5, location -2 and length 4 give 0 to 2, and location 7 gives the empty
    // 5 to 5.
    Wide end
        = range.length <= 0 ? begin : std::clamp<Wide>(Wide(range.location) + range.length, begin, count);
    return { static_cast<std::size_t>(begin), static_cast<std::size_t>(end) };
}

// The copy uses the source's callbacks but does not depend on the source's lifetime: the
// constructor either copies the record or refers to the shared one. Each element is retained again
// for the copy.
CFOpaqueArray* copyArray(CFArrayRef array, Mutability mutability, const char* function)
{
    CFOpaqueArray* source = asArray(array, function);
    if (!source)
        return nullptr;
    auto* copy = new CFOpaqueArray(&source->m_callBacks, mutability);
    copy->m_values.reserve(source->m_values.size());
    for (const void* value : source->m_values)
        copy->m_values.push_back(copy->retainValue(value));
    return copy;
}

} // namespace

CFTypeID CFArrayGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::Array);
}

CFArrayRef CFArrayCreate(
    CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks* callBacks)
{
    // A null buffer is accepted only with a count of 0, which gives an empty array.
    if (count < 0 || (!values && count > 0)) {
        cfWarn("CFArrayCreate", "invalid value buffer");
        return nullptr;
    }
    auto* array = new CFOpaqueArray(callBacks, Mutability::Immutable);
    array->m_values.reserve(static_cast<std::size_t>(count));
    for (CFIndex i = 0; i < count; ++i)
        array->m_values.push_back(array->retainValue(values[i]));
    return array;
}

// Takes over one reference per value from the caller: nothing is retained here, yet the array
// releases each value later. The buffer itself is only read and stays the caller's. On a null
// result nothing was taken over, so the caller still owns the values.
CFArrayRef CFArrayCreateAdopting(const void** values, CFIndex count, CFMutability mutability)
{
    if (count < 0 || (!values && count > 0)) {
        cfWarn("CFArrayCreateAdopting", "invalid value buffer");
        return nullptr;
    }
    auto* array = new CFOpaqueArray(&kCFTypeArrayCallBacks,
        mutability == CFMutability::Mutable ? Mutability::Mutable : Mutability::Immutable);
    array->m_values.assign(values, values + count);
    return array;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array)
{
    return copyArray(array, Mutability::Immutable, "CFArrayCreateCopy");
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks* callBacks)
{
    auto* array = new CFOpaqueArray(callBacks, Mutability::Mutable);
    // Capacity is only a hint for reserving space, not a limit. From 1,048,576 upwards it is
    // ignored, so a huge number does not allocate up front, and the array still grows as needed.
    if (capacity > 0 && capacity < (CFIndex(1) << 20))
        array->m_values.reserve(static_cast<std::size_t>(capacity));
    return array;
}

// The capacity argument is ignored; space is reserved for the source's elements.
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef array)
{
    return copyArray(array, Mutability::Mutable, "CFArrayCreateMutableCopy");
}

Boolean CFArrayIsMutable(CFArrayRef array)
{
    CFOpaqueArray* a = asArray(array, "CFArrayIsMutable");
    return a && a->m_mutable;
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    CFOpaqueArray* a = asArray(array, "CFArrayGetCount");
    return a ? static_cast<CFIndex>(a->m_values.size()) : 0;
}

// The element is returned without a retain, so the caller must retain it to keep it beyond its
// removal or the array's end. Null can mean a refused index or a stored null.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    CFOpaqueArray* a = asArray(array, "CFArrayGetValueAtIndex");
    if (!a || !checkIndex(a, index, static_cast<CFIndex>(a->m_values.size()) - 1, "CFArrayGetValueAtIndex"))
        return nullptr;
    return a->m_values[static_cast<std::size_t>(index)];
}

void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values)
{
    CFOpaqueArray* a = asArray(array, "CFArrayGetValues");
    if (!a || !values)
        return;
    // Output starts at values[0] whatever the location: of 5 elements, location -2 and length 4
    // write just two. The pointers are not retained.
    auto [begin, end] = clip(a, range);
    std::copy(a->m_values.begin() + static_cast<std::ptrdiff_t>(begin),
        a->m_values.begin() + static_cast<std::ptrdiff_t>(end), values);
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value)
{
    CFOpaqueArray* a = asArray(array, "CFArrayGetFirstIndexOfValue");
    if (!a)
        return kCFNotFound;
    auto [begin, end] = clip(a, range);
    for (std::size_t i = begin; i < end; ++i)
        if (a->same(a->m_values[i], value))
            return static_cast<CFIndex>(i);
    // A match is reported as an index into the whole array, not relative to the range: searching
    // from location 3, a hit on the fifth element returns 4.
    return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value)
{
    return CFArrayGetFirstIndexOfValue(array, range, value) != kCFNotFound;
}

CFIndex CFArrayGetCountOfValue(CFArrayRef array, CFRange range, const void* value)
{
    CFOpaqueArray* a = asArray(array, "CFArrayGetCountOfValue");
    if (!a)
        return 0;
    auto [begin, end] = clip(a, range);
    CFIndex count = 0;
    // Each match adds 1, since the bool converts to 0 or 1.
    for (std::size_t i = begin; i < end; ++i)
        count += a->same(a->m_values[i], value);
    return count;
}

void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context)
{
    CFOpaqueArray* a = asArray(array, "CFArrayApplyFunction");
    if (!a || !applier)
        return;
    auto [begin, end] = clip(a, range);
    CFRetain(array); // the applier may release the last other reference
    // The size is tested again on each pass because the applier may remove elements. Elements
    // appended meanwhile lie beyond end and are not visited; if the applier removes the current
    // one, the next slides into its place and is skipped.
    for (std::size_t i = begin; i < end && i < a->m_values.size(); ++i)
        applier(a->m_values[i], context);
    CFRelease(array);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value)
{
    CFOpaqueArray* a = asMutableArray(array, "CFArrayAppendValue");
    if (a)
        a->m_values.push_back(a->retainValue(value));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value)
{
    CFOpaqueArray* a = asMutableArray(array, "CFArrayInsertValueAtIndex");
    // An index equal to the count is allowed and appends.
    if (!a || !checkIndex(a, index, static_cast<CFIndex>(a->m_values.size()), "CFArrayInsertValueAtIndex"))
        return;
    a->m_values.insert(a->m_values.begin() + index, a->retainValue(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value)
{
    CFOpaqueArray* a = asMutableArray(array, "CFArraySetValueAtIndex");
    if (!a || !checkIndex(a, index, static_cast<CFIndex>(a->m_values.size()), "CFArraySetValueAtIndex"))
        return;
    // Retain the new value before releasing the old one: they may be the same object, and this
    // array may hold its last reference.
    const void* stored = a->retainValue(value);
    if (static_cast<std::size_t>(index) == a->m_values.size()) {
        a->m_values.push_back(stored);
        return;
    }
    // The new value is in place before the old one is released, so a release that reaches back
    // into the array finds no dead pointer.
    const void* old = std::exchange(a->m_values[static_cast<std::size_t>(index)], stored);
    a->releaseValue(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index)
{
    CFOpaqueArray* a = asMutableArray(array, "CFArrayRemoveValueAtIndex");
    if (!a
        || !checkIndex(a, index, static_cast<CFIndex>(a->m_values.size()) - 1, "CFArrayRemoveValueAtIndex"))
        return;
    // Kept aside so that the element has left the vector before its release, which may run code
    // that uses this array.
    const void* old = a->m_values[static_cast<std::size_t>(index)];
    a->m_values.erase(a->m_values.begin() + index);
    a->releaseValue(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef array)
{
    CFOpaqueArray* a = asMutableArray(array, "CFArrayRemoveAllValues");
    if (!a)
        return;
    // Release only after the array is consistent: a release may reach back into it.
    std::vector<const void*> old;
    // The swap leaves the array empty and moves all the elements to the local vector in one step.
    old.swap(a->m_values);
    for (const void* value : old)
        a->releaseValue(value);
}

void CFArrayExchangeValuesAtIndices(CFMutableArrayRef array, CFIndex index1, CFIndex index2)
{
    CFOpaqueArray* a = asMutableArray(array, "CFArrayExchangeValuesAtIndices");
    // The 0 for a failed cast is never used, as the next test stops on the null array first.
    auto limit = a ? static_cast<CFIndex>(a->m_values.size()) - 1 : 0;
    if (!a || !checkIndex(a, index1, limit, "CFArrayExchangeValuesAtIndices")
        || !checkIndex(a, index2, limit, "CFArrayExchangeValuesAtIndices"))
        return;
    // Both elements stay in the array, so no callback is needed.
    std::swap(a->m_values[static_cast<std::size_t>(index1)], a->m_values[static_cast<std::size_t>(index2)]);
}

void CFArrayAppendArray(CFMutableArrayRef array, CFArrayRef other, CFRange otherRange)
{
    CFOpaqueArray* a = asMutableArray(array, "CFArrayAppendArray");
    CFOpaqueArray* source = asArray(other, "CFArrayAppendArray");
    if (!a || !source)
        return;
    auto [begin, end] = clip(source, otherRange);
    // Copy first: appending an array to itself grows the vector being read.
    std::vector<const void*> values(source->m_values.begin() + static_cast<std::ptrdiff_t>(begin),
        source->m_values.begin() + static_cast<std::ptrdiff_t>(end));
    // The receiving array's callbacks retain the values, not the source's. Appending (A, B) to
    // itself gives (A, B, A, B), with a further retain for each added entry.
    for (const void* value : values)
        a->m_values.push_back(a->retainValue(value));
}
