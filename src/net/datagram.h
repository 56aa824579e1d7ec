#pragma once

#include "net/ipaddress.h"

#include <cstdint>
#include <span>

namespace halvorn {

// What the system told about one received datagram.
struct DatagramRecord
{
    // The kernel's receive time (SO_TIMESTAMPNS), nanoseconds since the Unix epoch; 0 if unknown.
    std::int64_t receivedNs = 0;
    // IPv4 or IPv6 addresses; ports in host byte order.
    IpAddress sourceAddress;
    // As the datagram was addressed: the group for a multicast stream (IP_PKTINFO, IPV6_PKTINFO).
    IpAddress destinationAddress;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // Payload bytes.
    std::uint32_t length = 0;
    // Which of a capture's receiving paths took it (0 for the first, or the only one).
    std::uint8_t path = 0;
    // Datagrams were lost or skipped on this machine just before this one (socket queue overflow,
    // full recording buffer, oversized): a gap in the stream's own counters right before it is
    // not the stream's fault.
    bool afterLocalLoss = false;
};

// One datagram as the writing thread hands it on.
struct Datagram
{
    DatagramRecord record;
    // The whole payload, in one piece.
    std::span<const char> payload;
};

} // namespace halvorn
