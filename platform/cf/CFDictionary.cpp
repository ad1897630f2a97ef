/*
 * Implements dictionaries as an insertion-ordered hash table whose treatment of keys and values is
 * set by callback records. Public calls cast their argument, with writers also requiring a mutable
 * dictionary, and then work through find, write, adopt, remove or removeAll. Lookups go from hash
 * to slot to entry; additions append an entry and then place its index in a slot. The slot table,
 * the entry vector and the live and deleted counts must change together. Removal updates them
 * before it calls a release callback, since that callback may re-enter the dictionary.
 */
#include "platform/cf/CFDictionary.h"

#include "platform/cf/CFObject.h"
#include "platform/cf/CFString.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

// Serves as the retain callback for string keys: the dictionary stores a string from
// CFStringCreateCopy in place of the caller's, and the ordinary release callback later gives it
// up.
const void* copyStringKey(CFAllocatorRef, const void* value)
{
    return value ? CFStringCreateCopy(nullptr, static_cast<CFStringRef>(value)) : nullptr;
}

} // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks
    = { 0, cfRetainCallBack, cfReleaseCallBack, CFCopyDescription, cfEqualCallBack, cfHashCallBack };
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks
    = { 0, copyStringKey, cfReleaseCallBack, CFCopyDescription, cfEqualCallBack, cfHashCallBack };
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks
    = { 0, cfRetainCallBack, cfReleaseCallBack, CFCopyDescription, cfEqualCallBack };

// Entries live in a vector in the order their keys were added; an open-addressing table of
// entry indexes finds them by hash. A removed entry stays behind as a hole until the next
// compaction, which waits while an ApplyFunction pass runs so that entry indexes stay put.
struct CFOpaqueDictionary final : CFObject {
    // Enforced by asMutableDictionary at the public calls and not by write or remove, which is how
    // CFDictionaryCreate can fill an immutable dictionary.
    enum class Mutability { Immutable, Mutable };

    struct Entry {
        const void* key;
        const void* value;
        // Kept so that rebuild can place the entry again without calling the hash callback.
        CFHashCode hash;
        // False marks a hole, whose key and value have been or are about to be released and must
        // not be used.
        bool live;
    };

    // Ends a probe: the key cannot be further along. Both markers are negative, so a slot value of
    // 0 or more is an entry index.
    static constexpr std::int32_t kEmpty = -1;
    // Keeps a probe going past a removed entry. Marking the slot empty instead would hide keys
    // that had been placed beyond it.
    static constexpr std::int32_t kDeleted = -2;

    CFOpaqueDictionary(const CFDictionaryKeyCallBacks* keyCallBacks,
        const CFDictionaryValueCallBacks* valueCallBacks, Mutability mutability)
        : CFObject(CFKind::Dictionary, Lifetime::Counted)
        , m_ownCallBacks(keptCallBacks(keyCallBacks, valueCallBacks))
        , m_keyCallBacks(m_ownCallBacks ? m_ownCallBacks->key : kCFTypeDictionaryKeyCallBacks)
        , m_valueCallBacks(m_ownCallBacks ? m_ownCallBacks->value : kCFTypeDictionaryValueCallBacks)
        , m_mutable(mutability == Mutability::Mutable)
    {
    }
    // Holes are skipped because their references were given up when they were removed.
    ~CFOpaqueDictionary() override
    {
        for (const Entry& entry : m_entries)
            if (entry.live)
                releaseEntry(entry.key, entry.value);
    }

    // Without a hash callback the pointer itself is hashed, which fits the comparison by identity
    // used when there is no equality callback.
    CFHashCode hashKey(const void* key) const
    {
        if (m_keyCallBacks.hash)
            return m_keyCallBacks.hash(key);
        return static_cast<CFHashCode>(reinterpret_cast<std::uintptr_t>(key) >> 3) * 0x9e3779b97f4a7c15ULL;
    }
    bool sameKey(const void* a, const void* b) const
    {
        // Identity is tried first, so the equality callback runs only for two different pointers.
        return a == b || (m_keyCallBacks.equal && m_keyCallBacks.equal(a, b));
    }
    bool sameValue(const void* a, const void* b) const
    {
        return a == b || (m_valueCallBacks.equal && m_valueCallBacks.equal(a, b));
    }
    void releaseEntry(const void* key, const void* value) const
    {
        if (m_keyCallBacks.release)
            m_keyCallBacks.release(nullptr, key);
        if (m_valueCallBacks.release)
            m_valueCallBacks.release(nullptr, value);
    }

