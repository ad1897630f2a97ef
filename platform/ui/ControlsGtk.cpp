/*
 * Wraps the widgets of a loaded interface file in the control interfaces the application holds.
 * User input travels from a GTK signal through a captureless callback, whose data pointer is the
 * wrapper, to sendAction; calls from the program go straight to the widget. Where setting a value
 * would fire the signal the user's act fires, the wrapper blocks its handler or raises a flag, so
 * the change sends no action. Most state stays in the widget, and each wrapper holds a reference
 * to it. The two functions at the end are the way in from outside.
 */
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/EndFollower.h"
#include "platform/ui/FontResolver.h"
#include "platform/ui/LogClipboard.h"
#include "platform/ui/LogParagraphs.h"
#include "platform/ui/RichText.h"
#include "platform/ui/SecretText.h"

#include <adwaita.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ui {
namespace {

// The few texts of the window's own making are looked up in the application's catalogue,
// which its builder file names too.
const char* Tr(const char* english)
{
    // The domain is named on each lookup, so the result does not depend on the process's default
    // text domain. Without a translation the English text itself comes back. The string must not
    // be freed.
    return g_dgettext("kiln", english);
}
// Marks a text for extraction into the catalogue without looking it up. A constexpr text cannot
// call Tr, so it is marked here and translated where it is used.
#define TrNoop(english) english

// Holds a reference to the widget and disconnects every handler it connected, so no
// callback can reach a wrapper that is gone.
class WidgetHandle {
public:
    // The reference keeps the widget's memory valid for as long as the wrapper lives, even when
    // GTK has already destroyed the window around it.
    explicit WidgetHandle(GtkWidget* widget)
        : m_widget(GTK_WIDGET(g_object_ref(widget)))
    {
    }
    ~WidgetHandle()
    {
        // No reference is held on the instances, so each must still be alive here. Anything
        // connected besides the widget itself therefore has to be kept alive by the widget, as its
        // event controllers and action groups are.
        for (auto [instance, id] : m_handlers)
            g_signal_handler_disconnect(instance, id);
        g_object_unref(m_widget);
    }
    // A copy would disconnect the same handler ids twice and drop a reference it never took.
    WidgetHandle(const WidgetHandle&) = delete;
    WidgetHandle& operator=(const WidgetHandle&) = delete;

    GtkWidget* widget() const { return m_widget; }

    template <typename Callback>
    gulong connect(gpointer instance, const char* signal, Callback callback, gpointer data)
    {
        // G_CALLBACK erases the callback's type, so nothing checks that its parameters match the
        // signal; that is up to the caller. The id is returned for callers that need to block the
        // handler for a while, as the check box does.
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
    // GTK returns null for a widget without a label, and a std::string cannot be built from null.
    // The underscore is removed only when the widget treats it as a mnemonic; otherwise it is part
    // of the text.
    std::string text = label ? label : "";
    return useUnderline ? stripMnemonic(text) : text;
}

std::string mnemonicTitle(const std::string& title, bool useUnderline)
{
    if (!useUnderline)
        return title;
    // Underscores of the title are doubled so that GTK draws them instead of reading them as
    // marks, then one mark goes in front: "my_file" becomes "_my__file". An empty title stays
    // empty, as a lone mark would have no letter to stand before.
    std::string escaped;
    for (char c : title)
        escaped += c == '_' ? std::string("__") : std::string(1, c);
    return escaped.empty() ? escaped : "_" + escaped;
}

// The name assistive technologies read: the title as shown, without its mnemonic mark
// (GTK would read "_Install" and the label's text together otherwise).
void setAccessibleName(GtkWidget* widget, const std::string& name)
{
    // The -1 ends the variable argument list; without it GTK would read on past the last argument.
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

// Gives gtkWidgetOf a single type to ask for, whichever control interface a wrapper implements. It
// is a second base beside the ObjcObject one, so getting here from an ObjcObject pointer takes a
// dynamic_cast.
class Widget {
public:
    virtual ~Widget() = default;
    virtual GtkWidget* widget() const = 0;
};

// Joins a control interface to its widget. Visibility and sensitivity are read back from the
// widget's own flags, so a control inside a hidden or disabled parent still reports itself as
// visible and enabled.
template <typename Base> class GtkControl : public Base, public Widget {
public:
    explicit GtkControl(GtkWidget* widget)
        : m_handle(widget)
    {
    }
    GtkWidget* widget() const override { return m_handle.widget(); }
    void setHidden(bool hidden) override { gtk_widget_set_visible(widget(), !hidden); }
    bool isHidden() const override { return !gtk_widget_get_visible(widget()); }
    void setEnabled(bool enabled) override { gtk_widget_set_sensitive(widget(), enabled); }
    bool isEnabled() const override { return gtk_widget_get_sensitive(widget()); }

protected:
    // As a base member it is destroyed after the derived destructor has run, so its handlers are
    // still connected during that destructor.
    WidgetHandle m_handle;
};

// A message dialog attached to `parent`, modal, answered by one of its responses; Escape
// gives the close response.
AdwMessageDialog* newSheet(GtkWindow* parent, const std::string& message, const std::string& detail)
{
    // GTK owns a top-level window until it is closed, so the pointer is only borrowed. The caller
    // still has to add the responses and present the dialog.
    auto* dialog = ADW_MESSAGE_DIALOG(adw_message_dialog_new(parent, message.c_str(), nullptr));
    if (!detail.empty())
        adw_message_dialog_set_body(dialog, detail.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // The sheet is destroyed with its parent, so it cannot stay behind without the window it
    // belongs to.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_widget_add_css_class(GTK_WIDGET(dialog), "kiln-alert");
    // Read out whole when it appears, as an alert is.
    gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL, message.c_str(),
        GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, detail.empty() ? message.c_str() : detail.c_str(), -1);
    return dialog;
}

// The dialog's buttons are named by their labels alone, as the window's own buttons are.
void dropMarkedButtonNames(GtkWidget* root)
{
    // Resetting the property removes the name that still holds the underscore and leaves the label
    // inside to name the button. The whole tree is walked because the dialog makes its buttons
    // itself, so this must run after the responses have been added.
    if (GTK_IS_BUTTON(root) && gtk_button_get_use_underline(GTK_BUTTON(root)))
        gtk_accessible_reset_property(GTK_ACCESSIBLE(root), GTK_ACCESSIBLE_PROPERTY_LABEL);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        dropMarkedButtonNames(child);
}

// Wraps the top-level window and makes its sheets and panels. Those that report back keep a heap
// copy of the callback, since the call that presents them returns long before the answer comes.
// The close-request handler is the one place where a close is allowed or refused.
class GtkWindowControl final : public Window, public Widget {
public:
    explicit GtkWindowControl(GtkWidget* widget)
        : m_handle(widget)
    {
        // The tree is searched once, so a box added or given its class later does not reflow. The
        // call to reflow below sets the first layout, as no notification comes for a width that
        // was set before the handler was connected.
        findReflowingBoxes(widget);
        if (!m_reflowing.empty()) {
            m_handle.connect(
                widget, "notify::default-width",
                +[](GtkWindow*, GParamSpec*, gpointer self) {
                    static_cast<GtkWindowControl*>(self)->reflow();
                },
                this);
            reflow();
        }
        m_handle.connect(
            widget, "close-request",
            +[](GtkWindow*, gpointer self) -> gboolean {
                // performClose arrives here as a click on the close button does, and the handler
                // is asked. close() raises m_closing first, so the && stops before the question
                // and the close goes ahead.
                auto* window = static_cast<GtkWindowControl*>(self);
                // TRUE keeps the window: whoever runs the loop hears only the closes that go ahead.
                return !window->m_closing && !window->windowShouldClose();
            },
            this);
    }
    GtkWidget* widget() const override { return m_handle.widget(); }

    // Boxes of the window with the style class "reflow-below-N" lay their children out in a
    // row while the window is at least N pixels wide, and in a column below that: GTK 4.8
    // and libadwaita 1.2 have no breakpoints. The window's default width follows the user's
    // resizing.
    void findReflowingBoxes(GtkWidget* root)
    {
        if (GTK_IS_BOX(root)) {
            char** classes = gtk_widget_get_css_classes(root);
            for (char** c = classes; c && *c; ++c)
                if (g_str_has_prefix(*c, kReflowClassPrefix)) {
                    // The class "reflow-below-600" gives 600. Text that is not a number gives 0,
                    // which the test below ignores together with negative values.
                    int below = std::atoi(*c + std::strlen(kReflowClassPrefix));
                    if (below > 0)
                        m_reflowing.push_back({ root, below });
                }
            // GTK hands over a new array with its strings, so both are freed here.
            g_strfreev(classes);
        }
        for (GtkWidget* child = gtk_widget_get_first_child(root); child;
             child = gtk_widget_get_next_sibling(child))
            findReflowingBoxes(child);
    }
    void reflow()
    {
        int width = 0, height = 0;
        // A width of 0 means that no default width is set, and the boxes then stay in a row. With
        // a limit of 600, a width of 599 gives a column and 600 gives a row.
        gtk_window_get_default_size(window(), &width, &height);
        for (const auto& [box, below] : m_reflowing)
            gtk_orientable_set_orientation(GTK_ORIENTABLE(box),
                width > 0 && width < below ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
    }

    std::string title() const override { return shownText(gtk_window_get_title(window()), false); }
    void setTitle(const std::string& title) override { gtk_window_set_title(window(), title.c_str()); }

    void presentAlertSheet(const std::string& message, const std::string& detail) override
    {
        AdwMessageDialog* dialog = newSheet(window(), message, detail);
        adw_message_dialog_add_response(dialog, "ok", Tr("_OK"));
        // The only response is both the default and the close response, so Enter, Escape and the
        // button all end the sheet alike.
        adw_message_dialog_set_default_response(dialog, "ok");
        adw_message_dialog_set_close_response(dialog, "ok");
        dropMarkedButtonNames(GTK_WIDGET(dialog));
        gtk_window_present(GTK_WINDOW(dialog));
    }

    void presentQuestionSheet(const Question& question, std::function<void(bool)> answered) override
    {
        AdwMessageDialog* dialog = newSheet(window(), question.message, question.detail);
        // add_response reads underscores as mnemonic marks while the question's labels are plain
        // text, so they are escaped on the way. The ids "cancel" and "confirm" are never shown,
        // but the response handler compares against them.
        adw_message_dialog_add_response(dialog, "cancel", mnemonicTitle(question.cancel, true).c_str());
        adw_message_dialog_add_response(dialog, "confirm", mnemonicTitle(question.confirm, true).c_str());
        adw_message_dialog_set_response_appearance(dialog, "confirm",
            question.confirmLook == Question::Look::Suggested ? ADW_RESPONSE_SUGGESTED
                                                              : ADW_RESPONSE_DESTRUCTIVE);
        // Enter and Escape both have to leave things as they are, so neither may lead to
        // "confirm".
        adw_message_dialog_set_default_response(dialog, "cancel");
        adw_message_dialog_set_close_response(dialog, "cancel");
        // The signal connection owns this copy: its destroy function deletes it when the dialog
        // goes, whether or not an answer came. The handler must not delete it as well.
        auto* callback = new std::function<void(bool)>(std::move(answered));
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer data) {
                (*static_cast<std::function<void(bool)>*>(data))(g_strcmp0(response, "confirm") == 0);
            }),
            callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
            GConnectFlags(0));
        dropMarkedButtonNames(GTK_WIDGET(dialog));
        gtk_window_present(GTK_WINDOW(dialog));
    }

