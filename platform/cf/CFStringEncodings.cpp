/*
 * Converts between bytes and UTF-16 for the four supported encodings, strictly in both directions:
 * what cannot be converted is reported, not replaced. Decoding takes a whole buffer through
 * cfDecode, while encoding goes one code point at a time through cfEncodeCodePoint, so its caller
 * decides what to do about a refusal. Mac OS Roman uses a table for its upper half and a reverse
 * table built from it on first use, the only state here and read-only afterwards.
 */
#include "platform/cf/CFStringEncodings.h"

#include "platform/cf/Utf8.h"

#include <array>

namespace {

// Apple's current Mac OS Roman mapping for 0x80..0xFF (0xDB is the euro sign; 0xF0 the
// private-use character of the maker's logo). 0x00..0x7F are ASCII.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8, // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7, // F8
};

// Reverse table over the BMP: byte + 1, 0 for "not in Mac OS Roman".
const std::array<std::uint16_t, 0x10000>& macRomanReverse()
{
    // Built once, thread-safely, and never freed. Entries start at 0, and storing byte + 1 keeps
    // byte 0 apart from "absent": byte 0x80 stores 0x81 at U+00C4. Byte 0xFF stores 0x100, which
    // is why entries are 16 bits wide.
    static const auto* s_table = [] {
        auto* table = new std::array<std::uint16_t, 0x10000> {};
        for (int b = 0; b < 0x80; ++b)
            (*table)[b] = static_cast<std::uint16_t>(b + 1);
        for (int b = 0x80; b < 0x100; ++b)
            (*table)[kMacRomanHigh[b - 0x80]] = static_cast<std::uint16_t>(b + 1);
        return table;
    }();
    return *s_table;
}

bool isSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// c must be a valid non-surrogate code point, which decodeUTF8 checks first. For 0x1F600 the rest
// is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
void appendCodePoint(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

bool decodeUTF8(const UInt8* bytes, std::size_t count, std::u16string& out)
{
    std::size_t i = 0;
    while (i < count) {
        UInt8 lead = bytes[i];
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        // The lead byte fixes how many bytes follow, its own payload bits, and the smallest value
        // that needs this length.
        int extra;
        char32_t c;
        char32_t minimum;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, minimum = 0x10000;
        } else {
            return false; // a continuation byte, or 0xF8..0xFF
        }
        // Checked before the following bytes are read, so a sequence cut off by the end of the
        // buffer fails without reading past it.
        if (count - i < static_cast<std::size_t>(extra) + 1)
            return false;
        for (int k = 1; k <= extra; ++k) {
            UInt8 next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            // Each byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
            c = (c << 6) | (next & 0x3F);
        }
        // The minimum refuses overlong forms, such as C0 80 for 0. F4 90 80 80 would give
        // 0x110000, past the last code point.
        if (c < minimum || c > 0x10FFFF || isSurrogate(c))
            return false;
        appendCodePoint(out, c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

} // namespace

bool cfEncodingSupported(CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingISOLatin1
        || encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8;
}

// CFString keeps the original text of these encodings even when it is not 7-bit, so a multi-byte
// encoding must not be added here.
bool cfEncodingIsSingleByte(CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingISOLatin1
        || encoding == kCFStringEncodingASCII;
}

char16_t cfMacRomanCharacter(UInt8 byte)
{
    return byte < 0x80 ? byte : kMacRomanHigh[byte - 0x80];
}

int cfMacRomanByte(char32_t codePoint)
{
    // Keeps the index inside the reverse table, which covers only the BMP. An absent character has
    // entry 0 and so also gives -1.
    if (codePoint >= 0x10000)
        return -1;
    int entry = macRomanReverse()[codePoint];
    return entry - 1;
}

bool cfDecode(const UInt8* bytes, std::size_t count, CFStringEncoding encoding, std::u16string& out)
{
    // Earlier content of out is replaced. When UTF-8 decoding fails, out can hold the part before
    // the bad sequence.
    out.clear();
    switch (encoding) {
    case kCFStringEncodingUTF8:
        // UTF-8 never gives more units than it has bytes, so this one reservation is enough.
        out.reserve(count);
        return decodeUTF8(bytes, count, out);
    case kCFStringEncodingMacRoman:
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = cfMacRomanCharacter(bytes[i]);
        return true;
    case kCFStringEncodingISOLatin1:
        // ISO Latin-1 bytes equal their code points, so widening each one is the whole conversion.
        out.assign(bytes, bytes + count);
        return true;
    case kCFStringEncodingASCII:
        for (std::size_t i = 0; i < count; ++i)
            if (bytes[i] >= 0x80)
                return false;
        out.assign(bytes, bytes + count);
        return true;
    default:
        return false;
    }
}

// Returns the number of bytes written to out, or 0 when the encoding is unknown or cannot hold c.
// Surrogates are refused up front for every encoding.
int cfEncodeCodePoint(char32_t c, CFStringEncoding encoding, UInt8 out[4])
{
    if (isSurrogate(c) || c > 0x10FFFF)
        return 0;
    switch (encoding) {
    case kCFStringEncodingUTF8:
        return cfEncodeUtf8(c, reinterpret_cast<char*>(out));
    case kCFStringEncodingMacRoman: {
        int b = cfMacRomanByte(c);
        if (b < 0)
            return 0;
        out[0] = static_cast<UInt8>(b);
        return 1;
    }
    case kCFStringEncodingISOLatin1:
        if (c > 0xFF)
            return 0;
        out[0] = static_cast<UInt8>(c);
        return 1;
    case kCFStringEncodingASCII:
        if (c > 0x7F)
            return 0;
        out[0] = static_cast<UInt8>(c);
        return 1;
    default:
        return 0;
    }
}
