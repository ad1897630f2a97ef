/*
 * Builds styled text as runs that are never empty and never share a style with their neighbour,
 * because append drops or merges such text.
 */
#include "platform/ui/RichText.h"

namespace ui {

void RichText::append(std::string_view text, const TextStyle& style)
{
    if (text.empty())
        return;
    if (!m_runs.empty() && m_runs.back().style == style)
        m_runs.back().text += text;
    else
        m_runs.push_back(TextRun { std::string(text), style });
}

std::string RichText::plainText() const
{
    std::string text;
    for (const auto& run : m_runs)
        text += run.text;
    return text;
}

} // namespace ui
