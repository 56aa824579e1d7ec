#pragma once

// Sending a recording back to the network, without a window: a pcap file at the pace it was
// recorded, a raw dump at a given rate. No Qt here.

#include "app/exitstatus.h"
#include "capture/playoptions.h"

namespace halvorn {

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
