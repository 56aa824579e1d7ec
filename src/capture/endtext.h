#pragma once

#include "capture/capturesession.h"

#include <cstdint>
#include <string>

namespace halvorn {

inline constexpr const char *DumpFinishedText = "Dump is finished";
inline constexpr const char *NoDataText = "No data is received";
inline constexpr const char *WriteFaultText = "file write fault";

// All the digits of value, grouped in threes from the right by separator.
std::string GroupedNumber(std::uint64_t value, const std::string &separator);

// The text that ends a capture: firstLine alone when nothing was lost or skipped; otherwise,
// after a blank line, one sentence per kind of loss with its count.
std::string CaptureEndText(const std::string &firstLine, const CaptureCounts &counts,
                           const std::string &groupSeparator = ",");

} // namespace halvorn
