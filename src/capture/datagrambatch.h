#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvorn {

// Receives up to Capacity datagrams in one call (recvmmsg), each into a slot of maxSize bytes.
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
    // The socket's count of datagrams it had to drop so far, as it stood when this datagram was
    // queued; only present when the socket has SO_RXQ_OVFL on.
    std::optional<std::uint32_t> dropCount(int index) const;

private:
    // Room for the one control message asked for (the drop count).
    static constexpr std::size_t ControlSize = CMSG_SPACE(sizeof(std::uint32_t));

    std::size_t maxSize;
    std::vector<char> storage;
    std::array<iovec, Capacity> slots;
    std::array<mmsghdr, Capacity> messages;
    alignas(cmsghdr) std::array<char, ControlSize * Capacity> control;
};

} // namespace halvorn
