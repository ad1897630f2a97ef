/*
 * Runs the start and finish sequence over a small table of stub modules, then checks the real
 * module list and starts it. The stubs append to a shared list, which makes the order of their
 * calls visible. The class registry and dispatch tables that the real start creates are global and
 * outlive the test.
 */
#include "bridges/ModuleStartup.h"

#include "bridges/TEventDispatch.h"
#include "platform/cf/CFDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> s_calls;

// Each number gives a separate function, so the function pointers in a module table can be told
// apart in the log.
template <int N> void Initialize()
{
    s_calls.push_back("init " + std::to_string(N));
}
template <int N> void Finalize()
{
    s_calls.push_back("fini " + std::to_string(N));
}

TEST(ModuleStartup, InitialisesInTableOrderAndFinalisesInReverse)
{
    // The second module has no finaliser and is passed over on the way back, hence no "fini 2" in
    // the expected list.
    const ModuleEntry modules[] = {
        { "one", Initialize<1>, Finalize<1> },
        { "two", Initialize<2>, nullptr },
        { "three", Initialize<3>, Finalize<3> },
    };
    // The list is global, so a repeated run would otherwise still hold the earlier calls.
    s_calls.clear();
    StartModules(modules);
    FinishModules(modules);
    EXPECT_EQ(s_calls, (std::vector<std::string> { "init 1", "init 2", "init 3", "fini 3", "fini 1" }));
}

TEST(ModuleStartup, TheModulesComeInTheirFixedOrder)
{
    std::vector<std::string> names;
    for (const ModuleEntry& module : StartupModules())
        names.push_back(module.name);
    EXPECT_EQ(names,
        (std::vector<std::string> { "ToolboxAll", "CarbonCommon", "HICustomButtons", "TResponderUnit",
            "TEventDispatchUnit", "ProcessUtils" }));
}

TEST(ModuleStartup, StartingRegistersTheClassAndMakesTheActionTable)
{
    // Nothing in this process started the modules, unless an earlier run of this test did
    // (--gtest_repeat); the tables it made then are kept.
    TDictionary* earlier = TEventDispatchUnit::DispatchTable;
    StartModules();
    ASSERT_NE(RegisteredClasses(), nullptr);
    EXPECT_TRUE(CFDictionaryContainsKey(RegisteredClasses(), CFStringMakeConstantString("TNotification")));
    ASSERT_NE(TEventDispatchUnit::DispatchTable, nullptr);
    ASSERT_NE(TEventDispatchUnit::DispatchCenter, nullptr);
    if (earlier) {
        EXPECT_EQ(TEventDispatchUnit::DispatchTable, earlier);
    }

    // A second start leaves the tables as they are.
    TDictionary* table = TEventDispatchUnit::DispatchTable;
    StartModules();
    EXPECT_EQ(TEventDispatchUnit::DispatchTable, table);
    FinishModules();
}

} // namespace
