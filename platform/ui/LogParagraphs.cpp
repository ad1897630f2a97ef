#include "platform/ui/LogParagraphs.h"

namespace ui {

std::string LogParagraphs::stored(std::string_view text)
{
    std::string result;
    result.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // A CR LF pair stays as it is: the buffer counts it as one line end, and a lone CR
        // before a separator would end the paragraph anyway.
        if (c == '\n' && !m_afterCarriageReturn && ++m_linesInParagraph < kLinesPerParagraph) {
            result += kLineSeparator;
        } else {
            if (c == '\n' || c == '\r')
                m_linesInParagraph = 0;
            result += c;
        }
        m_afterCarriageReturn = c == '\r';
    }
    return result;
}

std::string LogParagraphs::withLineFeeds(std::string_view stored)
{
    std::string result;
    result.reserve(stored.size());
    for (std::size_t at = 0;;) {
        std::size_t found = stored.find(kLineSeparator, at);
        result.append(stored.substr(at, found - at));
        if (found == std::string_view::npos)
            return result;
        result += '\n';
        at = found + kLineSeparator.size();
    }
}

} // namespace ui
