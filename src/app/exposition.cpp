/*
 * Builds the whole metrics page as one string from a single telemetry sample. ExpositionText
 * creates one Exposition, opens each family with family() and appends its values with sample();
 * PathFamilies then adds the per-path families to the same object. Numbers become text in
 * NumberText or Seconds before they reach sample(), and label values are escaped as they are
 * written. family() has to come before the samples it heads, because it stores the name they
 * repeat.
 */
#include "app/exposition.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvorn {

namespace {

// The shortest text that reads back as the same number, whatever the locale.
std::string NumberText(double value)
{
    // The shortest form of a double takes at most 24 characters, so 64 are enough and the
    // conversion cannot run out of room. It may choose an exponent: 1700000000 becomes "1.7e+09".
    char text[64];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating null, so the end it returns bounds the text.
    return std::string(text, result.ptr);
}

// Counts have their own overload to stay exact: above 2^53 a double would round, turning
// 9007199254740993 into 9007199254740992.
std::string NumberText(std::uint64_t value)
{
    return std::to_string(value);
}

// Backslash and line feed escaped, and with quotes the double quote too: HELP text escapes the
// first two, a label's value all three.
std::string Escaped(std::string_view text, bool quotes)
{
    std::string escaped;
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (quotes && c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    return escaped;
}

// Writes one metric family: its HELP and TYPE lines, then its samples.
class Exposition
{
public:
    // Only a reference to the labels is kept, so they must outlive this object.
    explicit Exposition(const MetricLabels &labels) : constant(labels) {}

    Exposition &family(std::string_view name, std::string_view type, std::string_view help)
    {
        // Remembered for the samples that follow, which start their lines with it until the next
        // family() call.
        current = name;
        // A raw line feed in the help would end the comment line early and leave the rest to be
        // read as a sample.
        text += "# HELP " + current + " " + Escaped(help, false) + "\n";
        text += "# TYPE " + current + " " + std::string(type) + "\n";
        return *this;
    }

    // The value is written as it stands, so callers pass finished number text. Names are not
    // checked for duplicates: an extra label must not repeat a constant one.
    Exposition &sample(const std::string &value, const MetricLabels &extra = {})
    {
        text += current;
        std::string labels;
        // Constant labels come first, then the extra ones, with a comma before all but the first.
        // Port 5000 and cause "oversize" give port="5000",cause="oversize".
        for (const MetricLabels *set : {&constant, &extra})
            for (const auto &[name, labelValue] : *set)
                labels += (labels.empty() ? "" : ",") + name + "=\"" +
                          EscapedLabelValue(labelValue) + "\"";
        // Without labels the braces are left out and the line is just name and value.
        if (!labels.empty())
            text += "{" + labels + "}";
        text += " " + value + "\n";
        return *this;
    }

    std::string text;

private:
    const MetricLabels &constant;
    std::string current;
};

// 1500000000 gives "1.5". A present-day Unix time in nanoseconds exceeds what a double holds
// exactly, so timestamps are good to about a quarter of a microsecond.
std::string Seconds(std::int64_t nanoseconds)
{
    return NumberText(static_cast<double>(nanoseconds) / 1e9);
}

// A merged capture's paths, each by its number as the messages give it ("1", "2"), and what the
// merged recording lacks. The series without a path label stay those of the recording.
void PathFamilies(Exposition &out, const TelemetrySample &sample)
{
    const std::vector<PathCounts> &paths = sample.paths;
    // Returning before the first family() keeps headers without samples off the page.
    if (paths.empty())
        return;
    // Indexes count from 0 and path numbers from 1, so index 1 is path "2". AddPathFigures numbers
    // the JSON log's paths the same way.
    const auto label = [](std::size_t index) {
        return MetricLabels{{"path", std::to_string(index + 1)}};
    };
    // One family: each path's sample of what value picks from its counts.
    const auto perPath = [&](std::string_view name, std::string_view help, auto value) {
        out.family(name, "counter", help);
        for (std::size_t index = 0; index < paths.size(); ++index)
            out.sample(NumberText(value(paths[index])), label(index));
    };
    // The value is a constant 1; the information is in the path_name label. The other families
    // carry only the number, which links them to this one.
    if (!sample.pathNames.empty()) {
        out.family("halvorn_path_info", "gauge",
                   "Where each path of a merged recording is received, as the messages name it.");
        for (std::size_t index = 0; index < sample.pathNames.size(); ++index) {
            MetricLabels labels = label(index);
            labels.emplace_back("path_name", sample.pathNames[index]);
            out.sample("1", labels);
        }
    }
    perPath("halvorn_path_received_datagrams_total",
            "Datagrams received on the path and taken for the merge.",
            [](const PathCounts &path) { return path.received.datagrams; });
    // The cast settles which NumberText is meant: a signed count would convert equally well to
    // double and to an unsigned integer, and the call would not compile.
    perPath("halvorn_path_received_bytes_total",
            "Payload bytes received on the path and taken for the merge.",
            [](const PathCounts &path) { return static_cast<std::uint64_t>(path.received.bytes); });
    // Written out instead of using perPath because each path has three samples, and all of them
    // must stand under one header.
    out.family("halvorn_path_lost_datagrams_total", "counter",
               "Datagrams of the path lost on this machine, by cause: the system's receive queue "
               "of its socket overflowed, its recording buffer was full, or longer than the "
               "recording takes.");
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const CaptureCounts &received = paths[index].received;
        const std::pair<const char *, std::uint64_t> causes[] = {
            {"receive_queue", received.queueOverflows},
            {"buffer_full", received.bufferOverflows},
            {"oversize", received.oversized}};
        for (const auto &[cause, lost] : causes) {
            MetricLabels labels = label(index);
            labels.emplace_back("cause", cause);
            out.sample(NumberText(lost), labels);
        }
    }
    perPath("halvorn_path_missing_datagrams_total",
            "RTP sequence numbers of the merged recording the path never delivered.",
            [](const PathCounts &path) { return path.merge.lost; });
    perPath("halvorn_path_late_datagrams_total",
            "Copies the path delivered after the merge window of their number had passed: not "
            "written.",
            [](const PathCounts &path) { return path.merge.late; });
    perPath("halvorn_path_written_datagrams_total",
            "Copies of the path written: the first of their sequence number to arrive.",
            [](const PathCounts &path) { return path.merge.written; });
    perPath("halvorn_path_not_rtp_datagrams_total",
            "Datagrams of the path that were not RTP, which cannot be merged.",
            [](const PathCounts &path) { return path.merge.notRtp; });
    // Looks for a path with a time first, so the header is written only if at least one sample
    // will follow.
    bool anyTime = false;
    for (const PathCounts &path : paths)
        anyTime = anyTime || path.received.lastReceivedNs != 0;
    if (anyTime) {
        out.family("halvorn_path_last_datagram_timestamp_seconds", "gauge",
                   "Unix time at which the path's last datagram was received.");
        // A zero time means nothing was received yet and would read as 1970, so that path is
        // skipped. If path 2 of three is silent, samples appear for 1 and 3.
        for (std::size_t index = 0; index < paths.size(); ++index)
            if (const std::int64_t last = paths[index].received.lastReceivedNs; last != 0)
                out.sample(Seconds(last), label(index));
    }
    // No path label, since such a number is missing everywhere. If path 1 lacks 7 and 8 and path 2
    // lacks 8 and 9, each path misses two but the merge only one.
    out.family("halvorn_merged_missing_datagrams_total", "counter",
               "RTP sequence numbers no path delivered within the merge window: gaps in the "
               "merged recording.")
        .sample(NumberText(sample.mergedMissing));
}

} // namespace

