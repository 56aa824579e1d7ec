/*
 * Turns a format name into a DumpFormat, and a DumpFormat into its writer or its FileFormat
 * record; the pcap record's makeWriter goes back through MakeDatagramWriter.
 */
#include "capture/dumpformat.h"

#include "capture/datagramwriter.h"
#include "capture/pcapformat.h"
#include "capture/pcapwriter.h"
#include "capture/rotatingwriter.h"

namespace halvorn {

std::optional<DumpFormat> DumpFormatFromText(std::string_view text)
{
    // The match is exact and case-sensitive: "PCAP" or an empty text gives nullopt.
    if (text == "raw")
        return DumpFormat::Raw;
    if (text == "pcap")
        return DumpFormat::Pcap;
    return std::nullopt;
}

std::unique_ptr<DatagramWriter> MakeDatagramWriter(DumpFormat format, DumpFile &file)
{
    if (format == DumpFormat::Pcap)
        return std::make_unique<PcapWriter>(file);
    return std::make_unique<RawWriter>(file);
}

FileFormat FileFormatOf(DumpFormat format)
{
    if (format == DumpFormat::Raw)
        return RawFormat();
    FileFormat pcap;
    // Captures nothing, so it can still be called after this function has returned.
    pcap.makeWriter = [](DumpFile &file) { return MakeDatagramWriter(DumpFormat::Pcap, file); };
    pcap.fileOverhead = PcapFileHeaderSize;
    pcap.datagramOverhead = PcapRecordPrefixSize;
    return pcap;
}

} // namespace halvorn
