#pragma once
// A posted notification: a name, the object that posted it (or none) and an optional
// information dictionary. It is the argument observers receive.

#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFRef.h"
#include "platform/cf/CFString.h"
#include "platform/objc/ObjcObject.h"

class Notification : public ObjcObject {
public:
    // Keeps an immutable copy of the name and a reference to the information.
    Notification(CFStringRef name, ObjcObject* object, CFDictionaryRef userInfo);

    // Both borrowed; userInfo is null when the poster gave none.
    CFStringRef name() const { return m_name.get(); }
    CFDictionaryRef userInfo() const { return m_userInfo.get(); }
    ObjcObject* object() const { return m_object; }

    static Class notificationClass();

private:
    CFRef<CFStringRef> m_name;
    ObjcObject* m_object = nullptr;
    CFRef<CFDictionaryRef> m_userInfo;
};
