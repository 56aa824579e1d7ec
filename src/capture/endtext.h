#pragma once

#include "capture/capturesession.h"
#include "stream/mdi.h"
#include "stream/streamcheck.h"

#include <cstdint>
#include <string>
#include <vector>

namespace halvorn {

inline constexpr const char *DumpFinishedText = "Dump is finished";
inline constexpr const char *NoDataText = "No data is received";
// Datagrams arrived, but none could be recorded (each was lost or skipped, as the text goes on).
inline constexpr const char *NothingRecordedText = "No data is recorded";
inline constexpr const char *WriteFaultText = "file write fault";

// How a capture ended, as its end text tells it.
enum class CaptureEnd
{
    Complete,    // "Dump is finished", nothing lost
    Incomplete,  // "Dump is finished", with a sentence per loss
    Damaged,     // "Dump is finished", complete here, but the stream arrived damaged
    NoData,      // "No data is received"
    SocketFault, // the socket could not be opened or bound
    FileFault,   // the file could not be opened, written, synced or closed
};

// Said when the program is told to end again while the last of a capture is still being written
// (a slow disk): why it has not ended yet. destination: a quoted file name, or "standard output".
std::string StillWritingText(const std::string &destination);

// All the digits of value, grouped in threes from the right by separator.
std::string GroupedNumber(std::uint64_t value, const std::string &separator);

// The text that ends a capture: firstLine alone when nothing was lost or skipped and nothing
// was found in the stream; otherwise, after a blank line, one sentence per kind of loss with its
// count, then the stream's findings (StreamSentences).
std::string CaptureEndText(const std::string &firstLine, const CaptureCounts &counts,
                           const std::string &groupSeparator = ",",
                           const std::vector<std::string> &streamFindings = {});

// What a capture found out about its stream, for its end text.
struct StreamEnd
{
    StreamReport report;
    // Received on a multicast group rather than a unicast port.
    bool multicast = false;
    bool stripRtp = false;
    // With stripRtp: datagrams that were not RTP, recorded whole.
    std::uint64_t recordedWhole = 0;
    // With stripRtp: RTCP packets on the RTP port, left out.
    std::uint64_t rtcpLeftOut = 0;
};

// The first line of the end of a capture that recorded nothing: nothing arrived at all, or
// everything that arrived was lost or skipped.
const char *NothingWrittenText(const CaptureCounts &counts);

// Whether nothing at all arrived: the only capture that ends with no data.
bool NothingArrived(const CaptureCounts &counts);

// A receive time (ns since the Unix epoch) in local time: "2026-12-15 21:53:03".
std::string LocalTimeText(std::int64_t ns);

// One sentence per finding, in the order of the end text: what the stream lost or repeated on
// its way, its continuity and sync errors, its senders, then what the file holds. None for a
// clean stream that is not RTP.
std::vector<std::string> StreamSentences(const StreamEnd &end,
                                         const std::string &groupSeparator = ",");

// The worst second of the stream's delivery, at its local time: "Media Delivery Index at worst
// 48.0:7 at 14:03:07".
std::string WorstMdiText(const MdiFigures &worst);
// What a merged capture tells at its end about its paths and the stream it made of them.
struct MergeEnd
{
    // How each path was given ("239.1.1.1:5000 on eth1"), in order, with what it counted.
    std::vector<std::string> names;
    std::vector<PathCounts> paths;
    MergedCounts merged;
    std::chrono::milliseconds window{DefaultMergeWindow};
};

// One sentence per path, then one on the merged stream: what each path delivered, missed and
// delivered too late, what it lost on this machine; whether every number came on some path. When
// a path carried no RTP, that instead, and which path the file holds.
std::vector<std::string> MergeSentences(const MergeEnd &end,
                                        const std::string &groupSeparator = ",");

} // namespace halvorn
