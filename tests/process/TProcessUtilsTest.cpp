/*
 * Runs process objects against real children, such as short shell scripts, and checks what the
 * recorder noted about them. After a launch, a timer on the main event loop polls the child; a
 * poll hands on the lines that have come and then reports the batch once, and the child's end
 * brings a termination report before the object is released. Tests therefore create an object,
 * usually configure it before the launch, and run the loop until the wanted record appears. Once
 * the object is deallocated its pointer is dead, so results are read from the recorder. The last
 * two tests launch nothing and feed MyDataCallback directly.
 */
#include "tests/process/ProcessObjectSupport.h"

#include "base/CarbonCommon.h"
#include "tests/support/CFStringFromUtf8.h"

#include <gmock/gmock.h>

#include <sys/resource.h>
#include <unistd.h>

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

namespace {

class TProcessUtilsTest : public ProcessObjectTest { };

TEST_F(TProcessUtilsTest, DeliversNonEmptyUtf8LinesThenEndsAndDeallocates)
{
    TRecordingProcess* p = TRecordingProcess::Make();
    p->SetRequestResults(true);
    // The child prints a, an empty line, a line that is not UTF-8, and b with a carriage return.
    // The middle two are not delivered, b arrives without its carriage return, and the collected
    // results join the lines with no separator, giving "ab".
    EXPECT_EQ(p->Launch(CFStringFromUtf8(ShellLine("printf 'a\\n\\n\\377\\376x\\nb\\r\\n'")).get()), p);
    ASSERT_TRUE(runUntilDeallocated());

    EXPECT_THAT(m_recorder.lines, ElementsAre("a", "b"));
    ASSERT_EQ(m_recorder.terminations.size(), 1u);
    const auto& end = m_recorder.terminations[0];
    EXPECT_FALSE(end.aborted);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.results, "ab");
    EXPECT_EQ(m_recorder.deallocations, 1);
    EXPECT_EQ(m_recorder.deallocationsBeforeTerminated, 0);
    EXPECT_TRUE(m_recorder.allOnMainThread);
}

TEST_F(TProcessUtilsTest, ReportsHowTheChildEnded)
{
    struct Case {
        std::string line;
        int status;
    };
    // The statuses are raw wait statuses, with the exit code in the second byte: exit 3 gives 3 *
    // 256 = 768, and a program that can't be run gives 127 * 256 = 32512.
    const Case cases[] = {
        { ShellLine("exit 3"), 768 }, { ShellLine("printf 'gone\\n'"), 0 }, // ends before the first poll
        { "/nonexistent/program", 32512 },
        { "/bin/true \xE2\x98\x83", 32512 }, // not Mac OS Roman: launched as an empty line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        m_recorder = Recorder();
        TProcessUtils::Launch(CFStringFromUtf8(c.line).get(), TRecordingProcess::Class());
        ASSERT_TRUE(runUntilDeallocated());
        ASSERT_EQ(m_recorder.terminations.size(), 1u);
        const auto& end = m_recorder.terminations[0];
        EXPECT_FALSE(end.aborted);
        EXPECT_FALSE(end.abortedInside);
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.exitStatusInside, c.status);
        // The report is made while the last reference is still held, so a handler may use the
        // object, including its exit status; the deallocation follows.
        EXPECT_EQ(end.retainCount, 1);
        EXPECT_FALSE(end.hadResults);
        EXPECT_EQ(m_recorder.deallocations, 1);
        EXPECT_EQ(m_recorder.deallocationsBeforeTerminated, 0);
    }
}

