#pragma once
// The UTF-8 encoder every layer uses: the bytes of one Unicode scalar value. Inline, since
// the readers call it once per character.

#include <string>

// The bytes of c into out and their count; 0 for a surrogate or a value past U+10FFFF,
// which have no UTF-8 form.
inline int cfEncodeUtf8(char32_t c, char out[4])
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF)
            return 0;
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    if (c > 0x10FFFF)
        return 0;
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Appends the bytes of c; false, and nothing appended, when c has no UTF-8 form.
inline bool cfAppendUtf8(std::string& out, char32_t c)
{
    char bytes[4];
    const int n = cfEncodeUtf8(c, bytes);
    out.append(bytes, static_cast<std::size_t>(n));
    return n != 0;
}
