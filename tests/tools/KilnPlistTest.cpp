/*
 * Runs the kiln-plist program as a child process and checks its exit code, its two output streams
 * and the files it leaves. Inputs are XML text or binary lists built byte by byte, put in a
 * TempDir or fed to standard input; results are compared as exact text, or parsed again and
 * compared with CFEqual. Exit code 1 stands for a file or stream that failed, 2 for wrong
 * arguments. Positions in the expected messages follow from the exact bytes of the inputs, so
 * changing an input means working them out again.
 */
#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"
#include "tests/support/ReadFile.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The program's path goes first because RunProcess executes its first argument; the list is a
// copy, so the caller's stays as it was.
ProcessResult kilnPlist(std::vector<std::string> args)
{
    args.insert(args.begin(), KILN_PLIST);
    return RunProcess(args);
}

// 234 bytes of binary property list: twelve arrays, each holding fourteen references to the
// next, that stand for 14^12 values.
std::string expandingFile()
{
    // In the marker byte the high half, A, means array and the low half, E, the count 14; the
    // fourteen one-byte references after it all name the next object. Object 12, added after the
    // loop, is a plain true.
    std::string file = "bplist00";
    for (int level = 0; level < 12; ++level)
        file += '\xAE' + std::string(14, static_cast<char>(level + 1));
    file += '\x09';
    // The offset table has one byte per object. An array takes 15 bytes, so object 5 starts at 8 +
    // 75 = 83 and the last object at 188, which still fits a byte.
    for (int object = 0; object < 13; ++object)
        file += static_cast<char>(8 + 15 * object);
    // The trailer: one-byte offsets and references, 13 objects (0D), root object 0, and the
    // table's own offset, 8 + 180 + 1 = 189 (BD). Table and trailer add 13 + 32 bytes, which makes
    // 234.
    file
        += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x0D" + std::string(15, '\0') + '\xBD';
    return file;
}

// kiln-plist with a ceiling on the files it writes and, outside sanitizer builds (which
// reserve far more address space), on its memory: should the bound on shared references
// ever break, the expanding file fails the test instead of filling the disk or the memory.
ProcessResult boundedKilnPlist(std::vector<std::string> args)
{
#ifdef __SANITIZE_ADDRESS__
    const std::string limits = "ulimit -f 131072";
#else
    const std::string limits = "ulimit -f 131072 && ulimit -v 4194304";
#endif
    // With sh -c the first argument after the script becomes $0 and the rest "$@", so KILN_PLIST
    // must stand directly before the caller's arguments. The exec keeps the limits and makes the
    // program's exit code the one returned.
    args.insert(args.begin(), { "/bin/sh", "-c", limits + " && exec \"$0\" \"$@\"", KILN_PLIST });
    return RunProcess(args);
}

std::size_t entriesIn(const std::string& folder)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The keys are out of order and the strings need escaping, to exercise the JSON writer; the two
// big integers are 2^63 - 1 and 2^64 - 1. LintSaysWhereAFileFails depends on the length of the
// first line.
const std::string kSample
    = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>z</key><array><integer>-3</integer><real>2</real><real>0.5</real><true/><false/>"
      "<data>AAEC</data><date>2020-01-02T03:04:05Z</date><dict/><array/></array>"
      "<key>a \"quoted\"</key><string>tab\there\nline \\ \xE2\x82\xAC&#1;</string>"
      "<key>big</key><integer>9223372036854775807</integer>"
      "<key>bigger</key><integer>18446744073709551615</integer>"
      "</dict></plist>";

// Keys come out sorted although z stands first in the source, the real 2 keeps a decimal point
// that sets it apart from an integer, and data becomes an object holding base64.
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

