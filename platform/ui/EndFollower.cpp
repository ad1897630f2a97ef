/*
 * Keeps a text view scrolled to its end while text arrives, until the user scrolls away, and
 * resumes once the view is back at the end. Changes of the vertical adjustment lead to
 * pinAtNextFrame and pin, which do the scrolling. Keys, wheel and buttons lead to userMoved, which
 * waits and then decides from the position whether to go on following. m_following carries that
 * decision between the two paths.
 */
#include "platform/ui/EndFollower.h"

namespace ui {
namespace {

constexpr double kSlack = 4; // pixels from the end that still count as at the end
// How long after a key, wheel or button the view's moves still count as the user's: long
// enough to take in the first step of GTK's animated scrolling even on a slow machine.
constexpr guint kUserMoveMilliseconds = 250;

// G_CALLBACK hides the callback's type, so its parameters must match the signal by hand. The unary
// plus at the call sites turns each lambda into the plain function pointer this needs.
template <typename Callback>
gulong connect(gpointer instance, const char* signal, Callback callback, gpointer data)
{
    return g_signal_connect(instance, signal, G_CALLBACK(callback), data);
}

} // namespace

EndFollower::EndFollower(GtkTextView* view)
    : m_view(view)
{
    // The view can be given another adjustment, for instance when it is put into a scrolled
    // window, and the handlers must then move to the new one.
    m_viewHandlers.push_back(connect(
        m_view, "notify::vadjustment",
        +[](GObject*, GParamSpec*, gpointer self) { static_cast<EndFollower*>(self)->watchAdjustment(); },
        this));
    // Key bindings (Page Up, Ctrl+Home, arrows) arrive as move-cursor before they scroll.
    m_viewHandlers.push_back(connect(
        m_view, "move-cursor",
        +[](GtkTextView*, GtkMovementStep, int, gboolean, gpointer self) {
            static_cast<EndFollower*>(self)->userMoved();
        },
        this));
    watchAdjustment();

    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(m_view));
    // Only a direct parent counts, and it is looked up just once. Without a scrolled window, wheel
    // and buttons go unwatched, but cursor keys and the adjustment are still followed.
    if (!GTK_IS_SCROLLED_WINDOW(parent))
        return;
    m_scroller = GTK_WIDGET(g_object_ref(parent));

    GtkEventController* wheel = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
    connect(
        wheel, "scroll",
        +[](GtkEventControllerScroll*, double, double, gpointer self) {
            static_cast<EndFollower*>(self)->userMoved();
            // FALSE lets the event travel on, so the scrolled window still scrolls.
            return FALSE;
        },
        this);
    GtkGesture* press = gtk_gesture_click_new();
    // Button 0 means any button.
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
    connect(
        press, "begin",
        +[](GtkGesture*, GdkEventSequence*, gpointer self) {
            static_cast<EndFollower*>(self)->m_pressed = true;
        },
        this);
    connect(
        press, "end",
        +[](GtkGesture*, GdkEventSequence*, gpointer self) {
            auto* follower = static_cast<EndFollower*>(self);
            // Cleared before userMoved, because the timer skips its evaluation while a button is
            // held.
            follower->m_pressed = false;
            follower->userMoved();
        },
        this);
    for (GtkEventController* controller : { wheel, GTK_EVENT_CONTROLLER(press) }) {
        // In the capture phase the scroller sees events before its children, so a child that
        // consumes them cannot hide them.
        gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
        gtk_widget_add_controller(m_scroller, controller); // the widget owns it
        m_controllers.push_back(controller);
    }
}

// The view must still be alive here, as its tick callback and handlers are removed from it. They
// and the timer carry a bare pointer to this object.
EndFollower::~EndFollower()
{
    if (m_evaluation)
        g_source_remove(m_evaluation);
    if (m_pinTick)
        gtk_widget_remove_tick_callback(GTK_WIDGET(m_view), m_pinTick);
    for (gulong handler : m_viewHandlers)
        g_signal_handler_disconnect(m_view, handler);
    dropAdjustment();
    if (m_scroller) {
        for (GtkEventController* controller : m_controllers)
            gtk_widget_remove_controller(m_scroller, controller);
        g_object_unref(m_scroller);
    }
}

