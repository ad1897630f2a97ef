/*
 * Holds text as UTF-16 units and converts it to and from 8-bit encodings at the edges. Creation
 * functions check their arguments, decode strictly and end in one of the CFOpaqueString factories;
 * readers cast the reference with asString and work on the units through m_chars and m_length. The
 * append functions cast with asMutableString, bring the new text to units first, and go through
 * appendUnits, which enforces the length limit and refreshes the pointers. Constant strings come
 * from one process-wide intern table guarded by a reader-writer lock. Immutable strings never
 * change after creation, which is what allows sharing them, caching their hash and handing out
 * their kept text.
 */
#include "platform/cf/CFString.h"

#include "platform/cf/CFObject.h"
#include "platform/cf/CFStringEncodings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

// Two layouts share the m_chars and m_length pair, so readers need not know which they have. An
// immutable string is one block: the object, its units, then the kept text with a NUL if there is
// one. A mutable string points into m_storage instead.
struct CFOpaqueString final : CFObject {
    enum class Mutability { Immutable, Mutable };

    // An immutable string keeps its units, and the 8-bit text it was made from (see
    // keptBytes), in the one allocation with the object: a string costs one allocation, and
    // reading it touches one block. Mutable strings grow their own storage.
    static CFOpaqueString* createImmutable(std::u16string_view units, std::string_view bytes = {},
        CFStringEncoding encoding = kCFStringEncodingInvalidId, Lifetime lifetime = Lifetime::Counted)
    {
        // The block comes back with its units unset, so they must be filled before the string is
        // returned. The const_cast below is confined to this moment, when nobody else holds the
        // string.
        CFOpaqueString* string = allocateImmutable(units.size(), bytes, encoding, lifetime);
        if (!units.empty())
            std::memcpy(
                const_cast<char16_t*>(string->m_chars), units.data(), units.size() * sizeof(char16_t));
        return string;
    }

    // Text known to be 7-bit, which reads the same in every encoding: no decoding at all.
    static CFOpaqueString* createImmutableAscii(std::string_view bytes, CFStringEncoding encoding)
    {
        // One byte becomes one unit here, so the byte count is also the unit count. The caller
        // must have checked the bytes with isAscii.
        CFOpaqueString* string = allocateImmutable(bytes.size(), bytes, encoding, Lifetime::Counted);
        auto* chars = const_cast<char16_t*>(string->m_chars);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            chars[i] = static_cast<unsigned char>(bytes[i]);
        return string;
    }

    // No trailing room is asked for, since the units live in m_storage. The limit stays 0 (none)
    // until the caller sets m_maxLength.
    static CFOpaqueString* createMutable(std::u16string_view units)
    {
        auto* string = new (Trailing { 0 }) CFOpaqueString(Mutability::Mutable, Lifetime::Counted);
        string->m_storage.assign(units);
        string->syncStorage();
        return string;
    }

    // Only immutable strings made from text without NULs, in a single-byte encoding or
    // 7-bit, can hand that text out as their own.
    static bool keepsBytes(std::string_view bytes, CFStringEncoding encoding)
    {
        // An inner NUL would cut the text short for a reader of a C string. The invalid id is
        // createImmutable's default, so strings made from units alone keep nothing. The byte 8E in
        // Mac OS Roman is kept, while C3 A9 in UTF-8 is not, being neither single-byte nor 7-bit.
        if (encoding == kCFStringEncodingInvalidId || bytes.find('\0') != std::string_view::npos)
            return false;
        return cfEncodingIsSingleByte(encoding) || isAscii(bytes);
    }

