// The binary property-list form ("bplist00"): a header, the objects, a table of their
// offsets, and a 32-byte trailer naming the table, its width, the width of object
// references, the number of objects and the root.

#include "platform/cf/CFArray.h"
#include "platform/cf/CFDate.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFRef.h"
#include "platform/plist/PlistFormats.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace plist {

namespace {

// The length of this header is also the lowest offset an object may have.
constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// A reference may name an object already met, so a few hundred bytes of collections that
// each hold the next many times stand for more values than any writer could write out (14
// references on each of 12 levels: 14^12). A file is read only while the tree it stands for
// holds at most kExpansion values per byte of the file plus kValueAllowance, and at most
// kExpansion bytes of strings and data per byte of the file plus kTextAllowance, so that
// what is written from it grows with the file. Files that share only their scalars, as
// writers do, stay well inside; the text allowance lets a long string be repeated a while.
constexpr std::uint64_t kExpansion = 32;
// This is 16777216 values, so a file of 100 bytes may stand for 16777216 + 3200 of them.
constexpr std::uint64_t kValueAllowance = std::uint64_t(16) << 20;
constexpr std::uint64_t kTextAllowance = std::uint64_t(256) << 20;

// The size of the tree an object stands for.
struct Expansion {
    // A leaf counts as one. A collection counts itself plus all its entries, keys included, and a
    // shared object counts again for each reference to it.
    std::uint64_t values = 0;
    std::uint64_t text = 0; // bytes of strings and data
};

// The allowance is printed shifted right by 20 bits, so the unit passed in has to stand for 2^20,
// as "Mi" and "MiB" do.
std::string expansionReason(const char* what, std::uint64_t allowance, const char* unit)
{
    return "shared references expand it past " + std::to_string(kExpansion) + " " + what
        + " per byte of the file (plus " + std::to_string(allowance >> 20) + " " + unit
        + ") when written out";
}

// The high nibble gives the type. The low nibble holds a length or a size exponent, except in the
// 0x00 and 0x30 groups, where the whole byte decides. The reader has no case for kFill and kUtf8
// and refuses them as unknown types.
enum Marker : std::uint8_t {
    kNull = 0x00,
    kFalse = 0x08,
    kTrue = 0x09,
    kFill = 0x0F,
    kInteger = 0x10,
    kReal = 0x20,
    kDate = 0x33,
    kData = 0x40,
    kAscii = 0x50,
    kUtf16 = 0x60,
    kUtf8 = 0x70,
    kUid = 0x80,
    kArray = 0xA0,
    kOrderedSet = 0xB0,
    kSet = 0xC0,
    kDictionary = 0xD0,
};

// The caller makes sure that the bytes exist and that size is at most 8, since more would push the
// first bytes out of the result. The bytes 0x01 0x02 give 258.
std::uint64_t readBigEndian(const std::uint8_t* at, std::size_t size)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v = v << 8 | at[i];
    return v;
}

// ---------------------------------------------------------------------------------------
// Reader

class BinaryReader {
public:
    // Neither the bytes nor the options are copied, so both must outlive the reader.
    BinaryReader(std::string_view bytes, const ReadOptions& options, Diagnostic* error)
        : m_data(reinterpret_cast<const std::uint8_t*>(bytes.data()))
        , m_size(bytes.size())
        , m_options(options)
        , m_error(error)
    {
    }

    // After a failure the frames still on the stack own the children they took, and those are
    // released here along with the table's own references. After a success the stack is empty.
    ~BinaryReader()
    {
        for (Frame& frame : m_stack)
            for (const void* v : frame.values)
                CFRelease(v);
        for (detail::SharedReference& object : m_objects)
            object.drop();
    }

    // Checks the trailer before following anything in it, because the later reads take their
    // bounds from these numbers. It then builds the tree from the root object and returns a
    // reference that the caller owns, apart from the one the table drops on destruction.
    CFTypeRef read()
    {
        if (m_size < kMagic.size() + kTrailerSize)
            return fail("binary property list too short", 0);
        const std::uint8_t* trailer = m_data + m_size - kTrailerSize;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        const std::uint64_t count = readBigEndian(trailer + 8, 8);
        const std::uint64_t top = readBigEndian(trailer + 16, 8);
        const std::uint64_t table = readBigEndian(trailer + 24, 8);
        m_end = m_size - kTrailerSize;
        const std::size_t trailerAt = m_end;
        // The widths are checked first: m_offsetSize is a divisor in the next test, and
        // readBigEndian can hold no more than 8 bytes.
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return fail("offset or reference width outside 1 to 8 bytes", trailerAt);
        // Every object takes at least a byte between the header and the table.
        if (count == 0 || table < kMagic.size() || table > m_end || count > table - kMagic.size()
            || count > (m_end - table) / m_offsetSize)
            return fail("object count or offset table outside the file", trailerAt);
        if (top >= count)
            return fail("root object outside the object table", trailerAt);
        // One-byte references can name 256 objects, so a count of 257 is refused. A width of 8 is
        // left out because shifting a 64-bit value by 64 is undefined.
        if (m_refSize < 8 && count > (std::uint64_t(1) << (8 * m_refSize)))
            return fail("more objects than references can name", trailerAt);
        m_table = m_data + table;
        m_count = static_cast<std::size_t>(count);
        m_tableAt = static_cast<std::size_t>(table);
        // The count has been checked against the space for the offset table, so these three tables
        // stay in proportion to the file.
        m_objects.assign(m_count, {});
        m_state.assign(m_count, State::Unread);
        m_expansions.assign(m_count, {});
        m_mostValues = kExpansion * m_size + kValueAllowance;
        m_mostText = kExpansion * m_size + kTextAllowance;
        if (!build(static_cast<std::size_t>(top)))
            return nullptr;
        return m_objects[static_cast<std::size_t>(top)].take();
    }

private:
    // Open marks a collection that is on the stack and not yet complete; Made means that m_objects
    // holds the finished value. An object goes from Unread to Made directly when it is a leaf.
    enum class State : std::uint8_t { Unread, Open, Made };

