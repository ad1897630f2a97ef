#pragma once
// Class references: one metaclass object per framework class, holding the class's name, its
// parent and a way to make a zero-filled instance of it. A class reference is a pointer to
// one of these; `TClassOf<T>` types it, so a `TClassOf<TArray>*` accepts TArray and every
// subclass of it and nothing else.
//
// Calling a constructor on a class reference allocates: `cls->Create()` makes a zero-filled
// instance of the class `cls` stands for and runs that instance's virtual `Create` on it;
// `cls->Allocate()` makes one with retain count 1 and does not initialise it. Calling a
// constructor on an existing object (`self->Create()`, a subclass's constructor calling
// its parent's) works on that object and allocates nothing.

#include "platform/pascal/PascalString.h"

#include <string_view>

class TObject;

class TClass {
public:
    using MakeInstance = TObject* (*)();

    constexpr TClass(const char* name, const TClass* parent, MakeInstance make)
        : m_name(name)
        , m_parent(parent)
        , m_make(make)
    {
    }
    TClass(const TClass&) = delete;
    TClass& operator=(const TClass&) = delete;

    Str255 ClassName() const { return Str255(m_name); }
    std::string_view Name() const { return m_name; }
    const TClass* ClassParent() const { return m_parent; }
    // Whether this class is `other` or descends from it.
    bool InheritsFrom(const TClass* other) const;

    // A zero-filled instance with retain count 0, not initialised: the raw material of
    // every constructor. Prefer Create and Allocate.
    TObject* NewInstance() const { return m_make(); }

    template <class T> static TObject* Make();

private:
    const char* m_name;
    const TClass* m_parent;
    MakeInstance m_make;
};

template <class T> class TClassOf;

template <class T> struct TClassParent {
    using type = TClassOf<typename T::Inherited>;
};
template <> struct TClassParent<TObject> {
    using type = TClass;
};

template <class T> class TClassOf : public TClassParent<T>::type {
public:
    constexpr TClassOf(const char* name, const TClass* parent, TClass::MakeInstance make)
        : TClassParent<T>::type(name, parent, make)
    {
    }

    // The virtual constructor, reached through T's Create slot.
    T* Create() const
    {
        T* object = static_cast<T*>(this->NewInstance());
        object->Create();
        return object;
    }
    // Retain count 1, not initialised.
    T* Allocate() const
    {
        T* object = static_cast<T*>(this->NewInstance());
        object->RetainCount = 1;
        return object;
    }
};

template <class T> TObject* TClass::Make()
{
    return new T();
}

// Declares a framework class: its parent (`Inherited`, for calling the parent's operations),
// its class reference `Class()` and the root's ClassType slot. Put it first in the class body.
#define KILN_CLASS(Self, Parent)                                                                             \
public:                                                                                                      \
    using Inherited = Parent;                                                                                \
    static const TClassOf<Self>* Class()                                                                     \
    {                                                                                                        \
        static const TClassOf<Self> s_class(#Self, Parent::Class(), &TClass::Make<Self>);                    \
        return &s_class;                                                                                     \
    }                                                                                                        \
    const TClassOf<TObject>* ClassType() const override                                                      \
    {                                                                                                        \
        return Class();                                                                                      \
    }                                                                                                        \
                                                                                                             \
private:
