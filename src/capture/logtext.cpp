/*
 * Words the pieces of the log: time stamps, closed and removed files, retention rules and messages
 * about merged paths. The functions keep no state and return finished strings. LogTimeNow reads
 * the clock and leaves the layout to LogTimeText, while RetentionRuleText leaves sizes and
 * durations to SizeText and IntervalText, which share InLargestUnit.
 */
#include "capture/logtext.h"

#include "capture/endtext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace halvorn {

std::string LogTimeText(const tm &local, int milliseconds)
{
    char text[64];
    const std::size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // Seconds east of UTC. The sign is written apart from the amount, so -12600 becomes 210
    // minutes and then "-03:30".
    const long offset = local.tm_gmtoff;
    const long minutes = std::labs(offset) / 60;
    char rest[32];
    std::snprintf(rest, sizeof rest, ".%03d%c%02ld:%02ld", milliseconds, offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return std::string(text, length) + rest;
}

std::string LogTimeNow()
{
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    tm local{};
    localtime_r(&seconds, &local);
    // The remainder within the second is 0 to 999, which fits the three digits LogTimeText writes.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch() %
                                                                          std::chrono::seconds(1))
                        .count();
    return LogTimeText(local, static_cast<int>(ms));
}

std::string ClosedFileText(const std::string &path, std::uint64_t size)
{
    return "closed " + path + ": " + GroupedNumber(size, ",") + " bytes";
}

std::string RemovedFileText(const std::string &path, std::uint64_t size, const std::string &rule)
{
    return "removed " + path + ": " + GroupedNumber(size, ",") + " bytes (" + rule + ")";
}

std::string RetentionRuleText(RetentionRule rule, const RotationSettings &settings)
{
    // A setting that has no value is worded as 0 rather than read while empty.
    switch (rule) {
    case RetentionRule::Keep:
        return "keeping the newest " + std::to_string(settings.keep.value_or(0));
    case RetentionRule::KeepFree:
        return "keeping " + SizeText(settings.keepFree.value_or(0)) + " free";
    case RetentionRule::KeepFor:
        return "older than " + IntervalText(settings.keepFor.value_or(std::chrono::seconds(0)));
    }
    return std::string();
}

namespace {

struct UnitOf
{
    char name;
    std::uint64_t size;
};

// The units must come largest first, as the first that divides the value evenly is used: 5400
// seconds are not whole hours and give "90m", and 1536 bytes give "1536". Zero is below every unit
// and is returned without one.
std::string InLargestUnit(std::uint64_t value, std::initializer_list<UnitOf> units)
{
    for (const UnitOf &unit : units)
        if (value >= unit.size && value % unit.size == 0)
            return std::to_string(value / unit.size) + unit.name;
    return std::to_string(value);
}

} // namespace

std::string SizeText(std::uint64_t bytes)
{
    return InLargestUnit(
        bytes, {{'T', 1ull << 40}, {'G', 1ull << 30}, {'M', 1ull << 20}, {'K', 1ull << 10}});
}

std::string IntervalText(std::chrono::seconds duration)
{
    // A negative duration is raised to 0 first, as the cast to unsigned would turn it into a huge
    // number.
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    return InLargestUnit(seconds, {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}});
}

std::string PathPrefix(std::size_t index)
{
    return "path " + std::to_string(index + 1) + ": ";
}

std::string WithoutRtpText(std::size_t index, const std::string &name)
{
    return "path " + std::to_string(index + 1) + " (" + name +
           ") carries no RTP: nothing can be merged, so only path 1 is recorded";
}

// Only added decides between singular and plural: 1 new and 1204 in total with a 50 ms window give
// "1 sequence number came on no path within 50 ms (1,204 in all)".
std::string MergedGapText(std::uint64_t added, std::uint64_t total,
                          std::chrono::milliseconds window)
{
    return GroupedNumber(added, ",") + (added == 1 ? " sequence number" : " sequence numbers") +
           " came on no path within " + std::to_string(window.count()) + " ms (" +
           GroupedNumber(total, ",") + " in all)";
}

} // namespace halvorn
