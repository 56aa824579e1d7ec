/*
 * Ties fixed slots of one storage block to the message headers once, so that each receive refills
 * the same memory without allocating. The accessors read what the last receive left there, so an
 * index must be below the count it returned, and a payload must be used before the next call
 * overwrites it.
 */
#include "capture/datagrambatch.h"

#include <cstring>

namespace halvorn {

DatagramBatch::DatagramBatch(std::size_t maxSize) : maxSize(maxSize), storage(maxSize * Capacity)
{
    // Leaves msg_name null, so no sender address is asked for.
    std::memset(messages.data(), 0, sizeof messages);
    for (int i = 0; i < Capacity; ++i) {
        slots[i].iov_base = storage.data() + maxSize * i;
        slots[i].iov_len = maxSize;
        messages[i].msg_hdr.msg_iov = &slots[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        // CMSG_SPACE includes padding, so every slot's control room starts aligned for a cmsghdr.
        messages[i].msg_hdr.msg_control = control.data() + ControlSize * i;
    }
}

int DatagramBatch::receive(int socket, int flags)
{
    // The kernel shrinks each control length to what it filled in; give every slot its room back.
    for (mmsghdr &message : messages)
        message.msg_hdr.msg_controllen = ControlSize;
    // MSG_TRUNC makes each length the datagram's full length, so a longer one is recognised.
    const int count = recvmmsg(socket, messages.data(), Capacity, flags | MSG_TRUNC, nullptr);
    return count > 0 ? count : 0;
}

bool DatagramBatch::whole(int index) const
{
    const mmsghdr &message = messages[index];
    return (message.msg_hdr.msg_flags & MSG_TRUNC) == 0 && message.msg_len <= maxSize;
}

std::span<const char> DatagramBatch::payload(int index) const
{
    // Only for a whole datagram: with maxSize 1880, a cut one of 2000 bytes would give a span
    // reaching 120 bytes past its slot.
    return {storage.data() + maxSize * index, messages[index].msg_len};
}

std::optional<std::uint32_t> DatagramBatch::dropCount(int index) const
{
    const msghdr &header = messages[index].msg_hdr;
    for (const cmsghdr *item = CMSG_FIRSTHDR(&header); item != nullptr;
         item = CMSG_NXTHDR(const_cast<msghdr *>(&header), const_cast<cmsghdr *>(item))) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops;
            // Copied, since CMSG_DATA is not guaranteed to be aligned for the integer.
            std::memcpy(&drops, CMSG_DATA(item), sizeof drops);
            return drops;
        }
    }
    return std::nullopt;
}

} // namespace halvorn
