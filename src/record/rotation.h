#pragma once

// When a long recording is cut into files, and what those files are called. Pure functions of
// the time they are given (read on the local wall clock, as TZ says), so tests choose the moment
// and the zone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvorn {

using WallClock = std::chrono::system_clock;

// The first moment after now at which the local clock shows a multiple of period, counted from
// 1970-01-01 00:00 local time: every period that divides a day is aligned to local midnight
// (30 min at :00 and :30, 1 h on the hour), and a longer one runs on from day to day without
// restarting at midnight. Across a change of the clock:
// - put forward: boundaries the clock skips are cut at the moment it jumps (the file ends
//   where the clock's reading passed them);
// - put back: the cut comes whenever the clock shows a boundary again, so the repeated hour gets
//   its own files, as the clock on the wall would suggest.
// period must be positive.
WallClock::time_point NextCutTime(WallClock::time_point now, std::chrono::seconds period);

// Whether the name holds an strftime conversion ("%%" alone is just a percent sign).
bool HasTimeConversion(const std::string &pattern);

// pattern with its strftime conversions expanded for when, on the local clock.
std::string ExpandTimeConversions(const std::string &pattern, WallClock::time_point when);

// The path with text put before its extension (the last '.' of the file's own name, unless it
// starts the name), or at its end when it has none: ("rec/news.ts", "-1") -> "rec/news-1.ts".
std::string BeforeExtension(const std::string &path, const std::string &text);

// "-YYYYmmdd-HHMMSS" for when, on the local clock: the stamp a name without conversions gets
// when files are cut.
std::string TimeStampSuffix(WallClock::time_point when);

// The name of a file opened at when: the pattern expanded, with the time stamp added when the
// pattern has no conversion of its own and the recording is cut into files. A name that taken()
// refuses (this run's file, or one to be kept) gets "_2", "_3", ... before its extension, so no
// file of the run ever replaces another.
std::string CutFileName(const std::string &pattern, bool cutting, WallClock::time_point when,
                        const std::function<bool(const std::string &)> &taken);

// This run's files, oldest first: the only ones --keep may delete.
class RunFiles
{
public:
    void add(const std::string &path) { files.push_back(path); }
    bool contains(const std::string &path) const;
    // The oldest files past the newest `keep`, taken off the list (oldest first) for deleting.
    std::vector<std::string> takeBeyond(std::size_t keep);
    const std::vector<std::string> &all() const { return files; }

private:
    std::vector<std::string> files;
};

} // namespace halvorn
