#pragma once
// What a toolkit provides to run the application: make the controls of an interface file
// and run the main loop (the default GLib main context) until told to stop.

#include "platform/ui/InterfaceFile.h"
#include "platform/ui/Nib.h"

#include <memory>
#include <string>

namespace ui {

class Backend {
public:
    Backend() = default;
    virtual ~Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // nullptr with `error` set when the file's objects cannot be made.
    virtual std::unique_ptr<Nib> loadNib(InterfaceFile file, std::string& error) = 0;
    // Shows the nib's window (where there is a screen) and runs the loop until the window
    // is closed or quit() is called. A quit() that came before run() makes run() return at once.
    virtual void run(Nib& nib) = 0;
    virtual void quit() = 0;
};

} // namespace ui
