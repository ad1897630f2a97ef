#include "platform/plist/CFPropertyList.h"

#include "platform/cf/CFArray.h"
#include "platform/cf/CFDate.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFRef.h"
#include "platform/plist/Base64.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace plist {

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                     "<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "</plist>\n";
constexpr std::size_t kBase64LineLength = 76;

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// ---------------------------------------------------------------------------------------
// Writer

// Append-only text whose appends of short literals compile to plain stores; the writer
// makes millions of them.
class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() { std::free(m_data); }

    char* grow(std::size_t n)
    {
        if (m_size + n > m_capacity)
            expand(n);
        char* at = m_data + m_size;
        m_size += n;
        return at;
    }
    void append(const char* text, std::size_t n)
    {
        if (n)
            std::memcpy(grow(n), text, n);
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    template <std::size_t N> void literal(const char (&text)[N]) { std::memcpy(grow(N - 1), text, N - 1); }
    void fill(std::size_t n, char c)
    {
        if (n)
            std::memset(grow(n), c, n);
    }
    std::string take() const { return std::string(m_data, m_size); }
    std::string_view view() const { return { m_data, m_size }; }
    std::size_t size() const { return m_size; }
    void clear() { m_size = 0; }
    void truncate(std::size_t size) { m_size = std::min(m_size, size); }

private:
    // realloc rather than a string: growing a large block moves no bytes, and nothing is
    // zero-filled first.
    void expand(std::size_t n)
    {
        const std::size_t capacity = std::max(m_capacity * 2, m_size + n + 65536);
        char* data = static_cast<char*>(std::realloc(m_data, capacity));
        if (!data)
            throw std::bad_alloc();
        m_data = data;
        m_capacity = capacity;
    }

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

class Writer {
public:
    explicit Writer(const XMLSink* sink = nullptr)
        : m_sink(sink)
    {
    }

    bool write(CFTypeRef root)
    {
        m_frames.reserve(kMaxDepth);
        m_out.append(kHeader);
        if (!writeValue(root))
            return false;
        m_out.append(kFooter);
        return !m_sink || flush();
    }

    std::string take() { return m_out.take(); }

private:
    struct Frame {
        CFTypeRef container;
        bool isDictionary;
        std::size_t next = 0;
        std::size_t count = 0;
        std::vector<const void*> values;
        // Each entry's text up to its value (indent, escaped key, indent), in the order the
        // entries are written: keyEnds[i] is where entry i's text ends in keyText.
        std::string keyText;
        std::vector<std::size_t> keyEnds;
        std::vector<std::string> ownedKeys;
        // The key objects the keys were taken from, in the dictionary's own order, and the
        // sorted order of their entries: dictionaries of one shape (records, archives with
        // interned keys) follow one another, and then the sort is done once.
        std::vector<const void*> shapeKeys;
        std::vector<std::uint32_t> shapeOrder;
    };

    void indent(std::size_t depth) { m_out.fill(depth, '\t'); }

    static std::optional<std::string_view> utf8View(CFStringRef string, std::string& storage)
    {
        if (auto own = CFStringGetUTF8View(string))
            return own;
        auto text = CFStringCopyUTF8(string);
        if (!text)
            return std::nullopt;
        storage = std::move(*text);
        return std::string_view(storage);
    }

    static constexpr std::array<bool, 256> kNeedsEscape = [] {
        std::array<bool, 256> table {};
        for (int c = 0; c < 0x20; ++c)
            table[c] = c != '\t' && c != '\n';
        table['&'] = table['<'] = table['>'] = true;
        return table;
    }();

    void appendEscaped(std::string_view text)
    {
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!kNeedsEscape[c])
                continue;
            const char* replacement = nullptr;
            char numeric[8];
            switch (c) {
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            default:
                // A raw carriage return would come back as a line feed, and other control
                // characters are not XML text: write them as character references.
                if (c < 0x20 && c != '\t' && c != '\n') {
                    std::snprintf(numeric, sizeof numeric, "&#%u;", c);
                    replacement = numeric;
                }
                break;
            }
            if (replacement) {
                m_out.append(text.data() + start, i - start);
                m_out.append(std::string_view(replacement));
                start = i + 1;
            }
        }
        m_out.append(text.data() + start, text.size() - start);
    }

    bool writeString(CFStringRef string)
    {
        std::string storage;
        auto text = utf8View(string, storage);
        if (!text)
            return false;
        m_out.literal("<string>");
        appendEscaped(*text);
        m_out.literal("</string>\n");
        return true;
    }

    // Writes the element straight into the output: room for the longest form is taken,
    // and what the digits did not use is given back.
    void writeNumber(CFNumberRef number)
    {
        constexpr std::size_t kRoom = 64;
        const CFNumberType type = CFNumberGetType(number);
        const bool real = type == kCFNumberFloat32Type || type == kCFNumberFloat64Type;
        const std::size_t mark = m_out.size();
        char* const start = m_out.grow(kRoom);
        char* const limit = start + kRoom;
        char* at = start;
        if (!real) {
            std::memcpy(at, "<integer>", 9);
            at += 9;
            if (type == kCFNumberUInt64Type) {
                std::uint64_t u = 0;
                CFNumberGetValue(number, kCFNumberUInt64Type, &u);
                at = std::to_chars(at, limit, u).ptr;
            } else {
                std::int64_t v = 0;
                CFNumberGetValue(number, kCFNumberSInt64Type, &v);
                at = std::to_chars(at, limit, v).ptr;
            }
            std::memcpy(at, "</integer>\n", 11);
            at += 11;
        } else {
            std::memcpy(at, "<real>", 6);
            at += 6;
            double d = 0;
            CFNumberGetValue(number, kCFNumberFloat64Type, &d);
            if (std::isnan(d)) {
                std::memcpy(at, "nan", 3);
                at += 3;
            } else if (type == kCFNumberFloat32Type) {
                at = std::to_chars(at, limit, static_cast<float>(d)).ptr;
            } else {
                at = std::to_chars(at, limit, d).ptr;
            }
            std::memcpy(at, "</real>\n", 8);
            at += 8;
        }
        m_out.truncate(mark + static_cast<std::size_t>(at - start));
    }

    bool writeDate(CFDateRef date)
    {
        auto text = formatDate(CFDateGetAbsoluteTime(date));
        if (!text)
            return false;
        m_out.literal("<date>");
        m_out.append(*text);
        m_out.literal("</date>\n");
        return true;
    }

    void writeData(CFDataRef data, std::size_t depth)
    {
        const auto size = static_cast<std::size_t>(CFDataGetLength(data));
        m_out.literal("<data>\n");
        const std::string tabs(depth, '\t');
        writeBase64Lines(m_out.grow(base64LinesSize(size, kBase64LineLength, depth)), CFDataGetBytePtr(data),
            size, kBase64LineLength, tabs);
        indent(depth);
        m_out.literal("</data>\n");
    }

    // Writes a leaf, or opens a collection and pushes its frame.
    bool writeElement(CFTypeRef value, std::size_t depth)
    {
        if (!value)
            return false;
        const CFTypeID type = CFGetTypeID(value);
        if (type == m_stringType)
            return writeString(static_cast<CFStringRef>(value));
        if (type == m_numberType) {
            writeNumber(static_cast<CFNumberRef>(value));
            return true;
        }
        if (type == m_dictionaryType)
            return openDictionary(static_cast<CFDictionaryRef>(value));
        if (type == m_arrayType)
            return openArray(static_cast<CFArrayRef>(value));
        if (type == m_booleanType) {
            if (CFBooleanGetValue(static_cast<CFBooleanRef>(value)))
                m_out.literal("<true/>\n");
            else
                m_out.literal("<false/>\n");
            return true;
        }
        if (type == m_dataType) {
            writeData(static_cast<CFDataRef>(value), depth);
            return true;
        }
        if (type == m_dateType)
            return writeDate(static_cast<CFDateRef>(value));
        return false;
    }

    Frame& pushFrame(CFTypeRef container, bool isDictionary, std::size_t count)
    {
        if (m_depth == m_frames.size())
            m_frames.emplace_back();
        Frame& frame = m_frames[m_depth++];
        frame.container = container;
        frame.isDictionary = isDictionary;
        frame.next = 0;
        frame.count = count;
        frame.values.resize(count);
        return frame;
    }

    bool openArray(CFArrayRef array)
    {
        const auto count = static_cast<std::size_t>(CFArrayGetCount(array));
        if (count == 0) {
            m_out.literal("<array/>\n");
            return true;
        }
        if (m_depth >= static_cast<std::size_t>(kMaxDepth))
            return false;
        m_out.literal("<array>\n");
        Frame& frame = pushFrame(array, false, count);
        CFArrayGetValues(array, CFRangeMake(0, static_cast<CFIndex>(count)), frame.values.data());
        return true;
    }

    bool openDictionary(CFDictionaryRef dictionary)
    {
        const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
        if (count == 0) {
            m_out.literal("<dict/>\n");
            return true;
        }
        if (m_depth >= static_cast<std::size_t>(kMaxDepth))
            return false;
        m_out.literal("<dict>\n");
        Frame& frame = pushFrame(dictionary, true, count);
        m_keys.resize(count);
        m_values.resize(count);
        CFDictionaryGetKeysAndValues(dictionary, m_keys.data(), m_values.data());
        if (frame.shapeKeys != m_keys && !sortKeys(frame))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            frame.values[i] = m_values[frame.shapeOrder[i]];
            if (i < kPrefetched)
                __builtin_prefetch(frame.values[i]);
        }
        return true;
    }

    // Takes the UTF-8 text of m_keys and their sorted order into the frame.
    bool sortKeys(Frame& frame)
    {
        const std::size_t count = m_keys.size();
        frame.shapeKeys.clear();
        frame.ownedKeys.clear();
        frame.ownedKeys.resize(count);
        m_views.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (!m_keys[i] || CFGetTypeID(m_keys[i]) != m_stringType)
                return false;
            auto view = utf8View(static_cast<CFStringRef>(m_keys[i]), frame.ownedKeys[i]);
            if (!view)
                return false;
            m_views[i] = *view;
        }
        auto& order = frame.shapeOrder;
        order.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return m_views[a] < m_views[b]; });
        // Rendered once per shape through the output buffer, then taken back out of it.
        const std::size_t depth = m_depth;
        const std::size_t mark = m_out.size();
        frame.keyEnds.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            indent(depth);
            m_out.literal("<key>");
            appendEscaped(m_views[order[i]]);
            m_out.literal("</key>\n");
            indent(depth);
            frame.keyEnds[i] = m_out.size() - mark;
        }
        frame.keyText.assign(m_out.view().substr(mark));
        m_out.truncate(mark);
        frame.shapeKeys = m_keys;
        return true;
    }

    bool writeValue(CFTypeRef root)
    {
        if (!writeElement(root, 0))
            return false;
        while (m_depth > 0) {
            if (m_sink && m_out.size() >= kChunk && !flush())
                return false;
            Frame& frame = m_frames[m_depth - 1];
            if (frame.next == frame.count) {
                --m_depth;
                indent(m_depth);
                if (frame.isDictionary)
                    m_out.literal("</dict>\n");
                else
                    m_out.literal("</array>\n");
                continue;
            }
            const std::size_t i = frame.next++;
            const std::size_t depth = m_depth;
            // The values are scattered over the heap and each is first touched here: ask
            // for one a few places ahead while this one is written.
            if (i + 2 < frame.count)
                __builtin_prefetch(frame.values[i + 2]);
            if (frame.isDictionary) {
                const std::size_t begin = i ? frame.keyEnds[i - 1] : 0;
                m_out.append(frame.keyText.data() + begin, frame.keyEnds[i] - begin);
            } else {
                indent(depth);
            }
            // frame may move when writeElement pushes; it is not used after this call.
            if (!writeElement(frame.values[i], depth))
                return false;
        }
        return true;
    }

    const CFTypeID m_stringType = CFStringGetTypeID();
    const CFTypeID m_numberType = CFNumberGetTypeID();
    const CFTypeID m_booleanType = CFBooleanGetTypeID();
    const CFTypeID m_dataType = CFDataGetTypeID();
    const CFTypeID m_dateType = CFDateGetTypeID();
    const CFTypeID m_arrayType = CFArrayGetTypeID();
    const CFTypeID m_dictionaryType = CFDictionaryGetTypeID();
    // Hands the text so far to the sink, so a large value never sits in memory whole.
    bool flush()
    {
        const bool ok = (*m_sink)(m_out.view());
        m_out.clear();
        return ok;
    }

    static constexpr std::size_t kChunk = 1 << 20;
    // How many values of a newly opened dictionary to ask for at once (a record's worth).
    static constexpr std::size_t kPrefetched = 16;
    const XMLSink* m_sink;
    OutputBuffer m_out;
    std::vector<Frame> m_frames;
    std::size_t m_depth = 0;
    // Scratch space for sorting one dictionary's entries.
    std::vector<const void*> m_keys;
    std::vector<const void*> m_values;
    std::vector<std::string_view> m_views;
};

