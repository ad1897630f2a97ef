/*
 * Checks that start-up enters the notification class in the class registry, and that a dictionary
 * created through that class reports its name and keeps its contents.
 */
#include "collections/TNotification.h"

#include "base/StringUtilities.h"
#include "platform/cf/CFRef.h"

#include <gtest/gtest.h>

namespace {

TEST(TNotification, StartUpRegistersTheClassUnderItsName)
{
    TResponderUnitInitialize();
    // The second run must leave the registry entry pointing at the same class object.
    TResponderUnitInitialize();
    ASSERT_NE(RegisteredClasses(), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(RegisteredClasses(), CFStr("TNotification")), TNotification::Class());
    EXPECT_EQ(TNotification::Class()->ClassParent(), TDictionary::Class());

    CFRef<CFMutableDictionaryRef> info(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(info.get(), CFStr("name"), CFStr("value"));
    // The class argument decides the reported class name; the static type stays TDictionary.
    TDictionary* notification = TDictionary::Create(info.get(), TNotification::Class());
    EXPECT_EQ(notification->ClassName().str(), "TNotification");
    EXPECT_EQ(notification->GetStringValue("name").str(), "value");
    notification->Release();
}

} // namespace
