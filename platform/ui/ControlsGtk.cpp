#include "platform/ui/ControlsGtk.h"
#include "platform/ui/EndFollower.h"
#include "platform/ui/FontResolver.h"
#include "platform/ui/RichText.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace ui {
namespace {

// Holds a reference to the widget and disconnects every handler it connected, so no
// callback can reach a wrapper that is gone.
class WidgetHandle {
public:
    explicit WidgetHandle(GtkWidget* widget)
        : m_widget(GTK_WIDGET(g_object_ref(widget)))
    {
    }
    ~WidgetHandle()
    {
        for (auto [instance, id] : m_handlers)
            g_signal_handler_disconnect(instance, id);
        g_object_unref(m_widget);
    }
    WidgetHandle(const WidgetHandle&) = delete;
    WidgetHandle& operator=(const WidgetHandle&) = delete;

    GtkWidget* widget() const { return m_widget; }

    template <typename Callback>
    gulong connect(gpointer instance, const char* signal, Callback callback, gpointer data)
    {
        gulong id = g_signal_connect(instance, signal, G_CALLBACK(callback), data);
        m_handlers.push_back({ instance, id });
        return id;
    }

private:
    GtkWidget* m_widget;
    std::vector<std::pair<gpointer, gulong>> m_handlers;
};

std::string shownText(const char* label, bool useUnderline)
{
    std::string text = label ? label : "";
    return useUnderline ? stripMnemonic(text) : text;
}

std::string mnemonicTitle(const std::string& title, bool useUnderline)
{
    if (!useUnderline)
        return title;
    std::string escaped;
    for (char c : title)
        escaped += c == '_' ? std::string("__") : std::string(1, c);
    return escaped.empty() ? escaped : "_" + escaped;
}

class Widget {
public:
    virtual ~Widget() = default;
    virtual GtkWidget* widget() const = 0;
};

template <typename Base> class GtkControl : public Base, public Widget {
public:
    explicit GtkControl(GtkWidget* widget)
        : m_handle(widget)
    {
    }
    GtkWidget* widget() const override { return m_handle.widget(); }
    void setHidden(bool hidden) override { gtk_widget_set_visible(widget(), !hidden); }
    bool isHidden() const override { return !gtk_widget_get_visible(widget()); }

protected:
    WidgetHandle m_handle;
};

class GtkWindowControl final : public Window, public Widget {
public:
    explicit GtkWindowControl(GtkWidget* widget)
        : m_handle(widget)
    {
    }
    GtkWidget* widget() const override { return m_handle.widget(); }
    std::string title() const override { return shownText(gtk_window_get_title(window()), false); }
    void setTitle(const std::string& title) override { gtk_window_set_title(window(), title.c_str()); }

    void presentAlertSheet(const std::string& message) override
    {
        // GTK 4.8 has no alert dialog of its own yet (its message dialog is on the way
        // out); a small modal window attached to this one is the sheet.
        GtkWidget* dialog = gtk_window_new();
        gtk_window_set_transient_for(GTK_WINDOW(dialog), window());
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(window()));
        gtk_widget_add_css_class(dialog, "kiln-alert");

        GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
        for (auto margin : { gtk_widget_set_margin_top, gtk_widget_set_margin_bottom,
                 gtk_widget_set_margin_start, gtk_widget_set_margin_end })
            margin(content, 24);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
        GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic");
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
        gtk_widget_set_valign(icon, GTK_ALIGN_START);
        GtkWidget* text = gtk_label_new(message.c_str());
        gtk_label_set_wrap(GTK_LABEL(text), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(text), 48);
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        gtk_label_set_selectable(GTK_LABEL(text), TRUE);
        gtk_widget_set_hexpand(text, TRUE);
        gtk_widget_add_css_class(text, "heading");
        PangoAttrList* bold = pango_attr_list_new();
        pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        gtk_label_set_attributes(GTK_LABEL(text), bold);
        pango_attr_list_unref(bold);
        gtk_box_append(GTK_BOX(row), icon);
        gtk_box_append(GTK_BOX(row), text);

