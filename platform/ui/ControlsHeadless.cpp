/*
 * Keeps the state of windows and controls in plain members, so a program can be driven with no
 * display. makeHeadlessObject picks a class by the GTK class name in the description, and the
 * constructor reads the starting state from the description's properties. Setters then store
 * without sending an action, while performClick sends it. What a window would show goes to its
 * hooks instead, and text appended to a text view goes to that view's append hook. The text view
 * counts in characters but stores bytes, so its text is made valid UTF-8 first.
 */
#include "platform/ui/ControlsHeadless.h"
#include "platform/ui/FontResolver.h"
#include "platform/ui/RichText.h"
#include "platform/ui/SecretText.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <string.h>

namespace ui {
namespace {

// Invalid bytes become U+FFFD, so the result can be longer than the input: "a", a stray 0xFF and
// "b" go in as 3 bytes and come out as 5. Because the length is passed, a zero byte inside the
// text fails the check too.
std::string validUtf8(const std::string& text)
{
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr))
        return text;
    // GLib allocates this string, so it is copied into the result and then freed here.
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

std::size_t charCount(const std::string& text)
{
    return std::size_t(g_utf8_strlen(text.data(), gssize(text.size())));
}

// Needs valid UTF-8 and a count no greater than charCount(text), as neither is checked here. In
// "aéb" the offset of character 2 is byte 3, because "é" takes two bytes.
std::size_t byteOffset(const std::string& text, std::size_t chars)
{
    const char* p = g_utf8_offset_to_pointer(text.data(), glong(chars));
    return std::size_t(p - text.data());
}

// Holds the two states shared by the controls, over whichever interface Base names. A description
// that sets neither property gives a visible, enabled control. Disabling only stores the flag; it
// is performClick in the derived classes that honours it.
template <typename Base> class HeadlessControl : public Base {
public:
    explicit HeadlessControl(const ObjectDescription& description)
        : m_hidden(!description.boolProperty("visible", true))
        , m_enabled(description.boolProperty("sensitive", true))
    {
    }
    void setHidden(bool hidden) override { m_hidden = hidden; }
    bool isHidden() const override { return m_hidden; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    bool isEnabled() const override { return m_enabled; }

private:
    bool m_hidden;
    bool m_enabled;
};

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(const ObjectDescription& description, const HeadlessWindowHooks& hooks)
        : m_title(description.property("title").value_or(""))
        , m_hooks(hooks)
    {
    }
    std::string title() const override { return m_title; }
    void setTitle(const std::string& title) override { m_title = title; }
    // What a reader must be told is the body; a sheet without one is all heading.
    void presentAlertSheet(const std::string& message, const std::string& detail) override
    {
        // With no alert hook the message is dropped.
        if (m_hooks.alert)
            m_hooks.alert(detail.empty() ? message : detail);
    }
    void presentQuestionSheet(const Question& question, std::function<void(bool)> answered) override
    {
        // Without a hook the answer arrives before this call returns, so callers must have their
        // own state ready before they ask.
        if (m_hooks.question)
            m_hooks.question(question, std::move(answered));
        else
            answered(false);
    }
    void setDefaultButton(Button* button) override { m_defaultButton = button; }
    Button* defaultButton() const override { return m_defaultButton; }
    void performClose() override
    {
        // The delegate-style check can refuse, and then nothing happens. Calling close() directly
        // skips that check.
        if (windowShouldClose())
            close();
    }
    void close() override
    {
        if (m_hooks.closed)
            m_hooks.closed();
    }

    // Adding a name again replaces its earlier callback. The list of strings is ignored, so
    // actions run only through performAction.
    void addAction(
        const std::string& name, const std::vector<std::string>&, std::function<void()> activate) override
    {
        m_actions[name] = std::move(activate);
    }
    bool performAction(const std::string& name) override
    {
        auto it = m_actions.find(name);
        if (it == m_actions.end())
            return false;
        it->second();
        return true;
    }
    void presentAboutPanel(const AboutInfo&) override { shown("about"); }
    void presentShortcutsPanel(const std::vector<ShortcutGroup>&) override { shown("shortcuts"); }
    void presentFilePanel(const FilePanel& panel, FilePanelAnswer answered) override
    {
        // The answer is given before this call returns. Without a hook it is nullopt, which stands
        // for a cancel.
        answered(m_hooks.filePanel ? m_hooks.filePanel(panel) : std::nullopt);
    }

private:
    void shown(const std::string& panel)
    {
        if (m_hooks.panelShown)
            m_hooks.panelShown(panel);
    }

    std::map<std::string, std::function<void()>> m_actions;
    std::string m_title;
    // A reference, not a copy: hooks set in the caller's struct after the window was made still
    // take effect.
    const HeadlessWindowHooks& m_hooks;
    // Only remembered for defaultButton(); the window neither owns the button nor clicks it.
    Button* m_defaultButton = nullptr;
};

class HeadlessButton final : public HeadlessControl<Button> {
public:
    explicit HeadlessButton(const ObjectDescription& description)
        : HeadlessControl(description)
        , m_title(description.shownLabel())
    {
    }
    std::string title() const override { return m_title; }
    void setTitle(const std::string& title) override { m_title = title; }
    // A click on a disabled button is dropped, so its target never hears of it.
    void performClick() override
    {
        if (isEnabled())
            sendAction();
    }

private:
    std::string m_title;
};

class HeadlessCheckBox final : public HeadlessControl<CheckBox> {
public:
    // The mixed state wins over the others, so "inconsistent" together with "active" starts as
    // kMixedState. "expanded" is read as well because a GtkExpander is also represented by this
    // class.
    explicit HeadlessCheckBox(const ObjectDescription& description)
        : HeadlessControl(description)
        , m_title(description.shownLabel())
        , m_state(description.boolProperty("inconsistent", false) ? kMixedState
                  : description.boolProperty("active", false) || description.boolProperty("expanded", false)
                  ? kOnState
                  : kOffState)
    {
    }
    std::string title() const override { return m_title; }
    void setTitle(const std::string& title) override { m_title = title; }
    int state() const override { return m_state; }
    void setState(int state) override
    {
        // Normalises the value, so m_state holds one of the three constants: any nonzero value
        // other than kMixedState becomes kOnState.
        m_state = state == kMixedState ? kMixedState : state ? kOnState : kOffState;
    }
    void performClick() override
    {
        if (!isEnabled())
            return;
        // A click on a mixed box turns it on, and from then on clicks alternate between off and
        // on. The state changes before the action is sent, so a target that reads state() sees the
        // new value.
        m_state = m_state == kOnState ? kOffState : kOnState;
        sendAction();
    }

private:
    std::string m_title;
    int m_state;
};

// Labels and entries share this class but start from different properties: a GtkLabel from its
// shown label, the others from "text". Both the starting value and later ones pass through
// validUtf8.
template <typename Base> class HeadlessField : public HeadlessControl<Base> {
public:
    explicit HeadlessField(const ObjectDescription& description)
        : HeadlessControl<Base>(description)
        , m_value(validUtf8(description.className == "GtkLabel" ? description.shownLabel()
                                                                : description.property("text").value_or("")))
    {
    }
    std::string stringValue() const override { return m_value; }
    void setStringValue(const std::string& value) override { m_value = validUtf8(value); }

protected:
    std::string m_value;
};

// The value is overwritten before its memory goes back to the heap, and it is taken
// without a copy of its own in between.
class HeadlessSecureField final : public HeadlessField<SecureTextField> {
public:
    using HeadlessField::HeadlessField;
    // This body runs before the base class destroys m_value, so the buffer is still there to be
    // wiped.
    ~HeadlessSecureField() override { forget(); }
    // Overridden so that the general setter also takes the wiping path rather than a plain
    // assignment.
    void setStringValue(const std::string& value) override { setSecretText(value); }
    // The view points into m_value, so it must not be used after the next set or after the field
    // is gone.
    std::string_view secretText() const override { return m_value; }
    void setSecretText(std::string_view text) override
    {
        // The old value is wiped before the new text is read, so the text passed in must not be a
        // view of this field's own value.
        forget();
        withValidSecretText(text, [this](std::string_view valid) { m_value.assign(valid); });
    }

private:
    // Wiped before the string lets go of its buffer, which a longer value would make it do.
    void forget() { explicit_bzero(m_value.data(), m_value.size()); }
};

class HeadlessProgressIndicator final : public HeadlessControl<ProgressIndicator> {
public:
    explicit HeadlessProgressIndicator(const ObjectDescription& description)
        : HeadlessControl(description)
        , m_animating(description.boolProperty("spinning", false))
    {
    }
    void startAnimation(ObjcObject*) override { m_animating = true; }
    void stopAnimation(ObjcObject*) override { m_animating = false; }
    bool isAnimating() const override { return m_animating; }

private:
    bool m_animating;
};

class HeadlessProgressBar final : public HeadlessControl<ProgressBar> {
public:
    explicit HeadlessProgressBar(const ObjectDescription& description)
        : HeadlessControl(description)
        , m_text(description.property("text").value_or(""))
    {
    }
    // Values outside the range are clamped, so 1.5 is stored as 1 and -0.2 as 0.
    void setFraction(double fraction) override { m_fraction = std::clamp(fraction, 0.0, 1.0); }
    double fraction() const override { return m_fraction; }
    void setText(const std::string& text) override { m_text = validUtf8(text); }
    std::string text() const override { return m_text; }

private:
    double m_fraction = 0;
    std::string m_text;
};

class HeadlessImageView final : public HeadlessControl<ImageView> {
public:
    explicit HeadlessImageView(const ObjectDescription& description)
        : HeadlessControl(description)
        , m_iconName(description.property("icon-name").value_or(""))
    {
    }
    // Only the icon name is kept; the other string and the tone have no effect here.
    void setIcon(const std::string& iconName, const std::string&, Tone) override { m_iconName = iconName; }
    std::string iconName() const override { return m_iconName; }

private:
    std::string m_iconName;
};

// Both display callbacks are empty because there is nothing to redraw; items and choice are left
// to the CheckList base.
class HeadlessCheckList final : public HeadlessControl<CheckList> {
public:
    using HeadlessControl::HeadlessControl;

protected:
    void showItems() override { }
    void showChoice() override { }
};

// Selection and length are counted in code points, never bytes. Two rules hold between calls:
// m_chars equals charCount(m_text), and the selection ends no later than m_chars. insertText
// relies on both when it turns positions into byte offsets.
class HeadlessTextView final : public HeadlessControl<TextView> {
public:
    explicit HeadlessTextView(const ObjectDescription& description)
        : HeadlessControl(description)
        , m_editable(description.boolProperty("editable", true))
    {
    }
    void setEditable(bool editable) override { m_editable = editable; }
    bool isEditable() const override { return m_editable; }

