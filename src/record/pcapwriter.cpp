#include "record/pcapwriter.h"

#include "net/wallclock.h"
#include "record/dumpfile.h"

#include <time.h>

namespace halvorn {

bool PcapWriter::write(std::span<const Datagram> batch)
{
    std::size_t count = 0;
    std::size_t prefixCount = 0;
    if (!headerWritten && !batch.empty()) {
        header = PcapFileHeader();
        pieces[count++] = {header.data(), header.size()};
        headerWritten = true;
    }
    for (const Datagram &datagram : batch) {
        // Room for this datagram's two pieces, and a prefix of its own until the write.
        if (count + 2 > pieces.size() || prefixCount == prefixes.size()) {
            if (!flush(count))
                return false;
            count = prefixCount = 0;
        }
        DatagramRecord record = datagram.record;
        if (record.receivedNs == 0)
            // When the kernel gave no receive time, the writing thread's clock is the nearest one
            // left.
            record.receivedNs = WallNowNs();
        // The record says what the file holds: the payload, whole.
        record.length = static_cast<std::uint32_t>(datagram.payload.size());
        prefixes[prefixCount] = PcapRecordPrefix(record, datagram.payload);
        pieces[count++] = {prefixes[prefixCount].bytes.data(), prefixes[prefixCount].size()};
        ++prefixCount;
        if (!datagram.payload.empty())
            pieces[count++] = {const_cast<char *>(datagram.payload.data()),
                               datagram.payload.size()};
    }
    return flush(count);
}

bool PcapWriter::flush(std::size_t count)
{
    return count == 0 || file.write(pieces.data(), static_cast<int>(count));
}

bool PcapWriter::finish()
{
    return file.finish();
}

int PcapWriter::error() const
{
    return file.error();
}

void PcapWriter::removeIfUnwritten()
{
    file.removeIfUnwritten();
}

} // namespace halvorn
