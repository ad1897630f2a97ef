// A program that links the runtime and the archiver but runs no module start-up: the base
// object's archiving hooks work all the same.
//
// This file must name no function of the archiver that is not virtual (Create, the
// constructors, TArchiverUnitInitialize): any such name would make the linker pull the
// archiver in by itself, and the test could no longer see whether linking the library is
// enough.
#include "collections/TArchiver.h"
#include "runtime/TObject.h"

#include <gtest/gtest.h>

namespace {

TEST(ArchiverHooksWithoutStartup, CopyArchiveOfAPlainObjectHoldsItsClass)
{
    TObject* plain = TObject::Class()->Create();
    TArchiver* archive = plain->CopyArchive();
    ASSERT_NE(archive, nullptr) << "the archiving hooks are not installed";
    EXPECT_EQ(archive->Count(), 1);
    EXPECT_EQ(archive->GetStringValue("system.class").str(), "TObject");

    // ArchiveObject appends to a target made through the same hooks.
    plain->ArchiveObject(archive);
    EXPECT_EQ(archive->Limit(), 0);
    TArchiver* appended = archive->CopyArchive(0);
    ASSERT_NE(appended, nullptr);
    EXPECT_EQ(appended->GetStringValue("system.class").str(), "TObject");
    appended->Release();
    archive->Release();
    plain->Release();
}

} // namespace