    // Tests the top bit of eight bytes at once, which works in either byte order. Eleven bytes
    // take one word and then three single steps; an empty text counts as 7-bit.
    static bool isAscii(std::string_view bytes)
    {
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t word;
            // Copied rather than read through a cast pointer, because the text may start at an
            // address not aligned for a 64-bit word.
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL)
                return false;
        }
        for (; i < bytes.size(); ++i)
            if (static_cast<UInt8>(bytes[i]) >= 0x80)
                return false;
        return true;
    }

    // The view borrows the units: it must not be used after the string is freed or, for a mutable
    // one, after the next append.
    std::u16string_view units() const { return { m_chars, m_length }; }

    // After every change to m_storage.
    void syncStorage()
    {
        // Growth can move the storage, and m_chars would then point at freed units.
        m_chars = m_storage.data();
        m_length = m_storage.size();
    }

    // Text made in the requested encoding is returned as it is, and 7-bit text answers for any
    // supported encoding. An interned "abc", kept as Mac OS Roman, is therefore also its own UTF-8
    // text, but one holding the byte 8E is returned for Mac OS Roman only.
    const char* ownBytes(CFStringEncoding encoding) const
    {
        if (!m_bytes)
            return nullptr;
        if (encoding == m_bytesEncoding || (m_bytesAscii && cfEncodingSupported(encoding)))
            return m_bytes;
        return nullptr;
    }
    // Gives an empty view both for an empty kept text and for none. InternTable can compare
    // against it because interned strings always keep their text.
    std::string_view keptBytes() const { return { m_bytes ? m_bytes : "", m_bytesLength }; }

    // Hashes the units and not the kept text, so strings that compare equal hash the same whatever
    // encoding they were made from.
    CFHashCode computeHash() const { return cfHashBytes(m_chars, m_length * sizeof(char16_t)); }

    // The cast is unchecked, so other must already be known to be a string. Only units count:
    // mutability, kept text and encoding play no part.
    bool equals(const CFObject& other) const override
    {
        return units() == static_cast<const CFOpaqueString&>(other).units();
    }
    CFHashCode hash() const override
    {
        // An append would make a cached value stale, so a mutable string is hashed afresh on each
        // call.
        if (m_mutable)
            return computeHash();
        // Computed on first use (most strings are never hashed); 0 stands for "not yet", so a
        // string whose hash is 0 recomputes it, which is harmless.
        CFHashCode h = m_hash.load(std::memory_order_relaxed);
        // Relaxed order is enough: threads that race here compute the same value from units that
        // never change, and no other data is published through m_hash.
        if (h == 0) {
            h = computeHash();
            m_hash.store(h, std::memory_order_relaxed);
        }
        return h;
    }
    void describe(std::string& out, int indent) const override;

    // Points just past the object for an immutable string and into m_storage for a mutable one. It
    // is not NUL-terminated in the immutable case, so always pair it with m_length.
    const char16_t* m_chars = nullptr;
    std::size_t m_length = 0;
    std::u16string m_storage; // mutable strings only
    const bool m_mutable;
    // Counted in UTF-16 units; 0 means no limit.
    CFIndex m_maxLength = 0;
    mutable std::atomic<CFHashCode> m_hash { 0 };
    // Null when no text was kept, which is the case for every mutable string. Otherwise it points
    // behind the units in the same block and is freed with it.
    const char* m_bytes = nullptr;
    std::size_t m_bytesLength = 0;
    CFStringEncoding m_bytesEncoding = kCFStringEncodingInvalidId;
    bool m_bytesAscii = false;

    // A type of its own keeps the matching delete below apart from the ordinary sized delete,
    // whose second argument is a plain std::size_t.
    struct Trailing {
        std::size_t bytes;
    };
    static void* operator new(std::size_t size, Trailing trailing)
    {
        return ::operator new(size + trailing.bytes);
    }
    // The matching forms: a plain delete (the size is not the object's), and the one a
    // throwing constructor would call.
    static void operator delete(void* p) { ::operator delete(p); }
    static void operator delete(void* p, Trailing) { ::operator delete(p); }

private:
    // Room for length units (left for the caller to fill) and, when they are kept, a copy
    // of bytes with a NUL.
    static CFOpaqueString* allocateImmutable(
        std::size_t length, std::string_view bytes, CFStringEncoding encoding, Lifetime lifetime)
    {
        const bool keep = keepsBytes(bytes, encoding);
        // Four Mac OS Roman bytes that are kept give 4 units, so 8 bytes of units plus 4 of text
        // and 1 for the NUL: 13 bytes beyond the object.
        const std::size_t extra = length * sizeof(char16_t) + (keep ? bytes.size() + 1 : 0);
        auto* string = new (Trailing { extra }) CFOpaqueString(Mutability::Immutable, lifetime);
        // The units come first because they need two-byte alignment, which the end of the object
        // provides. The 8-bit text can start anywhere, so it follows them without padding.
        auto* chars = reinterpret_cast<char16_t*>(string + 1);
        string->m_chars = chars;
        string->m_length = length;
        if (keep) {
            auto* text = reinterpret_cast<char*>(chars + length);
            if (!bytes.empty())
                std::memcpy(text, bytes.data(), bytes.size());
            // This is the extra byte counted above; it lets CFStringGetCStringPtr return the text
            // directly as a C string.
            text[bytes.size()] = '\0';
            string->m_bytes = text;
            string->m_bytesLength = bytes.size();
            string->m_bytesEncoding = encoding;
            string->m_bytesAscii = isAscii(bytes);
        }
        return string;
    }

    CFOpaqueString(Mutability mutability, Lifetime lifetime)
        : CFObject(CFKind::String, lifetime)
        , m_mutable(mutability == Mutability::Mutable)
    {
    }
};

