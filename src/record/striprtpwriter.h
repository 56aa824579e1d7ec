#pragma once

#include "record/datagramwriter.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace halvorn {

// Writes only the payload of each RTP datagram through another writer, so an RTP-carried
// transport stream becomes a playable file. It never guesses: a datagram that is not RTP version
// 2 is written whole, and counted; RTCP sharing the port is left out, and counted.
class StripRtpWriter : public DatagramWriter
{
public:
    explicit StripRtpWriter(DatagramWriter &inner) : inner(inner) {}

    bool write(std::span<const Datagram> batch) override;
    bool finish() override { return inner.finish(); }
    int error() const override { return inner.error(); }
    void removeIfUnwritten() override { inner.removeIfUnwritten(); }
    void idle() override { inner.idle(); }

    // Datagrams written whole because they were not RTP; readable from any thread.
    std::uint64_t recordedWhole() const { return whole.load(std::memory_order_relaxed); }
    // RTCP packets left out; readable from any thread.
    std::uint64_t rtcpLeftOut() const { return rtcp.load(std::memory_order_relaxed); }

private:
    DatagramWriter &inner;
    // The batch with shortened payloads; kept so its memory is reused.
    std::vector<Datagram> stripped;
    std::atomic<std::uint64_t> whole{0};
    std::atomic<std::uint64_t> rtcp{0};
};

} // namespace halvorn