    void setDefaultButton(Button* button) override
    {
        // Only a former button that differs from the new one loses the class, so setting the same
        // button again changes nothing. The pointer is borrowed, so the button's wrapper has to
        // live for as long as it is the default.
        if (m_defaultButton && m_defaultButton != button)
            gtk_widget_remove_css_class(gtkWidgetOf(m_defaultButton), "suggested-action");
        if (button)
            gtk_widget_add_css_class(gtkWidgetOf(button), "suggested-action");
        gtk_window_set_default_widget(window(), button ? gtkWidgetOf(button) : nullptr);
        m_defaultButton = button;
    }
    Button* defaultButton() const override
    {
        // The remembered wrapper counts only while GTK still has a default widget; once GTK has
        // none the answer is null, whatever m_defaultButton holds.
        return gtk_window_get_default_widget(window()) && m_defaultButton ? m_defaultButton : nullptr;
    }

    void performClose() override { gtk_window_close(window()); }
    void close() override
    {
        // gtk_window_close asks its close-request handlers before it returns, so the flag is
        // needed just around the call. Lowering it afterwards lets a later close by the user ask
        // the handler again.
        m_closing = true;
        gtk_window_close(window());
        m_closing = false;
    }

    void addAction(const std::string& name, const std::vector<std::string>& accelerators,
        std::function<void()> activate) override
    {
        // The group and the shortcut controller are made with the first action, so a window
        // without actions has neither. m_actions keeps the reference it was created with until the
        // destructor drops it; the controller is handed over to the widget, so m_shortcuts is only
        // borrowed.
        if (!m_actions) {
            m_actions = g_simple_action_group_new();
            gtk_widget_insert_action_group(widget(), "win", G_ACTION_GROUP(m_actions));
            m_shortcuts = gtk_shortcut_controller_new();
            gtk_widget_add_controller(widget(), m_shortcuts);
        }
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        // The copy belongs to the signal connection and is deleted with it, so it lives exactly as
        // long as the handler can be called.
        auto* callback = new std::function<void()>(std::move(activate));
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
            }),
            callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
            GConnectFlags(0));
        // A name already in the map is replaced by the new action. The map takes its own
        // reference, which is why the one from g_simple_action_new is dropped next.
        g_action_map_add_action(G_ACTION_MAP(m_actions), G_ACTION(action));
        g_object_unref(action);
        // A shortcut activates the action by its full name, such as "win.close" for "close", so
        // the keyboard, the menus and performAction all end in the same callback.
        for (const std::string& accelerator : accelerators)
            gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(m_shortcuts),
                gtk_shortcut_new(gtk_shortcut_trigger_parse_string(accelerator.c_str()),
                    gtk_named_action_new(("win." + name).c_str())));
    }
    bool performAction(const std::string& name) override
    {
        // Without this test a caller could not tell an unknown name from one that ran, as
        // activating reports nothing. m_actions is still null when no action was ever added.
        if (!m_actions || !g_action_group_has_action(G_ACTION_GROUP(m_actions), name.c_str()))
            return false;
        g_action_group_activate_action(G_ACTION_GROUP(m_actions), name.c_str(), nullptr);
        return true;
    }

    void presentAboutPanel(const AboutInfo& about) override
    {
        GtkWidget* panel = adw_about_window_new();
        AdwAboutWindow* a = ADW_ABOUT_WINDOW(panel);
        gtk_window_set_transient_for(GTK_WINDOW(panel), window());
        gtk_window_set_modal(GTK_WINDOW(panel), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(panel), TRUE);
        adw_about_window_set_application_name(a, about.name.c_str());
        adw_about_window_set_application_icon(a, about.iconName.c_str());
        adw_about_window_set_version(a, about.version.c_str());
        adw_about_window_set_comments(a, about.comments.c_str());
        adw_about_window_set_developer_name(a, about.developer.c_str());
        adw_about_window_set_copyright(a, about.copyright.c_str());
        if (!about.website.empty())
            adw_about_window_set_website(a, about.website.c_str());
        // GTK's value for this licence already covers later versions, which matches the name
        // compared here. Any other name has no mapping and is shown as the licence text itself.
        if (about.licenseName == "GPL-3.0-or-later")
            adw_about_window_set_license_type(a, GTK_LICENSE_GPL_3_0);
        else
            adw_about_window_set_license(a, about.licenseName.c_str());
        gtk_window_present(GTK_WINDOW(panel));
    }

    void presentShortcutsPanel(const std::vector<ShortcutGroup>& groups) override
    {
        // The panel is written as interface XML and built by GtkBuilder. Each group's element
        // stays open while its shortcuts are added. Every text from the caller passes through
        // escaped(), because an accelerator such as "<Control>w" would otherwise be read as a tag.
        std::string xml
            = "<interface><object class=\"GtkShortcutsWindow\" id=\"shortcuts\">"
              "<property name=\"modal\">true</property><child>"
              "<object class=\"GtkShortcutsSection\"><property name=\"section-name\">main</property>";
        for (const ShortcutGroup& group : groups) {
            xml += "<child><object class=\"GtkShortcutsGroup\"><property name=\"title\">"
                + escaped(group.title) + "</property>";
            for (const auto& [accelerator, title] : group.shortcuts)
                xml += "<child><object class=\"GtkShortcutsShortcut\"><property name=\"accelerator\">"
                    + escaped(accelerator) + "</property><property name=\"title\">" + escaped(title)
                    + "</property></object></child>";
            xml += "</object></child>";
        }
        xml += "</object></child></object></interface>";
        GtkBuilder* builder = gtk_builder_new_from_string(xml.c_str(), -1);
        // The builder owns a reference to the objects it made. GTK holds one of its own on a
        // top-level window, so the panel stays when the builder is released below.
        GtkWindow* panel = GTK_WINDOW(gtk_builder_get_object(builder, "shortcuts"));
        gtk_window_set_transient_for(panel, window());
        gtk_window_set_destroy_with_parent(panel, TRUE);
        gtk_window_present(panel);
        g_object_unref(builder);
    }

    void presentFilePanel(const FilePanel& panel, FilePanelAnswer answered) override
    {
        bool save = panel.kind == FilePanel::Kind::SaveFile;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(panel.title.c_str(), window(),
            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            panel.acceptLabel.c_str(), Tr("_Cancel"));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // A suggested file name has a meaning only when saving, so it is left out for the folder
        // chooser.
        if (save && !panel.initialName.empty())
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), panel.initialName.c_str());
        if (!panel.initialFolder.empty()) {
            GFile* folder = g_file_new_for_path(panel.initialFolder.c_str());
            // The null last argument discards the error: a folder that cannot be set is not
            // reported, and the panel is shown all the same.
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
            g_object_unref(folder);
        }
        // Unlike a window, the native chooser is not owned by GTK, so the reference from its
        // constructor belongs to this code. The response handler releases both the chooser and
        // this copy once the answer has been given, and nothing may use either after that.
        auto* callback = new FilePanelAnswer(std::move(answered));
        g_signal_connect(chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                auto* answer = static_cast<FilePanelAnswer*>(data);
                std::optional<std::string> path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                    // A chosen place without a local path gives null here, and the answer is then
                    // empty, just as when the user cancels.
                    if (char* chosen = file ? g_file_get_path(file) : nullptr) {
                        path = chosen;
                        g_free(chosen);
                    }
                    g_clear_object(&file);
                }
                (*answer)(path);
                delete answer;
                g_object_unref(dialog);
            }),
            callback);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    // m_actions is still null when no action was added, which g_clear_object accepts. Only the
    // wrapper's own reference is dropped; the widget holds another on the group.
    ~GtkWindowControl() override { g_clear_object(&m_actions); }