// ---------------------------------------------------------------------------------------
// Reader

enum class Kind { Dict, Array, Key, String, Integer, Real, True, False, Date, Data, Unknown };

// Whether name, from its second character on, is rest and then ends.
template <std::size_t N> bool restIs(const char* name, const char (&rest)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (name[i + 1] != rest[i])
            return false;
    return true;
}

// Element names are matched inline: this runs for every element of a file.
Kind kindOf(const char* name)
{
    switch (name[0]) {
    case 'a':
        if (restIs(name, "rray"))
            return Kind::Array;
        break;
    case 'd':
        if (restIs(name, "ict"))
            return Kind::Dict;
        if (restIs(name, "ata"))
            return Kind::Data;
        if (restIs(name, "ate"))
            return Kind::Date;
        break;
    case 'f':
        if (restIs(name, "alse"))
            return Kind::False;
        break;
    case 'i':
        if (restIs(name, "nteger"))
            return Kind::Integer;
        break;
    case 'k':
        if (restIs(name, "ey"))
            return Kind::Key;
        break;
    case 'r':
        if (restIs(name, "eal"))
            return Kind::Real;
        break;
    case 's':
        if (restIs(name, "tring"))
            return Kind::String;
        break;
    case 't':
        if (restIs(name, "rue"))
            return Kind::True;
        break;
    }
    return Kind::Unknown;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool allSpace(const char* s)
{
    for (; *s; ++s)
        if (!isSpace(*s))
            return false;
    return true;
}

void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The parser is told not to decode references, so that an undeclared entity cannot slip
// through as literal text: only the five predefined ones and character references pass.
bool appendUnescaped(std::string& out, std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.data() + i, text.size() - i);
            return true;
        }
        out.append(text.data() + i, amp - i);
        const std::size_t semi = text.find(';', amp);
        if (semi == std::string_view::npos || semi - amp > 12)
            return false;
        const std::string_view name = text.substr(amp + 1, semi - amp - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()
                || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            appendUtf8(out, cp);
        } else {
            return false;
        }
        i = semi + 1;
    }
    return true;
}

