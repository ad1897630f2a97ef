/*
 * Checks how one line of text is split into arguments, along with the small helpers that clean a
 * token or cut a path. The tables for the splitter and for CleanLiterals spell blanks, quotes and
 * backslashes as visible markers, and BytesOf turns inputs and expectations alike into real bytes
 * before they are compared. An argument is normally handed on when a blank follows it, so the
 * table expects a plain last word without one to be dropped.
 */
#include "process/ProcessTokenizer.h"
#include "tests/support/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes ␣ as a blank, ⟨q⟩ as a double quote and ⟨b⟩ as a backslash, so the table reads
// like the rules it checks.
std::string BytesOf(std::string text)
{
    for (auto [from, to] : { std::pair { "␣", " " }, { "⟨q⟩", "\"" }, { "⟨b⟩", "\\" } }) {
        // Each round searches from the start again, and the loop ends because no replacement
        // contains a marker. The markers take several bytes in UTF-8, so their length is measured
        // in bytes.
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, std::string(from).size(), to);
    }
    return text;
}

TEST(ProcessTokenizer, SplitsCommandLines)
{
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // A quote that opens an argument also ends it on closing, so "ab"cd gives ab and cd, while
    // quotes inside a word just shield the blanks: a"b c"d stays one argument, ab cd.
    const Case cases[] = {
        { "/usr/bin/php␣⟨q⟩/A␣B/install.php⟨q⟩␣-install␣",
            { "/usr/bin/php", "/A␣B/install.php", "-install" } },
        { "--password=⟨q⟩x␣y⟨q⟩␣--base_version=⟨q⟩⟨q⟩␣", { "--password=x␣y", "--base_version=" } },
        { "a⟨q⟩b␣c⟨q⟩d␣e␣", { "ab␣cd", "e" } },
        { "⟨q⟩ab⟨q⟩cd␣", { "ab", "cd" } },
        { "--x=⟨q⟩a⟨b⟩⟨q⟩b⟨b⟩⟨b⟩c⟨q⟩␣", { "--x=a⟨q⟩b⟨b⟩c" } },
        { "ls␣a", { "ls" } },
        { "cmd␣⟨q⟩⟨q⟩␣x␣", { "cmd", "", "x" } },
        { "--x=⟨q⟩abc", { "--x=abc" } },
        { "run␣-v␣\n", { "run", "-v" } },
        { "a\tb\rc\nd␣e␣", { "a\tb\rc\nd", "e" } },
        { "a⟨b⟩␣b␣c␣", { "a␣b", "c" } },
        { "x␣⟨q⟩a␣b⟨q⟩", { "x", "a␣b" } },
        { "it's␣ok␣", { "it's", "ok" } },
        { "␣␣␣a␣␣␣b␣␣", { "a", "b" } },
        { "a␣tail⟨b⟩", { "a", "tail⟨b⟩" } },
        { "", {} },
        { "␣␣␣", {} },
        { "x", {} },
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        for (const auto& arg : c.args)
            expected.push_back(BytesOf(arg));
        EXPECT_EQ(BuildArgv(BytesOf(c.line)), expected) << c.line;
    }
}

TEST(ProcessTokenizer, QuotedValuesRoundTripWhateverTheyHold)
{
    // What a builder of command lines relies on: escape every quote and backslash of the
    // value, wrap it in quotes, and it comes back as one argument.
    auto quote = QuotedArgument;
    const std::string values[]
        = { "", " ", "a b", "\"", "\\", "\\\"", "end\\", "line\nfeed", "x\" y \\\" z", "\x01\x7f\xff" };
    for (const auto& value : values) {
        EXPECT_EQ(
            BuildArgv("--password=" + quote(value) + " "), std::vector<std::string> { "--password=" + value })
            << value;
        EXPECT_EQ(BuildArgv("cmd " + quote(value) + " "), (std::vector<std::string> { "cmd", value }))
            << value;
    }
}

TEST(ProcessTokenizer, LinesBeyondSixteenBitPositionsSplitCompletely)
{
    // 70000 is past 65535, the largest unsigned 16-bit position, so the quoted copy also begins
    // beyond it.
    std::string big(70000, 'x');
    std::string line = "a " + big + " \"" + big + "\" z ";
    EXPECT_EQ(BuildArgv(line), (std::vector<std::string> { "a", big, big, "z" }));
}

TEST(ProcessTokenizer, CleanLiteralsDropsQuotesAndResolvesEscapes)
{
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto c : { Case { "a⟨q⟩b⟨q⟩c", "abc" }, Case { "⟨b⟩⟨q⟩x⟨b⟩⟨b⟩", "⟨q⟩x⟨b⟩" }, Case { "x⟨b⟩", "x⟨b⟩" },
             Case { "⟨b⟩a⟨b⟩", "a⟨b⟩" }, Case { "", "" } }) {
        std::string token = BytesOf(c.in);
        CleanLiterals(token);
        EXPECT_EQ(token, BytesOf(c.out)) << c.in;
    }
}

TEST(ProcessTokenizer, PathHelpers)
{
    struct Case {
        const char* path;
        const char* name;
        const char* dir;
    };
    // TrimLastToken cuts from the last slash on, so a// leaves a/ and php, without a slash, stays
    // whole; GetNameOnly first passes over trailing slashes.
    for (auto c : { Case { "/usr/bin/php", "php", "/usr/bin" }, Case { "/php", "php", "" },
             Case { "/usr/bin/", "bin", "/usr/bin" }, Case { "php", "php", "php" }, Case { "/", "/", "" },
             Case { "", "", "" }, Case { "a//", "a", "a/" } }) {
        EXPECT_EQ(GetNameOnly(c.path), c.name) << c.path;
        std::string dir = c.path;
        TrimLastToken(dir);
        EXPECT_EQ(dir, c.dir) << c.path;
    }
}

} // namespace
