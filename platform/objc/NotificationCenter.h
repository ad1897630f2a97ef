#pragma once
// Notification centers: observers register a selector for a name (or for every name) and,
// optionally, for one posting object; a post sends the selector, with the notification as
// the argument, to every matching observer in order of registration.
//
// Delivery is synchronous, on the posting thread. Registration and removal may happen on
// any thread and from inside an observer while a post is being delivered: observers added
// during a delivery are not reached by it, and an observer removed during a delivery is
// not reached afterwards. Centers hold no references to observers or objects; an observer
// removes itself before it goes away.

#include "platform/cf/CFString.h"
#include "platform/objc/Notification.h"
#include "platform/objc/ObjcObject.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class NotificationCenter : public ObjcObject {
public:
    NotificationCenter();
    ~NotificationCenter() override;

    // The process's center; it lives until exit.
    static NotificationCenter* defaultCenter();

    // A null name observes every name; a null object accepts every poster. Refused (false)
    // for a null observer or selector. Registering the same pair twice delivers twice.
    bool addObserver(ObjcObject* observer, SEL selector, CFStringRef name, ObjcObject* object);
    // Removes the observer's registrations for the name (null: all names) and the object
    // (null: all objects). Registrations of other observers are never touched.
    void removeObserver(ObjcObject* observer, CFStringRef name = nullptr, ObjcObject* object = nullptr);

    void postNotification(Notification& notification);
    // Posts a notification made of the three; a null name posts nothing.
    void postNotificationName(CFStringRef name, ObjcObject* object, CFDictionaryRef userInfo = nullptr);

    // Registrations for exactly this name (null: all registrations).
    std::size_t observationCount(CFStringRef name = nullptr) const;

private:
    struct Observation;

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Observation>> m_observations;
};
