/*
 * Runs one table of paths through FileExistsAtPath and RegularFileExistsAtPath, using real files,
 * a FIFO and links in a temporary directory. Both judge a link by its target, so a dangling link
 * counts as missing.
 */
#include "platform/files/FileSystem.h"

#include "tests/support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

TEST(FileSystem, ExistenceFollowsLinks)
{
    TempDir dir;
    std::string file = dir.write("file");
    std::string folder = dir.mkdir("folder");
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string to_file = dir.path() + "/to-file", to_folder = dir.path() + "/to-folder",
                dangling = dir.path() + "/dangling";
    ASSERT_EQ(::symlink(file.c_str(), to_file.c_str()), 0);
    ASSERT_EQ(::symlink(folder.c_str(), to_folder.c_str()), 0);
    ASSERT_EQ(::symlink((dir.path() + "/gone").c_str(), dangling.c_str()), 0);

    struct Case {
        std::string path;
        bool exists, regular;
    };
    // The last path needs the explicit length 5 to keep its NUL byte; a check that stopped at the
    // NUL would see only the existing file and answer true.
    const Case cases[] = {
        { file, true, true },
        { folder, true, false },
        { folder + "/", true, false },
        { fifo, true, false },
        { to_file, true, true },
        { to_folder, true, false },
        { dangling, false, false },
        { dir.path() + "/missing", false, false },
        { file + "/below-a-file", false, false },
        { "", false, false },
        { file + std::string("\0tail", 5), false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(files::FileExistsAtPath(c.path), c.exists);
        EXPECT_EQ(files::RegularFileExistsAtPath(c.path), c.regular);
    }
}