    // The slot holding the key, or -1.
    std::int64_t findSlot(const void* key, CFHashCode hash) const
    {
        if (m_slots.empty())
            return -1;
        // The table size is a power of two, so masking does the work of a remainder and the probe
        // wraps around. With 8 slots the mask is 7, and slot 7 is followed by slot 0.
        std::size_t mask = m_slots.size() - 1;
        // The probe count bounds the search even if no slot is empty.
        for (std::size_t i = hash & mask, probes = 0; probes <= mask; i = (i + 1) & mask, ++probes) {
            std::int32_t slot = m_slots[i];
            if (slot == kEmpty)
                return -1;
            if (slot == kDeleted)
                continue;
            const Entry& entry = m_entries[static_cast<std::size_t>(slot)];
            // Comparing stored hashes first spares most calls of the equality callback.
            if (entry.hash == hash && sameKey(entry.key, key))
                return static_cast<std::int64_t>(i);
        }
        return -1;
    }

    // The pointer goes into m_entries and is valid only until the next insertion or compaction.
    Entry* find(const void* key)
    {
        std::int64_t slot = findSlot(key, hashKey(key));
        return slot < 0 ? nullptr
                        : &m_entries[static_cast<std::size_t>(m_slots[static_cast<std::size_t>(slot)])];
    }

    // Stops at the first empty or deleted slot without looking for an equal key, so callers must
    // know that the key has no slot yet. It also needs a free slot to exist, which insertNew and
    // rebuild ensure.
    void placeSlot(std::int32_t index)
    {
        std::size_t mask = m_slots.size() - 1;
        std::size_t i = m_entries[static_cast<std::size_t>(index)].hash & mask;
        while (m_slots[i] >= 0)
            i = (i + 1) & mask;
        // A reused deleted slot no longer counts toward the table's load.
        if (m_slots[i] == kDeleted)
            --m_deletedSlots;
        m_slots[i] = index;
    }