void EndFollower::dropAdjustment()
{
    if (!m_adjustment)
        return;
    for (gulong handler : m_adjustmentHandlers)
        g_signal_handler_disconnect(m_adjustment, handler);
    m_adjustmentHandlers.clear();
    g_clear_object(&m_adjustment);
}

// Also the first-time setup. Without an adjustment m_adjustment stays null, which the delayed
// callbacks check before using it.
void EndFollower::watchAdjustment()
{
    dropAdjustment();
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(m_view));
    if (!adjustment)
        return;
    m_adjustment = GTK_ADJUSTMENT(g_object_ref(adjustment));
    m_adjustmentHandlers.push_back(connect(
        m_adjustment, "value-changed",
        +[](GtkAdjustment*, gpointer self) {
            auto* follower = static_cast<EndFollower*>(self);
            // During a user's move the position decides both ways. Otherwise a move away from the
            // end is not taken as a wish to stop, and the view is brought back.
            if (follower->interacting())
                follower->m_following = follower->atEnd();
            else if (follower->atEnd())
                follower->m_following = true; // nothing but the user brings a log back to its end
            else if (follower->m_following)
                follower->pinAtNextFrame();
        },
        this));
    m_adjustmentHandlers.push_back(connect(
        m_adjustment, "changed",
        +[](GtkAdjustment*, gpointer self) {
            auto* follower = static_cast<EndFollower*>(self);
            if (follower->m_following && !follower->interacting())
                follower->pinAtNextFrame();
        },
        this));
}

// With upper 1000 and page size 200 the end is 800, so 796 still counts and 795 does not. Needs an
// adjustment.
bool EndFollower::atEnd() const
{
    double end = gtk_adjustment_get_upper(m_adjustment) - gtk_adjustment_get_page_size(m_adjustment);
    return gtk_adjustment_get_value(m_adjustment) >= end - kSlack;
}

void EndFollower::pin()
{
    double end = gtk_adjustment_get_upper(m_adjustment) - gtk_adjustment_get_page_size(m_adjustment);
    if (gtk_adjustment_get_value(m_adjustment) < end)
        gtk_adjustment_set_value(m_adjustment, end);
}

void EndFollower::pinAtNextFrame()
{
    // One pending callback is enough: several appends before the next frame result in a single
    // scroll.
    if (m_pinTick)
        return;
    // A view that is not shown has no frames; it is moved at once.
    if (!gtk_widget_get_mapped(GTK_WIDGET(m_view))) {
        pin();
        return;
    }
    m_pinTick = gtk_widget_add_tick_callback(
        GTK_WIDGET(m_view),
        +[](GtkWidget*, GdkFrameClock*, gpointer self) -> gboolean {
            auto* follower = static_cast<EndFollower*>(self);
            // Returning G_SOURCE_REMOVE ends the callback, so its id is cleared to keep the
            // destructor from removing it again. The conditions are tested afresh because the user
            // may have started scrolling since the request.
            follower->m_pinTick = 0;
            if (follower->m_adjustment && follower->m_following && !follower->interacting())
                follower->pin();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void EndFollower::userMoved()
{
    // Each new input restarts the wait: wheel steps at 0 and 200 ms are evaluated once, at about
    // 450 ms.
    if (m_evaluation)
        g_source_remove(m_evaluation);
    m_evaluation = g_timeout_add(
        kUserMoveMilliseconds,
        +[](gpointer self) -> gboolean {
            auto* follower = static_cast<EndFollower*>(self);
            follower->m_evaluation = 0;
            if (follower->m_adjustment && !follower->m_pressed)
                follower->m_following = follower->atEnd();
            return G_SOURCE_REMOVE;
        },
        this);
}

} // namespace ui
