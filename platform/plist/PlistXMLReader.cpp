/*
 * Turns the XML form of a property list into CF objects. readXML settles the encoding first,
 * converting UTF-16 and Latin-1 to a UTF-8 copy, and then runs one XMLReader over the text. The
 * reader checks the characters of the whole text, then moves a single cursor through prolog, root
 * element and trailing markup. Open collections live on an explicit stack of frames, not on the
 * call stack: a finished value is handed to the top frame, and a closed frame becomes a value for
 * the one below. The first failure records its reason and place, and null or false then travels up
 * to the caller.
 */
#include "platform/cf/CFArray.h"
#include "platform/cf/CFDate.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFRef.h"
#include "platform/cf/Utf8.h"
#include "platform/plist/Base64.h"
#include "platform/plist/PlistFormats.h"
#include "platform/plist/PlistScalars.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace plist::detail {

namespace {

// The order is tied to kNames, which nameOf indexes by these values; a new kind needs its name at
// the same position.
enum class Kind : std::uint8_t {
    Plist,
    Dict,
    Array,
    Key,
    String,
    Integer,
    Real,
    True,
    False,
    Date,
    Data,
    Unknown
};

// In the order of Kind. The empty last entry belongs to Unknown and keeps the index in range for
// it.
constexpr std::string_view kNames[]
    = { "plist", "dict", "array", "key", "string", "integer", "real", "true", "false", "date", "data", "" };

// Gives the spelling that an end tag has to repeat; readText and readTree pass it on to
// readEndTag.
std::string_view nameOf(Kind kind)
{
    return kNames[static_cast<std::size_t>(kind)];
}

// Element names are matched by length first: this runs for every element of a file.
Kind kindOf(std::string_view name)
{
    // Compares known.size() bytes without looking at the length of name, so it may be called only
    // where the switch has already matched the length.
    auto is
        = [&](std::string_view known) { return std::memcmp(name.data(), known.data(), known.size()) == 0; };
    // Case counts: "Dict" gives Unknown. Unknown is no failure yet; the callers refuse it with a
    // message that fits the place.
    switch (name.size()) {
    case 3:
        return is("key") ? Kind::Key : Kind::Unknown;
    case 4:
        if (is("dict"))
            return Kind::Dict;
        if (is("real"))
            return Kind::Real;
        if (is("true"))
            return Kind::True;
        if (is("data"))
            return Kind::Data;
        if (is("date"))
            return Kind::Date;
        return Kind::Unknown;
    case 5:
        if (is("array"))
            return Kind::Array;
        if (is("false"))
            return Kind::False;
        if (is("plist"))
            return Kind::Plist;
        return Kind::Unknown;
    case 6:
        return is("string") ? Kind::String : Kind::Unknown;
    case 7:
        return is("integer") ? Kind::Integer : Kind::Unknown;
    default:
        return Kind::Unknown;
    }
}

// XML's four blanks and no others. The locale plays no part, and bytes of multi-byte characters
// are never blanks.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The result is a view into the same storage. Text of blanks alone becomes empty, which the number
// and date makers then refuse.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// True for empty text as well, so both <true/> and <true></true> pass the content check in
// readLeaf.
bool allSpace(std::string_view s)
{
    for (char c : s)
        if (!isSpace(c))
            return false;
    return true;
}

// Bytes from 0x80 up are taken without decoding, which lets non-ASCII names through whole. The
// parameter is unsigned because a plain char may be negative there; callers cast.
bool isNameStart(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Bytes that end a run of plain text inside an element.
constexpr std::array<bool, 256> kTextStop = [] {
    std::array<bool, 256> table {};
    // The carriage return is here because line ends are rewritten, and '>' because readText must
    // notice "]]>".
    table['<'] = table['&'] = table['\r'] = table['>'] = true;
    return table;
}();

// read() recognises this reason by its address, not its text, so code that means a cut-off file
// has to assign this very constant.
constexpr const char* kEndOfFile = "unexpected end of file";

// Where the text breaks XML's character rules: bytes that are not UTF-8, control
// characters other than tab, line feed and carriage return, U+FFFE and U+FFFF. Returns
// the offset of the first such byte and its reason, or npos. A character cut short by the
// end of the text gives kEndOfFile.
std::size_t findBadCharacter(std::string_view text, const char*& reason)
{
    // Unsigned bytes make the range tests below work for lead and continuation bytes.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
#ifdef __SSE2__
        // Sixteen bytes at a time while they are printable ASCII or blanks, which is most
        // of a property list; a signed compare also flags the bytes from 0x80 up.
        while (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
            const __m128i blank = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
            // A bit is set for a control character that is not a tab, line feed or carriage
            // return, and for a byte from 0x80 up; bit k belongs to byte s[i + k].
            const int flagged = _mm_movemask_epi8(_mm_andnot_si128(blank, low));
            if (flagged) {
                // Moves to the first flagged byte and leaves it to the code below. With flagged
                // 0x0020 the lowest set bit is 5, so five good bytes are passed.
                i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(flagged)));
                break;
            }
            i += 16;
        }
        // The vector loop can stop exactly at the end, as with a 32-byte text, and s[i] would then
        // lie outside it.
        if (i >= n)
            break;
#endif
        const unsigned char c = s[i];
        if (c >= 0x20 && c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0x20) {
            if (c == '\t' || c == '\n' || c == '\r') {
                ++i;
                continue;
            }
            reason = "control character not allowed in XML (write it as a character reference)";
            return i;
        }
        // Set in advance for every failing path below; cont replaces it when the character is cut
        // short by the end of the text.
        reason = "text is not UTF-8";
        // Tests one continuation byte, by default 80 to BF. For a text ending in E2 82, the test
        // of the third byte runs past the end, so the reason becomes kEndOfFile and read() reports
        // a cut-off file instead of bad UTF-8.
        auto cont = [&](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            if (at >= n)
                reason = kEndOfFile;
            return at < n && s[at] >= lo && s[at] <= hi;
        };
        // Two-byte forms start at C2, since C0 and C1 could only spell ASCII in an overlong way.
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1))
                return i;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // The second byte carries the limits: after E0 it starts at A0, which shuts out
            // overlong forms, and after ED it ends at 9F, which shuts out the surrogates from
            // U+D800.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2))
                return i;
            // EF BF BE is U+FFFE and EF BF BF is U+FFFF.
            if (c == 0xEF && s[i + 1] == 0xBF && s[i + 2] >= 0xBE) {
                reason = "U+FFFE and U+FFFF are not allowed in XML";
                return i;
            }
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // After F0 the second byte starts at 90, giving U+10000 as the lowest value; after F4
            // it ends at 8F, giving U+10FFFF as the highest.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3))
                return i;
            i += 4;
        } else {
            // Continuation bytes without a lead, C0, C1 and F5 to FF end up here.
            return i;
        }
    }
    return std::string_view::npos;
}

