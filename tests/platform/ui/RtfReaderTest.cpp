/*
 * Checks readRtf, whose result holds either a text or an error. Content is compared through
 * plainText() and styling through runs(), where neighbouring pieces of equal style form one run.
 * The remaining tests feed it input that is not RTF, randomly damaged documents, and extreme
 * nesting or counts.
 */
#include "platform/ui/RtfReader.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <random>

namespace {

using ui::readRtf;
using ui::TextStyle;

// A refused document records a failure but yields "<refused>" instead of dereferencing an empty
// text, so the remaining rows of a table still run.
std::string plain(std::string_view document)
{
    auto result = readRtf(document);
    EXPECT_TRUE(result.text) << document;
    return result.text ? result.text->plainText() : "<refused>";
}

TEST(RtfReader, PlainTextOfSmallDocuments)
{
    // Rows to keep in mind when changing the reader: \mac and \ansicpg1252 reach the same two
    // characters from different bytes, so the code page must pick the table. \bin4 skips four raw
    // bytes, so those braces close no group. The brace that closes the outermost group ends the
    // document, whatever follows.
    struct Case {
        const char* rtf;
        const char* text;
    } cases[] = {
        { R"({\rtf1 Hello\par World})", "Hello\nWorld" },
        { "{\\rtf1 one\ntwo\r\nthree}", "onetwothree" }, // raw line ends are not text
        { R"({\rtf1 a\line b\tab c})", "a\nb\tc" },
        { R"({\rtf1 \{braces\} and \\ backslash})", "{braces} and \\ backslash" },
        { R"({\rtf1\ansi\ansicpg1252 caf\'e9 \'80})", "caf\xC3\xA9 \xE2\x82\xAC" },
        { R"({\rtf1\mac caf\'8e \'db})", "caf\xC3\xA9 \xE2\x82\xAC" },
        { R"({\rtf1\ansi \'E9\'e9})", "\xC3\xA9\xC3\xA9" },
        { R"({\rtf1 \'zz ok})", "zz ok" }, // a broken hex escape is dropped
        { R"({\rtf1 \u233?t\u233 ?})", "\xC3\xA9t\xC3\xA9" },
        { R"({\rtf1\uc2 \u8364??x})",
            "\xE2\x82\xAC"
            "x" },
        { R"({\rtf1\uc0 \u8364 x})",
            "\xE2\x82\xAC"
            "x" },
        { R"({\rtf1 \u-4064?})", "\xEF\x80\xA0" }, // negative values wrap to 16 bits
        { R"({\rtf1 \u-10179?\u-8704?})", "\xF0\x9F\x98\x80" }, // a surrogate pair
        { R"({\rtf1 \u-10179? x})", "\xEF\xBF\xBD x" }, // a lone high surrogate
        { R"({\rtf1 {\uc0 \u8364}\u233?})", "\xE2\x82\xAC\xC3\xA9" }, // \uc is restored with its group
        { R"({\rtf1 \u8364\'80x})",
            "\xE2\x82\xAC"
            "x" }, // the fallback may be a hex escape
        { R"({\rtf1{\fonttbl{\f0 Times;}}{\colortbl;\red0\green0\blue0;}{\stylesheet{\s0 Normal;}}{\info{\title T}}Body})",
            "Body" },
        { R"({\rtf1{\*\generator Writer 1.0;}{\*\unknowndest hidden {nested} text}shown})", "shown" },
        { R"({\rtf1 x{\pict\pngblip 89504e47}y})", "xy" }, { R"({\rtf1 a\bin4 }}}}b})", "ab" },
        { R"({\rtf1 a\emdash b\~c\ldblquote d\rdblquote})",
            "a\xE2\x80\x94"
            "b\xC2\xA0"
            "c\xE2\x80\x9C"
            "d\xE2\x80\x9D" },
        { R"({\rtf1 done} trailing {ignored})", "done" }, { "  \n{\\rtf1 leading space}", "leading space" },
        // Unbalanced and truncated documents keep what they have.
        { R"({\rtf1 open {\b group)", "open group" },
        { R"({\rtf1 end in a control word\par)", "end in a control word\n" },
        { R"({\rtf1 stray } close})", "stray " }, { R"({\rtf1 \)", "" },
        { R"({\rtf1 \'4)", "4" }, // a cut-off hex escape is dropped
        { R"({\rtf1 \fs99999999999999999999 big})", "big" },
        { R"({\rtf1 a\u0?b\'00c\'07d})", "abcd" }, // control characters are not text
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain(c.rtf), c.text) << c.rtf;
}

// Sizes are in half points, so \fs24 is 12 points, and \plain brings the size back to 0 as well as
// clearing bold. Font f2 is declared \fnil, which names no family, yet it must count as monospaced
// like the \fmodern f1; that is why "j" and "k" share a run.
TEST(RtfReader, StylesFollowGroupsAndResets)
{
    auto result
        = readRtf(R"({\rtf1{\fonttbl{\f0\fswiss Helvetica;}{\f1\fmodern Courier New;}{\f2\fnil Menlo;}})"
                  R"(\fs24 a{\b b{\i c}\ul d\ulnone e}\b f\b0 g{\fs40 h}\plain i{\f1 j}{\f2 k}})");
    ASSERT_TRUE(result.text);
    auto style = [](bool b, bool i, bool u, int size, bool mono = false) {
        TextStyle s;
        s.bold = b;
        s.italic = i;
        s.underline = u;
        s.halfPoints = size;
        s.monospace = mono;
        return s;
    };
    std::vector<std::pair<std::string, TextStyle>> expected = {
        { "a", style(false, false, false, 24) },
        { "b", style(true, false, false, 24) },
        { "c", style(true, true, false, 24) },
        { "d", style(true, false, true, 24) },
        { "ef", style(true, false, false, 24) }, // the same style inside and after the group
        { "g", style(false, false, false, 24) },
        { "h", style(false, false, false, 40) },
        { "i", style(false, false, false, 0) },
        { "jk", style(false, false, false, 0, true) },
    };
    // An assertion, because the loop indexes runs() by the expected count.
    ASSERT_EQ(result.text->runs().size(), expected.size());
    for (std::size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(result.text->runs()[n].text, expected[n].first);
        EXPECT_TRUE(result.text->runs()[n].style == expected[n].second) << "run " << n;
    }
}

// A document must open with a brace followed by the complete \rtf word; a truncated word, another
// first word or a missing brace gives the same error.
TEST(RtfReader, RefusesWhatIsNotRtf)
{
    for (const char* document : { "", "plain text", "{\\rt", "{\\pict}", "\\rtf1 no brace" }) {
        auto result = readRtf(document);
        EXPECT_FALSE(result.text) << document;
        EXPECT_EQ(result.error, "not an RTF document");
    }
}

// Random bytes, and random damage to a real document, must never crash, hang or yield
// invalid UTF-8.
TEST(RtfReader, SurvivesRandomInput)
{
    // A fixed seed repeats the same inputs on every run, so a failing round can be reproduced.
    std::mt19937 random(20261221);
    const std::string seed
        = R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0 A;}}\uc1 {\b x\u8364?\'e9}\par{\*\d y}\bin3 abc})";
    const char alphabet[] = "{}\\'*uc0123456789-abfsparbinxe ?;";
    // Odd rounds damage the real document. Even rounds build a body from scratch, with arbitrary
    // bytes when the round divides by four and RTF-like characters otherwise.
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        if (round % 2 == 0) {
            // The intact header gets the random body past the "not an RTF document" check.
            input = "{\\rtf1 ";
            std::size_t length = random() % 400;
            for (std::size_t i = 0; i < length; ++i)
                input += round % 4 == 0 ? char(random() % 256) : alphabet[random() % (sizeof alphabet - 1)];
        } else {
            input = seed;
            for (int edits = 0; edits < 6; ++edits) {
                std::size_t at = random() % input.size();
                switch (random() % 3) {
                case 0:
                    input[at] = char(random() % 256);
                    break;
                case 1:
                    // May remove nothing, and near the end it removes only what is left.
                    input.erase(at, random() % 8);
                    break;
                default:
                    input.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
                    break;
                }
                // The next edit takes a remainder by input.size(), which must not be zero.
                if (input.empty())
                    input.push_back('{'); // not = "{": GCC 12 at -O3 reports a false -Wrestrict
            }
        }
        auto result = readRtf(input);
        // Damage to the header may lead to a refusal, which is a valid outcome; only accepted text
        // has to be valid UTF-8.
        if (result.text) {
            std::string text = result.text->plainText();
            ASSERT_TRUE(g_utf8_validate(text.data(), gssize(text.size()), nullptr)) << input;
        }
    }
}

TEST(RtfReader, DeepNestingAndHugeCountsStayBounded)
{
    // Text nested this deep is dropped, but its closing braces must still be matched, or " end"
    // would not be read at the outer level.
    std::string deep
        = "{\\rtf1 start" + std::string(200000, '{') + "lost" + std::string(200000, '}') + " end}";
    EXPECT_EQ(plain(deep), "start end");
    EXPECT_EQ(plain("{\\rtf1 a\\bin2147483647 xyz}"), "a");
    EXPECT_EQ(plain("{\\rtf1\\uc2147483647 \\u65?bcdefgh}"), "A");
    EXPECT_EQ(plain("{\\rtf1\\ansicpg99999999 x\\'e9}"), "x\xC3\xA9"); // an unknown page reads as 1252
}

} // namespace
