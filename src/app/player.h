#pragma once

// Sending a recording back to the network, without a window: a pcap file at the pace it was
// recorded, a raw dump at a given rate. No Qt here.

#include "app/exitstatus.h"
#include "capture/startoptions.h"
#include "net/ipaddress.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halvorn {

// The range of the speed: slower, the due times of a long capture would outrun the steady
// clock's range; faster, a capture's microseconds would fall below the nanoseconds it counts.
inline constexpr double MinPlaySpeed = 0.001;
inline constexpr double MaxPlaySpeed = 1000;

// What --play sends, where, and how fast.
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

// The file may be a pipe or another input that can be read only once (then without --loop).
// Sends the file until its end (loopCount times) or until SIGINT, SIGTERM or SIGHUP, with a
// status line on statusFd as a headless recording has, and returns the ExitStatus:
//   ExitComplete    every datagram of the file was sent (or all until the stop signal)
//   ExitNoData      the file holds nothing to send
//   ExitUsage       a raw file without a rate, a pcap file with one, or an option out of range
//   ExitIncomplete  a datagram of the pcap file was captured only in part or in IP fragments and
//                   could not be sent, a datagram was too long for the destination's family,
//                   or records with lengths that disagree were skipped (each named by its
//                   number); everything else was sent
//   ExitSocketFault the socket could not be set up, or a send failed (the replay stops there)
//   ExitFileFault   the file cannot be read, or a record's framing is broken (a pcap file cut
//                   short): the replay stops there
// A pcap file is sent with its recorded spacing, each datagram at its time from the start on a
// monotonic clock, divided by the speed: the pace does not drift however long the file is. Each
// pass after the first starts one mean spacing after the last datagram of the pass before (a
// second when the file has a single datagram). Packets that are not UDP datagrams over IPv4 or
// IPv6 are left out; the frame kinds read are raw IP, Ethernet (with VLAN tags), Linux cooked (v1
// and v2) and BSD loopback. Datagrams of either family are sent to the one destination.
int RunPlay(const PlayOptions &options, int statusFd = 2);

} // namespace halvorn
