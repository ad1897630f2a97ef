#pragma once
// What leaves a log view whose lines are grouped into paragraphs (LogParagraphs.h) has line
// feeds between its lines: a copy or cut (keys, the context menu) and the primary selection that
// a middle click pastes. GTK would hand out the stored separators.

#include <gtk/gtk.h>

#include <vector>

namespace ui {

class LogClipboard {
public:
    explicit LogClipboard(GtkTextView* view);
    ~LogClipboard();
    LogClipboard(const LogClipboard&) = delete;
    LogClipboard& operator=(const LogClipboard&) = delete;

private:
    void copy();
    void takePrimary();
    void givePrimaryBack();
    void updatePrimary();

    GtkTextView* m_view;
    GtkTextBuffer* m_buffer;
    GdkContentProvider* m_selection;
    std::vector<gulong> m_viewHandlers;
    gulong m_markHandler = 0;
    bool m_primaryTaken = false;
};

} // namespace ui
