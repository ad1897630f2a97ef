/*
 * Starts and finishes the program's modules from one constant table. StartModules walks it
 * forwards and FinishModules backwards, so a module is finalised before those that were started
 * ahead of it. Both skip null function pointers and accept another table in place of the default.
 */
#include "bridges/ModuleStartup.h"

#include "base/CarbonCommon.h"
#include "base/ToolboxAll.h"
#include "bridges/HICustomButtons.h"
#include "bridges/TEventDispatch.h"
#include "collections/TArchiver.h"
#include "collections/TNotification.h"
#include "process/ProcessUtils.h"

#include <ranges>

namespace {

// The collections start as one unit: the archiver installs the base object's archive
// operations, then TNotification is registered with the class registry.
void StartCollections()
{
    TArchiverUnitInitialize();
    TResponderUnitInitialize();
}

// Position decides start order, so a new module belongs after those it depends on.
constexpr ModuleEntry kModules[] = {
    { "ToolboxAll", ToolboxAllInitialize, nullptr },
    { "CarbonCommon", CarbonCommonInitialize, nullptr },
    { "HICustomButtons", HICustomButtonsInitialization, nullptr },
    { "TResponderUnit", StartCollections, nullptr },
    { "TEventDispatchUnit", TEventDispatchUnitInitialize, nullptr },
    { "ProcessUtils", InitializeProcessUtils, FinalizeProcessUtils },
};

} // namespace

std::span<const ModuleEntry> StartupModules()
{
    // The table has static storage, so the span stays valid after the return.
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
