#pragma once
// The window's controls as the application sees them. Each backend (GTK, headless) makes
// its own kind of every control; the application only ever holds these interfaces.
// Texts are UTF-8. Positions and lengths in a TextView count characters (code points).

#include "platform/objc/ObjcObject.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class RichText;

// Every control can carry a target and an action. When the control fires (a button is
// clicked, a check box toggled), the action's selector is sent to the target with the
// control as the argument. A control without a target or action fires into nothing.
class Control : public ObjcObject {
public:
    Control();

    void setTarget(ObjcObject* target) { m_target = target; }
    ObjcObject* target() const { return m_target; }
    void setAction(SEL action) { m_action = action; }
    SEL action() const { return m_action; }

    // Sends the action now; whether the target answered it.
    bool sendAction();

    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
    // A disabled control takes no input from the user and fires nothing; the program can
    // still set its value.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;

private:
    ObjcObject* m_target = nullptr;
    SEL m_action = nullptr;
};

class Button;

// A question with two answers, shown as a sheet: `confirm` does what the message asks
// (and may be destructive), `cancel` leaves things as they are and is the default.
struct Question {
    std::string message;
    std::string detail;
    std::string confirm;
    std::string cancel;
    // How the confirming button looks: a warning, or the step the sheet suggests taking.
    enum class Look { Destructive, Suggested };
    Look confirmLook = Look::Destructive;
};

// What the About panel says of the application.
struct AboutInfo {
    std::string name;
    std::string iconName;
    std::string version;
    std::string comments;
    std::string developer;
    std::string copyright;
    std::string licenseName; // e.g. "GPL-3.0-or-later"
    std::string website;
};

// A group of keyboard shortcuts as the shortcuts panel lists them; accelerators are written
// as GTK writes them ("<Control>w").
struct ShortcutGroup {
    std::string title;
    std::vector<std::pair<std::string, std::string>> shortcuts; // accelerator, what it does
};

// What a file panel asks for.
struct FilePanel {
    enum class Kind { SaveFile, ChooseFolder };
    Kind kind = Kind::SaveFile;
    std::string title;
    std::string acceptLabel;
    std::string initialName; // SaveFile: the suggested file name
    std::string initialFolder; // where it opens; empty for the panel's own choice
};
using FilePanelAnswer = std::function<void(std::optional<std::string> path)>;

class Window : public ObjcObject {
public:
    Window();

    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    // Shows `message` attached to this window with one default button, "OK". Returns at
    // once; the sheet closes on its button and nothing is reported back.
    // `message` is the sheet's short heading, `detail` (which may be empty) its body.
    virtual void presentAlertSheet(const std::string& message, const std::string& detail) = 0;
    // Returns at once; `answered` is called once, with true for the confirming answer.
    // Closing the sheet any other way (Escape) answers with cancel.
    virtual void presentQuestionSheet(const Question& question, std::function<void(bool confirmed)> answered)
        = 0;

    // The button that Enter in the window's fields presses, drawn as the window's suggested
    // action; null for none.
    virtual void setDefaultButton(Button* button) = 0;
    virtual Button* defaultButton() const = 0;

    // Asked whenever the user (or performClose) closes the window; false keeps it open.
    using ShouldCloseHandler = std::function<bool()>;
    void setShouldCloseHandler(ShouldCloseHandler handler) { m_shouldClose = std::move(handler); }
    bool windowShouldClose() const { return !m_shouldClose || m_shouldClose(); }
    // As if the user closed the window: the handler is asked first.
    virtual void performClose() = 0;
    // Closes the window without asking, which ends the application's loop.
    virtual void close() = 0;

    // A command of the window, for its menus ("win.<name>" in the interface file) and its
    // keyboard shortcuts.
    virtual void addAction(
        const std::string& name, const std::vector<std::string>& accelerators, std::function<void()> activate)
        = 0;
    // As if chosen from a menu; false for an unknown action.
    virtual bool performAction(const std::string& name) = 0;

    virtual void presentAboutPanel(const AboutInfo& about) = 0;
    virtual void presentShortcutsPanel(const std::vector<ShortcutGroup>& groups) = 0;
    // Returns at once; `answered` gets the chosen path, or nothing when the user cancels.
    virtual void presentFilePanel(const FilePanel& panel, FilePanelAnswer answered) = 0;

private:
    ShouldCloseHandler m_shouldClose;
};

class Button : public Control {
public:
    // The title as shown, without a mnemonic marker.
    virtual std::string title() const = 0;
    // The title is plain text; a button that shows mnemonics gets one on its first letter.
    virtual void setTitle(const std::string& title) = 0;
    // As if the user clicked: the action is sent before this returns. A disabled button
    // sends nothing. A push button takes a double click as one click: the second click of
    // it sends nothing, so it never undoes what the first one started.
    virtual void performClick() = 0;
};

class CheckBox : public Button {
public:
    static constexpr int kOffState = 0;
    static constexpr int kOnState = 1;
    static constexpr int kMixedState = -1;

    // kOnState, kOffState or kMixedState. Setting a state sends no action.
    virtual int state() const = 0;
    virtual void setState(int state) = 0;
    // A click turns a mixed or off box on and an on box off, then sends the action.
};

