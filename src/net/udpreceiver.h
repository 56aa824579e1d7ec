#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace halvorn {

// Shows one fixed text to the user and returns once it has been acknowledged.
using ShowMessage = std::function<void(const std::string &)>;

// What the window says about where to receive, read afresh for every bind.
struct ReceiverSettings
{
    bool multicast = true;
    std::string portText = "5000";
    std::string addressText = "224.0.0.2";
    // The interface to join the group on; 0 joins where the routing table sends the group.
    unsigned interfaceIndex = 0;
    // How the user named that interface ("eth1", "192.0.2.1"); a failed join's text names it so,
    // or by its index when this is empty.
    std::string interfaceText;
    // The one sender to record (a source-specific join); empty records every sender.
    std::string sourceAddress;
    // The command line reports a failed join; the window stays silent about it, as it always has.
    bool joinFailureIsError = false;
    // The command line follows each fault's text with the system's reason ("socket bind fault:
    // Address already in use"); the window shows its texts as they have always read.
    bool faultsNameReason = false;
};

// The one receiving socket of a capture; -1 while none is open.
extern int UdpSocket;

// The receive buffer every capture asks for: about a second of a fast stream.
inline constexpr std::size_t ReceiveBufferRequest = 4u << 20;
// What raises the system's limit on it (net.core.rmem_max) to the size asked for.
inline constexpr const char *RaiseReceiveBufferCommand = "sysctl -w net.core.rmem_max=4194304";

// The receive buffer the system granted the socket, in bytes as asked for (0 if unknown).
std::size_t ReceiveBufferGranted(int socket);
// Says that the system granted less than asked, and how to raise its limit (no full stop).
std::string ReceiveBufferShortText(std::size_t granted);

// Creates the IPv4 datagram socket with 200 ms time-outs. Reports its own failure, with the
// system's reason when nameReason is set.
bool SocketStartup(const ShowMessage &show, bool nameReason = false);

// Binds UdpSocket to the port on every local address, or (multicast) joins the group and binds
// the group address itself. Reports its own failure; a failed join only when the settings ask.
bool SocketBind(const ReceiverSettings &settings, const ShowMessage &show);

// Closes UdpSocket if one is open. Reports nothing.
void SocketCleanup();

} // namespace halvorn
