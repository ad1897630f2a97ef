/*
 * Implements the calls that work on a value of any kind, together with the helpers the separate
 * kinds share. The public functions mostly turn the opaque pointer into a CFObject through
 * cfObject, which refuses null with a message, and then use its counter or its virtual equals,
 * hash and describe. Counting is split in two: CFObject::release reports that the last owner is
 * gone, and CFRelease or CFReleaseMultiple then deletes. The cf...CallBack functions wrap the same
 * calls for collections, adding tolerance of null elements.
 */
#include "platform/cf/CFBase.h"

#include "platform/cf/CFObject.h"
#include "platform/cf/CFString.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Reported by retainCount for immortal objects, whose real counter is not consulted.
constexpr CFIndex kImmortalCount = 0x7fffffff;

// Has no default case, so a compiler can point out a kind added to the enum but not here.
const char* kindName(CFKind kind)
{
    switch (kind) {
    case CFKind::Null:
        return "CFNull";
    case CFKind::Boolean:
        return "CFBoolean";
    case CFKind::String:
        return "CFString";
    case CFKind::Number:
        return "CFNumber";
    case CFKind::Data:
        return "CFData";
    case CFKind::Date:
        return "CFDate";
    case CFKind::Array:
        return "CFArray";
    case CFKind::Dictionary:
        return "CFDictionary";
    }
    return "CFType";
}

// Immortal because its one instance has static storage: a CFRelease that reached delete would free
// memory that never came from new.
class NullObject final : public CFObject {
public:
    NullObject()
        : CFObject(CFKind::Null, Lifetime::Immortal)
    {
    }
    void describe(std::string& out, int) const override { out += "<null>"; }
};

NullObject s_null;

} // namespace

// The cast goes through CFObject first because cfObject later turns the untyped pointer straight
// back into a CFObject pointer.
const CFNullRef kCFNull = reinterpret_cast<CFNullRef>(static_cast<const CFObject*>(&s_null));

// Relaxed order is enough, since the caller must already own a reference and nothing is published
// by adding another.
void CFObject::retain(std::int64_t count)
{
    if (m_immortal)
        return;
    [[maybe_unused]] auto before = m_count.fetch_add(count, std::memory_order_relaxed);
    assert(before > 0 && "retain of a freed value");
}

// Returns true only to the caller that takes the count to zero, and that caller must delete. With
// three owners, release(2) sees 3 and returns false; a following release(1) sees 1 and returns
// true.
bool CFObject::release(std::int64_t count)
{
    if (m_immortal)
        return false;
    // Acquire-release order makes the other owners' earlier writes visible to the thread that goes
    // on to delete.
    auto before = m_count.fetch_sub(count, std::memory_order_acq_rel);
    assert(before >= count && "release of a freed value");
    return before == count;
}

CFIndex CFObject::retainCount() const
{
    return m_immortal ? kImmortalCount : m_count.load(std::memory_order_relaxed);
}

// Hash by identity. A kind whose equals compares contents must override this as well, or equal
// values would hash differently.
CFHashCode CFObject::hash() const
{
    auto address = reinterpret_cast<std::uintptr_t>(this);
    return static_cast<CFHashCode>(address >> 4) * 0x9e3779b97f4a7c15ULL;
}

// The format takes printf arguments, so 64-bit values are cast to long long to match %lld. Text
// beyond 511 characters is cut off.
void cfWarn(const char* function, const char* format, ...)
{
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", function, message);
}

// Checks for null only; any other pointer is taken to be a live CFObject.
const CFObject* cfObject(CFTypeRef value, const char* function)
{
    if (!value) {
        cfWarn(function, "null value");
        return nullptr;
    }
    return static_cast<const CFObject*>(value);
}

const char* cfKindNoun(CFKind kind)
{
    switch (kind) {
    case CFKind::String:
        return "string";
    case CFKind::Data:
        return "data";
    case CFKind::Array:
        return "array";
    case CFKind::Dictionary:
        return "dictionary";
    default:
        return "value";
    }
}

void cfWrongKind(const char* function, const CFObject* object, CFKind expected)
{
    cfWarn(function, "expected a %s, got a %s", kindName(expected), kindName(object->kind()));
}

// Four spaces a level, so level 2 gives eight. The level must not be negative, as it is converted
// to an unsigned size.
void cfIndent(std::string& out, int indent)
{
    out.append(static_cast<std::size_t>(indent) * 4, ' ');
}

