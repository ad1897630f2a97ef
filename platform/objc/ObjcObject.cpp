/*
 * Looks up selectors through the object's class and registers the shared root class on first use.
 */
#include "platform/objc/ObjcObject.h"

bool ObjcObject::respondsToSelector(SEL selector) const
{
    return class_getMethodImplementation(m_class, selector) != nullptr;
}

Class ObjcObject::rootClass()
{
    static Class s_root = objc_registerClass("NSObject");
    return s_root;
}
