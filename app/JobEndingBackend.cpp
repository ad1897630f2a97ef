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

} // namespace

void JobEndingBackend::run(ui::Nib& nib)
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
