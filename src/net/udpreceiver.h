#pragma once

#include "net/ipaddress.h"
#include "net/porttext.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvorn {

// Shows one fixed text to the user and returns once it has been acknowledged.
using ShowMessage = std::function<void(const std::string &)>;

// Where a receiver's faults go. error is the failed call's errno, or 0 when the text already
// says everything (a failed join names its reason itself). The caller decides how they read.
using FaultSink = std::function<void(const std::string &text, int error)>;

// The window's way: each fault's text as it has always read ("socket bind fault").
FaultSink FaultTextOnly(ShowMessage show);
// The command line's way: nobody is there to try again, so the text is followed by the system's
// reason ("socket bind fault: Address already in use").
FaultSink FaultWithReason(ShowMessage show);

// The group received until another is named (224.0.0.2, all routers on the local network): the
// window's first setting.
inline constexpr const char *DefaultGroup = "224.0.0.2";

// Where to receive, read afresh for every open.
struct ReceiverSettings
{
    bool multicast = true;
    std::uint16_t port = DefaultPort;
    // The group as the user gave it, IPv4 or IPv6, with its zone (ff02::1%eth1); read at the open.
    std::string addressText = DefaultGroup;
    // The interface to join the group on; 0 joins where the routing table sends the group.
    unsigned interfaceIndex = 0;
    // How the user named that interface ("eth1", "192.0.2.1"); a failed join's text names it so,
    // or by its index when this is empty.
    std::string interfaceText;
    // The one sender to record (a source-specific join); empty records every sender.
    std::string sourceAddress;
    // The command line reports a failed join; the window stays silent about it, as it always has.
    bool joinFailureIsError = false;
};

// The receive buffer every capture asks for: about a second of a fast stream.
inline constexpr std::size_t ReceiveBufferRequest = 4u << 20;
// What raises the system's limit on it (net.core.rmem_max) to the size asked for.
inline constexpr const char *RaiseReceiveBufferCommand = "sysctl -w net.core.rmem_max=4194304";

// The receive buffer the system granted the socket, in bytes as asked for (0 if unknown).
std::size_t ReceiveBufferGranted(int socket);
// Says that the system granted less than asked, and how to raise its limit (no full stop).
std::string ReceiveBufferShortText(std::size_t granted);

// One receiving socket: a datagram socket with 200 ms time-outs, the receive buffer a capture
// asks for, each datagram's receive time, drop count and destination, bound to the port on every
// local address of both families or (multicast) to the group it joined, in the group's family. It
// owns its descriptor, which its destructor closes; several can be open at once.
class UdpReceiver
{
public:
    UdpReceiver() = default;
    ~UdpReceiver() { close(); }
    UdpReceiver(const UdpReceiver &) = delete;
    UdpReceiver &operator=(const UdpReceiver &) = delete;

    // Opens the socket as settings say, as one chain of steps: the first that fails is reported
    // to faults, the socket is closed and the result is false. A failed join is a fault only
    // when the settings ask; otherwise it shows up as a failed bind or a capture that receives
    // nothing, as the window has always had it.
    bool open(const ReceiverSettings &settings, const FaultSink &faults);
    // Closes the socket (leaving any group it joined) if one is open. Reports nothing.
    void close();

    bool isOpen() const { return fd != -1; }
    // The socket, for the receiving thread; -1 while none is open.
    int descriptor() const { return fd; }

private:
    // The socket in that family, with its time-outs, buffer and what each datagram carries.
    bool create(int family, const FaultSink &faults);
    // Unicast: the port on every local address, of both families where the system has IPv6.
    bool openPort(const ReceiverSettings &settings, const FaultSink &faults);
    // Multicast: the group joined, and bound, in the group's family.
    bool openGroup(const ReceiverSettings &settings, const FaultSink &faults);
    // The interface named for the join exists now (found by its name or address if the settings
    // hold no index yet) and, where failed joins are reported, holds an address of the group's
    // family.
    bool interfaceReady(const ReceiverSettings &settings, const std::optional<IpAddress> &group,
                        unsigned &interfaceIndex, const FaultSink &faults);

    int fd = -1;
};

} // namespace halvorn