class TextField : public Control {
public:
    virtual std::string stringValue() const = 0;
    virtual void setStringValue(const std::string& value) = 0;
    // Values offered while typing (and all of them on request); typing anything else stays
    // possible. A value may come with a detail shown beside it (where it comes from, say),
    // which choosing the value does not enter; details beyond the values are dropped.
    virtual void setSuggestions(
        const std::vector<std::string>& values, const std::vector<std::string>& details)
    {
        m_suggestions = values;
        m_suggestionDetails = details;
        m_suggestionDetails.resize(values.size());
    }
    void setSuggestions(const std::vector<std::string>& values) { setSuggestions(values, {}); }
    const std::vector<std::string>& suggestions() const { return m_suggestions; }
    const std::vector<std::string>& suggestionDetails() const { return m_suggestionDetails; }

private:
    std::vector<std::string> m_suggestions;
    std::vector<std::string> m_suggestionDetails;
};

// Its text is a secret: it is never shown, logged or described by this layer, and the
// widget neither shows it in clear nor lets it out (copy, cut, drag).
class SecureTextField : public TextField {
public:
    // The text, lent without a copy: valid until the field's text next changes. Whoever
    // keeps it copies it into an owner that wipes it.
    virtual std::string_view secretText() const = 0;
    // Takes the text without a copy in between that would outlive the call. Bytes that are
    // not UTF-8 read as U+FFFD, as in setStringValue.
    virtual void setSecretText(std::string_view text) = 0;
};

class ProgressIndicator : public Control {
public:
    virtual void startAnimation(ObjcObject* sender) = 0;
    virtual void stopAnimation(ObjcObject* sender) = 0;
    virtual bool isAnimating() const = 0;
};

// A bar that fills as work is done, with a line of text on it.
class ProgressBar : public Control {
public:
    // Clamped to 0...1.
    virtual void setFraction(double fraction) = 0;
    virtual double fraction() const = 0;
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() const = 0;
};

// A picture from the desktop's icon theme, named as the theme names it
// ("emblem-ok-symbolic"), with the text that stands for it where it cannot be seen.
class ImageView : public Control {
public:
    // A tone colours the picture as the desktop colours good and bad news.
    enum class Tone { Neutral, Success, Error };
    virtual void setIcon(const std::string& iconName, const std::string& description, Tone tone) = 0;
    virtual std::string iconName() const = 0;
};

// A choice of any number of items from a list, each a check box with its title; the
// window shows it as a button that names what is chosen and opens the list.
class CheckList : public Control {
public:
    struct Item {
        std::string id;
        std::string title;
    };
    // Replaces the items, none chosen. Sends no action.
    void setItems(std::vector<Item> items);
    const std::vector<Item>& items() const { return m_items; }
    // The chosen items' ids, in the items' order.
    std::vector<std::string> chosen() const;
    // Chooses exactly the items with these ids; other ids are ignored. Sends no action.
    void setChosen(const std::vector<std::string>& ids);
    // As if the user ticked or unticked the item at `index`, then the action is sent; a
    // disabled list does nothing.
    void performToggle(std::size_t index);
    // What the button shows: the chosen titles, or `none` (the backend gives it in the
    // user's language).
    std::string summary(const std::string& none = "None") const;

protected:
    // The backend shows the items, or the choice, anew.
    virtual void showItems() = 0;
    virtual void showChoice() = 0;
    // The user ticked or unticked an item on screen.
    void userChose(std::size_t index, bool chosen);
    bool isChosen(std::size_t index) const { return index < m_chosen.size() && m_chosen[index]; }

private:
    std::vector<Item> m_items;
    std::vector<bool> m_chosen;
};

struct Range {
    std::size_t location = 0;
    std::size_t length = 0;
    bool operator==(const Range&) const = default;
};

struct FontChoice {
    std::string family; // the family actually used
    double points = 0;
    bool substituted = false; // the requested family was not installed
};

class TextView : public Control {
public:
    // Whether the user may edit the text. The program's own insertText: calls only take
    // effect while the view is editable; setString: and appendText always do.
    virtual void setEditable(bool editable) = 0;
    virtual bool isEditable() const = 0;

    // Clamped to the text.
    virtual void setSelectedRange(Range range) = 0;
    virtual Range selectedRange() const = 0;
    virtual std::size_t textStorageLength() const = 0;

    // Replaces the whole text; the insertion point goes to its end.
    virtual void setString(const std::string& text) = 0;
    virtual std::string string() const = 0;
    // Replaces the selection (usually empty: the insertion point) and leaves the insertion
    // point after the new text, wherever the user last put it.
    virtual void insertText(const std::string& text) = 0;
    // Adds at the very end, whatever the selection. A view showing its last line keeps
    // showing the newest one; a view the user has scrolled up stays where it is.
    virtual void appendText(const std::string& text) = 0;

    // Uses `family` when it is installed and the system's monospace font otherwise. Sizes
    // are the original platform's points, one to a pixel of its screens, so 12 points
    // look as they did there rather than a third larger.
    virtual FontChoice setFont(const std::string& family, double points) = 0;
    virtual FontChoice font() const = 0;

    // Shows an RTF document. When the file is missing, unreadable or not RTF, the view
    // shows a short notice instead and false is returned.
    bool readRTFDFromFile(const std::string& path);

    static constexpr const char* kMissingDocumentNotice = "The read-me could not be found.";
    static constexpr const char* kUnreadableDocumentNotice = "The read-me could not be read.";

protected:
    virtual void showRichText(const RichText& text) = 0;
};

} // namespace ui