// A good file is reported on standard output, a bad one on standard error alone; a path that
// cannot be read gets the program's name in front.
TEST(KilnPlist, LintSaysWhereAFileFails)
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
    // The cut keeps 118 bytes, 39 of them the first line with its newline, so 79 characters remain
    // and the end is met at 2:80. The expanding file may stand for 32 x 234 + 16 Mi = 16,784,704
    // values: object 6 stands for about 8.1 million, object 5 for 14 times as many, so the error
    // names byte 83, where object 5 starts. The cyclic file is one array whose single reference,
    // 0, names itself.
    const Case cases[] = {
        { "junk.plist", "junk", ":1:1: text before the root element" },
        { "cut.plist", kSample.substr(0, 118), ":2:80: unexpected end of file" },
        { "expanding.bplist", expandingFile(),
            ": binary property list, byte 83: shared references expand it past 32 values per byte of the "
            "file "
            "(plus 16 Mi) when written out" },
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
    // Source and target are the same path, so this passes only if the input is read in full before
    // the target is changed.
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
    // The three are in.plist, out.plist and bad.plist; a fourth would be a temporary file left
    // behind by a conversion.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

// The operands a, b and c need not exist: the arguments are checked before a file is opened, and
// exit code 2 keeps such mistakes apart from failures on a file.
TEST(KilnPlist, UsageErrorsSayWhatIsWrongAndExitTwo)
{
    // Some rows hold two mistakes, and the expected message fixes which is reported: after an
    // empty --format= it is the bad format, not the missing operands.
    const struct {
        std::vector<std::string> args;
        const char* problem;
    } cases[] = {
        { {}, "no command given" },
        { { "frobnicate", "a" }, "unknown command 'frobnicate'" },
        { { "json" }, "json: missing FILE" },
        { { "json", "a", "b" }, "json: unexpected operand 'b'" },
        { { "lint" }, "lint: missing FILE" },
        { { "convert" }, "convert: missing FILE and OUT" },
        { { "convert", "a" }, "convert: missing OUT" },
        { { "convert", "a", "b", "c" }, "convert: unexpected operand 'c'" },
        { { "convert", "--format", "yaml", "a", "b" }, "unknown format 'yaml' (xml or binary)" },
        { { "convert", "--format=" }, "unknown format '' (xml or binary)" },
        { { "convert", "a", "--format" }, "--format needs xml or binary after it" },
        { { "lint", "--bogus", "a" }, "unknown option '--bogus' for lint" },
        { { "json", "--strict", "a" }, "unknown option '--strict' for json" },
        { { "convert", "--non-finite-as-strings", "a", "b" },
            "unknown option '--non-finite-as-strings' for convert" },
    };
    for (const auto& c : cases) {
        ProcessResult r = kilnPlist(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.problem;
        EXPECT_EQ(r.out, "");
        const std::string first = "kiln-plist: " + std::string(c.problem) + "\n";
        EXPECT_EQ(r.err.substr(0, first.size()), first);
        EXPECT_EQ(r.err.find("usage: kiln-plist"), first.size()) << r.err;
    }
    ProcessResult help = kilnPlist({ "--help" });
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // text begins with these words.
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
    // Equal bytes from the XML and the binary source show that the output depends on the values,
    // not on the form they were read from.
    EXPECT_EQ(back.out, xml.out);

    ProcessResult bad = RunProcess({ KILN_PLIST, "lint", "-" }, "<plist>\n<true/>x</plist>");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "<stdin>:2:8: text outside a value\n");
}

// /dev/full can be opened for writing but fails writes with ENOSPC. A shell makes the redirection
// because RunProcess connects standard output to its own pipe. For lint, a lost OK line has to
// count as a failure too.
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
    // A hard link is a second name for the same file. If convert renamed a new file over out, the
    // link would still name the old, empty one and the read through it would find no binary list.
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

TEST(KilnPlist, AnyValueMayBeTheRoot)
{
    TempDir dir;
    const struct {
        const char* root;
        const char* json;
    } cases[] = {
        { "<array><integer>1</integer><string>a</string></array>", "[\n  1,\n  \"a\"\n]\n" },
        { "<array/>", "[]\n" },
        { "<string>caf\xC3\xA9</string>", "\"caf\xC3\xA9\"\n" },
        { "<integer>-7</integer>", "-7\n" },
        { "<real>0.5</real>", "0.5\n" },
        { "<true/>", "true\n" },
        { "<date>2020-01-02T03:04:05Z</date>", "\"2020-01-02T03:04:05Z\"\n" },
        { "<data>AAEC</data>", "{\"data\": \"AAEC\"}\n" },
    };
    for (const auto& c : cases) {
        const std::string text = std::string("<plist version=\"1.0\">") + c.root + "</plist>";
        const std::string in = dir.write("in.plist", text);
        ProcessResult json = kilnPlist({ "json", in });
        EXPECT_EQ(json.exitCode, 0) << c.root << json.err;
        EXPECT_EQ(json.out, c.json);
        EXPECT_EQ(kilnPlist({ "lint", in }).out, in + ": OK\n") << c.root;
        CFRef<CFTypeRef> original(plist::parseXML(text, 0, nullptr));
        for (const char* format : { "xml", "binary" }) {
            const std::string out = dir.path() + "/out." + format;
            // Removed so that what is read back cannot be left over from the value before.
            std::filesystem::remove(out);
            ProcessResult convert = kilnPlist({ "convert", "--format", format, in, out });
            ASSERT_EQ(convert.exitCode, 0) << c.root << convert.err;
            CFRef<CFTypeRef> back(plist::parseXML(ReadFile(out), 0, nullptr));
            EXPECT_TRUE(CFEqual(original.get(), back.get())) << c.root << " " << format;
        }
    }
}

// One real without a JSON form refuses the whole file, with nothing printed. The place is given as
// a JSON Pointer: in the key odd/~ the slash becomes ~1 and the tilde ~0, and the final 1 is the
// index of nan in the array.
TEST(KilnPlist, RealsJsonCannotHoldAreRefusedOrWrittenAsStrings)
{
    TempDir dir;
    const std::string in = dir.write("reals.plist",
        "<plist><dict><key>ok</key><real>1.5</real><key>odd/~</key><array><real>1</real><real>nan</real>"
        "<real>inf</real><real>-inf</real></array></dict></plist>");
    ProcessResult refused = kilnPlist({ "json", in });
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
        "kiln-plist: " + in
            + ": cannot be written as JSON: the real nan at /odd~1~0/1, which has no JSON form "
              "(--non-finite-as-strings writes it as the string \"nan\")\n");
    ProcessResult strings = kilnPlist({ "json", "--non-finite-as-strings", in });
    EXPECT_EQ(strings.exitCode, 0) << strings.err;
    EXPECT_EQ(strings.out,
        "{\n  \"odd/~\": [\n    1.0,\n    \"nan\",\n    \"inf\",\n    \"-inf\"\n  ],\n  \"ok\": 1.5\n}\n");
    for (const char* real : { "inf", "-inf" }) {
        ProcessResult r = RunProcess(
            { KILN_PLIST, "json", "-" }, std::string("<plist><real>") + real + "</real></plist>");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err,
            std::string("kiln-plist: <stdin>: cannot be written as JSON: the real ") + real
                + " at the root, which has no JSON form (--non-finite-as-strings writes it as the string \""
                + real + "\")\n");
    }
}

