#pragma once

// Wall-clock time, as receive times, the ends of captures and the ages of files are kept: one
// type for a moment, and the few conversions from what the system hands over.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace halvorn {

using WallClock = std::chrono::system_clock;
// A moment on the wall clock, to the nanosecond (what WallClock::now() gives here).
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::int64_t NsPerSecond = 1'000'000'000;

// A moment as a plain count of nanoseconds since the Unix epoch, for fields that must stay plain:
// a datagram's record, a value one thread hands another through an atomic.
constexpr std::int64_t NsSinceEpoch(WallTime moment)
{
    return moment.time_since_epoch().count();
}

inline WallTime WallNow()
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now());
}
inline std::int64_t WallNowNs()
{
    return NsSinceEpoch(WallNow());
}

// Seconds and nanoseconds as the system gives them (a receive time, a file's times; a pcap
// record's time when it holds nanoseconds) as nanoseconds since the epoch.
constexpr std::int64_t NsOf(std::int64_t seconds, std::int64_t nanoseconds)
{
    return seconds * NsPerSecond + nanoseconds;
}
constexpr std::int64_t NsOf(const timespec &moment)
{
    return NsOf(moment.tv_sec, moment.tv_nsec);
}

// Nanoseconds (at least 0) as the system takes them.
constexpr timespec TimespecOf(std::int64_t ns)
{
    return {static_cast<time_t>(ns / NsPerSecond), static_cast<long>(ns % NsPerSecond)};
}

} // namespace halvorn
