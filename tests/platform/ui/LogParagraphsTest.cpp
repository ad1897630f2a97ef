#include "platform/ui/LogParagraphs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using ui::LogParagraphs;

constexpr std::string_view kSeparator = LogParagraphs::kLineSeparator;
constexpr int kGroup = LogParagraphs::kLinesPerParagraph;

std::string lines(int from, int count)
{
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

// Which stored line ends are real line feeds, as a string of 'n' (line feed) and 's'
// (separator).
std::string lineEnds(const std::string& stored)
{
    std::string ends;
    for (std::size_t at = 0; at < stored.size(); ++at) {
        if (stored[at] == '\n')
            ends += 'n';
        else if (stored.compare(at, kSeparator.size(), kSeparator) == 0)
            ends += 's', at += kSeparator.size() - 1;
    }
    return ends;
}

TEST(LogParagraphs, EveryGroupOfLinesEndsWithALineFeedAcrossAppends)
{
    std::string group = std::string(kGroup - 1, 's') + "n";
    struct Case {
        std::vector<int> appends; // lines in each appendText
    };
    for (const Case& c : { Case { { 3 * kGroup } }, Case { { 1, kGroup - 2, 1, 1, kGroup } },
             Case { { kGroup - 1, 1, 2 * kGroup + 5 } } }) {
        LogParagraphs paragraphs;
        std::string original, stored;
        int next = 0;
        for (int count : c.appends) {
            std::string text = lines(next, count);
            next += count;
            original += text;
            stored += paragraphs.stored(text);
        }
        std::string expected;
        for (int i = 0; i < next; ++i)
            expected += group[i % kGroup];
        EXPECT_EQ(lineEnds(stored), expected) << "appends of " << c.appends.size();
        EXPECT_EQ(LogParagraphs::withLineFeeds(stored), original);
    }
}

TEST(LogParagraphs, CarriageReturnsAndAReplacedBufferStartNewGroups)
{
    LogParagraphs paragraphs;
    // A CR LF stays one line end; a lone CR ends the buffer line, so counting starts again.
    EXPECT_EQ(paragraphs.stored("a\r\nb\rc\nd\n"),
        "a\r\nb\rc" + std::string(kSeparator) + "d" + std::string(kSeparator));
    // A CR at the end of one append and its LF at the start of the next are still a pair.
    EXPECT_EQ(paragraphs.stored("e\r"), "e\r");
    EXPECT_EQ(paragraphs.stored("\nf\n"), "\nf" + std::string(kSeparator));

    paragraphs.stored(lines(0, kGroup - 2));
    paragraphs.restart();
    EXPECT_EQ(lineEnds(paragraphs.stored(lines(0, kGroup))), std::string(kGroup - 1, 's') + "n");
}

TEST(LogParagraphs, AnyTextComesBackAsItWent)
{
    // Bytes a log can hold, invalid UTF-8 and pieces of the separator's own bytes included.
    const std::string alphabet[]
        = { "a", "\n", "\r", "\xE2", "\x80", "\xA8", "\xE2\x80", "\xFF", "\xC3\xA9", " ", "" };
    std::mt19937 random(20261222);
    for (int round = 0; round < 2000; ++round) {
        LogParagraphs paragraphs;
        std::string original, stored;
        for (int piece = 0; piece < 8; ++piece) {
            std::string text;
            for (int n = int(random() % 40); n > 0; --n)
                text += alphabet[random() % std::size(alphabet)];
            original += text;
            stored += paragraphs.stored(text);
        }
        // Only text that has no separator of its own comes back byte for byte; a child's own
        // U+2028 reads back as a line feed, which is what it shows as.
        if (original.find(kSeparator) != std::string::npos)
            continue;
        ASSERT_EQ(LogParagraphs::withLineFeeds(stored), original) << "round " << round;
    }
}

} // namespace
