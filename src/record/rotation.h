#pragma once

// When a long recording is cut into files, and what those files are called. Pure functions of
// the time they are given (read on the local wall clock, as TZ says), so tests choose the moment
// and the zone.

#include "net/wallclock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvorn {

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

// The name a file opened at when would have if it were the only one: the pattern expanded, with
// the time stamp added when the pattern has no conversion of its own and the recording is cut
// into files.
std::string PlainFileName(const std::string &pattern, bool cutting, WallClock::time_point when);

// Files of one recording that share a plain name are numbered, the plain name counting as 1:
// "news-14.ts", "news-14_000002.ts", "news-14_000003.ts". The number has a fixed width so that a
// glob or a C-locale ls lists them in the order they were made, and '_' sorts after the '.' of
// the extension (and after the end of a name without one), so the plain name comes first. Past
// 999,999 files in one name period each further digit is announced by a '~', which sorts after
// every digit: "_999999" < "_~1000000" < "_~~10000000". A counter, not the time of the cut: the
// wall clock can step back, and two cuts can fall within the clock's resolution.
std::string NumberedName(const std::string &plain, std::uint64_t number);

// A name taken apart again: its plain name and its number (1 when it has none).
struct NameNumber
{
    std::string plain;
    std::uint64_t number = 1;
};
NameNumber SplitNumber(const std::string &name);

} // namespace halvorn
