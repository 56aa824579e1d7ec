#include "net/udpreceiver.h"

#include "net/groupjoin.h"
#include "net/ipaddress.h"
#include "net/netinterface.h"
#include "net/porttext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace halvorn {

namespace {

// Bounds how long the capture loop waits in one receive before it serves the window again.
constexpr timeval SocketTimeout{0, 200 * 1000};

template <typename T> bool SetOption(int socket, int level, int name, const T &value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

sockaddr_in MakeAddress(std::uint16_t port, in_addr_t addressInNetworkOrder)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = addressInNetworkOrder;
    return address;
}

// Reports a failed step with the system's reason for it; called right after the failed call, so
// errno is still that call's.
bool Checked(bool ok, const FaultSink &faults, const char *fault)
{
    if (!ok)
        faults(fault, errno);
    return ok;
}

// Names the group, the source and the interface as the settings gave them, then the reason.
// interfaceIndex: the one joined on, the settings' or the group's zone's.
std::string JoinFailureText(const ReceiverSettings &settings, unsigned interfaceIndex,
                            const std::string &reason)
{
    std::string text = "cannot join group " + settings.addressText;
    if (!settings.sourceAddress.empty())
        text += " from source " + settings.sourceAddress;
    if (!settings.interfaceText.empty())
        text += " on interface " + settings.interfaceText;
    else if (interfaceIndex == 0)
        text += " on the routed interface";
    else
        text += " on interface " + std::to_string(interfaceIndex);
    return text + ": " + reason;
}

// The sender a source-specific join asks for, read in the group's family; nothing, with why,
// when the text is not an address of that family.
std::optional<IpAddress> SourceOf(const ReceiverSettings &settings, const IpAddress &group,
                                  std::string &fault)
{
    const std::optional<IpAddress> source = AddressFromText(settings.sourceAddress);
    if (!source || source->isIpv4() != group.isIpv4())
        fault = group.isIpv4() ? "not an IPv4 address" : "not an IPv6 address";
    return source;
}

// The system switches receive times on for all sockets a moment after the first one asks
// (deferred work); until then a datagram is stamped when it is read, not when it arrived, and a
// capture stopped meanwhile could take a datagram that came before the stop for one that came
// after it. So before binding, wait until a datagram this process sends itself on 127.0.0.1 comes
// back stamped before it was read: from then on every datagram is stamped on arrival.
void WaitForReceiveTimes()
{
    constexpr int Attempts = 200;
    constexpr timespec Pause{0, 1000 * 1000};
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return;
    sockaddr_in self = MakeAddress(0, htonl(INADDR_LOOPBACK));
    socklen_t length = sizeof self;
    const int on = 1;
    // The probe's own request keeps receive times switched on while it waits.
    if (setsockopt(probe, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        bind(probe, reinterpret_cast<const sockaddr *>(&self), sizeof self) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr *>(&self), &length) != 0) {
        close(probe);
        return;
    }
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const char byte = 0;
        if (sendto(probe, &byte, 1, 0, reinterpret_cast<const sockaddr *>(&self), sizeof self) != 1)
            break;
        nanosleep(&Pause, nullptr);
        timespec beforeReading;
        clock_gettime(CLOCK_REALTIME, &beforeReading);
        char data;
        iovec part{&data, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(probe, &message, MSG_DONTWAIT) != 1)
            break;
        const cmsghdr *item = CMSG_FIRSTHDR(&message);
        if (item == nullptr || item->cmsg_level != SOL_SOCKET || item->cmsg_type != SO_TIMESTAMPNS)
            break;
        timespec received;
        std::memcpy(&received, CMSG_DATA(item), sizeof received);
        const bool stampedOnArrival =
            received.tv_sec < beforeReading.tv_sec ||
            (received.tv_sec == beforeReading.tv_sec && received.tv_nsec < beforeReading.tv_nsec);
        if (stampedOnArrival)
            break;
    }
    close(probe);
}

} // namespace

FaultSink FaultTextOnly(ShowMessage show)
{
    return [show = std::move(show)](const std::string &text, int) { show(text); };
}