    // Compacts the entries when no pass is running, then builds a fresh table with at least two
    // slots per wanted entry. A wanted count of 4 gives 8 slots and 5 gives 16. It calls no retain
    // or release callback, as entries are only moved.
    void rebuild(std::size_t wanted)
    {
        if (m_iterating == 0 && m_live != m_entries.size()) {
            std::vector<Entry> compact;
            compact.reserve(m_live);
            for (const Entry& entry : m_entries)
                if (entry.live)
                    compact.push_back(entry);
            m_entries.swap(compact);
        }
        std::size_t size = 8;
        while (size < wanted * 2)
            size *= 2;
        m_slots.assign(size, kEmpty);
        m_deletedSlots = 0;
        // Holes can still be present if a pass is running, so only live entries get a slot.
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].live)
                placeSlot(static_cast<std::int32_t>(i));
    }

    // Takes over references the caller has already obtained, for a key known to be absent.
    void insertNew(const void* key, const void* value, CFHashCode hash)
    {
        // Keeps the table at most three quarters full, counting deleted slots since they lengthen
        // probes too. With 8 slots the sixth entry fits (24 is not above 24), while the seventh
        // gives 28 and rebuilds to 16.
        if ((m_live + m_deletedSlots + 1) * 4 > m_slots.size() * 3)
            rebuild(m_live + 1);
        // The entry has to be in the vector before placeSlot, which reads its hash from there.
        m_entries.push_back(Entry { key, value, hash, true });
        ++m_live;
        placeSlot(static_cast<std::int32_t>(m_entries.size() - 1));
    }

    enum class Write { Add, Set, Replace };

    // The common path for adding, setting and replacing. Add leaves an existing key alone, Replace
    // ignores a missing one, and Set does either. No callback to retain runs until the write is
    // certain, so a refused write leaves counts untouched.
    void write(const void* key, const void* value, Write mode)
    {
        CFHashCode hash = hashKey(key);
        std::int64_t slot = findSlot(key, hash);
        if (slot >= 0) {
            if (mode == Write::Add)
                return;
            Entry& entry = m_entries[static_cast<std::size_t>(m_slots[static_cast<std::size_t>(slot)])];
            // The new value is retained before the old one is released; otherwise setting the
            // value already stored could free it in between.
            const void* stored = m_valueCallBacks.retain ? m_valueCallBacks.retain(nullptr, value) : value;
            const void* old = std::exchange(entry.value, stored);
            if (m_valueCallBacks.release)
                m_valueCallBacks.release(nullptr, old);
            // The key stored first stays in place; the equal key passed in is not retained.
            return;
        }
        if (mode == Write::Replace)
            return;
        const void* storedKey = m_keyCallBacks.retain ? m_keyCallBacks.retain(nullptr, key) : key;
        const void* storedValue = m_valueCallBacks.retain ? m_valueCallBacks.retain(nullptr, value) : value;
        insertNew(storedKey, storedValue, hash);
    }

    // Stores a key and value whose references the caller hands over.
    void adopt(const void* key, const void* value)
    {
        CFHashCode hash = hashKey(key);
        std::int64_t slot = findSlot(key, hash);
        if (slot < 0) {
            insertNew(key, value, hash);
            return;
        }
        Entry& entry = m_entries[static_cast<std::size_t>(m_slots[static_cast<std::size_t>(slot)])];
        // For a repeated key the entry keeps its first key and takes the new value, so the
        // reference to the passed key and the one to the old value are surplus and are released.
        releaseEntry(key, std::exchange(entry.value, value));
    }

    void remove(const void* key)
    {
        std::int64_t slot = findSlot(key, hashKey(key));
        if (slot < 0)
            return;
        auto s = static_cast<std::size_t>(slot);
        Entry& entry = m_entries[static_cast<std::size_t>(m_slots[s])];
        entry.live = false;
        m_slots[s] = kDeleted;
        ++m_deletedSlots;
        --m_live;
        // Copied out before rebuild, which may swap the vector that entry refers to.
        const void* oldKey = entry.key;
        const void* oldValue = entry.value;
        // Compacts once more than half of a larger vector is holes: with 17 entries, 9 live is
        // left alone and 8 live triggers it. Small dictionaries keep their holes until a later
        // rebuild.
        if (m_iterating == 0 && m_entries.size() > 16 && m_live * 2 < m_entries.size())
            rebuild(m_live);
        // Last: a release may reach back into this dictionary.
        releaseEntry(oldKey, oldValue);
    }

    // Empties the dictionary before releasing anything, working from a local list, so a release
    // callback that reaches back finds a consistent empty dictionary.
    void removeAll()
    {
        std::vector<Entry> old;
        if (m_iterating == 0) {
            old.swap(m_entries);
        } else {
            // During a pass the vector keeps its length and its entries turn into holes, so the
            // pass skips the rest.
            old = m_entries;
            for (Entry& entry : m_entries)
                entry.live = false;
        }
        // An empty table is a valid state: findSlot returns -1 for it and the next insertNew
        // builds a new one.
        m_slots.clear();
        m_deletedSlots = 0;
        m_live = 0;
        for (const Entry& entry : old)
            if (entry.live)
                releaseEntry(entry.key, entry.value);
    }

    // Order of insertion does not matter. With equal counts, finding each key of this dictionary
    // in the other is enough; keys are matched by the other's callbacks and values by this one's.
    bool equals(const CFObject& other) const override
    {
        auto& o = const_cast<CFOpaqueDictionary&>(static_cast<const CFOpaqueDictionary&>(other));
        if (m_live != o.m_live)
            return false;
        for (const Entry& entry : m_entries) {
            if (!entry.live)
                continue;
            Entry* match = o.find(entry.key);
            if (!match || !sameValue(entry.value, match->value))
                return false;
        }
        return true;
    }
    // Equal dictionaries have equal counts, so the rule that equal values hash equally holds, at
    // the price that all dictionaries of one size collide.
    CFHashCode hash() const override { return m_live; }
    void describe(std::string& out, int indent) const override
    {
        if (m_live == 0) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (const Entry& entry : m_entries) {
            if (!entry.live)
                continue;
            cfIndent(out, indent + 1);
            cfDescribeElement(out, entry.key, m_keyCallBacks.copyDescription, indent + 1);
            out += " = ";
            cfDescribeElement(out, entry.value, m_valueCallBacks.copyDescription, indent + 1);
            out += ";\n";
        }
        cfIndent(out, indent);
        out += '}';
    }

    // The callback records, copied as the platform does; the common pair of CF-type records
    // is referred to instead of copied, which keeps the many small dictionaries of a loaded
    // property list 64 bytes smaller each.
    struct CallBacks {
        CFDictionaryKeyCallBacks key;
        CFDictionaryValueCallBacks value;
    };
    // Returns null when both records match the CF-type pair field by field, which tells the
    // constructor to refer to the global records.
    static std::unique_ptr<CallBacks> keptCallBacks(
        const CFDictionaryKeyCallBacks* key, const CFDictionaryValueCallBacks* value)
    {
        const auto& k = kCFTypeDictionaryKeyCallBacks;
        const auto& v = kCFTypeDictionaryValueCallBacks;
        if (key && value && key->version == k.version && key->retain == k.retain && key->release == k.release
            && key->copyDescription == k.copyDescription && key->equal == k.equal && key->hash == k.hash
            && value->version == v.version && value->retain == v.retain && value->release == v.release
            && value->copyDescription == v.copyDescription && value->equal == v.equal)
            return nullptr;
        // A null record becomes one without callbacks, meaning plain pointers compared by
        // identity.
        return std::make_unique<CallBacks>(CallBacks {
            key ? *key : CFDictionaryKeyCallBacks {}, value ? *value : CFDictionaryValueCallBacks {} });
    }

    std::vector<Entry> m_entries;
    // Indexes into m_entries, or one of the two negative markers.
    std::vector<std::int32_t> m_slots;
    std::size_t m_live = 0;
    std::size_t m_deletedSlots = 0;
    // A depth and not a flag, because an applier may start another pass over the same dictionary.
    int m_iterating = 0;
    // Must stay declared ahead of the two references below: members are initialised in declaration
    // order, and those references may point into this record.
    const std::unique_ptr<CallBacks> m_ownCallBacks;
    const CFDictionaryKeyCallBacks& m_keyCallBacks;
    const CFDictionaryValueCallBacks& m_valueCallBacks;
    const bool m_mutable;
};

