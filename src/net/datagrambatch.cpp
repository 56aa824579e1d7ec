/*
 * Receives datagrams in batches into fixed slots and decodes what the kernel reports about each.
 * The constructor ties every message header to its slot once; receive then refills them all, and
 * whole, payload and record read one by its index. An index must be below the count receive
 * returned, and whole must be asked before payload is used. The next receive overwrites
 * everything, including bytes that earlier spans still point to.
 */
#include "net/datagrambatch.h"
#include "net/wallclock.h"

#include <cstring>

namespace halvorn {

DatagramBatch::DatagramBatch(std::size_t maxSize) : maxSize(maxSize), storage(maxSize * Capacity)
{
    std::memset(messages.data(), 0, sizeof messages);
    for (int i = 0; i < Capacity; ++i) {
        // Slots lie back to back: with a maxSize of 2000, slot 3 starts at byte 6000. The headers
        // point into this object, so it must stay where it is.
        slots[i].iov_base = storage.data() + maxSize * i;
        slots[i].iov_len = maxSize;
        messages[i].msg_hdr.msg_iov = &slots[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control.data() + ControlSize * i;
    }
}

int DatagramBatch::receive(int socket, int flags)
{
    // The destination control messages carry no port, so it is taken from the socket and kept once
    // found. A batch therefore has to stay with one socket.
    if (localPort == 0) {
        sockaddr_storage bound;
        socklen_t length = sizeof bound;
        if (getsockname(socket, reinterpret_cast<sockaddr *>(&bound), &length) == 0)
            if (const auto local = FromSocketAddress(reinterpret_cast<sockaddr *>(&bound), length))
                localPort = local->port;
    }
    // The kernel shrinks each control and name length to what it filled in; give every slot its
    // room back.
    for (int i = 0; i < Capacity; ++i) {
        messages[i].msg_hdr.msg_controllen = ControlSize;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    // MSG_TRUNC makes each length the datagram's full length, so a longer one is recognised.
    const int count = recvmmsg(socket, messages.data(), Capacity, flags | MSG_TRUNC, nullptr);
    // A time-out and an error both come back as -1 and look the same to the caller.
    return count > 0 ? count : 0;
}

bool DatagramBatch::whole(int index) const
{
    const mmsghdr &message = messages[index];
    // For a cut datagram msg_len is the full length, such as 1600 in a slot of 1500.
    return (message.msg_hdr.msg_flags & MSG_TRUNC) == 0 && message.msg_len <= maxSize;
}

std::span<const char> DatagramBatch::payload(int index) const
{
    // Uses that full length unchecked, so for a datagram that is not whole the span would run past
    // its slot.
    return {storage.data() + maxSize * index, messages[index].msg_len};
}

DatagramRecord DatagramBatch::record(int index, std::optional<std::uint32_t> &dropCount) const
{
    const msghdr &header = messages[index].msg_hdr;
    DatagramRecord record;
    record.length = messages[index].msg_len;
    record.destinationPort = localPort;
    if (const std::optional<AddressAndPort> sender = FromSocketAddress(
            reinterpret_cast<const sockaddr *>(&senders[index]), header.msg_namelen)) {
        record.sourceAddress = sender->address;
        record.sourcePort = sender->port;
    }
    // Cleared first, so that a value left from an earlier datagram is not taken for this one's.
    dropCount.reset();
    // One pass over the control messages: this runs for every datagram received.
    for (const cmsghdr *item = CMSG_FIRSTHDR(&header); item != nullptr;
         item = CMSG_NXTHDR(const_cast<msghdr *>(&header), const_cast<cmsghdr *>(item))) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SO_TIMESTAMPNS) {
            timespec received;
            // Copied out rather than read through a cast pointer, which would depend on the
            // alignment of the control data.
            std::memcpy(&received, CMSG_DATA(item), sizeof received);
            record.receivedNs = NsOf(received);
        } else if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo destination;
            std::memcpy(&destination, CMSG_DATA(item), sizeof destination);
            // ipi_addr is the destination in the packet's header, so a multicast datagram gives
            // its group here and not the local interface's address.
            record.destinationAddress = destination.ipi_addr.s_addr;
        } else if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
            // An IPv4 datagram on a socket for both families comes with its address mapped.
            in6_pktinfo destination;
            std::memcpy(&destination, CMSG_DATA(item), sizeof destination);
            record.destinationAddress = IpAddress(destination.ipi6_addr);
        } else if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops;
            std::memcpy(&drops, CMSG_DATA(item), sizeof drops);
            dropCount = drops;
        }
    }
    return record;
}

} // namespace halvorn