    // A collection whose children are still being gathered. build adds to values and next
    // together, so next is also the number of children the frame owns.
    struct Frame {
        std::size_t index;
        std::size_t at; // the object's offset
        bool dictionary;
        std::size_t count; // entries
        std::size_t refs; // offset of the first reference
        std::size_t next = 0; // references taken so far
        std::vector<const void*> values; // owned: keys then values for a dictionary
        Expansion expansion { 1, 0 }; // of the tree it stands for, so far
    };

    // Keeps the first reason, so the general "value could not be made" in start does not replace
    // "integer beyond 64 bits" from makeInteger. The null result can be returned directly as a
    // value; functions returning bool follow the call with a comma and false.
    std::nullptr_t fail(const char* reason, std::size_t at)
    {
        if (m_error && m_error->reason.empty()) {
            m_error->reason = reason;
            m_error->offset = at;
            m_error->binary = true;
        }
        return nullptr;
    }

    // index must be below m_count, for which read has checked that the table has room. The offset
    // returned is whatever the file says, and start checks it.
    std::size_t offsetOf(std::size_t index) const
    {
        return static_cast<std::size_t>(readBigEndian(m_table + index * m_offsetSize, m_offsetSize));
    }

    // start has checked that the frame's references lie inside the file. The index returned may
    // still name no object, so build compares it with m_count.
    std::size_t refAt(const Frame& frame, std::size_t i) const
    {
        return static_cast<std::size_t>(readBigEndian(m_data + frame.refs + i * m_refSize, m_refSize));
    }

    // The length in a marker's low nibble, or in the integer object after it; at moves past
    // what it read. False when that integer is missing or malformed.
    bool readLength(std::uint8_t info, std::size_t& at, std::uint64_t& length)
    {
        // A nibble of 15 says that the length follows as an integer object. In 0x5F 0x10 0x14 the
        // marker gives 15, the integer is one byte wide, the length is 20, and at moves on by 2.
        if (info != 0x0F) {
            length = info;
            return true;
        }
        // Exponents above 3 would mean more than 8 bytes, which length cannot hold.
        if (at >= m_end || (m_data[at] & 0xF0) != kInteger || (m_data[at] & 0x0F) > 3)
            return false;
        const std::size_t size = std::size_t(1) << (m_data[at] & 0x0F);
        // at is below m_end here, so the subtraction cannot wrap.
        if (m_end - at - 1 < size)
            return false;
        length = readBigEndian(m_data + at + 1, size);
        at += 1 + size;
        return true;
    }

    // Whether `count` items of `size` bytes fit between at and the end of the objects.
    bool fits(std::size_t at, std::uint64_t count, std::size_t size) const
    {
        // Divides the room left instead of multiplying count by size, because a count taken from
        // the file could make the product wrap. Testing at first keeps the subtraction from
        // wrapping too.
        return at <= m_end && count <= (m_end - at) / size;
    }