private:
    static std::string escaped(const std::string& text)
    {
        // The escaped text is allocated by GLib, so it is copied into a string and then freed.
        char* markup = g_markup_escape_text(text.c_str(), -1);
        std::string result(markup);
        g_free(markup);
        return result;
    }

    static constexpr char kReflowClassPrefix[] = "reflow-below-";

    GtkWindow* window() const { return GTK_WINDOW(widget()); }
    WidgetHandle m_handle;
    std::vector<std::pair<GtkWidget*, int>> m_reflowing; // the boxes and the width they reflow below
    GSimpleActionGroup* m_actions = nullptr;
    GtkEventController* m_shortcuts = nullptr;
    Button* m_defaultButton = nullptr;
    bool m_closing = false;
};

// Two handlers work together on each click. The gesture notes the press count before the button
// sees the press, and clicked() then decides. In a double click the first press has count 1 and
// its click sends the action; the second has count 2, sets m_repeatPress, and its click is
// dropped. The release then queues the reset of the flag.
class GtkButtonControl final : public GtkControl<Button> {
public:
    explicit GtkButtonControl(GtkWidget* widget)
        : GtkControl(widget)
    {
        m_handle.connect(
            widget, "clicked",
            +[](GtkButton*, gpointer self) { static_cast<GtkButtonControl*>(self)->clicked(); }, this);
        // Sees each press before the button does, to tell the second click of a double
        // click from a click of its own.
        GtkGesture* presses = gtk_gesture_click_new();
        gtk_event_controller_set_name(GTK_EVENT_CONTROLLER(presses), kRepeatPressWatchName);
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(presses), GTK_PHASE_CAPTURE);
        // Button 0 makes the gesture follow every mouse button instead of the first alone.
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(presses), 0);
        m_handle.connect(
            presses, "pressed",
            +[](GtkGestureClick*, int pressCount, double, double, gpointer self) {
                // Each press sets the flag anew, so a single press also clears a mark left by an
                // earlier double click.
                static_cast<GtkButtonControl*>(self)->m_repeatPress = pressCount > 1;
            },
            this);
        m_handle.connect(
            presses, "released",
            +[](GtkGestureClick*, int pressCount, double, double, gpointer self) {
                // The button's own click comes later in this same event; after it, a click
                // from the keyboard counts again.
                if (pressCount > 1)
                    static_cast<GtkButtonControl*>(self)->forgetRepeatPressLater();
            },
            this);
        // The widget takes over the gesture's reference, so it is neither kept nor released here.
        gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(presses));
        // A button without a label, such as one that holds just an icon, keeps whatever accessible
        // name it was given, as there is no label inside to read instead.
        if (gtk_button_get_label(button()))
            dropMarkedName();
    }
    ~GtkButtonControl() override
    {
        // The idle callback holds a bare pointer to this wrapper, so a pending one has to be
        // removed before the wrapper goes. An id of 0 means that none is pending.
        if (m_forgetSource)
            g_source_remove(m_forgetSource);
    }
    std::string title() const override
    {
        return shownText(gtk_button_get_label(button()), gtk_button_get_use_underline(button()));
    }
    void setTitle(const std::string& title) override
    {
        // A new label brings the raw text back as the accessible name, so the reset is repeated
        // after each change.
        gtk_button_set_label(button(), mnemonicTitle(title, gtk_button_get_use_underline(button())).c_str());
        dropMarkedName();
    }
    void performClick() override
    {
        // Emitting the signal runs every "clicked" handler before returning, this wrapper's among
        // them, so the action takes the same path as for a real click. An emitted signal does not
        // look at the widget's sensitivity, hence the test.
        if (isEnabled())
            g_signal_emit_by_name(button(), "clicked");
    }

