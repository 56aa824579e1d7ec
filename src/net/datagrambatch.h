#pragma once

#include "net/datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvorn {

// Receives up to Capacity datagrams in one call (recvmmsg), each into a slot of maxSize bytes,
// with what the system tells about each: its sender, its destination, its receive time and the
// socket's drop count.
class DatagramBatch
{
public:
    static constexpr int Capacity = 64;

    explicit DatagramBatch(std::size_t maxSize);
    DatagramBatch(const DatagramBatch &) = delete;
    DatagramBatch &operator=(const DatagramBatch &) = delete;

    // Fills the batch from the socket; returns how many datagrams it holds (0 on time-out or
    // error). flags: MSG_WAITFORONE waits (up to the socket's time-out) for the first datagram
    // only; MSG_DONTWAIT takes only what is queued.
    int receive(int socket, int flags);

    // False for a datagram longer than the slot: it was cut, and must be skipped whole.
    bool whole(int index) const;
    std::span<const char> payload(int index) const;
    // Sender, destination, receive time and length, as far as the socket reports them
    // (SO_TIMESTAMPNS and IP_PKTINFO or IPV6_RECVPKTINFO on); afterLocalLoss is left false.
    // dropCount gets the socket's count of datagrams it had to drop so far, as it stood when this
    // datagram was queued; only present when the socket has SO_RXQ_OVFL on and has dropped any.
    DatagramRecord record(int index, std::optional<std::uint32_t> &dropCount) const;

private:
    // Room for the control messages asked for: the drop count, the receive time, the destination
    // (a socket for both families may give it in either form, or both).
    static constexpr std::size_t ControlSize =
        CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec)) +
        CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

    std::size_t maxSize;
    std::uint16_t localPort = 0;
    std::vector<char> storage;
    std::array<iovec, Capacity> slots;
    // Large enough for either family's address.
    std::array<sockaddr_in6, Capacity> senders;
    std::array<mmsghdr, Capacity> messages;
    alignas(cmsghdr) std::array<char, ControlSize * Capacity> control;
};

} // namespace halvorn
