/*
 * Feeds lines of installation output into a JobProgress and checks what comes out: the step, the
 * text, the bar's fraction, the time left, and the final JobResult with its detail. Most tests are
 * tables of short invented logs, each fed to a fresh object without clock times, so a case cannot
 * affect the next. One test replays a recorded log with its times, first to gain a timeline and
 * then with that timeline handed back as a record, so its replays depend on that first one. The
 * remaining tests check the typical step lengths and the reading of printed lines back through
 * their formats, with no JobProgress involved.
 */
#include "app/JobProgress.h"

#include "BuildLogFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

// Feeds without a time for each line, so what the tables expect follows from the text of the lines
// and their order, not from a clock.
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
        // The count can be known while the step is still 0: a plan of three lines gives steps 3
        // before a step line has come.
        int step, steps;
        std::string text;
        double fraction;
    };
    // The fraction counts the steps before the current one: "Step 3 of 4" gives (3 - 1) / 4 = 0.5.
    // "Step 2 of 2" would give 0.5 the same way, and the finishing line lifts it to 1.0. A step
    // line counts without a plan before it, but must start at the first column, have a colon and
    // lie within 1 to the count. In the last case "other" ends the plan, so "2. B" leaves the
    // count at 1.
    const Case cases[] = {
        { "nothing yet", {}, 0, 0, "", 0.0 },
        { "the plan names the count", { "Plan:", "  1. Download", "  2. Build", "  3. Link" }, 0, 3, "",
            0.0 },
        { "a step", { "Plan:", "  1. Download", "  2. Build", "Step 1 of 2: Download the sources" }, 1, 2,
            "Step 1 of 2: Download the sources", 0.0 },
        { "a later step counts the earlier ones done",
            { "Step 1 of 4: A", "  noise", "Step 3 of 4: Link: the compiler" }, 3, 4,
            "Step 3 of 4: Link: the compiler", 0.5 },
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
        // The accessors are compared separately and non-fatally, so a failing case shows which of
        // them are off and the later cases still run.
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
        // A wait status as POSIX systems commonly lay it out: the exit code sits in the high byte
        // and a signal number in the low bits. So 3 << 8 is an exit with 3, while a bare 9 is
        // death by signal 9.
        int status;
        Kind kind;
        std::string text;
    };
    // The order of precedence is what these cases hold down. Cancelling wins over the finishing
    // line and status 0; a failure line wins over status 0; the finishing line counts only
    // together with status 0. Where the log has no failure line in the script's form, the text is
    // made from the status: "Failed!" is not such a line, so 127 << 8 gives the text for a script
    // that could not be started.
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
        // The largest status in the table, 127 << 8 = 32512, still fits into the 16 bits of the
        // cast, so each value arrives unchanged.
        JobResult r = JobResultOf(Fed(c.lines), c.launched, c.aborted, std::int16_t(c.status));
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
    }
}

