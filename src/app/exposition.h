#pragma once

// The run's figures in the Prometheus text exposition format (version 0.0.4), as /metrics serves
// them. Pure: the text follows from the sample and the labels alone.

#include "capture/telemetry.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorn {

// What the format calls its media type.
inline constexpr const char *ExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// Labels put on every sample, in order: name and value.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// The labels naming the stream: group (multicast, where one is named), port, and source where
// one is set.
// (A merged capture's series add "path", the number of their path.)
MetricLabels StreamLabels(bool multicast, const std::string &group, std::uint16_t port,
                          const std::string &source);

// A label's value between its quotes: backslash, double quote and line feed escaped.
std::string EscapedLabelValue(std::string_view value);

// Every metric with its HELP and TYPE lines. A gauge that has no value yet (the last datagram's
// time before the first datagram, the index before its first interval) is left out.
std::string ExpositionText(const TelemetrySample &sample, const MetricLabels &labels);

} // namespace halvorn
