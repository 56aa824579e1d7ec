#pragma once

#include <cstdint>
#include <span>

namespace halvorn {

// What the system told about one received datagram.
struct DatagramRecord
{
    // The kernel's receive time (SO_TIMESTAMPNS), ns since the Unix epoch; 0 if unknown.
    std::int64_t receivedNs = 0;
    // IPv4 addresses in network byte order; ports in host byte order.
    std::uint32_t sourceAddress = 0;      // the sender
    std::uint32_t destinationAddress = 0; // as addressed: the group for multicast (IP_PKTINFO)
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0; // the bound port
    std::uint32_t length = 0;          // payload bytes
    // Datagrams were lost or skipped on this machine just before this one (socket queue
    // overflow, full recording buffer, oversized): a gap in the stream's own counters right
    // before it is not the stream's fault.
    bool afterLocalLoss = false;
};

// One datagram as the writing thread hands it on.
struct Datagram
{
    DatagramRecord record;
    std::span<const char> payload; // whole, contiguous
};

} // namespace halvorn
