#pragma once
// A scratch application bundle for the controller and the window: the real interface file
// and read-me, and an install script chosen by the test. The request check sees one base
// installation, kBaseVersion, and no other, whatever the machine has installed.

#include "app/JobTimings.h"
#include "app/TAppController.h"
#include "app/TInstallProcess.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileSystem.h"
#include "process/ProcessUtils.h"
#include "tests/support/DisableCoreFiles.h"
#include "tests/support/MainLoopTesting.h"
#include "tests/support/MakeTempDir.h"
#include "tests/support/OpenFdCount.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>

inline constexpr char kBaseVersion[] = "2.4.0";
inline constexpr char kPassword[] = "pa$$ \"w0rd\"";

class TempBundle {
public:
    TempBundle()
    {
        m_dir = MakeTempDir("kiln-app");
        // Readable by others, so a test child that gives up root can still use it.
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
        m_resources = m_dir + "/X.app/Contents/Resources";
        std::filesystem::create_directories(m_resources);
        std::filesystem::create_directories(m_dir + "/X.app/Contents/MacOS");
        for (const char* name : { "MainWindow.ui", "readme.rtf", "readme.de.rtf" })
            std::filesystem::copy_file(
                std::string(KILN_RESOURCES_DIR) + "/" + name, m_resources + "/" + name);
        // As a source directory, it has what Copy headers copies.
        std::filesystem::create_directories(m_dir + "/headers");
        files::SetMainBundlePathForTesting(m_dir + "/X.app");
        // The host's own file system is never asked: under the prefix only kBaseVersion
        // exists, elsewhere only what lies in this scratch folder.
        SetInstallPathExistsFunction([dir = m_dir](const std::string& path) {
            if (path.starts_with(kBaseInstallationPrefix))
                return path == std::string(kBaseInstallationPrefix) + kBaseVersion;
            return (path == dir || path.starts_with(dir + "/")) && files::FileExistsAtPath(path);
        });
        SetInstalledBaseVersionsFunction([] { return std::vector<std::string> { kBaseVersion }; });
        SetBaseInstallationsFunction([] { return std::vector<BaseInstallation>(); });
        // The jobs' timing records stay in the scratch folder, out of the user's cache.
        SetJobTimingsFolder(m_dir + "/timings");
        DisableCoreFiles();
    }
    ~TempBundle()
    {
        SetJobTimingsFolder({});
        SetInstalledBaseVersionsFunction({});
        SetBaseInstallationsFunction({});
        SetInstallPathExistsFunction({});
        files::SetMainBundlePathForTesting({});
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    TempBundle(const TempBundle&) = delete;
    TempBundle& operator=(const TempBundle&) = delete;

    void setScript(const std::string& php) { write(m_resources + "/install.php", php); }
    // The real install script: its entry, its rooms and the helper.
    void setScriptFrom(const std::string& resources)
    {
        namespace fs = std::filesystem;
        fs::copy_file(
            resources + "/install.php", m_resources + "/install.php", fs::copy_options::overwrite_existing);
        fs::copy_file(resources + "/kiln-helper.php", m_resources + "/kiln-helper.php",
            fs::copy_options::overwrite_existing);
        fs::copy(resources + "/install", m_resources + "/install",
            fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    void removeScript() { std::filesystem::remove(m_resources + "/install.php"); }
    std::string scriptPath() const { return m_resources + "/install.php"; }
    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    std::string m_dir;
    std::string m_resources;
};

// A script that waits for a file the test makes, so a job is seen running without relying
// on how fast the machine is.
inline std::string WaitForFilePhp(const std::string& file)
{
    return "for ($i = 0; $i < 3000 && !file_exists('" + file + "'); $i++) usleep(10000);\n";
}

// Every child of this process has been reaped.
inline bool NoChildrenLeft()
{
    if (!IterateUntil([] { return ProcessReaperPending() == 0; }, std::chrono::seconds(10)))
        return false;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