FaultSink FaultWithReason(ShowMessage show)
{
    return [show = std::move(show)](const std::string &text, int error) {
        show(error == 0 ? text : text + ": " + std::strerror(error));
    };
}

bool UdpReceiver::open(const ReceiverSettings &settings, const FaultSink &faults)
{
    close();
    const bool ok = settings.multicast ? openGroup(settings, faults) : openPort(settings, faults);
    if (!ok)
        close();
    return ok;
}

bool UdpReceiver::create(int family, const FaultSink &faults)
{
    // Not inherited: a program started meanwhile must not keep the port or the group joined.
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A receive returns after 200 ms at most, so the window stays responsive without data; the
    // send time-out is kept alongside: nothing is sent, but no call may block the window longer.
    const bool ok =
        Checked(fd >= 0, faults, "socket init error") &&
        Checked(SetOption(fd, SOL_SOCKET, SO_RCVTIMEO, SocketTimeout), faults,
                "setsockopt fault") &&
        Checked(SetOption(fd, SOL_SOCKET, SO_SNDTIMEO, SocketTimeout), faults, "setsockopt fault");
    if (!ok)
        return false;
    // Room for about a second of a fast stream, so a stall of the window (a dialog, a drag) does
    // not overflow the queue. A process allowed to (root, CAP_NET_ADMIN) takes it whatever the
    // system's limit (net.core.rmem_max); otherwise the system may grant less, which still works,
    // so no failure: the capture says so at its start and in its loss sentence.
    const int requested = static_cast<int>(ReceiveBufferRequest);
    if (!SetOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, requested))
        (void)SetOption(fd, SOL_SOCKET, SO_RCVBUF, requested);
    // Each datagram then carries the socket's count of datagrams dropped because the queue was
    // full, so a capture knows whether it is complete. Without it the count is read at the end.
    (void)SetOption(fd, SOL_SOCKET, SO_RXQ_OVFL, int{1});
    // Each datagram carries the kernel's receive time: it decides which datagrams belong to a
    // capture that is being stopped, and it is the time a recording with time stamps keeps.
    (void)SetOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, int{1});
    // Each datagram carries the address it was sent to (the group, for a multicast stream).
    (void)AskForDestinations(fd, family);
    WaitForReceiveTimes();
    return true;
}

bool UdpReceiver::openPort(const ReceiverSettings &settings, const FaultSink &faults)
{
    const std::uint16_t port = settings.port;
    // One socket for both families: their datagrams share one queue, one drop count and one
    // order of arrival, and the receiving thread keeps its single loop. IPv4 senders arrive with
    // mapped addresses (::ffff:192.0.2.1), which records hold as IPv4. Where IPv6 is switched off
    // in the kernel, an IPv4 socket receives IPv4 alone.
    const bool dualStack = create(AF_INET6, [](const std::string &, int) {});
    if (!dualStack) {
        close();
        if (!create(AF_INET, faults))
            return false;
    }
    const SocketAddress any = dualStack ? MakeSocketAddress(IpAddress(in6addr_any), port)
                                        : MakeSocketAddress(IpAddress(htonl(INADDR_ANY)), port);
    return Checked(!dualStack || ReceiveIpv4Too(fd, true), faults, "IPV6_V6ONLY fault") &&
           Checked(::bind(fd, any.get(), any.length) == 0, faults, "socket bind fault");
}

