/*
 * Turns bytes into indented lines of padded base64 and back. Encoding takes two steps that must
 * break lines alike, so both use groupsPerLine: base64LinesSize gives the exact length, and
 * writeBase64Lines fills memory of that size. Decoding looks each byte up in a table built at
 * compile time and gathers four characters into up to three bytes.
 */
#include "platform/plist/Base64.h"

#include <algorithm>
#include <array>

namespace plist {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// These markers lie above 63, the largest value of a base64 character, so one table entry can hold
// either a value or a kind of byte.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSpace = 0xFE;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> makeTable()
{
    std::array<std::uint8_t, 256> table {};
    for (auto& entry : table)
        entry = kInvalid;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    for (unsigned char c : { ' ', '\t', '\n', '\r' })
        table[c] = kSpace;
    table['='] = kPad;
    return table;
}

constexpr auto kTable = makeTable();

} // namespace

namespace {

// Lines hold whole groups of four characters: a lineLength of 70 gives 17 groups. Below 4 the
// result is still 1, which keeps the division in base64LinesSize valid and the write loop moving.
std::size_t groupsPerLine(std::size_t lineLength)
{
    return lineLength / 4 ? lineLength / 4 : 1;
}

} // namespace

std::size_t base64LinesSize(std::size_t size, std::size_t lineLength, std::size_t indentSize)
{
    // Both divisions round up. For 58 bytes, a lineLength of 76 and an indent of 1 there are 20
    // groups on 2 lines, so 80 + 2 * 2 = 84 characters.
    const std::size_t groups = (size + 2) / 3;
    const std::size_t lines = (groups + groupsPerLine(lineLength) - 1) / groupsPerLine(lineLength);
    return groups * 4 + lines * (indentSize + 1);
}

char* writeBase64Lines(
    char* out, const std::uint8_t* bytes, std::size_t size, std::size_t lineLength, std::string_view indent)
{
    const std::size_t perLine = groupsPerLine(lineLength);
    std::size_t i = 0;
    while (i < size) {
        out = std::copy(indent.begin(), indent.end(), out);
        for (std::size_t g = 0; g < perLine && i < size; ++g, i += 3) {
            std::uint32_t v = std::uint32_t(bytes[i]) << 16;
            const std::size_t left = size - i;
            if (left > 1)
                v |= std::uint32_t(bytes[i + 1]) << 8;
            if (left > 2)
                v |= bytes[i + 2];
            out[0] = kAlphabet[(v >> 18) & 63];
            out[1] = kAlphabet[(v >> 12) & 63];
            out[2] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
            out[3] = left > 2 ? kAlphabet[v & 63] : '=';
            out += 4;
        }
        *out++ = '\n';
    }
    return out;
}

void appendBase64Lines(std::string& out, const std::uint8_t* bytes, std::size_t size, std::size_t lineLength,
    std::string_view indent)
{
    const std::size_t at = out.size();
    out.resize(at + base64LinesSize(size, lineLength, indent.size()));
    writeBase64Lines(out.data() + at, bytes, size, lineLength, indent);
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text)
{
    std::vector<std::uint8_t> out;
    if (!decodeBase64(text, out))
        return std::nullopt;
    return out;
}

bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out)
{
    out.clear();
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int filled = 0;
    int padding = 0;
    for (unsigned char c : text) {
        const std::uint8_t v = kTable[c];
        if (v == kSpace)
            continue;
        if (v == kInvalid)
            return false;
        if (v == kPad) {
            // Padding may only fill the last one or two places of a group.
            if (filled < 2)
                return false;
            ++padding;
            ++filled;
        } else {
            // padding stays nonzero after a padded group, so this refuses a character later in the
            // same group as well as one in a following group.
            if (padding)
                return false;
            group = (group << 6) | v;
            ++filled;
        }
        if (filled == 4) {
            // Moves the group up as if the missing characters were zeros. "TQ==" gathers 19 << 6 |
            // 16 = 0x4D0, which becomes 0x4D0000, and the single byte 0x4D is written.
            group <<= 6 * padding;
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            if (padding < 2)
                out.push_back(static_cast<std::uint8_t>(group >> 8));
            if (padding < 1)
                out.push_back(static_cast<std::uint8_t>(group));
            if (padding)
                padding = 3; // nothing but whitespace may follow a padded group
            group = 0;
            filled = 0;
        }
    }
    // An incomplete last group fails, while empty text succeeds with no bytes. After a failure out
    // may hold the groups decoded so far.
    return filled == 0;
}

} // namespace plist
