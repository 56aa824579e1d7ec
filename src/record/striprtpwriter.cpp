/*
 * Builds a copy of each batch with RTP headers taken off, then hands it to the inner writer in one
 * call and returns that result.
 */
#include "record/striprtpwriter.h"

#include "stream/streamcheck.h"

namespace halvorn {

bool StripRtpWriter::write(std::span<const Datagram> batch)
{
    stripped.clear();
    std::uint64_t notRtp = 0;
    std::uint64_t reports = 0;
    for (const Datagram &datagram : batch) {
        const bool rtcp = IsRtcp(datagram.payload);
        const auto payload = rtcp ? std::nullopt : RtpPayload(datagram.payload);
        if (rtcp) {
            // The stream's own reports on its port: no transport stream, off the 188-byte grid.
            ++reports;
        } else if (payload) {
            Datagram &kept = stripped.emplace_back(datagram);
            kept.payload = *payload;
            // The length must follow the shortened payload: 1328 bytes with a bare 12-byte header
            // become 1316.
            kept.record.length = static_cast<std::uint32_t>(payload->size());
        } else {
            stripped.push_back(datagram);
            ++notRtp;
        }
    }
    // Added before the inner write, so a failed write's datagrams count too.
    if (notRtp > 0)
        whole.fetch_add(notRtp, std::memory_order_relaxed);
    if (reports > 0)
        rtcp.fetch_add(reports, std::memory_order_relaxed);
    // Empty when the batch held only RTCP; the inner writer is still called.
    return inner.write(stripped);
}

} // namespace halvorn