    void setSelectedRange(Range range) override
    {
        // The location is clamped first and the length then fits into what remains, which also
        // avoids adding two large numbers. With 10 characters, {8, 5} becomes {8, 2} and {20, 3}
        // becomes {10, 0}.
        m_selection.location = std::min(range.location, m_chars);
        m_selection.length = std::min(range.length, m_chars - m_selection.location);
    }
    Range selectedRange() const override { return m_selection; }
    std::size_t textStorageLength() const override { return m_chars; }

    // Replaces the text even when the view is not editable, and does not call the append hook. The
    // insertion point goes to the end, so later appends carry it along.
    void setString(const std::string& text) override
    {
        m_text = validUtf8(text);
        m_chars = charCount(m_text);
        m_selection = { m_chars, 0 };
    }
    std::string string() const override { return m_text; }

    void insertText(const std::string& text) override
    {
        if (!m_editable)
            return;
        std::string inserted = validUtf8(text);
        // Both offsets are taken before the text changes. With "abcd", selection {1, 2} and "xyz"
        // inserted, bytes 1 to 3 are replaced, giving "axyzd"; m_chars becomes 4 - 2 + 3 = 5 and
        // the insertion point {4, 0}.
        std::size_t from = byteOffset(m_text, m_selection.location);
        std::size_t to = byteOffset(m_text, m_selection.location + m_selection.length);
        std::size_t insertedChars = charCount(inserted);
        m_text.replace(from, to - from, inserted);
        m_chars = m_chars - m_selection.length + insertedChars;
        m_selection = { m_selection.location + insertedChars, 0 };
    }

