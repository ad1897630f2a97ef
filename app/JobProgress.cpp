#include "app/JobProgress.h"

#include <charconv>

namespace {

// Reads a decimal number at the start of `text` and drops it; nothing when there is none.
std::optional<int> TakeNumber(std::string_view& text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value < 0)
        return std::nullopt;
    text.remove_prefix(std::size_t(end - text.data()));
    return value;
}

bool TakePrefix(std::string_view& text, std::string_view prefix)
{
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

bool JobProgress::Feed(std::string_view line)
{
    if (line == "Plan:") {
        m_inPlan = true;
        m_planned = 0;
        return false;
    }
    std::string_view rest = line;
    if (m_inPlan && TakePrefix(rest, "  ")) {
        std::optional<int> number = TakeNumber(rest);
        if (number && *number == m_planned + 1 && rest.starts_with(". ")) {
            m_planned = *number;
            if (m_step == 0) {
                m_steps = m_planned;
                return true;
            }
            return false;
        }
    }
    m_inPlan = false;

    rest = line;
    if (TakePrefix(rest, "Step ")) {
        std::optional<int> step = TakeNumber(rest);
        std::optional<int> steps;
        if (step && TakePrefix(rest, " of "))
            steps = TakeNumber(rest);
        if (steps && *step >= 1 && *step <= *steps && TakePrefix(rest, ": ")) {
            m_step = *step;
            m_steps = *steps;
            m_title = std::string(rest);
            return true;
        }
        return false;
    }
    if (line == kFinishedLine || line.starts_with(kFailedPrefix)) {
        m_verdict = line == kFinishedLine ? Verdict::Finished : Verdict::Failed;
        m_verdictLine = std::string(line);
        return true;
    }
    return false;
}

double JobProgress::fraction() const
{
    if (m_verdict == Verdict::Finished)
        return 1.0;
    if (m_steps <= 0 || m_step <= 0)
        return 0.0;
    return double(m_step - 1) / double(m_steps);
}

std::string JobProgress::text() const
{
    if (m_step == 0)
        return std::string();
    return "Step " + std::to_string(m_step) + " of " + std::to_string(m_steps) + ": " + m_title;
}

JobResult JobResultOf(const JobProgress& progress, bool launched, bool aborted, std::int16_t status)
{
    using Kind = JobResult::Kind;
    if (aborted)
        return { Kind::Cancelled, kCancelledLine };
    if (!launched)
        return { Kind::Failed, std::string(kFailedPrefix) + "the install script could not be started." };
    auto wait = static_cast<std::uint16_t>(status);
    int signal = wait & 0x7F;
    int code = (wait >> 8) & 0xFF;
    if (progress.verdict() == JobProgress::Verdict::Failed)
        return { Kind::Failed, progress.verdictLine() };
    if (signal == 0 && code == 0)
        return { Kind::Finished, kFinishedLine };
    if (signal != 0)
        return { Kind::Failed,
            std::string(kFailedPrefix) + "the install script was stopped by signal " + std::to_string(signal)
                + "." };
    if (code == 127)
        return { Kind::Failed, std::string(kFailedPrefix) + "the install script could not be started." };
    return { Kind::Failed,
        std::string(kFailedPrefix) + "the install script ended with status " + std::to_string(code) + "." };
}