private:
    // GTK names a button by its raw label ("_Install") and then by the label inside it;
    // the label inside alone reads right.
    void dropMarkedName()
    {
        gtk_accessible_reset_property(GTK_ACCESSIBLE(widget()), GTK_ACCESSIBLE_PROPERTY_LABEL);
    }
    void clicked()
    {
        if (m_repeatPress)
            return;
        sendAction();
    }
    void forgetRepeatPressLater()
    {
        // One pending reset is enough, and a second would overwrite the id that the destructor
        // needs.
        if (m_forgetSource)
            return;
        // An idle source runs once the current event has been handled, so after the button's own
        // click. The default priority puts it ahead of ordinary idle work, so the flag does not
        // linger while the loop is busy.
        m_forgetSource = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer self) -> gboolean {
                auto* button = static_cast<GtkButtonControl*>(self);
                // The source ends with this call, so its id is forgotten; the destructor would
                // otherwise remove a source that no longer exists.
                button->m_forgetSource = 0;
                button->m_repeatPress = false;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    GtkButton* button() const { return GTK_BUTTON(widget()); }
    bool m_repeatPress = false;
    guint m_forgetSource = 0;
};

// Holds three states in two GTK flags: the inconsistent flag means mixed whatever the other says,
// and without it the active flag tells on from off. The handler's id is kept so that setState can
// change both flags without sending an action.
class GtkCheckBoxControl final : public GtkControl<CheckBox> {
public:
    explicit GtkCheckBoxControl(GtkWidget* widget)
        : GtkControl(widget)
    {
        m_toggled = m_handle.connect(
            widget, "toggled",
            +[](GtkCheckButton*, gpointer self) { static_cast<GtkCheckBoxControl*>(self)->userToggled(); },
            this);
        setAccessibleName(widget, title());
        // GTK gives check buttons no action of their own for assistive technologies; this one
        // ("checkbox.toggle") is a click as the user makes it.
        GSimpleActionGroup* actions = g_simple_action_group_new();
        GSimpleAction* toggle = g_simple_action_new("toggle", nullptr);
        m_handle.connect(
            toggle, "activate",
            +[](GSimpleAction*, GVariant*, gpointer self) {
                // Activation goes through the widget's own toggling, so it ends in userToggled and
                // sends the action as a mouse click does.
                gtk_widget_activate(static_cast<GtkCheckBoxControl*>(self)->widget());
            },
            this);
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(toggle));
        gtk_widget_insert_action_group(widget, "checkbox", G_ACTION_GROUP(actions));
        // The map and the widget hold references of their own by now. They also keep the action
        // alive for m_handle, which disconnects from it at the end.
        g_object_unref(toggle);
        g_object_unref(actions);
    }
    std::string title() const override
    {
        return shownText(gtk_check_button_get_label(check()), gtk_check_button_get_use_underline(check()));
    }
    void setTitle(const std::string& title) override
    {
        gtk_check_button_set_label(
            check(), mnemonicTitle(title, gtk_check_button_get_use_underline(check())).c_str());
        setAccessibleName(widget(), title);
    }
    int state() const override
    {
        if (gtk_check_button_get_inconsistent(check()))
            return kMixedState;
        return gtk_check_button_get_active(check()) ? kOnState : kOffState;
    }
    void setState(int state) override
    {
        // Changing the active flag would emit "toggled" and send an action, so the handler is
        // blocked until both flags are set.
        g_signal_handler_block(check(), m_toggled);
        gtk_check_button_set_inconsistent(check(), state == kMixedState);
        // Any value other than mixed and off counts as on. A mixed box is inactive underneath, so
        // the user's click makes it active and emits "toggled" while the inconsistent flag is
        // still up.
        gtk_check_button_set_active(check(), state != kMixedState && state != kOffState);
        g_signal_handler_unblock(check(), m_toggled);
    }
    void performClick() override
    {
        if (!isEnabled())
            return;
        // Mixed and off both become on. setState is silent, so the sendAction after it is the only
        // one.
        setState(state() == kOnState ? kOffState : kOnState);
        sendAction();
    }

private:
    // GTK leaves a mixed box mixed when it is clicked; here a click on a mixed box turns it on.
    void userToggled()
    {
        // GTK has already flipped the active flag but left the inconsistent one alone. setState
        // clears it and settles on the on state, and with its handler blocked it does not come
        // back here.
        if (gtk_check_button_get_inconsistent(check()))
            setState(kOnState);
        sendAction();
    }
    GtkCheckButton* check() const { return GTK_CHECK_BUTTON(widget()); }
    gulong m_toggled = 0;
};

// A menu button whose popover lists the items as check boxes; the button names the choice,
// its accessible description too, so a screen reader hears what is chosen with its name.
class GtkCheckListControl final : public GtkControl<CheckList> {
public:
    explicit GtkCheckListControl(GtkWidget* widget)
        : GtkControl(widget)
    {
        // Each widget made here is taken over by the parent it is put into, so m_label and m_list
        // are borrowed pointers that last as long as the menu button keeps its content.
        GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        m_label = gtk_label_new(nullptr);
        gtk_label_set_ellipsize(GTK_LABEL(m_label), PANGO_ELLIPSIZE_END);
        // A long choice is cut, not a reason for the form to grow; the tooltip has it whole.
        gtk_label_set_max_width_chars(GTK_LABEL(m_label), 16);
        gtk_label_set_xalign(GTK_LABEL(m_label), 0);
        gtk_widget_set_hexpand(m_label, TRUE);
        // It reads as a value, as a drop-down's does, not as a command.
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_NORMAL));
        gtk_label_set_attributes(GTK_LABEL(m_label), attributes);
        pango_attr_list_unref(attributes);
        gtk_widget_set_hexpand(content, TRUE);
        gtk_widget_set_halign(content, GTK_ALIGN_FILL);
        gtk_box_append(GTK_BOX(content), m_label);
        gtk_box_append(GTK_BOX(content), gtk_image_new_from_icon_name("pan-down-symbolic"));
        // This has to come before the loop below, which climbs from content to the menu button;
        // until it is set, content has no parent to climb to.
        gtk_menu_button_set_child(button(), content);
        // The menu button centres what it holds in a box of its own; a value reads from the start.
        for (GtkWidget* up = gtk_widget_get_parent(content); up && up != widget;
             up = gtk_widget_get_parent(up)) {
            gtk_widget_set_halign(up, GTK_ALIGN_FILL);
            gtk_widget_set_hexpand(up, TRUE);
        }
        // Holds one check box per item and stays empty until setItems calls showItems.
        m_list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_widget_set_margin_top(m_list, 6);
        gtk_widget_set_margin_bottom(m_list, 6);
        gtk_widget_set_margin_start(m_list, 6);
        gtk_widget_set_margin_end(m_list, 6);
        GtkWidget* popover = gtk_popover_new();
        gtk_popover_set_child(GTK_POPOVER(popover), m_list);
        gtk_menu_button_set_popover(button(), popover);
    }

