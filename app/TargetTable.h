#pragma once
// The targets a cross compiler can be installed for. The table is the install script's
// (`install.php --list_targets`); the build turns its output into kTargetTableText, so the
// window's list, the terminal's names and the script always agree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TargetInfo {
    std::string name; // CPU-OS, as the script takes it
    std::string title; // in English, as the script names it; the lists show it through the catalogue
    std::string compiler; // the compiler's installed name
    std::vector<std::string> packages; // the Debian packages its build and its check need
};

// The target chosen when none is: the one every installation built before there was a choice.
inline constexpr char kDefaultTarget[] = "powerpc-linux";

// What the script printed at build time: a line per target, its fields separated by tabs.
extern const char kTargetTableText[];

// The lines of `text` as targets; blank lines are skipped, fields after the fourth ignored,
// and a line without a name or title is no target.
std::vector<TargetInfo> ParseTargetTable(std::string_view text);

// The script's table, in its order.
const std::vector<TargetInfo>& Targets();

// Stands in another table for Targets() (tests of choices the built table may not have);
// nothing goes back to the script's.
void SetTargetTableForTesting(std::optional<std::string_view> text);

// The target named `name` in the table, or null.
const TargetInfo* FindTarget(std::string_view name);

// The table as `kiln --list-targets` prints it: aligned columns under a heading.
std::string TargetListText(const std::vector<TargetInfo>& targets);