        GtkWidget* ok = gtk_button_new_with_mnemonic("_OK");
        gtk_widget_set_halign(ok, GTK_ALIGN_END);
        gtk_widget_set_size_request(ok, 96, -1);
        gtk_widget_add_css_class(ok, "suggested-action");
        g_signal_connect_swapped(ok, "clicked", G_CALLBACK(gtk_window_destroy), dialog);
        gtk_box_append(GTK_BOX(content), row);
        gtk_box_append(GTK_BOX(content), ok);
        gtk_window_set_child(GTK_WINDOW(dialog), content);
        gtk_window_set_default_widget(GTK_WINDOW(dialog), ok);
        gtk_widget_grab_focus(ok); // Return and Space close it; so does Escape, below

        GtkEventController* keys = gtk_shortcut_controller_new();
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
            gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                gtk_named_action_new("window.close")));
        gtk_widget_add_controller(dialog, keys);
        gtk_window_present(GTK_WINDOW(dialog));
    }

private:
    GtkWindow* window() const { return GTK_WINDOW(widget()); }
    WidgetHandle m_handle;
};

class GtkButtonControl final : public GtkControl<Button> {
public:
    explicit GtkButtonControl(GtkWidget* widget)
        : GtkControl(widget)
    {
        m_handle.connect(
            widget, "clicked",
            +[](GtkButton*, gpointer self) { static_cast<GtkButtonControl*>(self)->sendAction(); }, this);
    }
    std::string title() const override
    {
        return shownText(gtk_button_get_label(button()), gtk_button_get_use_underline(button()));
    }
    void setTitle(const std::string& title) override
    {
        gtk_button_set_label(button(), mnemonicTitle(title, gtk_button_get_use_underline(button())).c_str());
    }
    void performClick() override { g_signal_emit_by_name(button(), "clicked"); }

private:
    GtkButton* button() const { return GTK_BUTTON(widget()); }
};

class GtkCheckBoxControl final : public GtkControl<CheckBox> {
public:
    explicit GtkCheckBoxControl(GtkWidget* widget)
        : GtkControl(widget)
    {
        m_toggled = m_handle.connect(
            widget, "toggled",
            +[](GtkCheckButton*, gpointer self) { static_cast<GtkCheckBoxControl*>(self)->userToggled(); },
            this);
    }
    std::string title() const override
    {
        return shownText(gtk_check_button_get_label(check()), gtk_check_button_get_use_underline(check()));
    }
    void setTitle(const std::string& title) override
    {
        gtk_check_button_set_label(
            check(), mnemonicTitle(title, gtk_check_button_get_use_underline(check())).c_str());
    }
    int state() const override
    {
        if (gtk_check_button_get_inconsistent(check()))
            return kMixedState;
        return gtk_check_button_get_active(check()) ? kOnState : kOffState;
    }
    void setState(int state) override
    {
        g_signal_handler_block(check(), m_toggled);
        gtk_check_button_set_inconsistent(check(), state == kMixedState);
        gtk_check_button_set_active(check(), state != kMixedState && state != kOffState);
        g_signal_handler_unblock(check(), m_toggled);
    }
    void performClick() override
    {
        setState(state() == kOnState ? kOffState : kOnState);
        sendAction();
    }

private:
    // GTK leaves a mixed box mixed when it is clicked; here a click on a mixed box turns it on.
    void userToggled()
    {
        if (gtk_check_button_get_inconsistent(check()))
            setState(kOnState);
        sendAction();
    }
    GtkCheckButton* check() const { return GTK_CHECK_BUTTON(widget()); }
    gulong m_toggled = 0;
};

template <typename Base> class GtkTextFieldControl final : public GtkControl<Base> {
public:
    explicit GtkTextFieldControl(GtkWidget* widget)
        : GtkControl<Base>(widget)
    {
        if (g_signal_lookup("activate", G_OBJECT_TYPE(widget)))
            this->m_handle.connect(
                widget, "activate",
                +[](GtkWidget*, gpointer self) { static_cast<GtkTextFieldControl*>(self)->sendAction(); },
                this);
    }
    std::string stringValue() const override
    {
        GtkWidget* w = this->widget();
        const char* text
            = GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : gtk_editable_get_text(GTK_EDITABLE(w));
        return text ? text : "";
    }
    void setStringValue(const std::string& value) override
    {
        GtkWidget* w = this->widget();
        if (GTK_IS_LABEL(w))
            gtk_label_set_text(GTK_LABEL(w), value.c_str());
        else
            gtk_editable_set_text(GTK_EDITABLE(w), value.c_str());
    }
};