protected:
    void showItems() override
    {
        // The old boxes' handlers are cut before the boxes are removed, so none can report an
        // index into a list that is being rebuilt.
        for (auto [box, id] : m_boxes)
            g_signal_handler_disconnect(box, id);
        m_boxes.clear();
        while (GtkWidget* child = gtk_widget_get_first_child(m_list))
            gtk_box_remove(GTK_BOX(m_list), child);
        for (const Item& item : items()) {
            GtkWidget* box = gtk_check_button_new_with_label(item.title.c_str());
            gulong id
                = g_signal_connect(box, "toggled", G_CALLBACK(+[](GtkCheckButton* check, gpointer self) {
                      auto* list = static_cast<GtkCheckListControl*>(self);
                      // A captureless callback cannot carry an index, so the box is looked up by
                      // its pointer. Boxes are appended in the order of the items, so its position
                      // is the index that userChose expects. userChose then calls showChoice,
                      // which refreshes the label.
                      for (std::size_t i = 0; i < list->m_boxes.size(); ++i)
                          if (list->m_boxes[i].first == GTK_WIDGET(check))
                              list->userChose(i, gtk_check_button_get_active(check));
                  }),
                    this);
            gtk_box_append(GTK_BOX(m_list), box);
            m_boxes.push_back({ box, id });
        }
    }
    void showChoice() override
    {
        // The choice is copied from the base class to the boxes with their handlers blocked, so
        // that only the user's own ticks reach userChose.
        for (std::size_t i = 0; i < m_boxes.size(); ++i) {
            g_signal_handler_block(m_boxes[i].first, m_boxes[i].second);
            gtk_check_button_set_active(GTK_CHECK_BUTTON(m_boxes[i].first), isChosen(i));
            g_signal_handler_unblock(m_boxes[i].first, m_boxes[i].second);
        }
        // One text feeds the label, the tooltip and the description, and only the label shortens
        // it. With nothing chosen it is the translated "None".
        std::string text = summary(Tr("None"));
        gtk_label_set_text(GTK_LABEL(m_label), text.c_str());
        gtk_widget_set_tooltip_text(widget(), text.c_str());
        gtk_accessible_update_property(
            GTK_ACCESSIBLE(widget()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, text.c_str(), -1);
    }

public:
    ~GtkCheckListControl() override
    {
        // These handlers are not in m_handle, because showItems replaces the boxes again and
        // again. They hold this wrapper as a bare pointer and the boxes may outlive it inside the
        // widget, so they are cut here.
        for (auto [box, id] : m_boxes)
            g_signal_handler_disconnect(box, id);
    }

private:
    GtkMenuButton* button() const { return GTK_MENU_BUTTON(widget()); }
    GtkWidget* m_label = nullptr;
    GtkWidget* m_list = nullptr;
    // Each box with the id of its "toggled" handler, in the order of items(), so a position here
    // is also the item's index.
    std::vector<std::pair<GtkWidget*, gulong>> m_boxes;
};

// One wrapper for entries, bare text widgets, password entries and plain labels. A label is not
// editable in GTK's sense, so reading and writing branch on the widget's type. Members of the base
// are reached through this-> because the base depends on the template parameter.
template <typename Base> class GtkTextFieldControl : public GtkControl<Base> {
public:
    explicit GtkTextFieldControl(GtkWidget* widget)
        : GtkControl<Base>(widget)
    {
        // The wrapped types do not all have to offer "activate", and connecting to a signal that a
        // type lacks only draws a warning from GLib, so the type is asked first.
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

    // The list goes with the wrapper, and its handler with it.
    ~GtkTextFieldControl() override
    {
        // The popover was attached with gtk_widget_set_parent, and a child attached that way has
        // to be detached by hand. This runs while m_handle still holds the entry, so the parent is
        // alive.
        if (m_list)
            gtk_widget_unparent(m_list);
    }

    using Base::setSuggestions;
    void setSuggestions(
        const std::vector<std::string>& values, const std::vector<std::string>& details) override
    {
        // The base keeps both lists even when the widget cannot offer them, so suggestions() gives
        // the same answer for every kind of field.
        Base::setSuggestions(values, details);
        GtkWidget* w = this->widget();
        // The completion and the arrow icon belong to GtkEntry; labels, bare text widgets and
        // password entries stop here.
        if (!GTK_IS_ENTRY(w))
            return;
        GtkEntry* entry = GTK_ENTRY(w);
        GtkEntryCompletion* completion = gtk_entry_get_completion(entry);
        // When the entry has no completion yet, the completion and the popover list are made
        // together. Later calls keep both and replace only their contents.
        if (!completion) {
            completion = gtk_entry_completion_new();
            gtk_entry_completion_set_text_column(completion, 0);
            gtk_entry_completion_set_minimum_key_length(completion, 0);
            gtk_entry_completion_set_inline_completion(completion, TRUE);
            // Inline completion fills in a single match by itself; the popup is still shown for
            // it, so that the detail beside the value can be seen.
            gtk_entry_completion_set_popup_single_match(completion, TRUE);
            // The detail beside each value, drawn as the theme draws what cannot be chosen.
            GtkCellRenderer* detail = gtk_cell_renderer_text_new();
            g_object_set(detail, "sensitive", FALSE, "xpad", 12, nullptr);
            gtk_cell_layout_pack_end(GTK_CELL_LAYOUT(completion), detail, FALSE);
            // Column 1 is the detail. Matching and filling in work on column 0, so a detail is
            // never entered into the field.
            gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(completion), detail, "text", 1);
            gtk_entry_set_completion(entry, completion);
            g_object_unref(completion);
            makeList(entry);
        }
        // Each call fills a new store and then swaps it in whole, so the completion does not see a
        // half-filled list. There may be fewer details than values; the missing ones become empty
        // texts. The completion takes its own reference to the store.
        GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
        for (std::size_t i = 0; i < values.size(); ++i)
            gtk_list_store_insert_with_values(store, nullptr, -1, 0, values[i].c_str(), 1,
                i < details.size() ? details[i].c_str() : "", -1);
        gtk_entry_completion_set_model(completion, GTK_TREE_MODEL(store));
        g_object_unref(store);
        GtkListBox* rows = GTK_LIST_BOX(gtk_popover_get_child(GTK_POPOVER(m_list)));
        while (GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(rows)))
            gtk_list_box_remove(rows, row);
        for (std::size_t i = 0; i < values.size(); ++i) {
            GtkWidget* label = gtk_label_new(values[i].c_str());
            // Where the version lives, for the eye and for screen readers; the label itself
            // stays the value alone, which is what choosing the row enters.
            if (i < details.size() && !details[i].empty()) {
                gtk_widget_set_tooltip_text(label, details[i].c_str());
                gtk_accessible_update_property(
                    GTK_ACCESSIBLE(label), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, details[i].c_str(), -1);
            }
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_widget_set_margin_start(label, 6);
            gtk_widget_set_margin_end(label, 6);
            gtk_list_box_append(rows, label);
        }
        // The arrow is there only while there is something to open; a null name takes the icon
        // away.
        gtk_entry_set_icon_from_icon_name(
            entry, GTK_ENTRY_ICON_SECONDARY, values.empty() ? nullptr : "pan-down-symbolic");
        gtk_entry_set_icon_tooltip_text(
            entry, GTK_ENTRY_ICON_SECONDARY, values.empty() ? nullptr : Tr(kSuggestionsName));
        // The arrow is read by its name, as its tooltip shows it.
        for (GtkWidget* child = gtk_widget_get_first_child(w); child;
             child = gtk_widget_get_next_sibling(child))
            if (GTK_IS_IMAGE(child))
                setAccessibleName(child, Tr(kSuggestionsName));
    }

