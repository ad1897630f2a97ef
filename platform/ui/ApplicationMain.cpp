/*
 * Brings the program up in a fixed order: load the interface file, let the backend build its
 * objects, make the controller, connect the two and run the loop. One error string carries a
 * failure through these stages, and the later stages are skipped once it is set. Connecting checks
 * the kind of every outlet's object and the name of every signal, so a mismatch ends the start
 * with a message instead of a control that does nothing.
 */
#include "platform/ui/ApplicationMain.h"

#include <glib.h>

#include <cstdio>

namespace ui {
namespace {

// The one signal of each kind of control that fires its action.
const char* actionSignal(const Control& control)
{
    // CheckBox derives from Button, so it is tested first; the other way round a check box would
    // be expected to fire "clicked".
    if (dynamic_cast<const CheckBox*>(&control))
        return "toggled";
    if (dynamic_cast<const Button*>(&control))
        return "clicked";
    if (dynamic_cast<const TextField*>(&control))
        return "activate";
    // Null means no signal can carry this control's action; connectNib then rejects the file
    // without suggesting a name.
    return nullptr;
}

const char* kindOf(ObjcObject* object)
{
    // Derived kinds come before their bases (CheckBox before Button, SecureTextField before
    // TextField), or the message would name the base.
    if (dynamic_cast<Window*>(object))
        return kOutletKind<Window>;
    if (dynamic_cast<CheckBox*>(object))
        return kOutletKind<CheckBox>;
    if (dynamic_cast<Button*>(object))
        return kOutletKind<Button>;
    if (dynamic_cast<SecureTextField*>(object))
        return kOutletKind<SecureTextField>;
    if (dynamic_cast<TextField*>(object))
        return kOutletKind<TextField>;
    if (dynamic_cast<ProgressIndicator*>(object))
        return kOutletKind<ProgressIndicator>;
    if (dynamic_cast<TextView*>(object))
        return kOutletKind<TextView>;
    if (dynamic_cast<ProgressBar*>(object))
        return kOutletKind<ProgressBar>;
    if (dynamic_cast<ImageView*>(object))
        return kOutletKind<ImageView>;
    if (dynamic_cast<CheckList*>(object))
        return kOutletKind<CheckList>;
    return class_getName(object->objcClass());
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

} // namespace

bool connectNib(Nib& nib, Controller& controller, std::string& error)
{
    const std::string& file = nib.file().name();
    for (auto& outlet : controller.outlets()) {
        ObjcObject* object = nib.object(outlet.id);
        if (!object) {
            error = "No " + quoted(outlet.id) + " object in " + file;
            return false;
        }
        // Outlets connected earlier in the loop keep their pointers when this fails.
        if (!outlet.connect(object)) {
            error = "The " + quoted(outlet.id) + " object in " + file + " is a " + kindOf(object) + ", not a "
                + outlet.kind;
            return false;
        }
    }
    for (const auto& description : nib.file().objects()) {
        for (const auto& signal : description.signals) {
            auto* control = dynamic_cast<Control*>(nib.object(description.id));
            // An id without an object ends here too, since the cast of null is null.
            if (!control) {
                error = "The signal " + quoted(signal.name) + " of " + quoted(description.id) + " in " + file
                    + " is not on a control";
                return false;
            }
            const char* expected = actionSignal(*control);
            // For a Button, "clicked" with the handler "Install:" passes, while "toggled" fails
            // and the message adds the name to use.
            if (!expected || signal.name != expected || signal.handler.empty()) {
                error = "The signal " + quoted(signal.name) + " of " + quoted(description.id) + " in " + file
                    + " cannot carry an action"
                    + (expected ? std::string(" (use ") + quoted(expected) + ")" : "");
                return false;
            }
            control->setTarget(&controller);
            control->setAction(sel_registerName(signal.handler));
        }
    }
    // The handler keeps the controller by reference, so the controller must outlive the window's
    // last close request.
    if (Window* window = nib.mainWindow())
        window->setShouldCloseHandler([&controller, window] { return controller.windowShouldClose(window); });
    // NSApplicationMain tests this string, not the return value, so a leftover text would count as
    // a failure.
    error.clear();
    return true;
}

int NSApplicationMain(Backend& backend, const std::string& interfacePath,
    const ControllerFactory& makeController, const LaunchHook& didFinishLaunching)
{
    std::string error;
    InterfaceFile file = InterfaceFile::load(interfacePath, error);
    std::unique_ptr<Nib> nib;
    if (error.empty())
        nib = backend.loadNib(std::move(file), error);
    std::unique_ptr<Controller> controller;
    if (nib) {
        controller = makeController();
        if (!controller)
            error = "no controller was made for " + interfacePath;
    }
    if (controller)
        connectNib(*nib, *controller, error);
    if (!error.empty()) {
        // As the program's own error line, when the program has named itself.
        const char* program = g_get_prgname();
        std::fprintf(stderr, "%s%s%s\n", program ? program : "", program ? ": " : "", error.c_str());
        return 1;
    }
    controller->awakeFromNib();
    if (didFinishLaunching)
        didFinishLaunching(*controller, *nib);
    backend.run(*nib);
    return 0;
}

} // namespace ui
