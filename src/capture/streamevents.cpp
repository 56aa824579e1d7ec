/*
 * Turns repeated readings of a capture's counts into log records, each telling only what changed
 * since an earlier reading. StreamEvents remembers the arrivals seen, the silence in progress and
 * the losses already told; updateRecords compares a new reading with these and then moves them on,
 * so readings must come in time order. PathEvents keeps one StreamEvents per path, labels its
 * records with the path and adds the gaps of the merged stream. At the end of a run the pending
 * calls tell the losses that the report interval still held back.
 */
#include "capture/streamevents.h"

#include "capture/endtext.h"
#include "capture/logtext.h"

#include <iterator>

namespace halvorn {

namespace {

std::vector<std::string> Texts(const std::vector<LogRecord> &records)
{
    std::vector<std::string> texts;
    for (const LogRecord &record : records)
        texts.push_back(record.text);
    return texts;
}

// Paths are numbered from 1, as their messages name them.
std::uint64_t PathNumber(std::size_t index)
{
    return index + 1;
}

} // namespace

// Splits off seconds, minutes and hours by division: 7384 s gives 4 s, 123 % 60 = 3 min and 2 h,
// so "2 h 3 min 4 s". A negative duration counts as 0.
std::string DurationText(std::chrono::seconds duration)
{
    const std::int64_t total = std::max<std::int64_t>(duration.count(), 0);
    const std::string seconds = std::to_string(total % 60) + " s";
    if (total < 60)
        return seconds;
    const std::string minutes = std::to_string(total / 60 % 60) + " min " + seconds;
    if (total < 3600)
        return minutes;
    return std::to_string(total / 3600) + " h " + minutes;
}

std::string SilenceText(std::chrono::seconds silence)
{
    return "no datagrams for " + DurationText(silence);
}

std::string DatagramsAgainText(std::chrono::seconds silence, bool first)
{
    return std::string(first ? "first datagrams" : "datagrams again") + " after " +
           DurationText(silence);
}

// The singular depends on added alone, so one new loss out of five reads "1 datagram ... (5 in
// all)".
std::string LossGrowthText(LossKind kind, std::uint64_t added, std::uint64_t total)
{
    std::string text = GroupedNumber(added, ",") + (added == 1 ? " datagram" : " datagrams");
    switch (kind) {
    case LossKind::QueueOverflow:
        text += " lost: the system's receive queue overflowed";
        break;
    case LossKind::BufferOverflow:
        text += " lost: the recording buffer was full";
        break;
    case LossKind::Oversized:
        text += " longer than " + std::to_string(MaxDatagramSize) + " bytes skipped";
        break;
    }
    return text + " (" + GroupedNumber(total, ",") + " in all)";
}

std::vector<std::string> StreamEvents::update(Clock::time_point now, const CaptureCounts &counts)
{
    return Texts(updateRecords(now, counts));
}

std::vector<LogRecord> StreamEvents::updateRecords(Clock::time_point now,
                                                   const CaptureCounts &counts)
{
    std::vector<LogRecord> events;
    // Every datagram that reached this machine, taken or not, shows the stream is there.
    const std::uint64_t arrived =
        counts.datagrams + counts.queueOverflows + counts.bufferOverflows + counts.oversized;
    if (arrived != arrivals) {
        // A pause shorter than silenceAfter never set the flag, so its end brings no line.
        if (silence) {
            // Runs from the reading that last saw the sum change, not from the datagram itself, so
            // it is only as exact as the readings are frequent.
            const auto silent = std::chrono::round<std::chrono::seconds>(now - lastArrival);
            events.push_back(
                LogRecord{"datagrams_again", DatagramsAgainText(silent, !arrivedYet), {}}
                    .with("silence_seconds", static_cast<std::int64_t>(silent.count()))
                    .with("first", !arrivedYet));
        }
        arrivals = arrived;
        arrivedYet = true;
        silence = false;
        lastArrival = now;
    } else if (!silence && now - lastArrival >= silenceAfter) {
        silence = true;
        events.push_back(LogRecord{"silence", SilenceText(silenceAfter), {}}.with(
            "silence_seconds", static_cast<std::int64_t>(silenceAfter.count())));
        // Counted from the last arrival rather than from this line, so reminders fall 10, 20, 30
        // minutes into the silence.
        nextReminder = lastArrival + SilenceReminder;
    } else if (silence && now >= nextReminder) {
        // Tells the planned moment, not now: a reading 10 min 0.4 s into the silence still says
        // "10 min 0 s".
        const auto silent = std::chrono::round<std::chrono::seconds>(nextReminder - lastArrival);
        events.push_back(LogRecord{"silence", SilenceText(silent), {}}.with(
            "silence_seconds", static_cast<std::int64_t>(silent.count())));
        // One reminder however long the pause between readings was.
        while (nextReminder <= now)
            nextReminder += SilenceReminder;
    }
    // Comes after the arrival check: a loss counts as an arrival too, so the stream's return is
    // told before what it lost.
    const std::vector<LogRecord> lost = losses(now, counts, true);
    events.insert(events.end(), lost.begin(), lost.end());
    return events;
}

std::vector<std::string> StreamEvents::pendingLosses(const CaptureCounts &counts)
{
    return Texts(pendingLossRecords(counts));
}

std::vector<LogRecord> StreamEvents::pendingLossRecords(const CaptureCounts &counts)
{
    return losses(Clock::now(), counts, false);
}

// Tells each cause's growth since it was last told. With whenDue, 12 losses told at 0 s and a
// total of 20 at 4 s stay quiet; a total of 37 at 10 s then gives 25 more, 37 in all.
std::vector<LogRecord> StreamEvents::losses(Clock::time_point now, const CaptureCounts &counts,
                                            bool whenDue)
{
    // As the metrics name the causes.
    static constexpr const char *Causes[] = {"receive_queue", "buffer_full", "oversize"};
    // The arrays here, toldLoss and toldLossAt share one index per cause, in LossKind's order; a
    // new kind needs an entry in each.
    const std::uint64_t totals[] = {counts.queueOverflows, counts.bufferOverflows,
                                    counts.oversized};
    const LossKind kinds[] = {LossKind::QueueOverflow, LossKind::BufferOverflow,
                              LossKind::Oversized};
    std::vector<LogRecord> events;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        // Also keeps the unsigned subtraction below from wrapping should a total ever be smaller
        // than the one told.
        if (totals[i] <= toldLoss[i])
            continue;
        // A cause never told before has no time yet, so its first loss is told at once. Skipping
        // leaves toldLoss alone, so the held-back growth goes into the next record.
        if (whenDue && toldLossAt[i] && now - *toldLossAt[i] < LossReportInterval)
            continue;
        events.push_back(
            LogRecord{"lost", LossGrowthText(kinds[i], totals[i] - toldLoss[i], totals[i]), {}}
                .with("cause", std::string(Causes[i]))
                .with("datagrams", totals[i] - toldLoss[i])
                .with("lost_datagrams_total", totals[i]));
        toldLoss[i] = totals[i];
        toldLossAt[i] = now;
    }
    return events;
}

