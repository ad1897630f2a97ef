/*
 * Turns an RTF document into styled text in one pass over its bytes. readRtf checks the opening
 * and hands the rest to a Reader, whose loop sends braces to a stack of group states, backslashes
 * to the control handlers and plain bytes through the current code page table. Characters from
 * text and controls alike meet in emit, which drops fallback and skipped text, passes font names
 * to the font table and gathers the rest until the style changes. A font must be listed before the
 * text that uses it, because \f looks its number up at once.
 */
#include "platform/ui/RtfReader.h"

#include "platform/cf/Utf8.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace ui {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Deeper groups are read as skipped: real documents nest a handful of levels, and the
// limit keeps a hostile file from growing the state stack without end.
constexpr std::size_t kMaxDepth = 512;
// Both \mac and \ansicpg10000 lead here; iconv is asked for this page by name, not as CP10000.
constexpr int kMacCodePage = 10000;

using CodePageTable = std::array<char32_t, 256>;

// The table is built through iconv so any single-byte code page a document names works;
// a page iconv does not know reads as Windows-1252, the RTF default.
std::optional<CodePageTable> buildCodePageTable(const char* charset)
{
    GIConv converter = g_iconv_open("UTF-32LE", charset);
    if (converter == reinterpret_cast<GIConv>(-1))
        return std::nullopt;
    CodePageTable table {};
    for (int byte = 0; byte < 256; ++byte) {
        // The lower half is ASCII whatever the page; an upper byte that iconv refuses keeps
        // U+FFFD.
        table[byte] = byte < 0x80 ? char32_t(byte) : kReplacement;
        if (byte < 0x80)
            continue;
        char in[1] = { char(byte) };
        unsigned char out[8] = {};
        gchar* inPtr = in;
        gsize inLeft = 1;
        gchar* outPtr = reinterpret_cast<gchar*>(out);
        gsize outLeft = sizeof out;
        // Four bytes out mean exactly one character: byte 0x93 of CP1252 gives 1C 20 00 00, which
        // is U+201C with the low byte first. A lone lead byte of a multi-byte page does not
        // convert.
        if (g_iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) != gsize(-1) && outLeft == 4)
            table[byte]
                = char32_t(out[0]) | char32_t(out[1]) << 8 | char32_t(out[2]) << 16 | char32_t(out[3]) << 24;
        // Resets the converter, so that state left by one byte cannot affect the next.
        g_iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    g_iconv_close(converter);
    return table;
}

// The returned reference outlives the lock: map entries do not move, and none is changed or erased
// once made. Reader relies on this when it keeps a pointer to a table.
const CodePageTable& codePageTable(int codePage)
{
    static std::mutex s_mutex;
    static std::map<int, CodePageTable> s_tables;
    std::lock_guard lock(s_mutex);
    if (s_tables.empty()) {
        auto fallback = buildCodePageTable("CP1252");
        if (!fallback)
            fallback = buildCodePageTable("ISO-8859-1");
        s_tables[1252] = fallback.value_or(CodePageTable {});
    }
    auto found = s_tables.find(codePage);
    if (found != s_tables.end())
        return found->second;
    std::string charset = codePage == kMacCodePage ? "MACINTOSH" : "CP" + std::to_string(codePage);
    // Pages iconv refuses are not remembered, so a document naming many cannot grow the cache.
    if (auto table = buildCodePageTable(charset.c_str()))
        return s_tables[codePage] = *table;
    return s_tables[1252];
}

// What has no UTF-8 form is shown as the replacement character.
void appendUtf8(std::string& out, char32_t c)
{
    if (!cfAppendUtf8(out, c))
        cfAppendUtf8(out, kReplacement);
}