// Strings already made during one parse, found by their UTF-8 text. Open addressing with
// stored hashes; the texts live in one arena. Bounded: past kMostEntries nothing is added.
class StringTable {
public:
    // With the table kept at most half full, this bound stops its growth at 8192 slots.
    static constexpr std::size_t kMostEntries = 4096;

    StringTable() = default;
    // The destructor gives back the owners counted in the slots, so a copied table would release
    // them a second time.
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
        // With no slots the mask below would wrap round and index an empty vector.
        if (m_slots.empty())
            return nullptr;
        // The size is a power of two, so the mask does the work of a remainder. The walk ends
        // because at least half of the slots are free.
        for (std::size_t i = hash & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[i];
            // Entries are never removed, so a free slot proves that the text is not further along
            // the probe.
            if (!slot.string.value)
                return nullptr;
            // Comparing the stored hash first spares most text comparisons. The view of the arena
            // is made afresh each time because append may have moved its storage.
            if (slot.hash == hash && std::string_view(m_arena).substr(slot.offset, slot.length) == text)
                return static_cast<CFStringRef>(slot.string.take());
        }
    }

    // Keeps its own reference to string.
    void add(std::string_view text, std::size_t hash, CFStringRef string)
    {
        // The caller must have missed in take first; a text already present would be stored again.
        // When the table is full the string simply stays unshared.
        if (m_count >= kMostEntries)
            return;
        // Grows before the load would pass one half: the 129th entry takes 256 slots to 512.
        if ((m_count + 1) * 2 > m_slots.size())
            rehash(m_slots.empty() ? 256 : m_slots.size() * 2);
        // The offset has to be read before the text is appended. It fits 32 bits easily:
        // sharedString passes at most 64 bytes, so 4096 entries need no more than 256 KiB.
        Slot slot { hash, static_cast<std::uint32_t>(m_arena.size()), static_cast<std::uint32_t>(text.size()),
            {} };
        slot.string.hold(CFRetain(string));
        m_arena.append(text);
        place(slot);
        ++m_count;
    }

private:
    // A slot is free as long as its string.value is null; take, place and rehash all go by that.
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        SharedReference string;
    };

    // Needs a table with a free slot, which add ensures by growing first, and does not look for an
    // equal text.
    void place(const Slot& slot)
    {
        std::size_t i = slot.hash & (m_slots.size() - 1);
        while (m_slots[i].string.value)
            i = (i + 1) & (m_slots.size() - 1);
        // A plain copy carries the owner count along. Slot has no destructor, so the source is
        // just forgotten and must not be dropped as well.
        m_slots[i] = slot;
    }

    void rehash(std::size_t size)
    {
        // After the swap old holds the former slots and m_slots the larger empty table. The stored
        // hashes spare hashing the texts again, and the arena stays as it is.
        std::vector<Slot> old(size);
        old.swap(m_slots);
        for (const Slot& slot : old)
            if (slot.string.value)
                place(slot);
    }

    std::vector<Slot> m_slots;
    // The stored texts one after another, without separators; slots refer to them by offset and
    // length.
    std::string m_arena;
    std::size_t m_count = 0;
};

// A place in the text, its line and column filled in once known (line 0: not yet).
struct Mark {
    std::size_t offset = 0;
    std::size_t line = 0;
    // Counted in characters, not bytes, starting from 1.
    std::size_t column = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as
// C3 A9 counts once.
std::size_t countCharacters(const char* p, const char* end)
{
    std::size_t n = 0;
    for (; p < end; ++p)
        n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return n;
}

// Moves at forward to offset `to` in text, counting lines and characters.
void advance(const char* text, Mark& at, std::size_t to)
{
    // The target must not lie before the mark: the walk goes forward only, and the lengths below
    // would turn negative.
    const char* p = text + at.offset;
    const char* end = text + to;
    // Only text with carriage returns needs the walk byte by byte. Without them line feeds are
    // counted in bulk, and characters only after the last one.
    if (std::memchr(p, '\r', static_cast<std::size_t>(end - p))) {
        for (; p < end; ++p) {
            if (*p == '\n' || (*p == '\r' && (p + 1 >= end || p[1] != '\n'))) {
                ++at.line;
                at.column = 1;
            } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80 && *p != '\r') {
                ++at.column;
            }
        }
    } else if (const std::size_t lines = static_cast<std::size_t>(std::count(p, end, '\n'))) {
        at.line += lines;
        const char* last = static_cast<const char*>(::memrchr(p, '\n', static_cast<std::size_t>(end - p)));
        at.column = 1 + countCharacters(last + 1, end);
    } else {
        at.column += countCharacters(p, end);
    }
    at.offset = to;
}

// Reads one text once; nothing resets the cursor or the failure state. The text and the options
// are referenced, not copied, so both must outlive the reader.
class XMLReader {
public:
    XMLReader(std::string_view text, const ReadOptions& options, Diagnostic* error, bool releasePages)
        : m_begin(text.data())
        , m_p(text.data())
        , m_end(text.data() + text.size())
        , m_mutability(options.mutability)
        , m_options(options)
        , m_error(error)
        , m_releasePages(releasePages)
    {
        // Frames are referenced across pushes, so their storage must not move.
        m_frames.reserve(kMaxDepth + 1);
        // Lines and columns count from 1, and every place found by locate is counted on from here.
        m_base.line = m_base.column = 1;
    }

    ~XMLReader()
    {
        // Frames are still open only after a failure, and they own what they gathered. Those
        // beyond m_depth were emptied when they closed.
        for (std::size_t i = 0; i < m_depth; ++i)
            m_frames[i].clear();
        // Gives back the unused part of each batch; numbers placed in the tree keep their own
        // owners.
        for (SharedReference& number : m_numbers)
            number.drop();
    }

