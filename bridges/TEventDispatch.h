#pragma once
// TEventDispatch: routes a control's action to the framework object registered for the
// action's name. Every registered control targets the one DispatchCenter; the action
// arrives at DispatchWaitingMessages, which finds the target by the selector's name and
// calls its method of the same name (TObject::InvokeMethod) with the control as argument.
//
// A target method receives the control as a void*: cast it back through ObjcObject*
// (static_cast<ui::Control*>(static_cast<ObjcObject*>(argument))).

#include "collections/TDictionary.h"
#include "platform/objc/ObjcObject.h"
#include "platform/pascal/PascalString.h"
#include "platform/ui/Controls.h"
#include "runtime/TObject.h"

class TEventDispatch : public ObjcObject {
public:
    TEventDispatch();

    // The Objective-C class "TEventDispatch"; the action methods are added to it.
    static Class ObjcClass();

    // After it, each action the control sends calls target's method named action with the
    // control as the argument. A target registered earlier under the same name is released
    // and replaced, for every control using that name. A nil control is reported and
    // nothing is registered.
    static void RegisterAction(ui::Control* control, const Str255& action, TObject* target);
};

// The implementation installed for every registered action; sender is the control.
void DispatchWaitingMessages(ObjcObject* receiver, SEL selector, ObjcObject* sender);

// The type encoding recorded with each action method: a Boolean result, then self, the
// selector and the sender at their offsets on this platform.
inline constexpr const char* kDispatchMethodTypes = "B24@0:8@16";
static_assert(sizeof(void*) == 8, "kDispatchMethodTypes spells out 8-byte argument offsets");

namespace TEventDispatchUnit {
// Action name -> target; retains each target it holds (kDictionaryObjectValues).
extern TDictionary* DispatchTable;
// The target of every registered control; never released.
extern TEventDispatch* DispatchCenter;
} // namespace TEventDispatchUnit

// The module's initialisation: creates DispatchTable and DispatchCenter when they do not
// exist yet.
void TEventDispatchUnitInitialize();
