/*
 * Implements byte buffers as a vector inside a counted object, with a flag fixed at creation that
 * says whether the bytes may change. Public calls first pass their argument through asData or, for
 * writing, asMutableData, and give up when that yields null. Creating and copying duplicate the
 * bytes, so no two data objects share storage.
 */
#include "platform/cf/CFData.h"

#include "platform/cf/CFObject.h"

#include <cstdio>
#include <cstring>
#include <vector>

struct CFOpaqueData final : CFObject {
    enum class Mutability { Immutable, Mutable };

    CFOpaqueData(std::vector<UInt8> bytes, Mutability mutability)
        : CFObject(CFKind::Data, Lifetime::Counted)
        , m_bytes(std::move(bytes))
        , m_mutable(mutability == Mutability::Mutable)
    {
    }

    bool equals(const CFObject& other) const override
    {
        // The cast relies on CFEqual having matched the kinds already.
        return m_bytes == static_cast<const CFOpaqueData&>(other).m_bytes;
    }
    CFHashCode hash() const override { return cfHashBytes(m_bytes.data(), m_bytes.size()); }
    // Shows hex in groups of four bytes: the bytes 1 to 6 give <01020304 0506>. Past 64 bytes the
    // rest is replaced by the total, so 100 bytes end in " ... 100 bytes".
    void describe(std::string& out, int) const override
    {
        constexpr std::size_t kShown = 64;
        out += '<';
        for (std::size_t i = 0; i < m_bytes.size() && i < kShown; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", m_bytes[i]);
            if (i && i % 4 == 0)
                out += ' ';
            out += hex;
        }
        if (m_bytes.size() > kShown)
            out += " ... " + std::to_string(m_bytes.size()) + " bytes";
        out += '>';
    }

    std::vector<UInt8> m_bytes;
    // Tested by asMutableData and not by the struct itself, so code that touches m_bytes directly
    // has to respect it.
    const bool m_mutable;
};

namespace {

using Mutability = CFOpaqueData::Mutability;

// Gives empty buffers an address to return, because data() of an empty vector may be null.
const UInt8 s_empty = 0;

CFOpaqueData* asData(CFTypeRef value, const char* function)
{
    return cfCast<CFOpaqueData>(value, CFKind::Data, function);
}

CFOpaqueData* asMutableData(CFTypeRef value, const char* function)
{
    return cfCastMutable<CFOpaqueData>(value, CFKind::Data, function);
}

// Shared check and copy for new buffers. Null bytes with a count of 0 form an empty range and give
// an empty object; function names the public caller in the message.
CFOpaqueData* create(const UInt8* bytes, CFIndex count, Mutability mutability, const char* function)
{
    if (count < 0 || (!bytes && count > 0)) {
        cfWarn(function, "invalid byte buffer");
        return nullptr;
    }
    return new CFOpaqueData(std::vector<UInt8>(bytes, bytes + count), mutability);
}

} // namespace

CFTypeID CFDataGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::Data);
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex count)
{
    return create(bytes, count, Mutability::Immutable, "CFDataCreate");
}

CFDataRef CFDataCreateCopy(CFAllocatorRef, CFDataRef data)
{
    CFOpaqueData* source = asData(data, "CFDataCreateCopy");
    return source ? new CFOpaqueData(source->m_bytes, Mutability::Immutable) : nullptr;
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity)
{
    auto* data = new CFOpaqueData({}, Mutability::Mutable);
    // A hint of 16 MiB or more is ignored rather than reserved, so an exaggerated capacity costs
    // nothing; the buffer still grows on demand.
    if (capacity > 0 && capacity < (CFIndex(1) << 24))
        data->m_bytes.reserve(static_cast<std::size_t>(capacity));
    return data;
}

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef data)
{
    CFOpaqueData* source = asData(data, "CFDataCreateMutableCopy");
    return source ? new CFOpaqueData(source->m_bytes, Mutability::Mutable) : nullptr;
}

Boolean CFDataIsMutable(CFDataRef data)
{
    CFOpaqueData* d = asData(data, "CFDataIsMutable");
    return d && d->m_mutable;
}

CFIndex CFDataGetLength(CFDataRef data)
{
    CFOpaqueData* d = asData(data, "CFDataGetLength");
    return d ? static_cast<CFIndex>(d->m_bytes.size()) : 0;
}

// The pointer refers to the object's own storage: it lasts until the data is resized or freed, and
// covers CFDataGetLength bytes.
const UInt8* CFDataGetBytePtr(CFDataRef data)
{
    CFOpaqueData* d = asData(data, "CFDataGetBytePtr");
    if (!d)
        return nullptr;
    return d->m_bytes.empty() ? &s_empty : d->m_bytes.data();
}

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data)
{
    CFOpaqueData* d = asMutableData(data, "CFDataGetMutableBytePtr");
    if (!d)
        return nullptr;
    return d->m_bytes.empty() ? const_cast<UInt8*>(&s_empty) : d->m_bytes.data();
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer)
{
    CFOpaqueData* d = asData(data, "CFDataGetBytes");
    if (!d)
        return;
    auto size = static_cast<CFIndex>(d->m_bytes.size());
    // The length is compared with what is left after location, because adding the two could
    // overflow. With 10 bytes, {8, 3} is refused since 3 > 2, while {10, 0} is accepted as an
    // empty range at the end.
    if (range.location < 0 || range.length < 0 || range.location > size
        || range.length > size - range.location) {
        cfWarn("CFDataGetBytes", "range {%lld, %lld} out of bounds (length %lld)",
            static_cast<long long>(range.location), static_cast<long long>(range.length),
            static_cast<long long>(size));
        return;
    }
    // An empty range or a null buffer copies nothing and gives no message.
    if (range.length > 0 && buffer)
        std::memcpy(buffer, d->m_bytes.data() + range.location, static_cast<std::size_t>(range.length));
}

// Shrinking drops bytes from the end. A change of length may move the storage, so byte pointers
// taken earlier must be fetched again.
void CFDataSetLength(CFMutableDataRef data, CFIndex length)
{
    CFOpaqueData* d = asMutableData(data, "CFDataSetLength");
    if (!d)
        return;
    if (length < 0) {
        cfWarn("CFDataSetLength", "negative length %lld", static_cast<long long>(length));
        return;
    }
    d->m_bytes.resize(static_cast<std::size_t>(length), 0);
}

void CFDataIncreaseLength(CFMutableDataRef data, CFIndex extraLength)
{
    CFOpaqueData* d = asMutableData(data, "CFDataIncreaseLength");
    // Zero or a negative amount is ignored without a message, so this call cannot shorten the
    // data.
    if (d && extraLength > 0)
        d->m_bytes.resize(d->m_bytes.size() + static_cast<std::size_t>(extraLength), 0);
}

void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex count)
{
    CFOpaqueData* d = asMutableData(data, "CFDataAppendBytes");
    if (!d || count <= 0)
        return;
    if (!bytes) {
        cfWarn("CFDataAppendBytes", "null bytes");
        return;
    }
    // The bytes may lie inside this very buffer, which insert would invalidate on growth.
    std::vector<UInt8> tail(bytes, bytes + count);
    d->m_bytes.insert(d->m_bytes.end(), tail.begin(), tail.end());
}
