// The base object's archiving hooks, with the keyed archiver installed as at start-up.
#include "collections/TArchiver.h"
#include "runtime/TObject.h"

#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Adds nothing but its own class, so the name written to an archive must come from the object's
// runtime class.
class TArchived : public TObject {
    KILN_CLASS(TArchived, TObject)
};

TEST(TObjectArchiving, EncodingWritesTheClassName)
{
    TArchiverUnitInitialize();
    TObject* plain = TObject::Class()->Create();
    TArchiver* archive = plain->CopyArchive();
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->Count(), 1);
    EXPECT_EQ(archive->GetStringValue("system.class").str(), "TObject");
    archive->Release();

    TArchived* source = TArchived::Class()->Create();
    TArchiver* target = TArchiver::Create();
    // Both objects go into one archive: plain at index 0 and source at index 1. Limit() then reads
    // 1, the last index in use rather than the number of objects.
    plain->ArchiveObject(target);
    source->ArchiveObject(target);
    source->UnarchiveObject(target);
    EXPECT_EQ(target->Limit(), 1);
    TArchiver* second = target->CopyArchive(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetStringValue("system.class").str(), "TArchived");
    second->Release();

    // The refusal is printed to stdout, hence the capture around this single call.
    CaptureStdout();
    ReleaseObject(target);
    EXPECT_EQ(GetCapturedStdout(), "TArchiver is not a member of TObject!\n");
    // A refused ReleaseObject leaves the pointer set, so the archive still has to be released
    // directly.
    ASSERT_NE(target, nullptr);
    target->Release();
    plain->Release();
    source->Release();
}

} // namespace
