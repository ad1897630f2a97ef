#pragma once
// What the install script's output says about the job's course and end: its plan ("Plan:"
// and numbered titles), the step it is on ("Step i of n: title"), the phase of a build
// within the step (the Makefiles, the compiler, the run-time library, the packages that
// fpmake counts, the installation) and its verdict (the line "Installation finished." or one
// starting "Installation failed: "). Fed one output line at a time with the seconds since
// the job started; lines it does not know change nothing.
//
// The bar's share is time: where the job is, mapped onto a timeline of how long each part
// took, either the last timed run of the same plan in the same tree or, without one, the
// shape of a typical build. Between two points of the timeline the share creeps on with the
// clock at the pace the job has shown so far, never past the next point, never back, and
// never to the end before the verdict.

#include "app/Translation.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a job is: the step, the phase of a build within it, the phase's own count
// (fpmake's percentage for the packages) and the units compiled since that count last
// moved. Ordered as the job goes.
struct JobPosition {
    enum Phase : int { StepStart = 0, Makefiles, Compiler, RuntimeLibrary, Packages, Install };
    int step = 0;
    int phase = StepStart;
    int amount = 0;
    int units = 0;
    auto operator<=>(const JobPosition&) const = default;
};

// The most points a timeline keeps; a record with more is not one.
inline constexpr std::size_t kMaxTimelinePoints = 20000;

// When a job reached each position it passed, in seconds since its first line, and when it
// ended; the timeline a later run of the same job is measured against.
struct JobTimeline {
    struct Point {
        JobPosition position;
        double seconds = 0;
        bool operator==(const Point&) const = default;
    };
    std::vector<Point> points; // in the order they were reached
    double endSeconds = 0;
    int steps = 0;
    int packages = 0; // fpmake's packages that were compiled, 0 when none were
    bool operator==(const JobTimeline&) const = default;
};

class JobProgress {
public:
    // Back to a job that has printed nothing.
    void Reset() { *this = JobProgress(); }
    // Whether the line changed what the bar shows: the step, the phase, its count or the
    // verdict. `seconds` runs from any origin; only differences count.
    bool Feed(std::string_view line, double seconds);
    bool Feed(std::string_view line) { return Feed(line, m_lastSeconds); }
    // The clock moved on without a line: whether the bar's share or the time left changed
    // enough to show.
    bool Tick(double seconds);

    // The last timed run of the same job, to measure this one against; ignored unless it
    // has as many steps as this job's plan.
    void UseTimeline(const JobTimeline& timeline);
    bool timed() const { return m_record.has_value(); }
    // The plan is complete once the first step starts; its titles, in order.
    bool planComplete() const { return m_step > 0; }
    const std::vector<std::string>& planTitles() const { return m_planTitles; }
    // This run as a timeline, complete once the job finished.
    JobTimeline timeline() const;

    // 0 before the first step; steps() is 0 until the plan or a step names it.
    int step() const { return m_step; }
    int steps() const { return m_steps; }
    const std::string& title() const { return m_title; }
    const JobPosition& position() const { return m_position; }
    // The bar's share: 0 before the first step, below 1 until the script says it finished.
    double fraction() const { return m_shown; }
    // "Step 2 of 3: Building packages: 43 of 116", "Step 1 of 1: Build the compiler", or
    // empty before the first step.
    std::string text() const;
    // "About 40 s left", from a timed run only; empty without one or near the end.
    std::string remainingText() const;
    // The packages fpmake has compiled in this step.
    int packagesCompiled() const { return m_packagesCompiled; }

    enum class Verdict { None, Finished, Failed };
    Verdict verdict() const { return m_verdict; }
    const std::string& verdictLine() const { return m_verdictLine; }

    // What the script's own lines say was installed: each compiler with the base it went
    // into, and how to call it as users do.
    struct Installed {
        std::string compiler; // "ppcppc"
        std::string base; // "/usr/local/lib/fpc/3.2.2"
        std::string call; // "fpc -Ppowerpc -Tlinux", empty when the log does not say
    };
    const std::vector<Installed>& installed() const { return m_installed; }

private:
    void Reach(JobPosition position, double seconds);
    void ReadBuildLine(std::string_view line, double seconds);
    void ReadInstalledLine(std::string_view line);
    void NoteInstalled();
    // The timeline this run is measured against: the record, or the typical one for the plan.
    const JobTimeline& Expected();
    bool Update(double seconds);

    bool m_inPlan = false;
    int m_planned = 0;
    std::vector<std::string> m_planTitles;
    int m_step = 0;
    int m_steps = 0;
    std::string m_title;
    Verdict m_verdict = Verdict::None;
    std::string m_verdictLine;

    std::optional<double> m_origin;
    double m_lastSeconds = 0;
    JobPosition m_position;
    double m_reachedAt = 0; // seconds since the origin
    std::vector<JobTimeline::Point> m_points;
    double m_endSeconds = 0;
    int m_packagesCompiled = 0;
    std::string m_buildName; // of the first of the builds beside each other in this step
    int m_mostPackages = 0; // in any one step
    int m_packageTotal = 0; // from the record

    std::optional<JobTimeline> m_record;
    std::optional<JobTimeline> m_typical;
    std::size_t m_passedIndex = std::size_t(-1); // the expected point this run passed last
    double m_passedAt = 0;
    double m_shown = 0;
    int m_remaining = -1; // seconds, -1 when not shown

    std::vector<Installed> m_installed;
    std::vector<std::string> m_stepTriples; // "powerpc-linux" for each step that names one
    std::vector<std::string> m_driverCalls; // "fpc -Ppowerpc", from the checks' lines
};

// The typical timeline of a plan: a build step shaped as a build of the compiler, its
// run-time library and its packages goes, the other steps by their kind.
JobTimeline TypicalTimeline(const std::vector<std::string>& titles);

// The script's verdicts, in English; in the user's language they are the catalogue's.
inline constexpr char kFinishedLine[] = TrNoop("Installation finished.");
inline constexpr char kFailedPrefix[] = "Installation failed: ";
inline constexpr char kCancelledLine[] = TrNoop("Installation cancelled.");

// The arguments of a line printed with a printf format of %s and %d conversions
// (positional ones, "%2$s", included), in the order of the arguments; nothing when the line
// is not of that format. A %s reaches as far as the first place where the format's text
// after it appears.
std::optional<std::vector<std::string>> MatchFormat(std::string_view line, std::string_view format);

// How a job ended, for the window: its kind, the sentence to show, and what it means for
// the user ("ppcppc is installed in … — try: …", "Step 1 of 3 failed: …"), empty when there
// is nothing to add.
struct JobResult {
    enum class Kind { Finished, Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string text;
    std::string detail;
};

// `status` is the recorded wait status (cut to 16 bits); `launched` is false when the child
// never started. A failure the script reports wins over its exit status; success needs
// the exit status 0.
JobResult JobResultOf(const JobProgress& progress, bool launched, bool aborted, std::int16_t status);