TEST(JobProgress, TheBuildsOwnLinesNameItsPhase)
{
    // Put before the lines of each case, because a phase is shown in place of the title of the
    // step that is running; the "Step 1 of 1:" in front stays.
    const std::vector<std::string> plan = { "Plan:", "  1. Build and install the ppcppc compiler into /b",
        "Step 1 of 1: Build and install the ppcppc compiler into /b" };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string text;
    };
    // The package number counts the "Compiled package" lines and takes nothing from the
    // percentages: fcl-stl and fftw make 2, and the "Start compiling" line adds none. With builds
    // beside each other, the lines marked aarch64-linux decide, as it was named first: its fcl-stl
    // and a52 make 2, while fftw and the install command of x86_64-win64 change nothing. The last
    // case shows that a command must be make itself, at the start of the line, and that a
    // percentage must be a number.
    const Case cases[] = {
        { "the step's title until a phase starts", {},
            "Step 1 of 1: Build and install the ppcppc compiler into /b" },
        { "fpcmake", { "  Generating the Makefiles with /usr/bin/fpcmake." },
            "Step 1 of 1: Generating the Makefiles" },
        { "the compiler's cycle", { "  /usr/bin/make compiler_cycle RELEASE=1" },
            "Step 1 of 1: Building the compiler" },
        { "the short cycle",
            { "  /usr/bin/make -C compiler -f Makefile -f \"$K\" kiln-short-cycle RELEASE=1" },
            "Step 1 of 1: Building the compiler" },
        { "the run-time library", { "  /usr/bin/make rtl_clean FPC=/t/compiler/ppcrossppc" },
            "Step 1 of 1: Building the run-time library" },
        { "packages, counted as fpmake counts them",
            { "  /usr/bin/make packages_smart FPC=x",
                "  Start compiling package a52 for target powerpc-linux.",
                "  [  3%] Compiled package fcl-stl", "  [  4%] Compiled package fftw" },
            "Step 1 of 1: Building packages: 2" },
        { "the installation", { "  /usr/bin/make packages_smart", "  /usr/bin/make install CROSSINSTALL=1" },
            "Step 1 of 1: Installing the compiler" },
        { "a phase never goes back",
            { "  /usr/bin/make rtl_smart", "  /usr/bin/make -C compiler cycle", "  make compiler_cycle" },
            "Step 1 of 1: Building the run-time library" },
        { "builds beside each other: the first one named stands for them all",
            { "  [aarch64-linux] /usr/bin/make packages_smart FPC=x",
                "  [aarch64-linux] [  3%] Compiled package fcl-stl",
                "  [x86_64-win64] [  4%] Compiled package fftw",
                "  [x86_64-win64] /usr/bin/make install CROSSINSTALL=1",
                "  [aarch64-linux] [  5%] Compiled package a52" },
            "Step 1 of 1: Building packages: 2" },
        { "lines that only look like phases",
            { "  make: Entering directory '/t/compiler'", "  echo make install", "  [ 50%] Compiled packages",
                "  [x%] Compiled package a", "  /usr/bin/make_install" },
            "Step 1 of 1: Build and install the ppcppc compiler into /b" },
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that the lines of one do not pile up in the next.
        std::vector<std::string> lines = plan;
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(Fed(lines).text(), c.text) << c.name;
    }
}

// The log of a real installation replayed: the bar never goes back, never fills before
// the verdict, and stays within 15 % of the share of the time that has passed at every
// tenth of it, with the clock (`scale` stretches the recorded times) or with every line at
// once. A record of the same job makes it closer and tells the time left.
struct Replay {
    double worst = 0; // the largest gap between the bar and the time's share at a tenth
    std::string worstAt;
    // Set when the bar is lower after a line than it was after the line before; standing still is
    // allowed.
    bool wentBack = false;
    // Set when the bar is full after a line although no verdict has been read by then.
    bool fullEarly = false;
    // The texts in the order they appeared, with repeats in a row kept once, so the phases can be
    // compared as a sequence.
    std::vector<std::string> texts;
    std::string remainingAtHalf;
    // The state after the last line, kept so that a caller can take the timeline from it or look
    // at the final fraction.
    JobProgress progress;
};

