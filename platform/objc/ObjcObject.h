#pragma once
// The base of every object that can receive messages: it knows its class, and through the
// class which selectors it answers.

#include "platform/objc/Runtime.h"

#include <cassert>

class ObjcObject {
public:
    // Objects made without a class belong to the root class.
    explicit ObjcObject(Class cls = nullptr)
        : m_class(cls ? cls : rootClass())
    {
    }
    virtual ~ObjcObject() = default;
    ObjcObject(const ObjcObject&) = delete;
    ObjcObject& operator=(const ObjcObject&) = delete;

    Class objcClass() const { return m_class; }
    bool respondsToSelector(SEL selector) const;

    // The class every ObjcObject falls back to; it answers nothing of its own.
    static Class rootClass();

private:
    Class m_class;
};

// An IMP that calls a member function taking one object argument. A method
// `void T::Install(ObjcObject* sender)` is attached with
// class_addMethod(cls, sel_registerName("Install:"), objc_method<&T::Install>(), "v@:@").
template <typename T> struct ObjcMemberTraits;
template <typename C> struct ObjcMemberTraits<void (C::*)(ObjcObject*)> {
    using Owner = C;
};

template <auto Member> IMP objc_method()
{
    using Owner = typename ObjcMemberTraits<decltype(Member)>::Owner;
    return [](ObjcObject* self, SEL, ObjcObject* argument) {
        auto* owner = dynamic_cast<Owner*>(self);
        assert(owner && "method attached to a class whose instances are of another type");
        if (owner)
            (owner->*Member)(argument);
    };
}
