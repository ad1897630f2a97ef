#pragma once
// The object that owns an interface file's window: it names its outlets (id -> where the
// control goes) and is told when they are all connected. Its action methods are added to
// its class with class_addMethod; the file's signal handlers name them ("Install:").

#include "platform/objc/ObjcObject.h"
#include "platform/ui/Controls.h"

#include <functional>
#include <string>
#include <vector>

namespace ui {

template <typename T> inline constexpr const char* kOutletKind = "object";
template <> inline constexpr const char* kOutletKind<Window> = "Window";
template <> inline constexpr const char* kOutletKind<Control> = "Control";
template <> inline constexpr const char* kOutletKind<Button> = "Button";
template <> inline constexpr const char* kOutletKind<CheckBox> = "CheckBox";
template <> inline constexpr const char* kOutletKind<TextField> = "TextField";
template <> inline constexpr const char* kOutletKind<SecureTextField> = "SecureTextField";
template <> inline constexpr const char* kOutletKind<ProgressIndicator> = "ProgressIndicator";
template <> inline constexpr const char* kOutletKind<TextView> = "TextView";
template <> inline constexpr const char* kOutletKind<ProgressBar> = "ProgressBar";
template <> inline constexpr const char* kOutletKind<ImageView> = "ImageView";
template <> inline constexpr const char* kOutletKind<CheckList> = "CheckList";

struct Outlet {
    std::string id;
    const char* kind;
    // False when the object is not of the outlet's kind; nothing is stored then.
    std::function<bool(ObjcObject*)> connect;
};

// An outlet that stores the object with `id` into `field` (which must outlive the
// connection, as a controller's member does).
template <typename T> Outlet outlet(std::string id, T*& field)
{
    return { std::move(id), kOutletKind<T>, [&field](ObjcObject* object) {
                auto* typed = dynamic_cast<T*>(object);
                if (!typed)
                    return false;
                field = typed;
                return true;
            } };
}

class Controller : public ObjcObject {
public:
    using ObjcObject::ObjcObject;

    virtual std::vector<Outlet> outlets() = 0;
    virtual void awakeFromNib() = 0;
    // Asked when the user closes the nib's window; false keeps it open (the controller may
    // close it later with Window::close).
    virtual bool windowShouldClose(Window*) { return true; }
};

} // namespace ui