    // Costs the appended text only, however long the log has grown.
    void appendText(const std::string& text) override
    {
        // Each piece is validated on its own, so callers must pass whole characters: one split
        // across two calls would turn into replacement characters.
        std::string appended = validUtf8(text);
        std::size_t appendedChars = charCount(appended);
        // An insertion point at the end moves along, as a text buffer's cursor does.
        if (m_selection.length == 0 && m_selection.location == m_chars)
            m_selection.location += appendedChars;
        m_text += appended;
        m_chars += appendedChars;
        // Called last, so a hook that looks at the view finds the text already in it. It receives
        // the validated text, not the raw argument.
        if (m_appendHook)
            m_appendHook(appended);
    }
    void setAppendHook(TextAppendHook hook) { m_appendHook = std::move(hook); }

    FontChoice setFont(const std::string& family, double points) override
    {
        // Keeps and returns the resolver's choice, which is what font() reports from then on.
        return m_font = resolveFont(family, points);
    }
    FontChoice font() const override { return m_font; }

protected:
    // Formatting is dropped; as with setString, the insertion point ends up after the text.
    void showRichText(const RichText& text) override { setString(text.plainText()); }

private:
    std::string m_text;
    std::size_t m_chars = 0; // characters (code points) of m_text
    Range m_selection;
    bool m_editable;
    FontChoice m_font;
    TextAppendHook m_appendHook;
};

} // namespace

