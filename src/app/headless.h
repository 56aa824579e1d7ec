#pragma once

// Recording without a window: the same capture, file and end texts as the window's, reported on
// standard error. No Qt here, so a headless run needs no display and loads no GUI plugin.

#include "app/exitstatus.h"
#include "app/statusline.h"
#include "capture/capturesession.h"
#include "capture/logtext.h"
#include "capture/recorder.h"
#include "capture/startoptions.h"
#include "net/listenaddress.h"
#include "record/dumpformat.h"
#include "record/rotatingwriter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// What a headless run records, and where.
struct HeadlessOptions
{
    bool multicast = true;
    std::uint16_t port = 5000;
    std::string group = "224.0.0.2";
    // Passed on to ReceiverSettings: the interface to join on (0: the routed one), the one sender.
    unsigned interfaceIndex = 0;
    // The interface as the user named it, for messages; empty: named by its index.
    std::string interfaceText;
    std::string source;
    // "-" is standard output.
    std::string file;
    DumpFormat format = DumpFormat::Raw;
    // None: until a stop signal.
    std::optional<std::chrono::milliseconds> duration;
    // Without it an existing file is refused; with it, replaced only once data arrives.
    bool overwrite = false;
    // Record only the payload of RTP datagrams.
    bool stripRtp = false;
    // The recording buffer's size (--buffer); tests may go below MinRecordBufferSize.
    std::size_t bufferSize = DefaultRecordBufferSize;
    // Files cut by the local clock and by size, and what of the recording is kept (see
    // RotationSettings). Not for standard output.
    std::optional<std::chrono::seconds> rotateEvery;
    std::optional<std::uint64_t> rotateSize;
    std::optional<unsigned> keep;
    std::optional<std::uint64_t> keepFree;
    std::optional<std::chrono::seconds> keepFor;
    // How often a log gets the status line; 0: never, only the events.
    std::chrono::seconds statusInterval{LogEveryIntervals};
    // Where /metrics is served; none: nowhere.
    std::optional<ListenAddress> metrics;
    // Every line on standard error a JSON object (LogRecord).
    bool jsonLog = false;
    // A second path of the same RTP stream, merged with the first (none: one path).
    std::optional<AlsoPath> also;
    std::chrono::milliseconds mergeWindow = DefaultMergeWindow;
};

// Records until SIGINT, SIGTERM or SIGHUP arrives (SIGHUP not when it was ignored at the start, as
// under nohup) or the duration has passed, then reports the end on statusFd as the window would,
// and returns the ExitStatus. The status line and every message go to statusFd; the recording
// goes to the file.
int RunHeadless(const HeadlessOptions &options, int statusFd = 2);

// When standard error is not a terminal it is a log: every line starts with the local time,
// "2024-01-31T14:00:05.123+01:00 ", and besides the status line every ten seconds it tells when
// the stream stops and comes back and when datagrams are lost.

// A stretch of time as a person reads it: "12 s", "5 min 3 s", "1 h 0 min 5 s"; whole seconds.
std::string DurationText(std::chrono::seconds duration);

// Datagrams stopped for this long: "no datagrams for 3 s".
std::string SilenceText(std::chrono::seconds silence);
// They came again after that long: "datagrams again after 12 s" (the very first ones of a run
// that started in silence: "first datagrams after 12 s").
std::string DatagramsAgainText(std::chrono::seconds silence, bool first);

// Which count of loss grows in the log.
enum class LossKind
{
    QueueOverflow,
    BufferOverflow,
    Oversized,
};
// One count of loss grew by added, to total: "12 datagrams lost: the system's receive queue
// overflowed (37 in all)".
std::string LossGrowthText(LossKind kind, std::uint64_t added, std::uint64_t total);

// No datagram for this long starts a silence in the log...
inline constexpr std::chrono::seconds SilenceAfter{3};
// ...and while it lasts, instead of the status line, a reminder this often.
inline constexpr std::chrono::minutes SilenceReminder{10};
// A path of a merged recording that stops for this long is told at once: the other carries on,
// so nothing else shows it.
inline constexpr std::chrono::seconds PathSilenceAfter{1};
// A count of loss that keeps growing is told at most this often.
inline constexpr std::chrono::seconds LossReportInterval{10};

// What happened to the stream, told from the capture's counts as they are read now and then:
// the log's event lines (their texts, without the time).
class StreamEvents
{
public:
    using Clock = std::chrono::steady_clock;

    // silenceAfter: how long without a datagram makes a silence.
    explicit StreamEvents(Clock::time_point started,
                          std::chrono::seconds silenceAfter = SilenceAfter)
        : lastArrival(started), silenceAfter(silenceAfter)
    {
    }

    // The counts as read at now. Returns the event lines this reading brings, in order.
    std::vector<std::string> update(Clock::time_point now, const CaptureCounts &counts);
    // The same lines as log records: "silence", "datagrams_again", "lost".
    std::vector<LogRecord> updateRecords(Clock::time_point now, const CaptureCounts &counts);
    // The losses not told yet (at the end of a run).
    std::vector<std::string> pendingLosses(const CaptureCounts &counts);
    std::vector<LogRecord> pendingLossRecords(const CaptureCounts &counts);
    // True while no datagram arrives: the status line then gives way to the reminders.
    bool silent() const { return silence; }

private:
    std::vector<LogRecord> losses(Clock::time_point now, const CaptureCounts &counts, bool whenDue);

    Clock::time_point lastArrival;
    std::chrono::seconds silenceAfter;
    std::uint64_t arrivals = 0;
    bool arrivedYet = false;
    bool silence = false;
    Clock::time_point nextReminder;
    // Per LossKind: the total told last, and when.
    std::uint64_t toldLoss[3] = {};
    std::optional<Clock::time_point> toldLossAt[3];
};
} // namespace halvorn