    // at is the byte after the marker, and start has checked that size bytes follow, size being a
    // power of two up to 16. At up to four bytes the number type follows the value: 0xFF becomes
    // 255 as a 32-bit number, and 0xFFFFFFFF becomes 4294967295 as a 64-bit one.
    CFTypeRef makeInteger(std::size_t at, std::size_t size)
    {
        const std::uint8_t* p = m_data + at;
        if (size <= 4) {
            // Unsigned at these widths.
            const auto v = static_cast<std::int64_t>(readBigEndian(p, size));
            if (v <= std::numeric_limits<std::int32_t>::max()) {
                const auto small = static_cast<std::int32_t>(v);
                return CFNumberCreate(nullptr, kCFNumberSInt32Type, &small);
            }
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        // Unlike the shorter widths, eight bytes are signed: eight bytes of 0xFF give -1.
        if (size == 8) {
            const auto v = static_cast<std::int64_t>(readBigEndian(p, 8));
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        // 128 bits: what fits 64 bits, signed or unsigned.
        const std::uint64_t high = readBigEndian(p, 8);
        const std::uint64_t low = readBigEndian(p + 8, 8);
        if (high == 0) {
            if (low > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return CFNumberCreate(nullptr, kCFNumberUInt64Type, &low);
            const auto v = static_cast<std::int64_t>(low);
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        // An upper half of all ones with the lower half's top bit set is a negative number that
        // fits in 64 bits, so the lower half alone holds it. With that bit clear the number is
        // below the signed 64-bit range and is refused.
        if (high == ~std::uint64_t(0) && (low >> 63)) {
            const auto v = static_cast<std::int64_t>(low);
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        // Stepping back one byte points the error at the object's marker.
        return fail("integer beyond 64 bits", at - 1);
    }

    // length counts characters, which are two bytes each for UTF-16, and start has checked that
    // they all fit. objectAt serves only to place errors at the marker.
    CFTypeRef makeString(std::size_t at, std::uint64_t length, bool utf16, std::size_t objectAt)
    {
        CFStringRef s = nullptr;
        if (!utf16) {
            for (std::size_t i = 0; i < length; ++i)
                if (m_data[at + i] >= 0x80)
                    return fail("ASCII string holds a byte past 127", objectAt);
            s = CFStringCreateWithBytes(
                nullptr, m_data + at, static_cast<CFIndex>(length), kCFStringEncodingASCII, false);
        } else {
            // The buffer is a member so that its storage is used again from one string to the
            // next.
            m_units.resize(static_cast<std::size_t>(length));
            for (std::size_t i = 0; i < length; ++i)
                m_units[i] = static_cast<UniChar>(m_data[at + 2 * i] << 8 | m_data[at + 2 * i + 1]);
            s = CFStringCreateWithCharacters(nullptr, m_units.data(), static_cast<CFIndex>(length));
            if (!s)
                return fail("UTF-16 string holds an unpaired surrogate", objectAt);
        }
        if (!s)
            return fail("string could not be made", objectAt);
        // Dictionary keys take this path too, since a key is read like any other string. The
        // immutable string is released once it has been copied.
        if (m_options.mutability == kCFPropertyListMutableContainersAndLeaves) {
            CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, s);
            CFRelease(s);
            return m;
        }
        return s;
    }

    // Makes the leaf at index, or opens the collection there onto the stack.
    bool start(std::size_t index)
    {
        const std::size_t at = offsetOf(index);
        // The object must begin after the header and before the offset table. The error points at
        // the table entry, because that is where the bad offset stands.
        if (at < kMagic.size() || at >= m_tableAt)
            return fail("object offset outside the objects", m_tableAt + index * m_offsetSize), false;
        const std::uint8_t marker = m_data[at];
        const std::uint8_t info = marker & 0x0F;
        std::size_t body = at + 1;
        CFTypeRef value = nullptr;
        std::uint64_t text = 0; // bytes of a string or data
        // A leaf case sets value and breaks out, to be stored after the switch. A collection
        // returns from inside its case, since its value can be made only after its children.
        switch (marker & 0xF0) {
        case 0x00:
            // The two Boolean constants are shared, so they are retained to give the table a
            // reference it can release like that of a created value.
            if (marker == kTrue || marker == kFalse)
                value = CFRetain(marker == kTrue ? kCFBooleanTrue : kCFBooleanFalse);
            else
                return fail(
                           marker == kNull ? "null is not a property-list value" : "unknown object type", at),
                       false;
            break;
        case kInteger: {
            if (info > 4)
                return fail("integer wider than 16 bytes", at), false;
            // The nibble is an exponent of two: 0x10 is followed by one byte, 0x13 by eight and
            // 0x14 by sixteen.
            const std::size_t size = std::size_t(1) << info;
            if (!fits(body, 1, size))
                return fail("integer runs past the objects", at), false;
            value = makeInteger(body, size);
            break;
        }
        case kReal: {
            if (info != 2 && info != 3)
                return fail("real neither 4 nor 8 bytes", at), false;
            const std::size_t size = std::size_t(1) << info;
            if (!fits(body, 1, size))
                return fail("real runs past the objects", at), false;
            const std::uint64_t bits = readBigEndian(m_data + body, size);
            // The file's width decides the number type, so a four-byte real stays a float and
            // writeObject writes it in four bytes again.
            if (size == 4) {
                const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
                value = CFNumberCreate(nullptr, kCFNumberFloat32Type, &f);
            } else {
                const double d = std::bit_cast<double>(bits);
                value = CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
            }
            break;
        }
        case 0x30:
            if (marker != kDate)
                return fail("unknown object type", at), false;
            if (!fits(body, 1, 8))
                return fail("date runs past the objects", at), false;
            value = CFDateCreate(nullptr, std::bit_cast<double>(readBigEndian(m_data + body, 8)));
            break;
        case kData: {
            std::uint64_t length = 0;
            if (!readLength(info, body, length))
                return fail("malformed length", at), false;
            if (!fits(body, length, 1))
                return fail("data runs past the objects", at), false;
            if (m_options.mutability == kCFPropertyListMutableContainersAndLeaves) {
                CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
                CFDataAppendBytes(data, m_data + body, static_cast<CFIndex>(length));
                value = data;
            } else {
                value = CFDataCreate(nullptr, m_data + body, static_cast<CFIndex>(length));
            }
            text = length;
            break;
        }
        case kAscii:
        case kUtf16: {
            std::uint64_t length = 0;
            if (!readLength(info, body, length))
                return fail("malformed length", at), false;
            const bool utf16 = (marker & 0xF0) == kUtf16;
            if (!fits(body, length, utf16 ? 2 : 1))
                return fail("string runs past the objects", at), false;
            value = makeString(body, length, utf16, at);
            if (!value)
                return false;
            // Text is counted in bytes of the file. Doubling cannot wrap, because fits has shown
            // that two bytes per unit are there.
            text = utf16 ? 2 * length : length;
            break;
        }
        case kUid:
            return fail("UID (a keyed-archiver reference) is not a property-list value", at), false;
        case kOrderedSet:
        case kSet:
            return fail("sets are not read (property lists hold arrays and dictionaries)", at), false;
        case kArray:
        case kDictionary: {
            std::uint64_t count = 0;
            if (!readLength(info, body, count))
                return fail("malformed length", at), false;
            const bool dictionary = (marker & 0xF0) == kDictionary;
            // An entry's width is doubled rather than a dictionary's count, which could wrap.
            if (!fits(body, count, dictionary ? 2 * m_refSize : m_refSize))
                return fail("collection runs past the objects", at), false;
            // fits has bounded count by the size of the file, so neither this doubling nor the
            // reserve below can run away.
            const std::uint64_t refs = dictionary ? 2 * count : count;
            // The stack holds the open collections around this one, so 512 nested levels are read
            // and a 513th is refused.
            if (m_stack.size() >= static_cast<std::size_t>(kMaxDepth))
                return fail("nesting too deep", at), false;
            // body has moved past any separate length and now stands at the first reference. The
            // expansion keeps its default of one value, which is the collection itself.
            m_stack.push_back({ index, at, dictionary, static_cast<std::size_t>(count), body, 0, {} });
            m_stack.back().values.reserve(static_cast<std::size_t>(refs));
            m_state[index] = State::Open;
            return true;
        }
        default:
            return fail("unknown object type", at), false;
        }
        if (!value)
            return fail("value could not be made", at), false;
        // Later references to this index find the object made and share it instead of reading it
        // again.
        m_objects[index].hold(value);
        m_state[index] = State::Made;
        m_expansions[index] = { 1, text };
        return true;
    }

    // The first count entries of frame.values are the keys. A key that occurs three times is
    // reported twice, and a key without UTF-8 text is passed over. The frame does not keep the
    // offsets of its keys, so the warning gives the dictionary's.
    void reportDuplicates(const Frame& frame)
    {
        std::unordered_map<std::string, bool> seen;
        for (std::size_t i = 0; i < frame.count; ++i) {
            auto text = CFStringCopyUTF8(static_cast<CFStringRef>(frame.values[i]));
            if (!text || seen.emplace(*text, true).second)
                continue;
            Diagnostic warning;
            warning.reason = "duplicate key \"" + *text + "\"";
            warning.offset = frame.at;
            warning.binary = true;
            m_options.duplicateKey(warning);
        }
    }

    // Turns a full frame into its collection and records it in the table. build calls this once
    // every reference has been taken, and pops the frame afterwards.
    bool finish(Frame& frame)
    {
        const CFMutability mutability = m_options.mutability == kCFPropertyListImmutable
            ? CFMutability::Immutable
            : CFMutability::Mutable;
        CFTypeRef value = nullptr;
        if (frame.dictionary) {
            // Keys stay alive in the object table, so they can still be named when the
            // dictionary made shows by its count that some repeated.
            value = CFDictionaryCreateAdopting(frame.values.data(), frame.values.data() + frame.count,
                static_cast<CFIndex>(frame.count), mutability);
            if (value && m_options.duplicateKey
                && static_cast<std::size_t>(CFDictionaryGetCount(static_cast<CFDictionaryRef>(value)))
                    < frame.count)
                reportDuplicates(frame);
        } else {
            value = CFArrayCreateAdopting(frame.values.data(), static_cast<CFIndex>(frame.count), mutability);
        }
        if (!value)
            return fail("collection could not be made", frame.at), false;
        // The new collection owns these references now. Clearing them keeps the rule that whatever
        // is in a frame's values is the frame's to release.
        frame.values.clear();
        m_objects[frame.index].hold(value);
        m_state[frame.index] = State::Made;
        // Storing the total lets each collection that refers to this one add it without walking
        // the tree again.
        m_expansions[frame.index] = frame.expansion;
        return true;
    }

    // Works depth first with m_stack in place of recursion. Each turn looks at the next reference
    // of the innermost open collection: an object not yet read is started, a made one is taken,
    // and a full collection is finished. If the root is a leaf, start makes it and the loop does
    // not run.
    bool build(std::size_t root)
    {
        if (!start(root))
            return false;
        while (!m_stack.empty()) {
            Frame& frame = m_stack.back();
            const std::size_t total = frame.dictionary ? 2 * frame.count : frame.count;
            if (frame.next == total) {
                if (!finish(frame))
                    return false;
                m_stack.pop_back();
                continue;
            }
            const std::size_t i = frame.next;
            const std::size_t ref = refAt(frame, i);
            if (ref >= m_count)
                return fail("reference to no object", frame.at), false;
            // Every open object is on the stack, so this reference leads back to the collection
            // itself or to one that encloses it.
            if (m_state[ref] == State::Open)
                return fail("collection holds itself", frame.at), false;
            // next is not advanced here, so the same reference is looked at again once the child
            // has been made.
            if (m_state[ref] == State::Unread) {
                // frame may move when start pushes; it is not used after this call.
                if (!start(ref))
                    return false;
                continue;
            }
            CFTypeRef child = m_objects[ref].value;
            // Keys are the first count references, so only those are tested. The test needs the
            // made object, which is why it comes after the child was read.
            if (frame.dictionary && i < frame.count && CFGetTypeID(child) != CFStringGetTypeID())
                return fail("dictionary key is not a string", frame.at), false;
            // Neither term passes its bound, so the sums cannot wrap.
            const Expansion& held = m_expansions[ref];
            // The child's whole tree is added for each reference. An array of 14 integers counts
            // 15, so an array referring to it 14 times counts 1 + 14 * 15 = 211.
            frame.expansion.values += held.values;
            frame.expansion.text += held.text;
            if (frame.expansion.values > m_mostValues)
                return fail(expansionReason("values", kValueAllowance, "Mi").c_str(), frame.at), false;
            if (frame.expansion.text > m_mostText)
                return fail(expansionReason("bytes of text", kTextAllowance, "MiB").c_str(), frame.at), false;
            frame.values.push_back(m_objects[ref].take());
            ++frame.next;
        }
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_end = 0; // where the objects and the table end: the trailer
    const ReadOptions& m_options;
    Diagnostic* m_error;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    const std::uint8_t* m_table = nullptr;
    std::size_t m_tableAt = 0;
    std::size_t m_count = 0;
    // The table keeps a reference of its own to each made object to the end, so nothing it
    // hands out can go away while the tree is made (a dictionary lets go of the repeated
    // keys and values it replaces).
    std::vector<detail::SharedReference> m_objects;
    // Indexed by object number, like m_objects and m_expansions.
    std::vector<State> m_state;
    std::vector<Expansion> m_expansions; // of each made object
    std::uint64_t m_mostValues = 0;
    std::uint64_t m_mostText = 0;
    // The open collections from the root to the innermost one; its size is the current nesting
    // depth.
    std::vector<Frame> m_stack;
    std::vector<UniChar> m_units;
};

// ---------------------------------------------------------------------------------------
// Writer

unsigned widthFor(std::uint64_t largest)
{
    // Finds the fewest bytes that hold the number: 255 takes 1, 256 takes 2 and 65536 takes 3.
    // Stopping at 8 avoids a shift by 64, which is undefined.
    unsigned width = 1;
    while (width < 8 && (largest >> (8 * width)) != 0)
        ++width;
    return width;
}

// Writes in two passes. collect gives each distinct value a number and lists what the collections
// hold; write then puts the objects out in that order. The first pass must be complete before any
// collection is written, because the width of a reference depends on the number of objects. The
// tables are not reset, so a writer serves for one call of write.
class BinaryWriter {
public:
    std::optional<std::string> write(CFTypeRef root)
    {
        if (!collect(root))
            return std::nullopt;
        // References are indexes, so the largest is one less than the count: 256 objects still
        // need just one byte. collect has added at least the root, so the subtraction cannot wrap.
        m_refSize = widthFor(m_objects.size() - 1);
        m_out.append(kMagic);
        std::vector<std::uint64_t> offsets(m_objects.size());
        for (std::size_t i = 0; i < m_objects.size(); ++i) {
            offsets[i] = m_out.size();
            writeObject(m_objects[i]);
        }
        const std::uint64_t table = m_out.size();
        // The table comes after all the objects, so a width that holds its position holds every
        // object's offset.
        const unsigned offsetSize = widthFor(table);
        for (std::uint64_t offset : offsets)
            appendBigEndian(offset, offsetSize);
        // The trailer is six zero bytes, the two widths, then the object count, the root and the
        // table position in 8 bytes each: 6 + 2 + 24 = 32. The root is object 0 because collect
        // registers it first.
        m_out.append(6, '\0');
        m_out += static_cast<char>(offsetSize);
        m_out += static_cast<char>(m_refSize);
        appendBigEndian(m_objects.size(), 8);
        appendBigEndian(0, 8);
        appendBigEndian(table, 8);
        return std::move(m_out);
    }

private:
    // Followed for collections only: Open means on the path from the root being walked, Done means
    // that everything below has been walked.
    enum class State : std::uint8_t { New, Open, Done };

    // An entry of the object table, numbered by its position. The value is not retained, so the
    // property list must stay alive and unchanged until writing ends.
    struct Object {
        CFTypeRef value;
        bool collection = false;
        State state = State::New;
        // For collections: the indexes of what they hold (keys then values, keys sorted).
        std::size_t first = 0;
        // Counts references, so a dictionary of three entries has 6.
        std::size_t count = 0;
        // For strings: their UTF-8 text.
        std::string_view text = {};
    };

    // Puts out the low size bytes of v, highest first: 258 in two bytes is 0x01 0x02.
    void appendBigEndian(std::uint64_t v, unsigned size)
    {
        for (unsigned i = size; i-- > 0;)
            m_out += static_cast<char>(v >> (8 * i));
    }

    // Lengths up to 14 fit in the marker. As 15 is the sign that an integer follows, a length of
    // 15 already takes the long form: an ASCII string of 15 bytes begins 0x5F 0x10 0x0F.
    void appendMarker(std::uint8_t type, std::uint64_t length)
    {
        if (length < 15) {
            m_out += static_cast<char>(type | length);
            return;
        }
        m_out += static_cast<char>(type | 0x0F);
        appendInteger(length);
    }

    // Integer objects come in widths of 1, 2, 4 or 8 bytes, so the width needed is rounded up.
    // 70000 needs three bytes and is written in four, as 0x12 0x00 0x01 0x11 0x70.
    void appendInteger(std::uint64_t v)
    {
        const unsigned width = widthFor(v);
        const unsigned exponent = width == 1 ? 0 : width == 2 ? 1 : width <= 4 ? 2 : 3;
        m_out += static_cast<char>(kInteger | exponent);
        appendBigEndian(v, 1u << exponent);
    }

    // The UTF-8 text of a string: its own where it has one, else a copy kept here.
    std::optional<std::string_view> textOf(CFStringRef string)
    {
        if (auto own = CFStringGetUTF8View(string))
            return own;
        auto copy = CFStringCopyUTF8(string);
        if (!copy)
            return std::nullopt;
        m_texts.push_back(std::move(*copy));
        return std::string_view(m_texts.back());
    }

    // The letter keeps apart values of different types with the same bits, such as the integer 1
    // and true. Reals and dates are compared by their bits, so 0.0 and -0.0 remain two objects and
    // a NaN matches another with the same bits.
    struct ScalarKey {
        std::uint64_t bits;
        char type;
        bool operator==(const ScalarKey&) const = default;
    };
    struct ScalarHash {
        std::size_t operator()(const ScalarKey& k) const
        {
            return std::hash<std::uint64_t>()(k.bits * 31 + k.type);
        }
    };

    // indexByValue records m_objects.size() as the new index just before calling this, so nothing
    // else may be added in between.
    std::size_t add(Object object)
    {
        m_objects.push_back(object);
        return m_objects.size() - 1;
    }

    // The index of value, added when new. Scalars that are equal share one object; a
    // collection is one object however often it is held.
    std::optional<std::size_t> indexOf(CFTypeRef value)
    {
        if (!value)
            return std::nullopt;
        // Readers share one object among equal keys and small values, so most values are met
        // again as the same object: found by address before they are compared by value.
        auto [seen, first] = m_seen.emplace(value, 0);
        if (!first)
            return seen->second;
        // indexByValue leaves m_seen alone, so the iterator stays valid. The entry holds a
        // provisional 0, which is the root's number, so it must be either replaced or erased.
        auto index = indexByValue(value);
        if (!index)
            m_seen.erase(seen);
        else
            seen->second = *index;
        return index;
    }

    // Strings, data and scalars are found by content. An array or dictionary gets a new object
    // here, so two equal arrays at different addresses are both written; one array held twice is
    // caught earlier by its address in indexOf.
    std::optional<std::size_t> indexByValue(CFTypeRef value)
    {
        const CFTypeID type = CFGetTypeID(value);
        if (type == m_types.string) {
            auto text = textOf(static_cast<CFStringRef>(value));
            if (!text)
                return std::nullopt;
            auto [it, added] = m_strings.emplace(*text, m_objects.size());
            if (added)
                add({ value, false, State::New, 0, 0, *text });
            return it->second;
        }
        ScalarKey key { 0, 0 };
        if (type == m_types.number) {
            auto number = static_cast<CFNumberRef>(value);
            const CFNumberType numberType = CFNumberGetType(number);
            if (numberType == kCFNumberFloat32Type || numberType == kCFNumberFloat64Type) {
                // A float converts to a double exactly, so both kinds can be compared as doubles.
                // The letter still separates a float 0.5 from a double 0.5, which are written in
                // different widths.
                double d = 0;
                CFNumberGetValue(number, kCFNumberFloat64Type, &d);
                key = { std::bit_cast<std::uint64_t>(d), numberType == kCFNumberFloat32Type ? 'f' : 'd' };
            } else if (numberType == kCFNumberUInt64Type) {
                std::uint64_t u = 0;
                CFNumberGetValue(number, kCFNumberUInt64Type, &u);
                key = { u, 'u' };
            } else {
                std::int64_t v = 0;
                CFNumberGetValue(number, kCFNumberSInt64Type, &v);
                key = { static_cast<std::uint64_t>(v), 'i' };
            }
        } else if (type == m_types.boolean) {
            key = { CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1u : 0u, 'b' };
        } else if (type == m_types.date) {
            key = { std::bit_cast<std::uint64_t>(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value))), 'D' };
        } else if (type == m_types.data) {
            auto data = static_cast<CFDataRef>(value);
            const std::string_view bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                static_cast<std::size_t>(CFDataGetLength(data)));
            auto [it, added] = m_data.emplace(bytes, m_objects.size());
            if (added)
                add({ value });
            return it->second;
        } else if (type == m_types.array || type == m_types.dictionary) {
            // Only the collection itself is registered here; expand fills in its references later.
            return add({ value, true });
        } else {
            return std::nullopt;
        }
        auto [it, added] = m_scalars.emplace(key, m_objects.size());
        if (added)
            add({ value });
        return it->second;
    }

    // The indexes of what a collection holds, registered and stored in m_refs.
    bool expand(std::size_t index)
    {
        CFTypeRef value = m_objects[index].value;
        std::vector<const void*> held;
        if (CFGetTypeID(value) == m_types.array) {
            auto array = static_cast<CFArrayRef>(value);
            held.resize(static_cast<std::size_t>(CFArrayGetCount(array)));
            CFArrayGetValues(array, CFRangeMake(0, static_cast<CFIndex>(held.size())), held.data());
        } else {
            auto dictionary = static_cast<CFDictionaryRef>(value);
            const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
            std::vector<const void*> keys(count), values(count);
            CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
            // Pairs each key's text with its place in keys and values. Sorting by text makes the
            // order independent of the one in which the dictionary hands out its entries, and the
            // place leads back to the matching value.
            std::vector<std::pair<std::string_view, std::size_t>> sorted(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (!keys[i] || CFGetTypeID(keys[i]) != m_types.string)
                    return false;
                auto text = textOf(static_cast<CFStringRef>(keys[i]));
                if (!text)
                    return false;
                sorted[i] = { *text, i };
            }
            std::sort(sorted.begin(), sorted.end());
            held.reserve(2 * count);
            for (auto& entry : sorted)
                held.push_back(keys[entry.second]);
            for (auto& entry : sorted)
                held.push_back(values[entry.second]);
        }
        // The children form one unbroken run in m_refs. That holds because indexOf registers a
        // child collection without expanding it, so no other run can start in the middle.
        const std::size_t first = m_refs.size();
        for (const void* item : held) {
            auto child = indexOf(item);
            if (!child)
                return false;
            m_refs.push_back(*child);
        }
        // indexOf may have grown m_objects and moved its entries, so the entry is reached by index
        // again and no reference to it is kept across the loop.
        m_objects[index].first = first;
        m_objects[index].count = held.size();
        return true;
    }

    // Depth first, without recursion: a collection met again while it is still open holds
    // itself, and nesting ends at the depth limit as in the XML form.
    bool collect(CFTypeRef root)
    {
        auto top = indexOf(root);
        if (!top)
            return false;
        // A root that is not a collection is complete once registered.
        if (!m_objects[*top].collection)
            return true;
        // A step on the path from the root; next is the position within the collection's own run
        // of references.
        struct Visit {
            std::size_t index;
            std::size_t next;
        };
        std::vector<Visit> path { { *top, 0 } };
        m_objects[*top].state = State::Open;
        if (!expand(*top))
            return false;
        while (!path.empty()) {
            Visit& visit = path.back();
            // These references do not outlast a descent: expand may move the entries of m_objects,
            // and push_back those of path. The inner loop is therefore left right after both
            // calls, and the next turn looks everything up afresh.
            const Object& object = m_objects[visit.index];
            bool descended = false;
            while (visit.next < object.count) {
                const std::size_t child = m_refs[object.first + visit.next++];
                Object& held = m_objects[child];
                // A shared collection that has been walked once is passed over, so the work
                // follows the number of references and not the size of the expanded tree.
                if (!held.collection || held.state == State::Done)
                    continue;
                // path holds the open collections, so 512 levels are written and a 513th is
                // refused, the same limit the reader's start applies.
                if (held.state == State::Open || path.size() >= static_cast<std::size_t>(kMaxDepth))
                    return false;
                held.state = State::Open;
                if (!expand(child))
                    return false;
                path.push_back({ child, 0 });
                descended = true;
                break;
            }
            if (descended)
                continue;
            m_objects[path.back().index].state = State::Done;
            path.pop_back();
        }
        return true;
    }

    // collect has refused values of other types, so whatever is left for the last branch is an
    // array or a dictionary.
    void writeObject(const Object& object)
    {
        CFTypeRef value = object.value;
        const CFTypeID type = CFGetTypeID(value);
        if (type == m_types.string) {
            auto string = static_cast<CFStringRef>(value);
            const std::string_view text = object.text;
            // Text that is all ASCII takes one byte per character, and the empty string counts as
            // such. Other text is written as UTF-16 with its length in units: the single character
            // U+00E9 becomes 0x61 0x00 0xE9.
            if (std::all_of(
                    text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                appendMarker(kAscii, text.size());
                m_out += text;
            } else {
                const CFIndex length = CFStringGetLength(string);
                m_units.resize(static_cast<std::size_t>(length));
                CFStringGetCharacters(string, CFRangeMake(0, length), m_units.data());
                appendMarker(kUtf16, m_units.size());
                for (UniChar u : m_units)
                    appendBigEndian(u, 2);
            }
        } else if (type == m_types.number) {
            auto number = static_cast<CFNumberRef>(value);
            const CFNumberType numberType = CFNumberGetType(number);
            if (numberType == kCFNumberFloat32Type) {
                float f = 0;
                CFNumberGetValue(number, kCFNumberFloat32Type, &f);
                m_out += static_cast<char>(kReal | 2);
                appendBigEndian(std::bit_cast<std::uint32_t>(f), 4);
            } else if (numberType == kCFNumberFloat64Type) {
                double d = 0;
                CFNumberGetValue(number, kCFNumberFloat64Type, &d);
                m_out += static_cast<char>(kReal | 3);
                appendBigEndian(std::bit_cast<std::uint64_t>(d), 8);
            } else if (numberType == kCFNumberUInt64Type) {
                std::uint64_t u = 0;
                CFNumberGetValue(number, kCFNumberUInt64Type, &u);
                // Past the signed range: sixteen bytes, the upper eight zero.
                m_out += static_cast<char>(kInteger | 4);
                appendBigEndian(0, 8);
                appendBigEndian(u, 8);
            } else {
                std::int64_t v = 0;
                CFNumberGetValue(number, kCFNumberSInt64Type, &v);
                // Shorter integers are read as unsigned, so a negative number needs the full eight
                // bytes: -1 in a single byte would come back as 255. From 0 to 4294967295 the
                // shortest width serves.
                if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
                    m_out += static_cast<char>(kInteger | 3);
                    appendBigEndian(static_cast<std::uint64_t>(v), 8);
                } else {
                    appendInteger(static_cast<std::uint64_t>(v));
                }
            }
        } else if (type == m_types.boolean) {
            m_out += static_cast<char>(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? kTrue : kFalse);
        } else if (type == m_types.data) {
            auto data = static_cast<CFDataRef>(value);
            const auto size = static_cast<std::size_t>(CFDataGetLength(data));
            appendMarker(kData, size);
            m_out.append(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), size);
        } else if (type == m_types.date) {
            m_out += static_cast<char>(kDate);
            appendBigEndian(
                std::bit_cast<std::uint64_t>(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value))), 8);
        } else {
            const bool dictionary = type == m_types.dictionary;
            // The marker gives the number of entries, half the number of references. A dictionary
            // of three entries is 0xD3 followed by six references, first the keys and then the
            // values in the same order.
            appendMarker(dictionary ? kDictionary : kArray, dictionary ? object.count / 2 : object.count);
            for (std::size_t i = 0; i < object.count; ++i)
                appendBigEndian(m_refs[object.first + i], m_refSize);
        }
    }

    const detail::ValueTypes m_types {};
    std::vector<Object> m_objects;
    // The runs of all collections one after another, each found through its object's first and
    // count.
    std::vector<std::size_t> m_refs;
    // A deque, because adding to its end leaves the earlier strings in place. The views in
    // m_strings and in the objects point into them, and a vector would move short strings when it
    // grows.
    std::deque<std::string> m_texts;
    std::vector<UniChar> m_units;
    std::unordered_map<std::string_view, std::size_t> m_strings;
    // The keys are views of the data objects' own bytes, so nothing is copied for the comparison.
    std::unordered_map<std::string_view, std::size_t> m_data;
    std::unordered_map<ScalarKey, std::size_t, ScalarHash> m_scalars;
    // Addresses identify values only while these stay alive, which the caller's property list
    // ensures.
    std::unordered_map<CFTypeRef, std::size_t> m_seen;
    unsigned m_refSize = 1;
    std::string m_out;
};

} // namespace

namespace detail {

CFTypeRef readBinary(std::string_view bytes, const ReadOptions& options, Diagnostic* error)
{
    // fail does not replace a reason that is already there, so one left from an earlier parse has
    // to be cleared first.
    if (error)
        *error = {};
    BinaryReader reader(bytes, options, error);
    return reader.read();
}

} // namespace detail

std::optional<std::string> writeBinary(CFTypeRef propertyList)
{
    BinaryWriter writer;
    return writer.write(propertyList);
}

} // namespace plist
