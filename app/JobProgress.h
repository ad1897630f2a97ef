#pragma once
// What the install script's output says about the job's course and end: its plan ("Plan:"
// and numbered titles), the step it is on ("Step i of n: title") and its verdict (the line
// "Installation finished." or one starting "Installation failed: "). Fed one output line
// at a time; lines it does not know change nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class JobProgress {
public:
    // Back to a job that has printed nothing.
    void Reset() { *this = JobProgress(); }
    // Whether the line changed the step or the verdict.
    bool Feed(std::string_view line);

    // 0 before the first step; steps() is 0 until the plan or a step names it.
    int step() const { return m_step; }
    int steps() const { return m_steps; }
    const std::string& title() const { return m_title; }
    // The share of steps done: a step counts once the next one starts, and all count once
    // the script says it finished.
    double fraction() const;
    // "Step 2 of 3: Build the compiler", or empty before the first step.
    std::string text() const;

    enum class Verdict { None, Finished, Failed };
    Verdict verdict() const { return m_verdict; }
    const std::string& verdictLine() const { return m_verdictLine; }

private:
    bool m_inPlan = false;
    int m_planned = 0;
    int m_step = 0;
    int m_steps = 0;
    std::string m_title;
    Verdict m_verdict = Verdict::None;
    std::string m_verdictLine;
};

inline constexpr char kFinishedLine[] = "Installation finished.";
inline constexpr char kFailedPrefix[] = "Installation failed: ";
inline constexpr char kCancelledLine[] = "Installation cancelled.";

// How a job ended, for the window: its kind and the sentence to show.
struct JobResult {
    enum class Kind { Finished, Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string text;
};

// `status` is the recorded wait status (cut to 16 bits); `launched` is false when the child
// never started. A failure the script reports wins over its exit status; success needs
// the exit status 0.
JobResult JobResultOf(const JobProgress& progress, bool launched, bool aborted, std::int16_t status);
