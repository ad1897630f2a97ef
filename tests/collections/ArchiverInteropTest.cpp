// OwnedArchive files exchanged with real peers: Python's plistlib and libplist's plistutil.

#include "collections/TArchiver.h"

#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"
#include "tests/support/OwnedArchive.h"
#include "tests/support/ReadFile.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The tests that run these tools have no skip: a machine where they don't run and exit with 0
// fails the test.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPlistutil = "/usr/bin/plistutil";

// CFNumberCreate reads the bytes at &value as the given type, so T must have the size and kind
// that type names. The local reference is dropped on return, so the archive must hold its own to
// the number.
template <typename T> void SetNumber(TArchiver* a, const char* key, CFNumberType type, T value)
{
    CFRef<CFNumberRef> number(CFNumberCreate(nullptr, type, &value));
    a->SetValue(key, number.get());
}

// Every kind of value the archive writes, with the edges that break weaker writers.
void Fill(TArchiver* a)
{
    a->SetIntegerValue("int.min", INT32_MIN);
    a->SetIntegerValue("int.max", INT32_MAX);
    // The magnitude of INT64_MIN is 2**63, one more than a signed 64-bit integer holds, so a
    // writer that negates before printing digits would overflow.
    SetNumber<std::int64_t>(a, "int64.min", kCFNumberSInt64Type, INT64_MIN);
    SetNumber<std::int64_t>(a, "int64.big", kCFNumberSInt64Type, 1234567890123456789LL);
    // Above the signed 64-bit range: a reader that goes through a signed integer would return -1.
    SetNumber<std::uint64_t>(a, "uint64.max", kCFNumberUInt64Type, UINT64_MAX);
    // Neither 0.1 nor 1/3 is exact in binary, so the text must carry enough digits to come back as
    // the same 32-bit value.
    a->SetFloatValue("float.tenth", 0.1f);
    a->SetFloatValue("float.third", 1.0f / 3.0f);
    // The largest finite float: digits rounded up too far would read back as infinity.
    a->SetFloatValue("float.max", 3.4028235e38f);
    SetNumber<double>(a, "double.tenth", kCFNumberFloat64Type, 0.1);
    SetNumber<double>(a, "double.huge", kCFNumberFloat64Type, 1.7976931348623157e308);
    // The smallest positive double, a subnormal: a parser that flushes tiny values to zero fails
    // here.
    SetNumber<double>(a, "double.tiny", kCFNumberFloat64Type, 5e-324);
    SetNumber<double>(a, "double.negative", kCFNumberFloat64Type, -2.5);
    a->SetBooleanValue("yes", true);
    a->SetBooleanValue("no", false);
    a->SetStringValue("empty", "");
    a->SetStringValue("markup", "a & b < c > d \"e\" 'f'");
    // Characters of two, three and four UTF-8 bytes, then two more of three. The four-byte one
    // needs a surrogate pair wherever the text is held as UTF-16, as in the binary form.
    CFRef<CFStringRef> unicode(
        CFStringCreateWithUTF8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC"));
    // The key goes in as bytes read in Mac OS Roman, so these three bytes are three characters and
    // not a euro sign. kExpected decodes the same bytes with mac_roman to get the same key.
    a->SetValue("unicode \xE2\x82\xAC", unicode.get());
    // 300 characters do not fit in a Str255, so the text is stored through SetValue as a CFString.
    // The tab and the line break must survive as they are.
    CFRef<CFStringRef> longText(CFStringCreateWithUTF8(std::string(300, 'x') + "\ttab\nline"));
    a->SetValue("long", longText.get());
    // Every byte value from 0 to 255 once, the zero byte included, so the length has to come from
    // the size argument and not from a terminator.
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    a->SetDataValue("bytes", static_cast<std::uint32_t>(bytes.size()), bytes.data());
    // Null with length 0 stores an empty value, which Python sees as b''. Null with a length above
    // 0 stores nothing.
    a->SetDataValue("nodata", 0, nullptr);
    std::string many(1000, '\x7f');
    a->SetDataValue("many", static_cast<std::uint32_t>(many.size()), many.data());
    // Seconds since 2001-01-01 00:00 GMT: 600000000 is 6944 days and 38400 seconds, which gives
    // 2020-01-06 10:40, the date in kExpected.
    CFRef<CFDateRef> date(CFDateCreate(nullptr, 600000000.0));
    a->SetValue("date", date.get());
    a->SetRectValue("frame", { { 1.5f, -2 }, { 300, 0.25f } });
    OwnedArchive child;
    child->SetStringValue("system.class", "TTask");
    child->SetColorValue("tint", { 0.1f, 0.2f, 0.3f, 1 });
    // The same child goes in twice, under a key and in the list, so both ways of nesting are
    // written and compared.
    a->SetArchive("child", child.a);
    a->AppendArchive(child.a);
    // An archive with no entries must stay in the list as an empty dictionary at index 1 and not
    // be dropped.
    OwnedArchive other;
    a->AppendArchive(other.a);
}

// What Fill() wrote, in Python; F marks a 32-bit float, compared as one.
constexpr const char* kExpected = R"PY(
import datetime, plistlib, struct, sys
class F:
    def __init__(self, v): self.v = v
def same(got, want, path):
    if isinstance(want, F):
        assert isinstance(got, float) and struct.pack('<f', got) == struct.pack('<f', want.v), (path, got)
    elif isinstance(want, dict):
        assert isinstance(got, dict) and sorted(got) == sorted(want), (path, sorted(got), sorted(want))
        for k in want: same(got[k], want[k], path + '/' + k)
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)): same(g, w, path + '/' + str(i))
    else:
        assert type(got) is type(want) and got == want, (path, got, want)
