#pragma once

// Joining a multicast group of either family, and the socket options that differ between the
// families. Each call names its option in the reason it returns.

#include "net/ipaddress.h"

#include <optional>
#include <string>

namespace halvorn {

// A group as the window's field or --group gives it. IPv4 text is read the way the window has
// always read it (inet_aton: "239.1" is 239.0.0.1); text with a colon is an IPv6 address, with an
// optional zone naming its interface ("ff02::1%eth0"). zoneIndex gets the zone's interface (0:
// none). Nothing when the text is neither family, or its zone names no interface.
std::optional<IpAddress> GroupFromText(const std::string &text, unsigned &zoneIndex);

// The family of the socket that receives a group of that address, or (unicast) IPv4 and IPv6 at
// once: AF_INET6, whose IPv4 datagrams arrive with mapped addresses.
int ReceiverFamily(const std::optional<IpAddress> &group, bool multicast);

// Joins group on the socket (of the group's family): on interfaceIndex, or where the routes send
// the group when it is 0; from source alone when there is one (source-specific). Returns why it
// failed, or an empty text. A group valid on one link only is never joined without its interface.
std::string JoinGroup(int socket, const IpAddress &group, unsigned interfaceIndex,
                      const std::optional<IpAddress> &source);

// Stops the socket from receiving the group's datagrams that other sockets of this machine joined
// on other interfaces or from other sources (IP_MULTICAST_ALL, IPV6_MULTICAST_ALL).
bool DeliverOnlyOwnJoins(int socket, int family);

// Asks for each datagram's destination address: IP_PKTINFO for IPv4; on an IPv6 socket also
// IPV6_RECVPKTINFO, which gives IPv4 destinations mapped. Optional: false only tells it failed.
bool AskForDestinations(int socket, int family);

// On an IPv6 socket, whether it also receives IPv4 (IPV6_V6ONLY off) or not.
bool ReceiveIpv4Too(int socket, bool both);

} // namespace halvorn