// Needs a log with at least one line and a last time above zero, since that time is the total each
// share is divided by. A null record replays the job as one never seen before.
Replay ReplayLog(
    const std::vector<RecordedLine>& log, double scale, bool allAtOnce, const JobTimeline* record)
{
    Replay r;
    JobProgress& p = r.progress;
    const double total = log.back().seconds * scale;
    double last = 0;
    int tenth = 1;
    // Compares the bar with the share of the time gone: a bar at 0.42 when 50 of 100 s have passed
    // is 0.08 off. It reads the loop's tenth by reference, so it must run before tenth is raised.
    auto check = [&](double at) {
        double gap = std::abs(p.fraction() - at / total);
        if (gap > r.worst) {
            r.worst = gap;
            r.worstAt
                = std::to_string(tenth) + "/10: " + std::to_string(p.fraction()) + " (" + p.text() + ")";
        }
        if (tenth == 5)
            r.remainingAtHalf = p.remainingText();
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        double at = log[i].seconds * scale;
        // The tenths that have passed are checked before the line that passes them is fed, so the
        // bar is judged by what was known at that moment. One line can pass several: with a total
        // of 100 s and lines at 18 s and 41 s, the second first checks 20, 30 and 40 s.
        for (; tenth <= 10 && tenth * total / 10 <= at; ++tenth) {
            if (!allAtOnce)
                p.Tick(tenth * total / 10);
            check(tenth * total / 10);
        }
        p.Feed(log[i].text, allAtOnce ? double(i) * 1e-6 : at);
        // The record is handed over after the line that completes the plan, as the steps must be
        // known before a timeline can be laid over them. The timed() check keeps it from being
        // handed over again once it is in use.
        if (record && p.planComplete() && !p.timed())
            p.UseTimeline(*record);
        if (p.fraction() < last)
            r.wentBack = true;
        // Looked at after the line was fed, so the line that brings the verdict may fill the bar
        // itself.
        if (p.fraction() >= 1 && p.verdict() == JobProgress::Verdict::None)
            r.fullEarly = true;
        last = p.fraction();
        if (r.texts.empty() || r.texts.back() != p.text())
            r.texts.push_back(p.text());
    }
    return r;
}

TEST(JobProgress, ARecordedBuildReplayedFollowsTheTime)
{
    std::vector<RecordedLine> log = ReadBuildLog(BuildLogPath());
    // Fatal on purpose: with a missing or cut log, ReplayLog would take the last line of an empty
    // vector. The path is printed to show which log was read.
    ASSERT_GT(log.size(), 2000u) << BuildLogPath();
    // The first replay serves to learn the timeline. It is copied out of the temporary Replay and
    // must outlive the cases, which hold a pointer to it.
    JobTimeline recorded = ReplayLog(log, 1, false, nullptr).progress.timeline();
    struct Case {
        const char* name;
        double scale;
        bool allAtOnce;
        const JobTimeline* record;
        // The largest gap allowed, as a share of the whole time: 0.05 on a job of 100 s lets the
        // bar be 5 s ahead or behind.
        double within;
    };
    // The cases at another pace check that the record is fitted to the running job. A bar that
    // simply followed the recorded clock would stand at 0.5 when a job twice as fast ended, and
    // would be full halfway through one twice as slow; both are far beyond 0.15.
    const Case cases[] = {
        { "at its pace", 1, false, nullptr, 0.15 },
        { "all at once", 1, true, nullptr, 0.15 },
        { "on a machine three times slower", 3, false, nullptr, 0.15 },
        { "with a record, at its pace", 1, false, &recorded, 0.05 },
        // Nothing but the clock tells how far the compiler got while it printed nothing.
        { "with a record, all at once", 1, true, &recorded, 0.10 },
        { "with a record, twice as fast", 0.5, false, &recorded, 0.15 },
        { "with a record, twice as slow", 2, false, &recorded, 0.15 },
    };
    for (const Case& c : cases) {
        Replay r = ReplayLog(log, c.scale, c.allAtOnce, c.record);
        EXPECT_FALSE(r.wentBack) << c.name;
        EXPECT_FALSE(r.fullEarly) << c.name;
        EXPECT_DOUBLE_EQ(r.progress.fraction(), 1.0) << c.name;
        EXPECT_LE(r.worst, c.within) << c.name << ", at " << r.worstAt;
        // The time left must be told with a record and must stay empty without one, so both
        // directions are checked by one comparison.
        EXPECT_EQ(r.remainingAtHalf.empty(), c.record == nullptr) << c.name;
    }

    // The phases as they came, in their order, and the time left halfway through.
    Replay timed = ReplayLog(log, 1, false, &recorded);
    // Starts with the empty text, because the first lines come before a step has begun.
    std::vector<std::string> expected = { "",
        "Step 1 of 3: Build and install the ppcppc compiler into "
        "/usr/local/lib/fpc/3.2.2",
        "Step 1 of 3: Generating the Makefiles", "Step 1 of 3: Building the compiler",
        "Step 1 of 3: Building the run-time library", "Step 1 of 3: Building packages" };
    // Must be fatal, since the range taken below would otherwise run past the end of the texts.
    ASSERT_GT(timed.texts.size(), expected.size());
    EXPECT_EQ(
        std::vector<std::string>(timed.texts.begin(), timed.texts.begin() + long(expected.size())), expected);
    // Searched for rather than compared at a place, as each new package count adds a text of its
    // own.
    EXPECT_NE(std::find(timed.texts.begin(), timed.texts.end(), "Step 1 of 3: Building packages: 43 of 117"),
        timed.texts.end());
    EXPECT_EQ(timed.texts.back(), "Step 3 of 3: Check the new compiler");
    // 41 s were left at the half.
    EXPECT_EQ(timed.remainingAtHalf, "About 45 s left");
    // At half the pace, the 41 s left at the middle become 82 s, which is told in minutes instead
    // of seconds.
    Replay slower = ReplayLog(log, 2, false, &recorded);
    EXPECT_EQ(slower.remainingAtHalf, "About 1 min left");
}

