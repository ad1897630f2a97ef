/*
 * Builds notifications that own a copied name and a reference to the dictionary but only borrow
 * the poster, which must outlive them.
 */
#include "platform/objc/Notification.h"

Notification::Notification(CFStringRef name, ObjcObject* object, CFDictionaryRef userInfo)
    : ObjcObject(notificationClass())
    , m_name(name ? CFStringCreateCopy(nullptr, name) : nullptr)
    , m_object(object)
    , m_userInfo(CFRef<CFDictionaryRef>::retain(userInfo))
{
}

Class Notification::notificationClass()
{
    static Class s_class = objc_registerClass("NSNotification", ObjcObject::rootClass());
    return s_class;
}
