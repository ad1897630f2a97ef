/*
 * Checks the path from a control's action to a method of a TRecorder. RegisterAction points the
 * control at the shared DispatchCenter and stores the target in DispatchTable under the action
 * name, so the receiver is found by name when the action is sent. The table is global and retains
 * its targets; the tests therefore register a null target before they release their own reference.
 * Warnings go to standard output, which is captured around the call that should print one.
 */
#include "bridges/TEventDispatch.h"

#include "DispatchFixtures.h"
#include "platform/ui/ControlsHeadless.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace TEventDispatchUnit;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class TEventDispatchTest : public testing::Test {
protected:
    // The dispatch table and center have to exist before an action can be registered.
    void SetUp() override { TEventDispatchUnitInitialize(); }
};

TEST_F(TEventDispatchTest, LastTargetOfANameWinsForEveryControlAndTheFirstIsReleased)
{
    TRecorder* first = TRecorder::New();
    TRecorder* second = TRecorder::New();
    first->RegisterMethod("Pressed:", TRecorder::Pressed);
    second->RegisterMethod("Pressed:", TRecorder::Pressed);
    TestControl a, b;

    TEventDispatch::RegisterAction(&a, "Pressed:", first);
    // One reference comes from New and one from the table. The next registration under the same
    // name gives the table's reference back.
    EXPECT_EQ(first->GetRetainCount(), 2);
    TEventDispatch::RegisterAction(&b, "Pressed:", second);
    EXPECT_EQ(first->GetRetainCount(), 1);
    EXPECT_EQ(second->GetRetainCount(), 2);

    // The trailing colon stays: it is the selector, the table key and the method name.
    EXPECT_EQ(a.target(), DispatchCenter);
    EXPECT_EQ(a.action(), sel_registerName("Pressed:"));
    EXPECT_STREQ(sel_getName(b.action()), "Pressed:");
    EXPECT_EQ(DispatchTable->GetValue("Pressed:"), second);
    EXPECT_EQ(DispatchTable->GetValue("Pressed"), nullptr);

    // Control a was registered with the first recorder, but both controls share the name and so
    // reach the second.
    EXPECT_TRUE(a.sendAction());
    EXPECT_TRUE(b.sendAction());
    EXPECT_TRUE(first->senders.empty());
    EXPECT_EQ(second->senders, (std::vector<ObjcObject*> { &a, &b }));

    // Registering no target releases the last one; the action then finds nothing.
    TEventDispatch::RegisterAction(&a, "Pressed:", nullptr);
    EXPECT_EQ(second->GetRetainCount(), 1);
    CaptureStdout();
    // The null target was registered through a, yet b loses its receiver as well, because the
    // entry belongs to the name.
    b.sendAction();
    EXPECT_EQ(GetCapturedStdout(), "Warning: the action Pressed: could not be found.\n");
    first->Release();
    second->Release();
}

TEST_F(TEventDispatchTest, EveryRegistrationInstallsTheDispatchMethodOnTheClass)
{
    TRecorder* target = TRecorder::New();
    TestControl control;
    // The class keeps its methods for the whole process: an action of its own for each run
    // of this test (--gtest_repeat), which the class does not answer yet.
    static int s_runs = 0;
    std::string action = "Install" + std::to_string(++s_runs) + ":";
    SEL selector = sel_registerName(action);
    // Checked first, since a method already on the class would let the later checks pass without
    // this registration.
    EXPECT_FALSE(DispatchCenter->respondsToSelector(selector));

    TEventDispatch::RegisterAction(&control, Str255(action), target);
    Class cls = objc_getClass("TEventDispatch");
    EXPECT_EQ(DispatchCenter->objcClass(), cls);
    EXPECT_EQ(class_getMethodImplementation(cls, selector), &DispatchWaitingMessages);
    EXPECT_STREQ(class_getMethodTypeEncoding(cls, selector), kDispatchMethodTypes);

    // A target without the method gets InvokeMethod's warning.
    CaptureStdout();
    // The action counts as sent because DispatchCenter answers it; that the target lacks the
    // method shows only in the warning.
    EXPECT_TRUE(control.sendAction());
    EXPECT_EQ(GetCapturedStdout(), "Warning: the method " + action + " could not be found in TRecorder.\n");

    TEventDispatch::RegisterAction(&control, Str255(action), nullptr);
    target->Release();
}

TEST_F(TEventDispatchTest, NilControlIsReportedAndRegistersNothing)
{
    TRecorder* kept = TRecorder::New();
    TestControl control;
    TEventDispatch::RegisterAction(&control, "Keep:", kept);

    TRecorder* other = TRecorder::New();
    CaptureStdout();
    // A null control leaves the table alone: the old target stays and the new one gains no
    // reference.
    TEventDispatch::RegisterAction(nullptr, "Keep:", other);
    EXPECT_EQ(GetCapturedStdout(), "Warning: control for action Keep: was not found.\n");
    EXPECT_EQ(DispatchTable->GetValue("Keep:"), kept);
    EXPECT_EQ(other->GetRetainCount(), 1);
    EXPECT_EQ(kept->GetRetainCount(), 2);

    TEventDispatch::RegisterAction(&control, "Keep:", nullptr);
    kept->Release();
    other->Release();
}

TEST_F(TEventDispatchTest, ControlsWithOtherNamesKeepTheirOwnTargets)
{
    TRecorder* left = TRecorder::New();
    TRecorder* right = TRecorder::New();
    left->RegisterMethod("Left:", TRecorder::Pressed);
    right->RegisterMethod("Right:", TRecorder::Pressed);
    TestControl l, r;
    TEventDispatch::RegisterAction(&l, "Left:", left);
    TEventDispatch::RegisterAction(&r, "Right:", right);
    // Re-registering a name adds the method again; earlier controls are unaffected.
    TEventDispatch::RegisterAction(&l, "Left:", left);
    // Still 2 and not 3: replacing a target with itself keeps the count balanced.
    EXPECT_EQ(left->GetRetainCount(), 2);

    // Sent in the reverse of the registration order, to show that the name alone picks the
    // receiver.
    r.sendAction();
    l.sendAction();
    EXPECT_EQ(left->senders, (std::vector<ObjcObject*> { &l }));
    EXPECT_EQ(right->senders, (std::vector<ObjcObject*> { &r }));

    TEventDispatch::RegisterAction(&l, "Left:", nullptr);
    TEventDispatch::RegisterAction(&r, "Right:", nullptr);
    left->Release();
    right->Release();
}

TEST_F(TEventDispatchTest, AHeadlessButtonClickReachesTheTarget)
{
    ui::ObjectDescription description;
    description.className = "GtkButton";
    description.id = "installButton";
    ui::HeadlessWindowHooks noHooks;
    // The unique_ptr owns the button; the pointer cast from it is borrowed and must not outlive
    // it.
    std::unique_ptr<ObjcObject> object = ui::makeHeadlessObject(description, noHooks);
    auto* button = dynamic_cast<ui::Button*>(object.get());
    ASSERT_NE(button, nullptr);

    TRecorder* target = TRecorder::New();
    target->RegisterMethod("Clicked:", TRecorder::Pressed);
    TEventDispatch::RegisterAction(button, "Clicked:", target);
    // Starts one step earlier than the sendAction calls above, with the click itself.
    button->performClick();
    EXPECT_EQ(target->senders, (std::vector<ObjcObject*> { button }));

    TEventDispatch::RegisterAction(button, "Clicked:", nullptr);
    target->Release();
}

} // namespace
