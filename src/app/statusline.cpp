/*
 * Turns a run's progress and messages into text and writes them to a file descriptor in one of
 * three forms: a terminal line rewritten in place, log lines stamped with the time, or JSON
 * objects. Log settles the form once, when it is built, and StatusLine asks it before each output.
 * Figures passed to interval or finish reach show, which formats them with StatusLineText or
 * StatusRecord and writes them through WriteAll, directly or by way of Log. StatusLine keeps the
 * name, the index and the count of intervals between calls.
 */
#include "app/statusline.h"

#include "capture/endtext.h"

#include <nlohmann/json.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace halvorn {

namespace {

// Characters, as a terminal counts them closely enough: UTF-8 continuation bytes take no column.
bool StartsCharacter(char byte)
{
    // Continuation bytes have the form 10xxxxxx. In "é" (C3 A9) the first byte counts and the
    // second does not.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

std::size_t Columns(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), StartsCharacter));
}

// The first count characters of text.
std::string_view Head(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    // Stops at the first byte of the character after the last one kept, so that one's continuation
    // bytes stay with it: two characters of "aéb" are three bytes.
    for (std::size_t seen = 0; end < text.size(); ++end) {
        if (StartsCharacter(text[end]) && seen++ == count)
            break;
    }
    return text.substr(0, end);
}

// The last count characters of text.
std::string_view Tail(std::string_view text, std::size_t count)
{
    std::size_t start = text.size();
    // Walking backwards, a character counts only once its first byte is reached, so the cut never
    // falls inside one.
    for (std::size_t seen = 0; start > 0 && seen < count;) {
        if (StartsCharacter(text[--start]))
            ++seen;
    }
    return text.substr(start);
}

std::string TwoDigits(std::int64_t value)
{
    // Values of 100 and more come out whole, which lets the hours grow past two digits.
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string ElapsedText(std::int64_t elapsedMs)
{
    // A negative time shows as zero, and part seconds are dropped: 3,725,999 ms gives 3725 s,
    // shown as 01:02:05.
    const std::int64_t seconds = std::max<std::int64_t>(elapsedMs, 0) / 1000;
    return TwoDigits(seconds / 3600) + ":" + TwoDigits(seconds / 60 % 60) + ":" +
           TwoDigits(seconds % 60);
}

// Built from integers, so the decimal point is a point whatever the locale.
std::string RateText(double bitsPerSecond)
{
    // One hundredth of a Mbit/s is 1e4 bit/s. Rounding before the split carries into the whole
    // part: 1,999,999 bit/s gives 200, shown as 2.00, not 1.100.
    const auto hundredths = std::llround(std::max(bitsPerSecond, 0.0) / 1e4);
    return std::to_string(hundredths / 100) + "." + TwoDigits(hundredths % 100) + " Mbit/s";
}

std::size_t TerminalColumns(int fd)
{
    winsize size;
    // The 0 returned on failure means "no limit" to StatusLineText.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

} // namespace

void WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t done = write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR)
            continue;
        // Any error but an interruption drops the rest of the text; stopping at 0 as well keeps
        // the loop from spinning.
        if (done <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(done));
    }
}

