/*
 * Checks the selector table, the class registry and message sending. A test registers a class,
 * adds Receiver's member functions to it as methods, sends messages and reads from the receiver
 * which method ran and with what argument. Registered classes and selectors are shared by the
 * whole process, so each test uses names of its own.
 */
#include "platform/objc/Runtime.h"
#include "platform/objc/ObjcObject.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records calls instead of acting on them. The inherited constructors allow a receiver with a
// given class or with none.
struct Receiver : ObjcObject {
    using ObjcObject::ObjcObject;
    std::vector<std::string> calls;
    std::vector<ObjcObject*> arguments;

    void first(ObjcObject* argument)
    {
        calls.push_back("first");
        arguments.push_back(argument);
    }
    void second(ObjcObject* argument)
    {
        calls.push_back("second");
        arguments.push_back(argument);
    }
};

TEST(ObjcSelector, SameNameGivesSameSelectorAndItsNameBack)
{
    SEL a = sel_registerName("Install:");
    // This name is built at run time, so equal selectors show that the text is compared and not
    // the address of a literal.
    SEL b = sel_registerName(std::string("Install") + ":");
    EXPECT_EQ(a, b);
    EXPECT_STREQ(sel_getName(a), "Install:");
    // Names differ by case or by the trailing colon of a one-argument action.
    EXPECT_NE(a, sel_registerName("install:"));
    EXPECT_NE(a, sel_registerName("Install"));
    // A null selector gives an empty string, not a null pointer.
    EXPECT_STREQ(sel_getName(nullptr), "");
}

TEST(ObjcSelector, RegistrationFromManyThreadsAgrees)
{
    constexpr int kThreads = 8;
    // Each thread writes only its own set, so the sets need no lock; the selector table is the
    // only thing shared.
    std::vector<std::set<SEL>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < 500; ++i)
                seen[t].insert(sel_registerName("threaded" + std::to_string(i)));
        });
    }
    for (auto& thread : threads)
        thread.join();
    // The threads register the same 500 names at the same time and must all get the same
    // selectors.
    for (int t = 1; t < kThreads; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen[0].size(), 500u);
    EXPECT_EQ(seen[0].count(sel_registerName("threaded42")), 1u);
}

TEST(ObjcClass, LookedUpByName)
{
    Class cls = objc_registerClass("RuntimeTestLookup");
    EXPECT_EQ(objc_getClass("RuntimeTestLookup"), cls);
    // Registering a known name gives back the existing class.
    EXPECT_EQ(objc_registerClass("RuntimeTestLookup"), cls);
    EXPECT_STREQ(class_getName(cls), "RuntimeTestLookup");
    EXPECT_EQ(objc_getClass("RuntimeTestNeverRegistered"), nullptr);
}

TEST(ObjcMethod, AddedMethodIsAnsweredWithTheArgumentAndReplacedByAddingAgain)
{
    // Classes live for the whole process: a class of its own for each run of this test
    // (under --gtest_repeat) starts without the methods an earlier run added.
    static int s_runs = 0;
    Class cls = objc_registerClass("RuntimeTestAdd" + std::to_string(++s_runs));
    SEL sel = sel_registerName("act:");
    Receiver receiver(cls);
    Receiver argument;

    EXPECT_FALSE(receiver.respondsToSelector(sel));
    // The result tells whether a method was found and called.
    EXPECT_FALSE(objc_msgSend(&receiver, sel, &argument));
    EXPECT_TRUE(receiver.calls.empty());

    ASSERT_TRUE(class_addMethod(cls, sel, objc_method<&Receiver::first>(), "v@:@"));
    EXPECT_TRUE(objc_msgSend(&receiver, sel, &argument));
    // Adding under the same selector replaces both the function and its type encoding, as the last
    // check of this test shows.
    ASSERT_TRUE(class_addMethod(cls, sel, objc_method<&Receiver::second>(), "B@:@"));
    EXPECT_TRUE(objc_msgSend(&receiver, sel, nullptr));

    EXPECT_EQ(receiver.calls, (std::vector<std::string> { "first", "second" }));
    // A null argument is delivered like any other; only a null receiver or selector stops a
    // message.
    EXPECT_EQ(receiver.arguments, (std::vector<ObjcObject*> { &argument, nullptr }));
    EXPECT_STREQ(class_getMethodTypeEncoding(cls, sel), "B@:@");
}

TEST(ObjcMethod, SubclassInheritsAndOtherClassesDoNot)
{
    Class base = objc_registerClass("RuntimeTestBase");
    Class derived = objc_registerClass("RuntimeTestDerived", base);
    Class other = objc_registerClass("RuntimeTestOther");
    SEL sel = sel_registerName("inherited:");
    // The method goes to the base after the subclass was registered, and the subclass still
    // answers it.
    class_addMethod(base, sel, objc_method<&Receiver::first>(), "v@:@");

    Receiver d(derived), o(other);
    EXPECT_EQ(class_getSuperclass(derived), base);
    EXPECT_TRUE(objc_msgSend(&d, sel, nullptr));
    EXPECT_FALSE(objc_msgSend(&o, sel, nullptr));
    EXPECT_EQ(d.calls.size(), 1u);
    EXPECT_TRUE(o.calls.empty());
}

TEST(ObjcMethod, SendToNothingAndBadAdditionsAreRefused)
{
    Class cls = objc_registerClass("RuntimeTestRefuse");
    SEL sel = sel_registerName("refused:");
    EXPECT_FALSE(objc_msgSend(nullptr, sel, nullptr));
    Receiver receiver(cls);
    EXPECT_FALSE(objc_msgSend(&receiver, nullptr, nullptr));
    EXPECT_FALSE(class_addMethod(nullptr, sel, objc_method<&Receiver::first>(), ""));
    EXPECT_FALSE(class_addMethod(cls, nullptr, objc_method<&Receiver::first>(), ""));
    EXPECT_FALSE(class_addMethod(cls, sel, nullptr, ""));
    // None of the refused additions may leave an entry behind.
    EXPECT_EQ(class_getMethodImplementation(cls, sel), nullptr);
    // Objects made without a class answer nothing but still have a class.
    Receiver plain;
    EXPECT_EQ(plain.objcClass(), ObjcObject::rootClass());
    EXPECT_FALSE(objc_msgSend(&plain, sel, nullptr));
}

} // namespace