private:
    static constexpr char kSuggestionsName[] = TrNoop("Installed Versions");

    // Every value, whatever has been typed, in a list under the field: opened by the arrow
    // (wherever the focus is) and by Down in the field; a value chosen fills the field.
    void makeList(GtkEntry* entry)
    {
        GtkWidget* rows = gtk_list_box_new();
        gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(rows), TRUE);
        gtk_accessible_update_property(
            GTK_ACCESSIBLE(rows), GTK_ACCESSIBLE_PROPERTY_LABEL, Tr(kSuggestionsName), -1);
        // The entry owns the popover once it is parented below, so m_list is a borrowed pointer
        // until the destructor detaches it.
        m_list = gtk_popover_new();
        gtk_popover_set_child(GTK_POPOVER(m_list), rows);
        gtk_popover_set_has_arrow(GTK_POPOVER(m_list), FALSE);
        gtk_popover_set_position(GTK_POPOVER(m_list), GTK_POS_BOTTOM);
        gtk_widget_set_halign(m_list, GTK_ALIGN_START);
        gtk_widget_add_css_class(m_list, "menu");
        gtk_widget_set_parent(m_list, GTK_WIDGET(entry));
        // Connected directly and not through m_handle: the rows go when the destructor detaches
        // the popover, which is before m_handle disconnects its handlers, and it would then reach
        // for an object that is gone.
        g_signal_connect(rows, "row-activated",
            G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer self) {
                auto* control = static_cast<GtkTextFieldControl*>(self);
                GtkWidget* field = control->widget();
                // The row's child is the label made in setSuggestions, whose text is the value
                // without its detail.
                gtk_editable_set_text(
                    GTK_EDITABLE(field), gtk_label_get_text(GTK_LABEL(gtk_list_box_row_get_child(row))));
                gtk_popover_popdown(GTK_POPOVER(control->m_list));
                gtk_widget_grab_focus(field);
                // Focusing an entry selects its text, so the position is set last: -1 puts the
                // cursor at the end and drops the selection, and further typing adds to the value
                // instead of replacing it.
                gtk_editable_set_position(GTK_EDITABLE(field), -1);
            }),
            this);
        this->m_handle.connect(
            entry, "icon-press",
            +[](GtkEntry*, GtkEntryIconPosition, gpointer self) {
                static_cast<GtkTextFieldControl*>(self)->openList();
            },
            this);
        GtkEventController* keys = gtk_event_controller_key_new();
        gtk_event_controller_set_name(keys, kSuggestionsKeysName);
        // Before the text's own Down, which would only move the cursor.
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        this->m_handle.connect(
            keys, "key-pressed",
            +[](GtkEventControllerKey*, guint key, guint, GdkModifierType modifiers,
                 gpointer self) -> gboolean {
                auto* control = static_cast<GtkTextFieldControl*>(self);
                // Down with a modifier held, with no suggestions, or while the completion's popup
                // is open keeps its usual meaning. FALSE lets the key go on to the text, TRUE ends
                // it here.
                if ((key != GDK_KEY_Down && key != GDK_KEY_KP_Down) || (modifiers & GDK_MODIFIER_MASK)
                    || control->suggestions().empty() || control->completionShown())
                    return FALSE;
                control->openList();
                return TRUE;
            },
            this);
        // The entry takes over the controller's reference, so it lives and goes with the entry.
        gtk_widget_add_controller(GTK_WIDGET(entry), keys);
    }

    void openList()
    {
        GtkWidget* rows = gtk_popover_get_child(GTK_POPOVER(m_list));
        // An empty list would open as a bare frame. Past this test a first row exists, so focus
        // below is never null.
        if (!gtk_widget_get_first_child(rows))
            return;
        // Opened before a row is focused, so that the rows are on screen when the focus moves to
        // them.
        gtk_popover_popup(GTK_POPOVER(m_list));
        // The typed value's row, or the first.
        std::string typed = this->stringValue();
        // The loop ends when GTK returns null past the last row. If the typed value occurs twice
        // in the list, the later row gets the focus.
        GtkListBoxRow* focus = gtk_list_box_get_row_at_index(GTK_LIST_BOX(rows), 0);
        for (int i = 0; GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(rows), i); ++i)
            if (typed == gtk_label_get_text(GTK_LABEL(gtk_list_box_row_get_child(row))))
                focus = row;
        gtk_widget_grab_focus(GTK_WIDGET(focus));
    }

    // While the completion shows its own list of what matches the typing, Down moves in it.
    bool completionShown() const
    {
        // The completion's popup is a popover child of the entry, and so is m_list, which is left
        // out by name. Only a mapped popover is on screen; a closed one stays a child.
        for (GtkWidget* child = gtk_widget_get_first_child(this->widget()); child;
             child = gtk_widget_get_next_sibling(child))
            if (GTK_IS_POPOVER(child) && child != m_list && gtk_widget_get_mapped(child))
                return true;
        return false;
    }

    // Null until the first setSuggestions on an entry makes the list.
    GtkWidget* m_list = nullptr;
};

// The password entry shows its text only as bullets and lets none of it out: no peek icon,
// no "Show Text", no copy or cut. A drag carries what the entry shows, and the entry starts
// none while its text is hidden.
class GtkSecureFieldControl final : public GtkTextFieldControl<SecureTextField> {
public:
    explicit GtkSecureFieldControl(GtkWidget* widget)
        : GtkTextFieldControl(widget)
    {
        // The interface file may ask for the peek icon, whose click would show the text.
        gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(widget), FALSE);
        m_handle.connect(
            widget, "notify::show-peek-icon",
            +[](GtkPasswordEntry* entry, GParamSpec*, gpointer) {
                // Setting the property back notifies again, but it then reads FALSE, so the
                // correction ends after one round.
                if (gtk_password_entry_get_show_peek_icon(entry))
                    gtk_password_entry_set_show_peek_icon(entry, FALSE);
            },
            this);
        // The password entry leaves the editing to an inner GtkText, its delegate. Visibility and
        // the clipboard signals belong to that inner widget, so the handlers below are connected
        // there.
        GtkWidget* text = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(widget)));
        if (!GTK_IS_TEXT(text))
            return;
        // The context menu's "Show Text", and whatever else would make it visible.
        gtk_widget_action_set_enabled(text, "misc.toggle-visibility", FALSE);
        m_handle.connect(
            text, "notify::visibility",
            +[](GtkText* shown, GParamSpec*, gpointer) {
                if (gtk_text_get_visibility(shown))
                    gtk_text_set_visibility(shown, FALSE);
            },
            this);
        // Hidden text is not copied by GTK either; this holds even if it were shown.
        for (const char* signal : { "copy-clipboard", "cut-clipboard" })
            m_handle.connect(
                text, signal,
                +[](GtkWidget* refusing, gpointer name) {
                    // GTK's own copying is the signal's default handler, which runs after this
                    // one, so stopping the emission keeps it from running. The name arrives as the
                    // data pointer; both names are string literals, which last as long as the
                    // program.
                    g_signal_stop_emission_by_name(refusing, static_cast<const char*>(name));
                    gtk_widget_error_bell(refusing);
                },
                const_cast<char*>(signal));
    }

    std::string_view secretText() const override
    {
        // Points into the widget's own buffer, where stringValue would return a copy in a
        // std::string.
        const char* text = gtk_editable_get_text(GTK_EDITABLE(widget()));
        return text ? text : "";
    }
    // The entry's buffer keeps its text in memory that is wiped when it is freed, but a
    // deletion only moves the end of the text, and each insertion hands the inserted text
    // to signal handlers as a copy that is freed unwiped. So the old text is overwritten
    // before it goes, and the new one goes in a character at a time, as typing puts it.
    void setSecretText(std::string_view text) override
    {
        GtkEntryBuffer* entryBuffer = buffer();
        // Without an inner GtkText there is no buffer to write to, and the call leaves everything
        // as it was.
        if (!entryBuffer)
            return;
        std::size_t oldBytes = gtk_entry_buffer_get_bytes(entryBuffer);
        if (oldBytes) {
            // Setting the buffer's text removes the old text and inserts from the start, so a
            // filler of equal length lands on the old bytes. The length is taken in bytes because
            // characters can be longer than one: a text of 7 characters in 10 bytes needs 10
            // asterisks, each one byte and one character.
            std::string filler(oldBytes, '*');
            gtk_entry_buffer_set_text(entryBuffer, filler.c_str(), int(oldBytes));
            gtk_entry_buffer_delete_text(entryBuffer, 0, -1);
        }
        // Stepping with g_utf8_next_char needs valid UTF-8, so the loop works on the text the
        // helper passes in and not on the caller's bytes.
        withValidSecretText(text, [&](std::string_view valid) {
            // Signal handlers get the inserted text as a C string, copied up to its NUL: each
            // character goes in with a NUL of its own.
            char one[8] = {};
            guint at = 0;
            for (const char* p = valid.data(); p < valid.data() + valid.size();) {
                const char* next = g_utf8_next_char(p);
                // A UTF-8 character has at most four bytes, so it fits in the eight with its NUL.
                // For a two-byte character next - p is 2: both bytes are copied and the NUL goes
                // to index 2.
                std::memcpy(one, p, std::size_t(next - p));
                one[next - p] = '\0';
                // The buffer counts positions in characters, so at goes up by one while p moves on
                // by the character's bytes.
                gtk_entry_buffer_insert_text(entryBuffer, at++, one, 1);
                p = next;
            }
            // A plain memset of an array that is not read again may be optimised away;
            // explicit_bzero is not.
            explicit_bzero(one, sizeof one);
        });
    }
    // Code that knows the field just as a TextField gets the same overwriting and piecemeal
    // insertion this way.
    void setStringValue(const std::string& value) override { setSecretText(value); }

