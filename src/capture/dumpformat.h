#pragma once

// What a dump file holds: the payloads back to back (raw), or a packet capture with each
// datagram's addresses and arrival time (pcap).

#include <memory>
#include <optional>
#include <string_view>

namespace halvorn {

class DatagramWriter;
class DumpFile;

enum class DumpFormat
{
    Raw,
    Pcap,
};

// "raw" or "pcap", as the command line names them.
std::optional<DumpFormat> DumpFormatFromText(std::string_view text);

// The writer that puts a capture's datagrams into file in that format.
std::unique_ptr<DatagramWriter> MakeDatagramWriter(DumpFormat format, DumpFile &file);

} // namespace halvorn