// A value handed out many times during one parse. The holder takes owners in batches, so
// handing out a reference is a plain decrement instead of an atomic operation on the value;
// it always keeps at least one owner, and gives up what it has left at the end.
struct SharedReference {
    static constexpr CFIndex kBatch = 256;

    // Takes over one reference to value.
    void hold(CFTypeRef held)
    {
        value = held;
        owned = 1;
    }
    CFTypeRef take()
    {
        if (owned == 1) {
            CFRetainMultiple(value, kBatch);
            owned += kBatch;
        }
        --owned;
        return value;
    }
    void drop()
    {
        if (value)
            CFReleaseMultiple(value, owned);
        value = nullptr;
        owned = 0;
    }

    CFTypeRef value = nullptr;
    CFIndex owned = 0;
};

// Strings already made during one parse, found by their UTF-8 text. Open addressing with
// stored hashes; the texts live in one arena. Bounded: past kMostEntries nothing is added.
class StringTable {
public:
    static constexpr std::size_t kMostEntries = 8192;

    StringTable() = default;
    StringTable(const StringTable&) = delete;
    StringTable& operator=(const StringTable&) = delete;
    ~StringTable()
    {
        for (Slot& slot : m_slots)
            slot.string.drop();
    }

    // A new reference to the string for text, or null.
    CFStringRef take(std::string_view text, std::size_t hash)
    {
        if (m_slots.empty())
            return nullptr;
        for (std::size_t i = hash & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[i];
            if (!slot.string.value)
                return nullptr;
            if (slot.hash == hash && std::string_view(m_arena).substr(slot.offset, slot.length) == text)
                return static_cast<CFStringRef>(slot.string.take());
        }
    }

