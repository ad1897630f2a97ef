#pragma once
// A long log costs GtkTextBuffer about 200 bytes for every line it holds (its line, segment
// and per-view layout records), more than twice the text of a typical build-log line. The
// log view therefore keeps up to kLinesPerParagraph log lines in one buffer line, joined by
// U+2028 LINE SEPARATOR instead of a line feed: Pango breaks the display there exactly as at
// a line feed, character offsets stay the same (one character each), and only whole groups
// cost the per-line records. Whatever leaves the view (its text, copies, the primary
// selection) has line feeds again.

#include <string>
#include <string_view>

namespace ui {

class LogParagraphs {
public:
    static constexpr int kLinesPerParagraph = 16;
    static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";

    // The text as the buffer keeps it, continuing the grouping of what came before.
    std::string stored(std::string_view text);
    // The buffer was replaced: the next line starts a paragraph of its own.
    void restart() { m_linesInParagraph = 0, m_afterCarriageReturn = false; }

    static std::string withLineFeeds(std::string_view stored);

private:
    int m_linesInParagraph = 0;
    bool m_afterCarriageReturn = false;
};

} // namespace ui
