#pragma once
// Pseudo-terminal process runner: starts one child under a pseudo-terminal (its standard
// output and error) with its standard input fed from a pipe, and turns its output into
// callbacks from ProcessPoll, driven by a main-loop timer or by the caller. All calls on
// one record come from one thread. Children it terminates go to the reaper.

#include "base/Result.h"
#include "platform/loop/EventLoopTimer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using ProcessDataCallback = void (*)(const std::string& text, void* userData);
using ProcessDoneProc = void (*)(bool aborted, std::int16_t status, void* userData);
using PromptProc = void (*)(void* userData);
// Called once a poll has delivered its pieces, before it reports a prompt or the end.
using ProcessBatchProc = void (*)(void* userData);

// How long one poll may go on delivering output on the caller's thread, in µs. A poll
// delivers everything the terminal holds unless that takes longer.
inline constexpr std::int64_t kProcessPollBudgetUs = 4000;
// Output flows while the child writes at least this much in each kProcessFlowSpanSeconds
// (or between two polls). The terminal holds only some KiB and a writer that
// fills it waits, so in timer mode flowing output is read as soon as it is there, from a
// watch on the terminal, instead of once a timer interval.
inline constexpr std::uint64_t kProcessFlowingBytes = 2048;
inline constexpr double kProcessFlowSpanSeconds = 0.05;
// How much of that output the watch reads ahead of its delivery at most.
inline constexpr std::size_t kProcessReadAheadLimit = 256 * 1024;
// A timer-driven poll that stopped on its budget makes the next poll come after this
// instead of a whole interval: soon enough for a flood, and time for the loop to paint and
// take input in between, which it would not get from a timer that is always due. So does
// one that found output flowing, and one that found the terminal hung up with the child not
// yet gone, for this long after the hang-up: a child closes its terminal as it ends, a
// moment before a wait can find it gone.
inline constexpr double kProcessPollAgainDelay = 0.001;
inline constexpr double kProcessHangUpFollowSeconds = 0.05;

struct ProcessRecord {
    std::int32_t masterFD = -1;
    std::int32_t inputFD = -1;
    std::int32_t pid = 0;
    // Undelivered output is pendingText from pendingStart on: lines are taken from the
    // front by moving the start, and the string is compacted once that passes half.
    std::string pendingText;
    std::int32_t waitStatus = 0;
    // True until the poll that reports the child's end (made once the child is gone and
    // its output has been read to the end), or until ProcessTerminate.
    bool running = false;
    bool lineBuffering = false;
    ProcessDataCallback dataCallback = nullptr;
    ProcessDoneProc doneProc = nullptr;
    void* userData = nullptr;
    EventLoopTimerRef timer = nullptr;
    std::string prompt;
    PromptProc promptProc = nullptr;

    std::size_t pendingStart = 0;
    std::size_t scannedTo = 0; // no line end in pendingText before here; never before pendingStart
    bool childExited = false; // a wait found the child gone (or failed); no further waits
    std::int64_t exitedAtUs = -1; // when that wait was made
    bool masterOpen = false; // output may still arrive on masterFD
    // The last read found no holder of the terminal's slave side (EIO). While the child
    // runs that can change: it may open its terminal again (/dev/tty, as password prompts do).
    bool masterHungUp = false;
    std::int64_t quietSinceUs = -1; // after the child's end: when reads last found nothing

    // In timer mode: a main-loop source on the terminal that polls when it hangs up (the
    // child's end, mostly) and, while output flows, reads what it has, for a timer poll soon
    // after to deliver. It runs below painting and input, so a flood leaves a window its
    // turns. None while the terminal is hung up: it would report that at once, again and again.
    struct _GSource* terminalWatch = nullptr;
    bool watchingOutput = false;
    bool outputFlows = false;
    std::uint64_t bytesAtLastPoll = 0; // bytesRead when the last timer-mode poll ended
    std::int64_t flowSpanStartUs = 0; // the span that decides whether output still flows
    std::uint64_t flowSpanStartBytes = 0; // bytesRead when it began
    std::int64_t hungUpAtUs = -1; // when a poll first found the terminal hung up, the child running

    ProcessBatchProc batchProc = nullptr;
    std::int64_t pollBudgetUs = kProcessPollBudgetUs; // how long one poll may go on delivering
    std::uint64_t bytesRead = 0; // from the terminal, since the launch
};
using ProcessPtr = ProcessRecord*;

// How long the terminal may stay silent after the child has ended before the run counts
// as over, for output that something else keeps open.
inline constexpr double kProcessDrainGraceSeconds = 0.25;
// How long output is read on after the child has ended at most, however much of it keeps
// coming (a grandchild that ignores SIGHUP and keeps writing): then the end is reported.
inline constexpr double kProcessDrainLimitSeconds = 2.0;

ProcessPtr ProcessLaunch(const std::string& command, bool useTimer, double delay);
void ProcessPoll(ProcessPtr p);
std::string ProcessRead(ProcessPtr p);
bool ProcessReadLn(ProcessPtr p, std::string& line);
// The bytes written: all of them, or as many as went before the pipe stayed full past a
// bounded wait. An error (with its errno) when none went: no record, the child has closed its
// input (no SIGPIPE is raised), or the pipe stayed full.
Result<std::size_t> ProcessWrite(ProcessPtr p, std::string_view text);
Result<std::size_t> ProcessWriteLn(ProcessPtr p, std::string_view text);
void ProcessSetCallbacks(ProcessPtr p, ProcessDataCallback data, ProcessDoneProc done, void* userData);
// Tells `proc` (with the user data of ProcessSetCallbacks) when the pieces of one poll have
// all been delivered, so a receiver can show them in one go. Like the data callback it must
// not dispose of the record.
void ProcessSetBatchCallback(ProcessPtr p, ProcessBatchProc proc);
void ProcessSetLineBuffering(ProcessPtr p, bool on);
void ProcessSetPrompt(ProcessPtr p, const std::string& prompt, PromptProc proc);
bool ProcessRunning(ProcessPtr p);
void ProcessTerminate(ProcessPtr p);
void ProcessDispose(ProcessPtr& p);
void DoProcessTimer(EventLoopTimerRef timer, void* userData);
std::int32_t SetNoBlock(std::int32_t fd);

// The output read and not yet delivered.
std::string_view ProcessPendingText(ProcessPtr p);
// Whether that output holds a complete line; it looks only at text not searched before.
bool ProcessLineWaiting(ProcessPtr p);

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that nothing opened
// later lands there; the program calls it first thing.
void EnsureStandardDescriptorsOpen();