namespace {

using Mutability = CFOpaqueString::Mutability;

// The result is null when the cast is refused, and each caller tests for that before it reads the
// string.
CFOpaqueString* asString(CFTypeRef value, const char* function)
{
    return cfCast<CFOpaqueString>(value, CFKind::String, function);
}

// The append functions enter through this cast, so m_storage is only changed on a string that was
// created mutable.
CFOpaqueString* asMutableString(CFTypeRef value, const char* function)
{
    return cfCastMutable<CFOpaqueString>(value, CFKind::String, function);
}

bool validRange(CFRange range, CFIndex length, const char* function)
{
    // Comparing with length - location avoids the sum location + length, which could overflow. The
    // earlier tests make the difference non-negative. For length 5, {2, 4} fails because 4 > 3,
    // while {5, 0} is a valid empty range at the end.
    if (range.location < 0 || range.length < 0 || range.location > length
        || range.length > length - range.location) {
        cfWarn(function, "range {%lld, %lld} out of bounds (length %lld)",
            static_cast<long long>(range.location), static_cast<long long>(range.length),
            static_cast<long long>(length));
        return false;
    }
    return true;
}

// The code point at units[i] and how many units it takes; an unpaired surrogate comes back
// as itself, which no encoding accepts.
std::pair<char32_t, std::size_t> codePointAt(const char16_t* units, std::size_t i, std::size_t end)
{
    char16_t u = units[i];
    // The i + 1 < end test keeps a high surrogate in the last position from reading past the
    // range; it then comes back alone. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600 and uses 2 units.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < end) {
        char16_t low = units[i + 1];
        if (low >= 0xDC00 && low <= 0xDFFF)
            return { 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00), 2 };
    }
    return { u, 1 };
}

// The whole text in the encoding, or false when a character does not convert.
bool encodeAll(std::u16string_view units, CFStringEncoding encoding, std::string& out)
{
    // After a failure out can hold the characters converted so far, so callers must look at the
    // result before using it.
    out.clear();
    if (!cfEncodingSupported(encoding))
        return false;
    // A first guess that is exact for 7-bit text; UTF-8 can need more, and the string then grows
    // as usual.
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        auto [c, used] = codePointAt(units.data(), i, units.size());
        UInt8 bytes[4];
        int n = cfEncodeCodePoint(c, encoding, bytes);
        if (n == 0)
            return false;
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
        i += used;
    }
    return true;
}

bool hasUnpairedSurrogate(const char16_t* units, std::size_t count)
{
    for (std::size_t i = 0; i < count;) {
        auto [c, used] = codePointAt(units, i, count);
        if (c >= 0xD800 && c <= 0xDFFF)
            return true;
        i += used;
    }
    return false;
}

CFOpaqueString* createFromBytes(const UInt8* bytes, std::size_t count, CFStringEncoding encoding)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes), count);
    // The encoding has to be checked first, or 7-bit bytes would be accepted under an unknown
    // encoding. Past this test, an unsupported encoding is refused by cfDecode.
    if (cfEncodingSupported(encoding) && CFOpaqueString::isAscii(text))
        return CFOpaqueString::createImmutableAscii(text, encoding);
    std::u16string units;
    if (!cfDecode(bytes, count, encoding, units))
        return nullptr;
    // The original bytes go along so that allocateImmutable can decide whether to keep them.
    return CFOpaqueString::createImmutable(units, text, encoding);
}