// Lint, which writes no converted file, must refuse with the same message as json and both forms
// of convert, so the bound has to apply while loading, not in one of the writers.
TEST(KilnPlist, AFileThatStandsForFarMoreThanItHoldsIsRefusedQuickly)
{
    TempDir dir;
    const std::string in = dir.write("expanding.bplist", expandingFile());
    const std::string reason = in
        + ": binary property list, byte 83: shared references expand it past 32 values per byte of the file "
          "(plus 16 "
          "Mi) when written out\n";
    ProcessResult lint = boundedKilnPlist({ "lint", in });
    EXPECT_EQ(lint.exitCode, 1);
    EXPECT_EQ(lint.err, reason);
    ProcessResult json = boundedKilnPlist({ "json", in });
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(json.err, reason);
    for (const char* format : { "xml", "binary" }) {
        ProcessResult convert = boundedKilnPlist({ "convert", "--format", format, in, dir.path() + "/out" });
        EXPECT_EQ(convert.exitCode, 1);
        EXPECT_EQ(convert.err, reason);
    }
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// A binary file of about 1 MB whose one 1 MiB data value is held 100 times: some 140 MB of
// XML, long enough to write that a signal meets the write under way.
std::string slowToWrite()
{
    // Few values but much text: the list stands for 101 values, far below the bound that stops the
    // result of expandingFile, while base64 turns each 1 MiB into about 1.4 MB.
    const std::size_t size = std::size_t(1) << 20;
    std::string file = "bplist00";
    // A low half of F says that the count follows as an integer: 10 announces one byte, and
    // hexadecimal 64 is 100. The references all name object 1, which starts at 8 + 3 + 100 = 111.
    file += "\xAF\x10\x64" + std::string(100, '\x01');
    const std::size_t data = file.size();
    // Here 12 announces a four-byte length, hexadecimal 00100000 or 1 MiB. Its string is built
    // with an explicit size because a C string would end at the leading zero byte.
    file += "\x4F\x12";
    file += std::string("\x00\x10\x00\x00", 4);
    for (std::size_t i = 0; i < size; ++i)
        file += static_cast<char>(i * 7);
    const std::size_t table = file.size();
    for (std::size_t offset : { std::size_t(8), data })
        for (int shift = 24; shift >= 0; shift -= 8)
            file += static_cast<char>(offset >> shift);
    file += std::string(6, '\0') + "\x04\x01" + std::string(7, '\0') + "\x02" + std::string(8, '\0');
    for (int shift = 56; shift >= 0; shift -= 8)
        file += static_cast<char>(table >> shift);
    return file;
}

// Starts convert of in to out and sends signal once its temporary file exists. The exit
// status, or nothing when the conversion was done before the signal met it.
std::optional<int> signalDuringConvert(
    const TempDir& dir, const std::string& in, const std::string& out, int signal, bool& outBeforeRename)
{
    // Forks by itself because RunProcess returns once its child has ended, which leaves no moment
    // to send a signal.
    pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(KILN_PLIST, KILN_PLIST, "convert", in.c_str(), out.c_str(), nullptr);
        ::_exit(127);
    }
    bool seen = false;
    int status = 0;
    pid_t ended = 0;
    // Looks about once a millisecond, for a minute or so at most, until the temporary file shows
    // up beside the target or the child ends.
    for (int polls = 0; polls < 60000 && !seen && ended == 0; ++polls) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            seen = seen || entry.path().filename().string().rfind(".kiln-save-", 0) == 0;
        if (!seen) {
            ended = ::waitpid(child, &status, WNOHANG);
            ::usleep(1000);
        }
    }
    outBeforeRename = std::filesystem::exists(out);
    // While ended is 0 the child has not been reaped, so its process id cannot have passed to
    // another process, even if it has just exited. A child that outlasted the polling is ended
    // here too.
    if (ended == 0) {
        ::kill(child, signal);
        ::waitpid(child, &status, 0);
    }
    // Exit code 0 means the conversion beat the signal. Otherwise the raw wait status is returned,
    // not an exit code, so the caller takes it apart with WIFSIGNALED and WTERMSIG.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    return status;
}

