#pragma once
// Runs the program's interface with its controller, on another backend's loop. When that
// loop returns while a job still exists (the window was closed mid-install), the job is
// ended while the window's controls still exist: the interface is torn down right after,
// and the job's end touches those controls. Then it waits until every terminated child has
// been reaped.

#include "platform/ui/ApplicationMain.h"
#include "platform/ui/Backend.h"

#include <string>

class TAppController;

// NSApplicationMain with a TAppController as the controller, which `controller` points to
// while the interface exists (null after). `backend`'s quit() ends the run.
int RunInstallerInterface(ui::Backend& backend, const std::string& interfacePath, TAppController*& controller,
    const ui::LaunchHook& didFinishLaunching = {});