TEST(JobProgress, AResultSaysWhereTheCompilerWentOrWhichStepFailed)
{
    std::vector<RecordedLine> log = ReadBuildLog(BuildLogPath());
    // The recorded log without its times: the detail is drawn from what the lines say.
    std::vector<std::string> build;
    for (const RecordedLine& line : log)
        build.push_back(line.text);
    // No package is compiled in this log, so the line about the reused tree is the one that names
    // arm-linux in full.
    const std::vector<std::string> reused = { "Plan:",
        "  1. Build and install the ppcarm compiler into /b/3.2.2", "  2. Check the new compiler",
        "Step 1 of 2: Build and install the ppcarm compiler into /b/3.2.2",
        "  The tree was built for arm-linux by this compiler (version 3.2.2, sha256 0123) with the same "
        "options; that "
        "build is used.",
        "Step 2 of 2: Check the new compiler",
        "  /usr/bin/fpc -Parm built a test program, which ran under qemu-arm.", "Installation finished." };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int status;
        std::string detail;
    };
    // The hint after the dash needs a line in which fpc built a test program; without one the
    // detail ends at the directory. The hint must belong to the compiler that was installed: in
    // the case with two checks arm is checked first, yet ppcppc is installed, so -Ppowerpc is
    // expected. "(ppcx64 builds for it)" gives the compiler's name and is not part of the path.
    // Several installed compilers are joined by a semicolon. After a failure the detail names the
    // step that was running, or stays empty if none had begun.
    const Case cases[] = {
        { "a build", build, 0,
            "ppcppc is installed in /usr/local/lib/fpc/3.2.2 \u2014 try: fpc -Ppowerpc -Tlinux hello.pas" },
        { "a reused build of another target", reused, 0,
            "ppcarm is installed in /b/3.2.2 \u2014 try: fpc -Parm -Tlinux hello.pas" },
        { "an install step of its own, after the checks of two targets",
            { "Plan:", "  1. Build the ppcppc compiler", "  2. Build the ppcarm compiler", "  3. Check them",
                "  4. Install the ppcppc compiler into /b", "Step 1 of 4: Build the ppcppc compiler",
                "  Start compiling package a52 for target powerpc-linux.",
                "Step 2 of 4: Build the ppcarm compiler",
                "  Start compiling package a52 for target arm-linux.", "Step 3 of 4: Check them",
                "  /usr/bin/fpc -Parm built a test program, which ran under qemu-arm.",
                "  /usr/bin/fpc -Ppowerpc built a test program, which ran under qemu-ppc.",
                "Step 4 of 4: Install the ppcppc compiler into /b", "Installation finished." },
            0, "ppcppc is installed in /b \u2014 try: fpc -Ppowerpc -Tlinux hello.pas" },
        { "no driver to call it by",
            { "Plan:", "  1. Build and install the ppcppc compiler into /b",
                "Step 1 of 1: Build and install the "
                "ppcppc compiler into /b",
                "Installation finished." },
            0, "ppcppc is installed in /b" },
        { "nothing installed", { "Step 1 of 1: Copy the headers into /b/headers", "Installation finished." },
            0, "" },
        { "a plan that names its targets",
            { "Plan:", "  1. Build and install the ppca64 compiler for aarch64-linux into /b",
                "  2. Check the new compiler for aarch64-linux",
                "  3. Build and install the ppcppc compiler for powerpc-linux into /b",
                "  4. Check the new compiler for powerpc-linux",
                "Step 1 of 4: Build and install the ppca64 compiler for aarch64-linux into /b",
                "Step 2 of 4: Check the new compiler for aarch64-linux",
                "  /usr/bin/fpc -Paarch64 built a test program, which ran under qemu-aarch64.",
                "Step 3 of 4: Build and install the ppcppc compiler for powerpc-linux into /b",
                "Step 4 of 4: Check the new compiler for powerpc-linux",
                "  /usr/bin/fpc -Ppowerpc built a test program, which ran under qemu-ppc.",
                "Installation finished." },
            0,
            "ppca64 is installed in /b \u2014 try: fpc -Paarch64 -Tlinux hello.pas; ppcppc is installed in "
            "/b "
            "\u2014 try: fpc -Ppowerpc -Tlinux hello.pas" },
        { "the units for the host's own processor",
            { "Plan:", "  1. Build and install the units for x86_64-win64 into /b (ppcx64 builds for it)",
                "Step 1 of 1: Build and install the units for x86_64-win64 into /b (ppcx64 builds for it)",
                "  /usr/bin/fpc -Px86_64 built a test program for x86_64-win64, as its header says; nothing "
                "here "
                "runs x86_64-win64 programs, so it was not run.",
                "Installation finished." },
            0, "ppcx64 is installed in /b \u2014 try: fpc -Px86_64 -Twin64 hello.pas" },
        { "a lone target on the host's own processor",
            { "Plan:", "  1. Build and install the ppcppc compiler into /b (ppcppc builds for it)",
                "Step 1 of 1: Build and install the ppcppc compiler into /b (ppcppc builds for it)",
                "Installation finished." },
            0, "ppcppc is installed in /b" },
        { "the failed step",
            { "Plan:", "  1. A", "  2. B", "Step 1 of 2: A", "Step 2 of 2: B",
                "Installation failed: make failed (status 2)." },
            1 << 8, "Step 2 of 2 failed: B" },
        { "a failure before any step", { "Installation failed: no step was chosen." }, 1 << 8, "" },
        { "a script killed in a step", { "Step 1 of 1: A" }, 9, "Step 1 of 1 failed: A" },
    };
    for (const Case& c : cases) {
        // Launched and not aborted throughout, so a case differs in its lines and its status
        // alone.
        JobResult r = JobResultOf(Fed(c.lines), true, false, std::int16_t(c.status));
        EXPECT_EQ(r.detail, c.detail) << c.name;
    }
}

