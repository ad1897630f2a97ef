#include "platform/plist/CFPropertyList.h"

#include "platform/cf/CFArray.h"
#include "platform/cf/CFDate.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/plist/Base64.h"
#include "platform/plist/PlistFormats.h"
#include "platform/plist/PlistScalars.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        table[0xEF] = true; // the lead byte of U+FFFE and U+FFFF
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
            case 0xEF:
                // U+FFFE and U+FFFF are not XML text either.
                if (i + 2 < text.size() && text[i + 1] == '\xBF'
                    && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                    replacement = text[i + 2] == '\xBE' ? "&#65534;" : "&#65535;";
                    m_out.append(text.data() + start, i - start);
                    m_out.append(std::string_view(replacement));
                    start = i + 3;
                    i += 2;
                }
                continue;
            default:
                // A raw carriage return would come back as a line feed, and other control
                // characters are not XML text: write them as character references, which
                // our reader takes back although XML 1.0 has no place for them.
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
            at = scalars::writeReal(at, d, type == kCFNumberFloat32Type);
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
        if (type == m_types.string)
            return writeString(static_cast<CFStringRef>(value));
        if (type == m_types.number) {
            writeNumber(static_cast<CFNumberRef>(value));
            return true;
        }
        if (type == m_types.dictionary)
            return openDictionary(static_cast<CFDictionaryRef>(value));
        if (type == m_types.array)
            return openArray(static_cast<CFArrayRef>(value));
        if (type == m_types.boolean) {
            if (CFBooleanGetValue(static_cast<CFBooleanRef>(value)))
                m_out.literal("<true/>\n");
            else
                m_out.literal("<false/>\n");
            return true;
        }
        if (type == m_types.data) {
            writeData(static_cast<CFDataRef>(value), depth);
            return true;
        }
        if (type == m_types.date)
            return writeDate(static_cast<CFDateRef>(value));
        return false;
    }

    Frame& pushFrame(bool isDictionary, std::size_t count)
    {
        if (m_depth == m_frames.size())
            m_frames.emplace_back();
        Frame& frame = m_frames[m_depth++];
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
        Frame& frame = pushFrame(false, count);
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
        Frame& frame = pushFrame(true, count);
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
            if (!m_keys[i] || CFGetTypeID(m_keys[i]) != m_types.string)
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

    const detail::ValueTypes m_types {};
    // Hands the text so far to the sink, so a large value never sits in memory whole.
    bool flush()
    {
        const bool ok = (*m_sink)(m_out.view());
        m_out.clear();
        return ok;
    }

    static constexpr std::size_t kChunk = 256 << 10;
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

} // namespace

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

} // namespace plist