class GtkProgressControl final : public GtkControl<ProgressIndicator> {
public:
    using GtkControl::GtkControl;
    void startAnimation(ObjcObject*) override { gtk_spinner_start(spinner()); }
    void stopAnimation(ObjcObject*) override { gtk_spinner_stop(spinner()); }
    bool isAnimating() const override { return gtk_spinner_get_spinning(spinner()); }

private:
    GtkSpinner* spinner() const { return GTK_SPINNER(widget()); }
};

class GtkTextViewControl final : public GtkControl<TextView> {
public:
    explicit GtkTextViewControl(GtkWidget* widget)
        : GtkControl(widget)
    {
    }
    ~GtkTextViewControl() override
    {
        if (m_cssProvider)
            gtk_style_context_remove_provider_for_display(
                gtk_widget_get_display(widget()), GTK_STYLE_PROVIDER(m_cssProvider));
        g_clear_object(&m_cssProvider);
    }

    void setEditable(bool editable) override { gtk_text_view_set_editable(view(), editable); }
    bool isEditable() const override { return gtk_text_view_get_editable(view()); }

    void setSelectedRange(Range range) override
    {
        std::size_t length = textStorageLength();
        std::size_t from = std::min(range.location, length);
        std::size_t to = from + std::min(range.length, length - from);
        GtkTextIter start, end;
        gtk_text_buffer_get_iter_at_offset(buffer(), &start, int(from));
        gtk_text_buffer_get_iter_at_offset(buffer(), &end, int(to));
        gtk_text_buffer_select_range(buffer(), &start, &end);
    }
    Range selectedRange() const override
    {
        GtkTextIter start, end;
        gtk_text_buffer_get_selection_bounds(buffer(), &start, &end);
        int from = gtk_text_iter_get_offset(&start), to = gtk_text_iter_get_offset(&end);
        return { std::size_t(from), std::size_t(to - from) };
    }
    std::size_t textStorageLength() const override
    {
        return std::size_t(gtk_text_buffer_get_char_count(buffer()));
    }

