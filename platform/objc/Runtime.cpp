/*
 * Interns selectors and classes by name and finds the function a class runs for a selector. Method
 * tables are keyed by selector address, so a name must go through sel_registerName before it can
 * match a method. One mutex guards both name maps and the method tables of the classes: lookups
 * share it, registrations and added methods hold it alone. A message goes from objc_msgSend
 * through class_getMethodImplementation and up the superclass chain, and the function found then
 * runs with the lock released.
 */
#include "platform/objc/Runtime.h"
#include "platform/objc/ObjcObject.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

struct ObjcSelector {
    std::string name;
};

class ObjcClass {
public:
    struct Method {
        IMP imp;
        std::string types;
    };

    ObjcClass(std::string name, Class superclass)
        : m_name(std::move(name))
        , m_superclass(superclass)
    {
    }

    std::string m_name;
    Class m_superclass;
    std::unordered_map<SEL, Method> m_methods;
};

namespace {

// Selectors and classes are interned for the life of the process; lookups vastly
// outnumber registrations, hence the shared locks.
struct Registry {
    std::shared_mutex mutex;
    // The handles given out are the addresses these pointers own. Entries are not erased, so a
    // handle stays valid.
    std::unordered_map<std::string, std::unique_ptr<ObjcSelector>> selectors;
    std::unordered_map<std::string, std::unique_ptr<ObjcClass>> classes;
};

Registry& registry()
{
    static Registry* s_registry = new Registry; // never destroyed: selectors may be used during exit
    return *s_registry;
}

// The caller holds the registry mutex, because class_addMethod changes the tables read here. The
// nearest class wins, so a method on cls hides one on its superclass; a null cls gives nullptr.
const ObjcClass::Method* findMethod(Class cls, SEL selector)
{
    for (Class c = cls; c; c = c->m_superclass) {
        auto it = c->m_methods.find(selector);
        if (it != c->m_methods.end())
            return &it->second;
    }
    return nullptr;
}

} // namespace

SEL sel_registerName(std::string_view name)
{
    auto& r = registry();
    std::string key(name);
    {
        std::shared_lock lock(r.mutex);
        auto it = r.selectors.find(key);
        if (it != r.selectors.end())
            return it->second.get();
    }
    // Another thread may have added the name after the shared lock was released, so the slot is
    // looked up again and filled only if still empty.
    std::unique_lock lock(r.mutex);
    auto& slot = r.selectors[key];
    if (!slot)
        slot = std::make_unique<ObjcSelector>(ObjcSelector { key });
    return slot.get();
}

const char* sel_getName(SEL selector)
{
    return selector ? selector->name.c_str() : "";
}

Class objc_getClass(std::string_view name)
{
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.classes.find(std::string(name));
    return it == r.classes.end() ? nullptr : it->second.get();
}

Class objc_registerClass(std::string_view name, Class superclass)
{
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    auto& slot = r.classes[std::string(name)];
    if (!slot)
        slot = std::make_unique<ObjcClass>(std::string(name), superclass);
    return slot.get();
}

bool class_addMethod(Class cls, SEL selector, IMP imp, const char* types)
{
    if (!cls || !selector || !imp)
        return false;
    std::unique_lock lock(registry().mutex);
    cls->m_methods[selector] = ObjcClass::Method { imp, types ? types : "" };
    return true;
}

IMP class_getMethodImplementation(Class cls, SEL selector)
{
    std::shared_lock lock(registry().mutex);
    const auto* method = findMethod(cls, selector);
    return method ? method->imp : nullptr;
}

const char* class_getMethodTypeEncoding(Class cls, SEL selector)
{
    std::shared_lock lock(registry().mutex);
    const auto* method = findMethod(cls, selector);
    // The string stays valid until the method is replaced.
    return method ? method->types.c_str() : nullptr;
}

const char* class_getName(Class cls)
{
    return cls ? cls->m_name.c_str() : "nil";
}

Class class_getSuperclass(Class cls)
{
    // Needs no lock: the superclass is set in the constructor and not changed afterwards.
    return cls ? cls->m_superclass : nullptr;
}

bool objc_msgSend(ObjcObject* receiver, SEL selector, ObjcObject* argument)
{
    if (!receiver || !selector)
        return false;
    // Looked up under the lock, called outside it: the method may itself add methods.
    IMP imp = class_getMethodImplementation(receiver->objcClass(), selector);
    if (!imp)
        return false;
    imp(receiver, selector, argument);
    return true;
}
