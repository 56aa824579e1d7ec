#pragma once

namespace halvorn {

// How a recording is written: the payloads back to back, or each datagram as a pcap record with
// its arrival time and length, so the timing and the datagram boundaries are kept.
enum class DumpFormat
{
    Raw,
    Pcap
};

} // namespace halvorn