// The program has to die by the signal itself, not exit with a code of its own, and has to remove
// its temporary first. An existing target must keep its old content.
TEST(KilnPlist, ASignalDuringConvertLeavesNoTemporaryAndNoNewFile)
{
    TempDir dir;
    const std::string in = dir.write("slow.bplist", slowToWrite());
    const std::string existing = dir.path() + "/existing.plist";
    const std::string fresh = dir.path() + "/new.plist";
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        for (const std::string& out : { fresh, existing }) {
            const bool isNew = out == fresh;
            // A conversion that wins the race with the signal proves nothing: tried again.
            std::optional<int> status;
            bool outBeforeRename = false;
            // Each attempt starts from the same state, because a conversion that won has created
            // or overwritten its target.
            for (int attempt = 0; attempt < 5 && !status; ++attempt) {
                std::filesystem::remove(fresh);
                dir.write("existing.plist", "old");
                status = signalDuringConvert(dir, in, out, signal, outBeforeRename);
            }
            ASSERT_TRUE(status) << "every conversion ended before the signal met it";
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
            // No new file before the rename, none after the signal, no temporary left.
            EXPECT_EQ(outBeforeRename, !isNew);
            EXPECT_EQ(std::filesystem::exists(out), !isNew) << signal;
            EXPECT_EQ(ReadFile(existing), "old");
            EXPECT_EQ(entriesIn(dir.path()), 2u) << signal;
        }
    }
}

