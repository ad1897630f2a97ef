/*
 * Keeps a mutex-guarded list of registrations and delivers posts from a snapshot of it. A post
 * collects the matching registrations under the lock, releases it, then sends to each one still
 * active. Sharing the registrations lets a removal during delivery erase them from the list while
 * the snapshot keeps them valid, with the active flag telling the delivery to skip them.
 */
#include "platform/objc/NotificationCenter.h"

#include <algorithm>
#include <atomic>

struct NotificationCenter::Observation {
    ObjcObject* observer;
    SEL selector;
    CFRef<CFStringRef> name;
    ObjcObject* object;
    // Cleared on removal, so a delivery already holding this registration skips it.
    std::atomic<bool> active { true };

    // postedName must not be null, as it goes straight to CFEqual; postNotification turns away
    // unnamed notifications first.
    bool matches(CFStringRef postedName, ObjcObject* poster) const
    {
        return (!name || CFEqual(name.get(), postedName)) && (!object || object == poster);
    }
};

NotificationCenter::NotificationCenter()
    : ObjcObject(objc_registerClass("NSNotificationCenter", ObjcObject::rootClass()))
{
}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter* NotificationCenter::defaultCenter()
{
    // Never destroyed: observers may still remove themselves during exit.
    static NotificationCenter* s_default = new NotificationCenter;
    return s_default;
}

bool NotificationCenter::addObserver(ObjcObject* observer, SEL selector, CFStringRef name, ObjcObject* object)
{
    if (!observer || !selector)
        return false;
    auto observation = std::make_shared<Observation>();
    observation->observer = observer;
    observation->selector = selector;
    // A copy, so a mutable name changed by its owner later cannot change the registration.
    observation->name.reset(name ? CFStringCreateCopy(nullptr, name) : nullptr);
    observation->object = object;
    std::lock_guard lock(m_mutex);
    m_observations.push_back(std::move(observation));
    return true;
}

// The filters compare with what was registered, so a registration for every name is not removed by
// naming one: after adding with a null name, removing with name "A" leaves it, and removing with a
// null name takes it out.
void NotificationCenter::removeObserver(ObjcObject* observer, CFStringRef name, ObjcObject* object)
{
    if (!observer)
        return;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observations, [&](const std::shared_ptr<Observation>& observation) {
        bool hit = observation->observer == observer
            && (!name || (observation->name && CFEqual(observation->name.get(), name)))
            && (!object || observation->object == object);
        // Must be cleared along with the erase: a running delivery has its own copy of the pointer
        // and checks only this flag.
        if (hit)
            observation->active = false;
        return hit;
    });
}

void NotificationCenter::postNotification(Notification& notification)
{
    if (!notification.name())
        return;
    std::vector<std::shared_ptr<Observation>> receivers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& observation : m_observations) {
            if (observation->matches(notification.name(), notification.object()))
                receivers.push_back(observation);
        }
    }
    // Sent outside the lock: observers register, remove and post from inside their methods.
    for (const auto& observation : receivers) {
        // Read just before each send, so an observer removed by an earlier receiver of this same
        // post is skipped.
        if (observation->active)
            objc_msgSend(observation->observer, observation->selector, &notification);
    }
}

void NotificationCenter::postNotificationName(CFStringRef name, ObjcObject* object, CFDictionaryRef userInfo)
{
    if (!name)
        return;
    // Lives on the stack for the length of the delivery, so observers must not keep a pointer to
    // it.
    Notification notification(name, object, userInfo);
    postNotification(notification);
}

std::size_t NotificationCenter::observationCount(CFStringRef name) const
{
    std::lock_guard lock(m_mutex);
    if (!name)
        return m_observations.size();
    return static_cast<std::size_t>(
        std::count_if(m_observations.begin(), m_observations.end(), [name](const auto& observation) {
            // Registrations for every name have a null name and are not counted here.
            return observation->name && CFEqual(observation->name.get(), name);
        }));
}
