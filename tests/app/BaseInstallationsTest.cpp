// The Free Pascal installations found under injected roots: what counts as one where, the
// order they are offered in, and how each is named.

#include "app/BaseInstallations.h"
#include "app/TargetTable.h"
#include "tests/support/MakeTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Kind = BaseInstallation::Kind;

class BaseInstallationsTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeTempDir("kiln-bases");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    // A version folder, with a compiler in it when `compiler` is given.
    void version(const std::string& root, const std::string& name, const std::string& compiler = "")
    {
        fs::create_directories(m_dir + root + name);
        if (!compiler.empty())
            std::ofstream(m_dir + root + name + "/" + compiler) << "#!";
    }
    std::string m_dir;
};

std::vector<std::string> Listed(const std::vector<BaseInstallation>& found, const std::string& dir)
{
    std::vector<std::string> lines;
    for (const BaseInstallation& base : found) {
        std::string path = base.path.starts_with(dir) ? base.path.substr(dir.size()) : "?" + base.path;
        lines.push_back(base.version + " " + path + " " + std::to_string(int(base.kind)));
    }
    return lines;
}

TEST_F(BaseInstallationsTest, EachPlaceCountsWhatIsInstalledThereNewestFirst)
{
    // The local prefix counts every folder, as the request check does.
    version("/local/", "3.0.4");
    version("/local/", "3.2.2", "ppcx64");
    // Debian's: a folder with a compiler; its tools' folders and the "default" link are none.
    version("/debian/", "3.2.2", "ppcx64");
    version("/debian/", "lexyacc");
    fs::create_directory_symlink(m_dir + "/debian/3.2.2", m_dir + "/debian/default");
    version("/debian/", "3.0.4", "samplecfg");
    version("/upstream/", "3.2.0", "ppc386");
    // A user's own, beside a bin folder on PATH; a folder of another name, a relative entry
    // and the system's own prefixes add nothing of their own.
    version("/home/fpc/lib/fpc/", "3.3.1", "ppcx64");
    version("/home/tools/lib/fpc/", "9.9", "ppcx64");
    version("/home/fpc/lib/fpc/", "3.2.2", "ppcppc");
    std::ofstream(m_dir + "/local/10.0") << "not a folder";
    // A name that is not UTF-8 has no text to be offered as.
    version("/upstream/", "3.2.\xff", "ppcx64");

    BaseRoots roots { m_dir + "/local/", m_dir + "/upstream/", m_dir + "/debian/",
        { "/usr/bin", m_dir + "/home/fpc/bin/", m_dir + "/home/tools/sbin", "home/fpc/bin", "",
            m_dir + "/home/fpc/bin" } };
    EXPECT_EQ(Listed(FindBaseInstallations(roots), m_dir),
        (std::vector<std::string> {
            "3.3.1 /home/fpc/lib/fpc/3.3.1 3",
            "3.2.2 /local/3.2.2 0",
            "3.2.2 /debian/3.2.2 1",
            "3.2.2 /home/fpc/lib/fpc/3.2.2 3",
            "3.2.0 /upstream/3.2.0 2",
            "3.0.4 /local/3.0.4 0",
        }));

    // Missing roots and empty ones find nothing, and say nothing.
    EXPECT_TRUE(FindBaseInstallations({ m_dir + "/none/", "", "", { "/nowhere/bin" } }).empty());
}

TEST(BaseInstallations, VersionsCompareByTheirNumbers)
{
    const std::pair<const char*, const char*> newer[] = {
        { "3.2.2", "3.2.0" },
        { "10.0", "9.9" },
        { "3.2.10", "3.2.9" },
        { "3.2.2", "3.2" },
        { "3.3.1-rc1", "3.3.1" },
        { "3.2.02", "3.2.1" },
        { "b", "a" },
    };
    for (const auto& [a, b] : newer) {
        EXPECT_TRUE(IsNewerVersion(a, b)) << a << " over " << b;
        EXPECT_FALSE(IsNewerVersion(b, a)) << b << " over " << a;
    }
    EXPECT_FALSE(IsNewerVersion("3.2.2", "3.2.2"));
}

TEST(BaseInstallations, EachIsDescribedByWhereItLives)
{
    const std::pair<BaseInstallation, std::string> cases[] = {
        { { "3.2.2", "/usr/local/lib/fpc/3.2.2", Kind::Local }, "/usr/local/lib/fpc/3.2.2" },
        { { "3.2.2", "/usr/lib/x86_64-linux-gnu/fpc/3.2.2", Kind::Debian },
            "Debian's package, /usr/lib/x86_64-linux-gnu/fpc/3.2.2" },
        { { "3.2.0", "/usr/lib/fpc/3.2.0", Kind::Upstream }, "upstream's installation, /usr/lib/fpc/3.2.0" },
        { { "3.3.1", "/home/u/fpc/lib/fpc/3.3.1", Kind::Own }, "your own, /home/u/fpc/lib/fpc/3.3.1" },
    };
    for (const auto& [base, text] : cases)
        EXPECT_EQ(DescribeBaseInstallation(base), text);
}

// A local base names the targets whose units it holds, in the table's order; the host's
// own units and folders of no target are not targets.
TEST_F(BaseInstallationsTest, ALocalBaseNamesTheTargetsItHolds)
{
    SetTargetTableForTesting("powerpc-linux\tPowerPC Linux\tppcppc\t\n"
                             "aarch64-linux\tAArch64 Linux\tppca64\t\n"
                             "x86_64-win64\t64-bit Windows\t\t\n");
    const std::string base = m_dir + "/3.2.2";
    EXPECT_EQ(DescribeLocalBase(base), base);
    for (const char* units : { "x86_64-linux", "x86_64-win64", "powerpc-linux", "mystery" })
        fs::create_directories(base + "/units/" + units);
    std::ofstream(base + "/units/aarch64-linux") << "a file, not a folder of units";
    EXPECT_EQ(DescribeLocalBase(base), base + ", with PowerPC Linux, 64-bit Windows");
    EXPECT_EQ(DescribeBaseInstallation({ "3.2.2", base, Kind::Local }),
        base + ", with PowerPC Linux, 64-bit Windows");
    SetTargetTableForTesting(std::nullopt);
}

// The machine's roots: the fixed places, PATH's folders as listed, and Debian's multiarch
// folder of this machine's own triplet.
TEST(BaseInstallations, TheMachinesRootsComeFromPathAndTheTriplet)
{
    const char* saved = std::getenv("PATH");
    std::string path = saved ? saved : "";
    ::setenv("PATH", "/a/bin::/b/bin/", 1);
    BaseRoots roots = MachineBaseRoots();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(roots.local, "/usr/local/lib/fpc/");
    EXPECT_EQ(roots.upstream, "/usr/lib/fpc/");
    EXPECT_EQ(roots.pathFolders, (std::vector<std::string> { "/a/bin", "", "/b/bin/" }));
    EXPECT_TRUE(roots.debian.starts_with("/usr/lib/") && roots.debian.ends_with("/fpc/")
        && roots.debian.find("-linux-") != std::string::npos)
        << roots.debian;
}

} // namespace