    CFTypeRef read()
    {
        const char* reason = nullptr;
        // The whole text is checked up front, which lets the rest step through it byte by byte
        // without checking UTF-8 again. It also means that a bad character near the end is
        // reported ahead of a syntax error near the start.
        if (std::size_t bad = findBadCharacter({ m_begin, std::size_t(m_end - m_begin) }, reason);
            bad != std::string_view::npos) {
            if (reason == kEndOfFile)
                return failAtEnd();
            m_at = bad;
            return fail(reason);
        }
        if (endsInside("<?xml "))
            return failAtEnd();
        // The blank matters: "<?xml-stylesheet" begins the same way but is an ordinary
        // instruction, left to skipMarkup below.
        if (startsWith("<?xml") && m_p + 5 < m_end && isSpace(m_p[5]) && !readDeclaration())
            return nullptr;
        bool doctype = false;
        for (;;) {
            skipSpace();
            // Asked before the full openings are tried: a file cut off after "<!DOC" matches none
            // of them and would otherwise be reported as a malformed name.
            if (endsInsideMarkup() || endsInside("<!DOCTYPE"))
                return failAtEnd();
            if (startsWith("<!DOCTYPE")) {
                if (doctype)
                    return failHere("more than one DOCTYPE");
                doctype = true;
                if (!skipDoctype())
                    return nullptr;
            } else if (!skipMarkup()) {
                // skipMarkup answers false both for no markup and for malformed markup; m_failed
                // tells them apart.
                if (m_failed)
                    return nullptr;
                break;
            }
        }
        // A text of blanks alone holds no root element; one that stops after its prolog counts as
        // cut off.
        if (m_p == m_end)
            return allSpace({ m_begin, std::size_t(m_end - m_begin) }) ? failHere("no root element")
                                                                       : failAtEnd();
        if (*m_p != '<')
            return failHere("text before the root element");
        // Kept because reading the tag moves both m_p and m_at, while the two errors below belong
        // at the start of the tag.
        const std::size_t rootAt = offset();
        Kind kind;
        bool empty;
        if (!readStartTag(kind, empty))
            return nullptr;
        if (kind != Kind::Plist) {
            m_at = rootAt;
            return fail("root element is not plist");
        }
        if (empty) {
            m_at = rootAt;
            return fail("plist holds no value");
        }
        CFTypeRef value = readTree(rootAt);
        if (!value)
            return nullptr;
        // Holds the tree while the rest of the text is checked, so a failure after the root
        // element releases it.
        CFRef<CFTypeRef> owned(value);
        for (;;) {
            skipSpace();
            if (endsInsideMarkup())
                return failAtEnd();
            if (!skipMarkup())
                break;
        }
        // The loop above also ends when a trailing comment or instruction was malformed.
        if (m_failed)
            return nullptr;
        if (m_p != m_end) {
            if (startsWith("<!DOCTYPE"))
                return failHere("DOCTYPE after the root element");
            if (*m_p == '<')
                return failHere("more than one root element");
            return failHere("text after the root element");
        }
        return owned.detach();
    }

private:
    // An element whose end tag has not come yet. It owns one reference to each key and value it
    // holds. In a dict keys[i] belongs to values[i], and the two grow together in deliver; for an
    // array or the plist element keys stays empty.
    struct Frame {
        Kind kind = Kind::Plist;
        Mark at;
        std::vector<const void*> keys;
        std::vector<const void*> values;
        // Where each key is, when repeated keys are reported; those before located are
        // located (see releaseReadPages).
        std::vector<Mark> keyMarks;
        std::size_t located = 0;
        // The key whose value is still to come, owned by the frame. Null means that a dict expects
        // a key next.
        CFStringRef pendingKey = nullptr;
        Mark pendingKeyAt;