// Words that make the rest of their group skipped. Reader::word looks here last, so a word it
// handles itself never gets this far.
const std::set<std::string_view>& skippedDestinations()
{
    static const std::set<std::string_view> s_names {
        "annotation",
        "author",
        "bkmkend",
        "bkmkstart",
        "colorschememapping",
        "colortbl",
        "comment",
        "datastore",
        "docvar",
        "doccomm",
        "fldinst",
        "filetbl",
        "fonttbl",
        "footer",
        "footerf",
        "footerl",
        "footerr",
        "footnote",
        "generator",
        "header",
        "headerf",
        "headerl",
        "headerr",
        "info",
        "keywords",
        "latentstyles",
        "listoverridetable",
        "listtable",
        "nonshppict",
        "object",
        "operator",
        "pgdsctbl",
        "pict",
        "private",
        "revtbl",
        "rsidtbl",
        "shppict",
        "stylesheet",
        "subject",
        "tc",
        "themedata",
        "title",
        "txe",
        "userprops",
        "xe",
        "xmlnstbl",
    };
    return s_names;
}

const std::map<std::string_view, char32_t>& namedCharacters()
{
    static const std::map<std::string_view, char32_t> s_characters {
        { "emdash", 0x2014 },
        { "endash", 0x2013 },
        { "bullet", 0x2022 },
        { "lquote", 0x2018 },
        { "rquote", 0x2019 },
        { "ldblquote", 0x201C },
        { "rdblquote", 0x201D },
        { "emspace", 0x2003 },
        { "enspace", 0x2002 },
    };
    return s_characters;
}

class Reader {
public:
    explicit Reader(std::string_view input)
        : m_in(input)
    {
    }

    RichText read();

private:
    // What a closing brace undoes. The code page, the known fixed-pitch fonts and a waiting
    // surrogate lie outside it and carry on across groups.
    struct GroupState {
        TextStyle style;
        bool skip = false;
        bool fontTable = false;
        int unicodeSkip = 1;
    };

    bool atEnd() const { return m_pos >= m_in.size(); }
    bool skipping() const { return m_state.skip || m_overflow > 0; }
    void openGroup();
    void closeGroup();
    void controlWord();
    void controlSymbol(char symbol);
    void word(std::string_view name, bool hasParameter, long parameter);
    void emit(char32_t c);
    void emitUnicode(long value);
    void flush();
    void fontTableText(char32_t c);

    std::string_view m_in;
    std::size_t m_pos = 0;
    GroupState m_state;
    std::vector<GroupState> m_stack;
    // Open groups beyond kMaxDepth. They are only counted, so that their closing braces are not
    // taken for those of groups on the stack.
    std::size_t m_overflow = 0;
    bool m_documentClosed = false;
    const CodePageTable* m_table = &codePageTable(1252);
    int m_pendingSkip = 0;
    char32_t m_highSurrogate = 0;
    std::string m_pending; // text of the current style not yet added
    TextStyle m_pendingStyle;
    RichText m_text;
    // Font numbers whose family is fixed-pitch, from the font table.
    std::set<long> m_monospaceFonts;
    // The font table entry being read, to which \fmodern and the font's name apply.
    long m_tableFont = -1;
    std::string m_tableFontName;
};

RichText Reader::read()
{
    while (!atEnd() && !m_documentClosed) {
        char c = m_in[m_pos++];
        switch (c) {
        case '{':
            openGroup();
            break;
        case '}':
            closeGroup();
            break;
        case '\\':
            if (atEnd())
                break;
            if (g_ascii_isalpha(m_in[m_pos]))
                controlWord();
            else
                controlSymbol(m_in[m_pos++]);
            break;
        // Line breaks in the source only wrap it; \par, \line and the like make the real ones.
        case '\r':
        case '\n':
            break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                emit((*m_table)[static_cast<unsigned char>(c)]);
            break;
        }
    }
    flush();
    return std::move(m_text);
}

void Reader::openGroup()
{
    // A brace ends the fallback text, even when fewer units than announced have come.
    m_pendingSkip = 0;
    if (m_overflow > 0 || m_stack.size() >= kMaxDepth) {
        ++m_overflow;
        return;
    }
    m_stack.push_back(m_state);
}

void Reader::closeGroup()
{
    m_pendingSkip = 0;
    if (m_overflow > 0) {
        --m_overflow;
        return;
    }
    // A closing brace with no open group is ignored.
    if (m_stack.empty())
        return;
    m_state = m_stack.back();
    m_stack.pop_back();
    // Text after the document's outermost group is not part of it.
    if (m_stack.empty())
        m_documentClosed = true;
}

