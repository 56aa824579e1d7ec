#include "capture/udpreceiver.h"

#include "capture/porttext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace halvorn {

int UdpSocket = -1;

namespace {

// Bounds how long the capture loop waits in one receive before it serves the window again.
constexpr timeval SocketTimeout{0, 200 * 1000};

constexpr int ReceiveBufferSize = 4 * 1024 * 1024;

template <typename T> bool SetOption(int level, int name, const T &value)
{
    return setsockopt(UdpSocket, level, name, &value, sizeof value) == 0;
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

bool Bind(const sockaddr_in &address)
{
    return bind(UdpSocket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

} // namespace

bool SocketStartup(const ShowMessage &show)
{
    // There is no socket library to start on this system, so that step cannot fail.
    UdpSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (UdpSocket < 0) {
        UdpSocket = -1;
        show("socket init error");
        return false;
    }
    // A receive returns after 200 ms at most, so the window stays responsive without data.
    if (!SetOption(SOL_SOCKET, SO_RCVTIMEO, SocketTimeout)) {
        show("setsockopt fault");
        return false;
    }
    // Kept alongside the receive time-out: nothing is sent, but no call may block the window
    // longer.
    if (!SetOption(SOL_SOCKET, SO_SNDTIMEO, SocketTimeout)) {
        show("setsockopt fault");
        return false;
    }
    // Room for about a second of a fast stream, so a stall of the window (a dialog, a drag) does
    // not overflow the queue. The system may grant less; a smaller buffer still works, so no
    // failure.
    (void)SetOption(SOL_SOCKET, SO_RCVBUF, ReceiveBufferSize);
    // Each datagram then carries the socket's count of datagrams dropped because the queue was
    // full, so a capture knows whether it is complete. Without it the count is read at the end.
    (void)SetOption(SOL_SOCKET, SO_RXQ_OVFL, int{1});
    return true;
}

bool SocketBind(const ReceiverSettings &settings, const ShowMessage &show)
{
    const std::uint16_t port = PortFromText(settings.portText);

    if (!settings.multicast) {
        if (!Bind(MakeAddress(port, htonl(INADDR_ANY)))) {
            show("socket bind fault");
            return false;
        }
        return true;
    }

    // Taken as it comes: an address that does not convert or is not a group fails at the bind.
    const in_addr_t group = inet_addr(settings.addressText.c_str());

    // Bound to the group address, so datagrams for other groups on the same port are not received.
    const sockaddr_in address = MakeAddress(port, group);

    ip_mreq membership;
    std::memset(&membership, 0, sizeof membership);
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    // Joined on the interface the routing table picks for the group. A failed join is silent: it
    // shows up as a failed bind or as a capture that receives nothing.
    (void)SetOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, membership);

    // Lets several receivers record the same group and port at once.
    if (!SetOption(SOL_SOCKET, SO_REUSEADDR, int{1})) {
        show("SO_REUSEADDR fault");
        return false;
    }
    if (!Bind(address)) {
        show("socket bind fault (winxp sp2 has bug for multicast)");
        return false;
    }
    return true;
}

void SocketCleanup()
{
    if (UdpSocket != -1) {
        shutdown(UdpSocket, SHUT_RDWR);
        close(UdpSocket);
        UdpSocket = -1;
    }
    // Nothing else to release: there is no socket library to end on this system.
}

} // namespace halvorn
