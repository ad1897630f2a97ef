#pragma once
// How long the last finished run of a job took, part by part, kept in the user's cache
// ($XDG_CACHE_HOME/kiln/timings/) under the job's key: the same source tree and the same
// plan. A later run of the same job measures its progress and the time it has left by it.
// The cache is only a help: a record that cannot be read or written is no record.

#include "app/JobProgress.h"

#include <optional>
#include <string>
#include <vector>

// The key of a job: its source directory and its plan's titles (which name the target and
// the base).
std::string JobTimingKey(const std::string& directory, const std::vector<std::string>& planTitles);

// The text a record is kept as, and back; nothing from a text that is not one.
std::string JobTimelineText(const JobTimeline& timeline);
std::optional<JobTimeline> ParseJobTimeline(const std::string& text);

// The folder the records live in; a test may put it elsewhere (empty goes back to the
// user's cache).
void SetJobTimingsFolder(const std::string& folder);
std::string JobTimingsFolder();

std::optional<JobTimeline> LoadJobTimeline(const std::string& key);
// Replaces the record in one rename, so a reader sees the old one or the new one whole.
bool SaveJobTimeline(const std::string& key, const JobTimeline& timeline);
