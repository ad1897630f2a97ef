#pragma once
// Internal: the common base of every value of the layer. Not for use outside platform/cf.

#include "platform/cf/CFBase.h"

#include <atomic>
#include <string>

enum class CFKind : CFTypeID {
    Null = 1,
    Boolean,
    String,
    Number,
    Data,
    Date,
    Array,
    Dictionary,
};

class CFObject {
public:
    enum class Lifetime { Counted, Immortal };

    CFObject(CFKind kind, Lifetime lifetime)
        : m_kind(kind)
        , m_immortal(lifetime == Lifetime::Immortal)
    {
    }
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;
    virtual ~CFObject() = default;

    CFKind kind() const { return m_kind; }
    bool isImmortal() const { return m_immortal; }

    void retain(std::int64_t count = 1);
    // Returns true when this call dropped the last owner; the caller then deletes.
    bool release(std::int64_t count = 1);
    CFIndex retainCount() const;

    // Called only with an object of the same kind.
    virtual bool equals(const CFObject& other) const { return this == &other; }
    virtual CFHashCode hash() const;
    // Appends a readable description; nested lines are indented by `indent` levels.
    virtual void describe(std::string& out, int indent) const = 0;

private:
    std::atomic<std::int64_t> m_count { 1 };
    const CFKind m_kind;
    const bool m_immortal;
};

// One line on standard error: "<function>: <message>".
[[gnu::format(printf, 2, 3)]] void cfWarn(const char* function, const char* format, ...);

// The object behind a value, or null (with a message naming `function`) when the value is
// null or of another kind.
const CFObject* cfObject(CFTypeRef value, const char* function);
void cfWrongKind(const char* function, const CFObject* object, CFKind expected);
template <typename T> T* cfCast(CFTypeRef value, CFKind kind, const char* function)
{
    const CFObject* object = cfObject(value, function);
    if (!object)
        return nullptr;
    if (object->kind() != kind) {
        cfWrongKind(function, object, kind);
        return nullptr;
    }
    return const_cast<T*>(static_cast<const T*>(object));
}

// Like cfCast, and also refuses (with a message) an immutable value; T has `m_mutable`.
const char* cfKindNoun(CFKind kind);
template <typename T> T* cfCastMutable(CFTypeRef value, CFKind kind, const char* function)
{
    T* object = cfCast<T>(value, kind, function);
    if (object && !object->m_mutable) {
        cfWarn(function, "refused: the %s is immutable", cfKindNoun(kind));
        return nullptr;
    }
    return object;
}

void cfIndent(std::string& out, int indent);
// The description of an element held through callbacks: nested in place for the CF-type
// records, through the copyDescription callback when there is one, else the bare pointer.
void cfDescribeElement(
    std::string& out, const void* value, CFStringRef (*copyDescription)(const void*), int indent);

// Adapters that let the CF-type callback records call the public functions.
const void* cfRetainCallBack(CFAllocatorRef, const void* value);
void cfReleaseCallBack(CFAllocatorRef, const void* value);
Boolean cfEqualCallBack(const void* a, const void* b);
CFHashCode cfHashCallBack(const void* value);

CFHashCode cfHashBytes(const void* data, std::size_t size, CFHashCode seed = 0xcbf29ce484222325ULL);
