#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"
#include "tests/support/ReadFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

ProcessResult kilnPlist(std::vector<std::string> args)
{
    args.insert(args.begin(), KILN_PLIST);
    return RunProcess(args);
}

const std::string kSample
    = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>z</key><array><integer>-3</integer><real>2</real><real>0.5</real><true/><false/>"
      "<data>AAEC</data><date>2020-01-02T03:04:05Z</date><dict/><array/></array>"
      "<key>a \"quoted\"</key><string>tab\there\nline \\ \xE2\x82\xAC&#1;</string>"
      "<key>big</key><integer>9223372036854775807</integer>"
      "<key>bigger</key><integer>18446744073709551615</integer>"
      "</dict></plist>";

TEST(KilnPlist, JsonPrintsSortedEscapedValues)
{
    TempDir dir;
    const std::string file = dir.write("in.plist", kSample);
    ProcessResult r = kilnPlist({ "json", file });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
        "{\n"
        "  \"a \\\"quoted\\\"\": \"tab\\there\\nline \\\\ \xE2\x82\xAC\\u0001\",\n"
        "  \"big\": 9223372036854775807,\n"
        "  \"bigger\": 18446744073709551615,\n"
        "  \"z\": [\n"
        "    -3,\n"
        "    2.0,\n"
        "    0.5,\n"
        "    true,\n"
        "    false,\n"
        "    {\"data\": \"AAEC\"},\n"
        "    \"2020-01-02T03:04:05Z\",\n"
        "    {},\n"
        "    []\n"
        "  ]\n"
        "}\n");
}

TEST(KilnPlist, LintAcceptsOnlyDictionaryArchives)
{
    TempDir dir;
    const std::string good = dir.write("good.plist", kSample);
    ProcessResult ok = kilnPlist({ "lint", good });
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.out, good + ": OK\n");

    struct Case {
        const char* name;
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        { "array.plist", "<plist><array/></plist>", "root is not a dictionary" },
        { "junk.plist", "junk", "not a property list: text before the root element" },
        { "keyless.plist", "<plist><dict><true/></dict></plist>",
            "not a property list: value without a key" },
    };
    for (const Case& c : cases) {
        const std::string file = dir.write(c.name, c.text);
        ProcessResult r = kilnPlist({ "lint", file });
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("kiln-plist: " + file + ": " + c.reason, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
    ProcessResult missing = kilnPlist({ "json", dir.path() + "/missing" });
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "kiln-plist: " + dir.path() + "/missing: No such file or directory\n");
    ProcessResult folder = kilnPlist({ "lint", dir.path() });
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_EQ(folder.err, "kiln-plist: " + dir.path() + ": not a regular file\n");
}

TEST(KilnPlist, ConvertWritesANewOrExistingFileAndNothingOnFailure)
{
    TempDir dir;
    const std::string in = dir.write("in.plist", kSample);
    const std::string out = dir.path() + "/out.plist";
    ProcessResult r = kilnPlist({ "convert", in, out });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string written = ReadFile(out);
    CFRef<CFTypeRef> original(plist::parseXML(kSample, 0, nullptr));
    CFRef<CFTypeRef> converted(plist::parseXML(written, 0, nullptr));
    EXPECT_TRUE(CFEqual(original.get(), converted.get())) << written;

    // Over an existing file, and converting the result again changes no byte.
    ProcessResult again = kilnPlist({ "convert", out, out });
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(ReadFile(out), written);

    // A source that does not load leaves the target alone and creates nothing.
    const std::string bad = dir.write("bad.plist", "<plist><dict><key>k</key></dict></plist>");
    EXPECT_EQ(kilnPlist({ "convert", bad, out }).exitCode, 1);
    EXPECT_EQ(ReadFile(out), written);
    EXPECT_EQ(kilnPlist({ "convert", bad, dir.path() + "/new.plist" }).exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/new.plist"));
    ProcessResult noFolder = kilnPlist({ "convert", in, dir.path() + "/no/such/out.plist" });
    EXPECT_EQ(noFolder.exitCode, 1);
    EXPECT_EQ(noFolder.err, "kiln-plist: " + dir.path() + "/no/such/out.plist: No such file or directory\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(KilnPlist, UsageErrorsExitTwo)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {
             {}, { "json" }, { "lint", "a", "b" }, { "convert", "a" }, { "frobnicate", "a" } }) {
        ProcessResult r = kilnPlist(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.rfind("usage: kiln-plist", 0), 0u);
    }
    ProcessResult help = kilnPlist({ "--help" });
    EXPECT_EQ(help.exitCode, 2);
    EXPECT_EQ(help.out.rfind("usage: kiln-plist", 0), 0u);
}

} // namespace
