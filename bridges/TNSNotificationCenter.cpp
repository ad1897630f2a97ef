#include "bridges/TNSNotificationCenter.h"

#include "collections/TTypeArray.h"
#include "platform/cf/CFData.h"

#include <cstring>

namespace TNSNotificationCenterUnit {
TDictionary* NSObservers = nullptr;
TNSNotificationCenter* DispatchCenter = nullptr;
} // namespace TNSNotificationCenterUnit

using namespace TNSNotificationCenterUnit;

namespace {

SEL DispatchSelector()
{
    static SEL s_selector = sel_registerName("dispatch:");
    return s_selector;
}

// Releases a framework object on scope exit.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(TObject* object)
        : m_object(object)
    {
    }
    ~ReleaseOnExit() { m_object->Release(); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    TObject* m_object;
};

// The stored list for the name as a typed array of its own, or nil when the name has none.
// The array starts with retain count 0: one Release disposes of it.
TTypeArray* CopyObserverList(CFStringRef name)
{
    const void* list = nullptr;
    if (!NSObservers || !NSObservers->GetValueIfPresent(name, list) || !list
        || CFGetTypeID(list) != CFArrayGetTypeID())
        return nullptr;
    return static_cast<TTypeArray*>(TArray::Create(static_cast<CFArrayRef>(list), TTypeArray::Class()));
}

// Reads only data values of exactly an entry's size, so a foreign element cannot overrun it.
bool ReadEntry(TTypeArray* entries, std::int32_t index, ObserverEntry& entry)
{
    const void* value = entries->GetValue(index);
    if (!value || CFGetTypeID(value) != CFDataGetTypeID()
        || CFDataGetLength(static_cast<CFDataRef>(value)) != CFIndex(sizeof entry))
        return false;
    return entries->GetDataValue(index, &entry);
}

void DispatchNotification(ObjcObject* self, SEL, ObjcObject* argument)
{
    if (auto* center = dynamic_cast<TNSNotificationCenter*>(self))
        center->dispatch(argument);
}

} // namespace

TNSNotificationCenter::TNSNotificationCenter()
    : ObjcObject(ObjcClass())
{
}

Class TNSNotificationCenter::ObjcClass()
{
    static Class s_class = [] {
        Class cls = objc_registerClass("TNSNotificationCenter", ObjcObject::rootClass());
        class_addMethod(cls, DispatchSelector(), DispatchNotification, "v24@0:8@16");
        return cls;
    }();
    return s_class;
}

ObjcObject* TNSNotificationCenter::ClassObject()
{
    static ObjcObject* s_classObject = new ObjcObject(ObjcClass());
    return s_classObject;
}

void TNSNotificationCenter::ObserverNotification(
    NotificationCenter* center, CFStringRef name, TObject* target, TMethod action)
{
    if (!name)
        return;
    if (!NSObservers)
        NSObservers = TDictionary::CreateMutable();
    if (!DispatchCenter)
        DispatchCenter = new TNSNotificationCenter;

    // The whole name is the key: two long names that share their first 255 bytes are
    // different notifications.
    CFRef<CFStringRef> key(CFStringCreateCopy(nullptr, name));
    TTypeArray* entries = CopyObserverList(key.get());
    if (!entries) {
        entries = TTypeArray::Class()->Create();
        NotificationCenter* subscribed = center ? center : NotificationCenter::defaultCenter();
        subscribed->addObserver(DispatchCenter, DispatchSelector(), key.get(), nullptr);
    }
    ReleaseOnExit releaseEntries(entries);
    ObserverEntry entry { action, target };
    entries->AppendDataValue(sizeof entry, &entry);
    NSObservers->SetValue(key.get(), entries->CFType());
}

void TNSNotificationCenter::RemoveObserver(NotificationCenter* center, CFStringRef name, TObject* target)
{
    NotificationCenter* subscribed = center ? center : NotificationCenter::defaultCenter();
    if (!name)
        return;
    TTypeArray* entries = CopyObserverList(name);
    if (!entries)
        return;
    ReleaseOnExit releaseEntries(entries);
    for (std::int32_t i = 0; i <= entries->Limit(); ++i) {
        ObserverEntry entry;
        if (ReadEntry(entries, i, entry) && entry.target == target) {
            entries->Remove(i);
            NSObservers->SetValue(name, entries->CFType());
            break;
        }
    }
    // Names the class, not DispatchCenter, so the subscription stays; observing the name
    // again relies on that, since it finds the (empty) list and does not subscribe anew.
    if (entries->Count() == 0)
        subscribed->removeObserver(ClassObject(), name, nullptr);
}

void TNSNotificationCenter::dispatch(ObjcObject* argument)
{
    auto* notification = dynamic_cast<Notification*>(argument);
    if (!notification)
        return;
    // A copy: handlers that add or remove entries do not change this delivery.
    TTypeArray* entries = CopyObserverList(notification->name());
    if (!entries)
        return;
    ReleaseOnExit releaseEntries(entries);
    CFDictionaryRef userInfo = notification->userInfo();
    for (std::int32_t i = 0; i <= entries->Limit(); ++i) {
        ObserverEntry entry;
        if (!ReadEntry(entries, i, entry) || !entry.handler || !entry.target)
            continue;
        TDictionary* information = userInfo ? TDictionary::Create(userInfo) : TDictionary::CreateMutable();
        ReleaseOnExit releaseInformation(information);
        entry.handler(entry.target, information);
    }
}
