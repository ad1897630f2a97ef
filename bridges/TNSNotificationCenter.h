#pragma once
// TNSNotificationCenter: calls handler methods of framework objects for named notifications.
// The one DispatchCenter subscribes to each observed name once; for every notification of
// that name, dispatch: calls each registered (handler, target) entry, in order of
// registration, with a TDictionary of the notification's information of its own (empty
// when the notification carries none), released when the handler returns.
//
// Entries do not retain their targets: an object that registered a handler calls
// RemoveObserver before it is deallocated.

#include "collections/TDictionary.h"
#include "platform/cf/CFString.h"
#include "platform/objc/NotificationCenter.h"
#include "platform/objc/ObjcObject.h"
#include "runtime/TObject.h"

// One registration as it is stored: two pointers, 16 bytes on this platform.
struct ObserverEntry {
    TMethod handler = nullptr;
    TObject* target = nullptr;
};
static_assert(sizeof(ObserverEntry) == 2 * sizeof(void*));

class TNSNotificationCenter : public ObjcObject {
public:
    TNSNotificationCenter();

    static Class ObjcClass();
    // The object that stands for the class itself as a receiver or observer; it is not
    // DispatchCenter.
    static ObjcObject* ClassObject();

    // After it, each notification of that name posted to the center calls handler on target
    // with the information as a TDictionary. A nil center means the default center. Once a
    // name is observed, later registrations for it only add their entry: the subscription
    // stays with the first center. A nil name registers nothing.
    static void ObserverNotification(
        NotificationCenter* center, CFStringRef name, TObject* target, TMethod action);
    // Removes the first entry of that name whose target is target, one per call. The
    // subscription itself stays, so observing the name again delivers without subscribing.
    static void RemoveObserver(NotificationCenter* center, CFStringRef name, TObject* target);

    // How the center delivers to DispatchCenter; the argument is the Notification.
    void dispatch(ObjcObject* notification);
};

namespace TNSNotificationCenterUnit {
// Notification name -> CF array of 16-byte data values (ObserverEntry), in order of
// registration. Both globals come into being with the first ObserverNotification.
extern TDictionary* NSObservers;
// The observer subscribed for every observed name; never released.
extern TNSNotificationCenter* DispatchCenter;
} // namespace TNSNotificationCenterUnit
