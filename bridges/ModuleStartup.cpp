#include "bridges/ModuleStartup.h"

#include "bridges/CarbonCommon.h"
#include "bridges/HICustomButtons.h"
#include "bridges/TEventDispatch.h"
#include "bridges/ToolboxAll.h"
#include "collections/TNotification.h"
#include "process/ProcessUtils.h"

#include <ranges>

namespace {

constexpr ModuleEntry kModules[] = {
    { "ToolboxAll", ToolboxAllInitialize, nullptr },
    { "CarbonCommon", CarbonCommonInitialize, nullptr },
    { "HICustomButtons", HICustomButtonsInitialization, nullptr },
    { "TResponderUnit", TResponderUnitInitialize, nullptr },
    { "TEventDispatchUnit", TEventDispatchUnitInitialize, nullptr },
    { "ProcessUtils", InitializeProcessUtils, FinalizeProcessUtils },
};

} // namespace

std::span<const ModuleEntry> StartupModules()
{
    return kModules;
}

void StartModules(std::span<const ModuleEntry> modules)
{
    for (const ModuleEntry& module : modules) {
        if (module.initialize)
            module.initialize();
    }
}

void FinishModules(std::span<const ModuleEntry> modules)
{
    for (const ModuleEntry& module : std::views::reverse(modules)) {
        if (module.finalize)
            module.finalize();
    }
}
