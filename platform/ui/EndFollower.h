#pragma once
// Keeps a text view scrolled to its last line while text is added, until the user scrolls
// away from the end; following resumes once they scroll back to it. Only the user's own
// scrolling (wheel, scroll bar, clicks, keys) decides: GTK also moves the view by itself
// while it lays out new lines, and those moves must not stop the following. However much
// text arrives, the view is moved to its end at most once a frame.

#include <gtk/gtk.h>

#include <vector>

namespace ui {

class EndFollower {
public:
    explicit EndFollower(GtkTextView* view);
    ~EndFollower();
    EndFollower(const EndFollower&) = delete;
    EndFollower& operator=(const EndFollower&) = delete;

    bool isFollowing() const { return m_following; }

private:
    void watchAdjustment();
    void dropAdjustment();
    bool atEnd() const;
    void pin();
    void pinAtNextFrame();
    void userMoved();
    bool interacting() const { return m_pressed || m_evaluation != 0; }

    GtkTextView* m_view;
    GtkWidget* m_scroller = nullptr;
    GtkAdjustment* m_adjustment = nullptr;
    std::vector<gulong> m_adjustmentHandlers;
    std::vector<gulong> m_viewHandlers;
    std::vector<GtkEventController*> m_controllers;
    guint m_evaluation = 0;
    guint m_pinTick = 0;
    bool m_pressed = false;
    bool m_following = true;
};

} // namespace ui
