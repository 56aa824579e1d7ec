#pragma once

#include "capture/capturesession.h"

#include <cstdint>
#include <string>

namespace halvorn {

inline constexpr const char *DumpFinishedText = "Dump is finished";
inline constexpr const char *NoDataText = "No data is received";
inline constexpr const char *WriteFaultText = "file write fault";

// How a capture ended, as its end text tells it.
enum class CaptureEnd
{
    Complete,    // "Dump is finished", nothing lost
    Incomplete,  // "Dump is finished", with a sentence per loss
    NoData,      // "No data is received"
    SocketFault, // the socket could not be opened or bound
    FileFault,   // the file could not be opened, written, synced or closed
};

// Said when the program is told to end again while the last of a capture is still being written
// (a slow disk): why it has not ended yet. destination: a quoted file name, or "standard output".
std::string StillWritingText(const std::string &destination);

// All the digits of value, grouped in threes from the right by separator.
std::string GroupedNumber(std::uint64_t value, const std::string &separator);

// The text that ends a capture: firstLine alone when nothing was lost or skipped; otherwise,
// after a blank line, one sentence per kind of loss with its count.
std::string CaptureEndText(const std::string &firstLine, const CaptureCounts &counts,
                           const std::string &groupSeparator = ",");

} // namespace halvorn