TEST_F(TProcessUtilsTest, PollsEveryDelayStartingOneDelayAfterTheLaunch)
{
    // The child writes a line every few milliseconds, so every poll has lines to deliver
    // and reports them with one DataDelivered: the reports are the polls.
    struct Case {
        double setDelay;
        double interval;
        int polls;
    };
    // A delay of 0 selects kDefaultDelay, which the check of Delay after the launch confirms. The
    // slower case asks for fewer polls to keep the test short: 4 polls at 0.5 s take about 2 s.
    for (auto c : { Case { 0.0, TProcessUtils::kDefaultDelay, 15 }, Case { 0.5, 0.5, 4 } }) {
        SCOPED_TRACE(c.setDelay);
        m_recorder = Recorder();
        TRecordingProcess* p = TRecordingProcess::Make();
        p->SetDelay(c.setDelay);
        auto launched = std::chrono::steady_clock::now();
        p->Launch(CFStringFromUtf8(ShellLine("while :; do echo x; sleep 0.005; done")).get());
        EXPECT_EQ(p->Delay, c.interval);
        const std::size_t polls = static_cast<std::size_t>(c.polls);
        ASSERT_TRUE(runUntil([&] { return m_recorder.batchTimes.size() >= polls; }));
        p->Terminate();
        ASSERT_EQ(m_recorder.deallocations, 1);
        // No line may arrive after the last batch report, not even one delivered on the way
        // through Terminate.
        EXPECT_EQ(m_recorder.linesAtBatch.back(), m_recorder.lines.size());

        auto at = [&](std::size_t i) {
            return std::chrono::duration<double>(m_recorder.batchTimes[i] - launched).count();
        };
        double first = at(0);
        double last = at(polls - 1);
        // Timers never fire early; the runner's own first fire would come after 1 s.
        EXPECT_GE(first, 0.9 * c.interval);
        // For the 0.5 s case the limit is 0.95 s, which still tells a first poll after one delay
        // from one after the runner's 1 s.
        EXPECT_LT(first, std::max(0.5, 1.9 * c.interval));
        EXPECT_GE(last / c.polls, 0.9 * c.interval);
        // The gaps between polls get a loose upper bound, 1.55 s on average for the 0.5 s case, so
        // that a busy machine does not fail the test.
        EXPECT_LT((last - first) / (c.polls - 1), 3.0 * c.interval + 0.05);
    }
}

