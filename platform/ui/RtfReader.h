#pragma once
// Reads the part of RTF that documents like a read-me use: paragraphs, bold, italic,
// underline, font sizes, hex and Unicode escapes in the document's code page, and groups.
// Everything else (tables of fonts, colours and styles, pictures, document information,
// unknown destinations) is skipped. Any byte sequence is accepted without crashing or
// looping; only a document that does not start as RTF is refused.

#include "platform/ui/RichText.h"

#include <optional>
#include <string>
#include <string_view>

namespace ui {

struct RtfResult {
    std::optional<RichText> text;
    std::string error; // set when text is empty
};

RtfResult readRtf(std::string_view document);

} // namespace ui
