#include "platform/ui/LogClipboard.h"
#include "platform/ui/LogParagraphs.h"

#include <string>

namespace {

std::string selectedText(GtkTextBuffer* buffer)
{
    GtkTextIter start, end;
    if (!buffer || !gtk_text_buffer_get_selection_bounds(buffer, &start, &end))
        return {};
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result = ui::LogParagraphs::withLineFeeds(text);
    g_free(text);
    return result;
}

} // namespace

// The primary selection is read when someone pastes it, not each time the selection grows
// under the pointer: a drag over a long log would copy it at every motion otherwise.
struct KilnLogSelection {
    GdkContentProvider parent;
    GtkTextBuffer* buffer;
};
struct KilnLogSelectionClass {
    GdkContentProviderClass parent;
};
G_DEFINE_TYPE(KilnLogSelection, kiln_log_selection, GDK_TYPE_CONTENT_PROVIDER)

static GdkContentFormats* kiln_log_selection_ref_formats(GdkContentProvider*)
{
    return gdk_content_formats_new_for_gtype(G_TYPE_STRING);
}

static gboolean kiln_log_selection_get_value(GdkContentProvider* provider, GValue* value, GError** error)
{
    auto* self = reinterpret_cast<KilnLogSelection*>(provider);
    if (G_VALUE_HOLDS(value, G_TYPE_STRING) && self->buffer) {
        g_value_set_string(value, selectedText(self->buffer).c_str());
        return TRUE;
    }
    return GDK_CONTENT_PROVIDER_CLASS(kiln_log_selection_parent_class)->get_value(provider, value, error);
}

// Another program took the primary selection: the view drops its selection, as GTK's own
// views do, so what is highlighted is what a middle click pastes.
static void kiln_log_selection_detach_clipboard(GdkContentProvider* provider, GdkClipboard*)
{
    auto* self = reinterpret_cast<KilnLogSelection*>(provider);
    if (!self->buffer)
        return;
    GtkTextIter insert;
    gtk_text_buffer_get_iter_at_mark(self->buffer, &insert, gtk_text_buffer_get_insert(self->buffer));
    gtk_text_buffer_move_mark(self->buffer, gtk_text_buffer_get_selection_bound(self->buffer), &insert);
}

static void kiln_log_selection_class_init(KilnLogSelectionClass* klass)
{
    GdkContentProviderClass* provider = GDK_CONTENT_PROVIDER_CLASS(klass);
    provider->ref_formats = kiln_log_selection_ref_formats;
    provider->get_value = kiln_log_selection_get_value;
    provider->detach_clipboard = kiln_log_selection_detach_clipboard;
}

static void kiln_log_selection_init(KilnLogSelection* self)
{
    self->buffer = nullptr;
}

namespace ui {

LogClipboard::LogClipboard(GtkTextView* view)
    : m_view(view)
    , m_buffer(GTK_TEXT_BUFFER(g_object_ref(gtk_text_view_get_buffer(view))))
    , m_selection(GDK_CONTENT_PROVIDER(g_object_new(kiln_log_selection_get_type(), nullptr)))
{
    reinterpret_cast<KilnLogSelection*>(m_selection)->buffer = m_buffer;
    // Before GTK's own handler, which this one stops.
    m_viewHandlers.push_back(
        g_signal_connect(view, "copy-clipboard", G_CALLBACK(+[](GtkTextView* view, gpointer self) {
            static_cast<LogClipboard*>(self)->copy();
            g_signal_stop_emission_by_name(view, "copy-clipboard");
        }),
            this));
    // A cut copies as well, and in a log the user cannot edit, copies only.
    m_viewHandlers.push_back(
        g_signal_connect(view, "cut-clipboard", G_CALLBACK(+[](GtkTextView* view, gpointer self) {
            static_cast<LogClipboard*>(self)->copy();
            if (gtk_text_view_get_editable(view))
                gtk_text_buffer_delete_selection(gtk_text_view_get_buffer(view), TRUE, TRUE);
            g_signal_stop_emission_by_name(view, "cut-clipboard");
        }),
            this));
    // GTK registers the primary selection with the buffer when the view is realized (a
    // first-run signal: this runs after it) and takes it back when unrealized (a last-run
    // one: this runs before), so the registration is held out exactly in between.
    m_viewHandlers.push_back(g_signal_connect(view, "realize",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<LogClipboard*>(self)->takePrimary(); }),
        this));
    m_viewHandlers.push_back(g_signal_connect(view, "unrealize",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<LogClipboard*>(self)->givePrimaryBack(); }),
        this));
    m_markHandler = g_signal_connect_after(m_buffer, "mark-set",
        G_CALLBACK(+[](GtkTextBuffer* buffer, GtkTextIter*, GtkTextMark* mark, gpointer self) {
            if (mark == gtk_text_buffer_get_insert(buffer)
                || mark == gtk_text_buffer_get_selection_bound(buffer))
                static_cast<LogClipboard*>(self)->updatePrimary();
        }),
        this);
    if (gtk_widget_get_realized(GTK_WIDGET(view)))
        takePrimary();
}

LogClipboard::~LogClipboard()
{
    givePrimaryBack();
    for (gulong id : m_viewHandlers)
        g_signal_handler_disconnect(m_view, id);
    g_signal_handler_disconnect(m_buffer, m_markHandler);
    reinterpret_cast<KilnLogSelection*>(m_selection)->buffer = nullptr;
    g_object_unref(m_selection);
    g_object_unref(m_buffer);
}

void LogClipboard::copy()
{
    GtkTextIter start, end;
    if (gtk_text_buffer_get_selection_bounds(m_buffer, &start, &end))
        gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(m_view)), selectedText(m_buffer).c_str());
}

void LogClipboard::takePrimary()
{
    if (m_primaryTaken || !gtk_widget_get_realized(GTK_WIDGET(m_view)))
        return;
    gtk_text_buffer_remove_selection_clipboard(
        m_buffer, gtk_widget_get_primary_clipboard(GTK_WIDGET(m_view)));
    m_primaryTaken = true;
    updatePrimary();
}

void LogClipboard::givePrimaryBack()
{
    if (!m_primaryTaken)
        return;
    GdkClipboard* primary = gtk_widget_get_primary_clipboard(GTK_WIDGET(m_view));
    if (gdk_clipboard_get_content(primary) == m_selection)
        gdk_clipboard_set_content(primary, nullptr);
    gtk_text_buffer_add_selection_clipboard(m_buffer, primary);
    m_primaryTaken = false;
}

void LogClipboard::updatePrimary()
{
    if (!m_primaryTaken)
        return;
    GdkClipboard* primary = gtk_widget_get_primary_clipboard(GTK_WIDGET(m_view));
    GtkTextIter start, end;
    bool owned = gdk_clipboard_get_content(primary) == m_selection;
    if (gtk_text_buffer_get_selection_bounds(m_buffer, &start, &end)) {
        if (owned)
            gdk_content_provider_content_changed(m_selection);
        else
            gdk_clipboard_set_content(primary, m_selection);
    } else if (owned) {
        gdk_clipboard_set_content(primary, nullptr);
    }
}

} // namespace ui
