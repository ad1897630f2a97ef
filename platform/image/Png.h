#pragma once
// PNG decoding into Image and encoding from it.

#include "platform/image/Image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Any colour type and bit depth, interlaced or not, decodes to 8-bit RGBA (palette and
// tRNS transparency applied, 16-bit samples reduced, no gamma correction). Malformed,
// truncated or oversized data gives nullptr. The image has a retain count of one.
Image* decode_png(std::span<const std::uint8_t> data);

// The same from a regular file (not a FIFO or device: reading those could block).
Image* decode_png_file(const std::string& path);

// One PNG file (8-bit RGBA, non-interlaced), or nothing when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_png(const Image& image);
