#pragma once
// The modules' initialisations, run in one fixed order before anything else, and their
// finalisations in the reverse order at the end. The order is a table, not the order in
// which the linker happens to run static initialisers.

#include <span>

struct ModuleEntry {
    const char* name;
    void (*initialize)();
    void (*finalize)(); // nil for modules with nothing to undo
};

// ToolboxAll, CarbonCommon, HICustomButtons, TResponderUnit, TEventDispatchUnit,
// ProcessUtils.
std::span<const ModuleEntry> StartupModules();

// Each initialisation in table order; each finalisation in reverse table order.
void StartModules(std::span<const ModuleEntry> modules = StartupModules());
void FinishModules(std::span<const ModuleEntry> modules = StartupModules());
