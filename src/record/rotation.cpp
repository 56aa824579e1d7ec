#include "record/rotation.h"

#include <time.h>

#include <algorithm>
#include <vector>

namespace halvorn {

namespace {

// Seconds east of UTC that the local clock shows at t.
std::int64_t UtcOffset(std::int64_t t)
{
    const time_t moment = static_cast<time_t>(t);
    tm local{};
    localtime_r(&moment, &local);
    return local.tm_gmtoff;
}

std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

// The first second in (from, to] at which the clock's offset differs from the one at from; to + 1
// when it stays the same. Offsets are assumed to change at most once a day.
std::int64_t NextOffsetChange(std::int64_t from, std::int64_t to)
{
    constexpr std::int64_t Day = 86400;
    const std::int64_t offset = UtcOffset(from);
    std::int64_t same = from;
    while (same < to) {
        const std::int64_t probe = std::min(same + Day, to);
        if (UtcOffset(probe) == offset) {
            same = probe;
            continue;
        }
        // The change lies in (same, probe]: halve down to the second.
        std::int64_t changed = probe;
        while (changed - same > 1) {
            const std::int64_t middle = same + (changed - same) / 2;
            if (UtcOffset(middle) == offset)
                same = middle;
            else
                changed = middle;
        }
        return changed;
    }
    return to + 1;
}

tm LocalTime(WallClock::time_point when)
{
    const time_t moment = WallClock::to_time_t(when);
    tm local{};
    localtime_r(&moment, &local);
    return local;
}

std::string Formatted(const char *format, const tm &local)
{
    std::vector<char> text(256);
    // strftime tells nothing but 0 when the room is short; an empty result is rare enough that
    // growing a few times before believing it costs nothing.
    for (int tries = 0; tries < 8; ++tries) {
        const std::size_t length = strftime(text.data(), text.size(), format, &local);
        if (length > 0)
            return std::string(text.data(), length);
        text.resize(text.size() * 4);
    }
    return std::string();
}

} // namespace

WallClock::time_point NextCutTime(WallClock::time_point now, std::chrono::seconds period)
{
    const std::int64_t length = period.count();
    std::int64_t t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Each pass moves past one change of the clock's offset; a handful is plenty.
    for (int pass = 0; pass < 16; ++pass) {
        const std::int64_t offset = UtcOffset(t);
        const std::int64_t boundary = (FloorDivide(t + offset, length) + 1) * length;
        const std::int64_t cut = boundary - offset;
        const std::int64_t change = NextOffsetChange(t, cut);
        if (change > cut)
            return WallClock::time_point(std::chrono::seconds(cut));
        // What the clock would have shown at the change, and what it shows.
        const std::int64_t before = change + offset;
        const std::int64_t after = change + UtcOffset(change);
        if (after > before ? boundary <= after
                           : boundary == before || FloorDivide(after, length) * length == after)
            return WallClock::time_point(std::chrono::seconds(change));
        t = change;
    }
    return WallClock::time_point(std::chrono::seconds(t + length));
}

bool HasTimeConversion(const std::string &pattern)
{
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        if (pattern[i + 1] != '%')
            return true;
        ++i;
    }
    return false;
}

std::string ExpandTimeConversions(const std::string &pattern, WallClock::time_point when)
{
    if (pattern.find('%') == std::string::npos)
        return pattern;
    return Formatted(pattern.c_str(), LocalTime(when));
}

std::string BeforeExtension(const std::string &path, const std::string &text)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart)
        return path + text;
    return path.substr(0, dot) + text + path.substr(dot);
}

std::string TimeStampSuffix(WallClock::time_point when)
{
    return Formatted("-%Y%m%d-%H%M%S", LocalTime(when));
}

std::string CutFileName(const std::string &pattern, bool cutting, WallClock::time_point when,
                        const std::function<bool(const std::string &)> &taken)
{
    std::string name = ExpandTimeConversions(pattern, when);
    if (cutting && !HasTimeConversion(pattern))
        name = BeforeExtension(name, TimeStampSuffix(when));
    if (!taken(name))
        return name;
    for (unsigned number = 2;; ++number) {
        const std::string numbered = BeforeExtension(name, "_" + std::to_string(number));
        if (!taken(numbered))
            return numbered;
    }
}

bool RunFiles::contains(const std::string &path) const
{
    return std::find(files.begin(), files.end(), path) != files.end();
}

std::vector<std::string> RunFiles::takeBeyond(std::size_t keep)
{
    if (files.size() <= keep)
        return {};
    const auto end = files.end() - static_cast<std::ptrdiff_t>(keep);
    std::vector<std::string> beyond(files.begin(), end);
    files.erase(files.begin(), end);
    return beyond;
}

} // namespace halvorn
