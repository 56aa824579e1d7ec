#pragma once

// What happened to the stream while it was recorded, told from the capture's counts as they are
// read now and then: when it stopped and came back, when datagrams were lost, and for a merged
// recording the same of each path and the merged stream's gaps. The lines of a log, as a headless
// run writes them and the window's standard error gets them.

#include "capture/capturesession.h"
#include "capture/logrecord.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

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

// What a merged recording tells of its paths while it records: each path's silence, return and
// loss here (StreamEvents of its own), a path without RTP at once, and the merged stream's gaps
// as they grow. Each record names its path ("path": 1, 2...) and its text starts with PathPrefix.
class PathEvents
{
public:
    using Clock = StreamEvents::Clock;

    // names: as the end text names the paths; window: the merge's (--merge-window).
    PathEvents(std::vector<std::string> names, std::chrono::milliseconds window,
               Clock::time_point started);

    // The session's counts as read at now. final: the end of the recording, when every loss not
    // told yet is.
    std::vector<LogRecord> update(const CaptureSession &session, Clock::time_point now, bool final);

private:
    std::vector<std::string> names;
    std::chrono::milliseconds window;
    std::vector<StreamEvents> events;
    bool toldWithoutRtp = false;
    std::uint64_t toldGaps = 0;
    std::optional<Clock::time_point> toldGapsAt;
};

} // namespace halvorn
