/*
 * Builds the sentences a capture ends with from counters gathered earlier, without keeping state
 * or changing what it is given. StreamSentences turns the stream's findings into a list, and
 * CaptureEndText puts such a list after the first line and the losses on this machine.
 * MergeSentences makes a similar list for a capture of several paths. LocalTimeText and
 * WorstMdiText turn nanoseconds since the epoch into local time. The separator for grouped digits
 * is handed down from the caller, and small helpers choose between singular and plural.
 */
#include "capture/endtext.h"

#include "net/udpreceiver.h"

#include <algorithm>
#include <ctime>

namespace halvorn {

namespace {

std::string Datagrams(std::uint64_t count, const std::string &separator)
{
    return GroupedNumber(count, separator) + (count == 1 ? " datagram" : " datagrams");
}

// The leading space is part of the result, so callers can append it directly after a noun.
std::string WasOrWere(std::uint64_t count)
{
    return count == 1 ? " was" : " were";
}

// When the system granted less receive buffer than asked for, how to raise its limit.
std::string RaiseLimitHint(std::size_t granted)
{
    // A size of 0 gives no hint either; the text would otherwise report a grant of 0 KiB.
    if (granted == 0 || granted >= ReceiveBufferRequest)
        return {};
    return " The system granted " + std::to_string(granted / 1024) + " KiB of the " +
           std::to_string(ReceiveBufferRequest / 1024) +
           " KiB of receive queue asked for; as root, '" + RaiseReceiveBufferCommand +
           "' raises its limit.";
}

std::string Counted(std::uint64_t count, const std::string &one, const std::string &many,
                    const std::string &separator)
{
    return GroupedNumber(count, separator) + " " + (count == 1 ? one : many);
}

std::string Times(std::uint64_t count, const std::string &separator)
{
    if (count == 1)
        return "once";
    if (count == 2)
        return "twice";
    return GroupedNumber(count, separator) + " times";
}

// Senders named in the text; the rest are only counted.
constexpr std::size_t NamedSenders = 8;

std::string SenderList(const StreamReport &report, const std::string &separator)
{
    std::string list;
    // Bounded by the list itself as well as by the limit, as the list may be the shorter of the
    // two.
    const std::size_t named = std::min(report.senders.size(), NamedSenders);
    for (std::size_t i = 0; i < named; ++i)
        list += (i > 0 ? ", " : "") + SenderText(report.senders[i]);
    // The remainder comes from the counter, not from the length of the list: 12 senders counted
    // and 8 named give ", and 4 more". The test also keeps the unsigned subtraction from wrapping.
    if (report.counts.senders > named)
        list += ", and " + GroupedNumber(report.counts.senders - named, separator) + " more";
    return list;
}

// "40 ms", "2.5 s", "1,234 s"
std::string SilenceText(std::int64_t ns, const std::string &separator)
{
    // Below one second the text has whole milliseconds, cut rather than rounded: 40,700,000 ns
    // gives "40 ms". A negative silence is raised to 0 first.
    if (ns < 1000000000)
        return std::to_string(std::max<std::int64_t>(ns, 0) / 1000000) + " ms";
    // Counting in tenths keeps this in integers: 2,560,000,000 ns is 25 tenths, which gives "2.5
    // s". What lies below a tenth is dropped.
    const std::int64_t tenths = ns / 100000000;
    return GroupedNumber(static_cast<std::uint64_t>(tenths / 10), separator) + "." +
           std::to_string(tenths % 10) + " s";
}

// "at 21:53:03" style list of when the RTP stream started anew; empty when not known.
std::string RestartTimes(const StreamReport &report, const std::string &separator)
{
    std::vector<std::string> times;
    // Changes of sender are in the same list but are passed over here; Takeovers tells those.
    for (const StreamRestart &restart : report.restarts)
        if (restart.cause == StreamRestart::NewRtpSource)
            times.push_back(LocalTimeText(restart.atNs));
    if (times.empty())
        return {};
    std::string list = ", at ";
    const std::size_t named = std::min(times.size(), NamedSenders);
    // The last time is joined with " and " only when every time is named: three read "a, b and c".
    // With ten, the eight named are parted by commas and " and 2 more times" follows.
    for (std::size_t i = 0; i < named; ++i)
        list += (i == 0 ? "" : i + 1 == times.size() ? " and " : ", ") + times[i];
    if (times.size() > named)
        list += " and " + GroupedNumber(times.size() - named, separator) + " more times";
    return list;
}

// "198.51.100.2:5001 took over from 198.51.100.2:5000 at 2026-12-15 21:53:03, after 2.5 s of
// silence; ..."
std::string Takeovers(const StreamReport &report, const std::string &separator)
{
    std::string list;
    // told counts the changes written out and all counts every change of sender, so ten changes
    // give eight in full and then "; and 2 more changes".
    std::size_t told = 0;
    std::size_t all = 0;
    for (const StreamRestart &restart : report.restarts) {
        if (restart.cause != StreamRestart::NewSender)
            continue;
        if (++all > NamedSenders)
            continue;
        list += std::string(told++ == 0 ? "" : "; ") + SenderText(restart.to) + " took over from " +
                SenderText(restart.from) + " at " + LocalTimeText(restart.atNs) + ", after " +
                SilenceText(restart.silenceNs, separator) + " of silence";
    }
    if (all > told)
        list += "; and " + Counted(all - told, "more change", "more changes", separator);
    return list;
}

} // namespace

const char *NothingWrittenText(const CaptureCounts &counts)
{
    return NothingArrived(counts) ? NoDataText : NothingRecordedText;
}

bool NothingArrived(const CaptureCounts &counts)
{
    // Zero bytes alone would not do: a capture whose datagrams were all lost or skipped has
    // recorded nothing either, and complete() tells the two apart.
    return counts.bytes == 0 && counts.complete();
}

std::string LocalTimeText(std::int64_t ns)
{
    // The division drops the fraction of a second. localtime_r fills the caller's own tm, so calls
    // from several threads share no buffer.
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string StillWritingText(const std::string &destination)
{
    return "still writing what was received to " + destination +
           "; the program ends once all of it is written";
}

std::string GroupedNumber(std::uint64_t value, const std::string &separator)
{
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A separator goes before a digit when the number of digits from there to the end is a
        // multiple of three; i > 0 keeps it off the front. "1234567" gets one before the 2 and one
        // before the 5, while "123" gets none.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += separator;
        grouped += digits[i];
    }
    return grouped;
}

std::string CaptureEndText(const std::string &firstLine, const CaptureCounts &counts,
                           const std::string &groupSeparator,
                           const std::vector<std::string> &streamFindings)
{
    if (counts.complete() && streamFindings.empty())
        return firstLine;
    // This newline and the one that starts each sentence below make the blank line after
    // firstLine. The sentences do not end with a newline, so the text does not either.
    std::string text = firstLine + "\n";
    if (counts.queueOverflows > 0)
        text += "\n" + Datagrams(counts.queueOverflows, groupSeparator) +
                WasOrWere(counts.queueOverflows) +
                " lost because the system's receive queue overflowed." +
                RaiseLimitHint(counts.receiveBuffer);
    if (counts.bufferOverflows > 0)
        text +=
            "\n" + Datagrams(counts.bufferOverflows, groupSeparator) +
            WasOrWere(counts.bufferOverflows) +
            " lost because the recording buffer was full (the file was not written fast enough).";
    if (counts.oversized > 0)
        text += "\n" + Datagrams(counts.oversized, groupSeparator) + " longer than " +
                std::to_string(MaxDatagramSize) + " bytes" + WasOrWere(counts.oversized) +
                " skipped.";
    for (const std::string &sentence : streamFindings)
        text += "\n" + sentence;
    return text;
}

// The order of the tests is the order of the sentences, so a new finding belongs where it should
// be read. Senders get at most one sentence: the case of senders in turn is tested first and tells
// each change, and only otherwise are several senders listed as interleaved.
std::vector<std::string> StreamSentences(const StreamEnd &end, const std::string &separator)
{
    std::vector<std::string> sentences;
    const StreamCounts &counts = end.report.counts;
    if (counts.rtpMissing > 0)
        sentences.push_back(Datagrams(counts.rtpMissing, separator) + WasOrWere(counts.rtpMissing) +
                            " missing from the stream before it arrived (gaps in its RTP sequence "
                            "numbers).");
    if (counts.rtpDuplicates > 0)
        sentences.push_back(Datagrams(counts.rtpDuplicates, separator) +
                            " arrived more than once (repeated RTP sequence numbers).");
    if (counts.rtpReordered > 0)
        sentences.push_back(Datagrams(counts.rtpReordered, separator) +
                            " arrived out of order (by their RTP sequence numbers); the file "
                            "holds them as they arrived.");
    // The number of restarts comes from the counters and their times from the report's list. When
    // no times are known, RestartTimes adds nothing and the sentence closes after the bracket.
    if (counts.rtpRestarts > 0)
        sentences.push_back("The RTP stream started anew " + Times(counts.rtpRestarts, separator) +
                            " (a new SSRC or sequence numbers that jumped back: a restarted "
                            "encoder or another sender)" +
                            RestartTimes(end.report, separator) + ".");
    if (counts.continuityErrors > 0) {
        // A single PID is worded apart, as a share would read "1 of 1 PIDs". Otherwise errors on 2
        // of 35 PIDs read "on 2 of 35 PIDs of the transport stream".
        const std::uint32_t pids = end.report.pids;
        const std::string where = pids == 1 ? "the only PID"
                                            : GroupedNumber(end.report.pidsWithErrors, separator) +
                                                  " of " + GroupedNumber(pids, separator) + " PIDs";
        sentences.push_back(
            Counted(counts.continuityErrors, "continuity error", "continuity errors", separator) +
            " on " + where + " of the transport stream.");
    }
    // The verb has to follow the count as the noun does, so the whole ending is chosen here: "was
    // cut short" for one packet, "were cut short" for more.
    if (counts.syncErrors > 0)
        sentences.push_back(Counted(counts.syncErrors, "transport stream packet",
                                    "transport stream packets", separator) +
                            (counts.syncErrors == 1 ? " had a wrong sync byte or was cut short."
                                                    : " had a wrong sync byte or were cut short."));
    // Data that is not a stream may well come from a sender that opens a new socket each time.
    if (counts.isStream() && counts.senders > 1 && counts.sendersInTurn)
        sentences.push_back(std::string(end.multicast ? "The group" : "The stream") +
                            " was received from " +
                            Counted(counts.senders, "sender", "senders", separator) +
                            " in turn, one falling silent before the next began: " +
                            Takeovers(end.report, separator) +
                            " (a restarted encoder); the file holds their datagrams one after "
                            "the other.");
    else if (counts.isStream() && counts.senders > 1)
        sentences.push_back(
            std::string(end.multicast ? "The group" : "The stream") + " was received from " +
            Counted(counts.senders, "sender", "senders", separator) + " (" +
            SenderList(end.report, separator) + "); their datagrams are interleaved in the file.");
    if (counts.kind == StreamKind::RtpTransportStream) {
        // Shared by both sentences below; the first adds an "s" for the plural, so a size of 12
        // gives "The 12-byte RTP headers were left out".
        const std::string header = std::to_string(end.report.rtpHeaderSize) + "-byte RTP header";
        if (end.stripRtp)
            sentences.push_back("The " + header +
                                "s were left out: the file holds the transport stream alone.");
        else
            sentences.push_back("Each datagram starts with a " + header +
                                "; --strip-rtp records the transport stream alone.");
    }
    // Stands outside the test of the stream's kind, so datagrams recorded whole are told whatever
    // kind was found, as long as stripping was asked for.
    if (end.stripRtp && end.recordedWhole > 0)
        sentences.push_back(Datagrams(end.recordedWhole, separator) + WasOrWere(end.recordedWhole) +
                            " not RTP and" + WasOrWere(end.recordedWhole) + " recorded whole.");
    if (end.stripRtp && end.rtcpLeftOut > 0)
        sentences.push_back(Counted(end.rtcpLeftOut, "RTCP packet", "RTCP packets", separator) +
                            " (the stream's reports on its RTP port)" + WasOrWere(end.rtcpLeftOut) +
                            " left out of the file.");
    return sentences;
}

std::string WorstMdiText(const MdiFigures &worst)
{
    // The start is cut to whole seconds. The text gives the time of day without a date, and its
    // eight characters and terminator fit in clock.
    const time_t seconds = static_cast<time_t>(worst.startNs / 1'000'000'000);
    tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return "Media Delivery Index at worst " + MdiValueText(worst) + " at " + clock;
}

std::vector<std::string> MergeSentences(const MergeEnd &end, const std::string &separator)
{
    std::vector<std::string> sentences;
    // Indexes count from 0 and the text from 1: index 0 gives "Path 1", followed by its name in
    // brackets. A name that is empty or beyond the end of the list leaves the number alone, so
    // names may be shorter than paths.
    const auto path = [&end](std::size_t index) {
        std::string text = "Path " + std::to_string(index + 1);
        if (index < end.names.size() && !end.names[index].empty())
            text += " (" + end.names[index] + ")";
        return text;
    };
    // Tests whether an index is present, not whether it is non-zero, so the first path, with index
    // 0, is told too. Returning here leaves out the figures on sequence numbers, which mean
    // nothing when no merge took place.
    if (end.merged.withoutRtp) {
        sentences.push_back(path(*end.merged.withoutRtp) +
                            " carried no RTP, so nothing could be merged: the file holds what "
                            "path 1 delivered, alone.");
        return sentences;
    }
    for (std::size_t index = 0; index < end.paths.size(); ++index) {
        const PathCounts &counts = end.paths[index];
        // Adds up the three ways a datagram is dropped after reaching this machine: the system's
        // queue was full, the recording buffer was full, or the datagram was too long.
        const std::uint64_t here = counts.received.queueOverflows +
                                   counts.received.bufferOverflows + counts.received.oversized;
        std::string text = path(index) + " delivered " +
                           Datagrams(counts.merge.datagrams, separator) + " and missed " +
                           (counts.merge.lost == 0 ? std::string("none")
                                                   : Counted(counts.merge.lost, "sequence number",
                                                             "sequence numbers", separator));
        // Counts datagrams, while the missed figure before it counts sequence numbers, so the two
        // need not agree.
        if (here > 0)
            text += " (" + Datagrams(here, separator) + WasOrWere(here) + " lost on this machine)";
        if (counts.merge.late > 0)
            text += "; " + GroupedNumber(counts.merge.late, separator) + " came after the " +
                    std::to_string(end.window.count()) + " ms wait, too late to be written";
        // The full stop comes last because the parts about local losses and late arrivals may each
        // be absent.
        sentences.push_back(text + ".");
    }
    // Losses on a single path do not decide this: path 1 may miss 5 numbers and path 2 another 3,
    // and the merged count is still 0 when each came on the other path.
    if (end.merged.lost == 0)
        sentences.push_back("The merged recording is whole: every sequence number came on at "
                            "least one path.");
    else
        sentences.push_back(
            "The merged recording misses " +
            Counted(end.merged.lost, "sequence number", "sequence numbers", separator) +
            " that came on no path within " + std::to_string(end.window.count()) + " ms.");
    return sentences;
}

} // namespace halvorn
