/*
 * Turns the install script's output into a position within the job, an estimate of how much is
 * done, and a final result. Feed takes a line with its time and looks for a plan, a step header or
 * a verdict; other lines of a running step go on to ReadBuildLine and ReadInstalledLine. Positions
 * pass through Reach, which accepts forward moves only, and Update lays them over a timeline,
 * either a record handed to UseTimeline or the typical one built from the step titles. Tick
 * repeats that estimate between lines. The finished line makes NoteInstalled gather what was
 * installed, and JobResultOf joins the verdict with the script's exit status.
 */
#include "app/JobProgress.h"

#include "app/Translation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace {

// Reads a decimal number at the start of `text` and drops it; nothing when there is none.
std::optional<int> TakeNumber(std::string_view& text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a leading minus, so negative values are refused here, and a number too
    // large for an int comes back as an error. Either way the text is left as it was, and the
    // caller can try something else on it.
    if (error != std::errc() || end == text.data() || value < 0)
        return std::nullopt;
    text.remove_prefix(std::size_t(end - text.data()));
    return value;
}

// Leaves the text untouched when the prefix is not there, so several prefixes can be tried in
// turn.
bool TakePrefix(std::string_view& text, std::string_view prefix)
{
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

// Walks line and format together, cutting matched text off the front of both, and returns the
// arguments as text in argument order. "Step 2 of 3: Link a to b" against "Step %d of %d: %s"
// gives "2", "3" and "Link a to b". A conversion other than s or d makes the match fail.
std::optional<std::vector<std::string>> MatchFormat(std::string_view line, std::string_view format)
{
    std::vector<std::string> arguments;
    int next = 0;
    while (!format.empty()) {
        std::size_t percent = format.find('%');
        std::string_view literal = format.substr(0, percent);
        if (!TakePrefix(line, literal))
            return std::nullopt;
        // No conversion is left; whether the line has ended as well is checked after the loop.
        if (percent == std::string_view::npos)
            break;
        format.remove_prefix(percent + 1);
        if (TakePrefix(format, "%")) {
            if (!TakePrefix(line, "%"))
                return std::nullopt;
            continue;
        }
        // "%2$s": the second argument, wherever the translation puts it.
        int position = ++next;
        std::string_view probe = format;
        // The number is read from a copy: format moves on only when both a number and "$" are
        // there, so a plain %s or %d stays in place and takes the next position.
        if (std::optional<int> n = TakeNumber(probe); n && *n > 0 && TakePrefix(probe, "$")) {
            position = *n;
            format = probe;
        }
        if (format.empty() || (format.front() != 's' && format.front() != 'd'))
            return std::nullopt;
        char kind = format.front();
        format.remove_prefix(1);
        std::string_view value;
        if (kind == 'd') {
            std::string_view digits = line;
            if (!TakeNumber(digits))
                return std::nullopt;
            // The digits are kept as they stand in the line, so "07" stays "07".
            value = line.substr(0, line.size() - digits.size());
        } else {
            // As far as the text that follows the conversion first appears.
            std::string_view following = format.substr(0, format.find('%'));
            // A %s at the very end takes the rest of the line, even if that is empty. With another
            // % directly behind it there is no text to stop at, and the match is refused.
            // Otherwise the first occurrence decides: with "Link %s to %s", the line "Link a to b
            // to c" gives "a" and "b to c".
            std::size_t end = following.empty() ? (format.empty() ? line.size() : std::string_view::npos)
                                                : line.find(following);
            if (end == std::string_view::npos)
                return std::nullopt;
            value = line.substr(0, end);
        }
        line.remove_prefix(value.size());
        // Arguments may come out of order: when %2$s is met first, the list grows to two and the
        // first one stays empty until its own conversion fills it.
        if (arguments.size() < std::size_t(position))
            arguments.resize(std::size_t(position));
        arguments[std::size_t(position - 1)] = std::string(value);
    }
    // Text left over means a different line that merely begins the same way.
    if (!line.empty())
        return std::nullopt;
    return arguments;
}

namespace {

// The catalogue's text for one of this file's formats, looked up once: every output line
// is matched against several, and the user's language does not change while Kiln runs.
const char* TranslatedOnce(const char* english)
{
    // Guards the map, which the whole process shares. The lock is held during Tr too, so two
    // threads asking for the same text cause one lookup.
    static std::mutex s_mutex;
    // The key is the address, not the characters. Pass one of the constants, which keep their
    // address, and not a temporary string's, whose address could later hold another text.
    static std::unordered_map<const char*, const char*> s_translated;
    std::lock_guard lock(s_mutex);
    auto [entry, added] = s_translated.try_emplace(english, nullptr);
    if (added)
        entry->second = Tr(english);
    return entry->second;
}

// A line the script printed in English or in the user's language.
std::optional<std::vector<std::string>> MatchScriptLine(std::string_view line, const char* english)
{
    if (auto match = MatchFormat(line, english))
        return match;
    const char* translated = TranslatedOnce(english);
    // This compares addresses: when Tr hands back the very pointer it was given, there is no
    // second wording to try.
    if (translated != english)
        return MatchFormat(line, translated);
    return std::nullopt;
}

// The whole text has to be a number: "3" gives 3, while "3a" and an empty text give nothing.
std::optional<int> NumberOf(const std::string& text)
{
    std::string_view rest = text;
    std::optional<int> number = TakeNumber(rest);
    return rest.empty() ? number : std::nullopt;
}

// The script's lines that say where the job is. Their English texts are the catalogue's.
constexpr char kPlanLine[] = TrNoop("Plan:");
// Feed reads lines with this format and text() writes with it, so a change to its arguments
// concerns both.
constexpr char kStepLine[] = TrNoop("Step %d of %d: %s");
// JobResultOf also fills this format, with reasons of its own.
constexpr char kFailedLine[] = TrNoop("Installation failed: %s");
// Who built the check's test program is the first argument of each.
constexpr const char* kTestProgramLines[] = {
    TrNoop("%s built a test program, which ran under %s."),
    TrNoop("%s built a test program; %s was not found, so it was not run."),
    TrNoop("%s built a test program for %s, as its header says; nothing here runs %s programs, so it was not "
           "run."),
};
constexpr char kMakefilesLine[] = TrNoop("Generating the Makefiles with %s.");
constexpr char kTreeCleanedLine[] = TrNoop("The tree's build for %s is cleaned first: %s.");
constexpr char kCompilerFindsLine[] = TrNoop("The compiler finds %s* as %s-* beside it.");
// A reused build names its target first.
constexpr char kTreeBuiltLine[]
    = TrNoop("The tree was built for %s by this compiler (%s) with the same options; that build is used.");

// The kinds of step a plan has, by how long they typically take.
enum class StepKind { Build, Download, Install, Other };

// The titles of the steps that build or install a compiler, and where their arguments name
// the compiler, its target and the base (-1: not named). The ones with more words come
// first: a title of theirs would also be read by the shorter one.
struct CompilerTitle {
    const char* format;
    StepKind kind;
    // Counts from 0 in the list MatchFormat returns. That list is in argument order, so the index
    // still fits a translation that moves the arguments around with "%2$s".
    int compiler;
    int target;
    int base;
};
// An example of why the order matters: "Build and install the ppcppc compiler into /opt/fpc
// (ppc386 builds for it)" also fits the format without the parenthesis, which would take "/opt/fpc
// (ppc386 builds for it)" as the base.
constexpr CompilerTitle kCompilerTitles[] = {
    { TrNoop("Build and install the %s compiler for %s into %s"), StepKind::Build, 0, 1, 2 },
    { TrNoop("Build and install the units for %s into %s (%s builds for it)"), StepKind::Build, 2, 0, 1 },
    { TrNoop("Build and install the %s compiler into %s (%s builds for it)"), StepKind::Build, 0, -1, 1 },
    { TrNoop("Build and install the %s compiler into %s"), StepKind::Build, 0, -1, 1 },
    { TrNoop("Install the %s compiler for %s into %s"), StepKind::Install, 0, 1, 2 },
    { TrNoop("Install the units for %s into %s (%s builds for it)"), StepKind::Install, 2, 0, 1 },
    { TrNoop("Install the %s compiler into %s (%s builds for it)"), StepKind::Install, 0, -1, 1 },
    { TrNoop("Install the %s compiler into %s"), StepKind::Install, 0, -1, 1 },
};

// The script's other titles.
struct OtherTitle {
    const char* format;
    StepKind kind;
};
// KindOf reads these, but NoteInstalled goes through the compiler titles alone, so a compiler that
// a step removes is not reported as installed.
constexpr OtherTitle kOtherTitles[] = {
    { TrNoop("Build the compilers for %s (at the same time)"), StepKind::Build },
    { TrNoop("Download Debian's source package %s %s into %s"), StepKind::Download },
    { TrNoop("Download the compiler sources into %s"), StepKind::Download },
    { TrNoop("Update the compiler sources in %s"), StepKind::Download },
    { TrNoop("Set up the base installation %s from %s"), StepKind::Other },
    { TrNoop("Install the iPhone interface units into %s"), StepKind::Other },
    { TrNoop("Copy the headers into %s"), StepKind::Other },
    { TrNoop("Link %s to %s"), StepKind::Other },
    { TrNoop("Check the new compiler for %s"), StepKind::Other },
    { TrNoop("Check the new compiler"), StepKind::Other },
    { TrNoop("Remove the %s compiler for %s from %s"), StepKind::Other },
    { TrNoop("Remove the units for %s from %s"), StepKind::Other },
    { TrNoop("Remove the %s compiler from %s"), StepKind::Other },
    { TrNoop("Remove the base installation %s that Kiln set up"), StepKind::Other },
};

// The shape of a build step as fpmake's tree builds it, in seconds from the step's start:
// a 3.2.2 tree built for PowerPC on 15 cores with the short cycle. fpmake's percentage
// runs far ahead of the time, as its last packages are its longest.
struct Knot {
    int phase;
    // In the Packages phase this is fpmake's percentage; the rows of the other phases leave it at
    // 0.
    int amount;
    // "Compiling" lines counted since the phase or the percentage last moved on.
    int units;
    double seconds;
};
// The rows must rise both in position and in seconds: TypicalTimeline copies them into the points
// that Update searches with upper_bound, which relies on that order.
constexpr Knot kTypicalBuild[] = {
    { JobPosition::Makefiles, 0, 0, 0.0 },
    { JobPosition::Compiler, 0, 0, 1.56 },
    { JobPosition::RuntimeLibrary, 0, 0, 13.80 },
    { JobPosition::Packages, 0, 0, 17.10 },
    { JobPosition::Packages, 3, 0, 20.64 },
    { JobPosition::Packages, 50, 0, 22.49 },
    { JobPosition::Packages, 70, 0, 24.55 },
    { JobPosition::Packages, 80, 0, 29.71 },
    { JobPosition::Packages, 90, 0, 34.24 },
    { JobPosition::Packages, 92, 60, 38.03 },
    { JobPosition::Packages, 93, 0, 39.84 },
    { JobPosition::Packages, 95, 0, 45.82 },
    { JobPosition::Packages, 99, 0, 52.35 },
    // The last packages are compiled a unit after another.
    { JobPosition::Packages, 99, 40, 55.19 },
    { JobPosition::Packages, 99, 75, 56.80 },
    { JobPosition::Packages, 99, 110, 60.68 },
    { JobPosition::Packages, 100, 0, 66.60 },
    { JobPosition::Install, 0, 0, 68.17 },
};
// The length of the whole step, so it must not fall below the last knot's 68.17. The 13.59 seconds
// between the two are the Install phase.
constexpr double kTypicalBuildSeconds = 81.76;
constexpr double kTypicalDownloadSeconds = 60;
constexpr double kTypicalInstallSeconds = 14;
constexpr double kTypicalOtherSeconds = 1;

// make's goals of the top Makefile that start each phase, as make echoes its own calls.
struct GoalPhase {
    std::string_view goal;
    int phase;
};
// Goals are compared as whole words, so a longer goal that merely contains one of these does not
// start a phase.
constexpr GoalPhase kGoalPhases[] = {
    { "compiler_cycle", JobPosition::Compiler },
    { "kiln-short-cycle", JobPosition::Compiler },
    { "rtl_clean", JobPosition::RuntimeLibrary },
    { "rtl_smart", JobPosition::RuntimeLibrary },
    { "rtl_all", JobPosition::RuntimeLibrary },
    { "packages_smart", JobPosition::Packages },
    { "packages_all", JobPosition::Packages },
    { "install", JobPosition::Install },
    { "crossinstall", JobPosition::Install },
};

// Changes ASCII letters only; the bytes of accented UTF-8 letters pass through as they are.
std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string_view TrimStart(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

// A run of spaces counts as one separator, so no empty words come out. The words are views into
// the text and last no longer than its characters.
std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    while (!(text = TrimStart(text)).empty()) {
        std::size_t end = text.find(' ');
        words.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return words;
}

// Lets "/usr/bin/make" and "make" compare alike; a path that ends in a slash gives an empty name.
std::string_view BaseName(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The phase a make call of the build starts, if it is one.
std::optional<int> PhaseOfMakeCall(std::string_view line)
{
    std::vector<std::string_view> words = Words(line);
    if (words.size() < 2 || (BaseName(words[0]) != "make" && BaseName(words[0]) != "gmake"))
        return std::nullopt;
    // Starts behind the program's name and passes over options and directories until a known goal
    // turns up: "make -C /src compiler_cycle" starts the Compiler phase.
    for (std::size_t i = 1; i < words.size(); ++i)
        for (const GoalPhase& g : kGoalPhases)
            if (words[i] == g.goal)
                return g.phase;
    return std::nullopt;
}

// "cpu-os" where a line names the target being built or installed.
std::optional<std::string> TripleOf(std::string_view line)
{
    line = TrimStart(line);
    // Takes what stands between two markers and refuses an empty result or one with a space in it,
    // which is no target. "Start compiling package fcl-xml for target powerpc-linux." gives
    // "powerpc-linux".
    auto between = [&](std::string_view before, std::string_view after) -> std::optional<std::string> {
        std::size_t at = line.find(before);
        if (at == std::string_view::npos)
            return std::nullopt;
        std::string_view rest = line.substr(at + before.size());
        std::size_t end = rest.find(after);
        if (end == std::string_view::npos || end == 0
            || rest.substr(0, end).find(' ') != std::string_view::npos)
            return std::nullopt;
        return std::string(rest.substr(0, end));
    };
    if (line.starts_with("Start compiling package "))
        return between(" for target ", ".");
    if (line.starts_with("The tree was built for ") || line.starts_with("The tree's build for "))
        return between(" for ", " ");
    // A translated sentence lacks the English opening tested above, so it is read by the
    // catalogue's format instead, under the same rule of no empty target and no spaces.
    if (auto match = MatchScriptLine(line, kTreeBuiltLine);
        match && match->size() == 2 && !(*match)[0].empty() && (*match)[0].find(' ') == std::string::npos)
        return (*match)[0];
    if (line.starts_with("The compiler finds "))
        return between(" as ", "-* beside it.");
    if (auto match = MatchScriptLine(line, kTreeCleanedLine);
        match && match->size() == 2 && !(*match)[0].empty() && (*match)[0].find(' ') == std::string::npos)
        return (*match)[0];
    if (auto match = MatchScriptLine(line, kCompilerFindsLine);
        match && match->size() == 2 && !(*match)[1].empty() && (*match)[1].find(' ') == std::string::npos)
        return (*match)[1];
    return std::nullopt;
}

// From a minute up, Update hands over multiples of 60, so the division loses nothing. 57 seconds
// left are rounded up to 60 there and read as 1 minute here.
std::string SecondsText(int seconds)
{
    if (seconds < 60)
        return Format(Tr("About %d s left"), seconds);
    return Format(Tr("About %d min left"), seconds / 60);
}

// The step a title names, in English or in the user's language: by the script's formats,
// whatever the paths in it say, and by its words for a title of none of them.
StepKind KindOf(const std::string& title)
{
    // The formats go before the word search because a path can hold a misleading word: "Copy the
    // headers into /home/build" is Other by its format, while the search would find "build" and
    // say Build.
    for (const CompilerTitle& t : kCompilerTitles)
        if (MatchScriptLine(title, t.format))
            return t.kind;
    for (const OtherTitle& t : kOtherTitles)
        if (MatchScriptLine(title, t.format))
            return t.kind;
    // These are English words. An empty title, as a step has that was not announced yet, matches
    // none of them and ends as Other.
    std::string lower = Lower(title);
    if (lower.find("build") != std::string::npos)
        return StepKind::Build;
    if (lower.starts_with("download") || lower.starts_with("update"))
        return StepKind::Download;
    if (lower.starts_with("install") && lower.find(" compiler") != std::string::npos)
        return StepKind::Install;
    return StepKind::Other;
}

} // namespace

// Lays the steps end to end by their typical lengths. A download followed by a build puts step 1
// at 0, step 2 at 60, its Compiler phase at 61.56 and the end at 141.76.
JobTimeline TypicalTimeline(const std::vector<std::string>& titles)
{
    JobTimeline timeline;
    timeline.steps = int(titles.size());
    double at = 0;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        int step = int(i) + 1;
        timeline.points.push_back({ { step, JobPosition::StepStart, 0 }, at });
        switch (KindOf(titles[i])) {
        case StepKind::Build:
            for (const Knot& k : kTypicalBuild)
                timeline.points.push_back({ { step, k.phase, k.amount, k.units }, at + k.seconds });
            at += kTypicalBuildSeconds;
            break;
        case StepKind::Download:
            at += kTypicalDownloadSeconds;
            break;
        case StepKind::Install:
            at += kTypicalInstallSeconds;
            break;
        case StepKind::Other:
            at += kTypicalOtherSeconds;
        }
    }
    timeline.endSeconds = at;
    return timeline;
}

// Returns whether something worth showing changed. The tests go from special lines to general
// ones: plan, step header, verdict, then build output. A line taken by one test does not reach the
// next.
bool JobProgress::Feed(std::string_view line, double seconds)
{
    // Times are kept relative to the first line fed, which lets the timeline of one run be laid
    // over another.
    if (!m_origin)
        m_origin = seconds;
    m_lastSeconds = seconds;
    double at = seconds - *m_origin;
    bool changed = false;

    std::string_view rest = line;
    if (line == kPlanLine || line == TranslatedOnce(kPlanLine)) {
        m_inPlan = true;
        m_planned = 0;
        // Once a step has begun, a plan printed again is read past without touching the titles or
        // the step count.
        if (m_step == 0)
            m_planTitles.clear();
        return false;
    }
    if (m_inPlan && TakePrefix(rest, "  ")) {
        std::optional<int> number = TakeNumber(rest);
        // Entries have to count up from 1 without a gap. The first line that breaks this ends the
        // plan and is then examined like other output.
        if (number && *number == m_planned + 1 && TakePrefix(rest, ". ")) {
            m_planned = *number;
            if (m_step == 0) {
                m_planTitles.emplace_back(rest);
                m_steps = m_planned;
                return true;
            }
            return false;
        }
    }
    m_inPlan = false;

    if (auto match = MatchScriptLine(line, kStepLine); match && match->size() == 3) {
        std::optional<int> step = NumberOf((*match)[0]);
        std::optional<int> steps = NumberOf((*match)[1]);
        rest = (*match)[2];
        // The step number becomes an index into m_planTitles below, so a header with numbers out
        // of range is dropped.
        if (step && steps && *step >= 1 && *step <= *steps) {
            if (*steps != m_steps || m_planTitles.size() != std::size_t(*steps)) {
                // A plan that did not say as much: the steps as they come.
                m_planTitles.resize(std::size_t(*steps));
                // The cached typical timeline was made from other titles. Expected() builds a new
                // one, in which steps not announced yet have empty titles and count one second
                // each.
                m_typical.reset();
            }
            m_step = *step;
            m_steps = *steps;
            m_title = std::string(rest);
            m_planTitles[std::size_t(m_step - 1)] = m_title;
            // The package count and the build's name belong to a single step. A name kept from the
            // step before would make ReadBuildLine skip the lines of builds named differently in
            // this one.
            m_packagesCompiled = 0;
            m_buildName.clear();
            Reach({ m_step, JobPosition::StepStart, 0 }, at);
            Update(seconds);
            return true;
        }
        return false;
    }
    bool finished = line == kFinishedLine || line == TranslatedOnce(kFinishedLine);
    if (finished || line.starts_with(kFailedPrefix) || MatchScriptLine(line, kFailedLine)) {
        m_verdict = finished ? Verdict::Finished : Verdict::Failed;
        m_verdictLine = std::string(line);
        m_endSeconds = at;
        if (m_verdict == Verdict::Finished)
            NoteInstalled();
        Update(seconds);
        return true;
    }
    // Before the first step there is no position to move, and after a verdict the output no longer
    // counts as progress.
    if (m_step > 0 && m_verdict == Verdict::None) {
        JobPosition before = m_position;
        int compiled = m_packagesCompiled;
        ReadBuildLine(line, at);
        ReadInstalledLine(line);
        // ReadInstalledLine just collects facts for the end, so comparing the position and the
        // package count is enough here.
        changed = m_position != before || m_packagesCompiled != compiled;
    }
    // Update stands first so that it runs even when changed is already true.
    return Update(seconds) || changed;
}

// Translates an output line into a position and leaves it to Reach to ignore one that is not
// ahead. It relies on m_step being at least 1, which Feed checks.
void JobProgress::ReadBuildLine(std::string_view line, double at)
{
    std::string_view text = TrimStart(line);
    // Builds beside each other name their target in front of each line ("[aarch64-linux] "):
    // they go at much the same pace, so the first one named stands for them all.
    if (std::size_t close = text.find("] "); text.starts_with('[') && close != std::string_view::npos) {
        std::string_view name = text.substr(1, close - 1);
        // A percentage such as "[ 43%] " opens with a bracket too; the space or the % inside keeps
        // it from being taken for a build's name.
        if (!name.empty() && name.find_first_of(" %") == std::string_view::npos) {
            if (m_buildName.empty())
                m_buildName = name;
            if (name != m_buildName)
                return;
            text = TrimStart(text.substr(close + 2));
        }
    }
    // The percentage reached so far, so that a "Start compiling package" line does not suggest a
    // fall back to 0.
    int amount = m_position.phase == JobPosition::Packages ? m_position.amount : 0;
    // The compiler's own "Compiling unit.pp" (fpmake's too, indented): the finest count.
    if (text.starts_with("Compiling ") && m_position.phase != JobPosition::StepStart) {
        JobPosition next = m_position;
        // One more unit at the same phase and percentage. When either of those moves on, the count
        // starts from 0 again.
        ++next.units;
        Reach(next, at);
    } else if (text.starts_with("Generating the Makefiles") || MatchScriptLine(text, kMakefilesLine))
        Reach({ m_step, JobPosition::Makefiles, 0 }, at);
    else if (std::optional<int> phase = PhaseOfMakeCall(text))
        Reach({ m_step, *phase, 0 }, at);
    else if (text.starts_with("Start compiling package "))
        Reach({ m_step, JobPosition::Packages, amount }, at);
    else if (text.starts_with("[")) {
        // "[ 43%] Compiled package fcl-xml"
        std::string_view rest = TrimStart(text.substr(1));
        std::optional<int> percent = TakeNumber(rest);
        if (percent && *percent <= 100 && TakePrefix(rest, "%] Compiled package ")) {
            // Counted even when the percentage does not rise. The highest count of a step goes
            // into the timeline, where a later run reads it as the package total.
            m_mostPackages = std::max(m_mostPackages, ++m_packagesCompiled);
            Reach({ m_step, JobPosition::Packages, std::max(amount, *percent) }, at);
        }
    } else if (text.starts_with("Installed ") && text.find(" files into ") != std::string_view::npos)
        Reach({ m_step, JobPosition::Install, 0 }, at);
}

// Collects what NoteInstalled needs at the end: the target a step worked for, where a later line
// replaces an earlier one, and the driver calls that built a test program.
void JobProgress::ReadInstalledLine(std::string_view line)
{
    if (std::optional<std::string> triple = TripleOf(line)) {
        // Sized by the step count, so that an index here means the same step as in m_planTitles.
        m_stepTriples.resize(std::size_t(std::max(m_steps, m_step)));
        m_stepTriples[std::size_t(m_step - 1)] = *triple;
        return;
    }
    // "  /usr/local/bin/fpc -Ppowerpc built a test program, which ran under qemu-ppc."
    std::string_view text = TrimStart(line);
    std::string who;
    if (std::size_t at = text.find(" built a test program"); at != std::string_view::npos)
        who = text.substr(0, at);
    else
        for (const char* format : kTestProgramLines)
            if (auto match = MatchScriptLine(text, format); match && !match->empty())
                who = match->front();
    std::vector<std::string_view> words = Words(who);
    // From "/usr/local/bin/fpc -Ppowerpc" this keeps "fpc -Ppowerpc". A builder named without a -P
    // option is passed over.
    if (words.size() == 2 && words[1].starts_with("-P") && words[1].size() > 2)
        m_driverCalls.push_back(std::string(BaseName(words[0])) + " " + std::string(words[1]));
}

// Joins the step titles with the targets and driver calls gathered on the way. It starts from an
// empty list, so a second finished line does not enter a compiler twice.
void JobProgress::NoteInstalled()
{
    m_installed.clear();
    for (std::size_t i = 0; i < m_planTitles.size(); ++i) {
        // "Build and install the ppcppc compiler into /usr/local/lib/fpc/3.2.2"
        std::optional<std::vector<std::string>> match;
        const CompilerTitle* title = nullptr;
        for (const CompilerTitle& t : kCompilerTitles)
            if ((match = MatchScriptLine(m_planTitles[i], t.format))) {
                title = &t;
                break;
            }
        // Reads match without checking it, so title has to be tested first, as the condition below
        // does. An index of -1 gives an empty text.
        auto argument = [&](int index) {
            return index >= 0 && std::size_t(index) < match->size() ? (*match)[std::size_t(index)]
                                                                    : std::string();
        };
        if (!title || argument(title->compiler).empty()
            || argument(title->compiler).find(' ') != std::string::npos || argument(title->base).empty())
            continue;
        Installed installed { argument(title->compiler), argument(title->base), {} };
        std::string triple = argument(title->target);
        if (triple.find(' ') != std::string::npos)
            triple.clear();
        // The target in the title goes first; failing that, the one seen in this step's own output
        // is used.
        if (triple.empty() && i < m_stepTriples.size())
            triple = m_stepTriples[i];
        // An install step of its own: its target is the one its compiler was built for before.
        for (std::size_t j = std::min(i, m_stepTriples.size()); triple.empty() && j-- > 0;)
            if (m_planTitles[j].find(" " + installed.compiler + " ") != std::string::npos)
                triple = m_stepTriples[j];
        // "powerpc-linux" and the call "fpc -Ppowerpc" give "fpc -Ppowerpc -Tlinux". When several
        // calls fit, the last one stays; when none does, the call stays empty and InstalledDetail
        // leaves out the hint.
        std::size_t dash = triple.find('-');
        if (dash != std::string::npos)
            for (const std::string& call : m_driverCalls)
                if (call.ends_with(" -P" + triple.substr(0, dash)))
                    installed.call = call + " -T" + triple.substr(dash + 1);
        m_installed.push_back(std::move(installed));
    }
}

// Drops a position that is equal to the present one or behind it. This keeps m_points in ascending
// order, which the search in Update needs once the points serve as another run's timeline.
void JobProgress::Reach(JobPosition position, double at)
{
    if (!(m_position < position))
        return;
    m_position = position;
    m_reachedAt = at;
    // A job that prints far more units than a build keeps its coarse points only.
    if (position.units == 0 || m_points.size() < kMaxTimelinePoints / 2)
        m_points.push_back({ position, at });
}

// Takes the record only if its step count equals the present one, so the plan or a step header has
// to be fed first. A record without points or length is ignored as well.
void JobProgress::UseTimeline(const JobTimeline& timeline)
{
    if (timeline.steps != m_steps || timeline.steps <= 0 || timeline.endSeconds <= 0
        || timeline.points.empty())
        return;
    m_record = timeline;
    m_packageTotal = timeline.packages;
    // No real index equals this value, so the next Update notes the passing time anew against the
    // new points.
    m_passedIndex = std::size_t(-1);
    Update(m_lastSeconds);
}

// A record goes first; otherwise the typical timeline is built on first use and kept until Feed
// drops it.
const JobTimeline& JobProgress::Expected()
{
    if (m_record)
        return *m_record;
    if (!m_typical)
        m_typical = TypicalTimeline(m_planTitles);
    return *m_typical;
}

// Moves the estimate on while the script prints nothing. Before the first line there is no origin
// to count from, and the max keeps the clock from running back.
bool JobProgress::Tick(double seconds)
{
    if (!m_origin)
        return false;
    m_lastSeconds = std::max(m_lastSeconds, seconds);
    return Update(m_lastSeconds);
}

// Finds the stretch of the timeline the run is in and moves through it at the run's own pace. Say
// a single typical build reaches 50 % of its packages after 45 s, where the timeline has 22.49:
// the pace is about 2. At 47 s the creep is about 1, and the bar stands at (22.49 + 1) / 81.76,
// about 0.29. After a failure neither branch runs and the bar stays where it was.
bool JobProgress::Update(double seconds)
{
    double shown = m_shown;
    int remaining = m_remaining;
    if (m_verdict == Verdict::Finished) {
        m_shown = 1;
        m_remaining = -1;
    } else if (m_step > 0 && m_origin && m_verdict == Verdict::None) {
        double now = seconds - *m_origin;
        const JobTimeline& expected = Expected();
        // Where the timeline was at this position, and where it went next.
        const auto& points = expected.points;
        // The first point strictly ahead of the position, so the one before it is the last one
        // passed. Ahead of the first point the time is 0, and behind the last one the stretch runs
        // to the end.
        auto after = std::upper_bound(points.begin(), points.end(), m_position,
            [](const JobPosition& at, const JobTimeline::Point& p) { return at < p.position; });
        double reached = after == points.begin() ? 0.0 : std::prev(after)->seconds;
        // A next point timed before the last one would give std::clamp below an upper bound under
        // its lower one, so it is raised to reached.
        double next = after == points.end() ? expected.endSeconds : std::max(reached, after->seconds);
        // The clock runs from when this run passed that point, whatever finer marks came since.
        auto index = std::size_t(after - points.begin());
        if (index != m_passedIndex) {
            m_passedIndex = index;
            m_passedAt = m_reachedAt;
        }
        double total = std::max(expected.endSeconds, next);
        // How much slower than the timeline this run has been so far.
        double pace = reached >= 3 ? std::clamp(m_passedAt / reached, 0.25, 4.0) : 1.0;
        // Stops at the next point: when the run stalls, the bar waits there until the output shows
        // that the point was passed.
        double creep = std::clamp((now - m_passedAt) / pace, 0.0, next - reached);
        // The bar does not go back, even when a new timeline places the run earlier, and it stops
        // at 0.99 until the finished line sets it to 1.
        m_shown = std::max(m_shown, std::min((reached + creep) / total, 0.99));
        m_remaining = -1;
        // The typical timeline moves the bar but gives no remaining time; that takes a record.
        if (m_record) {
            double left = (total - reached - creep) * pace;
            // Under a minute the time is rounded up to steps of 5 s, so 12.3 becomes 15; above
            // that it goes to the nearest minute, so 95 becomes 120. With less than 3 s left it
            // stays at -1 and no text is shown.
            if (left >= 3)
                m_remaining = left < 60 ? std::max(5, int(std::ceil(left / 5)) * 5)
                                        : int(std::lround(left / 60)) * 60;
        }
    }
    return std::abs(m_shown - shown) >= 0.002 || remaining != m_remaining;
}

// The end time is noted at the verdict line, so the timeline is complete only after Feed has seen
// one.
JobTimeline JobProgress::timeline() const
{
    return { m_points, m_endSeconds, m_steps, m_mostPackages };
}

std::string JobProgress::text() const
{
    if (m_step == 0)
        return std::string();
    std::string phase;
    switch (m_position.phase) {
    case JobPosition::Makefiles:
        phase = Tr("Generating the Makefiles");
        break;
    case JobPosition::Compiler:
        phase = Tr("Building the compiler");
        break;
    case JobPosition::RuntimeLibrary:
        phase = Tr("Building the run-time library");
        break;
    case JobPosition::Packages:
        // The total comes from the record's run. Once this run has compiled more packages than
        // that, the total no longer fits and the count is shown alone.
        phase = m_packagesCompiled <= 0 ? std::string(Tr("Building packages"))
            : m_packageTotal >= m_packagesCompiled
            ? Format(Tr("Building packages: %d of %d"), m_packagesCompiled, m_packageTotal)
            : Format(Tr("Building packages: %d"), m_packagesCompiled);
        break;
    case JobPosition::Install:
        phase = Tr("Installing the compiler");
        break;
    default:
        // At the start of a step no phase is known yet, so the step's own title is shown.
        phase = m_title;
    }
    return Format(Tr(kStepLine), m_step, m_steps, phase.c_str());
}

std::string JobProgress::remainingText() const
{
    if (m_remaining < 0)
        return std::string();
    return SecondsText(m_remaining);
}

namespace {

// "Step 1 of 3 failed: Build and install the ppcppc compiler into /usr/local/lib/fpc/3.2.2"
std::string FailedStepDetail(const JobProgress& progress)
{
    if (progress.step() == 0)
        return std::string();
    return Format(
        Tr("Step %d of %d failed: %s"), progress.step(), progress.steps(), progress.title().c_str());
}

// "ppcppc is installed in /usr/local/lib/fpc/3.2.2 — try: fpc -Ppowerpc -Tlinux hello.pas"
std::string InstalledDetail(const JobProgress& progress)
{
    std::string detail;
    for (const JobProgress::Installed& i : progress.installed()) {
        if (!detail.empty())
            detail += "; ";
        detail += i.call.empty() ? Format(Tr("%s is installed in %s"), i.compiler.c_str(), i.base.c_str())
                                 : Format(Tr("%s is installed in %s \u2014 try: %s hello.pas"),
                                     i.compiler.c_str(), i.base.c_str(), i.call.c_str());
    }
    return detail;
}

} // namespace

// The order of the tests decides: a cancelled job is reported as such whatever else it printed or
// returned, and the script's own failure line goes before its exit status. A finished line does
// not help a script that then ends with another status than 0.
JobResult JobResultOf(const JobProgress& progress, bool launched, bool aborted, std::int16_t status)
{
    using Kind = JobResult::Kind;
    if (aborted)
        return { Kind::Cancelled, Tr(kCancelledLine), {} };
    auto failed = [](const std::string& reason) { return Format(Tr(kFailedLine), reason.c_str()); };
    if (!launched)
        return { Kind::Failed, failed(Tr("the install script could not be started.")), {} };
    // The status is laid out as wait() gives it: the low 7 bits hold the signal, the next byte the
    // exit code. 256 means code 1, 9 means signal 9, and -256, read as 0xFF00, means code 255.
    auto wait = static_cast<std::uint16_t>(status);
    int signal = wait & 0x7F;
    int code = (wait >> 8) & 0xFF;
    if (progress.verdict() == JobProgress::Verdict::Failed)
        return { Kind::Failed, progress.verdictLine(), FailedStepDetail(progress) };
    // Status 0 is enough for success even without a finished line, but the detail is then empty,
    // since NoteInstalled runs at that line.
    if (signal == 0 && code == 0)
        return { Kind::Finished, Tr(kFinishedLine), InstalledDetail(progress) };
    if (signal != 0)
        return { Kind::Failed, failed(Format(Tr("the install script was stopped by signal %d."), signal)),
            FailedStepDetail(progress) };
    // Shells return 127 for a command they cannot find, so this is reported like a failed launch,
    // without naming a step.
    if (code == 127)
        return { Kind::Failed, failed(Tr("the install script could not be started.")), {} };
    return { Kind::Failed, failed(Format(Tr("the install script ended with status %d."), code)),
        FailedStepDetail(progress) };
}
