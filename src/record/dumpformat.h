#pragma once

// What a dump file holds: the payloads back to back (raw), or a packet capture with each
// datagram's addresses and arrival time (pcap).

#include <memory>
#include <optional>
#include <string_view>

namespace halvorn {

class DatagramWriter;
class DumpFile;
struct FileFormat;

enum class DumpFormat
{
    Raw,
    Pcap,
};

// "raw" or "pcap", as the command line names them.
std::optional<DumpFormat> DumpFormatFromText(std::string_view text);

// The writer that puts a capture's datagrams into file in that format.
std::unique_ptr<DatagramWriter> MakeDatagramWriter(DumpFormat format, DumpFile &file);

// The same, for a recording cut into files: each file a whole one of its format, and the bytes
// the format adds counted against the size of a file.
FileFormat FileFormatOf(DumpFormat format);

} // namespace halvorn