void Reader::controlWord()
{
    std::size_t start = m_pos;
    while (!atEnd() && g_ascii_isalpha(m_in[m_pos]))
        ++m_pos;
    // Only the name is cut at 32 letters; the position has already passed the whole word, so no
    // rest of it shows up as text.
    std::string_view name = m_in.substr(start, std::min<std::size_t>(m_pos - start, 32));

    bool negative = false;
    // A hyphen is a sign only when a digit follows; otherwise it stays in the input as text.
    if (!atEnd() && m_in[m_pos] == '-' && m_pos + 1 < m_in.size() && g_ascii_isdigit(m_in[m_pos + 1])) {
        negative = true;
        ++m_pos;
    }
    bool hasParameter = false;
    long parameter = 0;
    while (!atEnd() && g_ascii_isdigit(m_in[m_pos])) {
        hasParameter = true;
        // RTF parameters are 16 or 32 bits; clamping keeps absurd digit runs harmless.
        parameter = std::min(parameter * 10 + (m_in[m_pos] - '0'), 0x7FFFFFFFL);
        ++m_pos;
    }
    if (negative)
        parameter = -parameter;
    // One space belongs to the control word as its delimiter: "\b Hi" gives "Hi", while a second
    // space would be text.
    if (!atEnd() && m_in[m_pos] == ' ')
        ++m_pos;

    // A new \u ends the fallback text of the one before it.
    if (name == "u")
        m_pendingSkip = 0;
    if (m_pendingSkip > 0) {
        --m_pendingSkip;
        return;
    }
    word(name, hasParameter, parameter);
}

void Reader::controlSymbol(char symbol)
{
    // Handled before the fallback check below, because the two digits must be consumed even when
    // the character is dropped; emit does the counting. In \'93 the digits give 9 * 16 + 3 = 147,
    // the index into the code page table. Without two hex digits nothing more is consumed, and
    // what follows is read as text.
    if (symbol == '\'') {
        auto hex = [this](std::size_t at) { return at < m_in.size() ? g_ascii_xdigit_value(m_in[at]) : -1; };
        int high = hex(m_pos), low = hex(m_pos + 1);
        if (high < 0 || low < 0)
            return;
        m_pos += 2;
        emit((*m_table)[high * 16 + low]);
        return;
    }
    if (m_pendingSkip > 0) {
        --m_pendingSkip;
        return;
    }
    switch (symbol) {
    case '*':
        m_state.skip = true; // no destination of this kind is understood here
        break;
    case '\\':
    case '{':
    case '}':
        emit(char32_t(symbol));
        break;
    case '~':
        emit(0x00A0);
        break;
    case '_':
        emit(0x2011);
        break;
    case '\n':
    case '\r':
        emit('\n');
        break;
    default:
        break;
    }
}

// Applies one control word to the state or the text. The order of the tests matters: inside the
// font table \f names the entry being defined, elsewhere it selects a font. \bin moves past its
// raw bytes, which could otherwise be read as braces or controls, and stops at the end of the
// input. Unknown words have no effect.
void Reader::word(std::string_view name, bool hasParameter, long parameter)
{
    // A style word alone or with a non-zero number switches on: \b and \b1 start bold, \b0 ends
    // it.
    bool on = !hasParameter || parameter != 0;
    if (name == "par" || name == "line" || name == "sect" || name == "page")
        emit('\n');
    else if (name == "tab")
        emit('\t');
    else if (name == "b")
        m_state.style.bold = on;
    else if (name == "i")
        m_state.style.italic = on;
    else if (name == "ul" || name == "uld" || name == "uldb" || name == "ulw" || name == "ulth")
        m_state.style.underline = on;
    else if (name == "ulnone")
        m_state.style.underline = false;
    else if (m_state.fontTable && name == "f" && hasParameter) {
        m_tableFont = parameter;
        m_tableFontName.clear();
    } else if (m_state.fontTable && name == "fmodern")
        m_monospaceFonts.insert(m_tableFont);
    else if (name == "f" && hasParameter)
        m_state.style.monospace = m_monospaceFonts.count(parameter) > 0;
    else if (name == "fonttbl")
        m_state.fontTable = true;
    else if (name == "plain")
        m_state.style = TextStyle {};
    else if (name == "fs")
        m_state.style.halfPoints = hasParameter ? int(std::clamp(parameter, 1L, 3276L)) : 0;
    else if (name == "ansi")
        m_table = &codePageTable(1252);
    else if (name == "mac")
        m_table = &codePageTable(kMacCodePage);
    else if (name == "pc")
        m_table = &codePageTable(437);
    else if (name == "pca")
        m_table = &codePageTable(850);
    else if (name == "ansicpg" && hasParameter && parameter > 0)
        m_table = &codePageTable(int(parameter));
    else if (name == "uc")
        m_state.unicodeSkip = int(std::clamp(hasParameter ? parameter : 1L, 0L, 16L));
    else if (name == "u" && hasParameter)
        emitUnicode(parameter);
    else if (name == "bin" && hasParameter)
        m_pos += std::min<std::size_t>(std::max(parameter, 0L), m_in.size() - m_pos);
    else if (auto symbol = namedCharacters().find(name); symbol != namedCharacters().end())
        emit(symbol->second);
    else if (skippedDestinations().count(name))
        m_state.skip = true;
}