    void setString(const std::string& text) override
    {
        gtk_text_buffer_set_text(buffer(), text.data(), int(text.size()));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer(), &end);
        gtk_text_buffer_place_cursor(buffer(), &end);
    }
    std::string string() const override
    {
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer(), &start, &end);
        char* text = gtk_text_buffer_get_text(buffer(), &start, &end, TRUE);
        std::string result(text);
        g_free(text);
        return result;
    }
    void insertText(const std::string& text) override
    {
        if (!isEditable())
            return;
        gtk_text_buffer_delete_selection(buffer(), FALSE, TRUE);
        gtk_text_buffer_insert_at_cursor(buffer(), text.data(), int(text.size()));
        gtk_text_view_scroll_mark_onscreen(view(), gtk_text_buffer_get_insert(buffer()));
    }
    void appendText(const std::string& text) override
    {
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer(), &end);
        gtk_text_buffer_insert(buffer(), &end, text.data(), int(text.size()));
        if (!m_follower)
            m_follower = std::make_unique<EndFollower>(view());
    }

    FontChoice setFont(const std::string& family, double points) override
    {
        m_font = resolveFont(family, points);
        static std::atomic<int> s_counter { 0 };
        if (!m_cssProvider) {
            m_cssClass = "kiln-font-" + std::to_string(++s_counter);
            gtk_widget_add_css_class(widget(), m_cssClass.c_str());
            m_cssProvider = gtk_css_provider_new();
            // Above the theme, so the view's own "monospace" class does not win.
            gtk_style_context_add_provider_for_display(gtk_widget_get_display(widget()),
                GTK_STYLE_PROVIDER(m_cssProvider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        std::string quotedFamily;
        for (char c : m_font.family)
            if (c != '"' && c != '\\' && c != '\n' && c != '}' && c != '{' && c != ';')
                quotedFamily += c;
        char size[32];
        g_ascii_formatd(size, sizeof size, "%.1f", m_font.points);
        std::string css
            = "." + m_cssClass + " { font-family: \"" + quotedFamily + "\"; font-size: " + size + "px; }";
        gtk_css_provider_load_from_data(m_cssProvider, css.c_str(), -1);
        return m_font;
    }
    FontChoice font() const override { return m_font; }

protected:
    void showRichText(const RichText& text) override
    {
        gtk_text_buffer_set_text(buffer(), "", 0);
        for (const auto& run : text.runs()) {
            GtkTextIter end;
            gtk_text_buffer_get_end_iter(buffer(), &end);
            int startOffset = gtk_text_iter_get_offset(&end);
            gtk_text_buffer_insert(buffer(), &end, run.text.data(), int(run.text.size()));
            GtkTextIter start;
            gtk_text_buffer_get_iter_at_offset(buffer(), &start, startOffset);
            gtk_text_buffer_get_end_iter(buffer(), &end);
            for (GtkTextTag* tag : tagsFor(run.style))
                gtk_text_buffer_apply_tag(buffer(), tag, &start, &end);
        }
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(buffer(), &start);
        gtk_text_buffer_place_cursor(buffer(), &start);
    }

private:
    GtkTextView* view() const { return GTK_TEXT_VIEW(widget()); }
    GtkTextBuffer* buffer() const { return gtk_text_view_get_buffer(view()); }

    GtkTextTag* tag(const std::string& name, const char* property, int value)
    {
        GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer());
        GtkTextTag* found = gtk_text_tag_table_lookup(table, name.c_str());
        if (found)
            return found;
        if (std::string_view(property) == "scale")
            return gtk_text_buffer_create_tag(buffer(), name.c_str(), property, value / 24.0, nullptr);
        if (std::string_view(property) == "family")
            return gtk_text_buffer_create_tag(buffer(), name.c_str(), property, "monospace", nullptr);
        return gtk_text_buffer_create_tag(buffer(), name.c_str(), property, value, nullptr);
    }

    std::vector<GtkTextTag*> tagsFor(const TextStyle& style)
    {
        std::vector<GtkTextTag*> tags;
        if (style.bold)
            tags.push_back(tag("kiln-bold", "weight", PANGO_WEIGHT_BOLD));
        if (style.italic)
            tags.push_back(tag("kiln-italic", "style", PANGO_STYLE_ITALIC));
        if (style.underline)
            tags.push_back(tag("kiln-underline", "underline", PANGO_UNDERLINE_SINGLE));
        if (style.monospace)
            tags.push_back(tag("kiln-monospace", "family", 0));
        // Sizes are taken relative to a 12-point body, so a document written at the usual
        // body size reads at the desktop's own text size and headings keep their proportion.
        if (style.halfPoints > 0)
            tags.push_back(tag("kiln-size-" + std::to_string(style.halfPoints), "scale", style.halfPoints));
        return tags;
    }

    std::unique_ptr<EndFollower> m_follower; // made by the first appendText: only logs follow their end
    GtkCssProvider* m_cssProvider = nullptr;
    std::string m_cssClass;
    FontChoice m_font;
};

} // namespace

std::unique_ptr<ObjcObject> makeGtkObject(const ObjectDescription& description, GObject* object)
{
    if (!GTK_IS_WIDGET(object))
        return nullptr;
    GtkWidget* widget = GTK_WIDGET(object);
    if (GTK_IS_WINDOW(object))
        return std::make_unique<GtkWindowControl>(widget);
    if (GTK_IS_CHECK_BUTTON(object))
        return std::make_unique<GtkCheckBoxControl>(widget);
    if (GTK_IS_BUTTON(object))
        return std::make_unique<GtkButtonControl>(widget);
    if (GTK_IS_PASSWORD_ENTRY(object))
        return std::make_unique<GtkTextFieldControl<SecureTextField>>(widget);
    if (GTK_IS_ENTRY(object) || GTK_IS_TEXT(object)
        || (GTK_IS_LABEL(object) && description.className == "GtkLabel"))
        return std::make_unique<GtkTextFieldControl<TextField>>(widget);
    if (GTK_IS_SPINNER(object))
        return std::make_unique<GtkProgressControl>(widget);
    if (GTK_IS_TEXT_VIEW(object))
        return std::make_unique<GtkTextViewControl>(widget);
    return nullptr;
}

GtkWidget* gtkWidgetOf(ObjcObject* object)
{
    auto* widget = dynamic_cast<Widget*>(object);
    return widget ? widget->widget() : nullptr;
}

} // namespace ui