TEST_F(TProcessUtilsTest, AFloodIsDeliveredAsFastAsItComesAndEndsInOrder)
{
    // Far more than six lines a poll, and the timer comes again at once while lines wait:
    // six lines every 1/30 s would take 111 s, far past the fixture's wait.
    constexpr int kLines = 20000;
    TRecordingProcess* p = TRecordingProcess::Make();
    p->Launch(CFStringFromUtf8("/usr/bin/seq 1 " + std::to_string(kLines)).get());
    ASSERT_TRUE(runUntilDeallocated());
    ASSERT_EQ(m_recorder.lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(m_recorder.lines[i], std::to_string(i + 1));
    ASSERT_FALSE(m_recorder.linesAtBatch.empty());
    EXPECT_EQ(m_recorder.linesAtBatch.back(), static_cast<std::size_t>(kLines));
    // At six lines a poll the flood would need 20000 / 6 = 3333 batches; fewer show that a poll
    // takes more when more is waiting.
    EXPECT_LT(m_recorder.batchTimes.size(), static_cast<std::size_t>(kLines / 6));
    ASSERT_EQ(m_recorder.terminations.size(), 1u);
    EXPECT_EQ(m_recorder.terminations[0].status, 0);
}

TEST_F(TProcessUtilsTest, TerminateReportsAbortAndDeallocatesBeforeReturning)
{
    // Also a child that ignores both signals: it outlives them and goes with its terminal.
    for (bool ignores : { false, true }) {
        SCOPED_TRACE(ignores);
        m_recorder = Recorder();
        TRecordingProcess* p = TRecordingProcess::Make();
        // After "ready" the child blocks in read, so it is certainly alive when the test goes on.
        // The answer "go" lets it print "late", but Terminate follows at once and that line must
        // not be delivered.
        std::string script = "echo ready; read x; echo late; while :; do sleep 1; done";
        p->Launch(CFStringFromUtf8(ShellLine((ignores ? "trap '' ABRT SEGV; " : "") + script)).get());
        ASSERT_TRUE(runUntil([&] { return !m_recorder.lines.empty(); }));
        EXPECT_TRUE(p->Running());
        // GetPID keeps just the low 16 bits, as a signed number: a pid of 70000 reads as 4464 and
        // one of 40000 as -25536. The full pid is in the process record.
        EXPECT_EQ(p->GetPID(), static_cast<std::int16_t>(p->ProcessHandle->pid & 0xFFFF));
        p->WriteLn("go");
        p->Terminate();

        // No event loop pass lies between Terminate and these checks, so the report and the
        // deallocation both happened inside the call. The pointer must not be used from here on.
        EXPECT_EQ(m_recorder.deallocations, 1);
        ASSERT_EQ(m_recorder.terminations.size(), 1u);
        EXPECT_TRUE(m_recorder.terminations[0].aborted);
        EXPECT_EQ(m_recorder.terminations[0].status, 0);
        EXPECT_THAT(m_recorder.lines, ElementsAre("ready"));
        if (ignores) {
            EXPECT_GT(ProcessReaperPending(), 0u) << "the child should have outlived both signals";
        }
        // Waits until the reaper has collected the child, so that no leftover from this round is
        // counted in the next.
        EXPECT_TRUE(runUntil([] { return ProcessReaperPending() == 0; }));
    }
}

TEST_F(TProcessUtilsTest, ReleaseWhileRunningTerminatesTheChildWithoutReport)
{
    TRecordingProcess* p = TRecordingProcess::Make();
    p->Launch(CFStringFromUtf8(ShellLine("echo hi; exec sleep 60")).get());
    ASSERT_TRUE(runUntil([&] { return !m_recorder.lines.empty(); }));
    // This drops the sole reference, so the object goes away inside the call. Unlike Terminate,
    // this path makes no termination report.
    p->Release();

    EXPECT_EQ(m_recorder.deallocations, 1);
    EXPECT_THAT(m_recorder.terminations, IsEmpty());
}

TEST_F(TProcessUtilsTest, AnotherOwnerKeepsTheEndedObjectUntilItReleases)
{
    TRecordingProcess* p = TRecordingProcess::Make();
    p->Launch(CFStringFromUtf8(ShellLine("exit 2")).get());
    // The second reference must be taken before the loop runs again. The child's end releases one
    // reference, and without this one the object would be gone before the checks below could read
    // it.
    p->Retain();
    ASSERT_TRUE(runUntil([&] { return !m_recorder.terminations.empty(); }));
    EXPECT_EQ(m_recorder.deallocations, 0);
    EXPECT_EQ(p->GetRetainCount(), 1);
    EXPECT_FALSE(p->Running());
    // Exit code 2 in the second byte: 2 * 256 = 512. The status stays readable after the end, as
    // long as someone holds the object.
    EXPECT_EQ(p->GetExitStatus(), 512);
    p->Terminate(); // the child has ended: nothing more is reported
    EXPECT_EQ(m_recorder.terminations.size(), 1u);
    p->Release();
    EXPECT_EQ(m_recorder.deallocations, 1);
}

TEST_F(TProcessUtilsTest, PromptIsCutTo31BytesAndAnsweredThroughWrite)
{
    const std::string prompt = "Please type the secret word here, then!!";
    ASSERT_EQ(prompt.size(), 40u);
    const std::string cut = prompt.substr(0, 31);
    TRecordingProcess* p = TRecordingProcess::Make();
    // A Str31 holds at most 31 bytes, so the 40-byte text loses its last 9. The child prints the
    // same cut text, which is what the prompt check has to match.
    p->SetPrompt(Str31(prompt));
    EXPECT_EQ(p->PromptText.view(), cut);
    // Write sends its text without a line end, so the child's read keeps waiting through these
    // calls. WriteLn completes the line, and the child receives "ab" and "cd" as one answer,
    // "abcd".
    m_recorder.onPrompt = [](TRecordingProcess* self) {
        self->Write(CFStringFromUtf8("ab").get());
        self->Write(CFStringFromUtf8("\xE2\x98\x83").get()); // not Mac OS Roman: nothing is sent
        self->Write(CFStringFromUtf8("").get());
        self->WriteLn("cd");
    };
    p->Launch(CFStringFromUtf8(ShellLine("printf '%s' '" + cut + "'; read x; echo \"got $x\"")).get());
    ASSERT_TRUE(runUntilDeallocated());
    EXPECT_EQ(m_recorder.prompts, 1);
    // The prompt had no line end of its own, yet it does not turn up in front of this line: a
    // recognised prompt is taken out of the pending text.
    EXPECT_THAT(m_recorder.lines, ElementsAre("got abcd"));
}

TEST_F(TProcessUtilsTest, ConfigurationAfterTheLaunchDoesNotReachTheChild)
{
    TRecordingProcess* p = TRecordingProcess::Make();
    p->Launch(CFStringFromUtf8(ShellLine("printf 'p>'; read x; echo \"$x\"")).get());
    // The launch has already fixed the settings for this child, so neither call may take effect:
    // no prompt is reported and no results are collected.
    p->SetPrompt("p>");
    p->SetRequestResults(true);
    // A poll has read the would-be prompt and made its prompt check.
    ASSERT_TRUE(runUntil([&] { return ProcessPendingText(p->ProcessHandle) == "p>"; }));
    p->WriteLn("x");
    ASSERT_TRUE(runUntilDeallocated());
    EXPECT_EQ(m_recorder.prompts, 0);
    // Since "p>" was not recognised as a prompt, it stayed in the pending text and became the
    // start of the next line.
    EXPECT_THAT(m_recorder.lines, ElementsAre("p>x"));
    ASSERT_EQ(m_recorder.terminations.size(), 1u);
    EXPECT_FALSE(m_recorder.terminations[0].hadResults);
}

TEST_F(TProcessUtilsTest, ObjectWithoutRecordDoesNothing)
{
    TRecordingProcess* p = TRecordingProcess::Make();
    // Without a launch there is no process record, and each call below has to cope with that:
    // GetPID answers -1, while Terminate and the writes do nothing and report nothing.
    p->Initialize();
    EXPECT_EQ(p->GetPID(), -1);
    EXPECT_FALSE(p->Running());
    p->Terminate();
    p->WriteLn("x");
    p->Write(CFStringFromUtf8("x").get());
    EXPECT_THAT(m_recorder.terminations, IsEmpty());
    p->Release();
    EXPECT_EQ(m_recorder.deallocations, 1);
}

TEST_F(TProcessUtilsTest, FailedLaunchReportsAndGoesAwayOnTheNextPass)
{
    // The capture opens descriptors of its own, so it has to start before the free ones are
    // measured below.
    testing::internal::CaptureStdout();
    // Room for the pipe but not for the terminal: the fork step fails.
    int a = dup(0), b = dup(0);
    close(a);
    close(b);
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // The limit is one more than the highest descriptor allowed. With 3 and 4 free, b is 4 and the
    // limit becomes 5: the two ends of a pipe fit, a third descriptor does not.
    tight.rlim_cur = static_cast<rlim_t>(b + 1);

    TRecordingProcess* p = TRecordingProcess::Make();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    p->Launch(CFStringFromUtf8("/bin/true").get());
    // The limit goes back up before the captured output is read, because reading it opens a file.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("can't fork "));

    ASSERT_EQ(m_recorder.terminations.size(), 1u);
    // The failure is reported from inside Launch, with 0xFFFF as the status. Afterwards the object
    // has no process, so GetExitStatus gives 0 and GetPID gives -1.
    EXPECT_EQ(m_recorder.terminations[0].status, 0xFFFF);
    EXPECT_EQ(m_recorder.deallocations, 0);
    EXPECT_EQ(p->GetExitStatus(), 0);
    EXPECT_EQ(p->GetPID(), -1);
    // The release is left to the autorelease table, which is why the object is still valid here
    // although its termination has been reported. The next pass of the loop deallocates it.
    EXPECT_TRUE(p->InAutoreleaseTable);
    ASSERT_TRUE(runUntilDeallocated());
}

TEST_F(TProcessUtilsTest, SetDelayMovesTheRunningTimer)
{
    TRecordingProcess* p = TRecordingProcess::Make();
    p->SetDelay(30.0);
    auto launched = std::chrono::steady_clock::now();
    p->Launch(CFStringFromUtf8(ShellLine("echo now; exec sleep 60")).get());
    // A value other than noErr is planted first, so the check proves that SetDelay itself set Err.
    Err = -1;
    p->SetDelay(0.05);
    EXPECT_EQ(Err, noErr);
    ASSERT_TRUE(runUntil([&] { return !m_recorder.lines.empty(); }));
    // With the old interval the first poll would come after 30 s, so a line within 15 s shows that
    // the timer was moved.
    EXPECT_LT(SecondsSince(launched), 15.0);
    p->Terminate();
    EXPECT_EQ(m_recorder.deallocations, 1);
}

// A subclass that takes the runner's lines as UTF-8: no CFString is made for it.
class TUtf8Lines : public TProcessUtils {
    KILN_CLASS(TUtf8Lines, TProcessUtils)
public:
    // Points to a vector on the running test's stack: set it before a line can arrive and clear it
    // before the test returns.
    static inline std::vector<std::string>* s_lines = nullptr;
    void GotUTF8Data(std::string_view line) override { s_lines->emplace_back(line); }
    void GotData(CFStringRef) override { ADD_FAILURE() << "a CFString was made for a UTF-8 taker"; }
};

// What MyDataCallback hands on for one piece of output: through GotData as a CFString, and
// the same bytes through GotUTF8Data; Results gets each line either way.
TEST_F(TProcessUtilsTest, APieceReachesGotDataAndGotUTF8DataTheSameWayOrNotAtAll)
{
    using namespace std::string_literals;
    struct Case {
        std::string piece;
        const char* delivered; // null: nothing
    };
    // A piece ends at its first NUL, and what is left is dropped whole if it is empty or not valid
    // UTF-8: "bad \xff\xfe line" delivers nothing, not "bad ". The s suffix keeps the bytes behind
    // a NUL in the table.
    const Case cases[] = {
        { "plain", "plain" },
        { "Пароль Ωμέγα € \U0001F600", "Пароль Ωμέγα € \U0001F600" },
        { "", nullptr },
        { "cut\0after"s, "cut" },
        { "\0only after a NUL"s, nullptr },
        { "bad \xff\xfe line", nullptr },
        { "overlong \xc0\xaf", nullptr },
        { "surrogate \xed\xa0\x80", nullptr },
        { "past U+10FFFF \xf4\x90\x80\x80", nullptr },
        { "truncated \xe2\x82", nullptr },
        { "noncharacter \xef\xbf\xbf", "noncharacter \xef\xbf\xbf" },
    };
    std::vector<std::string> utf8;
    TUtf8Lines::s_lines = &utf8;
    TRecordingProcess* viaCF = TRecordingProcess::Make();
    TUtf8Lines* viaUtf8 = static_cast<TUtf8Lines*>(TUtf8Lines::Class()->NewInstance());
    for (auto* p : std::initializer_list<TProcessUtils*> { viaCF, viaUtf8 }) {
        // Results is set by hand because no launch takes place here; lines are collected into it
        // as they are delivered.
        p->Results = CFStringCreateMutable(nullptr, 0);
    }
    std::vector<std::string> expected;
    std::string results;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.piece);
        MyDataCallback(k.piece, viaCF);
        MyDataCallback(k.piece, viaUtf8);
        if (k.delivered) {
            expected.push_back(k.delivered);
            results += k.delivered;
        }
        EXPECT_EQ(m_recorder.lines, expected);
        EXPECT_EQ(utf8, expected);
    }
    for (auto* p : std::initializer_list<TProcessUtils*> { viaCF, viaUtf8 }) {
        EXPECT_EQ(CFStringCopyUTF8(p->Results).value_or("<none>"), results);
        p->Release();
    }
    TUtf8Lines::s_lines = nullptr;
}