    // Keeps its own reference to string.
    void add(std::string_view text, std::size_t hash, CFStringRef string)
    {
        if (m_count >= kMostEntries)
            return;
        if ((m_count + 1) * 2 > m_slots.size())
            rehash(m_slots.empty() ? 256 : m_slots.size() * 2);
        Slot slot { hash, static_cast<std::uint32_t>(m_arena.size()), static_cast<std::uint32_t>(text.size()),
            {} };
        slot.string.hold(CFRetain(string));
        m_arena.append(text);
        place(slot);
        ++m_count;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        SharedReference string;
    };

    void place(const Slot& slot)
    {
        std::size_t i = slot.hash & (m_slots.size() - 1);
        while (m_slots[i].string.value)
            i = (i + 1) & (m_slots.size() - 1);
        m_slots[i] = slot;
    }

    void rehash(std::size_t size)
    {
        std::vector<Slot> old(size);
        old.swap(m_slots);
        for (const Slot& slot : old)
            if (slot.string.value)
                place(slot);
    }

    std::vector<Slot> m_slots;
    std::string m_arena;
    std::size_t m_count = 0;
};

class Reader {
public:
    Reader(CFOptionFlags mutability, std::string* error)
        : m_mutability(mutability)
        , m_error(error)
    {
        // Frames are referenced across pushes, so their storage must not move.
        m_frames.reserve(kMaxDepth);
    }

