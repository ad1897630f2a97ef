/*
 * Turns the install script's tab-separated table into targets, finds them by name and prints them
 * as aligned columns. Lookups go through one accessor, which parses the built-in text on first use
 * and gives way to a test table while one is set. Parsing copies every field, so the targets do
 * not depend on the text they came from.
 */
#include "app/TargetTable.h"
#include "app/Translation.h"

#include <algorithm>

namespace {

// Keeps empty parts: two separators in a row give an empty part between them, and an empty text
// gives one empty part. Callers drop what they do not want.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

} // namespace

std::vector<TargetInfo> ParseTargetTable(std::string_view text)
{
    std::vector<TargetInfo> targets;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::vector<std::string_view> fields = split(line, '\t');
        if (fields.size() < 2 || fields[0].empty() || fields[1].empty())
            continue;
        // Only name and title are required; a line of two fields gives a target with an empty
        // compiler and no packages.
        TargetInfo target { std::string(fields[0]), std::string(fields[1]),
            fields.size() > 2 ? std::string(fields[2]) : std::string(), {} };
        if (fields.size() > 3)
            for (std::string_view package : split(fields[3], ' '))
                if (!package.empty())
                    target.packages.emplace_back(package);
        targets.push_back(std::move(target));
    }
    return targets;
}

namespace {

std::optional<std::vector<TargetInfo>> s_testTable;

} // namespace

const std::vector<TargetInfo>& Targets()
{
    static const std::vector<TargetInfo> s_targets = ParseTargetTable(kTargetTableText);
    return s_testTable ? *s_testTable : s_targets;
}

void SetTargetTableForTesting(std::optional<std::string_view> text)
{
    s_testTable.reset();
    if (text)
        s_testTable = ParseTargetTable(*text);
}

// The first match wins if a name is repeated. The pointer leads into the current table, so one
// found in a test table does not outlive that table's replacement.
const TargetInfo* FindTarget(std::string_view name)
{
    const std::vector<TargetInfo>& targets = Targets();
    auto it = std::find_if(
        targets.begin(), targets.end(), [&](const TargetInfo& target) { return target.name == name; });
    return it == targets.end() ? nullptr : &*it;
}

std::string TargetListText(const std::vector<TargetInfo>& targets)
{
    struct Row {
        std::string cells[4];
    };
    // The heading is a row like the others, so its translated words count towards the column
    // widths.
    std::vector<Row> rows { { { Tr("TARGET"), Tr("TITLE"), Tr("COMPILER"), Tr("DEBIAN PACKAGES") } } };
    for (const TargetInfo& target : targets) {
        std::string packages;
        for (const std::string& package : target.packages)
            packages += (packages.empty() ? "" : " ") + package;
        // The mark is added before measuring, so it takes part in the width of the first column.
        std::string name = target.name + (target.name == kDefaultTarget ? " *" : "");
        rows.push_back({ { name, Tr(target.title.c_str()), target.compiler, packages } });
    }
    // Titles may hold letters of more than one byte; columns are counted in characters.
    auto width = [](const std::string& text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is two
        // bytes but one column.
        return std::size_t(std::count_if(
            text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    std::size_t widths[3] = { 0, 0, 0 };
    for (const Row& row : rows)
        for (int i = 0; i < 3; ++i)
            widths[i] = std::max(widths[i], width(row.cells[i]));
    std::string text;
    for (const Row& row : rows) {
        std::string line;
        // Pads to the column's width plus two: in a column 15 wide, "TARGET" gets 15 - 6 + 2 = 11
        // spaces. The width is the largest of these same rows, so the subtraction cannot wrap.
        for (int i = 0; i < 3; ++i)
            line += row.cells[i] + std::string(widths[i] - width(row.cells[i]) + 2, ' ');
        line += row.cells[3];
        // A row without packages would otherwise end in the padding of its third column.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        text += line + "\n";
    }
    text += std::string(Tr("* chosen when no --target is given")) + "\n";
    return text;
}