        // Releases everything and makes the frame ready for reuse. The vectors keep their
        // capacity, so a later collection at the same depth can fill them without allocating.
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
            keyMarks.clear();
            located = 0;
            pendingKey = nullptr;
        }
    };

    std::size_t offset() const { return static_cast<std::size_t>(m_p - m_begin); }

    bool startsWith(std::string_view literal) const
    {
        return static_cast<std::size_t>(m_end - m_p) >= literal.size()
            && std::memcmp(m_p, literal.data(), literal.size()) == 0;
    }

    // Whether the text ends inside literal at m_p: what is left is a part of it, not nothing.
    bool endsInside(std::string_view literal) const
    {
        // For "<!--" it is true when just "<!-" is left, and false both when nothing is left and
        // when the whole literal is there.
        const auto left = static_cast<std::size_t>(m_end - m_p);
        return left > 0 && left < literal.size() && std::memcmp(m_p, literal.data(), left) == 0;
    }

    // Whether the text ends inside the opening of a comment or processing instruction.
    bool endsInsideMarkup() const { return endsInside("<!--") || endsInside("<?"); }

    // Reports at m_at, the start of the item being read.
    std::nullptr_t fail(const char* reason)
    {
        // The first failure wins, so callers on the way up may fail again without hiding the
        // cause. m_failed is set even when no diagnostic is wanted, because skipMarkup's callers
        // depend on it. The null returned lets pointer functions return the call directly; bool
        // functions add ", false".
        if (!m_failed) {
            m_failed = true;
            if (m_error) {
                m_error->reason = reason;
                // Lines are counted here, on failure, so a good parse does not pay for them unless
                // it releases pages.
                const Mark where = locate(Mark { m_at });
                m_error->offset = where.offset;
                m_error->line = where.line;
                m_error->column = where.column;
            }
        }
        return nullptr;
    }

    // Reports at a place met earlier.
    std::nullptr_t failAt(const char* reason, const Mark& at)
    {
        m_at = at.offset;
        // A mark with a line was located before its text was given back, so its stored place is
        // used and the text is not read again.
        if (!m_failed && m_error && at.line) {
            m_failed = true;
            m_error->reason = reason;
            m_error->offset = at.offset;
            m_error->line = at.line;
            m_error->column = at.column;
            return nullptr;
        }
        return fail(reason);
    }

    // The line and column of a mark: its own when located, else counted from the start of
    // what has not been given back.
    Mark locate(Mark at) const
    {
        if (at.line)
            return at;
        Mark where = m_base;
        // An offset behind m_base can no longer be counted, and the place of m_base itself is
        // returned instead.
        if (at.offset >= where.offset)
            advance(m_begin, where, std::min(at.offset, static_cast<std::size_t>(m_end - m_begin)));
        return where;
    }

    // Gives the pages of the text that lies well behind the parse back to the system, after
    // locating every mark that may still be reported from there: a large file then costs
    // its tree, not its size twice.
    void releaseReadPages()
    {
        constexpr std::size_t kChunk = 256 << 10;
        constexpr std::size_t kMargin = 1 << 16;
        const std::size_t here = offset();
        // Keeps this call cheap, as it runs before each element: the first release waits until
        // offset 262144 + 65536 = 327680, and later ones until the parse is again that far past
        // m_base.
        if (here < m_base.offset + kChunk + kMargin)
            return;
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto address = [&](std::size_t at) { return reinterpret_cast<std::uintptr_t>(m_begin + at); };
        // Rounds down to a page boundary by address, since the text need not start on one. If it
        // starts 3 bytes into a page of 4096 and here is 327683, then here - kMargin is 262147,
        // its address lies 262150 bytes past that page's start, rounding gives 262144, and end is
        // 262141.
        const std::size_t end
            = static_cast<std::size_t>(((address(here - kMargin) & ~(page - 1))) - address(0));
        std::vector<Mark*> marks;
        for (std::size_t i = 0; i < m_depth; ++i) {
            Frame& frame = m_frames[i];
            marks.push_back(&frame.at);
            if (frame.pendingKey)
                marks.push_back(&frame.pendingKeyAt);
            // Key marks are added in the order of the text, so located only moves forward and each
            // mark is taken up once, however often pages are released.
            for (; frame.located < frame.keyMarks.size() && frame.keyMarks[frame.located].offset < end;
                 ++frame.located)
                marks.push_back(&frame.keyMarks[frame.located]);
        }
        // In order of offset, a single forward walk of m_base can locate them all.
        std::sort(
            marks.begin(), marks.end(), [](const Mark* a, const Mark* b) { return a->offset < b->offset; });
        for (Mark* mark : marks) {
            // Marks of collections that stay open come up again on each round. Those located
            // earlier must keep their place, and those at or past end can still be counted later.
            if (mark->line || mark->offset >= end)
                continue;
            advance(m_begin, m_base, mark->offset);
            *mark = m_base;
        }
        // From here on nothing before m_base may be read: a private anonymous page given back with
        // MADV_DONTNEED reads as zeros afterwards.
        advance(m_begin, m_base, end);
        // Rounds up, so a first page that also holds bytes from before the text is left alone.
        const std::uintptr_t from = (address(m_released) + page - 1) & ~(page - 1);
        const std::uintptr_t to = address(end);
        if (to > from)
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        m_released = end;
    }

    std::nullptr_t failHere(const char* reason)
    {
        m_at = offset();
        return fail(reason);
    }

    // The text ends inside what is being read, as a cut-off file does: reported where it
    // ends.
    std::nullptr_t failAtEnd()
    {
        m_at = static_cast<std::size_t>(m_end - m_begin);
        return fail(kEndOfFile);
    }

    void skipSpace()
    {
        while (m_p < m_end && isSpace(*m_p))
            ++m_p;
    }

    // Gives null when literal does not occur. The text is a view, so the search is bounded by
    // m_end and not by a terminating zero.
    const char* find(std::string_view literal, const char* from) const
    {
        if (from > m_end)
            return nullptr;
        auto* at = static_cast<const char*>(
            ::memmem(from, static_cast<std::size_t>(m_end - from), literal.data(), literal.size()));
        return at;
    }

    // A comment or processing instruction at m_p, skipped; false (without failing) when
    // there is none, false after fail() when it is malformed.
    bool skipMarkup()
    {
        if (startsWith("<!--"))
            return skipComment();
        if (startsWith("<?"))
            return skipInstruction();
        return false;
    }

    bool skipComment()
    {
        m_at = offset();
        // Starts after the opening, whose own dashes must not serve as the closing ones, as they
        // would in "<!-->".
        const char* dashes = find("--", m_p + 4);
        // Dashes as the very last bytes count as a cut-off end too, since the '>' could have
        // followed.
        if (!dashes || dashes + 2 >= m_end)
            return failAtEnd(), false;
        // XML allows "--" in a comment only as part of its end, so "<!-- a --->" fails at its
        // first two dashes.
        if (dashes[2] != '>')
            return fail("\"--\" inside a comment"), false;
        m_p = dashes + 3;
        return true;
    }

    bool skipInstruction()
    {
        m_at = offset();
        const char* name = m_p + 2;
        const char* p = name;
        if (p >= m_end)
            return failAtEnd(), false;
        if (!isNameStart(static_cast<unsigned char>(*p)))
            return fail("malformed processing instruction"), false;
        while (p < m_end && isNameChar(static_cast<unsigned char>(*p)))
            ++p;
        // Setting bit 0x20 folds ASCII case, so "XML" and "xMl" are caught too. Longer names such
        // as "xml-stylesheet" pass.
        if (p - name == 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' && (name[2] | 0x20) == 'l')
            return fail("XML declaration not at the start"), false;
        const char* end = find("?>", p);
        if (!end)
            return failAtEnd(), false;
        // The name must be followed by a blank or directly by "?>": "<?a?>" passes and "<?a=b?>"
        // does not.
        if (end != p && !isSpace(*p))
            return fail("malformed processing instruction"), false;
        m_p = end + 2;
        return true;
    }

    bool readName(std::string_view& name)
    {
        const char* start = m_p;
        if (m_p >= m_end)
            return failAtEnd(), false;
        if (!isNameStart(static_cast<unsigned char>(*m_p)))
            return failHere("malformed name"), false;
        while (m_p < m_end && isNameChar(static_cast<unsigned char>(*m_p)))
            ++m_p;
        name = { start, static_cast<std::size_t>(m_p - start) };
        return true;
    }

    // A quoted attribute value at m_p, its references checked; m_p after the closing quote.
    bool readQuoted(std::string_view& value)
    {
        if (m_p >= m_end)
            return failAtEnd(), false;
        if (*m_p != '"' && *m_p != '\'')
            return failHere("attribute value without quotes"), false;
        const char quote = *m_p++;
        const char* start = m_p;
        while (m_p < m_end && *m_p != quote) {
            if (*m_p == '<')
                return failHere("\"<\" in an attribute value"), false;
            if (*m_p == '&') {
                // The reference is decoded only to check it. The value handed back is the raw text
                // between the quotes.
                m_scratch.clear();
                if (!readReference(m_scratch))
                    return false;
                // readReference has already moved past the ';'.
                continue;
            }
            ++m_p;
        }
        if (m_p >= m_end)
            return failAtEnd(), false;
        value = { start, static_cast<std::size_t>(m_p - start) };
        ++m_p;
        return true;
    }

    // Attributes up to the end of a tag; stops at what is not the start of one.
    bool readAttributes()
    {
        // Names past the eighth are not remembered, so a repeat is noticed when its first use is
        // among the first eight. This keeps the check free of allocation.
        std::string_view seen[8];
        std::size_t count = 0;
        for (;;) {
            const char* before = m_p;
            skipSpace();
            // Also the way out at '>', "/>", "?>" or the end of the text; the caller looks at what
            // stands there and reports it.
            if (m_p >= m_end || !isNameStart(static_cast<unsigned char>(*m_p)))
                return true;
            // Catches a="1"b="2", where the second name follows the closing quote without a blank.
            if (m_p == before)
                return failHere("attributes must be separated by blanks"), false;
            std::string_view name, value;
            const std::size_t at = offset();
            if (!readName(name))
                return false;
            skipSpace();
            if (m_p >= m_end)
                return failAtEnd(), false;
            if (*m_p != '=')
                return failHere("attribute without a value"), false;
            ++m_p;
            skipSpace();
            if (!readQuoted(value))
                return false;
            for (std::size_t i = 0; i < std::min(count, std::size(seen)); ++i)
                if (seen[i] == name) {
                    // A reference inside the value may have moved m_at, so it is set back to the
                    // name.
                    m_at = at;
                    return fail("attribute given twice"), false;
                }
            if (count < std::size(seen))
                seen[count] = name;
            ++count;
        }
    }

    bool readDeclaration()
    {
        m_at = 0;
        m_p += 5;
        const char* end = find("?>", m_p);
        if (!end)
            return failAtEnd(), false;
        if (!readAttributes())
            return false;
        skipSpace();
        // The attributes must end exactly at the first "?>". Stray text before it, or a "?>"
        // inside a quoted value, leaves the cursor elsewhere.
        if (m_p != end)
            return failHere("malformed XML declaration"), false;
        const std::string_view declaration(m_begin, static_cast<std::size_t>(end - m_begin));
        if (declaration.find("version") == std::string_view::npos)
            return fail("XML declaration without a version"), false;
        m_p = end + 2;
        return true;
    }

    bool skipDoctype()
    {
        m_at = offset();
        m_p += 9;
        if (m_p >= m_end)
            return failAtEnd(), false;
        if (!isSpace(*m_p))
            return fail("malformed DOCTYPE"), false;
        bool subset = false;
        while (m_p < m_end) {
            const char c = *m_p;
            // Quoted identifiers are jumped over whole, so a '>' or '[' inside one does not count.
            if (c == '"' || c == '\'') {
                const char* close = static_cast<const char*>(
                    std::memchr(m_p + 1, c, static_cast<std::size_t>(m_end - m_p - 1)));
                if (!close)
                    break;
                m_p = close + 1;
            } else if (subset && endsInside("<!--")) {
                break;
            } else if (subset && startsWith("<!--")) {
                // Comments in the subset need skipping as a unit because they may hold quotes and
                // brackets.
                if (!skipComment())
                    return false;
            } else if (subset && startsWith("<!ENTITY")) {
                // readReference knows just the five predefined names, so text using declared
                // entities could not be resolved.
                return fail("DOCTYPE declares entities"), false;
            } else if (c == '[' && !subset) {
                // Inside the brackets '>' ends a declaration, not the DOCTYPE: in <!DOCTYPE plist
                // [<!ELEMENT a ANY>]> the second '>' is the end.
                subset = true;
                ++m_p;
            } else if (c == ']' && subset) {
                subset = false;
                ++m_p;
            } else if (c == '>' && !subset) {
                ++m_p;
                return true;
            } else {
                ++m_p;
            }
        }
        return failAtEnd(), false;
    }

    // A start tag at m_p ('<'); m_p after its '>'.
    bool readStartTag(Kind& kind, bool& empty)
    {
        m_at = offset();
        ++m_p;
        std::string_view name;
        if (!readName(name))
            return false;
        // An unknown name is not refused here; read() and readTree do that, each with its own
        // message.
        kind = kindOf(name);
        // The short way for a tag without attributes or blanks, the usual case in a property list.
        if (m_p < m_end && *m_p == '>') {
            empty = false;
            ++m_p;
            return true;
        }
        if (!readAttributes())
            return false;
        // readAttributes has skipped the blanks before this, so "<true />" works like "<true/>".
        if (startsWith("/>")) {
            empty = true;
            m_p += 2;
            return true;
        }
        if (m_p < m_end && *m_p == '>') {
            empty = false;
            ++m_p;
            return true;
        }
        if (m_p == m_end || endsInside("/>"))
            return failAtEnd(), false;
        return failHere("malformed tag"), false;
    }

    // The end tag of name at m_p ("</").
    bool readEndTag(std::string_view name)
    {
        m_at = offset();
        m_p += 2;
        // A text that stops within the name, such as "</arr" for array, is cut off and not
        // mismatched.
        if (m_p == m_end || endsInside(name))
            return failAtEnd(), false;
        // The name must also end here: "</keys>" begins with key, but the name character after it
        // makes it another name.
        if (static_cast<std::size_t>(m_end - m_p) < name.size()
            || std::memcmp(m_p, name.data(), name.size()) != 0
            || (m_p + name.size() < m_end && isNameChar(static_cast<unsigned char>(m_p[name.size()]))))
            return fail("end tag does not match its start tag"), false;
        m_p += name.size();
        skipSpace();
        if (m_p >= m_end)
            return failAtEnd(), false;
        if (*m_p != '>')
            return fail("malformed end tag"), false;
        ++m_p;
        return true;
    }

    // A reference at m_p ('&'), decoded onto out. Beyond XML, references to control
    // characters and to U+FFFE and U+FFFF are taken: the XML form has no other way to hold
    // them, and the writer writes them so.
    bool readReference(std::string& out)
    {
        m_at = offset();
        // The window covers '&' through ';'. The longest plain form, "&#x10FFFF;", takes 10 bytes,
        // so 12 leave room for two leading zeros.
        const std::size_t room = std::min<std::size_t>(12, static_cast<std::size_t>(m_end - m_p));
        const char* semi = static_cast<const char*>(std::memchr(m_p, ';', room));
        // No ';' before the text itself ran out means a cut-off file; no ';' within a full window
        // means a bad reference.
        if (!semi && m_p + room == m_end)
            return failAtEnd(), false;
        if (!semi)
            return fail("unknown or malformed entity reference"), false;
        const std::string_view name(m_p + 1, static_cast<std::size_t>(semi - m_p - 1));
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
            // Only a small x marks hexadecimal, as in XML; "&#X41;" fails as a bad decimal number.
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // from_chars may stop early, so its end is compared to be sure that every character
            // was a digit. Surrogates, D800 to DFFF, stand for no character by themselves.
            if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()
                || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return fail("character reference to no character"), false;
            cfAppendUtf8(out, cp);
        } else {
            return fail("unknown or malformed entity reference"), false;
        }
        m_p = semi + 1;
        return true;
    }

    // The text of a leaf element up to and with its end tag: references decoded, CDATA
    // taken as it stands, comments and processing instructions dropped, line ends made
    // line feeds. Every other character is kept, blanks beside comments and CDATA too.
    bool readText(Kind kind, std::string_view& out)
    {
        // On success out is a view either into the source text or into m_text, so it has to be
        // used before the next readText call.
        const char* start = m_p;
        const char* p = m_p;
        while (p < m_end && !kTextStop[static_cast<unsigned char>(*p)])
            ++p;
        // The usual leaf is plain text right up to its end tag and is handed out without copying.
        if (p + 1 < m_end && p[0] == '<' && p[1] == '/') {
            out = { start, static_cast<std::size_t>(p - start) };
            m_p = p;
            return readEndTag(nameOf(kind));
        }
        // From here the text differs from its source, so it is built up in m_text, beginning with
        // the plain run already passed.
        m_text.assign(start, p);
        m_p = p;
        for (;;) {
            if (m_p >= m_end)
                return failAtEnd(), false;
            const char c = *m_p;
            if (c == '&') {
                if (!readReference(m_text))
                    return false;
            } else if (c == '\r') {
                // CR LF and a lone CR both become one line feed.
                m_text += '\n';
                ++m_p;
                if (m_p < m_end && *m_p == '\n')
                    ++m_p;
            } else if (c == '>') {
                // Looks at the source and not at m_text, so "]]&gt;" stays allowed. The distance
                // from start keeps brackets outside this leaf from being read.
                if (m_p - start >= 2 && m_p[-1] == ']' && m_p[-2] == ']')
                    return failHere("\"]]>\" in text"), false;
                m_text += '>';
                ++m_p;
            } else if (c == '<') {
                if (startsWith("</")) {
                    out = m_text;
                    return readEndTag(nameOf(kind));
                }
                // A piece of an opening at the very end is a cut-off file; without this test it
                // would be called an element inside a leaf.
                if (endsInside("</") || endsInside("<![CDATA[") || endsInsideMarkup())
                    return failAtEnd(), false;
                if (startsWith("<![CDATA[")) {
                    const char* close = find("]]>", m_p + 9);
                    if (!close)
                        return failAtEnd(), false;
                    // Line ends inside CDATA are made line feeds too.
                    for (const char* q = m_p + 9; q < close; ++q) {
                        // A CR right before an LF is dropped, as the LF is copied in the next
                        // step; a CR alone is replaced by an LF.
                        if (*q != '\r')
                            m_text += *q;
                        else if (q + 1 >= close || q[1] != '\n')
                            m_text += '\n';
                    }
                    m_p = close + 3;
                } else if (!skipMarkup()) {
                    if (m_failed)
                        return false;
                    return failHere("element inside a leaf value"), false;
                }
            } else {
                const char* q = m_p;
                while (q < m_end && !kTextStop[static_cast<unsigned char>(*q)])
                    ++q;
                m_text.append(m_p, q);
                m_p = q;
            }
        }
    }

    // Skips what a collection may hold between its elements; fails on text.
    bool skipBetweenElements(Kind container)
    {
        // On success m_p stands at a '<' that opens neither a comment nor an instruction: a start
        // tag, an end tag or something starting with "<!".
        for (;;) {
            skipSpace();
            if (m_p >= m_end || endsInsideMarkup())
                return failAtEnd(), false;
            if (*m_p != '<')
                return failHere(
                           container == Kind::Plist ? "text outside a value" : "text inside a collection"),
                       false;
            // False without a failure means a tag was reached, which is what the caller wants.
            if (!skipMarkup())
                return !m_failed;
        }
    }

    // Keys, and short strings, repeat throughout a file: one immutable string serves every
    // occurrence, which saves most of the reader's allocations. The table is bounded.
    CFStringRef sharedString(std::string_view text)
    {
        // Longer texts seldom repeat, and the limit also bounds the arena of the table.
        constexpr std::size_t kLongestShared = 64;
        if (text.size() > kLongestShared)
            return makeString(text, false);
        const std::size_t hash = std::hash<std::string_view>()(text);
        if (CFStringRef found = m_strings.take(text, hash))
            return found;
        CFStringRef s = makeString(text, false);
        // The table takes its own reference, so the one from makeString still belongs to the
        // caller.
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
            // A capacity of 0 sets no limit on the length.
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
        // The prefix is taken off by hand because from_chars does not accept one. "0x" alone stays
        // decimal and fails at the x.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        // Read unsigned and without its sign, so that one pass covers both -2^63 and 2^64 - 1. A
        // second sign, as in "--5", is refused because from_chars takes none for an unsigned type.
        std::uint64_t magnitude = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
        if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
            return fail("bad integer");
        constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
        if (negative) {
            // The lowest 64-bit value has the magnitude 9223372036854775808, one more than the
            // highest positive value.
            if (magnitude > kMaxPositive + 1)
                return fail("integer out of range");
            // That magnitude does not fit a signed 64-bit integer, so it cannot be cast and
            // negated like the others.
            std::int64_t v = magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude);
            if (v >= std::numeric_limits<std::int32_t>::min())
                return makeSmallInteger(static_cast<std::int32_t>(v));
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        // Values from 2^63 to 2^64 - 1 fit only the unsigned type; larger ones already failed in
        // from_chars.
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
        // The 4352 slots are made at the first small integer, so a file without any does not pay
        // for them.
        if (m_numbers.empty())
            m_numbers.resize(kEnd - kLowest);
        // Slot 0 stands for -256, so the value 0 is at 256 and 4095 at 4351.
        SharedReference& slot = m_numbers[static_cast<std::size_t>(v - kLowest)];
        if (!slot.value)
            slot.hold(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
        return static_cast<CFNumberRef>(slot.take());
    }

    CFTypeRef makeReal(std::string_view text)
    {
        double d = 0;
        // readReal accepts no surrounding blanks, hence the trim. A number beyond the double range
        // comes back as an infinity or a zero, not as a failure.
        if (!scalars::readReal(trim(text), d))
            return fail("bad real");
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }

    // Does not check the length of s; makeDate does that before the first call. Signs and blanks
    // are refused, unlike in most library conversions.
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
        // The one accepted form is 2001-01-01T00:00:00Z, 20 characters long. The length comes
        // first because the other tests index the text directly.
        if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
            || text[16] != ':' || text[19] != 'Z' || !digits(text, 0, 4, y) || !digits(text, 5, 2, mo)
            || !digits(text, 8, 2, d) || !digits(text, 11, 2, h) || !digits(text, 14, 2, mi)
            || !digits(text, 17, 2, s))
            return fail("bad date");
        // February has its leap-year length here; the range check refuses day 29 in other years.
        static constexpr unsigned kMonthDays[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        // A date is a count of seconds, which has no room for a leap second.
        if (s == 60)
            return fail("bad date: second 60 (a leap second) cannot be held");
        // The month is tested before it is used as an index into kMonthDays.
        if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23
            || mi > 59 || s > 59)
            return fail("bad date");
        // For 2001-01-01T00:00:00Z this is 11323 days * 86400 = 978307200, exactly the offset of
        // the CF epoch, so the date created holds 0.
        const double since1970
            = static_cast<double>(scalars::daysFromCivil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
        return CFDateCreate(nullptr, since1970 - kCFAbsoluteTimeIntervalSince1970);
    }

    CFTypeRef makeData(std::string_view text, bool mutableLeaf)
    {
        // m_bytes is a buffer reused by successive data elements; the CF objects below get copies
        // of its contents.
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

    bool push(Kind kind, std::size_t at)
    {
        // Allows kMaxDepth + 1 frames, one of them for the plist element. The constructor reserved
        // exactly that many, so emplace_back never moves the frames that readTree refers to.
        if (m_depth > static_cast<std::size_t>(kMaxDepth))
            return fail("nesting too deep"), false;
        // A closed frame stays in the vector, so a new one is made only when this depth is reached
        // for the first time.
        if (m_depth == m_frames.size())
            m_frames.emplace_back();
        Frame& frame = m_frames[m_depth];
        frame.kind = kind;
        frame.at = Mark { at };
        ++m_depth;
        return true;
    }

    CFTypeRef finish(Frame& frame)
    {
        const auto count = static_cast<CFIndex>(frame.values.size());
        const CFMutability mutability
            = m_mutability == kCFPropertyListImmutable ? CFMutability::Immutable : CFMutability::Mutable;
        const bool dictionary = frame.kind == Kind::Dict;
        // Whether keys repeat shows in the count of the dictionary made; the keys are held
        // until then, since the dictionary lets go of the ones it replaces.
        const bool checkKeys = dictionary && m_options.duplicateKey;
        // An extra reference keeps each key alive for reportDuplicates, even one the dictionary
        // has let go of.
        if (checkKeys)
            for (const void* key : frame.keys)
                CFRetain(key);
        // The collection takes over the frame's references.
        CFTypeRef result = dictionary
            ? CFTypeRef(CFDictionaryCreateAdopting(frame.keys.data(), frame.values.data(), count, mutability))
            : CFTypeRef(CFArrayCreateAdopting(frame.values.data(), count, mutability));
        if (checkKeys) {
            // Fewer entries than pairs read means that some key came more than once; the costly
            // search runs only then.
            if (result && CFDictionaryGetCount(static_cast<CFDictionaryRef>(result)) < count)
                reportDuplicates(frame);
            for (const void* key : frame.keys)
                CFRelease(key);
        }
        if (result) {
            // On success the collection owns these references, so the vectors are emptied without
            // releasing them. On failure they stay filled, and clear() below releases them.
            frame.keys.clear();
            frame.values.clear();
        }
        frame.clear();
        return result;
    }

    void reportDuplicates(const Frame& frame)
    {
        std::unordered_map<std::string, std::size_t> seen;
        // The first use of a key is recorded and each later one is reported: for the keys a, b, a,
        // a there are warnings for the third and the fourth. These are warnings, so the parse goes
        // on.
        for (std::size_t i = 0; i < frame.keys.size(); ++i) {
            auto text = CFStringCopyUTF8(static_cast<CFStringRef>(frame.keys[i]));
            if (!text || seen.emplace(*text, i).second)
                continue;
            Diagnostic warning;
            warning.reason = "duplicate key \"" + *text + "\"";
            // The key's text may have been given back already; its mark was located before that,
            // and locate returns it as it stands.
            const Mark where = locate(frame.keyMarks[i]);
            warning.offset = where.offset;
            warning.line = where.line;
            warning.column = where.column;
            m_options.duplicateKey(warning);
        }
    }

    // Hands a finished value to the open collection; takes over its reference.
    void deliver(CFTypeRef value)
    {
        // Needs an open frame and, in a dict, a pending key; readTree ensures both.
        Frame& frame = m_frames[m_depth - 1];
        if (frame.kind == Kind::Dict) {
            frame.keys.push_back(frame.pendingKey);
            if (m_options.duplicateKey)
                frame.keyMarks.push_back(frame.pendingKeyAt);
            // Ownership has moved to keys. The null tells readTree to expect a key next and keeps
            // clear() from releasing it twice.
            frame.pendingKey = nullptr;
        }
        frame.values.push_back(value);
    }

    CFTypeRef emptyCollection(Kind kind)
    {
        // An empty element tag gets its collection directly, without a frame, so it does not count
        // towards the nesting limit.
        const CFMutability mutability
            = m_mutability == kCFPropertyListImmutable ? CFMutability::Immutable : CFMutability::Mutable;
        return kind == Kind::Dict ? CFTypeRef(CFDictionaryCreateAdopting(nullptr, nullptr, 0, mutability))
                                  : CFTypeRef(CFArrayCreateAdopting(nullptr, 0, mutability));
    }

    // A leaf's value (owned), or null after fail(). m_p is just past its start tag.
    CFTypeRef readLeaf(Kind kind, bool empty, std::size_t at)
    {
        // Stays empty for a tag like <string/>, which gives an empty string; <integer/> fails as a
        // bad integer.
        std::string_view text;
        if (!empty && !readText(kind, text))
            return nullptr;
        // readText has moved m_at to the end tag, while an error in the value belongs at its start
        // tag.
        m_at = at;
        const bool mutableLeaf = m_mutability == kCFPropertyListMutableContainersAndLeaves;
        switch (kind) {
        case Kind::True:
        case Kind::False:
            if (!allSpace(text))
                return fail("true or false with content");
            return kind == Kind::True ? kCFBooleanTrue : kCFBooleanFalse;
        case Kind::String:
            // A mutable string must not be shared, since changing it in one place would change it
            // wherever the text recurs.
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

    // The value of the plist element whose start tag (at rootAt) was just read, its end
    // tag included.
    CFTypeRef readTree(std::size_t rootAt)
    {
        if (!push(Kind::Plist, rootAt))
            return nullptr;
        for (;;) {
            // Done between elements, when no view into the text is in use any more.
            if (m_releasePages)
                releaseReadPages();
            Frame& frame = m_frames[m_depth - 1];
            if (!skipBetweenElements(frame.kind))
                return nullptr;
            // Must come before the look at m_p[1], which cannot tell a cut-off opening from a
            // wrong one.
            if (endsInside("</") || endsInside("<![CDATA["))
                return failAtEnd();
            if (m_p + 1 < m_end && m_p[1] == '/') {
                if (!readEndTag(nameOf(frame.kind)))
                    return nullptr;
                if (frame.kind == Kind::Plist) {
                    if (frame.values.empty())
                        return failAt("plist holds no value", frame.at);
                    CFTypeRef root = frame.values[0];
                    // The reference passes to the caller, so the vector is emptied without
                    // releasing it. It holds one value at most, as a second is refused below.
                    frame.values.clear();
                    --m_depth;
                    return root;
                }
                if (frame.pendingKey)
                    return failAt("key without a value", frame.pendingKeyAt);
                // The order matters: finish uses the closing frame, then the depth drops, and only
                // then does deliver find the parent on top.
                CFTypeRef done = finish(frame);
                --m_depth;
                if (!done)
                    return fail("collection could not be made");
                deliver(done);
                continue;
            }
            if (m_p + 1 < m_end && m_p[1] == '!')
                return failHere(
                    startsWith("<![CDATA[") ? "text inside a collection" : "misplaced declaration");
            const std::size_t at = offset();
            Kind kind;
            bool empty;
            if (!readStartTag(kind, empty))
                return nullptr;
            // Set again, because attributes may have moved it and the errors below concern the
            // element as a whole.
            m_at = at;
            if (frame.kind == Kind::Plist && !frame.values.empty())
                return fail("plist holds more than one value");
            if (frame.kind == Kind::Dict && !frame.pendingKey) {
                if (kind != Kind::Key)
                    return fail("value without a key");
                std::string_view text;
                if (!empty && !readText(kind, text))
                    return nullptr;
                m_at = at;
                // Keys are shared immutable strings whatever mutability was asked for.
                frame.pendingKey = sharedString(text);
                frame.pendingKeyAt = Mark { at };
                // makeString has already recorded the failure.
                if (!frame.pendingKey)
                    return nullptr;
                continue;
            }
            // In a dict this is a second key in a row, and the report points at that second key.
            if (kind == Kind::Key)
                return fail(frame.kind == Kind::Dict ? "key without a value" : "key outside a dictionary");
            if (kind == Kind::Unknown || kind == Kind::Plist)
                return fail("unknown element");
            if (kind == Kind::Dict || kind == Kind::Array) {
                if (empty) {
                    CFTypeRef value = emptyCollection(kind);
                    if (!value)
                        return fail("collection could not be made");
                    deliver(value);
                } else if (!push(kind, at)) {
                    // On success the loop goes on with the new frame on top; its value is
                    // delivered when its end tag comes.
                    return nullptr;
                }
                continue;
            }
            CFTypeRef value = readLeaf(kind, empty, at);
            if (!value)
                return nullptr;
            deliver(value);
        }
    }

    const char* m_begin;
    const char* m_p;
    const char* m_end;
    CFOptionFlags m_mutability;
    const ReadOptions& m_options;
    Diagnostic* m_error;
    bool m_failed = false;
    // Offset of the item being read, where fail() reports. Helpers that read a smaller item
    // overwrite it, so callers set it again before failing for the larger one.
    std::size_t m_at = 0;
    bool m_releasePages;
    // Where the text that is still there starts, located; and how far pages were released.
    Mark m_base;
    // Offset up to which pages were given back; the next release starts here.
    std::size_t m_released = 0;
    StringTable m_strings;
    // One slot for each small integer, or empty until the first one is met.
    std::vector<SharedReference> m_numbers;
    std::vector<std::uint8_t> m_bytes;
    // Only the first m_depth frames are open; the rest are empty and wait for reuse.
    std::vector<Frame> m_frames;
    std::size_t m_depth = 0;
    // Backs the view handed out by readText whenever the text had to be rewritten.
    std::string m_text;
    std::string m_scratch;
};

// The encoding named by an XML declaration at the start of text, or empty.
std::string declaredEncoding(std::string_view text)
{
    if (text.substr(0, 5) != "<?xml")
        return {};
    const std::string_view declaration = text.substr(0, text.find("?>"));
    const std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos)
        return {};
    // Steps over the word itself, which has 8 letters, then over the equals sign and blanks.
    std::size_t i = at + 8;
    while (i < declaration.size() && (isSpace(declaration[i]) || declaration[i] == '='))
        ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
        return {};
    const std::size_t close = declaration.find(declaration[i], i + 1);
    if (close == std::string_view::npos)
        return {};
    std::string name(declaration.substr(i + 1, close - i - 1));
    // Lower case lets readXML compare the name with one spelling each; only ASCII letters are
    // touched.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return name;
}

// UTF-16 text (after its byte order mark, if any) as UTF-8; false on an unpaired surrogate.
bool utf16ToUtf8(std::string_view bytes, bool bigEndian, std::string& out)
{
    // Reads two bytes without a bounds check; the test for an even size and the one before the low
    // half keep it inside.
    auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<std::uint32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    if (bytes.size() % 2)
        return false;
    // A first guess of three bytes for two units: 1000 bytes of input reserve 750. The string
    // grows if that is too little.
    out.reserve(bytes.size() / 2 * 3 / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 3 >= bytes.size())
                return false;
            const std::uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600, all in
            // hexadecimal.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half; the loop itself adds the other 2.
            i += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        cfAppendUtf8(out, cp);
    }
    return true;
}

} // namespace

