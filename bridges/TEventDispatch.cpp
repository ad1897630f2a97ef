/*
 * Links control actions to framework objects through one name-keyed table and one shared receiver.
 * Registration files the target under the action name and gives the receiver's class a method of
 * that name; delivery turns the selector back into the name to find the target.
 */
#include "bridges/TEventDispatch.h"

namespace TEventDispatchUnit {
TDictionary* DispatchTable = nullptr;
TEventDispatch* DispatchCenter = nullptr;
} // namespace TEventDispatchUnit

using namespace TEventDispatchUnit;

TEventDispatch::TEventDispatch()
    : ObjcObject(ObjcClass())
{
}

Class TEventDispatch::ObjcClass()
{
    static Class s_class = objc_registerClass("TEventDispatch", ObjcObject::rootClass());
    return s_class;
}

void TEventDispatchUnitInitialize()
{
    // Each global is tested separately, so a repeated call keeps the registrations already made.
    if (!DispatchTable)
        DispatchTable = TDictionary::Create(0, { kDictionaryObjectValues });
    if (!DispatchCenter)
        DispatchCenter = new TEventDispatch;
}

void TEventDispatch::RegisterAction(ui::Control* control, const Str255& action, TObject* target)
{
    Str255 name = action;
    if (!control) {
        WriteLine("Warning: control for action " + name.str() + " was not found.");
        return;
    }
    // A registration before start-up would otherwise write into a table that is not there.
    TEventDispatchUnitInitialize();
    DispatchTable->SetValue(name, target);
    SEL selector = sel_registerName(name.view());
    control->setTarget(DispatchCenter);
    control->setAction(selector);
    // The class lookup relies on the DispatchCenter constructor having registered the class.
    // Adding a selector that already exists changes nothing, so re-registering an action only
    // swaps its table entry.
    class_addMethod(objc_getClass("TEventDispatch"), selector, DispatchWaitingMessages, kDispatchMethodTypes);
}

void DispatchWaitingMessages(ObjcObject*, SEL selector, ObjcObject* sender)
{
    // The selector was made from the table key, so an action "save:" comes back as "save:" and
    // matches.
    Str255 name(sel_getName(selector));
    auto* target
        = DispatchTable ? static_cast<TObject*>(const_cast<void*>(DispatchTable->GetValue(name))) : nullptr;
    if (target)
        target->InvokeMethod(name, static_cast<void*>(sender));
    else
        WriteLine("Warning: the action " + name.str() + " could not be found.");
}
