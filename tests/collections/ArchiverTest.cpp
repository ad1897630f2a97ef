/*
 * Checks the archive as a dictionary in memory and as a property-list file on disk. The memory
 * tests set values and read them back through the typed getters, including what a missing key or a
 * value of another type gives. The file tests work in a temporary folder, load the file again or
 * compare its bytes, and count the folder's entries to see that no temporary stays behind. Cases
 * that need a resource limit or another user run in a forked child, which hands back the outcome
 * as its exit status, so the test process keeps its own limits and rights.
 */
#include "collections/TArchiver.h"

#include "platform/cf/CF.h"
#include "platform/image/Png.h"
#include "tests/support/OwnedArchive.h"
#include "tests/support/ReadFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A file the archive may be saved to (fileRef must name an existing file).
FSRef FileIn(const TempDir& dir, const std::string& name, const std::string& text = "")
{
    // The file is written first, even when it is empty, because the reference is made from a path
    // that has to exist.
    return files::FSGetPathRef(dir.write(name, text));
}

// For the archive's warnings, which go to standard output; Show prints to standard error and is
// captured apart. Google Test allows one capture of a stream at a time, so calls must not nest.
std::string CaptureStdout(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

TEST(Archiver, NewArchiveFindsNothing)
{
    OwnedArchive a;
    EXPECT_EQ(a->Count(), 0);
    // The last index of an empty list, so a loop from 0 up to and including Limit runs zero times.
    EXPECT_EQ(a->Limit(), -1);
    EXPECT_EQ(a->CopyArchive(0), nullptr);
    EXPECT_EQ(a->CopyArchive(Str255("k")), nullptr);
    EXPECT_EQ(a->GetIntegerValue("k"), -1);
    EXPECT_EQ(a->GetFloatValue("k"), -1.0f);
    EXPECT_FALSE(a->GetBooleanValue("k"));
    EXPECT_TRUE(a->GetStringValue("k").empty());
    const CGRect r = a->GetRectValue("k");
    for (float c : { r.origin.x, r.origin.y, r.size.width, r.size.height })
        EXPECT_EQ(c, -1.0f);
    const ATSURGBAlphaColor c = a->GetColorValue("k");
    for (float v : { c.red, c.green, c.blue, c.alpha })
        EXPECT_EQ(v, -1.0f);
    // A marker value: a failed lookup must return false and leave the caller's buffer as it was.
    char dest = 'u';
    EXPECT_FALSE(a->GetDataValue("k", &dest));
    EXPECT_EQ(dest, 'u');
    EXPECT_TRUE(a->GetFileRefValue("k").IsZero());
    EXPECT_EQ(a->GetValue("k"), nullptr);
    EXPECT_EQ(a->CopyValue("k"), nullptr);
    EXPECT_EQ(a->CopyStringValue("k"), nullptr);
    EXPECT_EQ(a->CopyImageValue("k"), nullptr);
    EXPECT_FALSE(a->ContainsKey("k"));
    EXPECT_TRUE(a->fileRef.IsZero());
    EXPECT_EQ(a->GetContext(), nullptr);
}

TEST(Archiver, AppendedArchivesAreSharedAndCopiedWithTheContext)
{
    OwnedArchive parent;
    // Its address is what counts: the context is handed on as a plain pointer and compared as one.
    int token = 0;
    parent->SetContext(&token);
    TArchiver* first = TArchiver::Create();
    TArchiver* second = TArchiver::Create();
    first->SetStringValue("system.class", "TTask");
    parent->AppendArchive(first);
    parent->AppendArchive(second);
    // The list holds the dictionaries themselves: later writes show, releasing keeps them.
    second->SetIntegerValue("n", 2);
    first->Release();
    second->Release();

    EXPECT_EQ(parent->Limit(), 1);
    // Both archives sit in one list under one reserved key, so Count goes up by one and Limit
    // tells how many were appended.
    EXPECT_EQ(parent->Count(), 1);
    OwnedArchive copy0(parent->CopyArchive(0));
    OwnedArchive copy1(parent->CopyArchive(1));
    ASSERT_TRUE(copy0.a && copy1.a);
    EXPECT_EQ(copy0->GetStringValue("system.class"), Str255("TTask"));
    EXPECT_EQ(copy1->GetIntegerValue("n"), 2);
    // The context was set on the parent alone; the archives made by CopyArchive take it over.
    EXPECT_EQ(copy0->GetContext(), &token);
    EXPECT_EQ(copy1->GetContext(), &token);
    EXPECT_EQ(parent->CopyArchive(2), nullptr);
    EXPECT_EQ(parent->CopyArchive(-1), nullptr);

    // A copy is shallow: its own writes stay out of the parent's entry.
    copy1->SetIntegerValue("n", 3);
    // A fresh copy is needed to look at the parent's entry, since copy1 now has a dictionary of
    // its own.
    OwnedArchive again(parent->CopyArchive(1));
    EXPECT_EQ(again->GetIntegerValue("n"), 2);

    OwnedArchive nested;
    nested->SetArchive("child", parent.a);
    OwnedArchive child(nested->CopyArchive(Str255("child")));
    ASSERT_TRUE(child.a);
    // The list of appended archives is an ordinary entry, so it travels with the dictionary that
    // SetArchive stores.
    EXPECT_EQ(child->Limit(), 1);
    nested->SetIntegerValue("i", 1);
    // The key exists but holds a number, which gives null just as a missing key does.
    EXPECT_EQ(nested->CopyArchive(Str255("i")), nullptr);

    // Something else under the reserved key is neither a list nor replaced.
    OwnedArchive odd;
    odd->SetStringValue("system.objects", "text");
    OwnedArchive other;
    // The append is refused with a warning instead of overwriting the text. Limit stays -1, since
    // the value is no list.
    EXPECT_NE(CaptureStdout([&] { odd->AppendArchive(other.a); }).find("Warning: "), std::string::npos);
    EXPECT_EQ(odd->GetStringValue("system.objects"), Str255("text"));
    EXPECT_EQ(odd->Limit(), -1);
}

TEST(Archiver, CompoundValuesUseFlatSuffixedKeys)
{
    OwnedArchive a;
    // The rectangle is kept as four numbers, and the plain key "frame" gets no entry of its own.
    a->SetRectValue("frame", { { 1, 2 }, { 3, 4 } });
    EXPECT_EQ(a->Count(), 4);
    for (const char* key : { "frame.origin.x", "frame.origin.y", "frame.size.width", "frame.size.height" })
        EXPECT_TRUE(a->ContainsKey(key)) << key;
    EXPECT_FALSE(a->ContainsKey("frame"));
    // The suffixes add up: the rectangle wrote "frame" + ".origin" + ".x", so its origin can be
    // read as a point under "frame.origin".
    const CGPoint origin = a->GetPointValue("frame.origin");
    EXPECT_EQ(origin.x, 1.0f);
    EXPECT_EQ(origin.y, 2.0f);
    const CGRect r = a->GetRectValue("frame");
    EXPECT_EQ(r.size.width, 3.0f);
    EXPECT_EQ(r.size.height, 4.0f);

    a->SetColorValue("tint", { 0.1f, 0.2f, 0.3f, 0.4f });
    const ATSURGBAlphaColor c = a->GetColorValue("tint");
    EXPECT_EQ(c.red, 0.1f);
    EXPECT_EQ(c.alpha, 0.4f);
    EXPECT_TRUE(a->ContainsKey("tint.green"));

    // Partly present: the missing component reads -1.
    a->SetFloatValue("half.width", 5);
    // The components are looked up one by one, so a compound value cannot be taken as present
    // because one part of it is.
    const CGSize half = a->GetSizeValue("half");
    EXPECT_EQ(half.width, 5.0f);
    EXPECT_EQ(half.height, -1.0f);

    // Key and suffix together are cut to 255 bytes.
    const std::string longKey(254, 'k');
    // 254 letters and ".x" make 256 bytes; the cut to 255 leaves the letters and the dot. ".y"
    // ends up the same, and as y is written second, its 8 replaces the 7.
    a->SetPointValue(Str255(longKey), { 7, 8 });
    EXPECT_EQ(a->GetFloatValue(Str255(longKey + ".")), 8.0f); // x and y both cut to the same key
}

// Counts what reaches the virtual store and float setter.
class CountingArchiver : public TArchiver {
public:
    // Made with new and given back with Release, as archives are, because OwnedArchive is not used
    // for this class.
    static CountingArchiver* Create() { return new CountingArchiver; }
    void SetValue(const Str255& key, CFTypeRef value) override
    {
        // Counted first and then passed to the base class, so the value is still stored and later
        // calls meet a real dictionary.
        ++values;
        TArchiver::SetValue(key, value);
    }
    void SetFloatValue(const Str255& key, float value) override
    {
        ++floats;
        TArchiver::SetFloatValue(key, value);
    }
    int values = 0;
    int floats = 0;
};

TEST(Archiver, EveryWriteGoesThroughTheVirtualSetters)
{
    CountingArchiver* a = CountingArchiver::Create();
    a->SetRectValue("r", {});
    a->SetColorValue("c", {});
    a->SetStringValue("s", "v");
    a->SetBooleanValue("b", true);
    a->SetDataValue("d", 1, "x");
    TArchiver* other = TArchiver::Create();
    a->AppendArchive(other);
    other->Release();
    // Four components of the rectangle and four of the colour; zeros are written like other
    // numbers.
    EXPECT_EQ(a->floats, 8);
    // The 8 floats pass through SetValue as well. The string, the boolean and the data make 11,
    // and the new list for the first appended archive makes 12.
    EXPECT_EQ(a->values, 12);
    a->Release();
}

TEST(Archiver, NilValuesChangeNothing)
{
    OwnedArchive a;
    // The value that has to survive: the setters below use the same key, so one that stored or
    // removed something would show.
    a->SetIntegerValue("k", 5);
    a->SetValue("k", nullptr);
    a->SetArchive("k", nullptr);
    a->SetImageValue("k", nullptr);
    a->SetFileRefValue("k", FSRef {});
    // Null with a length of 4 is taken as no data. With length 0 it would store an empty value
    // over the 5.
    a->SetDataValue("k", 4, nullptr);
    // Not even an empty list may be made, or Count below would be 2.
    a->AppendArchive(nullptr);
    EXPECT_EQ(a->GetIntegerValue("k"), 5);
    EXPECT_EQ(a->Count(), 1);
}

TEST(Archiver, StringsAreCutOnlyByTheStr255Getter)
{
    OwnedArchive a;
    CFRef<CFStringRef> text(CFStringCreateWithUTF8(std::string(300, 'a')));
    a->SetValue("s", text.get());
    // The getter keeps 254 of the 300 characters, one fewer than the 255 bytes a key may have. The
    // stored text stays whole, as the copy below shows.
    EXPECT_EQ(a->GetStringValue("s").length(), 254u);
    CFRef<CFStringRef> whole(a->CopyStringValue("s"));
    EXPECT_EQ(CFStringGetLength(whole.get()), 300);
    CFRef<CFMutableStringRef> mutableCopy(a->CopyMutableStringValue("s"));
    EXPECT_TRUE(CFStringIsMutable(mutableCopy.get()));
    // Adding to the mutable copy must not reach the archive: the stored text still has 300
    // characters afterwards.
    CFStringAppendCString(mutableCopy.get(), "b", kCFStringEncodingUTF8);
    EXPECT_EQ(CFStringGetLength(static_cast<CFStringRef>(a->GetValue("s"))), 300);
    a->SetIntegerValue("i", 1);
    // A number is not turned into text; the string getters answer as if the key were missing.
    EXPECT_EQ(a->CopyStringValue("i"), nullptr);
    EXPECT_EQ(a->CopyMutableStringValue("i"), nullptr);
    EXPECT_TRUE(a->GetStringValue("i").empty());
}

TEST(Archiver, SaveAndLoadKeepEveryValue)
{
    TempDir dir;
    Image* image = Image::create(2, 1);
    image->pixels()[0] = 200;
    image->pixels()[7] = 99;
    // Has to be there when the archive is read back, since a file reference resolves only while
    // its file exists.
    const std::string linked = dir.write("linked.txt", "x");

    OwnedArchive a;
    a->fileRef = FileIn(dir, "archive.plist");
    a->SetIntegerValue("int", INT32_MIN);
    a->SetFloatValue("float", 0.1f);
    // The smallest positive float, a subnormal; together with the largest one below it marks both
    // ends of what the written digits must keep.
    a->SetFloatValue("tiny", 1.4e-45f);
    a->SetFloatValue("max", 3.4028235e38f);
    a->SetBooleanValue("yes", true);
    a->SetBooleanValue("no", false);
    a->SetStringValue("text", "caf\x8e & <tags>"); // Mac OS Roman e-acute
    // Starts with a zero byte, so the data would come out empty if the length were taken from a
    // terminator.
    a->SetDataValue("bytes", 3, "\0\1\2");
    a->SetDataValue("empty", 0, nullptr);
    a->SetRectValue("frame", { { 1.5f, -2 }, { 1e10f, 0.3f } });
    a->SetImageValue("image", image);
    a->SetFileRefValue("file", files::FSGetPathRef(linked));
    OwnedArchive child;
    child->SetStringValue("system.class", "TTask");
    child->SetPointValue("p", { 1.5f, 2 });
    a->SetArchive("child", child.a);
    a->AppendArchive(child.a);
    ASSERT_EQ(a->Save(), 0);

    // A second archive that shares nothing but the file reference, so what it returns has come
    // from the file.
    OwnedArchive b;
    b->fileRef = a->fileRef;
    ASSERT_EQ(b->Load(), 0);
    EXPECT_EQ(b->Count(), a->Count());
    EXPECT_EQ(b->GetIntegerValue("int"), INT32_MIN);
    EXPECT_EQ(b->GetFloatValue("float"), 0.1f);
    EXPECT_EQ(b->GetFloatValue("tiny"), 1.4e-45f);
    EXPECT_EQ(b->GetFloatValue("max"), 3.4028235e38f);
    EXPECT_TRUE(b->GetBooleanValue("yes"));
    EXPECT_FALSE(b->GetBooleanValue("no"));
    EXPECT_EQ(b->GetStringValue("text"), Str255("caf\x8e & <tags>"));
    // Filled with other values first, so the comparison shows that the getter wrote the bytes.
    char bytes[3] = { 9, 9, 9 };
    EXPECT_TRUE(b->GetDataValue("bytes", bytes));
    EXPECT_EQ(std::string(bytes, 3), std::string("\0\1\2", 3));
    // An empty value is found and there is nothing to copy, so a null destination is fine here and
    // the answer is still true.
    EXPECT_TRUE(b->GetDataValue("empty", nullptr));
    const CGRect r = b->GetRectValue("frame");
    EXPECT_EQ(r.origin.x, 1.5f);
    EXPECT_EQ(r.size.width, 1e10f);
    EXPECT_EQ(r.size.height, 0.3f);
    RetainedImage back(b->CopyImageValue("image"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 2u);
    EXPECT_TRUE(std::equal(back->pixels().begin(), back->pixels().end(), image->pixels().begin()));
    EXPECT_EQ(b->GetFileRefValue("file"), files::FSGetPathRef(linked));
    OwnedArchive appended(b->CopyArchive(0));
    ASSERT_TRUE(appended.a);
    EXPECT_EQ(appended->GetPointValue("p").x, 1.5f);
    image->release();

    // Saving the loaded archive again gives the same bytes.
    const std::string first = ReadFile(a->fileRef.path);
    // Equal bytes need a stable order of keys and number text that does not drift: a float that
    // was loaded as a double must print as it did before.
    ASSERT_EQ(b->Save(), 0);
    EXPECT_EQ(ReadFile(a->fileRef.path), first);

    // The loaded archive, and the lists inside it, take writes.
    b->SetIntegerValue("later", 7);
    // Needs the loaded list itself to be mutable, not just the dictionary around it. It held one
    // archive, so Limit goes from 0 to 1.
    b->AppendArchive(child.a);
    EXPECT_EQ(b->GetIntegerValue("later"), 7);
    EXPECT_EQ(b->Limit(), 1);

    // No temporary file is left beside the archive.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Archiver, WhatSaveWritesLoadsBackHoweverLarge)
{
    // A value past a quarter of a gigabyte of XML: Load once refused the file Save had
    // written and reported as saved.
    TempDir dir;
    // 200 MiB is 209715200 bytes. Base64 turns 3 bytes into 4, which gives 279620268 characters,
    // above the 268435456 of 256 MiB.
    constexpr std::size_t kSize = std::size_t(200) << 20;
    // Worked out from the index, so no second copy is needed for the comparison. The i * 7 part
    // repeats after 256 bytes; the shifted part adds one for each 4096-byte block, so a block that
    // is lost or swapped with its neighbour shows up too.
    const auto byteAt = [](std::size_t i) { return static_cast<char>(i * 7 + (i >> 12)); };
    const FSRef ref = FileIn(dir, "large.plist");
    {
        // The inner scope frees the source bytes and the saving archive before Load needs room for
        // its own.
        std::string bytes(kSize, '\0');
        for (std::size_t i = 0; i < kSize; ++i)
            bytes[i] = byteAt(i);
        OwnedArchive a;
        a->fileRef = ref;
        a->SetDataValue("large", static_cast<std::uint32_t>(kSize), bytes.data());
        ASSERT_EQ(a->Save(), 0);
    }
    // Guards the test itself: if the writer became more compact, the file could drop below the
    // size this case is about.
    ASSERT_GT(std::filesystem::file_size(ref.path), std::uintmax_t(256) << 20);
    OwnedArchive b;
    b->fileRef = ref;
    ASSERT_EQ(b->Load(), 0);
    auto value = static_cast<CFDataRef>(b->GetValue("large"));
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(static_cast<std::size_t>(CFDataGetLength(value)), kSize);
    const UInt8* loaded = CFDataGetBytePtr(value);
    // Mismatches are added up and checked once, since an assertion per byte would run 200 million
    // times.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kSize; ++i)
        wrong += static_cast<char>(loaded[i]) != byteAt(i);
    EXPECT_EQ(wrong, 0u);
}

TEST(Archiver, WritesTheDocumentedLayout)
{
    TempDir dir;
    OwnedArchive a;
    a->fileRef = FileIn(dir, "a.plist");
    OwnedArchive task;
    task->SetStringValue("system.class", "TTask");
    a->AppendArchive(task.a);
    // Set after the list was appended, yet p.x and p.y come before system.objects in the file: the
    // order is that of the keys, not of the writes.
    a->SetPointValue("p", { 1.5f, 2 });
    ASSERT_EQ(a->Save(), 0);
    // Compared byte for byte, so tabs, line breaks and number text are part of the format. The 2
    // is written without a decimal point but still as a real.
    EXPECT_EQ(ReadFile(a->fileRef.path),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>p.x</key>\n\t<real>1.5</real>\n"
        "\t<key>p.y</key>\n\t<real>2</real>\n"
        "\t<key>system.objects</key>\n"
        "\t<array>\n"
        "\t\t<dict>\n"
        "\t\t\t<key>system.class</key>\n\t\t\t<string>TTask</string>\n"
        "\t\t</dict>\n"
        "\t</array>\n"
        "</dict>\n"
        "</plist>\n");
}

TEST(Archiver, HandEditedValuesReadByTheGetterRules)
{
    TempDir dir;
    OwnedArchive a;
    // Written as text and not through the setters, so values can sit under keys whose getter
    // expects another type.
    a->fileRef = FileIn(dir, "edited.plist",
        "<plist version=\"1.0\"><dict>"
        "<key>intAsFloat</key><integer>3</integer>"
        "<key>halfAsInt</key><real>1.5</real>"
        "<key>twoAsInt</key><real>2.0</real>"
        "<key>zeroAsBool</key><integer>0</integer>"
        "<key>textAsInt</key><string>12</string>"
        "<key>hugeAsInt</key><integer>4294967296</integer>"
        "<key>hugeAsFloat</key><real>1e300</real>"
        "<key>textAsFloat</key><string>1.5</string>"
        "<key>numberAsText</key><integer>1</integer>"
        "<key>textAsData</key><string>x</string>"
        "<key>missingFile</key><string>/nonexistent/file</string>"
        "<key>unicode</key><string>\xE2\x82\xAC</string>"
        "</dict></plist>");
    ASSERT_EQ(a->Load(), 0);
    EXPECT_EQ(a->GetFloatValue("intAsFloat"), 3.0f);
    // 1.5 would lose its fraction as an integer, so the answer is 0 and not 1; the 2.0 on the next
    // line converts exactly.
    EXPECT_EQ(a->GetIntegerValue("halfAsInt"), 0);
    EXPECT_EQ(a->GetIntegerValue("twoAsInt"), 2);
    // The integer 0 reads as true. To get false by hand, write a false element, as Save does for
    // SetBooleanValue.
    EXPECT_TRUE(a->GetBooleanValue("zeroAsBool"));
    // Text is not parsed as a number. A value that is present but cannot be converted gives 0,
    // while -1 stands for a missing key.
    EXPECT_EQ(a->GetIntegerValue("textAsInt"), 0);
    EXPECT_EQ(a->GetIntegerValue("hugeAsInt"), 0);
    // 1e300 is finite as a double but too large for a float, and gives 0 instead of infinity.
    EXPECT_EQ(a->GetFloatValue("hugeAsFloat"), 0.0f);
    EXPECT_EQ(a->GetFloatValue("textAsFloat"), 0.0f);
    EXPECT_TRUE(a->GetStringValue("numberAsText").empty());
    char dest = 0;
    EXPECT_FALSE(a->GetDataValue("textAsData", &dest));
    // The path is kept as plain text and looked up when it is read, so a file that does not exist
    // gives the zero reference.
    EXPECT_TRUE(a->GetFileRefValue("missingFile").IsZero());
    EXPECT_EQ(a->GetStringValue("unicode"), Str255("\xDB")); // the euro sign in Mac OS Roman
}

TEST(Archiver, FailuresKeepWhatTheyShould)
{
    TempDir dir;
    // No file reference: the warning, and nothing written.
    OwnedArchive a;
    // The marker for the cases below: Load must leave it alone as long as it could not read a
    // file.
    a->SetIntegerValue("k", 1);
    std::int32_t result = 0;
    EXPECT_EQ(CaptureStdout([&] { result = a->Save(); }),
        "Warning: TArchiver.Save failed to find property list.\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(a->Load(), -1);
    EXPECT_EQ(a->GetIntegerValue("k"), 1);

    // A value that is no property-list type: nothing written, no temporary file left.
    {
        const std::string kept = "<plist><dict/></plist>";
        OwnedArchive c;
        c->fileRef = FileIn(dir, "kept.plist", kept);
        // kCFNull can be stored in the dictionary but has no property-list form, so the fault
        // shows only when Save writes the value out.
        c->SetValue("null", kCFNull);
        EXPECT_EQ(c->Save(), -1);
        EXPECT_EQ(ReadFile(c->fileRef.path), kept);
        // The first file of this test, so exactly one entry may be there; the later cases add
        // more.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }

    // A file that went away: Load fails and the archive keeps its dictionary.
    const std::string gone = dir.write("gone.plist", "<plist><dict/></plist>");
    // The reference is taken while the file still exists and the file is removed afterwards, so
    // Load has a path that leads nowhere.
    a->fileRef = files::FSGetPathRef(gone);
    std::filesystem::remove(gone);
    EXPECT_EQ(a->Load(), -1);
    EXPECT_EQ(a->GetIntegerValue("k"), 1);

    // A file larger than the machine could ever hold is not read at all (a sparse file
    // costs nothing; the file system may not allow one that large).
    const std::string huge = dir.write("huge.plist", "");
    std::error_code sparse;
    // Called with an error code so that it does not throw: where the file system refuses the size,
    // the case is left out.
    std::filesystem::resize_file(huge, LargestArchive() + 1, sparse);
    if (!sparse) {
        a->fileRef = files::FSGetPathRef(huge);
        EXPECT_EQ(a->Load(), -1);
        EXPECT_EQ(a->GetIntegerValue("k"), 1);
    }
    std::filesystem::remove(huge);

    // Not a property list, or a root that is no dictionary: no dictionary afterwards.
    for (const char* text :
        { "not a property list", "<plist><array/></plist>", "<plist><dict><key>k</key></dict>" }) {
        // In turn: plain text, a valid list for a root, and a dictionary whose plist element is
        // never closed.
        OwnedArchive b;
        b->fileRef = FileIn(dir, "bad.plist", text);
        EXPECT_EQ(b->Load(), -1) << text;
        // -1 means there is no dictionary, while an empty one gives 0. That tells a failed parse
        // from a file that could not be read, after which the old dictionary is still there.
        EXPECT_EQ(b->Count(), -1);
        EXPECT_EQ(b->CFType(), nullptr);
        EXPECT_EQ(b->GetIntegerValue("k"), -1);
        EXPECT_FALSE(b->ContainsKey("k"));
        EXPECT_EQ(b->Limit(), -1);
        // Writes are refused, and Save leaves the unreadable file as it was.
        EXPECT_EQ(CaptureStdout([&] { b->SetIntegerValue("k", 2); }),
            "Warning: TArchiver.SetValue found no dictionary; the value is not stored.\n");
        // With no dictionary there is nothing to write, and an empty file in its place would
        // destroy text that someone may still want to repair.
        EXPECT_EQ(b->Save(), -1);
        EXPECT_EQ(ReadFile(b->fileRef.path), text);
        testing::internal::CaptureStderr();
        b->Show();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "(null)\n");
    }
}

TEST(Archiver, FailedSaveLeavesTheOldFileWhole)
{
    TempDir dir;
    const std::string old = "<plist version=\"1.0\"><dict><key>old</key><true/></dict></plist>";
    const FSRef ref = FileIn(dir, "kept.plist", old);
    ::chmod(ref.path.c_str(), 0640);
    // The limit set below lasts for the rest of the process, so it is given to a child that ends
    // after the save.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit makes the write fail part way, as a full disk would.
        ::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes are far fewer than the 133336 characters that 100000 bytes make in base64.
        // The signal is ignored above because its default action ends the process; ignored, the
        // write fails with EFBIG.
        rlimit limit { 4096, 4096 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        TArchiver* a = TArchiver::Create();
        a->fileRef = ref;
        std::string big(100000, 'x');
        a->SetDataValue("big", static_cast<std::uint32_t>(big.size()), big.data());
        // Save hands back the error number of the failed write. The child turns it into an exit
        // status and leaves with _exit, so it does not run the test program's own shutdown.
        const std::int32_t result = a->Save();
        a->Release();
        ::_exit(result == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(ref.path), old);
    // The partly written temporary has to be gone too, even though the limit was still in force
    // when Save cleaned up.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A successful save keeps the file's permissions.
    OwnedArchive a;
    a->fileRef = ref;
    // This archive is empty, so the save replaces the old contents; the mode set at the start must
    // come over to the new file.
    ASSERT_EQ(a->Save(), 0);
    struct stat info;
    ASSERT_EQ(::stat(ref.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(Archiver, SaveWithNoDescriptorLeftForTheTemporaryKeepsTheOldFile)
{
    TempDir dir;
    const std::string old = "<plist version=\"1.0\"><dict><key>old</key><true/></dict></plist>";
    const FSRef ref = FileIn(dir, "kept.plist", old);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One descriptor left: the file itself opens, the temporary beside it cannot, as when
        // the disk is full. The old contents must not be traded for an in-place write.
        TArchiver* a = TArchiver::Create();
        a->fileRef = ref;
        a->SetBooleanValue("new", true);
        // Opened to learn a free descriptor number from which the new limit can be worked out.
        int last = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit limit {};
        if (last < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(2);
        // Low, so that filling the table takes a few descriptors rather than the default
        // limit's thousands.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(last) + 8);
        // The limit is one more than the highest usable number. If last is 5 it becomes 13, and
        // the loop below takes the free numbers up to 12. Setup failures exit with 2, 3 or 4,
        // which the parent prints as part of the status.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(3);
        // The loop ends with the first open that fails, and last then holds the latest descriptor
        // opened; closing it frees exactly one.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            last = fd;
        // Makes sure that the table is really full and that open did not fail for another reason.
        if (errno != EMFILE)
            ::_exit(4);
        ::close(last);
        const std::int32_t result = a->Save();
        ::_exit(result == EMFILE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(ref.path), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The facts about a file that a save may change. The inode tells the two ways of saving apart: it
// stays the same when the file is written in place, while a file renamed over the old one brings
// its own.
struct FileIdentity {
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
};

// The mask 07777 drops the file type and keeps the permission bits with set-user-ID, set-group-ID
// and sticky. If stat fails, the test is marked as failed and the fields are zero.
FileIdentity IdentityOf(const std::string& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return { info.st_ino, info.st_mode & 07777, info.st_uid, info.st_gid, info.st_nlink };
}

// Saves an archive holding saved=true to path and returns Save's result.
std::int32_t SaveMarked(const std::string& path)
{
    // Uses a plain pointer and explicit Release, and no assertions, so that it can also run in a
    // forked child, where a failure has to travel back as a number.
    TArchiver* a = TArchiver::Create();
    a->SetBooleanValue("saved", true);
    a->fileRef = files::FSGetPathRef(path);
    const std::int32_t result = a->Save();
    a->Release();
    return result;
}

bool HoldsMark(const std::string& path)
{
    OwnedArchive a;
    a->fileRef = files::FSGetPathRef(path);
    // Load is checked first, because a missing mark and a failed load would both read as false.
    return a->Load() == 0 && a->GetBooleanValue("saved");
}

// Used as user and group number alike. The calls take plain numbers, so no account of that name is
// needed.
constexpr uid_t kNobody = 65534;

// Save's result in a child that runs as an unprivileged user (when the test runs as root;
// otherwise the test's own user already is one).
std::int32_t SaveUnprivileged(const std::string& path)
{
    // -100 for a failed fork and -101 for a child ended by a signal lie outside the range of an
    // exit status, so they cannot be mistaken for a result of Save.
    pid_t child = ::fork();
    if (child < 0)
        return -100;
    if (child == 0) {
        // The order matters: once the user is no longer root, the process may not change its
        // groups. Exit status 250 says that giving up the rights failed and nothing was saved.
        if (::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(250);
        // An exit status has 8 bits. Results from 0 to 249 pass unchanged, such as EACCES; others,
        // such as -1, become 251.
        const std::int32_t result = SaveMarked(path);
        ::_exit(result >= 0 && result < 250 ? result : 251);
    }
    int status = 0;
    // waitpid can be interrupted by a signal before the child has ended, and is then called again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -101;
}

// Files the child can reach: the test folder is open to others.
void OpenToOthers(const TempDir& dir)
{
    ::chmod(dir.path().c_str(), 0755);
}

TEST(Archiver, SaveKeepsTheFileItself)
{
    TempDir dir;
    const std::string old = "<plist><dict><key>old</key><true/></dict></plist>";
    std::string kept = dir.write("kept.plist", old);
    ::chmod(kept.c_str(), 0640);

    // The crash-safe path keeps mode, and leaves nothing beside the file.
    const FileIdentity before = IdentityOf(kept);
    ASSERT_EQ(SaveMarked(kept), 0);
    EXPECT_TRUE(HoldsMark(kept));
    // The inode is not compared here: this save goes through a temporary, which takes the place of
    // the old file.
    EXPECT_EQ(IdentityOf(kept).mode, before.mode);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A file with two names is written in place: both names see the new contents.
    const std::string other = dir.path() + "/other-name.plist";
    // A hard link: both names lead to one inode. Replacing the file under one name would leave the
    // old contents under the other.
    ASSERT_EQ(::link(kept.c_str(), other.c_str()), 0);
    const FileIdentity linked = IdentityOf(kept);
    ASSERT_EQ(SaveMarked(kept), 0);
    EXPECT_EQ(IdentityOf(kept).inode, linked.inode);
    EXPECT_EQ(IdentityOf(other).links, 2u);
    EXPECT_EQ(ReadFile(other), ReadFile(kept));
    // Back to a single name, so the later saves of kept.plist no longer have to be written in
    // place, and the folder count below comes to 2.
    std::filesystem::remove(other);

    // A name at the length limit still saves.
    const std::string longName = dir.write(std::string(251, 'n') + ".pli", old);
    ASSERT_EQ(SaveMarked(longName), 0);
    EXPECT_TRUE(HoldsMark(longName));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // Extended attributes come along (where the file system keeps them).
    const char* attribute = "user.kiln.test";
    // Not all file systems take user attributes, so the check runs only where setting one works.
    if (::setxattr(kept.c_str(), attribute, "v", 1, 0) == 0) {
        ASSERT_EQ(SaveMarked(kept), 0);
        char value[4] = {};
        // getxattr returns the size of the value, so 1 means that the attribute is there and still
        // one byte long.
        EXPECT_EQ(::getxattr(kept.c_str(), attribute, value, sizeof value), 1) << std::strerror(errno);
        EXPECT_EQ(value[0], 'v');
    }
}

TEST(Archiver, WriteArchiveFileWritesThroughASymbolicLink)
{
    TempDir dir;
    // Target and link are in separate folders, so a file left beside the link cannot be confused
    // with one beside the target.
    const std::string target = dir.write("real/target.plist", "old");
    const std::string link = dir.mkdir("links") + "/link.plist";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The second argument makes the text: it gets a sink, passes the pieces to it, and returns
    // whether that worked.
    EXPECT_EQ(
        WriteArchiveFile(link, [](const std::function<bool(std::string_view)>& sink) { return sink("new"); }),
        0);
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report a plain file in either case.
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/links"), {}), 1);
}

TEST(Archiver, CreateArchiveFileMakesTheFileOnlyWhenWhole)
{
    TempDir dir;
    const std::string path = dir.path() + "/new.plist";
    const auto entries = [&] { return std::distance(std::filesystem::directory_iterator(dir.path()), {}); };
    // With this mask a new file asked for with 0666 gets 0640, which the mode check below expects.
    // The old mask is kept to be put back at the end.
    const mode_t mask = ::umask(027);

    // While the text is made, only the temporary exists, and a signal handler can name it.
    bool seenMidway = false;
    EXPECT_EQ(CreateArchiveFile(path,
                  [&](const std::function<bool(std::string_view)>& sink) {
                      const char* temporary = ArchiveTemporaryInProgress();
                      // Looked at before the first piece is written: the temporary is the one
                      // entry in the folder, and the final name does not exist yet.
                      seenMidway = temporary && std::filesystem::exists(temporary)
                          && !std::filesystem::exists(path) && entries() == 1;
                      // Two pieces, to show that the sink adds to what came before.
                      return sink("new") && sink(" text");
                  }),
        0);
    EXPECT_TRUE(seenMidway);
    // Cleared once the file is in place, so a signal handler does not act on a name that is no
    // longer in use.
    EXPECT_EQ(ArchiveTemporaryInProgress(), nullptr);
    EXPECT_EQ(ReadFile(path), "new text");
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // Nothing to write: no file, no temporary.
    const std::string none = dir.path() + "/none.plist";
    // The writer reports failure without having used the sink, which gives -1 instead of an error
    // number.
    EXPECT_EQ(
        CreateArchiveFile(none, [](const std::function<bool(std::string_view)>&) { return false; }), -1);
    EXPECT_FALSE(std::filesystem::exists(none));
    // A file someone else makes at the name meanwhile is theirs to keep.
    const std::string raced = dir.path() + "/raced.plist";
    // The file appears after the temporary was begun, so a check at the start would miss it. The
    // last step itself must refuse to replace an existing name, and then gives EEXIST.
    EXPECT_EQ(CreateArchiveFile(raced,
                  [&](const std::function<bool(std::string_view)>& sink) {
                      dir.write("raced.plist", "theirs");
                      return sink("ours");
                  }),
        EEXIST);
    EXPECT_EQ(ReadFile(raced), "theirs");
    EXPECT_EQ(ArchiveTemporaryInProgress(), nullptr);
    // new.plist and raced.plist: neither the failed attempt nor the refused one left anything.
    EXPECT_EQ(entries(), 2);
    ::umask(mask);
}

TEST(Archiver, SaveAsAnotherUser)
{
    TempDir dir;
    OpenToOthers(dir);
    const std::string old = "<plist><dict><key>old</key><true/></dict></plist>";

    // A file the saver may not write is refused as a write would be, and left alone.
    const std::string readOnly = dir.write("read-only.plist", old);
    ::chmod(readOnly.c_str(), 0444);
    // When the test does not run as root, the same user owns the folder and could rename a new
    // file over this one. The refusal therefore has to come from the rights on the file itself.
    EXPECT_EQ(SaveUnprivileged(readOnly), EACCES);
    EXPECT_EQ(ReadFile(readOnly), old);

    // A writable file in a folder the saver cannot write is written in place.
    const std::string closed = dir.mkdir("closed");
    const std::string inside = dir.write("closed/inside.plist", old);
    ::chmod(inside.c_str(), 0666);
    ::chmod(closed.c_str(), 0555);
    const FileIdentity before = IdentityOf(inside);
    EXPECT_EQ(SaveUnprivileged(inside), 0);
    EXPECT_TRUE(HoldsMark(inside));
    // The same inode shows that the file was written in place.
    EXPECT_EQ(IdentityOf(inside).inode, before.inode);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(closed), {}), 1);
    ::chmod(closed.c_str(), 0755);
}

TEST(Archiver, SaveKeepsOwnerAndGroup)
{
    // An ordinary user may not give files away, so chown below would fail.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    TempDir dir;
    OpenToOthers(dir);
    ::chmod(dir.path().c_str(), 0777);
    const std::string old = "<plist><dict/></plist>";

    // Root replaces another user's file through the temporary and hands it back to them.
    const std::string theirs = dir.write("theirs.plist", old);
    // User and group get different numbers, so mixing them up would show.
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4322), 0);
    ::chmod(theirs.c_str(), 0604);
    ASSERT_EQ(SaveMarked(theirs), 0);
    FileIdentity after = IdentityOf(theirs);
    EXPECT_EQ(after.uid, 4321u);
    EXPECT_EQ(after.gid, 4322u);
    EXPECT_EQ(after.mode, 0604u);

    // A user who may write root's file but not give a file to root writes it in place.
    const std::string roots = dir.write("roots.plist", old);
    ::chmod(roots.c_str(), 0666);
    const FileIdentity before = IdentityOf(roots);
    // The folder has mode 0777, so the temporary can be made; what the unprivileged user cannot do
    // is give it to root. Replacing the file would change its owner, so it is written in place.
    EXPECT_EQ(SaveUnprivileged(roots), 0);
    EXPECT_TRUE(HoldsMark(roots));
    after = IdentityOf(roots);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.uid, 0u);
    EXPECT_EQ(after.mode, 0666u);
    // theirs.plist and roots.plist: the temporary that could not be given to root must be gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Archiver, ImagesAndFileReferencesStoreOnlyWhatResolves)
{
    TempDir dir;
    OwnedArchive a;
    const std::string path = dir.write("f.txt");
    a->SetFileRefValue("file", files::FSGetPathRef(path));
    // The stored value is a string with the file's path, so it stays readable after the file
    // itself is gone.
    CFRef<CFStringRef> stored(CFStringCreateCopy(nullptr, static_cast<CFStringRef>(a->GetValue("file"))));
    EXPECT_EQ(CFStringCopyUTF8(stored.get()), files::FSGetPathRef(path).path);
    std::filesystem::remove(path);
    // The entry is still in the archive; the lookup at read time finds no file and gives the zero
    // reference.
    EXPECT_TRUE(a->GetFileRefValue("file").IsZero());
    a->SetFileRefValue("gone", files::FSGetPathRef(path));
    // Unlike the entry stored while the file existed, a reference made after its removal leaves no
    // key behind.
    EXPECT_FALSE(a->ContainsKey("gone"));
    EXPECT_EQ(FSCopyPath(FSRef {}), nullptr);
    EXPECT_TRUE(FSGetPathRef(nullptr).IsZero());

    a->SetDataValue("notpng", 4, "abcd");
    // The value is data but not a PNG image, which gives null. The next check uses a string, which
    // is not data at all.
    EXPECT_EQ(a->CopyImageValue("notpng"), nullptr);
    EXPECT_EQ(a->CopyImageValue("file"), nullptr);
}

TEST(Archiver, ShowPrintsTheDictionary)
{
    OwnedArchive a;
    a->SetStringValue("shown-key", "shown-value");
    testing::internal::CaptureStderr();
    a->Show();
    const std::string shown = testing::internal::GetCapturedStderr();
    // Looks for the key and the value alone, so the layout of the printout may change.
    EXPECT_NE(shown.find("shown-key"), std::string::npos);
    EXPECT_NE(shown.find("shown-value"), std::string::npos);
}

TEST(Archiver, CreateWithDictionaryCopiesShallowly)
{
    OwnedArchive inner;
    inner->SetIntegerValue("n", 1);
    OwnedArchive outer;
    outer->SetArchive("inner", inner.a);
    // Copies the top level only: the new archive has its own entries, but the dictionary under
    // "inner" is the same object in both.
    OwnedArchive copy(TArchiver::CreateWithDictionary(static_cast<CFDictionaryRef>(outer->CFType())));
    copy->SetIntegerValue("top", 1);
    EXPECT_FALSE(outer->ContainsKey("top"));
    // Written after the copy was made, and still seen through it, because the nested dictionary is
    // shared.
    inner->SetIntegerValue("n", 2);
    OwnedArchive seen(copy->CopyArchive(Str255("inner")));
    EXPECT_EQ(seen->GetIntegerValue("n"), 2);
    // Null gives a usable empty archive with Count 0, not one without a dictionary, which would
    // give -1.
    OwnedArchive empty(TArchiver::CreateWithDictionary(nullptr));
    EXPECT_EQ(empty->Count(), 0);
}

} // namespace
