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

// Whitespace anywhere is skipped; any other byte outside the alphabet, missing or misplaced
// padding, or a length that is not a whole number of groups gives nothing.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

} // namespace plist
