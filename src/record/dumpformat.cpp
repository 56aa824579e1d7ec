/*
 * Maps a format's name to its enum value, and that value to a writer for one file or a FileFormat
 * for a recording cut into several.
 */
#include "record/dumpformat.h"

#include "record/datagramwriter.h"
#include "record/pcapformat.h"
#include "record/pcapwriter.h"
#include "record/rotatingwriter.h"

namespace halvorn {

std::optional<DumpFormat> DumpFormatFromText(std::string_view text)
{
    // The match is exact: "PCAP" or an empty text gives nullopt.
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
    // The writer keeps only a reference, so file must outlive it.
    return std::make_unique<RawWriter>(file);
}

FileFormat FileFormatOf(DumpFormat format)
{
    if (format == DumpFormat::Raw)
        return RawFormat();
    FileFormat pcap;
    // Captures nothing, so it stays valid after this call returns.
    pcap.makeWriter = [](DumpFile &file) { return MakeDatagramWriter(DumpFormat::Pcap, file); };
    pcap.fileOverhead = PcapFileHeaderSize;
    pcap.datagramOverhead = PcapRecordPrefixSize;
    pcap.datagramOverheadIpv6 = PcapRecordPrefixSize6;
    return pcap;
}

} // namespace halvorn
