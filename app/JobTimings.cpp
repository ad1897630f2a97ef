/*
 * Keeps a job's timeline as a small text record, in a file named by a hash of the job's directory
 * and plan titles. Saving formats the timeline, writes it under a temporary name and renames it
 * into place. Loading reads a regular file of bounded size and hands it to the parser, which
 * accepts the text as a whole or gives nothing, so callers treat a damaged record like an absent
 * one. Both find their folder through one static string, so a different folder has to be set
 * before they are called.
 */
#include "app/JobTimings.h"

#include "platform/files/UniqueFd.h"
#include "platform/files/WriteAll.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The parser wants exactly this as the first line, so changing the text here turns all records
// already kept into no record.
constexpr char kHeader[] = "kiln job timeline 1";
// A record is a few hundred lines; anything far larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Empty stands for the folder in the user's cache.
std::string s_folder;

// Also refuses negative times and those of 10,000,000 seconds (about 115 days) or more.
bool Finite(double value)
{
    return std::isfinite(value) && value >= 0 && value < 1e7;
}

} // namespace

std::string JobTimingKey(const std::string& directory, const std::vector<std::string>& planTitles)
{
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    // Each part with its end, so that no two lists of parts give the same bytes.
    auto add = [&](const std::string& part) {
        g_checksum_update(sum, reinterpret_cast<const guchar*>(part.data()), gssize(part.size()));
        // The byte hashed here is the literal's closing NUL: "ab", "c" goes in as ab\0c\0, but
        // "a", "bc" as a\0bc\0.
        g_checksum_update(sum, reinterpret_cast<const guchar*>(""), 1);
    };
    add(directory);
    for (const std::string& title : planTitles)
        add(title);
    // The checksum owns the returned string, so it is copied before the free below. It is
    // hexadecimal digits, so the key can serve as a file name.
    std::string key = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return key;
}

std::string JobTimelineText(const JobTimeline& t)
{
    std::string text = std::string(kHeader) + "\nsteps " + std::to_string(t.steps) + "\npackages "
        + std::to_string(t.packages);
    char number[64];
    // Times are rounded to milliseconds. Two close points may then come out equal, which the
    // parser allows.
    std::snprintf(number, sizeof number, "\nend %.3f\n", t.endSeconds);
    text += number;
    for (const JobTimeline::Point& p : t.points) {
        std::snprintf(number, sizeof number, "%d %d %d %d %.3f\n", p.position.step, p.position.phase,
            p.position.amount, p.position.units, p.seconds);
        text += number;
    }
    return text;
}

std::optional<JobTimeline> ParseJobTimeline(const std::string& text)
{
    if (text.size() > kMaxRecordBytes)
        return std::nullopt;
    std::istringstream in(text);
    std::string line;
    JobTimeline t;
    if (!std::getline(in, line) || line != kHeader)
        return std::nullopt;
    // Takes the next line whatever it holds, so the three fields must come in the order they are
    // written.
    auto field = [&](const char* name, auto& value) {
        std::string word;
        return std::getline(in, line) && (std::istringstream(line) >> word >> value) && word == name;
    };
    if (!field("steps", t.steps) || !field("packages", t.packages) || !field("end", t.endSeconds))
        return std::nullopt;
    if (t.steps <= 0 || t.steps > 1000 || t.packages < 0 || !Finite(t.endSeconds))
        return std::nullopt;
    while (std::getline(in, line)) {
        JobTimeline::Point p;
        std::istringstream fields(line);
        std::string rest;
        // The line "1 4 43 2 12.500" is step 1, phase 4 (the packages), 43 percent, 2 units, at
        // 12.5 seconds. A sixth field makes the whole record invalid.
        if (!(fields >> p.position.step >> p.position.phase >> p.position.amount >> p.position.units
                >> p.seconds)
            || (fields >> rest))
            return std::nullopt;
        if (p.position.step < 1 || p.position.step > t.steps || p.position.phase < 0
            || p.position.phase > JobPosition::Install || p.position.amount < 0 || p.position.amount > 100
            || p.position.units < 0 || !Finite(p.seconds) || p.seconds > t.endSeconds
            || t.points.size() >= kMaxTimelinePoints)
            return std::nullopt;
        // As a run reaches them: each position past the one before, at no earlier time.
        if (!t.points.empty()
            && (!(t.points.back().position < p.position) || p.seconds < t.points.back().seconds))
            return std::nullopt;
        t.points.push_back(p);
    }
    if (t.points.empty())
        return std::nullopt;
    return t;
}

void SetJobTimingsFolder(const std::string& folder)
{
    s_folder = folder;
}

std::string JobTimingsFolder()
{
    if (!s_folder.empty())
        return s_folder;
    return std::string(g_get_user_cache_dir()) + "/kiln/timings";
}

std::optional<JobTimeline> LoadJobTimeline(const std::string& key)
{
    std::string path = JobTimingsFolder() + "/" + key;
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last part of the path. The type and size are then taken from the open descriptor, so
    // they belong to the very file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st { };
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || std::size_t(st.st_size) > kMaxRecordBytes)
        return std::nullopt;
    std::string text(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    // A file that shrank after fstat ends the loop early; the NULs left over from the first sizing
    // are cut off here.
    text.resize(got);
    return ParseJobTimeline(text);
}

bool SaveJobTimeline(const std::string& key, const JobTimeline& timeline)
{
    std::string folder = JobTimingsFolder();
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return false;
    // In the same folder as the record, because rename cannot cross file systems. g_mkstemp_full
    // replaces the X's in place, so this string then names the real file for the rename and the
    // unlink.
    std::string partial = folder + "/." + key + ".XXXXXX";
    UniqueFd fd(g_mkstemp_full(partial.data(), O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    // The order matters: the data is written, flushed and closed before the rename gives it the
    // record's name. The first failure stops the chain, and the earlier record stays as it was.
    bool ok = WriteAll(fd.get(), JobTimelineText(timeline)) && ::fsync(fd.get()) == 0 && fd.close() == 0
        && ::rename(partial.c_str(), (folder + "/" + key).c_str()) == 0;
    if (!ok)
        ::unlink(partial.c_str());
    return ok;
}
