#pragma once
// Base64 as property lists hold it: the standard alphabet with padding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plist {

// Appends the encoding of the bytes in lines of at most lineLength characters, each line
// preceded by indent and followed by a line feed.
void appendBase64Lines(std::string& out, const std::uint8_t* bytes, std::size_t size, std::size_t lineLength,
    std::string_view indent);
// The number of characters appendBase64Lines adds, and the same writing into out (which
// must have room for them); returns the end of what was written.
std::size_t base64LinesSize(std::size_t size, std::size_t lineLength, std::size_t indentSize);
char* writeBase64Lines(
    char* out, const std::uint8_t* bytes, std::size_t size, std::size_t lineLength, std::string_view indent);

// Whitespace anywhere is skipped; any other byte outside the alphabet, missing or misplaced
// padding, or a length that is not a whole number of groups gives nothing.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
// The same into out (replacing its contents, keeping its storage); false where the above gives nothing.
bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

} // namespace plist