// Names are compared exactly, so a new widget class in the interface file yields nullptr until it
// is given a branch here. Only windows take the hooks.
std::unique_ptr<ObjcObject> makeHeadlessObject(
    const ObjectDescription& description, const HeadlessWindowHooks& hooks)
{
    const std::string& c = description.className;
    if (c == "GtkWindow" || c == "GtkApplicationWindow" || c == "AdwWindow" || c == "AdwApplicationWindow")
        return std::make_unique<HeadlessWindow>(description, hooks);
    if (c == "GtkCheckButton" || c == "GtkExpander")
        return std::make_unique<HeadlessCheckBox>(description);
    if (c == "GtkButton")
        return std::make_unique<HeadlessButton>(description);
    if (c == "GtkPasswordEntry")
        return std::make_unique<HeadlessSecureField>(description);
    if (c == "GtkEntry" || c == "GtkLabel" || c == "GtkText")
        return std::make_unique<HeadlessField<TextField>>(description);
    if (c == "GtkSpinner")
        return std::make_unique<HeadlessProgressIndicator>(description);
    if (c == "GtkTextView")
        return std::make_unique<HeadlessTextView>(description);
    if (c == "GtkProgressBar")
        return std::make_unique<HeadlessProgressBar>(description);
    if (c == "GtkImage")
        return std::make_unique<HeadlessImageView>(description);
    // As with GTK: a menu button with an id is a check list.
    if (c == "GtkMenuButton")
        return std::make_unique<HeadlessCheckList>(description);
    return nullptr;
}

bool setHeadlessTextAppendHook(ObjcObject* view, TextAppendHook hook)
{
    // The cast also yields null for a null view, which is therefore answered with false. An empty
    // hook is accepted and ends the reporting.
    auto* textView = dynamic_cast<HeadlessTextView*>(view);
    if (!textView)
        return false;
    textView->setAppendHook(std::move(hook));
    return true;
}

} // namespace ui