child = {'system.class': 'TTask', 'tint.red': F(0.1), 'tint.green': F(0.2), 'tint.blue': F(0.3), 'tint.alpha': F(1.0)}
expected = {
    'int.min': -2**31, 'int.max': 2**31 - 1, 'int64.min': -2**63, 'int64.big': 1234567890123456789,
    'uint64.max': 2**64 - 1,
    'float.tenth': F(0.1), 'float.third': F(1.0 / 3.0), 'float.max': F(3.4028235e38),
    'double.tenth': 0.1, 'double.huge': 1.7976931348623157e308, 'double.tiny': 5e-324, 'double.negative': -2.5,
    'yes': True, 'no': False, 'empty': '', 'markup': 'a & b < c > d "e" \'f\'',
    'unicode ' + b'\xe2\x82\xac'.decode('mac_roman'): '\u00e9\u20ac\U0001F600 \u65e5\u672c', 'long': 'x' * 300 + '\ttab\nline',
    'bytes': bytes(range(256)), 'nodata': b'', 'many': b'\x7f' * 1000,
    'date': datetime.datetime(2020, 1, 6, 10, 40),
    'frame.origin.x': F(1.5), 'frame.origin.y': F(-2.0), 'frame.size.width': F(300.0), 'frame.size.height': F(0.25),
    'child': child, 'system.objects': [child, {}],
}
)PY";

// The program stops with a failed assert, and so a non-zero exit code, at the first difference. It
// leaves the loaded value in got, which callers use to write it out again. The path is pasted
// between single quotes, so it must hold no quote or backslash.
std::string ReadBack(const std::string& path)
{
    return std::string(kExpected) + "with open('" + path + "', 'rb') as f: got = plistlib.load(f)\n"
        + "same(got, expected, '')\n";
}

