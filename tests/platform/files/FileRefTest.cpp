/*
 * Checks the round trip from a path to an FSRef and back. FSGetPathRef must give the same ref for
 * different spellings of one regular file and a zero ref where there is none, while FSCopyPath
 * must return the canonical path, or nullopt once no regular file is there.
 */
#include "platform/files/FileRef.h"

#include "tests/support/TempDir.h"

#include <unistd.h>

TEST(FileRef, RefersToExistingRegularFilesOnly)
{
    TempDir dir;
    std::string file = dir.write("archive.plist");
    std::string link = dir.path() + "/link.plist";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // The temporary directory may itself be reached through a link, so results are compared with
    // the canonical path.
    std::string canonical = std::filesystem::canonical(file).string();

    FSRef ref = files::FSGetPathRef(file);
    ASSERT_FALSE(ref.IsZero());
    EXPECT_EQ(files::FSCopyPath(ref), canonical);
    EXPECT_EQ(files::FSGetPathRef(link), ref); // the file itself, not the link
    EXPECT_EQ(files::FSGetPathRef(dir.path() + "/./archive.plist"), ref);

    for (const std::string& nothing : { dir.path(), dir.path() + "/missing", std::string() })
        EXPECT_TRUE(files::FSGetPathRef(nothing).IsZero()) << nothing;
    EXPECT_EQ(files::FSCopyPath(FSRef {}), std::nullopt);
}

TEST(FileRef, RelativePathIsTakenFromTheWorkingDirectory)
{
    TempDir dir;
    dir.write("here.txt");
    char* before = ::getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    FSRef ref = files::FSGetPathRef("here.txt");
    // The ref is resolved only after the old directory is back, so it must not depend on the
    // working directory of that moment.
    ASSERT_EQ(::chdir(before), 0);
    std::free(before);
    EXPECT_EQ(files::FSCopyPath(ref), std::filesystem::canonical(dir.path() + "/here.txt").string());
}

TEST(FileRef, StopsResolvingWhenTheFileGoes)
{
    TempDir dir;
    std::string file = dir.write("a");
    FSRef ref = files::FSGetPathRef(file);
    ASSERT_TRUE(files::FSCopyPath(ref));
    std::filesystem::remove(file);
    EXPECT_EQ(files::FSCopyPath(ref), std::nullopt);
    std::filesystem::create_directory(file); // a directory in its place is no file either
    EXPECT_EQ(files::FSCopyPath(ref), std::nullopt);
}
