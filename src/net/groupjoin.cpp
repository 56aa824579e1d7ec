#include "net/groupjoin.h"

#include "net/netinterface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace halvorn {

namespace {

template <typename T> bool SetOption(int socket, int level, int name, const T &value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

// The protocol-independent join requests carry their addresses in this wider form.
sockaddr_storage Storage(const IpAddress &address)
{
    return MakeSocketAddress(address, 0).storage;
}

} // namespace

std::optional<IpAddress> GroupFromText(const std::string &text, unsigned &zoneIndex)
{
    zoneIndex = 0;
    if (text.find(':') == std::string::npos) {
        in_addr converted{};
        if (inet_aton(text.c_str(), &converted) == 0)
            return std::nullopt;
        return IpAddress(converted.s_addr);
    }
    const std::optional<ZonedAddress> zoned = ZonedAddressFromText(text);
    if (!zoned || zoned->address.isIpv4())
        return std::nullopt;
    if (!zoned->zone.empty()) {
        const std::optional<unsigned> index = InterfaceIndex(zoned->zone);
        if (!index)
            return std::nullopt;
        zoneIndex = *index;
    }
    return zoned->address;
}

int ReceiverFamily(const std::optional<IpAddress> &group, bool multicast)
{
    if (!multicast)
        return AF_INET6;
    return group ? group->family() : AF_INET;
}

std::string JoinGroup(int socket, const IpAddress &group, unsigned interfaceIndex,
                      const std::optional<IpAddress> &source)
{
    const bool ipv4 = group.isIpv4();
    const int level = ipv4 ? IPPROTO_IP : IPPROTO_IPV6;
    if (NeedsInterface(group) && interfaceIndex == 0)
        return "the group is valid on one link only; name its interface";
    if (source && source->isIpv4() != ipv4)
        return "the source is not of the group's family";
    if (!source && interfaceIndex == 0 && ipv4) {
        ip_mreq membership;
        std::memset(&membership, 0, sizeof membership);
        membership.imr_multiaddr.s_addr = group.ipv4();
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        // Joined on the interface the routing table picks for the group.
        if (!SetOption(socket, level, IP_ADD_MEMBERSHIP, membership))
            return std::strerror(errno);
        return {};
    }
    if (!source) {
        group_req request;
        std::memset(&request, 0, sizeof request);
        request.gr_interface = interfaceIndex;
        request.gr_group = Storage(group);
        // Joined on the chosen interface whatever the routing table says, as when the stream
        // comes in on a second network card (0: the routed one, for IPv6).
        if (!SetOption(socket, level, MCAST_JOIN_GROUP, request))
            return std::strerror(errno);
        return {};
    }
    group_source_req request;
    std::memset(&request, 0, sizeof request);
    request.gsr_interface = interfaceIndex;
    request.gsr_group = Storage(group);
    request.gsr_source = Storage(*source);
    // Only this sender's datagrams pass, though others may send to the same group and port.
    if (!SetOption(socket, level, MCAST_JOIN_SOURCE_GROUP, request))
        return std::strerror(errno);
    return {};
}

bool DeliverOnlyOwnJoins(int socket, int family)
{
    if (family == AF_INET)
        return SetOption(socket, IPPROTO_IP, IP_MULTICAST_ALL, int{0});
    return SetOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_ALL, int{0});
}

bool AskForDestinations(int socket, int family)
{
    // An IPv6 socket takes IP_PKTINFO too, for the IPv4 datagrams it receives.
    const bool ipv4 = SetOption(socket, IPPROTO_IP, IP_PKTINFO, int{1});
    if (family == AF_INET)
        return ipv4;
    return SetOption(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, int{1}) && ipv4;
}

bool ReceiveIpv4Too(int socket, bool both)
{
    return SetOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, int{both ? 0 : 1});
}

} // namespace halvorn