namespace {

using Mutability = CFOpaqueDictionary::Mutability;
using Write = CFOpaqueDictionary::Write;

CFOpaqueDictionary* asDictionary(CFTypeRef value, const char* function)
{
    return cfCast<CFOpaqueDictionary>(value, CFKind::Dictionary, function);
}

CFOpaqueDictionary* asMutableDictionary(CFTypeRef value, const char* function)
{
    return cfCastMutable<CFOpaqueDictionary>(value, CFKind::Dictionary, function);
}

CFOpaqueDictionary* copyDictionary(CFDictionaryRef dictionary, Mutability mutability, const char* function)
{
    CFOpaqueDictionary* source = asDictionary(dictionary, function);
    if (!source)
        return nullptr;
    auto* copy = new CFOpaqueDictionary(&source->m_keyCallBacks, &source->m_valueCallBacks, mutability);
    // Sizes the table once for the whole copy, so the writes below need not rebuild it.
    copy->rebuild(source->m_live);
    // Each entry goes through write, so the copy gets its own references by way of the source's
    // retain callbacks, and the holes are left behind.
    for (const auto& entry : source->m_entries)
        if (entry.live)
            copy->write(entry.key, entry.value, Write::Set);
    return copy;
}

} // namespace

CFTypeID CFDictionaryGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::Dictionary);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
    const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks)
{
    if (count < 0 || (count > 0 && (!keys || !values))) {
        cfWarn("CFDictionaryCreate", "invalid key or value buffer");
        return nullptr;
    }
    auto* dictionary = new CFOpaqueDictionary(keyCallBacks, valueCallBacks, Mutability::Immutable);
    dictionary->rebuild(static_cast<std::size_t>(count));
    // Repeated keys collapse: keys a, b, a with values 1, 2, 3 give a = 3 and b = 2, with a still
    // first.
    for (CFIndex i = 0; i < count; ++i)
        dictionary->write(keys[i], values[i], Write::Set);
    return dictionary;
}

CFDictionaryRef CFDictionaryCreateAdopting(
    const void** keys, const void** values, CFIndex count, CFMutability mutability)
{
    if (count < 0 || (count > 0 && (!keys || !values))) {
        cfWarn("CFDictionaryCreateAdopting", "invalid key or value buffer");
        return nullptr;
    }
    auto* dictionary
        = new CFOpaqueDictionary(&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks,
            mutability == CFMutability::Mutable ? Mutability::Mutable : Mutability::Immutable);
    dictionary->m_entries.reserve(static_cast<std::size_t>(count));
    dictionary->rebuild(static_cast<std::size_t>(count));
    // From here on the dictionary owns the references passed in, including those of repeated keys,
    // which adopt releases.
    for (CFIndex i = 0; i < count; ++i)
        dictionary->adopt(keys[i], values[i]);
    return dictionary;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef dictionary)
{
    return copyDictionary(dictionary, Mutability::Immutable, "CFDictionaryCreateCopy");
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
    const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks)
{
    auto* dictionary = new CFOpaqueDictionary(keyCallBacks, valueCallBacks, Mutability::Mutable);
    // A hint of 2^20 or more is ignored, so it cannot force a huge allocation; the table then
    // grows as entries arrive.
    if (capacity > 0 && capacity < (CFIndex(1) << 20)) {
        dictionary->m_entries.reserve(static_cast<std::size_t>(capacity));
        dictionary->rebuild(static_cast<std::size_t>(capacity));
    }
    return dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef dictionary)
{
    return copyDictionary(dictionary, Mutability::Mutable, "CFDictionaryCreateMutableCopy");
}