private:
    GtkEntryBuffer* buffer() const
    {
        GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(widget()));
        return GTK_IS_TEXT(text) ? gtk_text_get_buffer(GTK_TEXT(text)) : nullptr;
    }
};

// The spinner itself remembers whether it is running, and the sender arguments are ignored.
class GtkProgressControl final : public GtkControl<ProgressIndicator> {
public:
    using GtkControl::GtkControl;
    void startAnimation(ObjcObject*) override { gtk_spinner_start(spinner()); }
    void stopAnimation(ObjcObject*) override { gtk_spinner_stop(spinner()); }
    bool isAnimating() const override { return gtk_spinner_get_spinning(spinner()); }

private:
    GtkSpinner* spinner() const { return GTK_SPINNER(widget()); }
};

// A disclosure that shows or hides what it holds: a box that is on while it is open.
class GtkExpanderControl final : public GtkControl<CheckBox> {
public:
    explicit GtkExpanderControl(GtkWidget* widget)
        : GtkControl(widget)
    {
        // The notification comes for the program's changes as well as the user's; m_setting tells
        // them apart.
        m_handle.connect(
            widget, "notify::expanded",
            +[](GtkExpander*, GParamSpec*, gpointer self) {
                auto* control = static_cast<GtkExpanderControl*>(self);
                if (!control->m_setting)
                    control->sendAction();
            },
            this);
    }
    std::string title() const override
    {
        return shownText(gtk_expander_get_label(expander()), gtk_expander_get_use_underline(expander()));
    }
    void setTitle(const std::string& title) override
    {
        gtk_expander_set_label(
            expander(), mnemonicTitle(title, gtk_expander_get_use_underline(expander())).c_str());
    }
    int state() const override { return gtk_expander_get_expanded(expander()) ? kOnState : kOffState; }
    void setState(int state) override
    {
        // The notification arrives during the call below, while the flag is up, so no action is
        // sent. A disclosure has no mixed state: anything but kOnState closes it.
        m_setting = true;
        gtk_expander_set_expanded(expander(), state == kOnState);
        m_setting = false;
    }
    void performClick() override
    {
        // m_setting stays down here, so the notification itself sends the action; calling
        // sendAction as well would send it twice.
        if (isEnabled())
            gtk_expander_set_expanded(expander(), !gtk_expander_get_expanded(expander()));
    }

private:
    GtkExpander* expander() const { return GTK_EXPANDER(widget()); }
    bool m_setting = false;
};

class GtkProgressBarControl final : public GtkControl<ProgressBar> {
public:
    using GtkControl::GtkControl;
    void setFraction(double fraction) override
    {
        gtk_progress_bar_set_fraction(bar(), std::clamp(fraction, 0.0, 1.0));
    }
    double fraction() const override { return gtk_progress_bar_get_fraction(bar()); }
    // The text is also what assistive technologies read beside the bar's value.
    void setText(const std::string& text) override
    {
        // The widget copies the text, so the caller's string need not last.
        gtk_progress_bar_set_text(bar(), text.c_str());
        gtk_accessible_update_property(
            GTK_ACCESSIBLE(bar()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, text.c_str(), -1);
    }
    std::string text() const override
    {
        const char* text = gtk_progress_bar_get_text(bar());
        return text ? text : "";
    }

private:
    GtkProgressBar* bar() const { return GTK_PROGRESS_BAR(widget()); }
};

class GtkImageControl final : public GtkControl<ImageView> {
public:
    using GtkControl::GtkControl;
    void setIcon(const std::string& iconName, const std::string& description, Tone tone) override
    {
        gtk_image_set_from_icon_name(image(), iconName.c_str());
        // The image may still carry the class of its former tone, so both are removed before one
        // is added; a change from Error to Success would otherwise leave both on it.
        gtk_widget_remove_css_class(widget(), "success");
        gtk_widget_remove_css_class(widget(), "error");
        if (tone != Tone::Neutral)
            gtk_widget_add_css_class(widget(), tone == Tone::Success ? "success" : "error");
        gtk_accessible_update_property(
            GTK_ACCESSIBLE(widget()), GTK_ACCESSIBLE_PROPERTY_LABEL, description.c_str(), -1);
    }
    std::string iconName() const override
    {
        const char* name = gtk_image_get_icon_name(image());
        return name ? name : "";
    }

private:
    GtkImage* image() const { return GTK_IMAGE(widget()); }
};

// Serves both as a page for a document, through setString and showRichText, and as a log that
// grows through appendText. The first append adds the helpers a log needs and changes how string()
// reads the buffer. Positions count characters, while the lengths given to GTK's insert calls
// count bytes.
class GtkTextViewControl final : public GtkControl<TextView> {
public:
    explicit GtkTextViewControl(GtkWidget* widget)
        : GtkControl(widget)
    {
    }
    ~GtkTextViewControl() override
    {
        // The provider is registered for the whole display, not for this widget, so it would stay
        // in force after the view if it were not removed.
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
        // The start is clamped first and the length then cut to what remains, so location + length
        // is never added up and cannot overflow. In a text of 10 characters, location 8 with
        // length 5 selects 8 to 10, and location 20 gives an empty selection at 10.
        std::size_t from = std::min(range.location, length);
        std::size_t to = from + std::min(range.length, length - from);
        GtkTextIter start, end;
        gtk_text_buffer_get_iter_at_offset(buffer(), &start, int(from));
        gtk_text_buffer_get_iter_at_offset(buffer(), &end, int(to));
        // The first iterator is where the insertion point goes, so it ends up at the start of the
        // range.
        gtk_text_buffer_select_range(buffer(), &start, &end);
    }
    Range selectedRange() const override
    {
        GtkTextIter start, end;
        // GTK returns the bounds in text order, so the length is not negative. Without a selection
        // both are at the insertion point and the length is 0.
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
        // The paragraph state follows from the text appended so far, which is about to be
        // replaced, so it starts afresh.
        m_paragraphs.restart();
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
        // m_clipboard exists from the first appendText on and so marks the view as a log. Only a
        // log's text goes through stored() on its way in and needs its line feeds put back here.
        std::string result = m_clipboard ? LogParagraphs::withLineFeeds(text) : std::string(text);
        g_free(text);
        return result;
    }
    void insertText(const std::string& text) override
    {
        // GTK's editable flag stops only the user's typing; calls on the buffer would go through,
        // so the rule is kept here.
        if (!isEditable())
            return;
        // With nothing selected this does nothing, and the text goes in at the insertion point.
        gtk_text_buffer_delete_selection(buffer(), FALSE, TRUE);
        gtk_text_buffer_insert_at_cursor(buffer(), text.data(), int(text.size()));
        gtk_text_view_scroll_mark_onscreen(view(), gtk_text_buffer_get_insert(buffer()));
    }
    void appendText(const std::string& text) override
    {
        // The helpers are made before the first insertion, so they are in place for everything
        // appended to the view.
        if (!m_follower) {
            m_follower = std::make_unique<EndFollower>(view());
            m_clipboard = std::make_unique<LogClipboard>(view());
            // Nobody undoes a log; the history would keep a second copy of what arrived.
            gtk_text_buffer_set_enable_undo(buffer(), FALSE);
        }
        // The paragraph state carries over from one piece to the next, so each piece has to pass
        // through here once and in order.
        std::string stored = m_paragraphs.stored(text);
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer(), &end);
        // Inserting at the end iterator and not at the cursor keeps the user's selection out of
        // it.
        gtk_text_buffer_insert(buffer(), &end, stored.data(), int(stored.size()));
    }