// Interned strings in a flat open-addressing table of (hash, string): a look-up touches the
// slot array and then only the string it returns, which its user is about to touch anyway.
class InternTable {
public:
    // The caller must hold m_mutex, shared or exclusive. The probe ends at the first free slot,
    // and there is one because insert keeps the table at most half full.
    CFOpaqueString* find(std::string_view text, std::size_t hash) const
    {
        if (m_slots.empty())
            return nullptr;
        std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (!slot.string)
                return nullptr;
            // Comparing the stored hash first avoids touching strings that merely lie on the same
            // probe path. The text comparison then settles equal hashes.
            if (slot.hash == hash && slot.string->keptBytes() == text)
                return slot.string;
        }
    }

    // Needs m_mutex held exclusively and a text that find did not return under that same lock,
    // since duplicates are not looked for here.
    void insert(CFOpaqueString* string, std::size_t hash)
    {
        // Grows before the table would pass half full. The first insertion makes 1024 slots; with
        // 512 strings in them the next one gives 513 * 2 = 1026 > 1024 and doubles the table.
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        place(Slot { hash, string });
        ++m_count;
    }

    // Taken by the caller, not by the methods, because the second look-up and the insertion have
    // to happen under one lock.
    std::shared_mutex m_mutex;

private:
    // A null string marks a free slot. Entries are never removed, so a probe may stop at the first
    // free slot without missing a later match.
    struct Slot {
        std::size_t hash;
        CFOpaqueString* string;
    };

    // Leaves m_count alone, so grow can use it to move entries that are already counted.
    void place(Slot slot)
    {
        std::size_t mask = m_slots.size() - 1;
        std::size_t i = slot.hash & mask;
        while (m_slots[i].string)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }

    void grow()
    {
        // Starting at 1024 and doubling keeps the size a power of two, which the hash & mask step
        // relies on. After the swap old holds the previous slots, and each is placed again because
        // its position depends on the mask.
        std::vector<Slot> old(std::max<std::size_t>(m_slots.size() * 2, 1024));
        old.swap(m_slots);
        for (const Slot& slot : old)
            if (slot.string)
                place(slot);
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

// Initialisation of a function-local static is thread-safe, so the first callers may arrive
// together.
InternTable& internTable()
{
    static auto* s_table = new InternTable; // never destroyed: interned strings live until exit
    return *s_table;
}

bool appendUnits(CFOpaqueString* string, const char16_t* units, std::size_t count, const char* function)
{
    // The limit applies to the whole append: with a limit of 10 and 8 units present, adding 3 is
    // refused and nothing is appended, not even the 2 that would fit.
    if (string->m_maxLength > 0 && string->m_length + count > static_cast<std::size_t>(string->m_maxLength)) {
        cfWarn(function, "refused: the string would pass its maximum length %lld",
            static_cast<long long>(string->m_maxLength));
        return false;
    }
    string->m_storage.append(units, count);
    string->syncStorage();
    return true;
}

} // namespace

// Writes the text in quotes as UTF-8, escaped so that quotes, backslashes, control characters
// below 0x20 and lone surrogates stay readable in the output.
void CFOpaqueString::describe(std::string& out, int) const
{
    out += '"';
    for (std::size_t i = 0; i < m_length;) {
        auto [c, used] = codePointAt(m_chars, i, m_length);
        i += used;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            UInt8 bytes[4];
            // Lone surrogates were escaped above, so c is a code point that UTF-8 can hold.
            int n = cfEncodeCodePoint(c, kCFStringEncodingUTF8, bytes);
            out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
        }
    }
    out += '"';
}

CFTypeID CFStringGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::String);
}

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding)
{
    return cfEncodingSupported(encoding);
}

