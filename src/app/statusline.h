#pragma once

// What a run without a window shows on standard error: messages, and a status line that a
// terminal rewrites in place and a log gets now and then. Shared by recording and replay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvorn {

// Every message starts with it.
inline constexpr const char *MessagePrefix = "halvorn: ";
// The rate is measured over this interval, and a terminal's line refreshed as often.
inline constexpr auto StatusInterval = std::chrono::seconds(1);
// A log gets a line every this many intervals: often enough to see progress, rarely enough
// to stay readable over hours.
inline constexpr int LogEveryIntervals = 10;

// Whole, or as much as the descriptor takes: a status that cannot be shown must not stop the run.
void WriteAll(int fd, std::string_view text);
// "halvorn: TEXT" on a line of its own.
void Complain(int fd, const std::string &text);

double BitsPerSecond(std::int64_t bytes, std::chrono::steady_clock::duration elapsed);

// The status line: "NAME: 1,234,567 bytes in 00:01:05, 12.34 Mbit/s". Hours are not wrapped.
// With columns > 0 the line is kept within columns - 1 characters (the last column stays empty so
// a terminal does not wrap): the name loses its start to "..." first (or goes altogether when not
// one character of it fits), then the figures their end.
std::string StatusLineText(const std::string &name, std::int64_t bytes, std::int64_t elapsedMs,
                           double bitsPerSecond, std::size_t columns = 0);

// The status line on a terminal is rewritten in place; in a log it is a new line now and then.
class StatusLine
{
public:
    using Duration = std::chrono::steady_clock::duration;

    StatusLine(int fd, std::string name);

    // One interval has passed.
    void interval(std::int64_t bytes, Duration elapsed, double bitsPerSecond);
    // The last line, ended so that the messages after it start on their own line.
    void finish(std::int64_t bytes, Duration elapsed, double bitsPerSecond);
    void show(std::int64_t bytes, Duration elapsed, double bitsPerSecond);

private:
    int fd;
    std::string name;
    bool terminal;
    int intervals = 0;
};

} // namespace halvorn
