#pragma once
// Text with character styles, as read from an RTF document: a list of runs in order.

#include <string>
#include <vector>

namespace ui {

struct TextStyle {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool monospace = false;
    int halfPoints = 0; // 0: the view's own size
    bool operator==(const TextStyle&) const = default;
};

struct TextRun {
    std::string text; // UTF-8
    TextStyle style;
};

class RichText {
public:
    // Adjacent text of the same style joins the previous run.
    void append(std::string_view text, const TextStyle& style);
    const std::vector<TextRun>& runs() const { return m_runs; }
    std::string plainText() const;

private:
    std::vector<TextRun> m_runs;
};

} // namespace ui