// Looks the text up under the shared lock first, so that threads asking for known strings do not
// block one another; only a new text takes the exclusive lock.
CFStringRef CFStringMakeConstantString(const char* text)
{
    std::string_view key = text ? std::string_view(text) : std::string_view();
    std::size_t hash = std::hash<std::string_view> {}(key);
    auto& table = internTable();
    {
        std::shared_lock lock(table.m_mutex);
        if (CFOpaqueString* found = table.find(key, hash))
            return found;
    }
    // A shared lock cannot be upgraded, so it is released and an exclusive one taken. The look-up
    // must be repeated, or two threads could intern the same text as two objects.
    std::unique_lock lock(table.m_mutex);
    if (CFOpaqueString* found = table.find(key, hash))
        return found; // another thread interned it between the two locks
    std::u16string units;
    // The result can be ignored because Mac OS Roman decoding accepts every byte.
    cfDecode(reinterpret_cast<const UInt8*>(key.data()), key.size(), kCFStringEncodingMacRoman, units);
    // The text is always kept: single-byte, and free of NULs.
    auto* string = CFOpaqueString::createImmutable(
        units, key, kCFStringEncodingMacRoman, CFObject::Lifetime::Immortal);
    table.insert(string, hash);
    return string;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding)
{
    if (!text) {
        cfWarn("CFStringCreateWithCString", "null text");
        return nullptr;
    }
    return createFromBytes(reinterpret_cast<const UInt8*>(text), std::strlen(text), encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex count,
    CFStringEncoding encoding, Boolean isExternalRepresentation)
{
    // A null pointer with a count of 0 is allowed and makes an empty string.
    if (count < 0 || (!bytes && count > 0)) {
        cfWarn("CFStringCreateWithBytes", "invalid byte buffer");
        return nullptr;
    }
    auto n = static_cast<std::size_t>(count);
    // The length test comes before the bytes are read. Without the flag the mark is kept and
    // decodes to the character U+FEFF.
    if (isExternalRepresentation && encoding == kCFStringEncodingUTF8 && n >= 3 && bytes[0] == 0xEF
        && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        n -= 3;
    }
    return createFromBytes(bytes, n, encoding);
}

CFStringRef CFStringCreateWithPascalString(CFAllocatorRef, ConstStringPtr text, CFStringEncoding encoding)
{
    if (!text) {
        cfWarn("CFStringCreateWithPascalString", "null text");
        return nullptr;
    }
    // The first byte is the length, 0 to 255, and the text follows without a NUL: 3, 'a', 'b', 'c'
    // is "abc".
    return createFromBytes(text + 1, text[0], encoding);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* characters, CFIndex count)
{
    if (count < 0 || (!characters && count > 0)) {
        cfWarn("CFStringCreateWithCharacters", "invalid character buffer");
        return nullptr;
    }
    auto units = reinterpret_cast<const char16_t*>(characters);
    auto n = static_cast<std::size_t>(count);
    if (hasUnpairedSurrogate(units, n))
        return nullptr;
    return CFOpaqueString::createImmutable(std::u16string_view(units, n));
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef string, CFRange range)
{
    CFOpaqueString* source = asString(string, "CFStringCreateWithSubstring");
    if (!source || !validRange(range, CFStringGetLength(string), "CFStringCreateWithSubstring"))
        return nullptr;
    // Built from units alone, so the result keeps no 8-bit text and CFStringGetCStringPtr gives
    // null for it, even if the source had some.
    return CFOpaqueString::createImmutable(source->units().substr(
        static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string)
{
    CFOpaqueString* source = asString(string, "CFStringCreateCopy");
    if (!source)
        return nullptr;
    // Sharing cannot be noticed, because an immutable string never changes. A mutable source needs
    // a real copy so that later appends do not show through.
    if (!source->m_mutable)
        return static_cast<CFStringRef>(CFRetain(string));
    return CFOpaqueString::createImmutable(source->units());
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex maxLength)
{
    auto* string = CFOpaqueString::createMutable({});
    // A negative limit is treated as 0, meaning none.
    string->m_maxLength = std::max<CFIndex>(maxLength, 0);
    return string;
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex maxLength, CFStringRef string)
{
    CFOpaqueString* source = asString(string, "CFStringCreateMutableCopy");
    if (!source)
        return nullptr;
    // Checked before anything is allocated; a limit of 0 or less lets any length through.
    if (maxLength > 0 && static_cast<CFIndex>(source->m_length) > maxLength) {
        cfWarn("CFStringCreateMutableCopy", "refused: the string is longer than the maximum length %lld",
            static_cast<long long>(maxLength));
        return nullptr;
    }
    auto* copy = CFOpaqueString::createMutable(source->units());
    copy->m_maxLength = std::max<CFIndex>(maxLength, 0);
    return copy;
}

Boolean CFStringIsMutable(CFStringRef string)
{
    CFOpaqueString* s = asString(string, "CFStringIsMutable");
    return s && s->m_mutable;
}

CFIndex CFStringGetLength(CFStringRef string)
{
    CFOpaqueString* s = asString(string, "CFStringGetLength");
    return s ? static_cast<CFIndex>(s->m_length) : 0;
}

UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex index)
{
    CFOpaqueString* s = asString(string, "CFStringGetCharacterAtIndex");
    if (!s)
        return 0;
    if (index < 0 || index >= static_cast<CFIndex>(s->m_length)) {
        cfWarn("CFStringGetCharacterAtIndex", "index %lld out of bounds (length %zu)",
            static_cast<long long>(index), s->m_length);
        return 0;
    }
    return s->m_chars[static_cast<std::size_t>(index)];
}

void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer)
{
    CFOpaqueString* s = asString(string, "CFStringGetCharacters");
    // There is no size argument, so buffer must have room for range.length units. A null buffer is
    // ignored without a message.
    if (!s || !validRange(range, static_cast<CFIndex>(s->m_length), "CFStringGetCharacters") || !buffer)
        return;
    if (range.length > 0)
        std::memcpy(
            buffer, s->m_chars + range.location, static_cast<std::size_t>(range.length) * sizeof(UniChar));
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    if (!buffer || bufferSize <= 0)
        return false;
    // Cleared before anything can fail, so the later failure returns leave an empty C string.
    buffer[0] = '\0';
    CFOpaqueString* s = asString(string, "CFStringGetCString");
    std::string bytes;
    // The >= leaves a byte for the NUL: 4 bytes of text need a bufferSize of at least 5.
    if (!s || !encodeAll(s->units(), encoding, bytes) || static_cast<CFIndex>(bytes.size()) >= bufferSize)
        return false;
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    return true;
}

// A mutable string always gives null, as it has no kept text, so callers need CFStringGetCString
// to fall back on.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding)
{
    CFOpaqueString* s = asString(string, "CFStringGetCStringPtr");
    return s ? s->ownBytes(encoding) : nullptr;
}

Boolean CFStringGetPascalString(
    CFStringRef string, StringPtr buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    if (!buffer || bufferSize <= 0)
        return false;
    buffer[0] = 0;
    CFOpaqueString* s = asString(string, "CFStringGetPascalString");
    std::string bytes;
    // One byte can count no further than 255, and that byte takes up buffer space too, so 5 bytes
    // of text need a bufferSize of at least 6.
    if (!s || !encodeAll(s->units(), encoding, bytes) || bytes.size() > 255
        || static_cast<CFIndex>(bytes.size()) >= bufferSize)
        return false;
    buffer[0] = static_cast<unsigned char>(bytes.size());
    std::memcpy(buffer + 1, bytes.data(), bytes.size());
    return true;
}

CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
    Boolean, UInt8* buffer, CFIndex maxBufferLength, CFIndex* usedBufferLength)
{
    // Set before the early returns, so a failed call reports 0 bytes.
    if (usedBufferLength)
        *usedBufferLength = 0;
    CFOpaqueString* s = asString(string, "CFStringGetBytes");
    if (!s || !validRange(range, static_cast<CFIndex>(s->m_length), "CFStringGetBytes")
        || !cfEncodingSupported(encoding))
        return 0;
    const auto begin = static_cast<std::size_t>(range.location);
    const auto end = begin + static_cast<std::size_t>(range.length);
    CFIndex used = 0;
    std::size_t i = begin;
    while (i < end) {
        // The range's end is passed, not the string's, so a pair split by the range is read as a
        // lone surrogate.
        auto [c, units] = codePointAt(s->m_chars, i, end);
        UInt8 bytes[4];
        int n = cfEncodeCodePoint(c, encoding, bytes);
        if (n == 0) {
            if (lossByte == 0)
                break;
            // One loss byte replaces the whole code point, so a surrogate pair becomes a single
            // byte while i still moves on by 2 units.
            bytes[0] = lossByte;
            n = 1;
        }
        // Characters are written whole or not at all. With room for 2 bytes, "a" and U+00E9 in
        // UTF-8 would need 1 + 2 = 3, so only "a" is written and the call returns 1. A null buffer
        // ignores the maximum.
        if (buffer && used + n > maxBufferLength)
            break;
        if (buffer)
            std::memcpy(buffer + used, bytes, static_cast<std::size_t>(n));
        used += n;
        i += units;
    }
    if (usedBufferLength)
        *usedBufferLength = used;
    // Counts the units consumed, not bytes, so a caller can resume at location plus this value.
    return static_cast<CFIndex>(i - begin);
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (length < 0)
        return kCFNotFound;
    // One unit needs at most 3 bytes in UTF-8, and a pair takes 4 bytes for its 2 units. The other
    // encodings use one byte per character. Room for a NUL is not included.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options)
{
    CFOpaqueString* x = asString(a, "CFStringCompare");
    CFOpaqueString* y = asString(b, "CFStringCompare");
    // A reference that fails the cast sorts before any string, and two such references compare
    // equal.
    if (!x || !y)
        return x ? kCFCompareGreaterThan : (y ? kCFCompareLessThan : kCFCompareEqualTo);
    auto fold = [options](char16_t c) -> char16_t {
        if ((options & kCFCompareCaseInsensitive) && c >= 'A' && c <= 'Z')
            return static_cast<char16_t>(c + ('a' - 'A'));
        return c;
    };
    const std::u16string_view p = x->units();
    const std::u16string_view q = y->units();
    std::size_t n = std::min(p.size(), q.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = fold(p[i]);
        char16_t d = fold(q[i]);
        // The order is by unit value, so characters stored as surrogate pairs sort before
        // U+E000..U+FFFF.
        if (c != d)
            return c < d ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    // With no difference in the common part, the shorter string comes first: "ab" before "abc".
    if (p.size() == q.size())
        return kCFCompareEqualTo;
    return p.size() < q.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

void CFStringAppend(CFMutableStringRef string, CFStringRef appended)
{
    CFOpaqueString* s = asMutableString(string, "CFStringAppend");
    CFOpaqueString* tail = asString(appended, "CFStringAppend");
    if (!s || !tail)
        return;
    std::u16string units(tail->units()); // appending a string to itself
    appendUnits(s, units.data(), units.size(), "CFStringAppend");
}

void CFStringAppendCString(CFMutableStringRef string, const char* text, CFStringEncoding encoding)
{
    CFOpaqueString* s = asMutableString(string, "CFStringAppendCString");
    if (!s || !text)
        return;
    std::u16string units;
    // Decoded into a local string first, so invalid text leaves the target untouched.
    if (!cfDecode(reinterpret_cast<const UInt8*>(text), std::strlen(text), encoding, units)) {
        cfWarn("CFStringAppendCString", "refused: the text is not valid in encoding 0x%x", encoding);
        return;
    }
    appendUnits(s, units.data(), units.size(), "CFStringAppendCString");
}

void CFStringAppendCharacters(CFMutableStringRef string, const UniChar* characters, CFIndex count)
{
    CFOpaqueString* s = asMutableString(string, "CFStringAppendCharacters");
    if (!s || count <= 0 || !characters)
        return;
    appendUnits(s, reinterpret_cast<const char16_t*>(characters), static_cast<std::size_t>(count),
        "CFStringAppendCharacters");
}

CFStringRef CFStringCreateWithUTF8(std::string_view text)
{
    return createFromBytes(reinterpret_cast<const UInt8*>(text.data()), text.size(), kCFStringEncodingUTF8);
}

std::optional<std::string_view> CFStringGetUTF8View(CFStringRef string)
{
    CFOpaqueString* s = asString(string, "CFStringGetUTF8View");
    // UTF-8 text is kept only when it is 7-bit, so a string with U+00E9 gives nothing here and
    // needs CFStringCopyUTF8. The view lasts only as long as the string.
    const char* own = s ? s->ownBytes(kCFStringEncodingUTF8) : nullptr;
    if (!own)
        return std::nullopt;
    return std::string_view(own, s->m_bytesLength);
}

std::optional<std::string> CFStringCopyUTF8(CFStringRef string)
{
    CFOpaqueString* s = asString(string, "CFStringCopyUTF8");
    std::string out;
    if (!s || !encodeAll(s->units(), kCFStringEncodingUTF8, out))
        return std::nullopt;
    return out;
}