    ~Reader()
    {
        for (std::size_t i = 0; i < m_depth; ++i)
            m_frames[i].clear();
        for (SharedReference& number : m_numbers)
            number.drop();
    }

    CFTypeRef read(pugi::xml_document& document)
    {
        pugi::xml_node plist;
        for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
            if (node.type() == pugi::node_doctype) {
                if (std::strstr(node.value(), "ENTITY"))
                    return fail("DOCTYPE declares entities");
            } else if (node.type() == pugi::node_element) {
                if (plist)
                    return fail("more than one root element");
                plist = node;
            } else if (!isIgnorable(node)) {
                return fail("text outside the root element");
            }
        }
        if (!plist || std::strcmp(plist.name(), "plist") != 0)
            return fail("root element is not plist");
        pugi::xml_node value;
        for (pugi::xml_node node = plist.first_child(); node; node = node.next_sibling()) {
            if (node.type() == pugi::node_element) {
                if (value)
                    return fail("plist holds more than one value");
                value = node;
            } else if (!isIgnorable(node)) {
                return fail("text outside a value");
            }
        }
        if (!value)
            return fail("plist holds no value");
        return readTree(value);
    }

private:
    struct Frame {
        pugi::xml_node next;
        bool isDictionary = false;
        std::vector<const void*> keys;
        std::vector<const void*> values;
        CFStringRef pendingKey = nullptr;

        void clear()
        {
            for (const void* k : keys)
                CFRelease(k);
            for (const void* v : values)
                CFRelease(v);
            if (pendingKey)
                CFRelease(pendingKey);
            keys.clear();
            values.clear();
            pendingKey = nullptr;
        }
    };

    std::nullptr_t fail(const char* reason)
    {
        if (m_error && m_error->empty())
            *m_error = reason;
        return nullptr;
    }

    static bool isIgnorable(pugi::xml_node node)
    {
        return node.type() == pugi::node_pcdata && allSpace(node.value());
    }

    // The text of a leaf element, references decoded; false when the element holds elements.
    bool textOf(pugi::xml_node element, std::string_view& text)
    {
        pugi::xml_node child = element.first_child();
        if (!child) {
            text = {};
            return true;
        }
        if (!child.next_sibling()) {
            if (child.type() == pugi::node_cdata) {
                text = child.value();
                return true;
            }
            if (child.type() != pugi::node_pcdata)
                return fail("element inside a leaf value"), false;
            text = child.value();
            if (text.find('&') == std::string_view::npos)
                return true;
        }
        m_text.clear();
        for (; child; child = child.next_sibling()) {
            if (child.type() == pugi::node_cdata)
                m_text += child.value();
            else if (child.type() == pugi::node_pcdata) {
                if (!appendUnescaped(m_text, child.value()))
                    return fail("unknown or malformed entity reference"), false;
            } else
                return fail("element inside a leaf value"), false;
        }
        text = m_text;
        return true;
    }

    // Keys, and short strings, repeat throughout a file: one immutable string serves every
    // occurrence, which saves most of the reader's allocations. The table is bounded.
    CFStringRef sharedString(std::string_view text)
    {
        constexpr std::size_t kLongestShared = 64;
        if (text.size() > kLongestShared)
            return makeString(text, false);
        const std::size_t hash = std::hash<std::string_view>()(text);
        if (CFStringRef found = m_strings.take(text, hash))
            return found;
        CFStringRef s = makeString(text, false);
        if (s)
            m_strings.add(text, hash, s);
        return s;
    }

    CFStringRef makeString(std::string_view text, bool mutableLeaf)
    {
        CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
            static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
        if (!s)
            return fail("text is not UTF-8");
        if (mutableLeaf) {
            CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, s);
            CFRelease(s);
            return m;
        }
        return s;
    }

    CFTypeRef makeInteger(std::string_view text)
    {
        text = trim(text);
        bool negative = false;
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
            negative = text[0] == '-';
            text.remove_prefix(1);
        }
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
        if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
            return fail("bad integer");
        constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
        if (negative) {
            if (magnitude > kMaxPositive + 1)
                return fail("integer out of range");
            std::int64_t v = magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude);
            if (v >= std::numeric_limits<std::int32_t>::min())
                return makeSmallInteger(static_cast<std::int32_t>(v));
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        if (magnitude > kMaxPositive)
            return CFNumberCreate(nullptr, kCFNumberUInt64Type, &magnitude);
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return makeSmallInteger(static_cast<std::int32_t>(magnitude));
        auto v = static_cast<std::int64_t>(magnitude);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }

    // Small integers recur (counts, flags, coordinates); numbers are immutable, so each
    // value in the shared range is made once per parse.
    CFNumberRef makeSmallInteger(std::int32_t v)
    {
        constexpr std::int32_t kLowest = -256;
        constexpr std::int32_t kEnd = 4096;
        if (v < kLowest || v >= kEnd)
            return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
        if (m_numbers.empty())
            m_numbers.resize(kEnd - kLowest);
        SharedReference& slot = m_numbers[static_cast<std::size_t>(v - kLowest)];
        if (!slot.value)
            slot.hold(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
        return static_cast<CFNumberRef>(slot.take());
    }

    CFTypeRef makeReal(std::string_view text)
    {
        text = trim(text);
        if (!text.empty() && text[0] == '+')
            text.remove_prefix(1);
        double d = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (text.empty() || r.ptr != text.data() + text.size())
            return fail("bad real");
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars leaves the value alone when it overflows or underflows.
            const std::size_t e = text.find_first_of("eE");
            const bool underflow = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
            const bool negative = text[0] == '-';
            d = underflow ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
        } else if (r.ec != std::errc()) {
            return fail("bad real");
        }
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }

    static bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out)
    {
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            out = out * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return true;
    }

    CFTypeRef makeDate(std::string_view text)
    {
        text = trim(text);
        unsigned y, mo, d, h, mi, s;
        if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
            || text[16] != ':' || text[19] != 'Z' || !digits(text, 0, 4, y) || !digits(text, 5, 2, mo)
            || !digits(text, 8, 2, d) || !digits(text, 11, 2, h) || !digits(text, 14, 2, mi)
            || !digits(text, 17, 2, s))
            return fail("bad date");
        static constexpr unsigned kMonthDays[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23
            || mi > 59 || s > 60)
            return fail("bad date");
        const double since1970
            = static_cast<double>(daysFromCivil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
        return CFDateCreate(nullptr, since1970 - kCFAbsoluteTimeIntervalSince1970);
    }

    CFTypeRef makeData(std::string_view text, bool mutableLeaf)
    {
        if (!decodeBase64(text, m_bytes))
            return fail("bad base64 data");
        const auto size = static_cast<CFIndex>(m_bytes.size());
        if (mutableLeaf) {
            CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
            CFDataAppendBytes(data, m_bytes.data(), size);
            return data;
        }
        return CFDataCreate(nullptr, m_bytes.data(), size);
    }

    static bool isEmpty(pugi::xml_node element)
    {
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
            if (!isIgnorable(child))
                return false;
        return true;
    }

    // A leaf's value (owned), or null after fail().
    CFTypeRef readLeaf(pugi::xml_node element, Kind kind)
    {
        const bool mutableLeaf = m_mutability == kCFPropertyListMutableContainersAndLeaves;
        if (kind == Kind::True || kind == Kind::False) {
            if (!isEmpty(element))
                return fail("true or false with content");
            return kind == Kind::True ? kCFBooleanTrue : kCFBooleanFalse;
        }
        std::string_view text;
        if (!textOf(element, text))
            return nullptr;
        switch (kind) {
        case Kind::String:
            return mutableLeaf ? makeString(text, true) : sharedString(text);
        case Kind::Integer:
            return makeInteger(text);
        case Kind::Real:
            return makeReal(text);
        case Kind::Date:
            return makeDate(text);
        case Kind::Data:
            return makeData(text, mutableLeaf);
        default:
            return fail("unknown element");
        }
    }

    bool push(pugi::xml_node element, bool isDictionary)
    {
        if (m_depth >= static_cast<std::size_t>(kMaxDepth))
            return fail("nesting too deep"), false;
        if (m_depth == m_frames.size())
            m_frames.emplace_back();
        Frame& frame = m_frames[m_depth++];
        frame.next = element.first_child();
        frame.isDictionary = isDictionary;
        return true;
    }

    CFTypeRef finish(Frame& frame)
    {
        const auto count = static_cast<CFIndex>(frame.values.size());
        const CFMutability mutability
            = m_mutability == kCFPropertyListImmutable ? CFMutability::Immutable : CFMutability::Mutable;
        // The collection takes over the frame's references.
        CFTypeRef result = frame.isDictionary
            ? CFTypeRef(CFDictionaryCreateAdopting(frame.keys.data(), frame.values.data(), count, mutability))
            : CFTypeRef(CFArrayCreateAdopting(frame.values.data(), count, mutability));
        if (result) {
            frame.keys.clear();
            frame.values.clear();
        }
        frame.clear();
        return result;
    }

    // Hands a finished value to the open collection; takes over its reference.
    bool deliver(CFTypeRef value)
    {
        Frame& frame = m_frames[m_depth - 1];
        if (frame.isDictionary) {
            frame.keys.push_back(frame.pendingKey);
            frame.pendingKey = nullptr;
        }
        frame.values.push_back(value);
        return true;
    }

    // Starts one value element: a leaf is made and delivered (or returned, at the root);
    // a collection pushes a frame.
    bool start(pugi::xml_node element, Kind kind, CFTypeRef& rootValue)
    {
        CFTypeRef value = nullptr;
        if (kind == Kind::Dict || kind == Kind::Array)
            return push(element, kind == Kind::Dict);
        if (kind == Kind::Key)
            return fail("key outside a dictionary"), false;
        if (kind == Kind::Unknown)
            return fail("unknown element"), false;
        value = readLeaf(element, kind);
        if (!value)
            return false;
        if (m_depth == 0)
            rootValue = value;
        else
            deliver(value);
        return true;
    }

    CFTypeRef readTree(pugi::xml_node root)
    {
        CFTypeRef rootValue = nullptr;
        if (!start(root, kindOf(root.name()), rootValue))
            return nullptr;
        while (m_depth > 0) {
            Frame& frame = m_frames[m_depth - 1];
            pugi::xml_node node = frame.next;
            if (!node) {
                if (frame.pendingKey)
                    return fail("key without a value");
                CFTypeRef done = finish(frame);
                --m_depth;
                if (!done)
                    return fail("collection could not be made");
                if (m_depth == 0)
                    return done;
                deliver(done);
                continue;
            }
            frame.next = node.next_sibling();
            if (node.type() != pugi::node_element) {
                if (isIgnorable(node))
                    continue;
                return fail("text inside a collection");
            }
            const Kind kind = kindOf(node.name());
            if (frame.isDictionary && !frame.pendingKey) {
                if (kind != Kind::Key)
                    return fail("value without a key");
                std::string_view text;
                if (!textOf(node, text))
                    return nullptr;
                frame.pendingKey = sharedString(text);
                if (!frame.pendingKey)
                    return nullptr;
                continue;
            }
            if (frame.isDictionary && kind == Kind::Key)
                return fail("key without a value");
            if (!start(node, kind, rootValue))
                return nullptr;
        }
        return rootValue;
    }

    CFOptionFlags m_mutability;
    std::string* m_error;
    StringTable m_strings;
    std::vector<SharedReference> m_numbers;
    std::vector<std::uint8_t> m_bytes;
    std::vector<Frame> m_frames;
    std::size_t m_depth = 0;
    std::string m_text;
};