Boolean CFDictionaryIsMutable(CFDictionaryRef dictionary)
{
    CFOpaqueDictionary* d = asDictionary(dictionary, "CFDictionaryIsMutable");
    return d && d->m_mutable;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary)
{
    CFOpaqueDictionary* d = asDictionary(dictionary, "CFDictionaryGetCount");
    return d ? static_cast<CFIndex>(d->m_live) : 0;
}

// Null can mean a missing key or a stored null; CFDictionaryGetValueIfPresent tells them apart.
// The result is not retained for the caller.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key)
{
    const void* value = nullptr;
    CFDictionaryGetValueIfPresent(dictionary, key, &value);
    return value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key, const void** value)
{
    CFOpaqueDictionary* d = asDictionary(dictionary, "CFDictionaryGetValueIfPresent");
    auto* entry = d ? d->find(key) : nullptr;
    if (!entry)
        return false;
    // Left untouched when the key is missing, which is what lets CFDictionaryGetValue preset null.
    if (value)
        *value = entry->value;
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key)
{
    CFOpaqueDictionary* d = asDictionary(dictionary, "CFDictionaryContainsKey");
    return d && d->find(key);
}

// Looks through the entries one by one, as only keys are hashed.
Boolean CFDictionaryContainsValue(CFDictionaryRef dictionary, const void* value)
{
    CFOpaqueDictionary* d = asDictionary(dictionary, "CFDictionaryContainsValue");
    if (!d)
        return false;
    for (const auto& entry : d->m_entries)
        if (entry.live && d->sameValue(entry.value, value))
            return true;
    return false;
}

// Either array may be null. Those given need room for CFDictionaryGetCount pointers, are filled in
// insertion order with matching positions, and receive no added references.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys, const void** values)
{
    CFOpaqueDictionary* d = asDictionary(dictionary, "CFDictionaryGetKeysAndValues");
    if (!d)
        return;
    std::size_t i = 0;
    for (const auto& entry : d->m_entries) {
        if (!entry.live)
            continue;
        if (keys)
            keys[i] = entry.key;
        if (values)
            values[i] = entry.value;
        ++i;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef dictionary, CFDictionaryApplierFunction applier, void* context)
{
    CFOpaqueDictionary* d = asDictionary(dictionary, "CFDictionaryApplyFunction");
    if (!d || !applier)
        return;
    CFRetain(dictionary); // the applier may release the last other reference
    // While this is above zero, rebuild does not compact, so index i keeps meaning the same entry
    // even if the applier adds or removes keys.
    ++d->m_iterating;
    // Fixed before the first call, so entries the applier appends are not visited.
    const std::size_t end = d->m_entries.size();
    for (std::size_t i = 0; i < end && i < d->m_entries.size(); ++i) {
        const auto entry = d->m_entries[i]; // a copy: the applier may grow the vector
        if (entry.live)
            applier(entry.key, entry.value, context);
    }
    // Only the outermost pass does the compaction that was put off, and only if more than half the
    // entries are holes: 4 live of 10 compacts, 5 of 10 does not.
    if (--d->m_iterating == 0 && d->m_live * 2 < d->m_entries.size())
        d->rebuild(d->m_live);
    CFRelease(dictionary);
}

void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value)
{
    if (auto* d = asMutableDictionary(dictionary, "CFDictionaryAddValue"))
        d->write(key, value, Write::Add);
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value)
{
    if (auto* d = asMutableDictionary(dictionary, "CFDictionarySetValue"))
        d->write(key, value, Write::Set);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef dictionary, const void* key, const void* value)
{
    if (auto* d = asMutableDictionary(dictionary, "CFDictionaryReplaceValue"))
        d->write(key, value, Write::Replace);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key)
{
    if (auto* d = asMutableDictionary(dictionary, "CFDictionaryRemoveValue"))
        d->remove(key);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dictionary)
{
    if (auto* d = asMutableDictionary(dictionary, "CFDictionaryRemoveAllValues"))
        d->removeAll();
}