CFTypeRef readXML(std::string_view bytes, const ReadOptions& options, Diagnostic* error)
{
    // Declared ahead of the reader because text may view it for the whole parse.
    std::string converted;
    std::string_view text = bytes;
    auto refuse = [&](const char* reason) -> CFTypeRef {
        if (error) {
            *error = {};
            error->reason = reason;
            error->line = error->column = 1;
        }
        return nullptr;
    };
    // Past the end it gives 0x100, which equals no byte, so short input needs no length tests
    // below.
    const auto byte
        = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
        // Offsets and columns in a diagnostic count from after the mark. For converted text the
        // offsets are those in the UTF-8 copy.
        text.remove_prefix(3);
    } else if ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF)) {
        if (!utf16ToUtf8(bytes.substr(2), byte(0) == 0xFE, converted))
            return refuse("text is not UTF-16");
        text = converted;
    } else if ((byte(0) == '<' && byte(1) == 0 && byte(2) == '?' && byte(3) == 0)
        || (byte(0) == 0 && byte(1) == '<' && byte(2) == 0 && byte(3) == '?')) {
        // Without a byte order mark, the zero bytes around "<?" show both that the text is UTF-16
        // and which byte comes first.
        if (!utf16ToUtf8(bytes, byte(0) == 0, converted))
            return refuse("text is not UTF-16");
        text = converted;
    } else {
        // Only asked for when the bytes themselves did not settle the matter. UTF-8, ASCII and a
        // missing name leave the text as it is; a name not known here is refused.
        const std::string encoding = declaredEncoding(text);
        if (encoding == "iso-8859-1" || encoding == "latin1" || encoding == "iso_8859-1"
            || encoding == "latin-1") {
            converted.reserve(text.size());
            // A Latin-1 byte is its own code point: E9 becomes U+00E9, written as C3 A9. The cast
            // keeps bytes from 0x80 up from turning negative.
            for (char c : text)
                cfAppendUtf8(converted, static_cast<unsigned char>(c));
            text = converted;
        } else if (!encoding.empty() && encoding != "utf-8" && encoding != "utf8" && encoding != "us-ascii"
            && encoding != "ascii") {
            return refuse("encoding not read (UTF-8, UTF-16 and ISO-8859-1 are)");
        }
    }
    // Cleared before the parse, so a diagnostic left from an earlier call does not remain after a
    // success.
    if (error)
        *error = {};
    // Pages of a buffer of the caller's may be given back; a converted copy is small enough.
    XMLReader reader(text, options, error, options.releaseReadPages && converted.empty());
    return reader.read();
}

} // namespace plist::detail