constexpr unsigned kParseOptions = (pugi::parse_minimal | pugi::parse_cdata | pugi::parse_eol
    | pugi::parse_doctype | pugi::parse_ws_pcdata_single);

std::string describeParseError(const pugi::xml_parse_result& result)
{
    return std::string("malformed XML: ") + result.description() + " at offset "
        + std::to_string(result.offset);
}

} // namespace

std::optional<std::string> formatDate(double absoluteTime)
{
    const double t = std::floor(absoluteTime + kCFAbsoluteTimeIntervalSince1970);
    constexpr double kFirst = -62167219200.0; // 0000-01-01
    constexpr double kEnd = 253402300800.0; // 10000-01-01
    if (!(t >= kFirst && t < kEnd))
        return std::nullopt;
    const auto seconds = static_cast<std::int64_t>(t);
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buffer[32];
    int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
        static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600),
        static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> writeXML(CFTypeRef propertyList)
{
    Writer writer;
    if (!writer.write(propertyList))
        return std::nullopt;
    return writer.take();
}

bool writeXML(CFTypeRef propertyList, const XMLSink& sink)
{
    Writer writer(&sink);
    return writer.write(propertyList);
}

CFTypeRef parseXMLInPlace(char* bytes, std::size_t size, CFOptionFlags mutabilityOption, std::string* error)
{
    if (error)
        error->clear();
    pugi::xml_document document;
    pugi::xml_parse_result result
        = document.load_buffer_inplace(bytes, size, kParseOptions, pugi::encoding_auto);
    if (!result) {
        if (error)
            *error = describeParseError(result);
        return nullptr;
    }
    Reader reader(mutabilityOption, error);
    return reader.read(document);
}

CFTypeRef parseXML(std::string_view bytes, CFOptionFlags mutabilityOption, std::string* error)
{
    std::string copy(bytes);
    return parseXMLInPlace(copy.data(), copy.size(), mutabilityOption, error);
}

} // namespace plist

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFTypeRef propertyList)
{
    auto xml = plist::writeXML(propertyList);
    if (!xml)
        return nullptr;
    return CFDataCreate(
        nullptr, reinterpret_cast<const UInt8*>(xml->data()), static_cast<CFIndex>(xml->size()));
}

CFTypeRef CFPropertyListCreateFromXMLData(
    CFAllocatorRef, CFDataRef xmlData, CFOptionFlags mutabilityOption, CFStringRef* errorString)
{
    if (errorString)
        *errorString = nullptr;
    std::string error;
    CFTypeRef value = nullptr;
    if (!xmlData)
        error = "no data";
    else
        value = plist::parseXML(std::string_view(reinterpret_cast<const char*>(CFDataGetBytePtr(xmlData)),
                                    static_cast<std::size_t>(CFDataGetLength(xmlData))),
            mutabilityOption, &error);
    if (!value && errorString)
        *errorString = CFStringCreateWithUTF8(error);
    return value;
}