bool UdpReceiver::openGroup(const ReceiverSettings &settings, const FaultSink &faults)
{
    const std::uint16_t port = settings.port;
    // Taken as it comes: an address that is not a group fails at the bind. One that does not
    // convert fails there too, rather than be read as 255.255.255.255, which Linux would bind to
    // and so record the limited broadcasts on the port (inet_aton reads what inet_addr reads).
    // Text with a colon is an IPv6 group, with its zone if it has one.
    unsigned zoneIndex = 0;
    const std::optional<IpAddress> converted = GroupFromText(settings.addressText, zoneIndex);
    const int family = ReceiverFamily(converted, true);
    const IpAddress group = converted.value_or(IpAddress(htonl(INADDR_NONE)));
    unsigned interfaceIndex = settings.interfaceIndex != 0 ? settings.interfaceIndex : zoneIndex;
    if (!interfaceReady(settings, converted, interfaceIndex, faults))
        return false;
    // Only this socket's group and family: an IPv4 stream on the port is not taken for it.
    if (!create(family, faults) ||
        !Checked(family != AF_INET6 || ReceiveIpv4Too(fd, false), faults, "IPV6_V6ONLY fault"))
        return false;

    // Bound to the group address, so datagrams for other groups on the same port are not
    // received. A group valid on one link only is bound on its interface.
    const SocketAddress address =
        MakeSocketAddress(group, port, NeedsInterface(group) ? interfaceIndex : 0);

    // The window leaves a failed join silent: it shows up as a failed bind or as a capture that
    // receives nothing. The command line asks for it to be reported instead.
    std::string joinFault;
    std::optional<IpAddress> source;
    if (!settings.sourceAddress.empty())
        source = SourceOf(settings, group, joinFault);
    if (joinFault.empty())
        joinFault = JoinGroup(fd, group, interfaceIndex, source);
    if (!joinFault.empty() && settings.joinFailureIsError) {
        faults(JoinFailureText(settings, interfaceIndex, joinFault), 0);
        return false;
    }

    // Otherwise Linux also delivers here the group's datagrams that other sockets joined on other
    // interfaces or from other sources.
    const bool chosen = interfaceIndex != 0 || !settings.sourceAddress.empty();
    const char *bindFault = "socket bind fault (winxp sp2 has bug for multicast)";
    const bool ready =
        Checked(!chosen || DeliverOnlyOwnJoins(fd, family), faults,
                family == AF_INET ? "IP_MULTICAST_ALL fault" : "IPV6_MULTICAST_ALL fault") &&
        // Lets several receivers record the same group and port at once.
        Checked(SetOption(fd, SOL_SOCKET, SO_REUSEADDR, int{1}), faults, "SO_REUSEADDR fault");
    if (!ready)
        return false;
    if (!converted) {
        faults(bindFault, EINVAL);
        return false;
    }
    return Checked(::bind(fd, address.get(), address.length) == 0, faults, bindFault);
}

bool UdpReceiver::interfaceReady(const ReceiverSettings &settings,
                                 const std::optional<IpAddress> &group, unsigned &interfaceIndex,
                                 const FaultSink &faults)
{
    // Named but not found when the options were read: looked for again now, and never replaced
    // by the routed interface, which may be another link.
    if (interfaceIndex == 0 && !settings.interfaceText.empty()) {
        interfaceIndex = InterfaceIndex(settings.interfaceText).value_or(0);
        if (interfaceIndex == 0) {
            faults(JoinFailureText(settings, 0, "no such interface"), 0);
            return false;
        }
    }
    // Joined before its address comes (DHCP, a link still negotiating), the membership would be
    // announced from nowhere and the stream may never come; refused, a service tries again.
    if (interfaceIndex != 0 && group && settings.joinFailureIsError &&
        LacksAddressOfFamily(interfaceIndex, group->family())) {
        faults(JoinFailureText(settings, interfaceIndex,
                               group->isIpv4() ? "it has no IPv4 address yet"
                                               : "it has no IPv6 address yet"),
               0);
        return false;
    }
    return true;
}

void UdpReceiver::close()
{
    if (fd != -1) {
        shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = -1;
    }
}

std::size_t ReceiveBufferGranted(int socket)
{
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0 || granted <= 0)
        return 0;
    // The system reports twice what was set: half of it is its own bookkeeping.
    return static_cast<std::size_t>(granted) / 2;
}

std::string ReceiveBufferShortText(std::size_t granted)
{
    return "the system granted a receive buffer of " + std::to_string(granted / 1024) +
           " KiB of the " + std::to_string(ReceiveBufferRequest / 1024) +
           " KiB asked for, so a fast stream may overflow it; as root, '" +
           RaiseReceiveBufferCommand + "' raises the limit";
}

} // namespace halvorn