void Reader::emitUnicode(long value)
{
    // \u takes a signed 16-bit value; characters above U+7FFF come negative.
    if (value < 0)
        value += 65536;
    char32_t c = char32_t(std::clamp(value, 0L, 0xFFFFL));
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (m_highSurrogate)
            emit(kReplacement);
        m_highSurrogate = c;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
        char32_t high = m_highSurrogate;
        m_highSurrogate = 0;
        emit(high ? 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00) : kReplacement);
    } else {
        emit(c);
    }
    // Set only after the character has gone out, because emit would otherwise count that character
    // as its own fallback.
    m_pendingSkip = m_state.unicodeSkip;
}

void Reader::emit(char32_t c)
{
    // Comes before the surrogate check, so the fallback between two halves of a pair does not
    // break the pair.
    if (m_pendingSkip > 0) {
        --m_pendingSkip;
        return;
    }
    // Control characters other than tab and line feed (a \u0, a \'00) are not text.
    if (skipping() || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
        return;
    if (m_state.fontTable) {
        fontTableText(c);
        return;
    }
    // An ordinary character after a first half means the second will not come. The half is cleared
    // before the nested call, which would otherwise recurse without end.
    if (m_highSurrogate && !(c >= 0x10000)) {
        m_highSurrogate = 0;
        emit(kReplacement);
    }
    // Styles are compared only when a character arrives, so style words with no text between them
    // make no run.
    if (!(m_state.style == m_pendingStyle))
        flush();
    m_pendingStyle = m_state.style;
    appendUtf8(m_pending, c);
}

// Gathers a font's name in lower case up to the semicolon that ends it. Only the start has to
// match: "Menlo-Regular;" becomes "menlo-regular", which begins with "menlo", so the font counts
// as fixed-pitch even without \fmodern.
void Reader::fontTableText(char32_t c)
{
    if (c != ';') {
        if (c < 0x80 && m_tableFontName.size() < 64)
            m_tableFontName += char(g_ascii_tolower(char(c)));
        return;
    }
    for (const char* family : { "courier", "courier new", "monaco", "menlo", "andale mono", "consolas" })
        if (m_tableFontName.find(family) == 0)
            m_monospaceFonts.insert(m_tableFont);
    m_tableFontName.clear();
}

void Reader::flush()
{
    // Also called with nothing pending, as before the first styled character; append ignores empty
    // text.
    m_text.append(m_pending, m_pendingStyle);
    m_pending.clear();
}

} // namespace

RtfResult readRtf(std::string_view document)
{
    std::size_t start = 0;
    if (document.substr(0, 3) == "\xEF\xBB\xBF")
        start = 3;
    while (start < document.size() && g_ascii_isspace(document[start]))
        ++start;
    // The brace is left for the Reader, since its loop ends when the group opened by it closes.
    if (document.substr(start, 5) != "{\\rtf")
        return { std::nullopt, "not an RTF document" };
    return { Reader(document.substr(start)).read(), {} };
}

} // namespace ui
