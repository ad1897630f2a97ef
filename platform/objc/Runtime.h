#pragma once
// A small message-sending runtime: selectors interned by name, classes looked up by name,
// and methods attached to a class while the program runs. Only messages with one object
// argument exist, which is all that control actions and notifications need.

#include <string_view>

class ObjcObject;
class ObjcClass;
struct ObjcSelector;

using SEL = const ObjcSelector*;
using Class = ObjcClass*;
using IMP = void (*)(ObjcObject* self, SEL cmd, ObjcObject* argument);

// The same name always yields the same selector, from any thread. Selectors live until exit.
SEL sel_registerName(std::string_view name);
// The name the selector was registered with; "" for a null selector.
const char* sel_getName(SEL selector);

// The class registered under `name`, or nullptr.
Class objc_getClass(std::string_view name);
// Registers a class (or returns the one already registered under that name, whatever its
// superclass). Classes live until exit.
Class objc_registerClass(std::string_view name, Class superclass = nullptr);

// Makes instances of `cls` (and of its subclasses) answer `selector` with `imp`. Adding a
// selector the class already has replaces its implementation. Returns false for a null
// class, selector or implementation.
bool class_addMethod(Class cls, SEL selector, IMP imp, const char* types);
// The implementation a class (or its nearest superclass) has for `selector`, or nullptr.
IMP class_getMethodImplementation(Class cls, SEL selector);
// The type encoding recorded with the method, or nullptr.
const char* class_getMethodTypeEncoding(Class cls, SEL selector);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);

// Sends `selector` to `receiver` with one argument. Returns whether the receiver answered:
// false for a null receiver, a null selector, or a class without the method.
bool objc_msgSend(ObjcObject* receiver, SEL selector, ObjcObject* argument);
