#pragma once

// What the log says about a recording's files, and the time each of its lines starts with: the
// same texts for a headless run's log and the window's standard error.

#include "record/rotatingwriter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace halvorn {

// The time at the start of a log line (without the space after it): local time in ISO 8601 form,
// to the millisecond, with its offset from UTC.
std::string LogTimeText(const tm &local, int milliseconds);
// The same for now.
std::string LogTimeNow();

// One of the run's files was closed: "closed rec/news-20240131-140000.ts: 1,234,567 bytes".
std::string ClosedFileText(const std::string &path, std::uint64_t size);
// One was deleted by a rule of retention: "removed rec/news-20240131-130000.ts: 1,234,567 bytes
// (keeping the newest 3)", "(keeping 10G free)", "(older than 7d)".
std::string RemovedFileText(const std::string &path, std::uint64_t size, const std::string &rule);
// The rule as that line gives it.
std::string RetentionRuleText(RetentionRule rule, const RotationSettings &settings);
// A size as the command line takes it, in the largest unit that divides it: "10G", "512M",
// "1000".
std::string SizeText(std::uint64_t bytes);
// A duration as the command line takes it, in the largest unit that divides it: "7d", "36h".
std::string IntervalText(std::chrono::seconds duration);

// "path 2: " before the events of one path of a merged recording.
std::string PathPrefix(std::size_t index);
// Said at once when a path carries no RTP: "path 2 (239.1.1.2:5000) carries no RTP: nothing can
// be merged, so only path 1 is recorded".
std::string WithoutRtpText(std::size_t index, const std::string &name);
// The merged stream's gaps grew by added, to total: "3 sequence numbers came on no path within
// 150 ms (12 in all)".
std::string MergedGapText(std::uint64_t added, std::uint64_t total,
                          std::chrono::milliseconds window);

} // namespace halvorn