// The UTF-8 path reads as strictly as a CFString does, at every edge of the encoding: each
// lead byte with continuation bytes from each band.
TEST_F(TProcessUtilsTest, TheUTF8PathAcceptsExactlyWhatACFStringAccepts)
{
    std::vector<std::string> utf8;
    TUtf8Lines::s_lines = &utf8;
    TUtf8Lines* p = static_cast<TUtf8Lines*>(TUtf8Lines::Class()->NewInstance());
    // The values sit on the edges where UTF-8 narrows the second byte: A0 to BF after E0, 80 to 9F
    // after ED, 90 to BF after F0, 80 to 8F after F4. The others lie just outside the continuation
    // range or far from it. Zero is left out, since a NUL would cut the piece.
    const unsigned char bands[] = { 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF };
    int differences = 0, accepted = 0, tried = 0;
    auto check = [&](const std::string& bytes) {
        ++tried;
        utf8.clear();
        MyDataCallback(bytes, p);
        bool cf = CFStringFromUtf8(bytes).get() != nullptr;
        accepted += cf;
        // One delivered line means accepted. Every difference is counted, but just the first five
        // are printed.
        if (cf != (utf8.size() == 1) && ++differences <= 5)
            ADD_FAILURE() << "bytes " << testing::PrintToString(bytes) << ": CFString " << cf;
    };
    // 128 lead bytes with 10, 100 and 1000 tails each make 142080 pieces.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (unsigned char a : bands) {
            check({ char(lead), char(a) });
            for (unsigned char b : bands) {
                check({ char(lead), char(a), char(b) });
                for (unsigned char c : bands)
                    check({ char(lead), char(a), char(b), char(c) });
            }
        }
    }
    EXPECT_EQ(differences, 0);
    // Guards against an empty success: if both paths refused everything, there would be no
    // differences either.
    EXPECT_GT(accepted, 1000) << "of " << tried;
    p->Release();
    TUtf8Lines::s_lines = nullptr;
}

} // namespace
