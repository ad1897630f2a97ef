#pragma once
// Start of the application: load the interface file, make the controller, connect its
// outlets by id, point every signal the file names at the controller (as the control's
// target and action), wake the controller and run the loop. Returns when the loop ends,
// so the caller can run its own finalisation.

#include "platform/ui/Backend.h"
#include "platform/ui/Controller.h"

#include <functional>
#include <memory>
#include <string>

namespace ui {

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;
// Called after awakeFromNib, before the loop runs (e.g. a terminal front end pressing Install).
using LaunchHook = std::function<void(Controller&, Nib&)>;

// Every outlet connected and every action wired; false with `error` naming the id otherwise.
bool connectNib(Nib& nib, Controller& controller, std::string& error);

// 0 when the loop ran and ended; 1 when the interface could not be loaded or connected
// (the reason is printed on standard error).
int NSApplicationMain(Backend& backend, const std::string& interfacePath,
    const ControllerFactory& makeController, const LaunchHook& didFinishLaunching = {});

} // namespace ui
