#include "capture/dumpformat.h"

#include "capture/datagramwriter.h"
#include "capture/pcapwriter.h"

namespace halvorn {

std::optional<DumpFormat> DumpFormatFromText(std::string_view text)
{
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

} // namespace halvorn
