#include "record/rotation.h"

#include <time.h>

#include <algorithm>
#include <string>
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

std::string PlainFileName(const std::string &pattern, bool cutting, WallClock::time_point when)
{
    std::string name = ExpandTimeConversions(pattern, when);
    if (cutting && !HasTimeConversion(pattern))
        name = BeforeExtension(name, TimeStampSuffix(when));
    return name;
}

namespace {

constexpr std::size_t NumberWidth = 6;
constexpr char NumberMark = '_';
constexpr char LongerNumber = '~';

// Where BeforeExtension puts its text: the last '.' of the file's own name, unless it starts the
// name; the end otherwise.
std::size_t InsertPoint(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos || dot <= nameStart ? path.size() : dot;
}

} // namespace

std::string NumberedName(const std::string &plain, std::uint64_t number)
{
    if (number <= 1)
        return plain;
    std::string digits = std::to_string(number);
    std::string text(1, NumberMark);
    if (digits.size() < NumberWidth)
        text.append(NumberWidth - digits.size(), '0');
    else
        text.append(digits.size() - NumberWidth, LongerNumber);
    return BeforeExtension(plain, text + digits);
}

NameNumber SplitNumber(const std::string &name)
{
    const std::size_t end = InsertPoint(name);
    // Back from the insert point: digits, then any marks for longer numbers, then '_'.
    std::size_t digitsStart = end;
    while (digitsStart > 0 && name[digitsStart - 1] >= '0' && name[digitsStart - 1] <= '9')
        --digitsStart;
    std::size_t marks = 0;
    while (digitsStart - marks > 0 && name[digitsStart - marks - 1] == LongerNumber)
        ++marks;
    const std::size_t digitCount = end - digitsStart;
    const std::size_t start = digitsStart - marks;
    const bool wellFormed = start > 0 && name[start - 1] == NumberMark &&
                            digitCount == NumberWidth + marks && digitCount <= 19 &&
                            (marks == 0 || name[digitsStart] != '0');
    if (!wellFormed)
        return {name, 1};
    const std::uint64_t number = std::stoull(name.substr(digitsStart, digitCount));
    // "_000001" and "_000000" are never made: such a name is a plain one.
    if (number < 2)
        return {name, 1};
    return {name.substr(0, start - 1) + name.substr(end), number};
}

} // namespace halvorn
