#pragma once

// What --play sends, where, and how fast: as the command line reads it and the player takes it.
// No Qt here.

#include "net/ipaddress.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvorn {

// Seven transport stream packets: what most streams carry in one datagram (--datagram-size).
inline constexpr std::size_t DefaultPlayDatagramSize = 1316;

// The range of the speed: slower, the due times of a long capture would outrun the steady
// clock's range; faster, a capture's microseconds would fall below the nanoseconds it counts.
inline constexpr double MinPlaySpeed = 0.001;
inline constexpr double MaxPlaySpeed = 1000;

struct PlayOptions
{
    std::string file;
    // Where to: a multicast group or a unicast address, IPv4 or IPv6, and the port.
    IpAddress address;
    std::uint16_t port = 0;
    // The interface a link-local IPv6 destination belongs to (its zone; 0: none).
    unsigned scopeId = 0;
    // A group's outgoing interface (0: the routed one).
    unsigned interfaceIndex = 0;
    // Hops (the TTL of IPv4, the hop limit of IPv6): 1 keeps a test stream on the local network.
    int ttl = 1;
    // Scales the pace: 2 sends twice as fast.
    double speed = 1;
    // Passes over the file; 0 repeats it until stopped.
    unsigned loopCount = 1;
    // A raw recording has no timing: it is sent at this rate in datagrams of datagramSize bytes
    // (the last of the file may be shorter). 0: not given, which only a pcap file allows.
    std::uint64_t rateBitsPerSecond = 0;
    std::size_t datagramSize = DefaultPlayDatagramSize;
};

} // namespace halvorn
