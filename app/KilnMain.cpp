#include "app/KilnMain.h"

#include "app/JobEndingBackend.h"
#include "app/KilnOptions.h"
#include "app/NoWindowFrontEnd.h"
#include "app/SignalWatch.h"
#include "app/TAppController.h"
#include "app/TInstallProcess.h"
#include "app/TargetTable.h"
#include "app/Translation.h"
#include "base/ProcessPrivacy.h"
#include "bridges/ModuleStartup.h"
#include "platform/files/Bundle.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/GtkBackend.h"
#include "process/ProcessUtils.h"

#include <glib.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kStartupThreadStackSize = 4194304;
constexpr int kExitUsage = 2;

void* StartupThreadBody(void*)
{
    return nullptr;
}

bool RunStartupThread()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    bool made = pthread_attr_setstacksize(&attributes, kStartupThreadStackSize) == 0
        && pthread_create(&thread, &attributes, StartupThreadBody, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return made && pthread_join(thread, nullptr) == 0;
}

int RunWindow(const std::string& interfacePath, const KilnOptions& options)
{
    if (options.quiet)
        SetInstallEcho(InstallEcho::Off);
    std::string error;
    std::unique_ptr<ui::GtkBackend> gtk = ui::GtkBackend::create(error);
    if (!gtk) {
        std::fprintf(stderr, "kiln: %s\n", error.c_str());
        return 1;
    }
    // The bundle's own icon, for a program run from where it was built.
    gtk->addIconFolder(files::MainBundleResourcesPath() + "/icons");
    TAppController* controller = nullptr;
    // Ended from the terminal, the window closes as if the user closed it, so a running job
    // is cancelled and its child reaped instead of being left behind.
    SignalWatch signals({ SIGINT, SIGTERM, SIGHUP }, [&](int) { gtk->quit(); });
    return RunInstallerInterface(*gtk, interfacePath, controller);
}

void KeepStandardOutputUnwritable()
{
    int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (readOnly < 0)
        return;
    if (readOnly != STDOUT_FILENO) {
        ::dup2(readOnly, STDOUT_FILENO);
        ::close(readOnly);
    }
}

} // namespace

int KilnMain(int argc, char** argv)
{
    // Before anything can hold the password: in every front end, for the whole run.
    if (!MakeMemoryPrivate())
        std::fprintf(stderr, "kiln: %s\n",
            Tr("cannot keep this program's memory out of core files and from other processes"));
    g_set_prgname("kiln");
    InitTranslations(files::MainBundleResourcesPath() + "/locale");
    // Started with a standard descriptor closed, the next thing opened would land there:
    // a child's pipe, or the terminal our own messages would then be written into.
    bool outputClosed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
    EnsureStandardDescriptorsOpen();
    // A closed standard output still cannot be written: what is written there fails, and is
    // reported, as it would have without the stand-in.
    if (outputClosed)
        KeepStandardOutputUnwritable();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    Result<KilnOptions> parsed = ParseKilnOptions(arguments);
    if (!parsed) {
        std::fprintf(stderr, "kiln: %s\n%s\n", parsed.error().message().c_str(),
            Tr("Try 'kiln --help' for more information."));
        return kExitUsage;
    }
    const KilnOptions& options = *parsed;
    if (options.mode == KilnOptions::Mode::Help || options.mode == KilnOptions::Mode::Version
        || options.mode == KilnOptions::Mode::ListTargets) {
        std::string text = options.mode == KilnOptions::Mode::Help ? KilnUsage()
            : options.mode == KilnOptions::Mode::Version           ? KilnVersionText()
                                                                   : TargetListText(Targets());
        std::fputs(text.c_str(), stdout);
        return FinishStandardOutput(0);
    }

    StartModules();
    if (!RunStartupThread())
        std::fprintf(stderr, "kiln: %s\n", Tr("the start-up thread could not be run"));
    int result = 1;
    std::optional<std::string> interfacePath = files::PathForResource("MainWindow", "ui");
    if (!interfacePath)
        std::fprintf(stderr, "kiln: %s\n",
            Format(
                Tr("the interface file MainWindow.ui is missing from the application bundle (%s). Reinstall "
                   "Kiln."),
                files::MainBundleResourcesPath().c_str())
                .c_str());
    else if (options.mode == KilnOptions::Mode::NoWindow)
        result = RunNoWindow(options, *interfacePath);
    else
        result = RunWindow(*interfacePath, options);
    FinishModules();
    return result;
}