// The parameter is moved from before events is built, hence this->names for the size. This relies
// on names being declared before events in the class.
PathEvents::PathEvents(std::vector<std::string> names, std::chrono::milliseconds window,
                       Clock::time_point started)
    : names(std::move(names)), window(window),
      events(this->names.size(), StreamEvents(started, PathSilenceAfter))
{
}

std::vector<LogRecord> PathEvents::update(const CaptureSession &session, Clock::time_point now,
                                          bool final)
{
    std::vector<LogRecord> told;
    const MergedCounts merged = session.mergedCounts();
    // Told once per recording; the bound keeps names[index] valid.
    if (merged.withoutRtp && !toldWithoutRtp && *merged.withoutRtp < names.size()) {
        const std::size_t index = *merged.withoutRtp;
        told.push_back(LogRecord{"path_without_rtp", WithoutRtpText(index, names[index]), {}}
                           .with("path", PathNumber(index))
                           .with("path_name", names[index]));
        toldWithoutRtp = true;
    }
    for (std::size_t index = 0; index < events.size() && index < session.pathCount(); ++index) {
        const CaptureCounts received = session.pathCounts(index).received;
        StreamEvents &path = events[index];
        // The final reading asks for losses only, so the end of a recording does not itself start
        // or end a silence. Each record is a copy, free to be changed.
        for (LogRecord record :
             final ? path.pendingLossRecords(received) : path.updateRecords(now, received)) {
            record.text = PathPrefix(index) + record.text;
            told.push_back(record.with("path", PathNumber(index)));
        }
    }
    // The gaps follow the same rule as the losses: the first at once, later ones at most once per
    // interval, and whatever is left at the end.
    const bool due = final || !toldGapsAt || now - *toldGapsAt >= LossReportInterval;
    if (merged.lost > toldGaps && due) {
        const std::uint64_t added = merged.lost - toldGaps;
        told.push_back(
            LogRecord{"merged_gap", MergedGapText(added, merged.lost, window), {}}
                .with("merged_missing_sequence_numbers", added)
                .with("merged_missing_sequence_numbers_total", merged.lost)
                .with("merge_window_seconds", std::chrono::duration<double>(window).count()));
        toldGaps = merged.lost;
        toldGapsAt = now;
    }
    return told;
}

} // namespace halvorn