// Following a link in a folder that other users can change would let them choose the file that is
// written. The cases vary the folder's mode, the chain of links and, as root, the owners.
TEST(KilnPlist, ConvertWritesThroughALinkOnlyWhereNoOneElseCanChangeIt)
{
    TempDir dir;
    const std::string in = dir.write("in.plist", kSample);
    const std::string target = dir.write("target.plist", "old");
    // The mode is set with chmod because the umask could trim bits given at creation. ASSERT would
    // not compile here, as the lambda returns a value.
    const auto linkIn = [&](const std::string& folder, mode_t mode, const std::string& to) {
        const std::string at = dir.mkdir(folder);
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
        const std::string link = at + "/link.plist";
        EXPECT_EQ(::symlink(to.c_str(), link.c_str()), 0);
        return link;
    };
    const std::string own = linkIn("own", 0755, target);
    const std::string sticky = linkIn("sticky", 01777, target);
    const std::string open = linkIn("open", 0777, target);
    const std::string groupOpen = linkIn("group", 0775, target);
    // This folder is private, but its link leads to the one in open, so a check of the first link
    // alone would let it through.
    const std::string chained = linkIn("chain", 0700, open);
    const struct {
        const std::string& link;
        const char* folder; // of the link refused; null: written through
        bool first; // the link named, not one it leads to
    } cases[] = {
        { own, nullptr, true },
        { sticky, nullptr, true },
        { open, "open", true },
        { groupOpen, "group", true },
        { chained, "open", false },
    };
    for (const auto& c : cases) {
        // Emptied first, so that content afterwards proves a write through the link and an empty
        // file proves that a refusal came before writing.
        ASSERT_EQ(::truncate(target.c_str(), 0), 0);
        ProcessResult r = kilnPlist({ "convert", in, c.link });
        if (!c.folder) {
            EXPECT_EQ(r.exitCode, 0) << c.link << r.err;
            EXPECT_FALSE(ReadFile(target).empty()) << c.link;
        } else {
            EXPECT_EQ(r.exitCode, 1) << c.link;
            const std::string folder = dir.path() + "/" + c.folder;
            EXPECT_EQ(r.err,
                "kiln-plist: " + c.link + ": "
                    + (c.first ? std::string("is a symbolic link")
                               : "leads through " + open + ", a symbolic link")
                    + " in a folder others can change (" + folder + "); give the file it leads to instead\n");
            EXPECT_EQ(ReadFile(target), "") << c.link;
        }
        // A rename onto the link's path would have put a regular file in its place.
        EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    }

    // In a sticky folder only a link of the user's own (or root's) is followed; another
    // user's could have been put there for the user to write through.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a link owned by another user needs root to make";
    // lchown changes the owner of the link itself; chown would follow it to the target.
    ASSERT_EQ(::lchown(sticky.c_str(), 65534, 65534), 0);
    ProcessResult foreign = kilnPlist({ "convert", in, sticky });
    EXPECT_EQ(foreign.exitCode, 1);
    EXPECT_EQ(foreign.err,
        "kiln-plist: " + sticky + ": is a symbolic link in a folder others can change (" + dir.path()
            + "/sticky); give the file it leads to instead\n");
    const std::string theirs = linkIn("theirs", 0755, target);
    // Mode 0755 keeps others from writing and the link is root's, yet the folder's new owner could
    // still replace the link, so ownership counts as well as the mode bits.
    ASSERT_EQ(::chown((dir.path() + "/theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(kilnPlist({ "convert", in, theirs }).exitCode, 1);
}

} // namespace
