#include "app/JobEndingBackend.h"

#include "app/TAppController.h"
#include "process/ProcessUtils.h"
#include "process/TProcessUtils.h"

#include <glib.h>

#include <chrono>

namespace {

// Terminated children are reaped from the main loop; waiting for that here means none
// outlives the program, even one that ignores the first signals.
void WaitForReaper()
{
    auto deadline
        = std::chrono::steady_clock::now() + std::chrono::duration<double>(kProcessKillGraceSeconds + 3.0);
    while (ProcessReaperPending() > 0 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
}

class JobEndingBackend final : public ui::Backend {
public:
    JobEndingBackend(ui::Backend& inner, TAppController* const& controller)
        : m_inner(inner)
        , m_controller(controller)
    {
    }

    std::unique_ptr<ui::Nib> loadNib(ui::InterfaceFile file, std::string& error) override
    {
        return m_inner.loadNib(std::move(file), error);
    }
    void run(ui::Nib& nib) override
    {
        m_inner.run(nib);
        if (m_controller && m_controller->process) {
            m_controller->process->Terminate();
            // A job whose launch failed waits in the auto-release table instead.
            if (m_controller->process)
                DumpAutoreleaseTable();
        }
        WaitForReaper();
    }
    void quit() override { m_inner.quit(); }

private:
    ui::Backend& m_inner;
    TAppController* const& m_controller;
};

} // namespace

int RunInstallerInterface(ui::Backend& backend, const std::string& interfacePath, TAppController*& controller,
    const ui::LaunchHook& didFinishLaunching)
{
    JobEndingBackend ending(backend, controller);
    int result = ui::NSApplicationMain(
        ending, interfacePath,
        [&] {
            auto made = std::make_unique<TAppController>();
            controller = made.get();
            return made;
        },
        didFinishLaunching);
    controller = nullptr; // gone with the interface
    return result;
}
