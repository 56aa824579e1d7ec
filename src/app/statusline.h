#pragma once

// What a run without a window shows on standard error: messages, and a status line that a
// terminal rewrites in place and a log gets now and then. Shared by recording and replay.

#include "capture/findinglog.h"
#include "capture/logrecord.h"
#include "capture/startoptions.h"
#include "stream/mdi.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvorn {

// Every message starts with it.
inline constexpr const char *MessagePrefix = "halvorn: ";
// The rate is measured over this interval, and a terminal's line refreshed as often.
inline constexpr auto StatusInterval = std::chrono::seconds(1);
// A log gets a line every this many intervals: often enough to see progress, rarely enough
// to stay readable over hours.
inline constexpr int LogEveryIntervals = static_cast<int>(DefaultStatusInterval / StatusInterval);

// Whole, or as much as the descriptor takes: a status that cannot be shown must not stop the run.
void WriteAll(int fd, std::string_view text);

// The record as one JSON object on one line (ending in a line feed): "time" (time, as LogTimeText
// writes it), "event", "text", then the fields. Text that is not UTF-8 (a file name can be any
// bytes) has each invalid byte replaced by U+FFFD; control characters are escaped.
std::string JsonLogLine(const std::string &time, const LogRecord &record);
// Where a run tells what happens: a terminal as it is; anything else is a log, where every line
// starts with the local time ("2024-01-31T14:00:05.123+01:00 ").
// With json, every line is a JSON object (JsonLogLine) instead, terminal or not.
class Log
{
public:
    explicit Log(int fd, bool json = false);

    int descriptor() const { return fd; }
    // Whether lines are rewritten in place: a terminal, unless the log is JSON.
    bool onTerminal() const { return terminal; }
    bool json() const { return jsonLines; }

    // The record's text as lines() writes it, or the record as one JSON line.
    void record(const LogRecord &record) const;

    // Each line of text on a line of its own; in a log each starts with the time, and the blank
    // lines that set paragraphs apart in a message box are left out.
    void lines(std::string_view text) const;
    // "halvorn: TEXT" on a line of its own.
    void complain(const std::string &text) const { lines(MessagePrefix + text); }

private:
    int fd;
    bool terminal;
    bool jsonLines;
};

// "halvorn: TEXT" on a line of its own (with the time in a log).
void Complain(int fd, const std::string &text);

double BitsPerSecond(std::int64_t bytes, std::chrono::steady_clock::duration elapsed);

// What a running capture has lost so far, for its status line.
struct LossFigures
{
    // Datagrams lost or skipped on this machine.
    std::uint64_t here = 0;
    // Datagrams missing from the stream before it arrived (gaps in RTP sequence numbers).
    std::uint64_t upstream = 0;
    std::uint64_t continuityErrors = 0;
    std::uint64_t syncErrors = 0;
    // Each path of a merged recording: sequence numbers it missed, copies that came too late.
    struct Path
    {
        std::uint64_t missed = 0;
        std::uint64_t late = 0;
    };
    std::vector<Path> paths;

    bool any() const { return here > 0 || upstream > 0 || continuityErrors > 0 || syncErrors > 0; }
};

// The status line: "NAME: 1,234,567 bytes in 00:01:05, 12.34 Mbit/s", and once anything was lost
// "; lost: 3 here, 45 upstream" with ", 12 continuity errors" and ", 1 sync error" when there
// are any; a merged recording adds each path's figures: "; path 1 missed 3, path 2 missed 45
// (2 late)". Hours are not wrapped.
// With columns > 0 the line is kept within columns - 1 characters (the last column stays empty so
// a terminal does not wrap): the name loses its start to "..." first (or goes altogether when not
// one character of it fits), then the figures their end.
// With an index, ", MDI 3.2:0" follows the rate.
std::string StatusLineText(const std::string &name, std::int64_t bytes, std::int64_t elapsedMs,
                           double bitsPerSecond, std::size_t columns = 0,
                           const LossFigures &loss = {},
                           const std::optional<MdiFigures> &mdi = std::nullopt);

// The status line as a log record: its text and its figures.
LogRecord StatusRecord(const std::string &name, std::int64_t bytes, std::int64_t elapsedMs,
                       double bitsPerSecond, const LossFigures &loss,
                       const std::optional<MdiFigures> &mdi);

// The status line on a terminal is rewritten in place; in a log it is a new line now and then,
// and while the stream is silent it gives way to the silence's own lines.
class StatusLine
{
public:
    using Duration = std::chrono::steady_clock::duration;

    // A log gets a status line every logEvery intervals; never with 0.
    StatusLine(int fd, std::string name, int logEvery = LogEveryIntervals, bool json = false);

    // The file being written, named from the next line on.
    void setName(std::string newName) { name = std::move(newName); }
    // A line of its own between two status lines: on a terminal it takes the status line's place,
    // which the next refresh draws again below it.
    void interrupt(const std::string &text);
    // The index shown from the next line on (the last interval's); none: not shown.
    void setMdi(const std::optional<MdiFigures> &figures) { mdi = figures; }
    // A line of its own as a record (JSON, or its text as interrupt shows it).
    void interrupt(const LogRecord &record);
    // One interval has passed; while silent, a log gets no status line.
    void interval(std::int64_t bytes, Duration elapsed, double bitsPerSecond, bool silent = false,
                  const LossFigures &loss = {});
    // The last line, ended so that the messages after it start on their own line.
    void finish(std::int64_t bytes, Duration elapsed, double bitsPerSecond,
                const LossFigures &loss = {});
    void show(std::int64_t bytes, Duration elapsed, double bitsPerSecond,
              const LossFigures &loss = {});

private:
    Log log;
    std::string name;
    int logEvery;
    int intervals = 0;
    std::optional<MdiFigures> mdi;
};

} // namespace halvorn
