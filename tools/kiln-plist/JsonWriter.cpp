/*
 * Walks a property-list value recursively and builds its JSON text in one string, handed over only
 * when the whole walk succeeds. toJson starts at depth 0; write picks a branch by CF type and
 * comes back to itself through writeArray and writeDictionary. A false return means refusal: the
 * reason is recorded where it arose, and the containers add their steps of the path as the calls
 * return. toJson then joins reason and path into one error. A writer serves a single walk, since
 * nothing clears its path.
 */
#include "tools/kiln-plist/JsonWriter.h"

#include "platform/cf/CF.h"
#include "platform/plist/Base64.h"
#include "platform/plist/CFPropertyList.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kilnplist {

namespace {

class JsonWriter {
public:
    explicit JsonWriter(NonFinite nonFinite)
        : m_nonFinite(nonFinite)
    {
    }

    // Text appended before a refusal stays in m_out, so take is for a walk that returned true.
    bool write(CFTypeRef value, int depth)
    {
        // Array elements and dictionary values arrive here unchecked, so this must come before
        // CFGetTypeID, which needs a real object.
        if (!value)
            return refuse("a value that is no property-list type");
        // Bounds the recursion: each container adds one level, and a value exactly at kMaxDepth is
        // still written.
        if (depth > plist::kMaxDepth)
            return refuse("nesting too deep");
        const CFTypeID type = CFGetTypeID(value);
        if (type == CFStringGetTypeID()) {
            auto text = CFStringCopyUTF8(static_cast<CFStringRef>(value));
            if (!text)
                return refuse("a string with no UTF-8 form");
            appendString(*text);
        } else if (type == CFNumberGetTypeID()) {
            return appendNumber(static_cast<CFNumberRef>(value));
        } else if (type == CFBooleanGetTypeID()) {
            m_out += CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
        } else if (type == CFDataGetTypeID()) {
            auto data = static_cast<CFDataRef>(value);
            std::string encoded;
            const auto size = static_cast<std::size_t>(CFDataGetLength(data));
            // The width passed is at least the full encoded length, so the text stays on one line;
            // a JSON string cannot hold a raw line end. For 4 bytes it is 4 / 3 * 4 + 4 = 8, just
            // the 8 characters needed.
            plist::appendBase64Lines(encoded, CFDataGetBytePtr(data), size, size / 3 * 4 + 4, "");
            if (!encoded.empty())
                encoded.pop_back();
            m_out += "{\"data\": \"";
            m_out += encoded;
            m_out += "\"}";
        } else if (type == CFDateGetTypeID()) {
            auto text = plist::formatDate(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)));
            if (!text)
                return refuse("a date outside the years 0000 to 9999");
            appendString(*text);
        } else if (type == CFArrayGetTypeID()) {
            return writeArray(static_cast<CFArrayRef>(value), depth);
        } else if (type == CFDictionaryGetTypeID()) {
            return writeDictionary(static_cast<CFDictionaryRef>(value), depth);
        } else {
            return refuse("a value that is no property-list type");
        }
        return true;
    }

    std::string take() { return std::move(m_out); }
    std::string problem() const { return m_problem; }
    // The path from the root to the value refused, built as the writer backs out of it.
    std::string where() const { return m_where; }
    std::string nonFiniteFound() const { return m_nonFiniteFound; }