MetricLabels StreamLabels(bool multicast, const std::string &group, std::uint16_t port,
                          const std::string &source)
{
    MetricLabels labels;
    // A unicast address is never shown as a group, even if one is passed in.
    if (multicast && !group.empty())
        labels.emplace_back("group", group);
    // The port is added unconditionally, so the set is never empty.
    labels.emplace_back("port", std::to_string(port));
    if (!source.empty())
        labels.emplace_back("source", source);
    return labels;
}

std::string EscapedLabelValue(std::string_view value)
{
    return Escaped(value, true);
}

std::string ExpositionText(const TelemetrySample &sample, const MetricLabels &labels)
{
    const CaptureCounts &capture = sample.capture;
    const StreamCounts &stream = sample.stream;
    // Brings counts of different integer types to the exact overload of NumberText. A negative
    // value would wrap to a huge one, so callers pass only values of zero or more.
    const auto count = [](auto value) { return NumberText(static_cast<std::uint64_t>(value)); };
    Exposition out(labels);
    out.family("halvorn_received_datagrams_total", "counter",
               "Datagrams received and taken for the recording.")
        .sample(count(capture.datagrams));
    out.family("halvorn_received_bytes_total", "counter",
               "Payload bytes received and taken for the recording.")
        .sample(count(capture.bytes));
    out.family("halvorn_recorded_bytes_total", "counter", "Payload bytes written to the files.")
        .sample(count(capture.recordedBytes));
    // Each loss has one cause, so summing over the label gives the total that Loss() shows as lost
    // here. The path families use the same three cause words.
    out.family("halvorn_lost_datagrams_total", "counter",
               "Datagrams lost on this machine, by cause: the system's receive queue overflowed, "
               "the recording buffer was full, or longer than the recording takes.")
        .sample(count(capture.queueOverflows), {{"cause", "receive_queue"}})
        .sample(count(capture.bufferOverflows), {{"cause", "buffer_full"}})
        .sample(count(capture.oversized), {{"cause", "oversize"}});
    out.family("halvorn_stream_missing_datagrams_total", "counter",
               "Datagrams missing from the stream before it arrived (gaps in RTP sequence "
               "numbers).")
        .sample(count(stream.rtpMissing));
    out.family("halvorn_stream_continuity_errors_total", "counter",
               "Transport stream continuity counter errors.")
        .sample(count(stream.continuityErrors));
    out.family("halvorn_stream_sync_errors_total", "counter",
               "Transport stream packets with a wrong sync byte or cut short.")
        .sample(count(stream.syncErrors));
    out.family("halvorn_stream_encoder_restarts_total", "counter",
               "Times the stream's RTP source changed or its sequence numbers jumped back.")
        .sample(count(stream.rtpRestarts));
    out.family("halvorn_senders", "gauge", "Senders the running capture has received from.")
        .sample(count(stream.senders));
    if (capture.lastReceivedNs != 0)
        out.family("halvorn_last_datagram_timestamp_seconds", "gauge",
                   "Unix time at which the last datagram was received.")
            .sample(Seconds(capture.lastReceivedNs));
    out.family("halvorn_buffer_used_bytes", "gauge",
               "Bytes of the recording buffer holding what is not yet written.")
        .sample(count(sample.bufferUsed));
    out.family("halvorn_buffer_size_bytes", "gauge", "Size of the recording buffer in bytes.")
        .sample(count(sample.bufferSize));
    out.family("halvorn_files_closed_total", "counter", "Files of the recording closed.")
        .sample(count(sample.filesClosed));
    out.family("halvorn_files_removed_total", "counter",
               "Files of the recording removed by its rules of retention (--keep, --keep-free, "
               "--keep-for).")
        .sample(count(sample.filesRemoved));
    const MdiFigures &mdi = sample.mdi;
    if (mdi.hasIndex()) {
        out.family("halvorn_mdi_delay_factor_seconds", "gauge",
                   "Media Delivery Index (RFC 4445) of the last whole second: delay factor.")
            .sample(Seconds(mdi.delayFactorNs));
        out.family("halvorn_mdi_media_loss_rate", "gauge",
                   "Media Delivery Index (RFC 4445) of the last whole second: transport stream "
                   "packets lost per second.")
            .sample(count(mdi.lostPackets));
        // The rate is held in bits per second: 10000000 is written as 1250000. Any fraction of a
        // byte is dropped.
        out.family("halvorn_mdi_media_rate_bytes_per_second", "gauge",
                   "The media rate the delay factor was worked out with: from the PCR where "
                   "the stream has one, else the second's average.")
            .sample(count(mdi.mediaRate / 8));
    }
    // Tested apart from the index: the gap between datagrams can be told once an interval has
    // passed, even when there is no index.
    if (mdi.intervals > 0)
        out.family("halvorn_interarrival_max_seconds", "gauge",
                   "The longest time between two datagrams in the last whole second.")
            .sample(Seconds(mdi.interarrivalMaxNs));
    PathFamilies(out, sample);
    // Every line written ends with a line feed, the last included, as the format requires.
    return out.text;
}

} // namespace halvorn