void cfDescribeElement(
    std::string& out, const void* value, CFStringRef (*copyDescription)(const void*), int indent)
{
    // CF values are described in place so that nested collections keep their indentation;
    // CFCopyDescription would start again at level 0.
    if (copyDescription == &CFCopyDescription && value) {
        static_cast<const CFObject*>(value)->describe(out, indent);
        return;
    }
    if (copyDescription && value) {
        // The callback hands over a string that has to be released here.
        CFStringRef text = copyDescription(value);
        if (text) {
            out += CFStringCopyUTF8(text).value_or("<undescribable>");
            CFRelease(text);
            return;
        }
    }
    // Reached for a null value, a missing callback or a callback that returned null.
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "<%p>", value);
    out += pointer;
}

// Empty input returns the seed unchanged. Passing one result as the next seed gives the same hash
// as one call over the joined bytes.
CFHashCode cfHashBytes(const void* data, std::size_t size, CFHashCode seed)
{
    auto bytes = static_cast<const unsigned char*>(data);
    CFHashCode h = seed;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

const void* cfRetainCallBack(CFAllocatorRef, const void* value)
{
    return value ? CFRetain(value) : nullptr;
}

void cfReleaseCallBack(CFAllocatorRef, const void* value)
{
    if (value)
        CFRelease(value);
}

// Two nulls are equal here, whereas CFEqual answers false for them.
Boolean cfEqualCallBack(const void* a, const void* b)
{
    return a && b ? CFEqual(a, b) : a == b;
}

CFHashCode cfHashCallBack(const void* value)
{
    return value ? CFHash(value) : 0;
}

CFTypeID CFNullGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::Null);
}

CFTypeRef CFRetain(CFTypeRef value)
{
    auto object = const_cast<CFObject*>(cfObject(value, "CFRetain"));
    if (!object)
        return nullptr;
    object->retain();
    return value;
}

void CFRelease(CFTypeRef value)
{
    auto object = const_cast<CFObject*>(cfObject(value, "CFRelease"));
    if (object && object->release())
        delete object;
}

CFTypeRef CFRetainMultiple(CFTypeRef value, CFIndex count)
{
    auto object = const_cast<CFObject*>(cfObject(value, "CFRetainMultiple"));
    if (!object || count < 1) {
        if (object)
            cfWarn("CFRetainMultiple", "count %lld is not positive", static_cast<long long>(count));
        // A bad count still returns the value, but no owner has been added.
        return object ? value : nullptr;
    }
    object->retain(count);
    return value;
}

void CFReleaseMultiple(CFTypeRef value, CFIndex count)
{
    auto object = const_cast<CFObject*>(cfObject(value, "CFReleaseMultiple"));
    if (object && count < 1) {
        cfWarn("CFReleaseMultiple", "count %lld is not positive", static_cast<long long>(count));
        return;
    }
    if (object && object->release(count))
        delete object;
}

CFIndex CFGetRetainCount(CFTypeRef value)
{
    const CFObject* object = cfObject(value, "CFGetRetainCount");
    return object ? object->retainCount() : 0;
}

CFTypeID CFGetTypeID(CFTypeRef value)
{
    const CFObject* object = cfObject(value, "CFGetTypeID");
    return object ? static_cast<CFTypeID>(object->kind()) : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b)
{
    if (a == b)
        return a != nullptr;
    if (!a || !b) {
        cfWarn("CFEqual", "null value");
        return false;
    }
    auto x = static_cast<const CFObject*>(a);
    auto y = static_cast<const CFObject*>(b);
    // Kinds are compared first because the equals overrides cast the other object to their own
    // type unchecked.
    return x->kind() == y->kind() && x->equals(*y);
}

CFHashCode CFHash(CFTypeRef value)
{
    const CFObject* object = cfObject(value, "CFHash");
    return object ? object->hash() : 0;
}

CFStringRef CFCopyDescription(CFTypeRef value)
{
    const CFObject* object = cfObject(value, "CFCopyDescription");
    if (!object)
        return nullptr;
    std::string text;
    object->describe(text, 0);
    return CFStringCreateWithUTF8(text);
}

void CFShow(CFTypeRef value)
{
    std::string text;
    if (!value) {
        text = "(null)";
    } else if (CFGetTypeID(value) == CFStringGetTypeID()) {
        // A string shows its own text; an unpaired surrogate shows in its escaped form.
        auto utf8 = CFStringCopyUTF8(static_cast<CFStringRef>(value));
        if (utf8)
            text = *utf8;
        else
            static_cast<const CFObject*>(value)->describe(text, 0);
    } else {
        static_cast<const CFObject*>(value)->describe(text, 0);
    }
    text += '\n';
    // Written by length, since a string's text may contain zero characters.
    std::fwrite(text.data(), 1, text.size(), stderr);
}