private:
    // Returns false in every case, so a caller can record and return in one statement. nonFinite
    // is given only for a refused real, and toJson mentions the option only when it is set.
    bool refuse(std::string problem, const char* nonFinite = nullptr)
    {
        m_problem = std::move(problem);
        m_nonFiniteFound = nonFinite ? nonFinite : "";
        return false;
    }

    // One step of the path in JSON pointer form: "~" and "/" escaped.
    void backOutOf(std::string_view step)
    {
        std::string escaped = "/";
        for (char c : step)
            escaped += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
        // Steps arrive innermost first, so each goes in front. For element 2 of the array under
        // the key "a/b", "/2" is added first and then "/a~1b", giving "/a~1b/2".
        m_where.insert(0, escaped);
    }

    void newline(int depth)
    {
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void appendString(std::string_view text)
    {
        m_out += '"';
        for (char ch : text) {
            // Bytes of multi-byte UTF-8 characters are 0x80 and above. As signed chars they would
            // be negative and be taken for control characters below; unsigned, they are copied
            // unchanged.
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\r':
                m_out += "\\r";
                break;
            case '\t':
                m_out += "\\t";
                break;
            case '\b':
                m_out += "\\b";
                break;
            case '\f':
                m_out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    m_out += escape;
                } else {
                    m_out += ch;
                }
            }
        }
        m_out += '"';
    }

    bool appendNumber(CFNumberRef number)
    {
        char buffer[64];
        if (!CFNumberIsFloatType(number)) {
            std::int64_t v = 0;
            std::uint64_t u = 0;
            // The signed read fails for a value beyond its range, such as 9223372036854775808,
            // which the unsigned read then takes.
            if (CFNumberGetValue(number, kCFNumberSInt64Type, &v))
                m_out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
            else if (CFNumberGetValue(number, kCFNumberUInt64Type, &u))
                m_out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, u).ptr);
            return true;
        }
        double d = 0;
        CFNumberGetValue(number, kCFNumberFloat64Type, &d);
        if (!std::isfinite(d)) {
            const char* name = std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
            if (m_nonFinite == NonFinite::Refuse)
                return refuse(std::string("the real ") + name, name);
            appendString(name);
            return true;
        }
        // The shortest text that reads back to the same value depends on the width: a 32-bit 0.1
        // gives "0.1" as a float but "0.10000000149011612" as a double.
        char* end = CFNumberGetType(number) == kCFNumberFloat32Type
            ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(d)).ptr
            : std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
        const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
        m_out += text;
        // to_chars writes 3.0 as "3", which would read as an integer, so it becomes "3.0"; "0.5"
        // and "1e+20" need nothing added.
        if (text.find_first_of(".e") == std::string_view::npos)
            m_out += ".0";
        return true;
    }

    bool writeArray(CFArrayRef array, int depth)
    {
        const CFIndex count = CFArrayGetCount(array);
        if (count == 0) {
            m_out += "[]";
            return true;
        }
        m_out += '[';
        for (CFIndex i = 0; i < count; ++i) {
            if (i)
                m_out += ',';
            newline(depth + 1);
            if (!write(CFArrayGetValueAtIndex(array, i), depth + 1)) {
                backOutOf(std::to_string(i));
                return false;
            }
        }
        newline(depth);
        m_out += ']';
        return true;
    }

    bool writeDictionary(CFDictionaryRef dictionary, int depth)
    {
        const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
        if (count == 0) {
            m_out += "{}";
            return true;
        }
        // Parallel arrays: keys[i] belongs to values[i]. The pointers are borrowed, so the
        // dictionary must stay alive and unchanged until its entries are written.
        std::vector<const void*> keys(count);
        std::vector<const void*> values(count);
        CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        std::vector<std::pair<std::string, const void*>> entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // No step is added for a bad key, so the path names the dictionary that holds it.
            if (!keys[i] || CFGetTypeID(keys[i]) != CFStringGetTypeID())
                return refuse("a dictionary key that is not a string");
            auto key = CFStringCopyUTF8(static_cast<CFStringRef>(keys[i]));
            if (!key)
                return refuse("a key with no UTF-8 form");
            entries.emplace_back(std::move(*key), values[i]);
        }
        // A CF dictionary promises no order, so without the sort equal values could print
        // differently. Keys compare by UTF-8 byte: "Z" comes before "a".
        std::sort(
            entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        m_out += '{';
        bool first = true;
        for (const auto& [key, value] : entries) {
            if (!first)
                m_out += ',';
            first = false;
            newline(depth + 1);
            appendString(key);
            m_out += ": ";
            if (!write(value, depth + 1)) {
                backOutOf(key);
                return false;
            }
        }
        newline(depth);
        m_out += '}';
        return true;
    }

    NonFinite m_nonFinite;
    std::string m_out;
    std::string m_problem;
    std::string m_where;
    std::string m_nonFiniteFound;
};

} // namespace

Result<std::string> toJson(CFTypeRef value, NonFinite nonFinite)
{
    JsonWriter writer(nonFinite);
    if (!writer.write(value, 0)) {
        // An empty path means the root itself was refused. A nan as first element under the key
        // "a" gives "the real nan at /a/0", followed by the option.
        std::string reason = "cannot be written as JSON: " + writer.problem() + " at "
            + (writer.where().empty() ? std::string("the root") : writer.where());
        if (!writer.nonFiniteFound().empty())
            reason += ", which has no JSON form (--non-finite-as-strings writes it as the string \""
                + writer.nonFiniteFound() + "\")";
        return Error(std::move(reason));
    }
    std::string out = writer.take();
    out += '\n';
    return out;
}

} // namespace kilnplist