    FontChoice setFont(const std::string& family, double points) override
    {
        m_font = resolveFont(family, points);
        static std::atomic<int> s_counter { 0 };
        // The class and the provider are made once per view. The provider acts on the whole
        // display, so a class of the view's own, "kiln-font-1" for the first, limits the rule to
        // it. Later calls only load a new rule, which replaces the one before.
        if (!m_cssProvider) {
            m_cssClass = "kiln-font-" + std::to_string(++s_counter);
            gtk_widget_add_css_class(widget(), m_cssClass.c_str());
            m_cssProvider = gtk_css_provider_new();
            // Above the theme, so the view's own "monospace" class does not win.
            gtk_style_context_add_provider_for_display(gtk_widget_get_display(widget()),
                GTK_STYLE_PROVIDER(m_cssProvider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        std::string quotedFamily;
        // Characters that could end the quoted name or the rule in CSS are left out, since one of
        // them would break the rest of the style.
        for (char c : m_font.family)
            if (c != '"' && c != '\\' && c != '\n' && c != '}' && c != '{' && c != ';')
                quotedFamily += c;
        char size[32];
        // g_ascii_formatd writes a decimal point in every locale; printf may write "12,0", which
        // CSS does not accept. 12 points give "12.0" and so a size of 12.0px.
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
        m_paragraphs.restart();
        gtk_text_buffer_set_text(buffer(), "", 0);
        for (const auto& run : text.runs()) {
            GtkTextIter end;
            gtk_text_buffer_get_end_iter(buffer(), &end);
            // Inserting invalidates iterators, so the start of the run is kept as an offset and
            // turned into an iterator again afterwards. Runs are added at the end one by one, so
            // each tag covers just its own run.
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
        // The insertion point goes to the start so that a document opens at its top, while
        // setString puts it at the end.
        gtk_text_buffer_place_cursor(buffer(), &start);
    }

private:
    GtkTextView* view() const { return GTK_TEXT_VIEW(widget()); }
    GtkTextBuffer* buffer() const { return gtk_text_view_get_buffer(view()); }

    GtkTextTag* tag(const std::string& name, const char* property, int value)
    {
        // A tag table refuses a second tag of the same name, and tags stay in it when the text is
        // cleared, so an existing one is looked up and used again.
        GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer());
        GtkTextTag* found = gtk_text_tag_table_lookup(table, name.c_str());
        if (found)
            return found;
        // The value passes through variable arguments, so its C type must fit the property: a
        // double for "scale", a string for "family", an int for the others. Sizes come in half
        // points, and 24 of them, or 12 points, make a scale of 1.0; 36 make 1.5.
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
        // The 0 is a filler, as tag() always uses "monospace" for this property.
        if (style.monospace)
            tags.push_back(tag("kiln-monospace", "family", 0));
        // Sizes are taken relative to a 12-point body, so a document written at the usual
        // body size reads at the desktop's own text size and headings keep their proportion.
        if (style.halfPoints > 0)
            tags.push_back(tag("kiln-size-" + std::to_string(style.halfPoints), "scale", style.halfPoints));
        // Each tag sets a property that no other one here sets, so their order does not matter.
        return tags;
    }

    // Made by the first appendText: only logs follow their end and group their lines.
    std::unique_ptr<EndFollower> m_follower;
    std::unique_ptr<LogClipboard> m_clipboard;
    // Restarted whenever the whole text is replaced, by setString or showRichText.
    LogParagraphs m_paragraphs;
    GtkCssProvider* m_cssProvider = nullptr;
    std::string m_cssClass;
    FontChoice m_font;
};

} // namespace

std::unique_ptr<ObjcObject> makeGtkObject(const ObjectDescription& description, GObject* object)
{
    // A null object fails this test as well, and so does anything in the file that is not a
    // widget. Null tells the caller that no control stands for the object.
    if (!GTK_IS_WIDGET(object))
        return nullptr;
    GtkWidget* widget = GTK_WIDGET(object);
    if (GTK_IS_WINDOW(object))
        return std::make_unique<GtkWindowControl>(widget);
    // In GTK 4 a check button is not a kind of GtkButton, so this test and the one for buttons
    // below do not compete.
    if (GTK_IS_CHECK_BUTTON(object))
        return std::make_unique<GtkCheckBoxControl>(widget);
    if (GTK_IS_EXPANDER(object))
        return std::make_unique<GtkExpanderControl>(widget);
    if (GTK_IS_BUTTON(object))
        return std::make_unique<GtkButtonControl>(widget);
    if (GTK_IS_PASSWORD_ENTRY(object))
        return std::make_unique<GtkSecureFieldControl>(widget);
    // A label becomes a text field only when the file's own description also names its class as
    // GtkLabel.
    if (GTK_IS_ENTRY(object) || GTK_IS_TEXT(object)
        || (GTK_IS_LABEL(object) && description.className == "GtkLabel"))
        return std::make_unique<GtkTextFieldControl<TextField>>(widget);
    if (GTK_IS_SPINNER(object))
        return std::make_unique<GtkProgressControl>(widget);
    if (GTK_IS_TEXT_VIEW(object))
        return std::make_unique<GtkTextViewControl>(widget);
    if (GTK_IS_PROGRESS_BAR(object))
        return std::make_unique<GtkProgressBarControl>(widget);
    if (GTK_IS_IMAGE(object))
        return std::make_unique<GtkImageControl>(widget);
    // Only objects with an id get here: a menu button the program names is a check list; the
    // header bar's menu needs no control.
    if (GTK_IS_MENU_BUTTON(object))
        return std::make_unique<GtkCheckListControl>(widget);
    return nullptr;
}

GtkWidget* gtkWidgetOf(ObjcObject* object)
{
    // The cast crosses from the ObjcObject base to the Widget base of the same wrapper. It gives
    // null for a null object and for one that wraps no widget. The widget returned is borrowed
    // from the wrapper.
    auto* widget = dynamic_cast<Widget*>(object);
    return widget ? widget->widget() : nullptr;
}

} // namespace ui
