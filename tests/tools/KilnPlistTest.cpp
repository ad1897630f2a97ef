#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"
#include "tests/support/ReadFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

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
        std::string text;
        const char* message; // after the file's name
    };
    const Case cases[] = {
        { "array.plist", "<plist><array/></plist>", ": root is not a dictionary" },
        { "junk.plist", "junk", ":1:1: text before the root element" },
        { "keyless.plist", "<plist>\n  <dict><true/></dict></plist>", ":2:9: value without a key" },
        { "cycle.bplist",
            std::string("bplist00\xA1\x00\x08", 11) + std::string(6, '\0') + "\x01\x01"
                + std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x0A", 24),
            ": binary property list, byte 8: collection holds itself" },
    };
    for (const Case& c : cases) {
        const std::string file = dir.write(c.name, c.text);
        ProcessResult r = kilnPlist({ "lint", file });
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, file + c.message + "\n") << c.name;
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
             {}, { "json" }, { "json", "a", "b" }, { "lint" }, { "convert", "a" }, { "frobnicate", "a" } }) {
        ProcessResult r = kilnPlist(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.rfind("usage: kiln-plist", 0), 0u);
    }
    for (const std::vector<std::string>& args :
        std::vector<std::vector<std::string>> { { "convert", "--format", "yaml", "a", "b" },
            { "convert", "--format" }, { "lint", "--bogus", "a" }, { "json", "--strict", "a" } }) {
        ProcessResult r = kilnPlist(args);
        EXPECT_EQ(r.exitCode, 2) << args[1];
    }
    ProcessResult help = kilnPlist({ "--help" });
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: kiln-plist", 0), 0u);
    EXPECT_NE(help.out.find("&#1;"), std::string::npos);
    ProcessResult version = kilnPlist({ "--version" });
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("kiln-plist ", 0), 0u);
}

TEST(KilnPlist, ReadsStandardInputAndWritesStandardOutput)
{
    ProcessResult json = RunProcess({ KILN_PLIST, "json", "-" }, kSample);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\n  \"a \\\"quoted", 0), 0u) << json.out;

    CFRef<CFTypeRef> original(plist::parseXML(kSample, 0, nullptr));
    ProcessResult xml = RunProcess({ KILN_PLIST, "convert", "-", "-" }, kSample);
    ASSERT_EQ(xml.exitCode, 0) << xml.err;
    CFRef<CFTypeRef> fromXml(plist::parseXML(xml.out, 0, nullptr));
    EXPECT_TRUE(CFEqual(fromXml.get(), original.get())) << xml.out;

    ProcessResult binary = RunProcess({ KILN_PLIST, "convert", "--format", "binary", "-", "-" }, kSample);
    ASSERT_EQ(binary.exitCode, 0) << binary.err;
    EXPECT_TRUE(plist::isBinary(binary.out));
    CFRef<CFTypeRef> fromBinary(plist::parseXML(binary.out, 0, nullptr));
    EXPECT_TRUE(CFEqual(fromBinary.get(), original.get()));

    // And a binary file on standard input goes back to the same XML.
    ProcessResult back = RunProcess({ KILN_PLIST, "convert", "--format=xml", "-", "-" }, binary.out);
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(back.out, xml.out);

    ProcessResult bad = RunProcess({ KILN_PLIST, "lint", "-" }, "<plist>\n<true/>x</plist>");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "<stdin>:2:8: text outside a value\n");
}

TEST(KilnPlist, AFullStandardOutputIsNamedAsSuch)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const std::string file = dir.write("in.plist", kSample);
    // $1 is the input file; standard output is the full device.
    for (const char* command :
        { "json \"$1\"", "lint \"$1\"", "convert \"$1\" -", "convert --format binary \"$1\" -" }) {
        ProcessResult r = RunProcess(
            { "/bin/sh", "-c", std::string("exec \"$0\" ") + command + " > /dev/full", KILN_PLIST, file });
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_EQ(r.err, "kiln-plist: standard output: No space left on device\n") << command;
    }
}

TEST(KilnPlist, LintWarnsAboutRepeatedKeysAndFailsOnThemWhenStrict)
{
    TempDir dir;
    const std::string repeated = dir.write(
        "repeated.plist", "<plist><dict>\n<key>k</key><true/>\n<key>k</key><false/>\n</dict></plist>");
    const std::string good = dir.write("good.plist", kSample);
    ProcessResult lenient = kilnPlist({ "lint", repeated, good });
    EXPECT_EQ(lenient.exitCode, 0);
    EXPECT_EQ(lenient.err, repeated + ":3:1: warning: duplicate key \"k\"\n");
    EXPECT_EQ(lenient.out, repeated + ": loads, with warnings\n" + good + ": OK\n");
    ProcessResult strict = kilnPlist({ "lint", "--strict", repeated, good });
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_EQ(strict.err, lenient.err);
    EXPECT_EQ(kilnPlist({ "lint", "--strict", good }).exitCode, 0);
    // The last value wins, as when the archive loads.
    ProcessResult json = kilnPlist({ "json", repeated });
    EXPECT_EQ(json.out, "{\n  \"k\": false\n}\n");
}

TEST(KilnPlist, ConvertWritesEitherFormIntoTheSameFile)
{
    TempDir dir;
    const std::string in = dir.write("in.plist", kSample);
    const std::string out = dir.write("out.plist", "");
    const std::string link = dir.path() + "/link.plist";
    ASSERT_EQ(::link(out.c_str(), link.c_str()), 0);
    ProcessResult r = kilnPlist({ "convert", "--format", "binary", in, out });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string binary = ReadFile(link);
    EXPECT_TRUE(plist::isBinary(binary));
    CFRef<CFTypeRef> original(plist::parseXML(kSample, 0, nullptr));
    CFRef<CFTypeRef> converted(plist::parseXML(binary, 0, nullptr));
    EXPECT_TRUE(CFEqual(original.get(), converted.get()));
    ProcessResult back = kilnPlist({ "convert", out, dir.path() + "/back.plist" });
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_FALSE(plist::isBinary(ReadFile(dir.path() + "/back.plist")));
}

} // namespace
