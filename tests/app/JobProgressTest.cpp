#include "app/JobProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

JobProgress Fed(const std::vector<std::string>& lines)
{
    JobProgress progress;
    for (const std::string& line : lines)
        progress.Feed(line);
    return progress;
}

TEST(JobProgress, FollowsThePlanAndTheSteps)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int step, steps;
        std::string text;
        double fraction;
    };
    const Case cases[] = {
        { "nothing yet", {}, 0, 0, "", 0.0 },
        { "the plan names the count", { "Plan:", "  1. Download", "  2. Build", "  3. Link" }, 0, 3, "",
            0.0 },
        { "a step", { "Plan:", "  1. Download", "  2. Build", "Step 1 of 2: Download the sources" }, 1, 2,
            "Step 1 of 2: Download the sources", 0.0 },
        { "a later step counts the earlier ones done",
            { "Step 1 of 4: A", "  noise", "Step 3 of 4: Build: the compiler" }, 3, 4,
            "Step 3 of 4: Build: the compiler", 0.5 },
        { "finished fills the bar", { "Step 2 of 2: B", "Installation finished." }, 2, 2, "Step 2 of 2: B",
            1.0 },
        { "lines that only look like steps",
            { "Step 0 of 2: zero", "Step 3 of 2: past the end", "Step x of 2: y", "Step 1 of 2 no colon",
                "  Step 1 of 2: indented", "Plan: later" },
            0, 0, "", 0.0 },
        { "numbered lines outside a plan are output", { "Plan:", "  1. A", "other", "  2. B" }, 0, 1, "",
            0.0 },
    };
    for (const Case& c : cases) {
        JobProgress p = Fed(c.lines);
        EXPECT_EQ(p.step(), c.step) << c.name;
        EXPECT_EQ(p.steps(), c.steps) << c.name;
        EXPECT_EQ(p.text(), c.text) << c.name;
        EXPECT_DOUBLE_EQ(p.fraction(), c.fraction) << c.name;
    }
}

TEST(JobProgress, TheResultBelievesAFailureAndNeedsStatusZeroForSuccess)
{
    using Kind = JobResult::Kind;
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool launched, aborted;
        int status;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        { "finished", { "Step 1 of 1: A", "Installation finished." }, true, false, 0, Kind::Finished,
            "Installation finished." },
        { "the script's own failure", { "Installation failed: the headers were not found." }, true, false,
            1 << 8, Kind::Failed, "Installation failed: the headers were not found." },
        { "a failure said with status 0 is still a failure", { "Installation failed: x." }, true, false, 0,
            Kind::Failed, "Installation failed: x." },
        { "a success said with a bad status is not", { "Installation finished." }, true, false, 3 << 8,
            Kind::Failed, "Installation failed: the install script ended with status 3." },
        { "killed by a signal", {}, true, false, 9, Kind::Failed,
            "Installation failed: the install script was stopped by signal 9." },
        { "the interpreter could not run", { "Failed!" }, true, false, 127 << 8, Kind::Failed,
            "Installation failed: the install script could not be started." },
        { "never launched", {}, false, false, 0, Kind::Failed,
            "Installation failed: the install script could not be started." },
        { "cancelled, whatever was said", { "Installation finished." }, true, true, 0, Kind::Cancelled,
            "Installation cancelled." },
    };
    for (const Case& c : cases) {
        JobResult r = JobResultOf(Fed(c.lines), c.launched, c.aborted, std::int16_t(c.status));
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
    }
}

} // namespace