std::string JsonLogLine(const std::string &time, const LogRecord &record)
{
    // nlohmann/json (Debian's nlohmann-json3-dev): its escaping and its UTF-8 checks.
    nlohmann::ordered_json object;
    object["time"] = time;
    object["event"] = record.event;
    if (!record.text.empty())
        object["text"] = record.text;
    // Fields are set last, so one named like an earlier key would replace that key's value.
    for (const auto &[name, value] : record.fields)
        std::visit([&object, &name](const auto &v) { object[name] = v; }, value);
    // An indent of -1 keeps the object on one line. With the library's default error handler,
    // invalid UTF-8 would throw here.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// JSON rules out the terminal form, so onTerminal() and json() are never both true.
Log::Log(int fd, bool json) : fd(fd), terminal(!json && isatty(fd)), jsonLines(json) {}

void Log::record(const LogRecord &record) const
{
    if (jsonLines)
        WriteAll(fd, JsonLogLine(LogTimeNow(), record));
    else
        lines(record.text);
}

void Log::lines(std::string_view text) const
{
    if (jsonLines) {
        // No endless recursion: with JSON, record() writes directly and does not come back here.
        // Text of several lines becomes one object.
        record({"message", std::string(text), {}});
        return;
    }
    if (terminal) {
        WriteAll(fd, std::string(text) + "\n");
        return;
    }
    // Taken once, so all lines of one message carry the same time.
    const std::string stamp = LogTimeNow() + " ";
    std::string stamped;
    while (!text.empty()) {
        // Without a further line feed find gives npos, and the minimum makes that the end of the
        // text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (end > 0)
            stamped += stamp + std::string(text.substr(0, end)) + "\n";
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    WriteAll(fd, stamped);
}

void Complain(int fd, const std::string &text)
{
    Log(fd).complain(text);
}

double BitsPerSecond(std::int64_t bytes, std::chrono::steady_clock::duration elapsed)
{
    // No time elapsed gives a rate of 0 instead of a division by zero; 1,250,000 bytes in 2 s give
    // 5,000,000.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0;
}

StatusLine::StatusLine(int fd, std::string name, int logEvery, bool json)
    : log(fd, json), name(std::move(name)), logEvery(logEvery)
{
}

void StatusLine::interrupt(const LogRecord &record)
{
    if (log.json())
        log.record(record);
    else
        interrupt(record.text);
}

void StatusLine::interrupt(const std::string &text)
{
    // The carriage return puts the text over the status line, the escape sequence erases what a
    // longer status line leaves behind it, and the line feed gives the next refresh a fresh line.
    if (log.onTerminal())
        WriteAll(log.descriptor(), "\r" + text + "\x1b[K\n");
    else
        log.lines(text);
}

void StatusLine::interval(std::int64_t bytes, Duration elapsed, double bitsPerSecond, bool silent,
                          const LossFigures &loss)
{
    // In a log, silent intervals are counted too, since the increment comes before the test of
    // silent: with logEvery 10, silence at the 10th means no line before the 20th. Testing
    // logEvery first keeps 0 out of the modulo.
    if (log.onTerminal())
        show(bytes, elapsed, bitsPerSecond, loss);
    else if (logEvery > 0 && ++intervals % logEvery == 0 && !silent)
        show(bytes, elapsed, bitsPerSecond, loss);
}

void StatusLine::finish(std::int64_t bytes, Duration elapsed, double bitsPerSecond,
                        const LossFigures &loss)
{
    // Goes past the spacing of interval(), so a log gets its closing figures even after a short
    // run.
    show(bytes, elapsed, bitsPerSecond, loss);
    if (log.onTerminal())
        WriteAll(log.descriptor(), "\n");
}

void StatusLine::show(std::int64_t bytes, Duration elapsed, double bitsPerSecond,
                      const LossFigures &loss)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const int fd = log.descriptor();
    if (log.json())
        log.record(StatusRecord(name, bytes, ms, bitsPerSecond, loss, mdi));
    else if (log.onTerminal())
        WriteAll(
            fd, "\r" +
                    StatusLineText(name, bytes, ms, bitsPerSecond, TerminalColumns(fd), loss, mdi) +
                    "\x1b[K");
    else
        log.lines(StatusLineText(name, bytes, ms, bitsPerSecond, 0, loss, mdi));
}

LogRecord StatusRecord(const std::string &name, std::int64_t bytes, std::int64_t elapsedMs,
                       double bitsPerSecond, const LossFigures &loss,
                       const std::optional<MdiFigures> &mdi)
{
    // No column limit here: the record's text is never shortened.
    LogRecord record{
        "status", StatusLineText(name, bytes, elapsedMs, bitsPerSecond, 0, loss, mdi), {}};
    record.with("file", name)
        .with("received_bytes_total", std::max<std::int64_t>(bytes, 0))
        .with("elapsed_seconds", static_cast<double>(elapsedMs) / 1000)
        .with("bits_per_second", std::llround(std::max(bitsPerSecond, 0.0)))
        .with("lost_datagrams_total", loss.here)
        .with("stream_missing_datagrams_total", loss.upstream)
        .with("stream_continuity_errors_total", loss.continuityErrors)
        .with("stream_sync_errors_total", loss.syncErrors);
    if (mdi && mdi->hasIndex())
        record.with("mdi_delay_factor_seconds", static_cast<double>(mdi->delayFactorNs) / 1e9)
            .with("mdi_media_loss_rate", mdi->lostPackets);
    return record;
}

std::string StatusLineText(const std::string &name, std::int64_t bytes, std::int64_t elapsedMs,
                           double bitsPerSecond, std::size_t columns, const LossFigures &loss,
                           const std::optional<MdiFigures> &mdi)
{
    std::string figures =
        GroupedNumber(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)), ",") +
        " bytes in " + ElapsedText(elapsedMs) + ", " + RateText(bitsPerSecond);
    if (mdi && mdi->hasIndex())
        figures += ", " + MdiText(*mdi);
    if (loss.any()) {
        figures += "; lost: " + GroupedNumber(loss.here, ",") + " here, " +
                   GroupedNumber(loss.upstream, ",") + " upstream";
        if (loss.continuityErrors > 0)
            figures += ", " + GroupedNumber(loss.continuityErrors, ",") +
                       (loss.continuityErrors == 1 ? " continuity error" : " continuity errors");
        if (loss.syncErrors > 0)
            figures += ", " + GroupedNumber(loss.syncErrors, ",") +
                       (loss.syncErrors == 1 ? " sync error" : " sync errors");
    }
    // Stands outside loss.any(), which does not look at the paths, so a merged recording lists
    // them even with nothing lost.
    for (std::size_t index = 0; index < loss.paths.size(); ++index) {
        figures += (index == 0 ? "; path " : ", path ") + std::to_string(index + 1) + " missed " +
                   GroupedNumber(loss.paths[index].missed, ",");
        if (loss.paths[index].late > 0)
            figures += " (" + GroupedNumber(loss.paths[index].late, ",") + " late)";
    }
    const std::string line = name + ": " + figures;
    // Strictly less, to leave the last column empty: 80 columns take 79 characters.
    if (columns == 0 || Columns(line) < columns)
        return line;
    const std::size_t limit = columns - 1;
    // The 2 is for the ": " after the name. With 60 columns and 38 characters of figures, the
    // limit is 59 and the width 40, leaving 16 characters of the name after the ellipsis. The test
    // below also keeps the unsigned subtraction from wrapping.
    const std::size_t figuresWidth = Columns(figures) + 2;
    constexpr std::string_view Ellipsis = "...";
    // At least one character of the name after the ellipsis, or no name at all.
    if (limit >= figuresWidth + Ellipsis.size() + 1)
        return std::string(Ellipsis) +
               std::string(Tail(name, limit - figuresWidth - Ellipsis.size())) + ": " + figures;
    return std::string(Head(figures, limit));
}
} // namespace halvorn