// The typical length of each step of a plan, in seconds.
std::vector<double> StepSeconds(const std::vector<std::string>& titles)
{
    // A timeline may hold points inside a step too, so just the step starts are picked out. With
    // the end added as a last start, each length is the distance to the next one: starts at 0 and
    // 60 with an end at 142 give 60 and 82.
    JobTimeline timeline = TypicalTimeline(titles);
    std::vector<double> starts;
    for (const JobTimeline::Point& p : timeline.points)
        if (p.position.phase == JobPosition::StepStart)
            starts.push_back(p.seconds);
    starts.push_back(timeline.endSeconds);
    std::vector<double> seconds;
    // Written as i + 1 < size() because the size is unsigned; size() - 1 would wrap around if the
    // vector were empty.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        seconds.push_back(std::round(starts[i + 1] - starts[i]));
    // The lengths are rounded to whole seconds, which lets the test compare them exactly.
    return seconds;
}

} // namespace

// A step's kind is that of the script's title it is, whatever its paths say; a title the
// script does not print is judged by its words.
TEST(JobProgress, TheTypicalTimelineKnowsAStepByItsTitleNotItsPaths)
{
    // Taken from a title the script does not print, so this length comes from the word "Build" and
    // then serves as the yardstick for the script's own titles below.
    const double build = std::round(TypicalTimeline({ "Build it" }).endSeconds);
    EXPECT_EQ(build, 82);
    // Many of the paths hold "build" to mislead a plain word search: updating sources in
    // /home/u/rebuild must stay at 60, installing into /build at 14 and copying headers there at
    // 1. Two compilers built at the same time count as one build, 82 and not 164. The last two
    // titles are judged by their words.
    EXPECT_EQ(
        StepSeconds({ "Download the compiler sources into /home/u/build",
            "Download Debian's source package fpc 3.2.2+dfsg-20 into /src",
            "Update the compiler sources in /home/u/rebuild", "Build and install the ppcppc compiler into /b",
            "Build the compilers for powerpc-linux, aarch64-linux (at the same time)",
            "Install the ppca64 compiler for aarch64-linux into /build",
            "Install the units for x86_64-win64 into /b (ppcx64 builds for it)",
            "Install the iPhone interface units into /b/build/units", "Copy the headers into /build",
            "Check the new compiler for aarch64-linux",
            "Set up the base installation /build/3.2.2 from /usr/lib", "Download", "Rebuild everything" }),
        (std::vector<double> { 60, 60, 60, build, build, 14, 14, 1, 1, 1, 1, 60, build }));
}

