#include "record/striprtpwriter.h"

#include "stream/streamcheck.h"

namespace halvorn {

bool StripRtpWriter::write(std::span<const Datagram> batch)
{
    stripped.assign(batch.begin(), batch.end());
    std::uint64_t notRtp = 0;
    for (Datagram &datagram : stripped) {
        if (const auto payload = RtpPayload(datagram.payload)) {
            datagram.payload = *payload;
            datagram.record.length = static_cast<std::uint32_t>(payload->size());
        } else {
            ++notRtp;
        }
    }
    if (notRtp > 0)
        whole.fetch_add(notRtp, std::memory_order_relaxed);
    return inner.write(stripped);
}

} // namespace halvorn