// Loads a file and checks it holds what Fill() wrote (reals compared as the getters read them).
void ExpectFilled(const std::string& path)
{
    // The expected values are made afresh by Fill, so the comparison does not depend on the
    // archive that was saved.
    OwnedArchive written;
    Fill(written.a);
    OwnedArchive loaded;
    loaded->fileRef = files::FSGetPathRef(path);
    // A fatal failure returns from this helper alone; the calling test goes on after it.
    ASSERT_EQ(loaded->Load(), 0) << path;
    EXPECT_EQ(loaded->Count(), written->Count());
    for (const char* key : { "int.min", "int.max" })
        EXPECT_EQ(loaded->GetIntegerValue(key), written->GetIntegerValue(key)) << key;
    // The file's 0.1 loads as a double that differs from 0.1f, so these are compared after the
    // getter has narrowed both sides to float.
    for (const char* key : { "float.tenth", "float.third", "float.max", "frame.size.height" })
        EXPECT_EQ(loaded->GetFloatValue(key), written->GetFloatValue(key)) << key;
    // Everything but the 32-bit floats (read back as doubles) compares equal as values.
    for (const char* key : { "int64.min", "int64.big", "uint64.max", "double.tenth", "double.huge",
             "double.tiny", "double.negative", "yes", "no", "empty", "markup", "unicode \xE2\x82\xAC", "long",
             "bytes", "nodata", "many", "date" })
        EXPECT_TRUE(CFEqual(loaded->GetValue(key), written->GetValue(key))) << key;
    // Str255 is spelled out to choose the lookup by key over the one by index.
    OwnedArchive child(loaded->CopyArchive(Str255("child")));
    ASSERT_TRUE(child.a);
    EXPECT_EQ(child->GetStringValue("system.class"), Str255("TTask"));
    EXPECT_EQ(child->GetColorValue("tint").red, 0.1f);
    // Limit is the last index, so two appended archives give 1.
    EXPECT_EQ(loaded->Limit(), 1);
    OwnedArchive appended(loaded->CopyArchive(1));
    ASSERT_TRUE(appended.a);
    EXPECT_EQ(appended->Count(), 0);
}

// Saves what Fill() writes into dir and returns the file's path.
std::string SaveFilled(const TempDir& dir)
{
    OwnedArchive a;
    Fill(a.a);
    a->fileRef = files::FSGetPathRef(dir.write("ours.plist"));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(a->Save(), 0);
    return a->fileRef.path;
}

TEST(ArchiverInterop, PlistlibReadsWhatSaveWritesAndLoadReadsWhatPlistlibWrites)
{
    TempDir dir;
    const std::string ours = SaveFilled(dir);
    const std::string theirs = dir.path() + "/theirs.plist";
    // The dump runs after the comparison, so the file handed to Load comes from values already
    // known to match. sort_keys=False leaves the keys in the order they were read.
    const std::string script = ReadBack(ours) + "with open('" + theirs
        + "', 'wb') as f: plistlib.dump(got, f, sort_keys=False)\nprint('ok')\n";
    ProcessResult r = RunProcess({ kPython, "-c", script });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    ExpectFilled(theirs);
}

TEST(ArchiverInterop, PlistutilReadsWhatSaveWritesAndLoadReadsWhatPlistutilWrites)
{
    TempDir dir;
    const std::string ours = SaveFilled(dir);
    // Through libplist's binary form and back to its own XML, so every value passed its reader.
    const std::string binary = dir.path() + "/theirs.bplist";
    const std::string xml = dir.path() + "/theirs.plist";
    ProcessResult toBinary = RunProcess({ kPlistutil, "-i", ours, "-o", binary, "-f", "bin" });
    ASSERT_EQ(toBinary.exitCode, 0) << toBinary.err;
    ProcessResult toXml = RunProcess({ kPlistutil, "-i", binary, "-o", xml, "-f", "xml" });
    ASSERT_EQ(toXml.exitCode, 0) << toXml.err;
    ExpectFilled(xml);

    // And plistlib agrees with what libplist wrote.
    ProcessResult check = RunProcess({ kPython, "-c", ReadBack(xml) });
    EXPECT_EQ(check.exitCode, 0) << check.err;
}