// The script's lines are read back through the formats they were printed with, in whatever
// order a translation puts the arguments.
TEST(JobProgress, MatchFormatReadsTheArgumentsOfAPrintedLine)
{
    using Args = std::vector<std::string>;
    struct Case {
        const char* format;
        const char* line;
        // Empty optional means the line does not fit the format. That differs from an empty list,
        // which is a fit without arguments, as "Plan:" against "Plan:" gives.
        std::optional<Args> arguments;
    };
    // The format must cover the whole line: a space after "Plan:" or words after "program" spoil
    // the fit. %d takes digits without a sign, %s may be empty or hold spaces, and %% stands for a
    // percent sign and yields no argument. In the positional case /usr/local comes first in the
    // text but is argument 2, so ppcarm is returned before it.
    const Case cases[] = {
        { "Step %d of %d: %s", "Step 2 of 3: Check the new compiler",
            Args { "2", "3", "Check the new compiler" } },
        { "Schritt %d von %d: %s", "Schritt 12 von 13: ", Args { "12", "13", "" } },
        { "Den Compiler %s erstellen und in %s installieren",
            "Den Compiler ppcppc erstellen und in /a b installieren", Args { "ppcppc", "/a b" } },
        // Positional arguments come back in the order of the arguments, not of the text.
        { "In %2$s den Compiler %1$s installieren", "In /usr/local den Compiler ppcarm installieren",
            Args { "ppcarm", "/usr/local" } },
        { "%d%% done", "43% done", Args { "43" } }, { "Plan:", "Plan:", Args {} },
        { "Plan:", "Plan: ", std::nullopt }, { "Step %d of %d: %s", "Step x of 3: y", std::nullopt },
        { "Step %d of %d: %s", "Step -1 of 3: y", std::nullopt },
        { "%s built a test program", "fpc built a test program, which ran", std::nullopt },
        { "Install the %s compiler into %s", "Install the iPhone interface units into /x", std::nullopt },
        { "%s%s", "ab", std::nullopt }, // where one ends is not said
        { "%x", "1f", std::nullopt }, // only %s and %d are the script's
    };
    // The line goes first and the format second. Both are plain strings in the table, so the
    // compiler would not notice them swapped.
    for (const Case& k : cases)
        EXPECT_EQ(MatchFormat(k.line, k.format), k.arguments) << k.format << " / " << k.line;
}