// Writes what Fill() writes in the binary form into dir and returns the file's path.
std::string SaveFilledBinary(const TempDir& dir)
{
    OwnedArchive a;
    Fill(a.a);
    // Save is not used here: the dictionary goes straight to the binary writer, and the bytes are
    // put in a file by the test.
    auto binary = plist::writeBinary(a->CFType());
    EXPECT_TRUE(binary);
    // A failed write gives an empty file instead of reading an empty result; the peer then fails
    // on it as well.
    return dir.write("ours.bplist", binary ? *binary : "");
}

TEST(ArchiverInterop, BinaryFormBothWaysWithPlistlib)
{
    TempDir dir;
    const std::string ours = SaveFilledBinary(dir);
    const std::string theirs = dir.path() + "/theirs.bplist";
    const std::string script = ReadBack(ours) + "with open('" + theirs
        + "', 'wb') as f: plistlib.dump(got, f, fmt=plistlib.FMT_BINARY)\nprint('ok')\n";
    ProcessResult r = RunProcess({ kPython, "-c", script });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    // rfind with position 0 tests for a prefix. It makes sure that Load meets the binary form here
    // and not XML.
    ASSERT_EQ(ReadFile(theirs).rfind("bplist00", 0), 0u);
    ExpectFilled(theirs);
}

TEST(ArchiverInterop, BinaryFormBothWaysWithPlistutil)
{
    TempDir dir;
    // Theirs: libplist's binary form of what Save wrote.
    const std::string xml = SaveFilled(dir);
    const std::string theirs = dir.path() + "/theirs.bplist";
    ProcessResult toBinary = RunProcess({ kPlistutil, "-i", xml, "-o", theirs, "-f", "bin" });
    ASSERT_EQ(toBinary.exitCode, 0) << toBinary.err;
    ASSERT_EQ(ReadFile(theirs).rfind("bplist00", 0), 0u);
    ExpectFilled(theirs);
    // Ours: libplist reads our binary form; its XML of it loads as what was written.
    const std::string ours = SaveFilledBinary(dir);
    const std::string back = dir.path() + "/back.plist";
    ProcessResult toXml = RunProcess({ kPlistutil, "-i", ours, "-o", back, "-f", "xml" });
    ASSERT_EQ(toXml.exitCode, 0) << toXml.err;
    ExpectFilled(back);
}

TEST(ArchiverInterop, LoadReadsPlistlibOnlyForms)
{
    TempDir dir;
    const std::string path = dir.write("py.plist");
    // Forms that Fill does not write: a whole number as a real, and an empty dictionary and an
    // empty list directly under keys.
    const std::string script = "import plistlib\n"
                               "d = {'u64': 2**64 - 1, 'i': 7, 'r': 2.0, 'e': {}, 'a': [], 's': ''}\n"
                               "open('"
        + path + "', 'wb').write(plistlib.dumps(d))\n";
    ProcessResult r = RunProcess({ kPython, "-c", script });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    OwnedArchive a;
    a->fileRef = files::FSGetPathRef(path);
    ASSERT_EQ(a->Load(), 0);
    EXPECT_EQ(a->Count(), 6);
    EXPECT_EQ(a->GetIntegerValue("i"), 7);
    // A real with no fraction converts exactly, so 2.0 reads as 2.
    EXPECT_EQ(a->GetIntegerValue("r"), 2);
    // The key is present but its value does not fit, which gives 0; -1 is the answer for a missing
    // key.
    EXPECT_EQ(a->GetIntegerValue("u64"), 0); // beyond 32 bits
    std::uint64_t u64 = 0;
    // The number itself was loaded whole: read as unsigned 64 bits it still gives 2**64 - 1.
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(a->GetValue("u64")), kCFNumberUInt64Type, &u64));
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(a->GetValue("e"))), 0);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(a->GetValue("a"))), 0);
    // GetStringValue gives an empty string for a missing key too, so presence has to be asked for
    // separately.
    EXPECT_TRUE(a->ContainsKey("s"));
}

} // namespace
